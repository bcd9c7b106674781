// Fuzz target for the CSV reader (libFuzzer).
//
// The first two input bytes choose the dialect and the buffer size; the rest
// is the CSV text. The reader's output is compared with a plain byte-at-a-time
// reference parser of the same dialect over the whole input in memory, so a
// fault of the block scanner, the fast path or the buffer refills shows as a
// difference, not only as a crash. Reads under a small record limit must
// agree between the chosen buffer and one too small for the block-wise path.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "data_source/csv/utf8.h"
#include "pelk/csv.h"

namespace {

using namespace pelk::csv;

struct Item {
  std::string error;  // variant name, or empty for a record
  std::vector<std::string> fields;
  std::vector<bool> quoted;
  std::uint64_t byte = 0, line = 0, record = 0;
  bool operator==(const Item&) const = default;
};

std::vector<Item> reference(std::string_view in, const Dialect& d) {
  std::vector<Item> out;
  const std::size_t n = in.size();
  std::size_t i = 0;
  std::uint64_t line = 1, index = 0;
  if (in.starts_with("\xEF\xBB\xBF")) i = 3;
  const auto is_end = [](char c) { return c == '\r' || c == '\n'; };
  const auto count_end = [&](std::size_t at) {
    if (in[at] == '\r' || at == 0 || in[at - 1] != '\r') ++line;
  };
  const bool quote_opens = d.delimiter != '"';
  std::size_t header_fields = 0;
  for (;;) {
    while (i < n) {
      if (is_end(in[i])) {
        count_end(i);
        ++i;
      } else if (d.comment && in[i] == *d.comment) {
        while (i < n && !is_end(in[i])) ++i;
      } else {
        break;
      }
    }
    if (i == n) break;
    Item item{.byte = i, .line = line, .record = index++};
    for (;;) {
      std::string field;
      bool quoted = false;
      if (i < n && quote_opens && in[i] == '"') {
        quoted = true;
        ++i;
        while (i < n) {
          const char c = in[i];
          if (c == '"') {
            ++i;
            if (d.double_quote && i < n && in[i] == '"') {
              field += '"';
              ++i;
              continue;
            }
            break;
          }
          if (d.escape && c == *d.escape) {
            ++i;
            if (i == n) break;
          }
          if (is_end(in[i])) count_end(i);
          field += in[i++];
        }
      }
      bool more = false;
      while (i < n) {
        const char c = in[i];
        if (c == d.delimiter) {
          more = true;
          ++i;
          break;
        }
        if (is_end(c)) {
          count_end(i);
          ++i;
          break;
        }
        field += c;
        ++i;
      }
      item.fields.push_back(field);
      item.quoted.push_back(quoted);
      if (!more) break;
    }
    if (item.record == 0) {
      header_fields = item.fields.size();
      continue;
    }
    if (d.check_field_count && item.fields.size() != header_fields) {
      out.push_back(
          Item{.error = "FieldCountMismatch", .byte = item.byte, .line = item.line, .record = item.record});
      continue;
    }
    for (const std::string& f : item.fields) {
      if (!valid_utf8(f.data(), f.size())) {
        item = Item{.error = "InvalidUtf8", .byte = item.byte, .line = item.line, .record = item.record};
        break;
      }
    }
    out.push_back(item);
  }
  return out;
}

Reader open_memory(std::string_view text, const Dialect& d, ReaderOptions options) {
  const int fd = ::memfd_create("csv_fuzz", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w <= 0) std::abort();
    done += static_cast<std::size_t>(w);
  }
  ::lseek(fd, 0, SEEK_SET);
  return Reader::adopt(fd, d, options);
}

// The fields lie in the record's bytes, in order, without overlapping; the
// last one ends them.
void check_record(const CsvRecord& r) {
  const char* const begin = r.bytes().data();
  const char* const end = begin + r.bytes().size();
  const char* prev = begin;
  for (std::size_t i = 0; i < r.size(); ++i) {
    const std::string_view f = r.field(i);
    if (f.data() < prev || f.data() + f.size() > end) std::abort();
    prev = f.data() + f.size();
    (void)r.quoted(i);
  }
  if (r.size() != 0 && prev != end) std::abort();
}

std::vector<Item> read_all(std::string_view text, const Dialect& d, ReaderOptions options) {
  Reader reader = open_memory(text, d, options);
  std::vector<Item> out;
  CsvRecord record;
  for (int guard = 0;; ++guard) {
    if (guard > 1'000'000) std::abort();
    auto got = reader.read(record);
    if (!got) {
      const ReadError& e = got.error();
      Item item{.error = std::string(e.name())};
      if (auto* u = e.get_if<InvalidUtf8>()) item = {item.error, {}, {}, u->byte, u->line, u->record};
      if (auto* c = e.get_if<FieldCountMismatch>()) item = {item.error, {}, {}, c->byte, c->line, c->record};
      if (auto* t = e.get_if<RecordTooLarge>()) item = {item.error, {}, {}, t->byte, t->line, t->record};
      if (auto* q = e.get_if<UnterminatedQuote>()) item = {item.error, {}, {}, q->byte, q->line, q->record};
      if (auto* n = e.get_if<NulByte>()) item = {item.error, {}, {}, n->byte, n->line, 0};
      if (e.is<ReadFailed>()) std::abort();  // memory files do not fail
      out.push_back(item);
      if (ends_input(e)) break;
      continue;
    }
    if (!*got) break;
    check_record(record);
    Item item{
        .byte = record.position().byte, .line = record.position().line, .record = record.position().record};
    for (std::size_t i = 0; i < record.size(); ++i) {
      item.fields.emplace_back(record.field(i));
      item.quoted.push_back(record.quoted(i));
    }
    out.push_back(std::move(item));
  }
  if (const CsvRecord* header = reader.header()) check_record(*header);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t mode = data[0];
  const std::uint8_t sizing = data[1];
  static constexpr char kDelimiters[] = {',', ';', '"', '\r'};
  Dialect d;
  d.delimiter = kDelimiters[mode & 3];
  d.double_quote = (mode & 4) != 0;
  if (mode & 8) d.escape = (mode & 16) ? '"' : '\\';
  if (mode & 32) d.comment = '#';
  d.check_field_count = (mode & 64) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::size_t buffer = sizing >= 192 ? kBufferSize : 4 + sizing % 64;

  const std::vector<Item> expected = reference(text, d);
  if (read_all(text, d, {.buffer_size = buffer}) != expected) std::abort();
  // A buffer below a block's size keeps every field on the byte-wise path,
  // which the block-wise one must agree with under a record limit too.
  const auto limit = static_cast<std::size_t>(1 + sizing % 48);
  if (read_all(text, d, {.buffer_size = buffer, .max_record_bytes = limit}) !=
      read_all(text, d, {.buffer_size = 4, .max_record_bytes = limit})) {
    std::abort();
  }
  return 0;
}
