#include "config.h"

namespace tarvo {

std::expected<YamlConfig, TarvoError> parse_tarvo_config(std::string_view) {
  return std::unexpected(TarvoError(err::InvalidConfig{pelk::box(pelk::GenericError("not implemented yet"))}));
}

std::expected<YamlConfig, TarvoError> read_tarvo_config(const std::string& path) {
  return parse_tarvo_config(path);
}

}  // namespace tarvo
