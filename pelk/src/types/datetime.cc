/*
 * Turns date, timestamp, time and time-with-zone texts into integer values according to a format,
 * given either as plain text or compiled beforehand. Under a default format a fixed-position
 * reader tries first; dates and timestamps then try the special words, and what is left goes to
 * the general reader, which splits the text into fields, resolves them and computes the value.
 * Failures travel as Fail codes until done() boxes them into a Cause. The state kept between calls
 * is a per-thread memo of the last date text.
 */
#include "types/datetime.h"

#include <array>
#include <cstring>
#include <limits>
#include <optional>

#include "pelk/errors.h"
#include "pelk/types.h"
#include "types/datetime_reader.h"

namespace pelk::datetime {
namespace {

// The four timestamp overflow codes are boxed as timestamp::Error, the others as ReadError. The
// format text matters for kBadFormat alone.
Cause to_cause(Fail fail, std::string_view format) {
  switch (fail) {
    case Fail::kOutOfRange:
      return box(ReadError(OutOfRange{}));
    case Fail::kImpossible:
      return box(ReadError(Impossible{}));
    case Fail::kNotEnough:
      return box(ReadError(NotEnough{}));
    case Fail::kTooShort:
      return box(ReadError(TooShort{}));
    case Fail::kTooLong:
      return box(ReadError(TooLong{}));
    case Fail::kBadFormat:
      return box(ReadError(BadFormat{std::string(format)}));
    case Fail::kJulianDayOverflow:
      return box(timestamp::Error(timestamp::JulianDayOverflow{}));
    case Fail::kTimestampMajorOverflow:
      return box(timestamp::Error(timestamp::TimestampMajorOverflow{}));
    case Fail::kJustBarelyOverflow:
      return box(timestamp::Error(timestamp::JustBarelyOverflow{}));
    case Fail::kJustOutOfRangeTimestamp:
      return box(timestamp::Error(timestamp::JustOutOfRangeTimestamp{}));
    case Fail::kNone:
    case Fail::kInvalid:
      break;
  }
  return box(ReadError(Invalid{}));
}

template <class T>
std::expected<T, Cause> done(Fail fail, T value, std::string_view format) {
  // On failure the value is dropped, so callers may hand over one that is still zero or half
  // filled.
  if (fail != Fail::kNone) return std::unexpected(to_cause(fail, format));
  return value;
}

// ---------------------------------------------------------------------------
// The fast path: the default formats in their usual spelling (four-digit
// year, two-digit fields, one blank). It accepts only texts whose fields it
// has checked and leaves everything else, errors included, to the general
// reader, so both give the same result.

bool two_digits(const char* p, int& out) {
  // A character below '0' wraps round to a huge unsigned number, so the single test against 9
  // rejects both sides of the digit range.
  const unsigned a = static_cast<unsigned char>(p[0]) - '0';
  const unsigned b = static_cast<unsigned char>(p[1]) - '0';
  if (a > 9 || b > 9) return false;
  out = static_cast<int>(a * 10 + b);
  return true;
}

// "YYYY-MM-DD" at p.
bool fast_date_fields(const char* p, CivilDate& date) {
  // The caller must guarantee ten readable bytes at p, as no length is checked here.
  int hi = 0;
  int lo = 0;
  int month = 0;
  int day = 0;
  if (!two_digits(p, hi) || !two_digits(p + 2, lo) || p[4] != '-' || !two_digits(p + 5, month) ||
      p[7] != '-' || !two_digits(p + 8, day)) {
    return false;
  }
  // The month has to be in range before days_in_month is asked about it. 2024-02-30 passes this
  // line and fails on the last one, with date already written.
  if (month < 1 || month > 12 || day < 1) return false;
  date = {hi * 100 + lo, month, day};
  return day <= days_in_month(date.year, month);
}

// "HH:MM:SS" at p; hour up to 24, second up to 60, checked against 24:00:00
// with the fraction by time_of_day.
bool fast_time_fields(const char* p, int& hour, int& minute, int& second) {
  // Needs eight readable bytes at p. The tests stop at the first mismatch, so after false some
  // outputs may be set and others not.
  return two_digits(p, hour) && p[2] == ':' && two_digits(p + 3, minute) && p[5] == ':' &&
         two_digits(p + 6, second) && hour <= 24 && minute <= 59 && second <= 60;
}

std::optional<std::int32_t> fast_date(std::string_view text) {
  CivilDate date;
  std::int32_t value = 0;
  // The length test comes first because fast_date_fields reads ten bytes unchecked. A date that
  // date_value refuses also gives nullopt, which leaves naming the error to the general reader.
  if (text.size() != 10 || !fast_date_fields(text.data(), date) || date_value(date, value) != Fail::kNone) {
    return std::nullopt;
  }
  return value;
}

// The rows of a metrics file mostly share their date with the row before.
// The last date text read on this thread and what fast_date_fields made of it
// spare the checks of the next one with the same ten bytes.
struct DateMemo {
  std::array<char, 10> text{};
  // Tells an empty memo from one that holds ten NUL bytes, since text starts out zeroed.
  bool filled = false;
  // Rejected texts are remembered too, so a repeated bad date is not checked again.
  bool accepted = false;
  CivilDate date;
};
// One memo per thread needs no lock. What it holds depends on the ten bytes alone, so it cannot go
// stale.
thread_local DateMemo t_date_memo;

bool memo_date_fields(const char* p, CivilDate& date) {
  DateMemo& memo = t_date_memo;
  if (!memo.filled || std::memcmp(memo.text.data(), p, memo.text.size()) != 0) {
    std::memcpy(memo.text.data(), p, memo.text.size());
    memo.filled = true;
    memo.accepted = fast_date_fields(p, memo.date);
  }
  // After a rejection this may be an impossible date or one left from an earlier text, so callers
  // must look at the result before using it.
  date = memo.date;
  return memo.accepted;
}

}  // namespace

std::optional<std::int64_t> fast_default_timestamp(std::string_view text) {
  const char* p = text.data();
  const std::size_t n = text.size();
  CivilDate date;
  int hour = 0;
  int minute = 0;
  int second = 0;
  // 19 characters are a timestamp without a fraction, and 21 to 29 add a point with one to nine
  // digits. A length of 20 would be a point with no digits. These tests must precede the memo,
  // which reads ten bytes without a check.
  if (n < 19 || n > 29 || n == 20 || !memo_date_fields(p, date) || p[10] != ' ' ||
      !fast_time_fields(p + 11, hour, minute, second)) {
    return std::nullopt;
  }
  std::int64_t fraction = 0;
  if (n > 19) {
    if (p[19] != '.') return std::nullopt;
    for (std::size_t i = 20; i < n; ++i) {
      if (static_cast<unsigned char>(p[i]) - unsigned('0') > 9) return std::nullopt;
    }
    // Gets the digits after the point: for a text of 23 characters, the three starting at p + 20.
    fraction = round_fraction_us(p + 20, n - 20);
  }
  std::int64_t time_us = 0;
  std::int64_t value = 0;
  if (time_of_day(hour, minute, second, fraction, time_us) != Fail::kNone ||
      timestamp_value(date, time_us, value) != Fail::kNone) {
    return std::nullopt;
  }
  return value;
}

namespace {

std::optional<std::int64_t> fast_time(std::string_view text) {
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int64_t value = 0;
  // Exactly eight characters leave no room for a fraction, hence the 0; a time with one goes to
  // the general reader.
  if (text.size() != 8 || !fast_time_fields(text.data(), hour, minute, second) ||
      time_of_day(hour, minute, second, 0, value) != Fail::kNone) {
    return std::nullopt;
  }
  return value;
}

std::optional<TimeTzPayload> fast_timetz(std::string_view text) {
  const char* p = text.data();
  const std::size_t n = text.size();
  int hour = 0;
  int minute = 0;
  int second = 0;
  int offset_hours = 0;
  int offset_minutes = 0;
  // The lengths stand for HH:MM:SS followed by +hh (11), +hhmm (13) or +hh:mm (14). Offsets of 16
  // hours or more are left to the general reader.
  if ((n != 11 && n != 13 && n != 14) || !fast_time_fields(p, hour, minute, second) ||
      (p[8] != '+' && p[8] != '-') || !two_digits(p + 9, offset_hours) || offset_hours > 15) {
    return std::nullopt;
  }
  // +hh, +hhmm or +hh:mm
  const char* minutes_at = n == 14 ? p + 12 : p + 11;
  // With 11 characters minutes_at points just past the text; the test on n keeps it from being
  // read and the minutes stay 0.
  if (n > 11 && ((n == 14 && p[11] != ':') || !two_digits(minutes_at, offset_minutes) || offset_minutes > 59))
    return std::nullopt;
  TimeTzPayload value;
  if (time_of_day(hour, minute, second, 0, value.micros) != Fail::kNone) return std::nullopt;
  // This is the size of the offset without its sign. The stored zone counts seconds west of UTC,
  // so +05:30 gives 19800 here and -19800 in zone, while -08 gives 28800 in both.
  const int east = offset_hours * 3600 + offset_minutes * 60;
  value.zone = p[8] == '-' ? east : -east;
  return value;
}

// ---------------------------------------------------------------------------
// Special words and the general reader.

constexpr std::int32_t kDateInfinity = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kTimestampInfinity = std::numeric_limits<std::int64_t>::max();

// The match is exact: upper case or surrounding blanks make the text an ordinary date for the
// general reader.
std::optional<std::int32_t> date_word(std::string_view text) {
  if (text == "epoch") return static_cast<std::int32_t>(kUnixEpochDay);
  if (text == "infinity") return kDateInfinity;
  if (text == "-infinity") return -kDateInfinity - 1;
  return std::nullopt;
}

std::optional<std::int64_t> timestamp_word(std::string_view text) {
  if (text == "infinity") return kTimestampInfinity;
  // Subtracting 1 from the negated maximum reaches the type's minimum without overflow.
  if (text == "-infinity") return -kTimestampInfinity - 1;
  if (text == "epoch") return kUnixEpochDay * kUsecsPerDay;
  return std::nullopt;
}

using Items = std::span<const detail::FormatItem>;

// Each stage needs the one before it, and the first failure is returned. Time fields in the format
// are read but never resolved.
Fail general_date(std::string_view text, Items format, std::int32_t& out) {
  Fields fields;
  CivilDate date;
  if (Fail e = read_fields(text, format, fields); e != Fail::kNone) return e;
  if (Fail e = resolve_date(fields, date); e != Fail::kNone) return e;
  return date_value(date, out);
}

Fail general_timestamp(std::string_view text, Items format, std::int64_t& out) {
  Fields fields;
  CivilDate date;
  std::int64_t time_us = 0;
  if (Fail e = read_fields(text, format, fields); e != Fail::kNone) return e;
  // The date is resolved before the time, so if both are wrong the date's failure is the one
  // reported.
  if (Fail e = resolve_date(fields, date); e != Fail::kNone) return e;
  if (Fail e = resolve_time(fields, time_us); e != Fail::kNone) return e;
  return timestamp_value(date, time_us, out);
}

Fail general_time(std::string_view text, Items format, TimeTzPayload& out) {
  Fields fields;
  if (Fail e = read_fields(text, format, fields); e != Fail::kNone) return e;
  if (Fail e = resolve_time(fields, out.micros); e != Fail::kNone) return e;
  // The sign is flipped as in fast_timetz, and a text without an offset gets zone 0.
  out.zone = static_cast<std::int32_t>(-fields.get_or(Fields::kOffset, 0));
  return Fail::kNone;
}

// The general reader needs the format's items: a compiled format has them,
// a plain one is split here (in place, no allocation for usual formats).
class ItemsOf {
 public:
  // Borrows the items of the compiled format, which must outlive this object; own_ stays unused
  // and fail_ stays kNone.
  explicit ItemsOf(const Format& format) : text_(format.text()), items_(format.items()) {}
  explicit ItemsOf(std::string_view format) : text_(format) {
    // The items are viewed inside own_, so a copy of this object could still refer to the
    // original's storage. Callers must check fail() before using items().
    fail_ = compile_items(format, own_);
    items_ = own_.view();
  }
  [[nodiscard]] Fail fail() const { return fail_; }
  [[nodiscard]] Items items() const { return items_; }
  [[nodiscard]] std::string_view text() const { return text_; }

