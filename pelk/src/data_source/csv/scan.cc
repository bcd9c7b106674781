// The look at a file before its load (csv::scan): records are split as the
// loader's reader splits them, but no field is copied and only the instance
// and time columns are looked at. Time fields in the usual form compare as
// text in the order of their values, so only the two extremes and the fields
// in other forms go through the field parser.
// A file in which the loader's escape or comment byte takes effect gets no
// answer: the validation reader would read it otherwise. Nor does a file
// that the validation finds at fault before any field is parsed (a NUL
// byte, a record over the limit, a quoted section cut short, a first line
// that reads as a data row): its validation reports it.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>

#include "data_source/csv/block_scanner.h"
#include "data_source/csv/digest.h"
#include "pelk/csv.h"
#include "pelk/field.h"

namespace pelk::csv {
namespace {

constexpr std::size_t kReadSize = 1 << 20;
constexpr unsigned char kQuote = '"';

// The first byte in [p, end) equal to a, b or c; end when there is none.
const unsigned char* find_any(const unsigned char* p, const unsigned char* end, unsigned char a, unsigned char b,
                              unsigned char c) {
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(static_cast<char>(a));
  const __m128i vb = _mm_set1_epi8(static_cast<char>(b));
  const __m128i vc = _mm_set1_epi8(static_cast<char>(c));
  while (end - p >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hits =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, va), _mm_cmpeq_epi8(block, vb)), _mm_cmpeq_epi8(block, vc));
    if (const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits)); mask != 0) {
      return p + std::countr_zero(mask);
    }
    p += 16;
  }
#endif
  while (p < end && *p != a && *p != b && *p != c) ++p;
  return p;
}

bool digits(const char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
  }
  return true;
}

int number(const char* p, std::size_t n) {
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) v = 10 * v + (p[i] - '0');
  return v;
}

// "YYYY-MM-DD HH:MM:SS" with an optional "." and 1 to 6 digits, a real date
// of the years 1 to 9999 and a time of day below 24:00:00: such texts order
// as their values do. The first 19 bytes and the rest are checked apart, so
// that values of one second need the first check once.
constexpr std::size_t kSecondBytes = 19;

bool usual_length(std::string_view t) { return t.size() >= kSecondBytes && t.size() <= 26 && t.size() != 20; }

// The fraction after the second. REQUIRES: usual_length(t).
bool usual_fraction(std::string_view t) {
  return t.size() == kSecondBytes || (t[kSecondBytes] == '.' && digits(t.data() + 20, t.size() - 20));
}

// The date and time of day. REQUIRES: usual_length(t).
bool usual_second(std::string_view t) {
  const char* p = t.data();
  if (!digits(p, 4) || p[4] != '-' || !digits(p + 5, 2) || p[7] != '-' || !digits(p + 8, 2) || p[10] != ' ' ||
      !digits(p + 11, 2) || p[13] != ':' || !digits(p + 14, 2) || p[16] != ':' || !digits(p + 17, 2)) {
    return false;
  }
  const int year = number(p, 4), month = number(p + 5, 2), day = number(p + 8, 2);
  if (year == 0 || month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] || (month == 2 && day == 29 && !leap)) return false;
  return number(p + 11, 2) < 24 && number(p + 14, 2) < 60 && number(p + 17, 2) < 60;
}

std::uint64_t load64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The 8 bytes at p as a number that orders as the bytes do.
std::uint64_t ordered64(const char* p) {
  const std::uint64_t v = load64(p);
  if constexpr (std::endian::native == std::endian::little) {
    return std::byteswap(v);
  } else {
    return v;
  }
}

// A time text in the usual form as a key that orders as its value: the
// date and time of day as words that order as their bytes, then the
// fraction in microseconds (".5" and ".50" are one value).
struct TimeKey {
  std::array<std::uint64_t, 3> second;
  std::uint32_t micros;
  auto operator<=>(const TimeKey&) const = default;
};

// The second's words of a key. REQUIRES: usual_length(t); the last word
// overlaps the second, which orders the same.
std::array<std::uint64_t, 3> second_key(std::string_view t) {
  return {ordered64(t.data()), ordered64(t.data() + 8), ordered64(t.data() + kSecondBytes - 8)};
}

