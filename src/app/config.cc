/*
 * Reads the YAML configuration into a YamlConfig and refuses values outside their limits.
 * read_tarvo_config loads the text and hands it to parse_tarvo_config, which decodes it through
 * the one record that ties each key to its field. The small decoders above that record check
 * single values as they are decoded, so an error can point at the node that caused it.
 * parse_period does the work for the values written as a number and a unit.
 */
#include "app/config.h"

#include <fmt/format.h>

#include "pelk/file_text.h"
#include "pelk/yaml_decode.h"

namespace tarvo {
namespace {

pelk::yaml::Result<std::uint32_t> decode_scan_interval(const YAML::Node& node) {
  auto seconds = pelk::yaml::Decoder<std::uint32_t>::decode(node);
  if (!seconds) return seconds;
  // 1 and 86400 are both accepted. Zero is refused here, although it is a well-formed integer for
  // the plain decoder.
  if (*seconds == 0 || *seconds > kMaxScanInterval) {
    return std::unexpected(pelk::yaml::invalid_value(node, fmt::format("integer `{}`", *seconds),
                                                     fmt::format("seconds from 1 to {}", kMaxScanInterval)));
  }
  return seconds;
}

// Builds a decoder for one key. The returned function captures allow_off by value because it is
// kept in a static record and runs long after this call has returned.
pelk::yaml::DecodeFn<std::uint32_t> period_decoder(bool allow_off) {
  return [allow_off](const YAML::Node& node) -> pelk::yaml::Result<std::uint32_t> {
    auto text = pelk::yaml::Decoder<std::string>::decode(node);
    if (!text) return std::unexpected(std::move(text.error()));
    auto minutes = parse_period(*text, allow_off);
    // parse_period knows nothing of YAML, so its text about what was expected is joined here with
    // the node and the value found there.
    if (!minutes) return std::unexpected(pelk::yaml::invalid_value(node, fmt::format("string \"{}\"", *text), minutes.error()));
    return *minutes;
  };
}

pelk::yaml::Result<InstanceRange> decode_instances(const YAML::Node& node) {
  // Built once, on the first call, and reused for later ones.
  static const auto record = pelk::yaml::Record<InstanceRange>("InstanceRange")
                                 .optional("from", &InstanceRange::from)
                                 .optional("to", &InstanceRange::to)
                                 .deny_unknown_fields();
  auto range = record.decode(node);
  if (!range) return range;
  // Runs after both ends are decoded, as it judges the range as a whole; the text it returns
  // becomes the expectation named in the error.
  if (auto usable = range->invalid()) {
    return std::unexpected(pelk::yaml::invalid_value(node, "instances " + range->describe(), *usable));
  }
  return range;
}

pelk::yaml::Result<ListenAddress> decode_listen_address(const YAML::Node& node) {
  auto text = pelk::yaml::Decoder<std::string>::decode(node);
  if (!text) return std::unexpected(std::move(text.error()));
  auto address = parse_listen_address(*text);
  if (!address) {
    return std::unexpected(pelk::yaml::invalid_value(node, fmt::format("string \"{}\"", *text), address.error()));
  }
  return *address;
}

// `keep` is 0.
pelk::yaml::Result<std::uint32_t> decode_swap_retention(const YAML::Node& node) {
  auto text = pelk::yaml::Decoder<std::string>::decode(node);
  if (!text) return std::unexpected(std::move(text.error()));
  // 0 cannot come from parse_period here, since "off" is not allowed and "0m" is refused, so it
  // marks `keep` without ambiguity.
  if (*text == "keep") return 0;
  auto minutes = parse_period(*text, false);
  if (!minutes) {
    return std::unexpected(pelk::yaml::invalid_value(node, fmt::format("string \"{}\"", *text), minutes.error() + ", or keep"));
  }
  return *minutes;
}

pelk::yaml::Result<bool> decode_late_files(const YAML::Node& node) {
  auto text = pelk::yaml::Decoder<std::string>::decode(node);
  if (!text) return std::unexpected(std::move(text.error()));
  // The key names a policy but the field is refuse_late_files, hence false for merge. The
  // comparison is exact, so "Merge" is refused.
  if (*text == "merge") return false;
  if (*text == "refuse") return true;
  return std::unexpected(pelk::yaml::invalid_value(node, fmt::format("string \"{}\"", *text), "merge or refuse"));
}

pelk::yaml::Result<std::uint32_t> decode_upload_connections(const YAML::Node& node) {
  auto n = pelk::yaml::Decoder<std::uint32_t>::decode(node);
  if (!n) return std::unexpected(std::move(n.error()));
  if (*n >= 1 && *n <= kMaxUploadConnections) return *n;
  return std::unexpected(pelk::yaml::invalid_value(node, fmt::format("integer `{}`", *n),
                                                   fmt::format("1 to {}", kMaxUploadConnections)));
}

const pelk::yaml::Record<YamlConfig>& yaml_config_record() {
  // The order of the entries is also the order of values when the file is a sequence, so a new key
  // belongs at the end; elsewhere it would shift the values after it. A defaulted key that is
  // absent leaves the field's initial value in YamlConfig. Of the plain periods, retention does
  // not accept off: it is turned off by leaving the key out.
  static const auto r = pelk::yaml::Record<YamlConfig>("YamlConfig")
                            .required("max_rotation_age", &YamlConfig::max_rotation_age)
                            .required("csv_directory", &YamlConfig::csv_directory)
                            .required("ludra_connection", &YamlConfig::ludra_connection)
                            .optional("pelk_config", &YamlConfig::pelk_config)
                            .optional("ludra_data", &YamlConfig::ludra_data)
                            .defaulted("scan_interval", &YamlConfig::scan_interval, decode_scan_interval)
                            .defaulted("compact_period", &YamlConfig::compact_period, period_decoder(true))
                            .defaulted("retention", &YamlConfig::retention, period_decoder(false))
                            .defaulted("future_tolerance", &YamlConfig::future_tolerance, period_decoder(true))
                            .defaulted("instances", &YamlConfig::instances, decode_instances)
                            .defaulted("metrics_listen", &YamlConfig::metrics_listen, decode_listen_address)
                            .defaulted("group_rows", &YamlConfig::group_rows)
                            .defaulted("compact_delay", &YamlConfig::compact_delay, period_decoder(true))
                            .defaulted("swap_retention", &YamlConfig::swap_retention, decode_swap_retention)
                            .defaulted("late_files", &YamlConfig::refuse_late_files, decode_late_files)
                            .defaulted("upload_connections", &YamlConfig::upload_connections,
                                       decode_upload_connections);
  return r;
}

}  // namespace

// Works in minutes throughout: "36h" has two digits and one unit letter, and gives 36 * 60 = 2160.
std::expected<std::uint32_t, std::string> parse_period(std::string_view text, bool allow_off) {
  const std::string expected =
      allow_off ? "a period such as 30m, 6h, 1d or 2w, or off" : "a period such as 30m, 6h, 1d or 2w";
  if (allow_off && text == "off") return 0;
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // Exactly one character must follow the digits, which refuses "30", "1 h" and "-5m". Nine digits
  // at most keep stoull from throwing and the product within 64 bits: 999999999 weeks is about
  // 10^13 minutes.
  if (digits == 0 || digits > 9 || text.size() != digits + 1) return std::unexpected(expected);
  std::uint64_t minutes = std::stoull(std::string(text.substr(0, digits)));
  switch (text.back()) {
    case 'm': break;
    case 'h': minutes *= 60; break;
    case 'd': minutes *= 24 * 60; break;
    case 'w': minutes *= 7 * 24 * 60; break;
    default: return std::unexpected(expected);
  }
  // Checked after the unit is applied, so the limit of 3660 days holds for all units: "522w" is
  // 3654 days and passes, "523w" is 3661 and does not. Refusing zero keeps 0 free for callers that
  // give it a meaning of its own.
  if (minutes == 0 || minutes > kMaxPeriodMinutes) {
    return std::unexpected(fmt::format("{} from 1m to {}d", expected, kMaxPeriodMinutes / (24 * 60)));
  }
  // The bound just checked is far below the 32-bit maximum, so the narrowing loses nothing.
  return static_cast<std::uint32_t>(minutes);
}

std::expected<YamlConfig, TarvoError> parse_tarvo_config(std::string_view text) {
  auto config = pelk::yaml::decode_text<YamlConfig>(text, yaml_config_record());
  // The YAML error is kept whole as the cause, so the position it carries reaches whoever reports
  // it.
  if (!config) return std::unexpected(TarvoError(err::InvalidConfig{pelk::box(std::move(config.error()))}));
  return std::move(*config);
}

std::expected<YamlConfig, TarvoError> read_tarvo_config(const std::string& path) {
  auto text = pelk::read_file_text(path);
  if (!text) {
    Cause cause = pelk::box(text.error().error);
    // The failed step decides the error kind: a file that could not be opened is told apart from
    // one that opened but could not be read.
    if (text.error().step == pelk::FileTextError::Step::kOpen) {
      return std::unexpected(TarvoError(err::ReadConfig{std::move(cause)}));
    }
    return std::unexpected(TarvoError(err::InvalidConfig{std::move(cause)}));
  }
  // text owns the characters for the whole call, and YamlConfig holds strings of its own rather
  // than views, so the result does not depend on text after the return.
  return parse_tarvo_config(*text);
}

}  // namespace tarvo
