#pragma once
// The Tarvo configuration file: where the CSV files arrive, how to reach the
// server, and where the Pelk configuration and the data directory are.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace tarvo {

// Default location of the configuration file when `--config` is absent.
inline constexpr std::string_view kDefaultConfigPath = "/etc/tarvo/config.yml";

// Seconds between two full passes over the CSV directory when no event
// starts one earlier, unless the file says otherwise.
inline constexpr std::uint32_t kDefaultScanInterval = 60;
// Above a day is taken for a unit mistake (milliseconds written as seconds).
inline constexpr std::uint32_t kMaxScanInterval = 86400;

// One YAML mapping (or a sequence of the values in this order; the sequence
// may end before `scan_interval`).
struct YamlConfig {
  std::uint32_t max_rotation_age = 0;  // minutes
  std::string csv_directory;
  std::string ludra_connection;
  std::optional<std::string> pelk_config;
  std::optional<std::string> ludra_data;
  std::uint32_t scan_interval = kDefaultScanInterval;  // seconds, 1 .. kMaxScanInterval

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
