/*
 * Checks the readers for dates, timestamps, times and times with a zone against expected numbers
 * and error names. Most tests are tables handed to run(), which picks the format, has show() parse
 * the text and flatten either outcome into one string, and compares that with the expected string.
 * Dates are stored as days and timestamps as microseconds, both counted from 2000-01-01. One test
 * sets the fast path for the default formats against the general reader on random texts; the fast
 * path remembers the date it read last, so the order of parses matters there.
 */
#include "types/datetime.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "fmt/format.h"
#include "pelk/errors.h"
#include "pelk/types.h"
#include "types/datetime_calendar.h"

namespace {

using namespace pelk;
using namespace pelk::datetime;

constexpr std::int64_t kUs = 1'000'000;
// 86,400,000,000 does not fit in 32 bits; the product is computed in 64 bits because kUs already
// is.
constexpr std::int64_t kDayUs = 86'400 * kUs;

// "OutOfRange", "JulianDayOverflow", ...: the variant name of a cause.
std::string name_of(const Cause& cause) {
  // The cause is matched against the two error families that have variant names. Anything else
  // yields text starting with "unexpected: ", which no table expects, so the case fails and shows
  // the diagnostic.
  if (const auto* e = dynamic_cast<const ReadError*>(cause.get())) return std::string(e->name());
  if (const auto* e = dynamic_cast<const timestamp::Error*>(cause.get())) return std::string(e->name());
  return "unexpected: " + cause->diagnostic();
}

// One parse, shown as the value or the error's variant name.
enum class Kind { kDate, kTimestamp, kTime, kTimeTz };

std::string show(Kind kind, std::string_view text, std::string_view format) {
  // The four parse functions return different result types, so the lambda is generic. It calls
  // value_text only when the parse succeeded and otherwise falls back to the error's name.
  auto render = [](const auto& r, auto value_text) { return r ? value_text(*r) : name_of(r.error()); };
  switch (kind) {
    case Kind::kDate:
      return render(parse_date(text, format), [](std::int32_t v) { return std::to_string(v); });
    case Kind::kTimestamp:
      return render(parse_timestamp(text, format), [](std::int64_t v) { return std::to_string(v); });
    case Kind::kTime:
      return render(parse_time(text, format), [](std::int64_t v) { return std::to_string(v); });
    case Kind::kTimeTz:
      // Both halves of the payload are shown, so a wrong zone fails even when the clock time is
      // right. The stored zone has the opposite sign to the text: "10:00:00+03:00" becomes
      // "36000000000 zone -10800".
      return render(parse_timetz(text, format),
                    [](TimeTzPayload v) { return fmt::format("{} zone {}", v.micros, v.zone); });
  }
  return {};
}

std::string_view default_format(Kind kind) {
  switch (kind) {
    case Kind::kDate:
      return kDefaultDateFormat;
    case Kind::kTimestamp:
      return kDefaultTimestampFormat;
    case Kind::kTime:
      return kDefaultTimeFormat;
    case Kind::kTimeTz:
      return kDefaultTimeTzFormat;
  }
  return {};
}

// The text and format are views and must outlive the run, which string literals do. The expected
// text is an owned string because many rows build it with us().
struct Case {
  Kind kind;
  std::string_view text;
  std::string expected;          // the value, or the error's variant name
  std::string_view format = {};  // the kind's default when empty
};

// EXPECT_EQ rather than ASSERT_EQ lets the remaining rows run after a failure, and the message
// names the row by its text and format. An empty format means the kind's default, so a row cannot
// test an empty format string itself.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const std::string_view format = c.format.empty() ? default_format(c.kind) : c.format;
    EXPECT_EQ(show(c.kind, c.text, format), c.expected)
        << "text \"" << c.text << "\", format \"" << format << "\"";
  }
}

std::string us(std::int64_t v) { return std::to_string(v); }

