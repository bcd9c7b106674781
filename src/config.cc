#include "config.h"

#include "pelk/file_text.h"
#include "pelk/yaml_decode.h"

namespace tarvo {
namespace {

const pelk::yaml::Record<YamlConfig>& yaml_config_record() {
  static const auto r = pelk::yaml::Record<YamlConfig>("YamlConfig")
                            .required("max_rotation_age", &YamlConfig::max_rotation_age)
                            .required("csv_directory", &YamlConfig::csv_directory)
                            .required("ludra_connection", &YamlConfig::ludra_connection)
                            .optional("pelk_config", &YamlConfig::pelk_config)
                            .optional("ludra_data", &YamlConfig::ludra_data);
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
    Cause cause = pelk::box(text.error().error);
    if (text.error().step == pelk::FileTextError::Step::kOpen) {
      return std::unexpected(TarvoError(err::ReadConfig{std::move(cause)}));
    }
    return std::unexpected(TarvoError(err::InvalidConfig{std::move(cause)}));
  }
  return parse_tarvo_config(*text);
}

}  // namespace tarvo
