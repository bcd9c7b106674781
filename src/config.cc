/*
 * Turns the YAML text of the configuration into a checked YamlConfig. read_tarvo_config loads the
 * file and hands its text to parse_tarvo_config, which decodes it against one shared table of
 * fields. The scan interval goes through a decoder of its own, which adds a range check.
 */
#include "config.h"

#include <fmt/format.h>

#include "pelk/file_text.h"
#include "pelk/yaml_decode.h"

namespace tarvo {
namespace {

pelk::yaml::Result<std::uint32_t> decode_scan_interval(const YAML::Node& node) {
  auto seconds = pelk::yaml::Decoder<std::uint32_t>::decode(node);
  if (!seconds) return seconds;
  // Both ends of the range are allowed: 1 and 86400 pass, 0 and 86401 are refused with the node as
  // the position.
  if (*seconds == 0 || *seconds > kMaxScanInterval) {
    return std::unexpected(pelk::yaml::invalid_value(node, fmt::format("integer `{}`", *seconds),
                                                     fmt::format("seconds from 1 to {}", kMaxScanInterval)));
  }
  return seconds;
}

const pelk::yaml::Record<YamlConfig>& yaml_config_record() {
  // Built on the first call and shared by later ones; C++ makes the initialisation of a local
  // static thread-safe.
  static const auto r = pelk::yaml::Record<YamlConfig>("YamlConfig")
                            .required("max_rotation_age", &YamlConfig::max_rotation_age)
                            .required("csv_directory", &YamlConfig::csv_directory)
                            .required("ludra_connection", &YamlConfig::ludra_connection)
                            .optional("pelk_config", &YamlConfig::pelk_config)
                            .optional("ludra_data", &YamlConfig::ludra_data)
                            .defaulted("scan_interval", &YamlConfig::scan_interval, decode_scan_interval);
  return r;
}

}  // namespace

std::expected<YamlConfig, TarvoError> parse_tarvo_config(std::string_view text) {
  auto config = pelk::yaml::decode_text<YamlConfig>(text, yaml_config_record());
  if (!config) return std::unexpected(TarvoError(err::InvalidConfig{pelk::box(std::move(config.error()))}));
  return std::move(*config);
}

std::expected<YamlConfig, TarvoError> read_tarvo_config(const std::string& path) {
  auto text = pelk::read_file_text(path);
  if (!text) {
    // Boxed before the step is looked at, because both kinds of error carry it.
    Cause cause = pelk::box(text.error().error);
    if (text.error().step == pelk::FileTextError::Step::kOpen) {
      return std::unexpected(TarvoError(err::ReadConfig{std::move(cause)}));
    }
    return std::unexpected(TarvoError(err::InvalidConfig{std::move(cause)}));
  }
  return parse_tarvo_config(*text);
}

}  // namespace tarvo
