// The look at a file before its load (csv::scan): records are split as the
// loader's reader splits them, but no field is copied and only the instance
// and time columns are looked at. Time fields in the usual form compare as
// text in the order of their values, so only the two extremes and the fields
// in other forms go through the field parser.
// A file in which the loader's escape or comment byte takes effect gets no
// answer: the validation reader would read it otherwise.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>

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
// as their values do.
bool usual_form(std::string_view t) {
  if (t.size() < 19 || t.size() > 26 || t.size() == 20) return false;
  const char* p = t.data();
  if (!digits(p, 4) || p[4] != '-' || !digits(p + 5, 2) || p[7] != '-' || !digits(p + 8, 2) || p[10] != ' ' ||
      !digits(p + 11, 2) || p[13] != ':' || !digits(p + 14, 2) || p[16] != ':' || !digits(p + 17, 2)) {
    return false;
  }
  if (t.size() > 19 && (p[19] != '.' || !digits(p + 20, t.size() - 20))) return false;
  const int year = number(p, 4), month = number(p + 5, 2), day = number(p + 8, 2);
  if (year == 0 || month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] || (month == 2 && day == 29 && !leap)) return false;
  return number(p + 11, 2) < 24 && number(p + 14, 2) < 60 && number(p + 17, 2) < 60;
}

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
        buf_(std::make_unique_for_overwrite<unsigned char[]>(kReadSize)), capacity_(kReadSize) {
    quote_opens_ = dialect.delimiter != static_cast<char>(kQuote);
    escape_ = dialect.escape && *dialect.escape != static_cast<char>(kQuote)
                  ? static_cast<unsigned char>(*dialect.escape)
                  : kQuote;
    if (summarise.instance) instance_.index = *summarise.instance;
    if (summarise.time) time_.index = *summarise.time;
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
      pos_ = static_cast<std::size_t>(*next - buf_.get());
      if (!header && !note()) return std::nullopt;
      header = false;
    }
    if (failed_ || dialect_effects_) return std::nullopt;
    finish_times();
    summary_.bytes = digest_.bytes();
    summary_.digest = digest_.hex();
    return std::move(summary_);
  }

 private:
  // Reads more input after the unread bytes, keeping those (moved to the
  // front). False at the end of the input or on failure.
  bool more() {
    if (eof_ || failed_) return false;
    if (pos_ != 0) {
      std::memmove(buf_.get(), buf_.get() + pos_, len_ - pos_);
      len_ -= pos_;
      pos_ = 0;
    }
    if (len_ == capacity_) {
      auto bigger = std::make_unique_for_overwrite<unsigned char[]>(2 * capacity_);
      std::memcpy(bigger.get(), buf_.get(), len_);
      buf_ = std::move(bigger);
      capacity_ *= 2;
    }
    return fill();
  }

  bool fill() {
    for (;;) {
      const ssize_t n = ::pread(fd_, buf_.get() + len_, std::min(kReadSize, capacity_ - len_),
                                static_cast<off_t>(offset_));
      if (n > 0) {
        digest_.update({buf_.get() + len_, static_cast<std::size_t>(n)});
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
    const unsigned char* p = buf_.get() + pos_;
    const unsigned char* const end = buf_.get() + len_;
    const auto delimiter = static_cast<unsigned char>(dialect_.delimiter);
    for (Wanted* w : {&instance_, &time_}) w->present = false;
    for (std::size_t field = 0;; ++field) {
      const unsigned char* const start = p;
      bool quoted = false;
      if (p < end && quote_opens_ && *p == kQuote) {
        quoted = true;
        if (!(p = quoted_section(p + 1, end))) return std::nullopt;
      }
      p = find_any(p, end, delimiter, '\r', '\n');
      if (p == end && !eof_) return std::nullopt;
      if (!header) {
        for (Wanted* w : {&instance_, &time_}) {
          if (w->index != field) continue;
          if (quoted) return nullptr;
          *w = {field, true, false, {reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start)}};
        }
      }
      if (p == end) return p;
      if (*p != delimiter) return p + 1;
      ++p;
    }
  }

  // The end of a quoted section whose opening quote is just before `p`: the
  // byte after its closing quote. nullptr when the buffer ends first (at the
  // end of the input the section ends there).
  const unsigned char* quoted_section(const unsigned char* p, const unsigned char* end) {
    for (;;) {
      p = find_any(p, end, kQuote, escape_, escape_);
      if (p == end) return eof_ ? end : nullptr;
      if (*p != kQuote) {  // the escape byte: the next byte is literal
        dialect_effects_ = true;
        if (end - p < 2) return eof_ ? end : nullptr;
        p += 2;
        continue;
      }
      if (!dialect_.double_quote) return p + 1;
      if (end - p < 2) return eof_ ? end : nullptr;
      if (p[1] != kQuote) return p + 1;
      p += 2;
    }
  }

  // Folds the data record just split into the summary.
  bool note() {
    ++summary_.records;
    if (summarise_.instance) {
      note_instance(instance_.present ? std::optional(instance_.text) : std::nullopt, summary_);
    }
    if (!summarise_.time || !time_.present || time_.text.empty()) return true;
    const std::string_view t = time_.text;
    if (text_times_ && usual_form(t)) {
      if (earliest_text_.empty() || t < earliest_text_) earliest_text_.assign(t);
      if (latest_text_.empty() || t > latest_text_) latest_text_.assign(t);
      return true;
    }
    note_parsed(t);
    return true;
  }

  void note_parsed(std::string_view text) {
    if (auto parsed = parse_field_into(text, false, columns_[*summarise_.time], value_);
        parsed && value_ && value_->kind == ValueKind::Timestamp) {
      note_time(std::get<std::int64_t>(value_->payload), summary_);
    }
  }

  void finish_times() {
    if (!earliest_text_.empty()) note_parsed(earliest_text_);
    if (!latest_text_.empty()) note_parsed(latest_text_);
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
  bool quote_opens_ = true;
  unsigned char escape_ = kQuote;
  bool text_times_ = false;
  Wanted instance_{.index = ~std::size_t{0}};
  Wanted time_{.index = ~std::size_t{0}};
  std::string earliest_text_;
  std::string latest_text_;
  std::optional<PgValue> value_;
  Digest digest_;
  FileSummary summary_;
};

}  // namespace

std::optional<FileSummary> scan(const InputFile& file, const Dialect& dialect,
                                std::span<const FieldDescription> columns, const SummaryColumns& summarise) {
  Scanner scanner(file, dialect, columns, summarise);
  return scanner.run();
}

}  // namespace pelk::csv
