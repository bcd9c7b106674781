// The validation pass: every record of a file checked against the table
// description before anything is loaded. It keeps nothing of the parsed
// values but a summary of the file (records, digest, instance, time range);
// it logs and counts the problems.
#include <xxhash.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "data_source/csv/digest.h"
#include "pelk/csv.h"
#include "pelk/field.h"
#include "pelk/log.h"
#include "page_generator/thread.h"

namespace pelk::csv {
namespace {

constexpr std::string_view kTarget = "pelk::data_source::csv";

// Counts problems, not records. Saturates: a count that wrapped to 0 would
// declare a broken file valid.
class ProblemCounter {
 public:
  void report(const ErrorBase& problem) {
    if (log::enabled(log::Level::Error)) log::write(log::Level::Error, kTarget, error_report(problem));
    if (count_ != std::numeric_limits<std::uint32_t>::max()) ++count_;
  }
  [[nodiscard]] std::uint32_t count() const { return count_; }

 private:
  std::uint32_t count_ = 0;
};


// Folds one record's instance text into the summary.
void summarise_record(const CsvRecord& record, const SummaryColumns& columns, FileSummary& summary) {
  if (!columns.instance) return;
  const std::size_t i = *columns.instance;
  note_instance(i < record.size() ? std::optional(record.field(i)) : std::nullopt, summary);
}

// A record whose field count differs from the columns', then each field that
// does not parse for its column, in field order; each goes to `report`.
template <class Report>
void check_record(const CsvRecord& record, std::span<const FieldDescription> columns,
                  const SummaryColumns& summarise, FileSummary& summary, Report&& report) {
  if (record.size() != columns.size()) {
    report(LoadError(TupleLengthMismatch{.expected = record.size(), .detected = columns.size()}));
  }
  const std::size_t checked = std::min(record.size(), columns.size());
  for (std::size_t i = 0; i < checked; ++i) {
    auto value = parse_field(record.field(i), record.quoted(i), columns[i]);
    if (!value) {
      report(LoadError(
          ParseField{.source = box(std::move(value.error())), .column = i, .line = record.position().line}));
    } else if (i == summarise.time && *value && (*value)->kind == ValueKind::Timestamp) {
      note_time(std::get<std::int64_t>((*value)->payload), summary);
    }
  }
  summarise_record(record, summarise, summary);
}

// The second half of a file, read on a thread of its own from the first
// record start after the middle, while the caller's pass reads the first
// half. It logs nothing and gives up at the first problem: its records count
// only when they are all clean and the first half's pass, arriving at the
// same byte, confirms that a record starts there (a quoted field may hold the
// line end it started after). Otherwise the caller's pass reads on.
class SecondHalf {
 public:
  struct Outcome {
    bool clean = true;
    FileSummary summary;  // records, instance and time facts
  };

  // Where the second half would start: after the first line end past the
  // middle of `file`; nullopt when none is near.
  static std::optional<std::uint64_t> split_point(const InputFile& file) {
    constexpr std::size_t kWindow = 64 * 1024;
    const std::uint64_t middle = file.opened().size / 2;
    std::array<char, kWindow> window;
    const ssize_t got = ::pread(file.fd(), window.data(), window.size(), static_cast<off_t>(middle));
    if (got <= 0) return std::nullopt;
    const void* end = std::memchr(window.data(), '\n', static_cast<std::size_t>(got));
    if (end == nullptr) return std::nullopt;
    return middle + static_cast<std::uint64_t>(static_cast<const char*>(end) - window.data()) + 1;
  }

  SecondHalf(const InputFile& file, std::uint64_t begin, std::size_t header_fields,
             std::span<const FieldDescription> columns, const SummaryColumns& summarise)
      : file_(file), begin_(begin), header_fields_(header_fields), columns_(columns), summarise_(summarise) {}

  [[nodiscard]] std::uint64_t begin() const { return begin_; }
  // Where its first record starts, once read; -1 before and when it has none.
  [[nodiscard]] std::int64_t first_record() const { return first_record_.load(std::memory_order_acquire); }
  void stop() { stop_.store(true, std::memory_order_relaxed); }

  Outcome operator()() {
    Outcome out;
    Reader reader = Reader::over_part(file_, validation_dialect(), begin_, header_fields_);
    CsvRecord record;
    const auto problem = [&out](const ErrorBase&) { out.clean = false; };
    while (out.clean && !stop_.load(std::memory_order_relaxed)) {
      auto got = reader.read(record);
      if (!got) return Outcome{.clean = false};
      if (!*got) return out;
      if (out.summary.records++ == 0) {
        first_record_.store(static_cast<std::int64_t>(record.position().byte), std::memory_order_release);
      }
      check_record(record, columns_, summarise_, out.summary, problem);
    }
    return Outcome{.clean = false};
  }