 private:
  std::string_view text_;
  detail::FormatItems own_;
  Items items_;
  Fail fail_ = Fail::kNone;
};

template <class F>
std::expected<std::int32_t, Cause> read_date(std::string_view text, const F& format, bool fast) {
  // `fast` must be true only for the default format, because fast_date never looks at the format
  // it is given.
  if (fast) {
    if (auto v = fast_date(text)) return *v;
  }
  // Words are tried before a plain format is split, so "infinity" is accepted under every format,
  // even one that would not compile.
  if (auto v = date_word(text)) return *v;
  const ItemsOf items(format);
  std::int32_t value = 0;
  Fail e = items.fail();
  if (e == Fail::kNone) e = general_date(text, items.items(), value);
  return done(e, value, items.text());
}

template <class F>
std::expected<std::int64_t, Cause> read_timestamp(std::string_view text, const F& format, bool fast) {
  if (fast) {
    if (auto v = fast_default_timestamp(text)) return *v;
  }
  if (auto v = timestamp_word(text)) return *v;
  const ItemsOf items(format);
  std::int64_t value = 0;
  Fail e = items.fail();
  // A format that failed to split skips the reader, and its own code goes on to done().
  if (e == Fail::kNone) e = general_timestamp(text, items.items(), value);
  return done(e, value, items.text());
}

template <class F>
std::expected<TimeTzPayload, Cause> read_time(std::string_view text, const F& format, bool fast, bool tz) {
  if (fast) {
    // fast_time yields bare microseconds; wrapping them gives both branches the same type. No
    // special words are tried for times.
    if (auto v = tz ? fast_timetz(text) : fast_time(text).transform([](std::int64_t us) {
          return TimeTzPayload{.micros = us};
        })) {
      return *v;
    }
  }
  const ItemsOf items(format);
  TimeTzPayload value;
  Fail e = items.fail();
  if (e == Fail::kNone) e = general_time(text, items.items(), value);
  return done(e, value, items.text());
}

// Drops the zone, so an offset read by a plain time's format does not change the result.
std::expected<std::int64_t, Cause> micros_only(std::expected<TimeTzPayload, Cause> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  return value->micros;
}

// The comparison is exact: a format that means the same but is spelled differently becomes kOther
// and takes the general reader.
Format::Shape shape_of(std::string_view format) {
  if (format == kDefaultDateFormat) return Format::Shape::kDefaultDate;
  if (format == kDefaultTimestampFormat) return Format::Shape::kDefaultTimestamp;
  if (format == kDefaultTimeFormat) return Format::Shape::kDefaultTime;
  if (format == kDefaultTimeTzFormat) return Format::Shape::kDefaultTimeTz;
  return Format::Shape::kOther;
}

}  // namespace

std::expected<Format, Cause> compile_format(std::string_view format) {
  Format compiled;
  // Any failure is reported as a bad format, whichever code compile_items returned.
  if (compile_items(format, compiled.items_) != Fail::kNone) {
    return std::unexpected(to_cause(Fail::kBadFormat, format));
  }
  compiled.text_ = std::string(format);
  compiled.shape_ = shape_of(format);
  return compiled;
}

std::expected<std::int32_t, Cause> parse_date(std::string_view text, std::string_view format) {
  // With a plain format, the comparison runs on every call, and the format is split again whenever
  // the general reader is needed.
  return read_date(text, format, format == kDefaultDateFormat);
}
std::expected<std::int64_t, Cause> parse_timestamp(std::string_view text, std::string_view format) {
  return read_timestamp(text, format, format == kDefaultTimestampFormat);
}
std::expected<std::int64_t, Cause> parse_time(std::string_view text, std::string_view format) {
  return micros_only(read_time(text, format, format == kDefaultTimeFormat, false));
}
std::expected<TimeTzPayload, Cause> parse_timetz(std::string_view text, std::string_view format) {
  return read_time(text, format, format == kDefaultTimeTzFormat, true);
}

std::expected<std::int32_t, Cause> parse_date(std::string_view text, const Format& format) {
  // The shape settled in compile_format replaces the text comparison. A format compiled from
  // another type's default does not match here and goes to the general reader.
  return read_date(text, format, format.shape() == Format::Shape::kDefaultDate);
}
std::expected<std::int64_t, Cause> parse_timestamp(std::string_view text, const Format& format) {
  return read_timestamp(text, format, format.shape() == Format::Shape::kDefaultTimestamp);
}
std::expected<std::int64_t, Cause> parse_time(std::string_view text, const Format& format) {
  return micros_only(read_time(text, format, format.shape() == Format::Shape::kDefaultTime, false));
}
std::expected<TimeTzPayload, Cause> parse_timetz(std::string_view text, const Format& format) {
  return read_time(text, format, format.shape() == Format::Shape::kDefaultTimeTz, true);
}

}  // namespace pelk::datetime
