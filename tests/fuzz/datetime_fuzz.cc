// Fuzz target for the date and time reader.
//
// The first input byte picks a mode:
//   0-3  the text (rest of the input) in the default date, timestamp, time or
//        time-with-zone format: the fast path must agree with the general
//        reader (reached through an equivalent format), and an accepted
//        timestamp written back as text must read back to the same value;
//   4-7  the rest is a format, a line feed, and a text: all four readers must
//        give the same result with the plain and with the compiled format.
// Every accepted value must lie in its kind's range.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "fmt/format.h"
#include "pelk/errors.h"
#include "pelk/types.h"
#include "types/datetime.h"
#include "types/datetime_calendar.h"

namespace {

using namespace pelk;
using namespace pelk::datetime;

[[noreturn]] void fail(std::string_view what, std::string_view a, std::string_view b) {
  std::fprintf(stderr, "%.*s: \"%.*s\" vs \"%.*s\"\n", int(what.size()), what.data(), int(a.size()), a.data(),
               int(b.size()), b.data());
  std::abort();
}

std::string name_of(const Cause& cause) {
  if (const auto* e = dynamic_cast<const ReadError*>(cause.get())) return std::string(e->name());
  if (const auto* e = dynamic_cast<const timestamp::Error*>(cause.get())) return std::string(e->name());
  fail("unexpected error kind", cause->diagnostic(), "");
}

void check_range(bool ok, std::string_view what, std::string_view text) {
  if (!ok) fail(what, text, "out of range");
}

template <class F>
std::string date(std::string_view text, const F& format) {
  const auto r = parse_date(text, format);
  if (!r) return name_of(r.error());
  check_range(*r == std::numeric_limits<std::int32_t>::max() ||
                  *r == std::numeric_limits<std::int32_t>::min() || (*r >= kMinDateDay && *r <= kMaxDateDay),
              "date", text);
  return std::to_string(*r);
}

template <class F>
std::string stamp(std::string_view text, const F& format) {
  const auto r = parse_timestamp(text, format);
  if (!r) return name_of(r.error());
  check_range(*r == std::numeric_limits<std::int64_t>::max() ||
                  *r == std::numeric_limits<std::int64_t>::min() ||
                  (*r >= kMinTimestamp && *r < kEndTimestamp),
              "timestamp", text);
  return std::to_string(*r);
}

template <class F>
std::string time(std::string_view text, const F& format) {
  const auto r = parse_time(text, format);
  if (!r) return name_of(r.error());
  check_range(*r >= 0 && *r <= kUsecsPerDay, "time", text);
  return std::to_string(*r);
}

template <class F>
std::string timetz(std::string_view text, const F& format) {
  const auto r = parse_timetz(text, format);
  if (!r) return name_of(r.error());
  check_range(r->micros >= 0 && r->micros <= kUsecsPerDay && r->zone > -16 * 3600 && r->zone < 16 * 3600,
              "timetz", text);
  return fmt::format("{} {}", r->micros, r->zone);
}

// A finite timestamp in the default format; years before 1 with a sign.
std::string write_timestamp(std::int64_t value) {
  const std::int64_t days = floor_div(value, kUsecsPerDay);
  const std::int64_t us = value - days * kUsecsPerDay;
  const CivilDate d = civil_from_day_number(days);
  const std::string year = d.year < 0 ? fmt::format("-{:04}", -d.year) : fmt::format("{:04}", d.year);
  return fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", year, d.month, d.day, us / 3'600'000'000,
                     us / 60'000'000 % 60, us / 1'000'000 % 60, us % 1'000'000);
}

void default_format(int kind, std::string_view text) {
  std::string fast;
  std::string general;
  switch (kind) {
    case 0:
      fast = date(text, kDefaultDateFormat);
      general = date(text, "%F");
      break;
    case 1: {
      fast = stamp(text, kDefaultTimestampFormat);
      general = stamp(text, "%F %T%.f");
      const auto r = parse_timestamp(text, kDefaultTimestampFormat);
      if (r && *r != std::numeric_limits<std::int64_t>::max() &&
          *r != std::numeric_limits<std::int64_t>::min()) {
        const std::string again = write_timestamp(*r);
        if (stamp(again, kDefaultTimestampFormat) != fast) fail("written back", text, again);
      }
      break;
    }
    case 2:
      fast = time(text, kDefaultTimeFormat);
      general = time(text, "%T");
      break;
    default:
      fast = timetz(text, kDefaultTimeTzFormat);
      general = timetz(text, "%T%:z");
      break;
  }
  if (fast != general) fail("fast path", fast, general);
}

void any_format(std::string_view format, std::string_view text) {
  const auto compiled = compile_format(format);
  if (!compiled) {
    // Then every read fails the same way, but for the words dates and
    // timestamps read whatever the format.
    const bool word = text == "epoch" || text == "infinity" || text == "-infinity";
    if ((!word && date(text, format) != "BadFormat") || time(text, format) != "BadFormat") {
      fail("bad format read", format, text);
    }
    return;
  }
  if (date(text, format) != date(text, *compiled)) fail("date", format, text);
  if (stamp(text, format) != stamp(text, *compiled)) fail("timestamp", format, text);
  if (time(text, format) != time(text, *compiled)) fail("time", format, text);
  if (timetz(text, format) != timetz(text, *compiled)) fail("timetz", format, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const int mode = data[0] & 7;
  if (mode < 4) {
    default_format(mode, rest);
  } else {
    const std::size_t split = rest.find('\n');
    if (split == std::string_view::npos) return 0;
    any_format(rest.substr(0, split), rest.substr(split + 1));
  }
  return 0;
}
