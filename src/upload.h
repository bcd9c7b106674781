#pragma once
// The per-file upload pipeline: validate a CSV file, create its chunk table,
// let the Pelk direct loader write the chunk's relation files, have the
// server take them in, attach the chunk to `metric_archive`, and move the
// file into the swap or error directory.
//
// Every upload rewrites, in `settings.pelk`, the table name, the output OID,
// the TOAST OID, the large-object OID and the free large-object OIDs for the
// chunk at hand; they keep the last file's values afterwards.
//
// Statements of one successful file, in order: nextval, CREATE TABLE of the
// chunk, relation file path of the chunk, the chunk's TOAST relation (and its
// file path when it has one), [with lob_columns: CREATE TABLE of the chunk's
// large-object relation, its file path, the first free large-object OID],
// (load), time range, ludra_attach_pelk_data, ALTER TABLE ... ATTACH PARTITION.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "ludra_client.h"
#include "pelk/config.h"
#include "pelk/types.h"
#include "settings.h"

namespace tarvo {

// `text` with every `c` written twice (SQL quoting of identifiers / literals).
[[nodiscard]] std::string double_char(std::string_view text, char c);

// "YYYY-MM-DD HH:MM:SS" plus, when the fraction is not zero, "." and the
// fewest of 3, 6 or 9 digits that show it exactly. Years before 1 are
// written as the server reads them ("0001-... BC" for year 0).
[[nodiscard]] std::string render_timestamp(const Timestamp& t);

// A relation file path such as base/5/700, split into "base/5" and 700.
struct RelationFilepath {
  std::string directory;
  std::uint32_t file_number = 0;
};
// InvalidRelationFilepath for an empty path (no last component); ParseOid
// when the last component is not an unsigned 32-bit decimal (an optional
// leading "+" is accepted).
[[nodiscard]] std::expected<RelationFilepath, TarvoError> split_relation_filepath(std::string_view path);

// pg_relation_filepath of a table, logged at debug level.
[[nodiscard]] std::expected<std::string, TarvoError> get_relation_filepath(LudraClient& client,
                                                                           std::string_view table);

// The OID of the chunk's TOAST relation, or nullopt when it has none.
// ToastRelation when its file number differs from its OID (the loader names
// the file after the OID it writes into every TOAST pointer) or when it does
// not lie in `chunk_directory`.
[[nodiscard]] std::expected<std::optional<std::uint32_t>, TarvoError> chunk_toast_relation(
    LudraClient& client, const std::string& chunk, const std::string& chunk_directory);

// The chunk's own large-object relation, when lob_columns are configured:
// its rows become real large objects inside ludra_attach_pelk_data.
struct LobAttach {
  std::string relation;
  std::vector<std::string> columns;
};

// The texts attach_chunk sends, for already quoted names and literals.
[[nodiscard]] std::string time_range_sql(std::string_view quoted_chunk);
[[nodiscard]] std::string attach_partition_sql(std::string_view quoted_chunk, std::string_view instance_literal,
                                               std::string_view earliest_literal, std::string_view upper_literal);
// The `text[]` literal of a list of names: {"a","b\"c"}.
[[nodiscard]] std::string text_array_literal(std::span<const std::string> items);

// Reads the time range, calls ludra_attach_pelk_data and attaches the chunk
// for (instance id, earliest) .. (instance id, latest + 1 s). Names and
// literals are quoted by libpq; an instance id that cannot be sent fails with
// UnsendableValue.
[[nodiscard]] std::expected<void, TarvoError> attach_chunk(LudraClient& client, std::string_view chunk,
                                                           std::string_view instance_id,
                                                           const std::optional<LobAttach>& lob = std::nullopt);

// From the chunk table to the attached partition.
[[nodiscard]] std::expected<void, TarvoError> upload_file(const std::filesystem::path& path,
                                                          std::span<const pelk::FieldDescription> fields,
                                                          LudraClient& client, UploadSettings& settings);

// Validates and uploads one file, then moves it into `swap_dir` (success) or
// `error_dir` (any failure). Never fails towards the caller.
void process_file(const std::filesystem::path& path, std::span<const pelk::FieldDescription> fields,
                  LudraClient& client, UploadSettings& settings, const std::filesystem::path& swap_dir,
                  const std::filesystem::path& error_dir);

}  // namespace tarvo
