// The date and time reader against the server's own input functions: for
// thousands of generated texts in the default formats, a value we store must
// be the value the server stores for the same text, and a text the server
// refuses must be refused by us too.
//
// The server's value is taken in binary form (the same integers we store).
// Years before 1 AD are written with a sign for us (astronomical numbering,
// -4713 is 4714 BC) and with the BC suffix for the server.
//
// Known, intended differences (counted, not failed): the server also takes
// many other spellings (ISO 'T', other orders, time zone names, words such as
// 'today'); a strict format reader refuses those.
//
// The other strftime spellings (%c, %x, %r, %R, %z, %Z, ISO weeks) are
// compared on texts written the way strftime writes them.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <array>
#include <cstdint>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cluster.h"
#include "fmt/format.h"
#include "pelk/types.h"
#include "types/datetime.h"
#include "types/datetime_calendar.h"

namespace {

using namespace pelk;

enum class Kind { kDate, kTimestamp, kTime, kTimeTz };

struct Sample {
  std::string ours;
  std::string server;    // differs only in how years before 1 AD are written
  bool damaged = false;  // a character changed, dropped or added
};

// A parse result in one comparable form: the stored integers, or nothing.
using Outcome = std::optional<std::string>;

std::uint64_t big_endian(const char* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

std::string_view sql_type(Kind kind) {
  switch (kind) {
    case Kind::kDate:
      return "date";
    case Kind::kTimestamp:
      return "timestamp";
    case Kind::kTime:
      return "time";
    case Kind::kTimeTz:
      return "time with time zone";
  }
  return {};
}

// The server's input function for the kind.
std::string input_function(Kind kind) { return fmt::format("SELECT $1::{}", sql_type(kind)); }

// What the server makes of the text with `sql` (a query of one parameter, the
// text, giving one value of the kind).
Outcome server_value(PGconn* conn, Kind kind, const std::string& sql, const std::string& text) {
  const char* values[] = {text.c_str()};
  PGresult* res = PQexecParams(conn, sql.c_str(), 1, nullptr, values, nullptr, nullptr, 1);
  Outcome out;
  if (PQresultStatus(res) == PGRES_TUPLES_OK) {
    const char* p = PQgetvalue(res, 0, 0);
    switch (kind) {
      case Kind::kDate:
        out = std::to_string(static_cast<std::int32_t>(big_endian(p, 4)));
        break;
      case Kind::kTimestamp:
      case Kind::kTime:
        out = std::to_string(static_cast<std::int64_t>(big_endian(p, 8)));
        break;
      case Kind::kTimeTz:
        out = fmt::format("{} zone {}", static_cast<std::int64_t>(big_endian(p, 8)),
                          static_cast<std::int32_t>(big_endian(p + 8, 4)));
        break;
    }
  }
  PQclear(res);
  return out;
}

Outcome our_value(Kind kind, const std::string& text, std::string_view format) {
  switch (kind) {
    case Kind::kDate: {
      const auto r = datetime::parse_date(text, format);
      return r ? Outcome(std::to_string(*r)) : std::nullopt;
    }
    case Kind::kTimestamp: {
      const auto r = datetime::parse_timestamp(text, format);
      return r ? Outcome(std::to_string(*r)) : std::nullopt;
    }
    case Kind::kTime: {
      const auto r = datetime::parse_time(text, format);
      return r ? Outcome(std::to_string(*r)) : std::nullopt;
    }
    case Kind::kTimeTz: {
      const auto r = datetime::parse_timetz(text, format);
      return r ? Outcome(fmt::format("{} zone {}", r->micros, r->zone)) : std::nullopt;
    }
  }
  return std::nullopt;
}

// Texts in the formats used here: random values, the edges of every range,
// invalid fields, and now and then a damaged text. Fractions of a second
// only where the format has %.f.
class Generator {
 public:
  Generator(std::uint64_t seed, bool fractions) : rng_(seed), fractions_(fractions) {}

  Sample next(Kind kind) {
    Sample s;
    switch (kind) {
      case Kind::kDate:
        s = date();
        break;
      case Kind::kTimestamp:
        s = timestamp();
        break;
      case Kind::kTime:
        s.ours = s.server = time_of_day();
        break;
      case Kind::kTimeTz:
        s.ours = s.server = time_of_day() + offset();
        break;
    }
    if (s.ours == s.server && pick(0, 9) == 0) damage(s);
    return s;
  }

  // The fixed edge cases of each kind.
  static std::vector<Sample> edges(Kind kind) {
    auto same = [](std::vector<std::string> texts) {
      std::vector<Sample> out;
      for (auto& t : texts) out.push_back({t, t});
      return out;
    };
    switch (kind) {
      case Kind::kDate:
        return {{"-4713-11-24", "4714-11-24 BC"},   {"-4713-11-23", "4714-11-23 BC"},
                {"-4713-10-31", "4714-10-31 BC"},   {"-4714-12-31", "4715-12-31 BC"},
                {"0000-02-29", "0001-02-29 BC"},    {"-0100-02-29", "0101-02-29 BC"},
                {"0001-01-01", "0001-01-01"},       {"5874897-12-31", "5874897-12-31"},
                {"5874898-01-01", "5874898-01-01"}, {"epoch", "epoch"},
                {"infinity", "infinity"},           {"-infinity", "-infinity"},
                {"1900-02-29", "1900-02-29"},       {"2000-02-29", "2000-02-29"},
                {"2100-02-29", "2100-02-29"},       {"2024-02-30", "2024-02-30"}};
      case Kind::kTimestamp:
        return {{"-4713-11-24 00:00:00", "4714-11-24 00:00:00 BC"},
                {"-4713-11-23 23:59:59.999999", "4714-11-23 23:59:59.999999 BC"},
                {"-4713-10-31 12:00:00", "4714-10-31 12:00:00 BC"},
                {"294276-12-31 23:59:59.999999", "294276-12-31 23:59:59.999999"},
                {"294276-12-31 23:59:59.9999994", "294276-12-31 23:59:59.9999994"},
                {"294276-12-31 23:59:59.9999995", "294276-12-31 23:59:59.9999995"},
                {"294276-12-31 24:00:00", "294276-12-31 24:00:00"},
                {"294277-01-01 00:00:00", "294277-01-01 00:00:00"},
                {"294277-01-09 05:00:00", "294277-01-09 05:00:00"},
                {"294277-01-10 00:00:00", "294277-01-10 00:00:00"},
                {"1999-12-31 23:59:59.9999995", "1999-12-31 23:59:59.9999995"},
                {"2016-12-31 23:59:60", "2016-12-31 23:59:60"},
                {"2016-12-31 23:59:60.5", "2016-12-31 23:59:60.5"},
                {"2016-12-31 12:59:60.5", "2016-12-31 12:59:60.5"},
                {"2000-01-01 24:00:00", "2000-01-01 24:00:00"},
                {"2000-01-01 24:00:00.000001", "2000-01-01 24:00:00.000001"},
                {"epoch", "epoch"},
                {"infinity", "infinity"},
                {"-infinity", "-infinity"}};
      case Kind::kTime:
        return same({"00:00:00", "24:00:00", "23:59:60", "24:00:01", "24:01:00", "25:00:00", "23:60:00",
                     "23:59:61", "12:59:60"});
      case Kind::kTimeTz:
        return same({"24:00:00+00:00", "23:59:60-01:00", "00:00:00+15:59", "00:00:00-15:59", "00:00:00+16:00",
                     "00:00:00-00:00", "12:00:00+05", "12:00:00+05:60"});
    }
    return {};
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  std::int64_t year() {
    switch (pick(0, 9)) {
      case 0:
        return pick(-4713, 0);
      case 1:
        return pick(-4714, -4712);
      case 2:
        return pick(294'270, 294'278);
      case 3:
        return pick(10'000, 300'000);
      default:
        return pick(1, 9999);
    }
  }

  // Month and day: mostly valid, sometimes the 29th of February, sometimes
  // out of range.
  std::pair<int, int> month_day(std::int64_t y) {
    const int r = pick(0, 19);
    if (r == 0) return {2, 29};
    if (r == 1) return {pick(0, 13), pick(0, 32)};
    const int m = pick(1, 12);
    constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    (void)y;
    return {m, pick(1, kDays[m - 1])};
  }

  Sample dated(std::int64_t y, const std::string& rest) {
    auto [m, d] = month_day(y);
    if (y == -4713 && pick(0, 1)) {  // around the first day of the range
      m = pick(10, 11);
      d = pick(22, 25);
    }
    const std::string md = fmt::format("-{:02}-{:02}", m, d);
    if (y >= 1) {
      const std::string t = fmt::format("{:04}{}{}", y, md, rest);
      return {t, t};
    }
    return {fmt::format("-{:04}{}{}", -y, md, rest), fmt::format("{:04}{}{} BC", 1 - y, md, rest)};
  }

  Sample date() {
    if (pick(0, 19) == 0) {  // the far end of the date range
      const std::string t = fmt::format("{}-12-{:02}", pick(5'874'896, 5'874'898), pick(30, 31));
      return {t, t};
    }
    return dated(year(), "");
  }

  Sample timestamp() { return dated(year(), " " + time_of_day()); }

  std::string fraction() {
    const int digits = pick(1, 9);
    std::string f = ".";
    for (int i = 0; i < digits; ++i) f += static_cast<char>('0' + pick(0, 9));
    if (digits >= 7 && pick(0, 2) == 0) f[7] = '5';  // half-way cases of the rounding
    if (digits >= 7 && pick(0, 3) == 0) f.replace(1, 6, "999999");
    return f;
  }

  std::string time_of_day() {
    std::string t;
    switch (pick(0, 19)) {
      case 0:
        t = "24:00:00";
        break;
      case 1:
        t = fmt::format("23:59:60");
        break;
      case 2:
        t = fmt::format("{:02}:{:02}:{:02}", pick(0, 25), pick(0, 60), pick(0, 61));
        break;
      case 3:
        t = "23:59:59";
        break;
      default:
        t = fmt::format("{:02}:{:02}:{:02}", pick(0, 23), pick(0, 59), pick(0, 59));
        break;
    }
    if (fractions_ && pick(0, 1)) t += fraction();
    return t;
  }

  std::string offset() {
    std::string o =
        fmt::format("{}{:02}", pick(0, 1) ? '+' : '-', pick(0, 20) == 0 ? pick(16, 23) : pick(0, 15));
    if (pick(0, 5)) o += fmt::format(":{:02}", pick(0, 20) == 0 ? 60 : pick(0, 59));
    return o;
  }

  void damage(Sample& s) {
    std::string& t = s.ours;
    const auto at = static_cast<std::size_t>(pick(0, static_cast<int>(t.size()) - 1));
    switch (pick(0, 2)) {
      case 0:
        t.erase(at, 1);
        break;
      case 1:
        t[at] = "0123456789-:. +xT"[pick(0, 16)];
        break;
      default:
        t.insert(at, 1, "0123456789-:. "[pick(0, 13)]);
        break;
    }
    s.server = t;
    s.damaged = true;
  }

  std::mt19937_64 rng_;
  bool fractions_;
};

// Every sample read by us in `format` and by the server with `sql`: the same
// value, or refused by both. A damaged text the server alone takes is counted.
void compare(Kind kind, std::string_view format, const std::vector<Sample>& samples, const std::string& sql) {
  e2e::Connection db;
  ASSERT_TRUE(db.ok());
  int both_accept = 0;
  int both_refuse = 0;
  std::vector<std::string> only_server;
  for (const Sample& s : samples) {
    const Outcome server = server_value(db.raw(), kind, sql, s.server);
    const Outcome ours = our_value(kind, s.ours, format);
    if (ours && server) {
      ++both_accept;
      EXPECT_EQ(*ours, *server) << sql_type(kind) << " \"" << s.ours << "\" (server text \"" << s.server
                                << "\")";
    } else if (ours) {
      ADD_FAILURE() << sql_type(kind) << " \"" << s.ours << "\": we store " << *ours
                    << ", the server refuses \"" << s.server << "\"";
    } else if (server && !s.damaged) {
      ADD_FAILURE() << sql_type(kind) << " \"" << s.ours << "\" is in the format and the server stores "
                    << *server << " for \"" << s.server << "\", but we refuse it";
    } else if (server) {
      only_server.push_back(s.server);
    } else {
      ++both_refuse;
    }
  }
  std::cout << sql_type(kind) << " \"" << format << "\": " << samples.size() << " texts, " << both_accept
            << " accepted alike, " << both_refuse << " refused alike, " << only_server.size()
            << " taken only by the server";
  for (std::size_t i = 0; i < only_server.size() && i < 5; ++i)
    std::cout << (i ? ", " : " (e.g. ") << '"' << only_server[i] << '"';
  std::cout << (only_server.empty() ? "" : ")") << "\n";
}

void compare_kind(Kind kind, std::string_view format, int count) {
  const bool fractions = format.find("%.f") != format.npos;
  Generator gen(static_cast<std::uint64_t>(kind) * 7919 + format.size(), fractions);
  std::vector<Sample> samples = Generator::edges(kind);
  if (fractions && kind == Kind::kTime) {
    for (std::string t :
         {"23:59:59.9999995", "23:59:59.9999994", "23:59:60.5", "12:59:60.5", "24:00:00.0000004",
          "24:00:00.0000005", "00:00:00.0000005", "00:00:00.0000015", "00:00:00.5000005"}) {
      samples.push_back({t, t});
    }
  }
  while (samples.size() < static_cast<std::size_t>(count)) samples.push_back(gen.next(kind));
  compare(kind, format, samples, input_function(kind));
}

// Texts in the other strftime spellings, written from random dates and times
// of years 1 to 9999 as the C library's strftime writes them.
class SpelledGenerator {
 public:
  explicit SpelledGenerator(std::uint64_t seed) : rng_(seed) {}

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  datetime::CivilDate date() {
    const std::int64_t first = datetime::day_number(1, 1, 1);
    const std::int64_t last = datetime::day_number(9999, 12, 31);
    return datetime::civil_from_day_number(std::uniform_int_distribution<std::int64_t>(first, last)(rng_));
  }

  // Now and then a field of the text replaced: an impossible day, a wrong
  // weekday, a hand out of range.
  Sample maybe_damaged(std::string text, std::string_view digits_or_names) {
    Sample s{text, text};
    if (pick(0, 9) == 0) {
      const auto at = static_cast<std::size_t>(pick(0, static_cast<int>(text.size()) - 1));
      s.ours[at] =
          digits_or_names[static_cast<std::size_t>(pick(0, static_cast<int>(digits_or_names.size()) - 1))];
      s.server = s.ours;
      s.damaged = s.ours != text;
    }
    return s;
  }

 private:
  std::mt19937_64 rng_;
};

constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::int64_t days_of(const datetime::CivilDate& d) { return datetime::day_number(d.year, d.month, d.day); }

constexpr int kSpelledSamples = 2000;

// %c: "Wed Feb  3 04:05:06 2021". A wrong weekday is the known difference:
// the server ignores the weekday, we check it.
TEST(DatetimeDiff, CLocaleDateAndTimeMatchesTheServer) {
  SpelledGenerator gen(1);
  std::vector<Sample> samples;
  while (samples.size() < kSpelledSamples) {
    const datetime::CivilDate d = gen.date();
    const int weekday = gen.pick(0, 19) == 0 ? gen.pick(0, 6) : datetime::weekday_of(days_of(d));
    samples.push_back(gen.maybe_damaged(
        fmt::format("{} {} {:>2} {:02}:{:02}:{:02} {:04}", kWeekdays[static_cast<std::size_t>(weekday)],
                    kMonths[static_cast<std::size_t>(d.month - 1)], d.day, gen.pick(0, 23), gen.pick(0, 59),
                    gen.pick(0, 59), d.year),
        "0123456789 :"));
    if (weekday != datetime::weekday_of(days_of(d))) samples.back().damaged = true;
  }
  compare(Kind::kTimestamp, "%c", samples, input_function(Kind::kTimestamp));
}

// %x (= %D): month/day/two-digit year, every two-digit year (00-69 are
// 2000-2069, 70-99 are 1970-1999), undamaged, then random ones.
TEST(DatetimeDiff, CLocaleDateMatchesTheServer) {
  SpelledGenerator gen(2);
  std::vector<Sample> samples;
  for (int yy = 0; yy <= 99; ++yy) {
    const std::string text = fmt::format("{:02}/{:02}/{:02}", gen.pick(1, 12), gen.pick(1, 28), yy);
    samples.push_back({.ours = text, .server = text});
  }
  while (samples.size() < kSpelledSamples + 100) {
    const int yy = gen.pick(0, 99);
    const int month = gen.pick(1, 12);
    const int day = gen.pick(1, month == 2 ? 29 : 31);
    samples.push_back(gen.maybe_damaged(fmt::format("{:02}/{:02}/{:02}", month, day, yy), "0123456789/"));
  }
  compare(Kind::kDate, "%x", samples, input_function(Kind::kDate));
}

// %r and %R: the twelve-hour clock with AM/PM, and hours and minutes.
TEST(DatetimeDiff, TwelveHourAndShortTimesMatchTheServer) {
  SpelledGenerator gen(3);
  std::vector<Sample> twelve;
  std::vector<Sample> short_times;
  while (twelve.size() < kSpelledSamples) {
    twelve.push_back(gen.maybe_damaged(fmt::format("{:02}:{:02}:{:02} {}", gen.pick(1, 12), gen.pick(0, 59),
                                                   gen.pick(0, 59), gen.pick(0, 1) ? "PM" : "AM"),
                                       "0123456789:"));
    short_times.push_back(
        gen.maybe_damaged(fmt::format("{:02}:{:02}", gen.pick(0, 24), gen.pick(0, 59)), "0123456789:"));
  }
  compare(Kind::kTime, "%r", twelve, input_function(Kind::kTime));
  compare(Kind::kTime, "%R", short_times, input_function(Kind::kTime));
}

// %z and %:z in their three spellings, and %Z with the names of UTC.
TEST(DatetimeDiff, ZoneSpellingsMatchTheServer) {
  SpelledGenerator gen(4);
  std::vector<Sample> offsets;
  std::vector<Sample> names;
  while (offsets.size() < kSpelledSamples) {
    const std::string time =
        fmt::format("{:02}:{:02}:{:02}", gen.pick(0, 23), gen.pick(0, 59), gen.pick(0, 59));
    const int hours = gen.pick(0, 15);
    const int minutes = gen.pick(0, 3) == 0 ? 0 : gen.pick(0, 59);
    const char sign = gen.pick(0, 1) ? '+' : '-';
    switch (gen.pick(0, 2)) {
      case 0:
        offsets.push_back(gen.maybe_damaged(fmt::format("{}{}{:02}", time, sign, hours), "0123456789:+"));
        break;
      case 1:
        offsets.push_back(
            gen.maybe_damaged(fmt::format("{}{}{:02}{:02}", time, sign, hours, minutes), "0123456789:+"));
        break;
      default:
        offsets.push_back(
            gen.maybe_damaged(fmt::format("{}{}{:02}:{:02}", time, sign, hours, minutes), "0123456789:+"));
        break;
    }
    constexpr std::array<std::string_view, 4> kUtc = {"UTC", "GMT", "Z", "utc"};
    names.push_back({fmt::format("{} {}", time, kUtc[static_cast<std::size_t>(gen.pick(0, 3))]), {}});
    names.back().server = names.back().ours;
  }
  compare(Kind::kTimeTz, "%T%z", offsets, input_function(Kind::kTimeTz));
  compare(Kind::kTimeTz, "%T%:z", offsets, input_function(Kind::kTimeTz));
  compare(Kind::kTimeTz, "%T %Z", names, input_function(Kind::kTimeTz));
}

// ISO 8601 week dates. The server's input function does not read them; its
// to_date does with the ISO pattern, so the same text goes there. to_date
// takes a week 53 in a year of 52 weeks as the next year's first week; we
// refuse it (counted as damaged).
TEST(DatetimeDiff, IsoWeekDatesMatchTheServer) {
  SpelledGenerator gen(5);
  std::vector<Sample> samples;
  while (samples.size() < kSpelledSamples) {
    const int iso_year = gen.pick(1, 9998);
    const int week = gen.pick(0, 9) == 0 ? 53 : gen.pick(1, 52);
    const int weekday = gen.pick(1, 7);
    Sample s;
    s.ours = s.server = fmt::format("{:04}-W{:02}-{}", iso_year, week, weekday);
    s.damaged =
        week == 53 && datetime::iso_week_of(datetime::iso_week_one(iso_year) + 52 * 7).year != iso_year;
    samples.push_back(s);
  }
  compare(Kind::kDate, "%G-W%V-%u", samples, R"(SELECT to_date($1, 'IYYY-"W"IW-ID'))");
}

constexpr int kSamples = 4000;

TEST(DatetimeDiff, DateMatchesTheServer) { compare_kind(Kind::kDate, kDefaultDateFormat, kSamples); }
TEST(DatetimeDiff, TimestampMatchesTheServer) {
  compare_kind(Kind::kTimestamp, kDefaultTimestampFormat, kSamples);
}
TEST(DatetimeDiff, TimeMatchesTheServer) { compare_kind(Kind::kTime, kDefaultTimeFormat, kSamples); }
TEST(DatetimeDiff, TimeWithTimeZoneMatchesTheServer) {
  compare_kind(Kind::kTimeTz, kDefaultTimeTzFormat, kSamples);
}
// The default time formats have no fraction; with %.f the rounding near
// 24:00:00 and the leap second meet the server's time checks.
TEST(DatetimeDiff, TimeWithFractionMatchesTheServer) { compare_kind(Kind::kTime, "%H:%M:%S%.f", kSamples); }
TEST(DatetimeDiff, TimeWithZoneAndFractionMatchesTheServer) {
  compare_kind(Kind::kTimeTz, "%H:%M:%S%.f%:z", kSamples);
}

}  // namespace