// REQUIRES: usual_length(t) and usual_fraction(t).
std::uint32_t fraction_micros(std::string_view t) {
  if (t.size() == kSecondBytes) return 0;
  static constexpr std::uint32_t kScale[] = {100'000, 10'000, 1'000, 100, 10, 1};
  std::uint32_t v = 0;
  for (std::size_t i = 20; i < t.size(); ++i) v = 10 * v + static_cast<std::uint32_t>(t[i] - '0');
  return v * kScale[t.size() - 21];
}

// An extreme time text in the usual form and its key.
struct UsualTime {
  TimeKey key;
  std::array<char, 26> text;
  std::size_t size;

  // REQUIRES: usual_length(t).
  void assign(const TimeKey& k, std::string_view t) {
    static_assert(kSecondBytes >= 16);
    key = k;
    size = t.size();
    std::memcpy(text.data(), t.data(), 16);  // two fixed copies that overlap: no call
    std::memcpy(text.data() + size - 16, t.data() + size - 16, 16);
  }
  [[nodiscard]] std::string_view view() const { return {text.data(), size}; }
};

// a == b over n bytes; texts of 8 to 32 bytes without a call.
bool same_bytes(const char* a, const char* b, std::size_t n) {
  if (n < 8 || n > 32) return std::memcmp(a, b, n) == 0;
  std::uint64_t diff = load64(a + n - 8) ^ load64(b + n - 8);
  for (std::size_t i = 0; i + 8 < n; i += 8) diff |= load64(a + i) ^ load64(b + i);
  return diff == 0;
}

// The bytes of [p, end) in the scanner's set (delimiter and line ends, or
// quote and line ends), in order, every one of a block taken from the
// block's one scan.
class Specials {
 public:
  using Scanner = BlockScanner<3>;

  Specials(const unsigned char* p, const unsigned char* end, Scanner& scanner)
      : end_(end), scanner_(scanner) {
    restart(p);
  }
  // Goes on from `p` (past a quoted section).
  void restart(const unsigned char* p) {
    block_ = p;
    load();
  }
  // The next one; end when there is none.
  const unsigned char* next() {
    while (mask_ == 0) {
      if (end_ - block_ <= static_cast<std::ptrdiff_t>(Scanner::kSize)) return end_;
      block_ += Scanner::kSize;
      load();
    }
    const unsigned char* at = block_ + Scanner::first(mask_);
    mask_ = Scanner::rest(mask_);
    return at;
  }

 private:
  void load() {
    const auto left = static_cast<std::size_t>(end_ - block_);
    mask_ = left >= Scanner::kSize ? scanner_.find(block_) : scanner_.find_some(block_, left);
  }

  const unsigned char* block_ = nullptr;
  const unsigned char* const end_;
  Scanner& scanner_;
  Scanner::Mask mask_ = 0;
};

// One record's view of the two columns looked at.
struct Wanted {
  std::size_t index = 0;
  bool present = false;
  bool quoted = false;
  std::string_view text;
};

class Scanner {
 public:
  Scanner(const InputFile& file, const Dialect& dialect, std::span<const FieldDescription> columns,
          const SummaryColumns& summarise)
      : fd_(file.fd()), dialect_(dialect), columns_(columns), summarise_(summarise),
        buf_(std::make_unique_for_overwrite<unsigned char[]>(kReadSize)), capacity_(kReadSize),
        field_ends_({static_cast<unsigned char>(dialect.delimiter), '\r', '\n'}),
        record_ends_({dialect.delimiter != static_cast<char>(kQuote) ? kQuote : static_cast<unsigned char>('\r'), '\r',
                      '\n'}) {
    quote_opens_ = dialect.delimiter != static_cast<char>(kQuote);
    escape_ = dialect.escape && *dialect.escape != static_cast<char>(kQuote)
                  ? static_cast<unsigned char>(*dialect.escape)
                  : kQuote;
    if (summarise.instance) instance_.index = *summarise.instance;
    if (summarise.time) time_.index = *summarise.time;
    for (const auto& column : {summarise.instance, summarise.time}) {
      if (column) fields_looked_at_ = std::max(fields_looked_at_, *column + 1);
    }
    const auto& time = summarise.time;
    text_times_ = time && *time < columns.size() && columns[*time].type.kind == PgKind::Timestamp &&
                  (columns[*time].type.format.empty() || columns[*time].type.format == kDefaultTimestampFormat);
  }

  std::optional<FileSummary> run() {
    if (!fill() && failed_) return std::nullopt;
    if (len_ >= 3 && std::memcmp(buf_.get(), "\xEF\xBB\xBF", 3) == 0) pos_ = 3;
    bool header = true;
    for (;;) {
      if (!skip_to_record()) break;
      std::optional<const unsigned char*> next;
      while (!(next = record(header))) {
        if (!more() && failed_) return std::nullopt;
      }
      if (!*next) return std::nullopt;  // a column looked at is quoted
      const auto end = static_cast<std::size_t>(*next - buf_.get());
      if (end - pos_ > dialect_.max_record_bytes) return std::nullopt;  // over the limit, the validation says
      pos_ = end;
      if (!header && !note()) return std::nullopt;
      header = false;
    }
    if (failed_ || dialect_effects_ || cut_) return std::nullopt;
    finish_times();
    summary_.bytes = digest_.bytes();
    summary_.digest = digest_.hex();
    return std::move(summary_);
  }

 private:
  // Reads more input after the unread bytes (the record being split, which
  // is split again from its start), keeping those (moved to the front) and
  // filling the buffer: a record split n times has at least doubled between
  // splits, so the splits of one record cost no more than twice its bytes,
  // and the buffer stays within the limit and a read. False at the end of
  // the input or on failure; a record past the limit is a failure here (no
  // answer: the validation reports it).
  bool more() {
    if (eof_ || failed_) return false;
    if (pos_ != 0) {
      std::memmove(buf_.get(), buf_.get() + pos_, len_ - pos_);
      len_ -= pos_;
      pos_ = 0;
    }
    if (len_ > dialect_.max_record_bytes) {
      failed_ = true;
      return false;
    }
    if (len_ == capacity_) {
      const std::size_t capacity = std::min(2 * capacity_, dialect_.max_record_bytes + kReadSize);
      auto bigger = std::make_unique_for_overwrite<unsigned char[]>(capacity);
      std::memcpy(bigger.get(), buf_.get(), len_);
      buf_ = std::move(bigger);
      capacity_ = capacity;
    }
    if (!fill()) return false;
    while (len_ < capacity_ && fill()) {
    }
    return !failed_;
  }

  bool fill() {
    for (;;) {
      const ssize_t n = ::pread(fd_, buf_.get() + len_, std::min(kReadSize, capacity_ - len_),
                                static_cast<off_t>(offset_));
      if (n > 0) {
        digest_.update({buf_.get() + len_, static_cast<std::size_t>(n)});
        if (std::memchr(buf_.get() + len_, 0, static_cast<std::size_t>(n)) != nullptr) {
          failed_ = true;
          return false;
        }
        len_ += static_cast<std::size_t>(n);
        offset_ += static_cast<std::uint64_t>(n);
        return true;
      }
      if (n == 0) {
        eof_ = true;
        return false;
      }
      if (errno != EINTR) {
        failed_ = true;
        return false;
      }
    }
  }

  // Skips line ends and comment lines as the reader does between records.
  bool skip_to_record() {
    for (;;) {
      if (pos_ == len_) {
        pos_ = len_ = 0;
        if (!fill()) return false;
      }
      const unsigned char c = buf_[pos_];
      if (c == '\r' || c == '\n') {
        ++pos_;
      } else if (dialect_.comment && c == static_cast<unsigned char>(*dialect_.comment)) {
        dialect_effects_ = true;
        for (;;) {
          const unsigned char* end = buf_.get() + len_;
          const unsigned char* p = find_any(buf_.get() + pos_, end, '\r', '\n', '\n');
          pos_ = static_cast<std::size_t>(p - buf_.get());
          if (p != end) break;
          pos_ = len_ = 0;
          if (!fill()) return false;
        }
      } else {
        return true;
      }
    }
  }

  // Splits the record at pos_, noting the wanted fields. The position after
  // it; nullopt when the buffer ends first (and the input does not); nullptr
  // when a wanted field is quoted.
  std::optional<const unsigned char*> record(bool header) {
    const unsigned char* const end = buf_.get() + len_;
    const auto delimiter = static_cast<unsigned char>(dialect_.delimiter);
    instance_.present = false;
    time_.present = false;
    Specials specials(buf_.get() + pos_, end, field_ends_);
    const unsigned char* start = buf_.get() + pos_;
    for (std::size_t field = 0;; ++field) {
      if (header || field >= fields_looked_at_) return record_end(start, end);
      bool quoted = false;
      if (start < end && quote_opens_ && *start == kQuote) {
        quoted = true;
        const unsigned char* after = quoted_section(start + 1, end);
        if (!after) return std::nullopt;
        specials.restart(after);
      }
      const unsigned char* const p = specials.next();
      if (p == end && !eof_) return std::nullopt;
      if (!header && (field == instance_.index || field == time_.index)) {
        if (quoted) return nullptr;
        const std::string_view text{reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start)};
        if (field == instance_.index) instance_ = {field, true, false, text};
        if (field == time_.index) time_ = {field, true, false, text};
      }
      if (p == end) return p;
      if (*p != delimiter) return p + 1;
      start = p + 1;
    }
  }

  // As record() from `p`, the start of a field past those looked at: only
  // line ends and quoted sections matter, so delimiters are not visited.
  std::optional<const unsigned char*> record_end(const unsigned char* p, const unsigned char* end) {
    const auto delimiter = static_cast<unsigned char>(dialect_.delimiter);
    Specials specials(p, end, record_ends_);
    for (;;) {
      const unsigned char* const at = specials.next();
      if (at == end) return eof_ ? std::optional(end) : std::nullopt;
      if (*at == delimiter) continue;  // a line end byte as the delimiter
      if (*at != kQuote) return at + 1;
      if (at != p && at[-1] != delimiter) continue;  // a quote inside a field is plain
      const unsigned char* after = quoted_section(at + 1, end);
      if (!after) return std::nullopt;
      specials.restart(after);
    }
  }

  // The end of a quoted section whose opening quote is just before `p`: the
  // byte after its closing quote. nullptr when the buffer ends first (at the
  // end of the input the section ends there).
  const unsigned char* quoted_section(const unsigned char* p, const unsigned char* end) {
    for (;;) {
      p = find_any(p, end, kQuote, escape_, escape_);
      if (p == end) return cut_short(end);
      if (*p != kQuote) {  // the escape byte: the next byte is literal
        dialect_effects_ = true;
        if (end - p < 2) return cut_short(end);
        p += 2;
        continue;
      }
      if (!dialect_.double_quote) return p + 1;
      if (end - p < 2) return eof_ ? end : nullptr;
      if (p[1] != kQuote) return p + 1;
      p += 2;
    }
  }

  // What quoted_section returns when the buffer ends inside the section:
  // nullptr (more to read), or at the end of the input `end`, the section
  // cut short.
  const unsigned char* cut_short(const unsigned char* end) {
    if (!eof_) return nullptr;
    cut_ = true;
    return end;
  }

  // Folds the data record just split into the summary.
  bool note() {
    ++summary_.records;
    if (summarise_.instance) note_instance_text();
    if (!summarise_.time || !time_.present || time_.text.empty()) return true;
    const std::string_view t = time_.text;
    if (text_times_ && usual_form(t)) {
      const TimeKey key{second_key_, fraction_micros(t)};
      if (!earliest_ || key < earliest_->key) earliest_.emplace().assign(key, t);
      if (!latest_ || key > latest_->key) latest_.emplace().assign(key, t);
      return true;
    }
    note_parsed(t);
    return true;
  }

  // note_instance, without its call while the text is the one seen so far.
  void note_instance_text() {
    const std::string_view t = instance_.text;
    if (instance_.present && summary_.one_instance && summary_.instance && summary_.instance->size() == t.size() &&
        same_bytes(summary_.instance->data(), t.data(), t.size())) {
      return;
    }
    note_instance(instance_.present ? std::optional(t) : std::nullopt, summary_);
  }

  // usual_form, checking the date and time of day only when they differ
  // from the last text in that form.
  bool usual_form(std::string_view t) {
    if (!usual_length(t) || !usual_fraction(t)) return false;
    if (second_known_ && same_bytes(t.data(), second_.data(), kSecondBytes)) return true;
    if (!usual_second(t)) return false;
    std::memcpy(second_.data(), t.data(), kSecondBytes);
    second_key_ = csv::second_key(t);
    second_known_ = true;
    return true;
  }

  void note_parsed(std::string_view text) {
    if (auto parsed = parse_field_into(text, false, columns_[*summarise_.time], value_);
        parsed && value_ && value_->kind == ValueKind::Timestamp) {
      note_time(std::get<std::int64_t>(value_->payload), summary_);
    }
  }

  void finish_times() {
    if (earliest_) note_parsed(earliest_->view());
    if (latest_) note_parsed(latest_->view());
  }

  const int fd_;
  const Dialect& dialect_;
  std::span<const FieldDescription> columns_;
  const SummaryColumns& summarise_;
  std::unique_ptr<unsigned char[]> buf_;
  std::size_t capacity_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  std::uint64_t offset_ = 0;
  bool eof_ = false;
  bool failed_ = false;
  bool dialect_effects_ = false;  // an escape or comment byte took effect (Reader::dialect_effects)
  bool cut_ = false;              // the input ended inside a quoted section
  bool quote_opens_ = true;
  unsigned char escape_ = kQuote;
  bool text_times_ = false;
  Specials::Scanner field_ends_;   // delimiter and line ends
  Specials::Scanner record_ends_;  // quote (when it opens sections) and line ends
  std::size_t fields_looked_at_ = 0;  // the fields before the last one looked at, and it
  std::array<char, kSecondBytes> second_{};  // of the last time text in the usual form
  bool second_known_ = false;
  std::array<std::uint64_t, 3> second_key_{};  // its key's words
  Wanted instance_{.index = ~std::size_t{0}};
  Wanted time_{.index = ~std::size_t{0}};
  std::optional<UsualTime> earliest_;
  std::optional<UsualTime> latest_;
  std::optional<PgValue> value_;
  Digest digest_;
  FileSummary summary_;
};

}  // namespace

std::optional<FileSummary> scan(const InputFile& file, const Dialect& dialect,
                                std::span<const FieldDescription> columns, const SummaryColumns& summarise) {
  if (first_line_reads_as_data(file, dialect, columns, summarise)) return std::nullopt;
  Scanner scanner(file, dialect, columns, summarise);
  return scanner.run();
}

}  // namespace pelk::csv