 private:
  const InputFile& file_;
  std::uint64_t begin_;
  std::size_t header_fields_;
  std::span<const FieldDescription> columns_;
  SummaryColumns summarise_;
  std::atomic<std::int64_t> first_record_{-1};
  std::atomic<bool> stop_{false};
};

// Feeds the digest the bytes of `file` from its `bytes()` on to the end.
bool digest_rest(const InputFile& file, Digest& digest) {
  std::vector<unsigned char> buffer(1 << 20);
  for (;;) {
    const ssize_t got = ::pread(file.fd(), buffer.data(), buffer.size(), static_cast<off_t>(digest.bytes()));
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    digest.update({buffer.data(), static_cast<std::size_t>(got)});
  }
}

}  // namespace

void note_instance(std::optional<std::string_view> text, FileSummary& summary) {
  if (!text) {
    summary.one_instance = false;
  } else if (!summary.instance) {
    summary.instance.emplace(*text);
  } else if (summary.one_instance && *summary.instance != *text) {
    summary.one_instance = false;
  }
}

void note_time(std::int64_t micros, FileSummary& summary) {
  if (!summary.earliest || micros < *summary.earliest) summary.earliest = micros;
  if (!summary.latest || micros > *summary.latest) summary.latest = micros;
}

void merge_rows(FileSummary& summary, const FileSummary& part) {
  if (!part.one_instance) summary.one_instance = false;
  if (part.instance) note_instance(*part.instance, summary);
  if (part.earliest) note_time(*part.earliest, summary);
  if (part.latest) note_time(*part.latest, summary);
}

std::expected<void, ValidateError> validate(const InputFile& file, std::span<const FieldDescription> columns,
                                            const SummaryColumns& summarise, FileSummary& summary,
                                            const ValidateOptions& options) {
  summary = FileSummary{};
  Reader reader = Reader::over(file, validation_dialect());
  Digest digest;
  reader.observe_input([&digest](std::span<const unsigned char> bytes) { digest.update(bytes); });
  ProblemCounter problems;
  const auto report = [&problems](const ErrorBase& problem) { problems.report(problem); };
  CsvRecord record;
  std::optional<SecondHalf> half;
  std::optional<page_generator::NamedThread<SecondHalf::Outcome>> half_thread;
  bool read_all = true;
  for (;;) {
    auto got = reader.read(record);
    if (!got) {
      problems.report(got.error());
      // The reader repeats an I/O failure for ever; it ends the pass.
      if (got.error().is<ReadFailed>()) break;
      continue;
    }
    if (!*got) break;
    if (half_thread && record.position().byte >= half->begin()) {
      // The first half is read: the second half's records count if it began
      // at this very record and found nothing wrong.
      if (half->first_record() != static_cast<std::int64_t>(record.position().byte)) half->stop();
      auto outcome = half_thread->join();
      half_thread.reset();
      if (outcome && outcome->clean && half->first_record() == static_cast<std::int64_t>(record.position().byte)) {
        summary.records += outcome->summary.records;
        merge_rows(summary, outcome->summary);
        read_all = false;
        break;
      }
    }
    ++summary.records;
    check_record(record, columns, summarise, summary, report);
    if (summary.records == 1 && !half && file.opened().size >= options.parallel_from && reader.header()) {
      if (auto begin = SecondHalf::split_point(file); begin && *begin > record.position().byte) {
        half.emplace(file, *begin, reader.header()->size(), columns, summarise);
        auto thread = page_generator::NamedThread<SecondHalf::Outcome>::spawn(
            "pelk-validate", [&h = *half] { return h(); });
        if (thread) half_thread.emplace(std::move(*thread));
      }
    }
  }
  if (half_thread) {
    half->stop();
    (void)half_thread->join();
  }
  if (!read_all && !digest_rest(file, digest)) {
    problems.report(ReadError(ReadFailed{.source = box(IoError::last()), .line = record.position().line}));
  }
  summary.bytes = digest.bytes();
  summary.digest = digest.hex();
  if (problems.count() != 0) return std::unexpected(ValidateError(ValidationError(problems.count())));
  log::write(log::Level::Info, kTarget, "CSV file is valid.");
  return {};
}

std::expected<void, ValidateError> validate(const std::filesystem::path& path,
                                            std::span<const FieldDescription> columns) {
  auto file = InputFile::open(path);
  if (!file) return std::unexpected(ValidateError(file.error()));
  FileSummary summary;
  return validate(*file, columns, {}, summary);
}

std::vector<std::string> dialect_differences(const Dialect& a, std::string_view a_name, const Dialect& b,
                                             std::string_view b_name) {
  std::vector<std::string> out;
  if (a.delimiter != b.delimiter) {
    out.push_back(fmt::format("the {} splits fields at {}, the {} at {}", a_name,
                              debug_quote(std::string_view(&a.delimiter, 1)), b_name,
                              debug_quote(std::string_view(&b.delimiter, 1))));
  }
  if (a.double_quote != b.double_quote) {
    const Dialect& on = a.double_quote ? a : b;
    out.push_back(fmt::format("the {} reads two quotes inside a quoted field as one, the {} does not",
                              &on == &a ? a_name : b_name, &on == &a ? b_name : a_name));
  }
  const auto optional_byte = [&](const std::optional<char> Dialect::*member, std::string_view what) {
    const std::optional<char>& x = a.*member;
    const std::optional<char>& y = b.*member;
    if (x == y) return;
    const auto describe = [&](const std::optional<char>& c, std::string_view name) {
      return c ? fmt::format("the {} {} {}", name, what, debug_quote(std::string_view(&*c, 1)))
               : fmt::format("the {} has none", name);
    };
    out.push_back(describe(x, a_name) + ", " + describe(y, b_name));
  };
  optional_byte(&Dialect::escape, "takes as an escape inside quoted fields the byte");
  optional_byte(&Dialect::comment, "skips as comments the lines that start with");
  return out;
}

}  // namespace pelk::csv
