#pragma once
// The general strftime-style reader behind datetime.h: walks the format and
// the text together, collects the fields, then settles them into a calendar
// date and a time of day. Works on views only; never allocates.
#include <array>
#include <cstdint>
#include <string_view>

#include "types/datetime.h"
#include "types/datetime_calendar.h"

namespace pelk::datetime {

// Why reading failed; turned into an error value by datetime.cc.
enum class Fail : std::uint8_t {
  kNone,
  // The reader's own failures.
  kOutOfRange,
  kImpossible,
  kNotEnough,
  kInvalid,
  kTooShort,
  kTooLong,
  kBadFormat,
  // The timestamp range checks, in the order they are made.
  kJulianDayOverflow,
  kTimestampMajorOverflow,
  kJustBarelyOverflow,
  kJustOutOfRangeTimestamp,
};

// The fields a text gave. A field read twice must read the same both times.
struct Fields {
  enum Id : std::uint8_t {
    kYear,
    kCentury,
    kYearInCentury,
    kMonth,
    kDay,
    kYearDay,
    kWeekday,           // 0 = Sunday
    kIsoYear,           // the year of the ISO week (%G)
    kIsoYearInCentury,  // %g
    kIsoWeek,           // 1-53, weeks start on Monday, week 1 holds January 4th
    kWeekSunday,        // %U: 0-53, week 1 starts on the first Sunday
    kWeekMonday,        // %W: 0-53, week 1 starts on the first Monday
    kHour,              // 0-24
    kHour12,            // 1-12
    kPm,                // 0 or 1
    kMinute,
    kSecond,
    kFractionUs,  // 0 .. 1000000, already rounded
    kOffset,      // seconds east of UTC
    kEpoch,       // seconds since 1970-01-01 00:00:00
    kCount,
  };
  std::array<std::int64_t, kCount> value{};
  std::uint32_t present = 0;

  [[nodiscard]] bool has(Id id) const { return (present >> id) & 1U; }
  [[nodiscard]] std::int64_t get(Id id) const { return value[id]; }
  [[nodiscard]] std::int64_t get_or(Id id, std::int64_t fallback) const {
    return has(id) ? value[id] : fallback;
  }
  [[nodiscard]] Fail put(Id id, std::int64_t v) {
    if (has(id) && value[id] != v) return Fail::kImpossible;
    value[id] = v;
    present |= 1U << id;
    return Fail::kNone;
  }
};

// Splits the format into items, expanding the composite specifiers; fails
// with kBadFormat on a specifier the reader does not know.
[[nodiscard]] Fail compile_items(std::string_view format, detail::FormatItems& out);

// Reads the whole text with the items of a format.
[[nodiscard]] Fail read_fields(std::string_view text, std::span<const detail::FormatItem> items, Fields& out);

// The calendar date the fields name: from %s; from the year with a month and
// day, a day of the year, or a week number (%U, %W) and a weekday; or from an
// ISO year, week and weekday. Checks that every date field agrees.
[[nodiscard]] Fail resolve_date(const Fields& fields, CivilDate& out);

// The time of day in microseconds (0 .. 24:00:00) the fields name.
[[nodiscard]] Fail resolve_time(const Fields& fields, std::int64_t& out_us);

// Microseconds of a time of day; fails when it is past 24:00:00.
// REQUIRES: hour 0-24, minute 0-59, second 0-60, fraction 0-1000000.
[[nodiscard]] inline Fail time_of_day(std::int64_t hour, std::int64_t minute, std::int64_t second,
                                      std::int64_t fraction_us, std::int64_t& out_us) {
  const std::int64_t us = ((hour * 60 + minute) * 60 + second) * kUsecsPerSecond + fraction_us;
  if (us > kUsecsPerDay) return Fail::kOutOfRange;
  out_us = us;
  return Fail::kNone;
}

// The stored numbers with the server's range checks.
[[nodiscard]] inline Fail date_value(const CivilDate& date, std::int32_t& out) {
  if (before_julian_range(date.year, date.month)) return Fail::kOutOfRange;
  const std::int64_t days = day_number(date.year, date.month, date.day);
  if (days < kMinDateDay || days > kMaxDateDay) return Fail::kOutOfRange;
  out = static_cast<std::int32_t>(days);
  return Fail::kNone;
}

[[nodiscard]] inline Fail timestamp_value(const CivilDate& date, std::int64_t time_us, std::int64_t& out) {
  if (before_julian_range(date.year, date.month)) return Fail::kJulianDayOverflow;
  const std::int64_t days = day_number(date.year, date.month, date.day);
  std::int64_t start = 0;
  if (__builtin_mul_overflow(days, kUsecsPerDay, &start)) return Fail::kTimestampMajorOverflow;
  // Wraps as the server's arithmetic does; a wrapped sum is caught below.
  const auto sum =
      static_cast<std::int64_t>(static_cast<std::uint64_t>(start) + static_cast<std::uint64_t>(time_us));
  if (days > 0 && sum < 0) return Fail::kJustBarelyOverflow;
  if (sum < kMinTimestamp || sum >= kEndTimestamp) return Fail::kJustOutOfRangeTimestamp;
  out = sum;
  return Fail::kNone;
}

}  // namespace pelk::datetime
