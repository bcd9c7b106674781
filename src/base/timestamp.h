#pragma once
// Timestamp: a `timestamp without time zone` as Tarvo holds it, with the
// server's epoch, the conversions from the server's binary form and from a
// day number to a calendar date, and the rendering the server reads back.
// Pure functions; any thread.
#include <compare>
#include <cstdint>
#include <expected>
#include <string>

namespace tarvo {

// Seconds since 1970-01-01 00:00:00 of the proleptic Gregorian calendar (no
// time zone attached) and the nanoseconds within that second. The server
// stores microseconds, so `nanos` is always a multiple of 1000 for values
// read from it.
struct Timestamp {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;  // 0 .. 999'999'999

  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

// The server's timestamp epoch, 2000-01-01 00:00:00, in Timestamp seconds.
inline constexpr std::int64_t kServerEpochSeconds = 946'684'800;

// Decodes the server's binary timestamp: microseconds since the server's
// epoch. Infinite values (INT64_MIN / INT64_MAX) have no Timestamp.
[[nodiscard]] std::expected<Timestamp, std::string> timestamp_from_pg_micros(std::int64_t micros);

// A date of the proleptic Gregorian calendar; year 0 is 1 BC.
struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1 .. 12
  unsigned day;    // 1 .. 31
};
// Days since 1970-01-01 to the date, on 64-bit days so that every server
// timestamp fits.
[[nodiscard]] CivilDate civil_from_days(std::int64_t days);

// "YYYY-MM-DD HH:MM:SS" plus, when the fraction is not zero, "." and the
// fewest of 3, 6 or 9 digits that show it exactly. Years before 1 are
// written as the server reads them ("0001-... BC" for year 0).
[[nodiscard]] std::string render_timestamp(const Timestamp& t);

}  // namespace tarvo
