#pragma once
// The date and time reader: turns the text of a date, timestamp, time or
// time-with-zone field into its stored number, driven by the column's
// strftime-style format.
//
// Stored numbers:
//   date         days since 2000-01-01 (int32); 2147483647 / -2147483648 are
//                +/- infinity
//   timestamp    microseconds since 2000-01-01 00:00:00, no time zone (int64);
//                INT64_MAX / INT64_MIN are +/- infinity
//   time         microseconds since midnight (int64), 0 .. 24:00:00
//   timetz       microseconds since midnight in the value's own local time,
//                and the zone as seconds west of UTC (+03:00 gives -10800)
//
// Format specifiers (English names only; letters in names match in any case):
//   %Y  year: optional sign, then digits (astronomical numbering: 0 is 1 BC,
//       -4713 is 4714 BC); at most 4 digits when a number follows directly
//   %C  century, 1-2 digits (with %y: year = 100 * C + y)
//   %y  year in century, 1-2 digits; alone 70-99 mean 1970-1999, 00-69 mean
//       2000-2069 (as the server reads them)
//   %m  month 1-12; %d day 1-31; %e as %d with an optional leading blank
//   %b %h %B  month name, full or three-letter; %a %A weekday name, same
//   %j  day of the year 1-366
//   %u  weekday 1-7, Monday is 1; %w weekday 0-6, Sunday is 0
//   %U  week of the year 0-53, weeks from the first Sunday (days before it
//       are week 0); %W the same from the first Monday. With a year and a
//       weekday they name a date.
//   %G  year of the ISO 8601 week, as %Y; %g the same in two digits, as %y
//       without %C; %V ISO week 1-53 (week 1 holds January 4th). With a
//       weekday they name a date.
//   %H  hour 0-24 (24 only as 24:00:00); %k as %H with an optional leading
//       blank; %I hour 1-12; %l as %I with an optional leading blank
//   %p %P  AM or PM (any case); %I and %l need one
//   %M  minute 0-59; %S second 0-60 (60 is a leap second: 59 plus one second)
//   %.f  optional: a point and one or more fraction digits
//   %.3f %.6f %.9f  a point and exactly 3, 6 or 9 fraction digits
//   %f  one or more fraction digits; %3f %6f %9f exactly 3, 6 or 9 of them
//   %z %:z  UTC offset +hh, +hhmm or +hh:mm (at most 15:59), either spelling
//   %Z  the zone name UTC, GMT or Z (offset 0); other names are refused
//   %s  seconds since 1970-01-01 00:00:00, optional sign; a fraction read
//       after it is added (so -2.5 is 1.5 seconds before the epoch, as
//       formatting that instant with %s%.f writes it)
//   %T = %X = %H:%M:%S   %R = %H:%M   %D = %x = %m/%d/%y   %F = %Y-%m-%d
//   %r = %I:%M:%S %p     %c = %a %b %e %H:%M:%S %Y   (the C locale's forms)
//   %% a percent sign; %n %t as a blank
// Every date field read must agree with the date the text names (a weekday,
// week number or ISO week that does not is Impossible).
// Numbers take one or two digits unless said otherwise. A run of white space
// in the format matches a run of one or more white-space characters in the
// text. Any other character matches itself. The whole text must be used.
//
// Fractions are rounded to the microsecond, halves as the server's own input
// function rounds them, so a value is stored exactly as the server would
// store the same text.
//
// The default formats (types.h) have a straight-line fast path that gives
// the same results as the general reader.
//
// Thread-safety: every function is pure; Format is immutable once compiled.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelk/error.h"
#include "pelk/value.h"

namespace pelk::datetime {

namespace detail {
// One step of a compiled format.
struct FormatItem {
  enum Kind : std::uint8_t {
    kLiteral,      // `ch` itself
    kSpace,        // one or more white-space characters
    kSpec,         // %`ch`; composites (%T, %F, ...) are expanded
    kFracDot,      // %.f (width 0) or %.3f, %.6f, %.9f
    kFracDigits,   // %f (width 0) or %3f, %6f, %9f
    kOffsetColon,  // %:z
  };
  Kind kind = kLiteral;
  char ch = 0;
  std::uint8_t width = 0;
  bool number_follows = false;  // the next item reads a number (%Y then takes at most 4 digits)
};

// The items of a format; short formats keep them in place.
class FormatItems {
 public:
  void push(FormatItem item);
  [[nodiscard]] std::span<FormatItem> view() {
    return spill_.empty() ? std::span<FormatItem>(inline_.data(), size_) : std::span<FormatItem>(spill_);
  }
  [[nodiscard]] std::span<const FormatItem> view() const {
    return spill_.empty() ? std::span<const FormatItem>(inline_.data(), size_)
                          : std::span<const FormatItem>(spill_);
  }

 private:
  static constexpr std::size_t kInline = 40;
  std::array<FormatItem, kInline> inline_{};
  std::vector<FormatItem> spill_;
  std::size_t size_ = 0;
};
}  // namespace detail

// A checked format, ready for repeated use (compile once per column).
class Format {
 public:
  enum class Shape : std::uint8_t { kOther, kDefaultDate, kDefaultTimestamp, kDefaultTime, kDefaultTimeTz };

  [[nodiscard]] std::string_view text() const { return text_; }
  [[nodiscard]] Shape shape() const { return shape_; }
  [[nodiscard]] std::span<const detail::FormatItem> items() const { return items_.view(); }

 private:
  friend std::expected<Format, Cause> compile_format(std::string_view format);
  std::string text_;
  Shape shape_ = Shape::kOther;
  detail::FormatItems items_;
};

// Checks the format's specifiers; fails with datetime::BadFormat.
[[nodiscard]] std::expected<Format, Cause> compile_format(std::string_view format);

// The errors are a datetime::ReadError (the text does not give a value in the
// format) or, for timestamps, a timestamp::Error (the value is out of the
// range the server can store).
// "epoch", "infinity" and "-infinity" (exactly so) are read for dates and
// timestamps whatever the format.
[[nodiscard]] std::expected<std::int32_t, Cause> parse_date(std::string_view text, std::string_view format);
[[nodiscard]] std::expected<std::int64_t, Cause> parse_timestamp(std::string_view text,
                                                                 std::string_view format);
[[nodiscard]] std::expected<std::int64_t, Cause> parse_time(std::string_view text, std::string_view format);
[[nodiscard]] std::expected<TimeTzPayload, Cause> parse_timetz(std::string_view text,
                                                               std::string_view format);

// The straight-line reading of a timestamp in the default format alone: the
// stored number, or nullopt when only the full reader can tell (then it gives
// the result, error or not). It remembers, per thread, the date part it read
// last, which changes nothing but its speed.
[[nodiscard]] std::optional<std::int64_t> fast_default_timestamp(std::string_view text);

// The same with a compiled format: no format check per call.
[[nodiscard]] std::expected<std::int32_t, Cause> parse_date(std::string_view text, const Format& format);
[[nodiscard]] std::expected<std::int64_t, Cause> parse_timestamp(std::string_view text, const Format& format);
[[nodiscard]] std::expected<std::int64_t, Cause> parse_time(std::string_view text, const Format& format);
[[nodiscard]] std::expected<TimeTzPayload, Cause> parse_timetz(std::string_view text, const Format& format);

}  // namespace pelk::datetime
