#pragma once
// The upload of one validated CSV file: create its chunk table (with its
// `started` ledger row), let the Pelk direct loader write the chunk's
// relation files from the open file, have the server take them in, and attach
// the chunk to `metric_archive` in the same transaction that marks the ledger
// row attached. A failed upload drops its chunk. process_file.h decides what
// happens to the file itself.
//
// Every upload rewrites, in `settings.pelk`, the table name, the output OID,
// the TOAST OID, the large-object OID and the free large-object OIDs for the
// chunk at hand; they keep the last file's values afterwards.
//
// Statements of one successful file, in order: BEGIN, nextval, CREATE TABLE of
// the chunk, the ledger's started row, COMMIT; relation file path of the
// chunk, the chunk's TOAST relation (and its file path when it has one), [with
// lob_columns: CREATE TABLE of the chunk's large-object relation, its file
// path, the first free large-object OID], (load), time range,
// ludra_attach_pelk_data, BEGIN, ALTER TABLE ... ATTACH PARTITION, the ledger
// row attached, COMMIT.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "ludra_client.h"
#include "pelk/config.h"
#include "pelk/csv.h"
#include "pelk/input_file.h"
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

// The exclusive upper bound of a chunk whose latest time is `latest`: one
// microsecond (the server's smallest step) later, so that a file starting
// right after it still fits beside it.
[[nodiscard]] Timestamp upper_bound_after(const Timestamp& latest);

// What the attach transaction does besides ATTACH PARTITION: mark the ledger
// row `ledger_id` attached, and run `before_commit` last (an error from it
// rolls the transaction back).
struct AttachLedger {
  std::int64_t ledger_id = 0;
  std::function<std::expected<void, TarvoError>()> before_commit;
};

// Reads the time range, calls ludra_attach_pelk_data and attaches the chunk
// for (instance id, earliest) .. (instance id, upper_bound_after(latest)), in
// one transaction with the ledger row when `ledger` is given. Names and
// literals are quoted by libpq; an instance id that cannot be sent fails with
// UnsendableValue.
[[nodiscard]] std::expected<void, TarvoError> attach_chunk(LudraClient& client, std::string_view chunk,
                                                           std::string_view instance_id,
                                                           const std::optional<LobAttach>& lob = std::nullopt,
                                                           const AttachLedger* ledger = nullptr);

// The index of the column named `name` in the table description.
[[nodiscard]] std::optional<std::size_t> column_index(std::span<const pelk::FieldDescription> fields,
                                                      std::string_view name);

// The text of the `instance_id` column of the first data record, read from the
// open file with the loader's CSV settings (what the loader stores).
// UnreadableCsv, EmptyCsv, MissingInstanceId (also when the table description
// has no `instance_id`).
[[nodiscard]] std::expected<std::string, TarvoError> read_instance_id(const pelk::InputFile& file,
                                                                      std::span<const pelk::FieldDescription> fields,
                                                                      const pelk::Config& config);

// Success when the open file is still what the validation read: size and
// modification time as when it was opened, and `bytes_read` equal to that
// size. FileChanged otherwise.
[[nodiscard]] std::expected<void, TarvoError> unchanged_since_read(const pelk::InputFile& file,
                                                                   std::uint64_t bytes_read);

// `error`, or FileChanged with `error` as its cause when the open file is no
// longer what the validation read: a failure of a file that changed
// meanwhile is put down to the change.
[[nodiscard]] TarvoError unless_changed(const pelk::InputFile& file, std::uint64_t bytes_read, TarvoError error);

// From the chunk table to the attached partition, for the open, validated
// `file` whose validation gave `summary`. A failure after the chunk was
// created drops the chunk and ends its ledger row (failed, or deferred when
// the failure is not the file's own, fault.h) while the connection is usable;
// after a lost connection the chunk is left to drop_abandoned of a later pass
// (ledger.h). Returns the chunk's name.
[[nodiscard]] std::expected<std::string, TarvoError> upload_file(const pelk::InputFile& file,
                                                                 const pelk::csv::FileSummary& summary,
                                                                 std::span<const pelk::FieldDescription> fields,
                                                                 LudraClient& client, UploadSettings& settings);

// Logs at WARN, once per difference, where the loader's CSV dialect and the
// validation's differ in a way that can change what a record holds.
void warn_dialect_differences(const pelk::Config& config);

}  // namespace tarvo
