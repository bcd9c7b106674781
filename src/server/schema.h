#pragma once
// The archive schema: the chunk sequence, the partitioned table
// `metric_archive`, and the chunk tables created for every file. Columns come
// from the table description of the Pelk configuration.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "server/ludra_client.h"
#include "pelk/types.h"

namespace tarvo {

inline constexpr std::string_view kArchiveTable = "metric_archive";
inline constexpr std::string_view kCreateSequenceSql = "CREATE sequence IF NOT EXISTS seq_metric_chunk START WITH 1";

// Appends `CREATE TABLE "name"("col" type[ NOT NULL], ...[, constraint]);\n`
// to `out`. Names are written in double quotes with embedded double quotes
// doubled. A field named in `lob_columns` is declared `oid` (the loader stores
// the large object's identifier there). `constraint`, when not empty, is a
// table constraint written after the columns.
void generate_create_table(std::string& out, std::string_view name, std::span<const pelk::FieldDescription> fields,
                           std::span<const std::string> lob_columns, std::string_view constraint = {});
[[nodiscard]] std::string generate_create_table(std::string_view name,
                                                std::span<const pelk::FieldDescription> fields,
                                                std::span<const std::string> lob_columns,
                                                std::string_view constraint = {});

// The archive statement: CREATE TABLE IF NOT EXISTS metric_archive(<columns>)
// PARTITION BY RANGE (instance_id, metric_dt).
[[nodiscard]] std::string archive_table_sql(std::span<const pelk::FieldDescription> fields,
                                            std::span<const std::string> lob_columns);

// What a schema statement creates: the relation after "IF NOT EXISTS", or
// for "ALTER TABLE t ADD COLUMN IF NOT EXISTS c ..." the column c of t.
struct SchemaObject {
  std::string relation;
  std::string column;  // empty for a relation
};
[[nodiscard]] SchemaObject schema_object(std::string_view sql);

// Every schema statement waits at most this long for a lock: a session that
// holds a table (an idle transaction that read the ledger) makes it fail
// with 55P03, a passing fault, instead of holding every upload behind it.
inline constexpr std::string_view kDdlLockTimeout = "SET LOCAL lock_timeout = '5s'";
// Runs `sql` in a transaction of its own under kDdlLockTimeout.
[[nodiscard]] std::expected<void, TarvoError> run_ddl(LudraClient& client, const std::string& sql);

// Makes sure the sequence, the archive and the ledgers (ledger.h, compact.h)
// exist (once per pass, on its connection): the catalogue is read first and
// only what it lacks is created, each statement under kDdlLockTimeout, so
// that nothing existing is locked and no "already exists" notice is logged.
// An archive that existed is then held against the description
// (archive_columns.h): nullable columns new at the description's end are
// added (one INFO line each, under kDdlLockTimeout; a session that holds the
// archive gets its blockers named and fails it with 55P03, a passing
// fault); any other difference fails with ArchiveMismatch, a configuration
// fault (fault.h), before anything else is done. With the description
// matching, nothing is locked. QueryExecute, ArchiveMismatch.
[[nodiscard]] std::expected<void, TarvoError> create_schema(LudraClient& client,
                                                            std::span<const pelk::FieldDescription> fields,
                                                            std::span<const std::string> lob_columns);

// Whether metric_archive has exactly the described columns (nothing to add,
// nothing else different). Reads the catalogue only. QueryExecute.
[[nodiscard]] std::expected<bool, TarvoError> archive_matches(LudraClient& client,
                                                              std::span<const pelk::FieldDescription> fields,
                                                              std::span<const std::string> lob_columns);

// The number of partitions of metric_archive.
[[nodiscard]] std::expected<std::int64_t, TarvoError> partition_count(LudraClient& client);
// partition_count into the daemon's metrics (metrics.h); a failure leaves the
// figure as it was (the caller's next statement meets the same trouble).
void count_partitions(LudraClient& client);

}  // namespace tarvo
