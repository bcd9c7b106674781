#pragma once
// The Pelk configuration: the decoded YAML document with the table description.
// Read only once decoded; the caller owns it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelk/errors.h"
#include "pelk/types.h"

namespace pelk {

struct GeneralConfig {
  std::size_t threads = 4;
  std::size_t chunk_size = 80;
  bool checksum = true;
};

// The longest record a reader takes, in field bytes, unless configured: room
// for a field of some tens of megabytes, and a bound on what one line of a
// careless (or hostile) file costs.
inline constexpr std::size_t kDefaultMaxRecordBytes = std::size_t{64} << 20;

struct CsvDataSource {
  char delimiter = ';';
  bool double_quote = false;
  char escape = '\\';
  char comment = '#';
  // A longer record fails its file as soon as the reader passes the limit.
  std::size_t max_record_bytes = kDefaultMaxRecordBytes;
};

struct DataSourceConfig {
  CsvDataSource csv;
};

struct OutputConfig {
  std::size_t segment_size = 131072;
  std::optional<std::size_t> toast_max_chunk_size;
  std::size_t toast_min_chunk = 128;
  std::uint32_t oid = 0;
  std::optional<std::uint32_t> toast_oid;
  // The TOAST relation's OID, written into every TOAST pointer. Not read from
  // the file: absent, it is `toast_oid`, which holds for a TOAST relation that
  // still has its first file. A caller that loads into fresh files of an
  // existing table (after TRUNCATE) sets it to the OID the server looks up.
  std::optional<std::uint32_t> toast_relid;
  std::optional<std::uint32_t> lob_oid;
  std::vector<std::string> lob_columns;
  std::optional<std::size_t> lob_bytes_limit;
};

struct TableConfig {
  std::string name;
  std::vector<FieldDescription> fields;
};

struct OidRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;  // inclusive; a range with start > end holds nothing

  friend bool operator==(const OidRange&, const OidRange&) = default;
};

struct FreeOidsGenerator {
  std::vector<OidRange> oids;  // in the order given; not sorted or merged
};

struct Config {
  GeneralConfig general;
  std::optional<DataSourceConfig> data_source;
  std::optional<CsvDataSource> input;
  OutputConfig output;
  TableConfig table;
  std::optional<std::string> lob_free_oids;
  std::optional<FreeOidsGenerator> lob_free_oids_vec;
};

// Decodes the full text of a configuration file. Fails with `ParseConfig`
// (the YAML reader's error as cause, the text as `query`).
[[nodiscard]] std::expected<Config, Error> parse_config(std::string_view text);

// Reads the whole file and decodes it. Fails with `ReadCfg` or `ParseConfig`.
[[nodiscard]] std::expected<Config, Error> read_config_file(const std::string& path);

// How a file is decoded for a caller that takes the relation file numbers
// from the server itself: there `output` may be left out, and its `oid` too
// (both then decode as their defaults, `oid` 0).
struct ParseOptions {
  bool oid_required = true;
};
[[nodiscard]] std::expected<Config, Error> parse_config(std::string_view text, const ParseOptions& options);
[[nodiscard]] std::expected<Config, Error> read_config_file(const std::string& path, const ParseOptions& options);

// Reads a file of free large-object OIDs: one YAML document holding a
// `FreeOidsGenerator`. Fails with `OpenFreeOidsFile`, `ReadFreeLobOidsConf`
// (system error as cause) or `ParseFreeLobOidsConf` (YAML error as cause;
// also for an empty file and for more than one document).
[[nodiscard]] std::expected<FreeOidsGenerator, lob::Error> read_free_oids_file(const std::string& path);

// The CSV settings the loader uses: `data_source.csv`, else `input`, else
// nullptr.
[[nodiscard]] const CsvDataSource* loader_csv_settings(const Config& config);

}  // namespace pelk
