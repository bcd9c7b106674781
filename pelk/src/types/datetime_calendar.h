#pragma once
// Calendar arithmetic of the date and time reader: proleptic Gregorian dates
// with astronomical year numbers (0 is 1 BC), day numbers counted from
// 2000-01-01, and the server's range limits for dates and timestamps.
#include <cstddef>
#include <cstdint>

namespace pelk::datetime {

inline constexpr std::int64_t kUsecsPerSecond = 1'000'000;
inline constexpr std::int64_t kUsecsPerDay = 86'400 * kUsecsPerSecond;
inline constexpr std::int64_t kSecondsPerDay = 86'400;

// Day number of 1970-01-01 (the Unix epoch).
inline constexpr std::int64_t kUnixEpochDay = -10'957;

// The server's dates run from 4714-11-24 BC (Julian day 0) to 5874897-12-31.
inline constexpr std::int64_t kMinDateDay = -2'451'545;
inline constexpr std::int64_t kMaxDateDay = 2'147'483'494 - 2'451'545 - 1;

// The server's timestamps run from 4714-11-24 BC 00:00:00 up to, but not
// including, 294277-01-01 00:00:00.
inline constexpr std::int64_t kMinTimestamp = -211'813'488'000'000'000;
inline constexpr std::int64_t kEndTimestamp = 9'223'371'331'200'000'000;

// Dates before November 4714 BC are outside the Julian-day routines.
[[nodiscard]] constexpr bool before_julian_range(std::int64_t year, int month) {
  return year < -4713 || (year == -4713 && month < 11);
}

[[nodiscard]] constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
[[nodiscard]] constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
  return a - floor_div(a, b) * b;
}

[[nodiscard]] constexpr bool is_leap_year(std::int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

[[nodiscard]] constexpr int days_in_month(std::int64_t year, int month) {
  constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Days since 2000-01-01, by the Julian day formula with the server's
// truncating divisions. Exact for every year from -4800 on.
[[nodiscard]] constexpr std::int64_t day_number(std::int64_t year, int month, int day) {
  std::int64_t m = 0;
  std::int64_t y = 0;
  if (month > 2) {
    m = month + 1;
    y = year + 4800;
  } else {
    m = month + 13;
    y = year + 4799;
  }
  const std::int64_t century = y / 100;
  return y * 365 + y / 4 - century + century / 4 + 7834 * m / 256 + day - 2'483'712;
}

struct CivilDate {
  std::int64_t year = 0;
  int month = 0;
  int day = 0;
  friend constexpr bool operator==(const CivilDate&, const CivilDate&) = default;
};

// The calendar date of a day number (any int64 day number far enough from
// the ends of the range; the callers pass at most about 1.1e14).
[[nodiscard]] constexpr CivilDate civil_from_day_number(std::int64_t days) {
  // Counted in 400-year eras from 0000-03-01, so that leap days end a year.
  const std::int64_t z = days - kUnixEpochDay + 719'468;
  const std::int64_t era = floor_div(z, 146'097);
  const std::int64_t doe = z - era * 146'097;                                        // [0, 146096]
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;  // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                  // [0, 365]
  const std::int64_t mp = (5 * doy + 2) / 153;                                       // March is 0
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// 0 is Sunday. 2000-01-01 was a Saturday.
[[nodiscard]] constexpr int weekday_of(std::int64_t days) { return static_cast<int>(floor_mod(days + 6, 7)); }

// 1-based day of the year.
[[nodiscard]] constexpr int day_of_year(std::int64_t year, int month, int day) {
  int total = day;
  for (int m = 1; m < month; ++m) total += days_in_month(year, m);
  return total;
}

// Week numbers of the day `days` (day_of_year `yday`, 1-based, weekday `wd`,
// 0 = Sunday) as strftime counts them: %U from the first Sunday, %W from the
// first Monday; days before it are in week 0.
[[nodiscard]] constexpr int week_from_sunday(int yday, int wd) { return (yday - 1 + 7 - wd) / 7; }
[[nodiscard]] constexpr int week_from_monday(int yday, int wd) { return (yday - 1 + 7 - (wd + 6) % 7) / 7; }

// The ISO 8601 week of a day: weeks start on Monday and belong to the year
// that holds their Thursday, so week 1 is the week of January 4th.
struct IsoWeek {
  std::int64_t year = 0;
  int week = 0;
};
[[nodiscard]] constexpr IsoWeek iso_week_of(std::int64_t days) {
  const std::int64_t thursday = days - (weekday_of(days) + 6) % 7 + 3;
  const CivilDate t = civil_from_day_number(thursday);
  return {t.year, (day_of_year(t.year, t.month, t.day) - 1) / 7 + 1};
}

// The day number of the Monday that starts ISO week 1 of `iso_year`.
[[nodiscard]] constexpr std::int64_t iso_week_one(std::int64_t iso_year) {
  const std::int64_t jan4 = day_number(iso_year, 1, 4);
  return jan4 - (weekday_of(jan4) + 6) % 7;
}

// Rounds the fraction of a second written with `count` digits to whole
// microseconds (0 .. 1000000), as the server does: the decimal fraction is
// read as the nearest double, multiplied by 1e6 and rounded half to even.
// Away from exact halves that equals exact rounding, which is what the
// common case computes.
// REQUIRES: digits[0..count) are ASCII digits, count >= 1.
[[nodiscard]] std::int64_t round_fraction_us(const char* digits, std::size_t count);

}  // namespace pelk::datetime
