#pragma once
// A chunk: a table of metric_archive's columns that the loader writes
// directly and that is then attached as a partition of the archive. Its
// name, its relation files, its bound (with the constraint that lets ATTACH
// skip its scan), the attach-function call and the ATTACH statement, once,
// for uploads and merges alike. What orchestrates an upload (ledger rows,
// step timing, planned files) or a merge lives in their rooms and calls this.
//
// Thread rules: free functions; each runs its statements on the connection
// it is given, which the caller owns (ludra_client.h).
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timestamp.h"
#include "pelk/config.h"
#include "pelk/csv.h"
#include "pelk/loader.h"
#include "pelk/types.h"
#include "server/ludra_client.h"

namespace tarvo {

inline constexpr std::string_view kChunkPrefix = "metric_archive_";
inline constexpr std::string_view kNextChunkSql = "SELECT nextval('seq_metric_chunk')";

// The name of a chunk's own large-object relation (with `lob_columns`),
// dropped with the chunk.
[[nodiscard]] inline std::string lob_relation_name(std::string_view chunk) { return std::string(chunk) + "_lob"; }

// `text` with every `c` written twice (SQL quoting of identifiers / literals).
[[nodiscard]] std::string double_char(std::string_view text, char c);

// The described columns' names, quoted, in order: a chunk's columns, which
// statements moving rows between tables name (the archive's order may differ).
[[nodiscard]] std::expected<std::vector<std::string>, TarvoError> quoted_columns(
    const LudraClient& client, std::span<const pelk::FieldDescription> fields);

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

// Where the loader writes one chunk: a value made per chunk, never written
// into shared settings.
struct ChunkTarget {
  std::string table;
  RelationFilepath relation;               // its directory and file number (the output OID)
  std::optional<std::uint32_t> toast_oid;  // the chunk's TOAST relation, when it has one
  // The chunk's own large-object relation and the large-object OIDs free
  // for the load (set by the caller that creates that relation).
  std::optional<std::uint32_t> lob_oid;
  std::optional<pelk::FreeOidsGenerator> lob_free_oids;

  // `base` pointed at this chunk: table name, output, TOAST and large-object
  // OIDs (and the free large-object OIDs, when set).
  [[nodiscard]] pelk::Config config_for(const pelk::Config& base) const;
  // The first segments the loader writes, relative to the data directory:
  // the table's and, when there is one, its TOAST relation's.
  [[nodiscard]] std::vector<std::string> written_files() const;
};

// Locates the relation files of the chunk table `table`: output OID, the
// chunk's TOAST OID, and no large-object relation.
[[nodiscard]] std::expected<ChunkTarget, TarvoError> point_loader_at(LudraClient& client, const std::string& table);

// The chunk's own large-object relation, when lob_columns are configured:
// its rows become real large objects inside ludra_attach_pelk_data.
struct LobAttach {
  std::string relation;
  std::vector<std::string> columns;
};

// The earliest and latest metric_dt of a chunk's rows.
struct TimeRange {
  Timestamp earliest;
  Timestamp latest;
};

// The exclusive upper bound of a chunk whose latest time is `latest`: one
// microsecond (the server's smallest step) later, so that a file starting
// right after it still fits beside it.
[[nodiscard]] Timestamp upper_bound_after(const Timestamp& latest);

// The partition bound of a chunk known before its rows are written: literals
// already quoted for SQL.
struct ChunkBound {
  std::string instance;  // instance_id of every row
  std::string lower;     // the earliest metric_dt
  std::string upper;     // exclusive: past the latest metric_dt
};

// The bound (instance id, `lower`) .. (instance id, `upper`), quoted by libpq.
// For a chunk's rows, `upper` is upper_bound_after(latest); for a merge, the
// replaced tables' bounds together. UnsendableValue for an instance id that
// cannot be sent.
[[nodiscard]] std::expected<ChunkBound, TarvoError> chunk_bound(LudraClient& client, std::string_view instance_id,
                                                                const Timestamp& lower, const Timestamp& upper);

// `CONSTRAINT "<chunk>_bound" CHECK (instance_id = .. AND metric_dt >= .. AND
// metric_dt < ..)`. Created with the empty chunk, it lets ATTACH PARTITION
// skip its scan of the rows (the constraint implies the partition bound when
// both columns are NOT NULL). The server never checks rows written into the
// files against it: it must be true of every row the loader writes.
[[nodiscard]] std::string chunk_bound_constraint(std::string_view chunk, const ChunkBound& bound);

// The texts that read a chunk's range and attach it, for an already quoted
// name. The ATTACH takes the bound the chunk's constraint was made of
// (chunk_bound_constraint), so that the two cannot differ.
[[nodiscard]] std::string time_range_sql(std::string_view quoted_chunk);
[[nodiscard]] std::string attach_partition_sql(std::string_view quoted_chunk, const ChunkBound& bound);

// Calls ludra_attach_pelk_data for `chunk` (with its large-object pieces,
// when given): the chunk's pages that this session has not WAL-logged ahead
// (log_ahead.h) are logged, its TOAST index rebuilt.
[[nodiscard]] std::expected<void, TarvoError> call_attach_function(LudraClient& client, std::string_view chunk,
                                                                   const std::optional<LobAttach>& lob);

// Draws the next chunk number and creates the (unattached) chunk table, with
// the bound's constraint when `bound` is given. Returns its name,
// "metric_archive_" + number. QueryExecute, RowValue.
[[nodiscard]] std::expected<std::string, TarvoError> create_chunk(LudraClient& client,
                                                                  std::span<const pelk::FieldDescription> fields,
                                                                  std::span<const std::string> lob_columns,
                                                                  const ChunkBound* bound = nullptr);

// The server's block count of `chunk` and of its TOAST relation equal
// `written`: pages the server does not see would be attached as an empty
// chunk. UnseenBlocks otherwise (a configuration fault, fault.h).
[[nodiscard]] std::expected<void, TarvoError> check_server_blocks(LudraClient& client, std::string_view chunk,
                                                                  const pelk::BlockCounts& written);

// The index of the column named `name` in the table description.
[[nodiscard]] std::optional<std::size_t> column_index(std::span<const pelk::FieldDescription> fields,
                                                      std::string_view name);

// The columns a validation pass (and the loader) sum up: `instance_id` and
// `metric_dt`.
[[nodiscard]] pelk::csv::SummaryColumns summary_columns(std::span<const pelk::FieldDescription> fields);

}  // namespace tarvo
