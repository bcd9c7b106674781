/*
 * Checks the conversions between day counts, PostgreSQL microsecond values and text. Expected
 * dates come from the standard chrono calendar, so the code under test is compared with an
 * independent one. Rendering is tested first, and the server-epoch test then relies on
 * render_timestamp to compare its results as text.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/timestamp.h"

namespace {

using namespace std::chrono;
using tarvo::Timestamp;

// The day count times 86400 gives whole seconds since 1970, and nanos counts forward from there. A
// quarter second into 1969-12-31 23:59:59 is therefore seconds = -1 with nanos = 250'000'000.
Timestamp at(year_month_day date, std::int64_t seconds_of_day, std::uint32_t nanos = 0) {
  return Timestamp{.seconds = sys_days(date).time_since_epoch().count() * 86400 + seconds_of_day, .nanos = nanos};
}

TEST(RenderTimestamp, FractionWithFewestOf369Digits) {
  struct Case {
    Timestamp t;
    std::string expected;
  };
  // The fraction grows by three digits until nothing is lost: 120'000 ns needs six digits, 1 ns
  // needs nine. Year 0 in chrono is 1 BC, so year -1 prints as 0002 BC.
  const std::vector<Case> cases = {
      {at(2024y / February / 1, 0), "2024-02-01 00:00:00"},
      {at(2024y / February / 1, 0, 500'000'000), "2024-02-01 00:00:00.500"},
      {at(2024y / February / 29, 13 * 3600 + 5 * 60 + 9, 120'000), "2024-02-29 13:05:09.000120"},
      {at(2024y / December / 31, 86399, 1), "2024-12-31 23:59:59.000000001"},
      {at(2024y / January / 1, 1, 999'999'000), "2024-01-01 00:00:01.999999"},
      {at(1969y / December / 31, 86399, 250'000'000), "1969-12-31 23:59:59.250"},
      {at(999y / March / 1, 0), "0999-03-01 00:00:00"},
      {at(12345y / June / 7, 3600), "12345-06-07 01:00:00"},
      {at(0y / January / 1, 0), "0001-01-01 00:00:00 BC"},
      {at(-1y / December / 31, 0), "0002-12-31 00:00:00 BC"},
  };
  for (const auto& c : cases) EXPECT_EQ(tarvo::render_timestamp(c.t), c.expected);
}

// The server's binary form: microseconds since 2000-01-01, floored so that
// times before the epoch keep a non-negative fraction.
TEST(TimestampFromPgMicros, CountsFromTheServerEpoch) {
  const std::int64_t days = (sys_days(2024y / January / 31) - sys_days(2000y / January / 1)).count();
  struct Case {
    std::int64_t micros;
    std::string expected;
  };
  // Here days is 8796. Flooring puts -1 in second -1 with 999'999 microseconds left over, while
  // -1'000'000 divides evenly and shows no fraction.
  const std::vector<Case> cases = {
      {(days * 86400 + 86399) * 1'000'000 + 500'000, "2024-01-31 23:59:59.500"},
      {0, "2000-01-01 00:00:00"},
      {-1, "1999-12-31 23:59:59.999999"},
      {-1'000'000, "1999-12-31 23:59:59"},
      {-1'000'001, "1999-12-31 23:59:58.999999"},
      // The server's smallest timestamp (Julian day 0).
      {-211'813'488'000'000'000, "4714-11-24 00:00:00 BC"},
  };
  for (const auto& c : cases) {
    auto t = tarvo::timestamp_from_pg_micros(c.micros);
    ASSERT_TRUE(t.has_value()) << c.micros;
    EXPECT_LT(t->nanos, 1'000'000'000u);
    EXPECT_EQ(tarvo::render_timestamp(*t), c.expected) << c.micros;
  }
  EXPECT_EQ(tarvo::timestamp_from_pg_micros(0)->seconds, sys_days(2000y / January / 1).time_since_epoch().count() * 86400);
  // The wire format uses the two ends of the int64 range for infinity and -infinity, so neither
  // may become a date.
  EXPECT_FALSE(tarvo::timestamp_from_pg_micros(std::numeric_limits<std::int64_t>::max()).has_value());
  EXPECT_FALSE(tarvo::timestamp_from_pg_micros(std::numeric_limits<std::int64_t>::min()).has_value());
}

// Against the standard library's calendar, across leap years, centuries and
// the epochs, on both sides of day 0.
TEST(CivilFromDays, AgreesWithTheStandardCalendar) {
  // 800'000 days is about 2190 years, so the walk runs from year -221 to year 4160.
  for (std::int64_t day = -800'000; day <= 800'000; day += 7) {
    const year_month_day expected{sys_days(days(day))};
    const tarvo::CivilDate got = tarvo::civil_from_days(day);
    ASSERT_EQ(got.year, static_cast<int>(expected.year())) << day;
    ASSERT_EQ(got.month, static_cast<unsigned>(expected.month())) << day;
    ASSERT_EQ(got.day, static_cast<unsigned>(expected.day())) << day;
  }
}

}  // namespace
