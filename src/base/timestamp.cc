/*
 * Turns the server's binary microsecond count into a Timestamp, and a Timestamp into text. Both
 * directions split by floor division, so the fraction and the time of day stay non-negative before
 * the epochs. Rendering gets its calendar date from civil_from_days.
 */
#include "base/timestamp.h"

#include <limits>

#include <fmt/format.h>

namespace tarvo {

std::expected<Timestamp, std::string> timestamp_from_pg_micros(std::int64_t micros) {
  if (micros == std::numeric_limits<std::int64_t>::min()) return std::unexpected("timestamp is -infinity");
  if (micros == std::numeric_limits<std::int64_t>::max()) return std::unexpected("timestamp is infinity");
  // Floor division, so that times before 2000 keep a non-negative fraction.
  std::int64_t secs = micros / 1'000'000;
  std::int64_t frac = micros % 1'000'000;
  // For -1 micros, division gives 0 and remainder -1; the borrow makes that second -1 with 999'999
  // micros, keeping nanos in range.
  if (frac < 0) {
    frac += 1'000'000;
    secs -= 1;
  }
  return Timestamp{.seconds = secs + kServerEpochSeconds, .nanos = static_cast<std::uint32_t>(frac * 1000)};
}

// H. Hinnant's civil_from_days.
CivilDate civil_from_days(std::int64_t z) {
  // Counts days from 0000-03-01, so that a leap day ends its year. Day 0 becomes 719468: era 4,
  // yoe 369, doy 306, mp 10, hence 1970-01-01.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

std::string render_timestamp(const Timestamp& t) {
  std::int64_t days = t.seconds / 86400;
  std::int64_t secs = t.seconds % 86400;
  // Second -1 becomes day -1 at 86399, rendered 1969-12-31 23:59:59.
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  const CivilDate date = civil_from_days(days);
  const bool bc = date.year <= 0;
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", bc ? 1 - date.year : date.year, date.month,
                                date.day, secs / 3600, secs / 60 % 60, secs % 60);
  const std::uint32_t n = t.nanos;
  // 500'000'000 gives ".500"; 1'500'000 gives ".001500".
  if (n != 0) {
    if (n % 1'000'000 == 0) {
      out += fmt::format(".{:03}", n / 1'000'000);
    } else if (n % 1000 == 0) {
      out += fmt::format(".{:06}", n / 1000);
    } else {
      out += fmt::format(".{:09}", n);
    }
  }
  if (bc) out += " BC";
  return out;
}

}  // namespace tarvo
