#pragma once
// The Tarvo configuration file: where the CSV files arrive, how to reach the
// server, and where the Pelk configuration and the data directory are.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/instance_range.h"
#include "app/metrics_endpoint.h"

namespace tarvo {

// Default location of the configuration file when `--config` is absent.
inline constexpr std::string_view kDefaultConfigPath = "/etc/tarvo/config.yml";

// Seconds between two full passes over the CSV directory when no event
// starts one earlier, unless the file says otherwise.
inline constexpr std::uint32_t kDefaultScanInterval = 60;
// Above a day is taken for a unit mistake (milliseconds written as seconds).
inline constexpr std::uint32_t kMaxScanInterval = 86400;

// Compaction merges an instance's partitions of one closed period, a day
// unless the file says otherwise (minutes; 0: never).
inline constexpr std::uint32_t kDefaultCompactPeriod = 24 * 60;
// A period is merged this long after its end plus max_rotation_age, unless
// the file says otherwise (minutes): the period's last files arrive first.
inline constexpr std::uint32_t kDefaultCompactDelayExtra = 60;
// Rows may be dated at most this far ahead of the server's clock (minutes).
inline constexpr std::uint32_t kDefaultFutureTolerance = 24 * 60;
// Periods and retention above ten years are taken for a mistake.
inline constexpr std::uint32_t kMaxPeriodMinutes = 3660 * 24 * 60;

// A period as the file gives it: a whole number and a unit, "30m", "6h",
// "1d" or "2w"; `off` (when allowed) is 0. Minutes, 1 .. kMaxPeriodMinutes.
[[nodiscard]] std::expected<std::uint32_t, std::string> parse_period(std::string_view text, bool allow_off);

// One YAML mapping (or a sequence of the values in this order; the sequence
// may end before `scan_interval`, `compact_period`, `retention`,
// `future_tolerance`, `instances`, `metrics_listen`, `group_rows`,
// `compact_delay`, `swap_retention`, `late_files` or `upload_connections`).
// Small files of one instance ready in one pass share one chunk up to this
// many rows (settings.h).
inline constexpr std::uint64_t kDefaultGroupRows = 100'000;
// Connections on which the upload groups of different instances go at once
// (settings.h).
inline constexpr std::uint32_t kDefaultUploadConnections = 2;
inline constexpr std::uint32_t kMaxUploadConnections = 16;

struct YamlConfig {
  std::uint32_t max_rotation_age = 0;  // minutes
  std::string csv_directory;
  std::string ludra_connection;
  std::optional<std::string> pelk_config;
  std::optional<std::string> ludra_data;
  std::uint32_t scan_interval = kDefaultScanInterval;  // seconds, 1 .. kMaxScanInterval
  std::uint32_t compact_period = kDefaultCompactPeriod;  // minutes; 0: no compaction
  std::optional<std::uint32_t> retention;  // minutes: partitions wholly older are dropped
  std::uint32_t future_tolerance = kDefaultFutureTolerance;  // minutes; 0 (off): no limit
  // The instances this node takes, `{from: a, to: m}` (either key may be left
  // out; other keys are refused, so that a misspelt end does not open it).
  std::optional<InstanceRange> instances;
  std::optional<ListenAddress> metrics_listen;  // the metrics endpoint; none when absent
  std::uint64_t group_rows = kDefaultGroupRows;  // rows at most in an upload group; 0: none
  // Minutes after a period's end before it is merged; none: max_rotation_age
  // plus an hour (see compact_delay()).
  std::optional<std::uint32_t> compact_delay;
  std::uint32_t swap_retention = 0;  // minutes; 0 (`keep`): tarvo_swap is the operator's
  bool refuse_late_files = false;               // `late_files: refuse` (default `merge`)
  std::uint32_t upload_connections = kDefaultUploadConnections;  // 1 .. kMaxUploadConnections

  // compact_delay, or its default.
  [[nodiscard]] std::uint32_t compact_delay_minutes() const {
    return compact_delay.value_or(max_rotation_age + kDefaultCompactDelayExtra);
  }

  friend bool operator==(const YamlConfig&, const YamlConfig&) = default;
};

// Decodes the text of a configuration file. Fails with `InvalidConfig`, whose
// cause is the YAML error with the position of the offending node.
[[nodiscard]] std::expected<YamlConfig, TarvoError> parse_tarvo_config(std::string_view text);

// Reads and decodes the file at `path`. Fails with `ReadConfig` (the system
// error as cause) when the file cannot be opened, else as parse_tarvo_config;
// a read error after opening is `InvalidConfig` with the system error.
[[nodiscard]] std::expected<YamlConfig, TarvoError> read_tarvo_config(const std::string& path);

}  // namespace tarvo
