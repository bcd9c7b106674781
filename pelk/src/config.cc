// Decoding the Pelk configuration file into `Config`.
#include "pelk/config.h"

#include "pelk/file_text.h"
#include "pelk/yaml_decode.h"

namespace pelk {
namespace {

using YAML::Node;
using yaml::Record;
using yaml::Result;

// One Unicode character, which must be ASCII; stored as one byte.
Result<char> ascii_char(const Node& node) {
  auto c = yaml::decode_char(node);
  if (!c) return std::unexpected(std::move(c.error()));
  // Checked before the cast, which keeps one byte: `é` is U+00E9, 233, and fails here, while `;`
  // is 59 and passes.
  if (*c >= 0x80) return std::unexpected(yaml::custom(node, "Only ASCII characters are allowed"));
  return static_cast<char>(*c);
}

Result<std::size_t> nonzero_usize(const Node& node) {
  auto v = yaml::Decoder<std::size_t>::decode(node);
  // Only a decoded zero is replaced by this error; a failure of the decoder itself, such as a text
  // or a negative number, passes through unchanged.
  if (v && *v == 0) return std::unexpected(yaml::invalid_value(node, "integer `0`", "a nonzero usize"));
  return v;
}

// `fields`: a mapping from column name to type text, in document order.
// Names may repeat; every entry is a column.
Result<std::vector<FieldDescription>> table_fields(const Node& node) {
  // Record cannot decode this node: the keys are column names unknown in advance, and it would
  // reject a repeated one. The sequence form that records accept is refused here, since it would
  // carry no names.
  if (!node.IsMap()) return std::unexpected(yaml::invalid_type(node, "a map"));
  std::vector<FieldDescription> out;
  out.reserve(node.size());
  for (auto it = node.begin(); it != node.end(); ++it) {
    const Node key = it->first;
    const Node value = it->second;
    auto name = yaml::decode_string(key);
    if (!name) return std::unexpected(std::move(name.error()));
    auto text = yaml::decode_string(value);
    if (!text) {
      // Paths grow from the inside out: the column name goes in here, then the enclosing records
      // prepend `fields` and `table`. A failing key has no name yet, so its error above gets no
      // such step.
      text.error().prepend_path(*name);
      return std::unexpected(std::move(text.error()));
    }
    auto parsed = parse_type(*text);
    if (!parsed) {
      // Only the message of the type parser's error is kept; custom() attaches the position of the
      // type text, so the error points into the document.
      YamlError e = yaml::custom(value, parsed.error().message());
      e.prepend_path(*name);
      return std::unexpected(std::move(e));
    }
    out.push_back(FieldDescription{std::move(*name), std::move(parsed->type), parsed->not_null});
  }
  return out;
}

// With every field defaulted, `general: {}` decodes to the values of GeneralConfig{}. A bare
// `general:` still fails, because the outer record requires it and null is neither a mapping nor a
// sequence.
const Record<GeneralConfig>& general_record() {
  static const auto r = Record<GeneralConfig>("GeneralConfig")
                            .defaulted("threads", &GeneralConfig::threads)
                            .defaulted("chunk_size", &GeneralConfig::chunk_size)
                            .defaulted("checksum", &GeneralConfig::checksum);
  return r;
}

// Decodes both `data_source.csv` and `input`, so a change to these fields affects both places.
const Record<CsvDataSource>& csv_record() {
  static const auto r = Record<CsvDataSource>("CsvDataSource")
                            .defaulted("delimiter", &CsvDataSource::delimiter, ascii_char)
                            .defaulted("double_quote", &CsvDataSource::double_quote)
                            .defaulted("escape", &CsvDataSource::escape, ascii_char)
                            .defaulted("comment", &CsvDataSource::comment, ascii_char)
                            .defaulted("max_record_bytes", &CsvDataSource::max_record_bytes, nonzero_usize);
  return r;
}

const Record<DataSourceConfig>& data_source_record() {
  // A nested record serves as the field's decode function through its operator(). It is copied
  // into the field, so it must be complete before it is passed.
  static const auto r =
      Record<DataSourceConfig>("DataSourceConfig").required("csv", &DataSourceConfig::csv, csv_record());
  return r;
}

// `oid` is required unless the caller takes the file numbers from the server.
Record<OutputConfig> make_output_record(bool oid_required) {
  auto r = Record<OutputConfig>("OutputConfig")
               .defaulted("segment_size", &OutputConfig::segment_size, nonzero_usize)
               .optional("toast_max_chunk_size", &OutputConfig::toast_max_chunk_size)
               .defaulted("toast_min_chunk", &OutputConfig::toast_min_chunk);
  // `oid` is added at this point in both variants so that it stays the fourth field. The sequence
  // form goes by position, and its last field, `lob_bytes_limit`, has no default there, so a
  // sequence must give all eight entries even where `oid` is defaulted.
  if (oid_required) {
    r.required("oid", &OutputConfig::oid);
  } else {
    r.defaulted("oid", &OutputConfig::oid);
  }
  r.optional("toast_oid", &OutputConfig::toast_oid)
      .optional("lob_oid", &OutputConfig::lob_oid)
      .defaulted("lob_columns", &OutputConfig::lob_columns)
      .optional("lob_bytes_limit", &OutputConfig::lob_bytes_limit);
  return r;
}

const Record<TableConfig>& table_record() {
  static const auto r = Record<TableConfig>("TableConfig")
                            .required("name", &TableConfig::name)
                            .required("fields", &TableConfig::fields, table_fields);
  return r;
}

// Shared by the `lob_free_oids_vec` key and the separate OID file, so both take the same shape,
// for example `oids: [{start: 20000, end: 20100}]`. A misspelt key inside a range fails, while an
// unknown key beside `oids` is skipped.
const Record<FreeOidsGenerator>& free_oids_record() {
  static const auto range = Record<OidRange>("OidRange")
                                .required("start", &OidRange::start)
                                .required("end", &OidRange::end)
                                .deny_unknown_fields();
  static const auto r = Record<FreeOidsGenerator>("FreeOidsGenerator")
                            .required("oids", &FreeOidsGenerator::oids, [](const Node& n) {
                              return yaml::decode_sequence<OidRange>(n, range);
                            });
  return r;
}

Record<Config> make_config_record(bool oid_required) {
  auto r = Record<Config>("Config")
               .required("general", &Config::general, general_record())
               .optional("data_source", &Config::data_source, data_source_record())
               .optional("input", &Config::input, csv_record());
  // `output` can be left out only when `oid` inside it can: a default OutputConfig would otherwise
  // slip past the check for a required `oid`.
  if (oid_required) {
    static const auto output = make_output_record(true);
    r.required("output", &Config::output, output);
  } else {
    static const auto output = make_output_record(false);
    r.defaulted("output", &Config::output, output);
  }
  r.required("table", &Config::table, table_record())
      .optional("lob_free_oids", &Config::lob_free_oids)
      .optional("lob_free_oids_vec", &Config::lob_free_oids_vec, free_oids_record());
  return r;
}

const Record<Config>& config_record(const ParseOptions& options) {
  // Both variants are built on the first call, whichever is asked for; the option then only
  // selects one, so calls with different options can alternate.
  static const auto with_oid = make_config_record(true);
  static const auto without_oid = make_config_record(false);
  return options.oid_required ? with_oid : without_oid;
}

}  // namespace

std::expected<Config, Error> parse_config(std::string_view text) { return parse_config(text, ParseOptions{}); }

std::expected<Config, Error> parse_config(std::string_view text, const ParseOptions& options) {
  auto config = yaml::decode_text<Config>(text, config_record(options));
  if (!config) {
    return std::unexpected(
        Error(top::ParseConfig{.source = box(std::move(config.error())), .query = std::string(text)}));
  }
  // The value is moved out because the two expected types differ in their error: YamlError inside,
  // Error for the caller.
  return std::move(*config);
}

std::expected<Config, Error> read_config_file(const std::string& path) {
  return read_config_file(path, ParseOptions{});
}

std::expected<Config, Error> read_config_file(const std::string& path, const ParseOptions& options) {
  auto text = read_file_text(path);
  // The path is recorded only for a failed read; a parse failure from the call below carries the
  // document text instead.
  if (!text) return std::unexpected(Error(top::ReadCfg{.source = box(text.error().error), .path = path}));
  return parse_config(*text, options);
}

std::expected<FreeOidsGenerator, lob::Error> read_free_oids_file(const std::string& path) {
  auto text = read_file_text(path);
  if (!text) {
    // A file that cannot be opened is reported apart from one that fails at a later step of
    // reading.
    if (text.error().step == FileTextError::Step::kOpen) {
      return std::unexpected(lob::Error(lob::OpenFreeOidsFile{.source = box(text.error().error)}));
    }
    return std::unexpected(lob::Error(lob::ReadFreeLobOidsConf{.source = box(text.error().error)}));
  }
  auto oids = yaml::decode_text<FreeOidsGenerator>(*text, free_oids_record());
  if (!oids)
    return std::unexpected(lob::Error(lob::ParseFreeLobOidsConf{.source = box(std::move(oids.error()))}));
  return std::move(*oids);
}

const CsvDataSource* loader_csv_settings(const Config& config) {
  // `data_source` wins when both keys are given, and null means neither was. The pointer refers
  // into `config`, so the caller must keep that object alive and unchanged while using it.
  if (config.data_source) return &config.data_source->csv;
  if (config.input) return &*config.input;
  return nullptr;
}

}  // namespace pelk