TEST(DatetimeReader, DefaultFormatsGiveTheStoredNumbers) {
  // Dates before 2000 are negative: 1970-01-01 lies 30 * 365 + 7 leap days back, hence -10957.
  // Years are counted with a year 0, so -4713 is 4714 BC. The two infinities take the extreme
  // values of the stored integer, 32 bits wide for dates and 64 for timestamps. Second 60 and hour
  // 24 are accepted and carry into the next day.
  run({
      {Kind::kDate, "2000-01-01", "0"},
      {Kind::kDate, "1970-01-01", "-10957"},
      {Kind::kDate, "epoch", "-10957"},
      {Kind::kDate, "2000-03-01", "60"},
      {Kind::kDate, "2000-02-29", "59"},
      {Kind::kDate, "infinity", "2147483647"},
      {Kind::kDate, "-infinity", "-2147483648"},
      {Kind::kDate, "-4713-11-24", "-2451545"},  // 4714-11-24 BC, Julian day 0
      {Kind::kDate, "5874897-12-31", "2145031948"},
      {Kind::kDate, "+2000-01-01", "0"},
      {Kind::kTimestamp, "2000-01-01 00:00:01", us(kUs)},
      {Kind::kTimestamp, "1999-12-31 23:59:59.5", us(-500'000)},
      {Kind::kTimestamp, "2000-01-01 00:00:00.123456789", us(123'457)},
      {Kind::kTimestamp, "2000-01-01 24:00:00", us(kDayUs)},
      {Kind::kTimestamp, "2000-01-01 23:59:60", us(kDayUs)},
      {Kind::kTimestamp, "1999-12-31 23:59:59.9999995", "0"},  // rounds up into the next day
      {Kind::kTimestamp, "epoch", us(-946'684'800 * kUs)},
      {Kind::kTimestamp, "infinity", us(std::numeric_limits<std::int64_t>::max())},
      {Kind::kTimestamp, "-infinity", us(std::numeric_limits<std::int64_t>::min())},
      {Kind::kTimestamp, "-4713-11-24 00:00:00", us(kMinTimestamp)},
      {Kind::kTimestamp, "294276-12-31 23:59:59.999999", us(kEndTimestamp - 1)},
      {Kind::kTimestamp, "946684800", "0", "%s"},
      {Kind::kTimestamp, "946684800.25", "250000", "%s%.f"},
      {Kind::kTimestamp, "-2.5", us(-946'684'801'500'000), "%s%.f"},  // -2 s, then half a second on
      {Kind::kTime, "00:00:00", "0"},
      {Kind::kTime, "13:14:15", us((13 * 3600 + 14 * 60 + 15) * kUs)},
      {Kind::kTime, "23:59:60", "86400000000"},
      {Kind::kTime, "24:00:00", "86400000000"},
      {Kind::kTimeTz, "10:00:00+03:00", "36000000000 zone -10800"},
      {Kind::kTimeTz, "10:00:00-00:30", "36000000000 zone 1800"},
      {Kind::kTimeTz, "10:00:00+03", "36000000000 zone -10800"},
      {Kind::kTimeTz, "00:00:00+15:59", "0 zone -57540"},
  });
}

// Each limit is tried on both sides where a neighbour exists, and the error name tells which check
// stopped the value. Swapping two checks in the reader would therefore show up here even though
// the text is refused either way.
TEST(DatetimeReader, RangeChecksAtTheirBoundaries) {
  // The end of January 294277 rows follow from 64-bit microseconds. The largest value falls on
  // 294277-01-09 at 04:00:54.775807: midnight of that day still fits and is merely out of range,
  // 05:00 overflows when the time is added, and on the 10th the days alone overflow. For times,
  // 12:59:60.5 carries to 13:00:00.5, while 23:59:60.5 passes 24:00:00. Rounding 23:59:59.9999995
  // up lands exactly on 24:00:00, which is allowed.
  run({
      // Timestamps: the checks in the order they are made.
      {Kind::kTimestamp, "-4713-10-31 00:00:00", "JulianDayOverflow"},
      {Kind::kTimestamp, "-4714-12-31 23:59:59", "JulianDayOverflow"},
      {Kind::kTimestamp, "-4713-11-23 23:59:59.999999", "JustOutOfRangeTimestamp"},
      {Kind::kTimestamp, "294277-01-01 00:00:00", "JustOutOfRangeTimestamp"},
      {Kind::kTimestamp, "294276-12-31 24:00:00", "JustOutOfRangeTimestamp"},
      {Kind::kTimestamp, "294276-12-31 23:59:59.9999995", "JustOutOfRangeTimestamp"},
      {Kind::kTimestamp, "294277-01-09 00:00:00", "JustOutOfRangeTimestamp"},
      {Kind::kTimestamp, "294277-01-09 05:00:00", "JustBarelyOverflow"},  // the sum wraps
      {Kind::kTimestamp, "294277-01-10 00:00:00", "TimestampMajorOverflow"},
      {Kind::kTimestamp, "2147483647-12-31 00:00:00", "TimestampMajorOverflow"},
      {Kind::kTimestamp, "2147483648-01-01 00:00:00", "OutOfRange"},
      {Kind::kTimestamp, "99999999999999999999999-01-01 00:00:00", "OutOfRange"},
      // Dates: the server's range, Julian day 0 to 5874897-12-31.
      {Kind::kDate, "-4713-11-23", "OutOfRange"},
      {Kind::kDate, "-4713-10-31", "OutOfRange"},
      {Kind::kDate, "-2147483648-01-01", "OutOfRange"},
      {Kind::kDate, "5874898-01-01", "OutOfRange"},
      {Kind::kDate, "2147483647-12-31", "OutOfRange"},
      // Times: nothing past 24:00:00.
      {Kind::kTime, "24:00:01", "OutOfRange"},
      {Kind::kTime, "23:59:60.5", "OutOfRange", "%T%.f"},
      {Kind::kTime, "12:59:60.5", us(46'800'500'000), "%T%.f"},
      {Kind::kTime, "23:59:59.9999995", us(kDayUs), "%T%.f"},
      {Kind::kTime, "25:00:00", "OutOfRange"},
      {Kind::kTime, "12:60:00", "OutOfRange"},
      {Kind::kTime, "12:00:61", "OutOfRange"},
      {Kind::kTimeTz, "10:00:00+16:00", "OutOfRange"},
      {Kind::kTimeTz, "10:00:00+15:60", "OutOfRange"},
  });
}

// Separates four ways to fail. TooShort means the text ended before the format did, TooLong that
// text was left over, Invalid that a character did not fit the format, and NotEnough that
// everything matched but the fields do not settle a value.
TEST(DatetimeReader, InvalidAndIncompleteTexts) {
  // Missing seconds count as zero, but missing minutes are NotEnough. The value 725882400000000 is
  // day 8401 (23 * 365 + 6 leap days) plus ten hours. Numbers may have fewer digits than usual, so
  // "1:2:3" is 3,723 seconds.
  run({
      {Kind::kDate, "2023-02-29", "OutOfRange"},
      {Kind::kDate, "1900-02-29", "OutOfRange"},
      {Kind::kDate, "2023-04-31", "OutOfRange"},
      {Kind::kDate, "2023-13-01", "OutOfRange"},
      {Kind::kDate, "2023-00-10", "OutOfRange"},
      {Kind::kDate, "2023-01-00", "OutOfRange"},
      {Kind::kDate, "2023-01-01x", "TooLong"},
      {Kind::kDate, "2023-01-01 ", "TooLong"},
      {Kind::kDate, "2023-01-", "TooShort"},
      {Kind::kDate, "2023", "TooShort"},
      {Kind::kDate, "", "TooShort"},
      {Kind::kDate, "2023/01/01", "Invalid"},
      {Kind::kDate, " 2023-01-01", "Invalid"},
      {Kind::kDate, "Epoch", "Invalid"},
      {Kind::kDate, "2023-01", "NotEnough", "%Y-%m"},
      {Kind::kDate, "01-01", "NotEnough", "%m-%d"},
      {Kind::kTimestamp, "2023-01-01", "NotEnough", "%Y-%m-%d"},
      {Kind::kTimestamp, "2023-01-01 10", "NotEnough", "%Y-%m-%d %H"},
      {Kind::kTimestamp, "2023-01-01 10:00", "725882400000000", "%Y-%m-%d %H:%M"},
      {Kind::kTimestamp, "2023-01-01 10:00:00.", "TooShort"},
      {Kind::kTimestamp, "2023-01-01 10:00:00.5x", "TooLong"},
      {Kind::kTimestamp, "2023-01-0110:00:00", "Invalid"},  // a blank needs at least one blank
      {Kind::kTimestamp, "2023-01-01  10:00:00", "725882400000000"},
      {Kind::kTime, "10", "NotEnough", "%H"},
      {Kind::kTime, "10:30", "NotEnough", "%I:%M"},  // twelve-hour clock without AM/PM
      {Kind::kTime, "1:2:3", "3723000000"},
      {Kind::kTime, "10:00:00+01:00", "TooLong"},
      {Kind::kTimeTz, "10:00:00", "TooShort"},
      {Kind::kTimeTz, "10:00:00+0300", "36000000000 zone -10800"},
      {Kind::kTimeTz, "10:00:00 +03:00", "Invalid"},
  });
}

// A field may be given more than once or in several forms as long as all forms agree; a
// disagreement is Impossible rather than the last one winning.
TEST(DatetimeReader, ContradictingFieldsAreImpossible) {
  // 2020-02-29 is day 31 + 29 = 60 of its year, so "060" agrees and "061" does not. In the same
  // way 01:00 PM agrees with hour 13 but not with 14, and %C must match the first two digits of
  // the year.
  run({
      {Kind::kTimestamp, "946684800 2000-01-01 00:00", "0", "%s %F %R"},
      {Kind::kTimestamp, "946684800 2000-01-02", "Impossible", "%s %F"},
      {Kind::kTimestamp, "946684800 01", "Impossible", "%s %H"},
      {Kind::kDate, "Sat 2000-01-01", "0", "%a %F"},
      {Kind::kDate, "Sun 2000-01-01", "Impossible", "%a %F"},
      {Kind::kDate, "01 02", "Impossible", "%d %d"},
      {Kind::kDate, "2020-02-29 060", "7364", "%F %j"},
      {Kind::kDate, "2020-02-29 061", "Impossible", "%F %j"},
      {Kind::kDate, "2020-01-01 19", "Impossible", "%F %C"},
      {Kind::kDate, "2020-01-01 21", "Impossible", "%F %y"},
      {Kind::kTime, "14 01:00 PM", "Impossible", "%H %I:%M %p"},
      {Kind::kTime, "13 01:00 PM", "46800000000", "%H %l:%M %p"},
      {Kind::kTime, "13:00 AM", "Impossible", "%H:%M %p"},
  });
}

TEST(DatetimeReader, EverySpecifier) {
  // 2021-01-01 is day 7671, and 31 days of January plus 2 give 7704. The 64-bit type matters
  // because the number is multiplied by kDayUs below.
  constexpr std::int64_t k2021_02_03 = 7704;
  // Two-digit years split at 70: "70" is 1970 and "69" is 2069. The fraction forms differ in
  // strictness: %.f accepts a missing fraction, whereas %.3f and %.6f need all their digits. The
  // last row shows that a timestamp reads an offset but is not shifted by it, so +05:00 leaves
  // 04:05:06 as it stands. The recurring 14,706 is 04:05:06 in seconds.
  run({
      {Kind::kDate, "2021 02 03", us(k2021_02_03), "%Y %m %d"},
      {Kind::kDate, "20 21-2-3", us(k2021_02_03), "%C %y-%m-%d"},
      {Kind::kDate, "21-02-03", us(k2021_02_03), "%y-%m-%d"},
      {Kind::kDate, "70-01-01", "-10957", "%y-%m-%d"},  // 1970
      {Kind::kDate, "69-01-01", "25203", "%y-%m-%d"},   // 2069
      {Kind::kDate, "00-01-01", "0", "%y-%m-%d"},       // 2000
      {Kind::kDate, "99-01-01", "-365", "%y-%m-%d"},    // 1999
      {Kind::kDate, "Feb 03 2021", us(k2021_02_03), "%b %d %Y"},
      {Kind::kDate, "february 3 2021", us(k2021_02_03), "%B %e %Y"},
      {Kind::kDate, "FEB  3 2021", us(k2021_02_03), "%h %e %Y"},
      {Kind::kDate, "Febr 3 2021", "Invalid", "%b %e %Y"},
      {Kind::kDate, "2021-02- 3", us(k2021_02_03), "%Y-%m-%e"},
      {Kind::kDate, "2021 034", us(k2021_02_03), "%Y %j"},
      {Kind::kDate, "2020 366", "7670", "%Y %j"},
      {Kind::kDate, "2021 366", "OutOfRange", "%Y %j"},
      {Kind::kDate, "Wednesday 2021-02-03", us(k2021_02_03), "%A %F"},
      {Kind::kDate, "wed 2021-02-03", us(k2021_02_03), "%a %F"},
      {Kind::kDate, "02/03/21", us(k2021_02_03), "%D"},
      {Kind::kDate, "20210203", us(k2021_02_03), "%Y%m%d"},
      {Kind::kDate, "100%", "NotEnough", "%Y%%"},
      {Kind::kDate, "2021%02%03", us(k2021_02_03), "%Y%%%m%%%d"},
      {Kind::kDate, "1612310400", us(k2021_02_03), "%s"},
      {Kind::kTimestamp, "20210203 040506", us(k2021_02_03 * kDayUs + 14'706 * kUs), "%Y%m%d %H%M%S"},
      {Kind::kTimestamp, "2021-02-03 04:05", us(k2021_02_03 * kDayUs + 14'700 * kUs), "%F %R"},
      {Kind::kTimestamp, "2021-02-03\t\n04:05:06", us(k2021_02_03 * kDayUs + 14'706 * kUs), "%F %T"},
      {Kind::kTimestamp, "2021-02-03 04:05:06", us(k2021_02_03 * kDayUs + 14'706 * kUs), "%F%n%T"},
      {Kind::kTime, " 4:05", us(14'700 * kUs), "%k:%M"},
      {Kind::kTime, "12:30 AM", us(1'800 * kUs), "%I:%M %p"},
      {Kind::kTime, "12:30 pm", us(45'000 * kUs), "%I:%M %P"},
      {Kind::kTime, " 1:00 PM", us(46'800 * kUs), "%l:%M %p"},
      {Kind::kTime, "04:05:06.5", us(14'706'500'000), "%T.%f"},
      {Kind::kTime, "04:05:06.123", us(14'706'123'000), "%T.%3f"},
      {Kind::kTime, "04:05:06.1234", "TooLong", "%T.%3f"},
      {Kind::kTime, "04:05:06123456", us(14'706'123'456), "%T%6f"},
      {Kind::kTime, "04:05:06.123456789", us(14'706'123'457), "%T%.9f"},
      {Kind::kTime, "04:05:06.12", "TooShort", "%T%.3f"},
      {Kind::kTime, "04:05:06", "TooShort", "%T%.6f"},
      {Kind::kTime, "04:05:06", us(14'706 * kUs), "%T%.f"},
      {Kind::kTime, "04:05%", us(14'700 * kUs), "%R%%"},
      {Kind::kTimeTz, "04:05+0130", us(14'700 * kUs) + " zone -5400", "%R%z"},
      {Kind::kTimeTz, "04:05-01:30", us(14'700 * kUs) + " zone 5400", "%R%z"},
      {Kind::kTimeTz, "04:05-01", us(14'700 * kUs) + " zone 3600", "%R%z"},
      {Kind::kTimeTz, "04:05", us(14'700 * kUs) + " zone 0", "%R"},
      {Kind::kTimestamp, "2021-02-03 04:05:06+05:00", us(k2021_02_03 * kDayUs + 14'706 * kUs), "%F %T%:z"},
  });
}

// The C locale's composites, week numbers and ISO weeks, each naming a date
// on its own or checked against the date the text names otherwise.
TEST(DatetimeReader, CompositeAndWeekSpecifiers) {
  constexpr std::int64_t k2021_02_03 = 7704;  // a Wednesday, ISO 2021-W05-3, %U 05, %W 05
  const std::string t040506 = us(k2021_02_03 * kDayUs + 14'706 * kUs);
  // With %U, week 1 starts at the first Sunday, 2021-01-03, so week 5 starts on January 31 and its
  // Wednesday is February 3. %W counts from the first Monday instead. Sunday is 0 for %w and 7 for
  // %u. A week number alone is NotEnough, since it needs a weekday, and a week and weekday that
  // fall outside the named year are OutOfRange.
  run({
      {Kind::kTimestamp, "Wed Feb  3 04:05:06 2021", t040506, "%c"},
      {Kind::kTimestamp, "Wed Feb 3 04:05:06 2021", t040506, "%c"},
      {Kind::kTimestamp, "Thu Feb  3 04:05:06 2021", "Impossible", "%c"},
      {Kind::kDate, "02/03/21", us(k2021_02_03), "%x"},
      {Kind::kTime, "04:05:06", us(14'706 * kUs), "%X"},
      {Kind::kTime, "04:05:06 PM", us(57'906 * kUs), "%r"},
      {Kind::kTime, "12:00:00 AM", "0", "%r"},
      {Kind::kTime, "13:00:00 PM", "OutOfRange", "%r"},
      {Kind::kDate, "2021-W05-3", us(k2021_02_03), "%G-W%V-%u"},
      {Kind::kDate, "21-W05-3", us(k2021_02_03), "%g-W%V-%u"},
      {Kind::kDate, "2021-W05 Wed", us(k2021_02_03), "%G-W%V %a"},
      {Kind::kDate, "2021W053", us(k2021_02_03), "%GW%V%u"},
      {Kind::kDate, "2020-W53-5", "7671", "%G-W%V-%u"},  // 2021-01-01 is in the last week of 2020
      {Kind::kDate, "2008-W01-1", "2921", "%G-W%V-%u"},  // 2007-12-31 opens 2008's first week
      {Kind::kDate, "2021-W53-1", "OutOfRange", "%G-W%V-%u"},
      {Kind::kDate, "2021-W00-1", "OutOfRange", "%G-W%V-%u"},
      {Kind::kDate, "2021-W05-0", "OutOfRange", "%G-W%V-%u"},
      {Kind::kDate, "2021-W05-8", "OutOfRange", "%G-W%V-%u"},
      {Kind::kDate, "2021-W05", "NotEnough", "%G-W%V"},
      {Kind::kDate, "2021 05 3", us(k2021_02_03), "%Y %U %w"},
      {Kind::kDate, "2021 05 3", us(k2021_02_03), "%Y %W %u"},
      {Kind::kDate, "2021 00 Fri", "7671", "%Y %U %a"},  // the days before the first Sunday are week 0
      {Kind::kDate, "2021 00 Sat", "7672", "%Y %U %a"},
      {Kind::kDate, "2021 00 Thu", "OutOfRange", "%Y %U %a"},  // would be in 2020
      {Kind::kDate, "2021 53 Sat", "OutOfRange", "%Y %U %a"},
      {Kind::kDate, "2021 05", "NotEnough", "%Y %U"},
      {Kind::kDate, "2021-02-03 3 3 05 05 05 2021 21", us(k2021_02_03), "%F %u %w %U %W %V %G %g"},
      {Kind::kDate, "2021-02-03 4", "Impossible", "%F %u"},
      {Kind::kDate, "2021-02-07 0", "7708", "%F %w"},
      {Kind::kDate, "2021-02-07 7", "7708", "%F %u"},
      {Kind::kDate, "2021-02-03 06", "Impossible", "%F %V"},
      {Kind::kDate, "2021-02-03 04", "Impossible", "%F %U"},
      {Kind::kDate, "2021-02-03 06", "Impossible", "%F %W"},
      {Kind::kDate, "2021-01-01 2020", "7671", "%F %G"},
      {Kind::kDate, "2021-01-01 2021", "Impossible", "%F %G"},
      {Kind::kDate, "2021 05 3 2021 06", "Impossible", "%Y %U %w %G %V"},
  });
}

// %z and %:z read the same three spellings; %Z the names of UTC.
TEST(DatetimeReader, ZoneSpellings) {
  // The clock part is the same in the successful rows, so the tables only spell out the zone.
  const std::string at = us(14'706 * kUs);
  struct Zone {
    std::string_view text;
    std::string expected;  // " zone " and the stored zone, or the error
  };
  // The stored zone is the negated offset in seconds: +05:30 is 19,800 seconds, stored as -19800.
  // Minutes may be left out, but a started group needs both digits, which makes "+053" and "+05:3"
  // TooShort.
  const Zone offsets[] = {
      {"+05", " zone -18000"},  {"+0530", " zone -19800"}, {"+05:30", " zone -19800"},
      {"-0530", " zone 19800"}, {"-00", " zone 0"},        {"+1559", " zone -57540"},
      {"+1600", "OutOfRange"},  {"+05:60", "OutOfRange"},  {"+053", "TooShort"},
      {"+05:3", "TooShort"},    {"+5", "TooShort"},        {"05", "Invalid"},
      {"+05:30:00", "TooLong"},
  };
  for (const std::string_view spec : {"%z", "%:z"}) {
    for (const Zone& z : offsets) {
      // The leading blank marks a success and gets the clock part put in front. Error names have
      // no blank and are compared as they are, so a new success row must keep it.
      const std::string expected = z.expected.starts_with(' ') ? at + z.expected : z.expected;
      EXPECT_EQ(show(Kind::kTimeTz, fmt::format("04:05:06{}", z.text), fmt::format("%T{}", spec)), expected)
          << spec << " " << z.text;
    }
  }
  // The default time-with-zone format, fast path and general reader alike.
  for (const std::string_view text : {"10:00:00+0300", "10:00:00+03:00", "10:00:00+03"}) {
    EXPECT_EQ(show(Kind::kTimeTz, text, kDefaultTimeTzFormat), "36000000000 zone -10800") << text;
    // The blank added to both text and format changes nothing in the value, but the format is no
    // longer the default one, so the general reader handles it.
    EXPECT_EQ(show(Kind::kTimeTz, fmt::format("{} ", text), "%H:%M:%S%:z "), "36000000000 zone -10800")
        << text;
  }
  // A UTC name counts as offset zero. It agrees with "+00:00" but contradicts "+01:00", which
  // gives Impossible. Letter case is ignored, and other zone names such as CET are Invalid.
  run({
      {Kind::kTimeTz, "04:05:06 UTC", at + " zone 0", "%T %Z"},
      {Kind::kTimeTz, "04:05:06 GMT", at + " zone 0", "%T %Z"},
      {Kind::kTimeTz, "04:05:06Z", at + " zone 0", "%T%Z"},
      {Kind::kTimeTz, "04:05:06 utc", at + " zone 0", "%T %Z"},
      {Kind::kTimeTz, "04:05:06 CET", "Invalid", "%T %Z"},
      {Kind::kTimeTz, "04:05:06 ", "TooShort", "%T %Z"},
      {Kind::kTimeTz, "04:05:06+00:00 UTC", at + " zone 0", "%T%z %Z"},
      {Kind::kTimeTz, "04:05:06+01:00 UTC", "Impossible", "%T%z %Z"},
      {Kind::kTimestamp, "2021-02-03 04:05:06 GMT", us(7704 * kDayUs + 14'706 * kUs), "%F %T %Z"},
  });
}

TEST(DatetimeReader, UnknownSpecifiersAreABadFormat) {
  // The formats fail in different places: an unknown letter, a lone or trailing percent sign, or a
  // width or colon before a letter that does not take it. "2021" would also be too short for
  // "%Y-%", so that entry shows the format error winning over a text error.
  for (std::string_view format : {"%Q", "%", "%Y-%", "%.2f", "%3d", "%:y", "%E"}) {
    const auto r = parse_date("2021", format);
    // ASSERT ends the test here because the next line reads the error, which exists only after a
    // failed parse.
    ASSERT_FALSE(r) << format;
    EXPECT_EQ(r.error()->message(), fmt::format("Unsupported date/time format \"{}\"", format));
    ASSERT_FALSE(compile_format(format)) << format;
  }
  // The shape depends on how the format is spelled, not on what it means: "%F" reads the same date
  // as "%Y-%m-%d" yet is kOther. FastPathMatchesGeneralReader relies on this to reach the general
  // reader.
  EXPECT_EQ(compile_format("%Y-%m-%d")->shape(), Format::Shape::kDefaultDate);
  EXPECT_EQ(compile_format("%F")->shape(), Format::Shape::kOther);
}

// Exact halves go to the even microsecond: "0000015" is 1.5 and gives 2, and "0000025" is 2.5 and
// also gives 2.
TEST(DatetimeReader, FractionsRoundAsTheServerDoes) {
  // The digits are those after the decimal point, so leading zeros count and "5" is half a second.
  struct Fraction {
    std::string_view digits;
    std::int64_t micros;
  };
  // A later digit normally breaks a tie, as in "123456500001", but one too far down to survive in
  // a double does not: "0000025000000000000001" still gives 2. "9999995" rounds to a full
  // 1,000,000, so the result can be a whole second that has to be carried.
  const Fraction cases[] = {
      {"5", 500'000},
      {"123456", 123'456},
      {"1234564", 123'456},
      {"1234566", 123'457},
      {"123456500001", 123'457},
      {"0000005", 0},
      {"0000015", 2},
      {"0000025", 2},
      {"5000005", 500'000},
      {"9999995", 1'000'000},
      {"1234565", 123'456},
      {"000000499999999999999999", 0},
      {"00000050000000000000001", 0},
      {"0000025000000000000001", 2},
  };
  for (const Fraction& c : cases) {
    EXPECT_EQ(round_fraction_us(c.digits.data(), c.digits.size()), c.micros) << c.digits;
  }
}

TEST(DatetimeCalendar, DayNumbersAndCivilDatesAgree) {
  // The step shares no factor with the 146,097 days of the 400-year calendar cycle, so the samples
  // keep moving through months and leap years instead of returning to the same few places.
  for (std::int64_t day = kMinDateDay; day <= kMaxDateDay; day += 9'973) {
    const CivilDate date = civil_from_day_number(day);
    // ASSERT stops at the first mismatch; a broken conversion would otherwise report a failure for
    // a huge number of days.
    ASSERT_EQ(day_number(date.year, date.month, date.day), day) << date.year << "-" << date.month;
    ASSERT_LE(date.day, days_in_month(date.year, date.month));
  }
  EXPECT_EQ(civil_from_day_number(0), (CivilDate{2000, 1, 1}));
  EXPECT_EQ(civil_from_day_number(kMinDateDay), (CivilDate{-4713, 11, 24}));
  // Day -1 must step back into the previous year; division that truncates toward zero would go
  // wrong first around here.
  EXPECT_EQ(civil_from_day_number(-1), (CivilDate{1999, 12, 31}));
  EXPECT_EQ(weekday_of(kUnixEpochDay), 4);  // a Thursday
}

// The fast path must give exactly what the general reader gives. The
// general reader is reached through formats that spell the defaults
// differently.
TEST(DatetimeReader, FastPathMatchesGeneralReader) {
  // The fixed seed makes a failing text come up again on the next run with the same standard
  // library.
  std::mt19937_64 rng(20240229);
  // Both bounds are included.
  auto pick = [&](int lo, int hi) {
    return static_cast<int>(std::uniform_int_distribution<int>(lo, hi)(rng));
  };
  // Builds a text that is mostly well formed but often out of range. Month 0 and 13, day 0 and 32,
  // hour 25 and second 61 are each one step outside what can be valid, so both readers also have
  // to agree on their errors.
  auto text_of = [&](Kind kind) {
    std::string date = fmt::format("{:04}-{:02}-{:02}", pick(0, 9999), pick(0, 13), pick(0, 32));
    std::string time = fmt::format("{:02}:{:02}:{:02}", pick(0, 25), pick(0, 60), pick(0, 61));
    // By chance alone 24:00:00 would come up about once in 98,332 texts (26 * 61 * 62), so the two
    // times that carry into the next day are forced in about one text in ten.
    if (pick(0, 9) == 0) time = pick(0, 1) ? "24:00:00" : "23:59:60";
    std::string text;
    switch (kind) {
      case Kind::kDate:
        text = date;
        break;
      case Kind::kTimestamp:
        text = date + " " + time;
        // Half of the timestamps get a fraction of one to nine digits. substr() cuts at the end of
        // a shorter number, so 42 with a length of 9 gives ".42".
        if (pick(0, 1)) text += "." + std::to_string(pick(0, 999'999'999)).substr(0, pick(1, 9));
        break;
      case Kind::kTime:
        text = time;
        break;
      case Kind::kTimeTz:
        // Hours up to 16 and minutes up to 60 cross the 15:59 limit on zones. About a third of the
        // texts keep the form with hours only.
        text = fmt::format("{}{}{:02}", time, pick(0, 1) ? '+' : '-', pick(0, 16));
        if (pick(0, 2)) text += fmt::format(":{:02}", pick(0, 60));
        break;
    }
    // Now and then a blemish: a character changed or dropped.
    if (pick(0, 7) == 0) {
      // The last index is size() - 1 because pick() includes its upper bound; the text is not
      // empty at this point.
      const auto at = static_cast<std::size_t>(pick(0, static_cast<int>(text.size()) - 1));
      if (pick(0, 1)) {
        text.erase(at, 1);
      } else {
        // The string has 16 characters, matching indexes 0 to 15. They are ones that occur in
        // valid texts plus "x", so a change can move a separator as well as break a number, or
        // happen to put back the same character.
        text[at] = "0123456789-:. +x"[pick(0, 15)];
      }
    }
    return text;
  };
  // Each pair gives a format that means the same as the kind's default but is spelled differently,
  // which keeps it off the fast path.
  const std::pair<Kind, std::string_view> general[] = {
      {Kind::kDate, "%F"}, {Kind::kTimestamp, "%F %T%.f"}, {Kind::kTime, "%T"}, {Kind::kTimeTz, "%T%:z"}};
  for (const auto& [kind, equivalent] : general) {
    // Compiled once and used for all 20,000 texts of the kind, so the overloads taking a compiled
    // format are checked along with those taking the format as text.
    const auto compiled = compile_format(default_format(kind));
    ASSERT_TRUE(compiled);
    for (int i = 0; i < 20'000; ++i) {
      const std::string text = text_of(kind);
      const std::string expected = show(kind, text, equivalent);
      ASSERT_EQ(show(kind, text, default_format(kind)), expected) << text;
      // The fast path remembers the date it read last: the same date again,
      // with the same or another time, still gives the general reader's result.
      if (kind == Kind::kTimestamp && text.size() >= 10) {
        ASSERT_EQ(show(kind, text, default_format(kind)), expected) << text;
        // A blemish may sit in the first ten characters, so this date can be malformed; the two
        // readers must then agree on the error too.
        const std::string same_date =
            text.substr(0, 10) + fmt::format(" {:02}:{:02}:{:02}.5", pick(0, 24), pick(0, 59), pick(0, 60));
        ASSERT_EQ(show(kind, same_date, default_format(kind)), show(kind, same_date, equivalent)) << same_date;
      }
      std::string via_compiled;
      // The overloads for a compiled format return a different type for each kind, so every branch
      // turns its result into the same text show() would give.
      switch (kind) {
        case Kind::kDate: {
          auto r = parse_date(text, *compiled);
          via_compiled = r ? std::to_string(*r) : name_of(r.error());
          break;
        }
        case Kind::kTimestamp: {
          auto r = parse_timestamp(text, *compiled);
          via_compiled = r ? std::to_string(*r) : name_of(r.error());
          break;
        }
        case Kind::kTime: {
          auto r = parse_time(text, *compiled);
          via_compiled = r ? std::to_string(*r) : name_of(r.error());
          break;
        }
        case Kind::kTimeTz: {
          auto r = parse_timetz(text, *compiled);
          via_compiled = r ? fmt::format("{} zone {}", r->micros, r->zone) : name_of(r.error());
          break;
        }
      }
      ASSERT_EQ(via_compiled, expected) << text;
    }
  }
  // Dates that differ in their last bytes only, one after the other.
  for (const char* text : {"2024-02-28 01:00:00", "2024-02-29 01:00:00", "2024-02-30 01:00:00", "2024-02-29 02:00:00",
                           "2023-02-29 01:00:00", "2023-02-28 01:00:00", "2023-12-28 01:00:00", "2023-12-2x 01:00:00",
                           "2023-12-28 01:00:00.25", "2023-12-29 01:00:00"}) {
    // The order of the texts is the point. 2024-02-30 follows the valid 2024-02-29, and 2023-12-2x
    // follows 2023-12-28, so each differs from the remembered date in its last character only.
    // Comparing fewer than all ten characters would wrongly reuse the earlier date, and a refused
    // date must not spoil the valid one after it.
    EXPECT_EQ(show(Kind::kTimestamp, text, default_format(Kind::kTimestamp)), show(Kind::kTimestamp, text, "%F %T%.f"))
        << text;
  }
}

// The tables compare variant names only; these two cases pin the wording a user gets to see.
TEST(DatetimeReader, ErrorsCarryTheirMessages) {
  EXPECT_EQ(parse_timestamp("-4713-10-31 00:00:00", kDefaultTimestampFormat).error()->message(),
            "Overflow in Julian-day routines");
  EXPECT_EQ(parse_date("2023-02-29", kDefaultDateFormat).error()->message(),
            "date or time field out of range");
}

}  // namespace
