/*
 * Keeps a ledger table in the database with a row per uploaded file, and moves those rows through
 * their statuses so that content already in the archive can be recognised and a broken upload can
 * be cleaned up. An upload first calls start, which inserts 'started' rows stamped with its
 * backend; attached, late or inserted then closes them with time bounds, or discard_chunk drops
 * the table and closes them with an error. An outcome that needs no such pair of steps goes in
 * through record as one finished row. The sweeps at the end pick up 'started' rows whose backend
 * is gone. Apart from one process-wide counter, the state lives in the database, so several
 * processes can share it.
 */
#include "server/ledger.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <ranges>
#include <atomic>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "pelk/csv.h"
#include "pelk/log.h"
#include "server/chunk.h"
#include "server/transaction.h"
#include "server/schema.h"

namespace tarvo::ledger {
namespace {

constexpr std::string_view kTarget = "tarvo";

// Run in this order: the table has to exist before the indexes and columns that refer to it, and
// `attempt` and relation_files reach a new ledger through their ALTER statements too. Each
// statement tolerates being run again. In the DO block the NOT EXISTS picks the earliest row of a
// digest as `o`: with rows 5, 8 and 9 attached for one digest, 8 and 9 become 'doubled' and both
// name row 5, which leaves a single row for the unique index.
constexpr std::array<std::string_view, 9> kCreateStatements = {
    "CREATE TABLE IF NOT EXISTS tarvo_upload_ledger ("
    "id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, "
    "file_name text NOT NULL, file_size bigint, digest text, chunk text, instance_id text, "
    "lower_bound timestamp, upper_bound timestamp, records bigint, status text NOT NULL, error text, "
    "backend_pid integer, backend_start timestamptz, "
    "started_at timestamptz NOT NULL DEFAULT clock_timestamp(), finished_at timestamptz)",
    "CREATE INDEX IF NOT EXISTS tarvo_upload_ledger_attached ON tarvo_upload_ledger (digest) "
    "WHERE status = 'attached'",
    "CREATE INDEX IF NOT EXISTS tarvo_upload_ledger_started ON tarvo_upload_ledger (id) WHERE status = 'started'",
    // The last attach and the attaches of the last hour or day (the metrics,
    // `tarvo status`), and the last failure, without a scan of the ledger.
    "CREATE INDEX IF NOT EXISTS tarvo_upload_ledger_finished ON tarvo_upload_ledger (finished_at) "
    "WHERE status = 'attached'",
    "CREATE INDEX IF NOT EXISTS tarvo_upload_ledger_failed ON tarvo_upload_ledger (id) WHERE status = 'failed'",
    "CREATE INDEX IF NOT EXISTS tarvo_upload_ledger_late ON tarvo_upload_ledger (id) WHERE status = 'late'",
    // Added to ledgers of earlier versions; the catalogue is read first
    // (schema.h), so an existing column takes no lock.
    "ALTER TABLE tarvo_upload_ledger ADD COLUMN IF NOT EXISTS attempt integer",
    // Exactly once: two uploads of the same content can never both commit
    // their rows as in the archive. A ledger of an earlier version may hold
    // such pairs already; the later rows of each become `doubled` (the archive
    // holds their rows twice, which is for the operator to mend) so that the
    // index can be built.
    "DO $$ BEGIN UPDATE tarvo_upload_ledger l SET status = 'doubled', error = 'the same content was attached "
    "before (ledger row ' || o.id || ', chunk ' || o.chunk || '): the archive holds these rows twice' "
    "FROM tarvo_upload_ledger o WHERE l.status IN ('attached', 'late') AND o.status IN ('attached', 'late') "
    "AND o.digest = l.digest AND o.id < l.id AND NOT EXISTS (SELECT 1 FROM tarvo_upload_ledger p "
    "WHERE p.digest = l.digest AND p.status IN ('attached', 'late') AND p.id < o.id); "
    "CREATE UNIQUE INDEX IF NOT EXISTS tarvo_upload_ledger_once ON tarvo_upload_ledger (digest) "
    "WHERE status IN ('attached', 'late'); END $$",
    // The relation files of a chunk, written before its load: a chunk whose
    // creation was lost leaves files only these name (remove_lost_files).
    "ALTER TABLE tarvo_upload_ledger ADD COLUMN IF NOT EXISTS relation_files text[]",
};

// The partition ledger of merges and retention, and the upload ledger's
// columns and indexes they read.
constexpr std::array<std::string_view, 6> kMergeStatements = {
    "ALTER TABLE tarvo_upload_ledger ADD COLUMN IF NOT EXISTS loaded_into text",
    "CREATE TABLE IF NOT EXISTS tarvo_partition_ledger ("
    "id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, action text NOT NULL, partition text NOT NULL, "
    "instance_id text, lower_bound timestamp, upper_bound timestamp, replaced text[], files bigint, records bigint, "
    "status text NOT NULL, error text, backend_pid integer, backend_start timestamptz, "
    "started_at timestamptz NOT NULL DEFAULT clock_timestamp(), finished_at timestamptz)",
    "CREATE INDEX IF NOT EXISTS tarvo_upload_ledger_unmerged ON tarvo_upload_ledger (lower_bound) "
    "WHERE status = 'attached' AND loaded_into IS NULL",
    "CREATE INDEX IF NOT EXISTS tarvo_upload_ledger_instance ON tarvo_upload_ledger (instance_id, lower_bound) "
    "WHERE status = 'attached'",
    "CREATE INDEX IF NOT EXISTS tarvo_upload_ledger_chunk ON tarvo_upload_ledger (chunk) WHERE status = 'attached'",
    "CREATE INDEX IF NOT EXISTS tarvo_upload_ledger_upper ON tarvo_upload_ledger (upper_bound) "
    "WHERE status = 'attached'",
};

// to_regclass gives NULL for a table that does not exist, so a row whose chunk has since been
// dropped does not count as holding the content. The outer coalesce makes the statement return
// exactly one row, with '' for "not held". quote_ident keeps names with capitals or special
// characters intact.
constexpr std::string_view kAttachedChunkSql =
    "SELECT coalesce((SELECT l.chunk FROM tarvo_upload_ledger l WHERE l.digest = $1 "
    "AND l.status IN ('attached', 'late') "
    "AND to_regclass(quote_ident(l.chunk)) IS NOT NULL ORDER BY l.id LIMIT 1), '')";

// The same for many digests at once: a row (digest, chunk) for each held.
constexpr std::string_view kAttachedChunksSql =
    "SELECT d, c FROM (SELECT d, (SELECT l.chunk FROM "
    "tarvo_upload_ledger l WHERE l.digest = d AND l.status IN ('attached', 'late') "
    "AND to_regclass(quote_ident(l.chunk)) IS NOT NULL ORDER BY l.id LIMIT 1) AS c "
    "FROM unnest($1::text[]) AS d) AS x WHERE c IS NOT NULL";

// The key space of Tarvo's advisory locks, beside the instance id's hash.
constexpr std::string_view kInstanceLockSql = "SELECT pg_advisory_xact_lock(1413567062, hashtext({}))::text";

// The UPDATE and the SELECT see the same snapshot, so the SELECT still finds the old status of
// rows that `gone` is changing; that is why it repeats the to_regclass test. Turning those rows to
// 'dropped' takes them out of the unique index on digest, without which the same content could not
// be attached again.
constexpr std::string_view kHeldUnderLockSql =
    "WITH gone AS (UPDATE tarvo_upload_ledger SET status = 'dropped', finished_at = clock_timestamp(), "
    "error = 'its chunk no longer exists' WHERE digest = ANY($1::text[]) AND status IN ('attached', 'late') "
    "AND to_regclass(quote_ident(chunk)) IS NULL RETURNING 1) "
    "SELECT coalesce((SELECT l.chunk FROM tarvo_upload_ledger l WHERE l.digest = ANY($1::text[]) "
    "AND l.status IN ('attached', 'late') AND to_regclass(quote_ident(l.chunk)) IS NOT NULL LIMIT 1), '')";

// The backend's pid and start time tell a running upload from one whose
// connection is gone. The start time is this backend's row of
// pg_stat_get_activity, the function behind pg_stat_activity: the same value
// without planning the view's joins for every chunk.
// The rows of several files in one statement: VALUES rows are inserted in
// their order, and so draw their ids in it.
constexpr std::string_view kStartHead =
    "WITH i AS (INSERT INTO tarvo_upload_ledger (file_name, file_size, digest, chunk, instance_id, records, attempt, "
    "status, backend_pid, backend_start, relation_files) SELECT v.*, 'started', pg_backend_pid(), "
    "(SELECT backend_start FROM pg_stat_get_activity(pg_backend_pid())), $1::text[] FROM (VALUES ";
// RETURNING promises no order, so the outer ORDER BY puts the ids back into the order in which the
// VALUES rows drew them.
constexpr std::string_view kStartTail = ") v RETURNING id) SELECT id FROM i ORDER BY id";
// One statement's files at most: 8 parameters each (after the relation
// files), within the protocol's 65535.
constexpr std::size_t kStartBatch = 1000;

// Missing values travel as empty strings and NULLIF turns them into NULL. The instance id has its
// own flag, $6, because an empty id is a value of its own: 't' with '' stores '', 'f' stores NULL.
// The row is born finished, so finished_at is set at once and no backend is noted.
constexpr std::string_view kRecordSql =
    "INSERT INTO tarvo_upload_ledger (file_name, file_size, digest, chunk, instance_id, records, attempt, status, "
    "error, finished_at) VALUES ($1, NULLIF($2, '')::bigint, NULLIF($3, ''), NULLIF($4, ''), "
    "CASE WHEN $6 = 't' THEN $5 END, NULLIF($7, '')::bigint, $8::integer, $9, NULLIF($10, ''), clock_timestamp())";

// $4: 'attached' or 'late'.
constexpr std::string_view kAttachedSql =
    "UPDATE tarvo_upload_ledger SET status = $4, lower_bound = $2::timestamp, upper_bound = $3::timestamp, "
    "finished_at = clock_timestamp() WHERE id = ANY($1::bigint[])";

// The partition stays what it was for compaction: a merged one (its rows
// name the tables they were loaded into) or an upload's chunk (loaded_into
// NULL), which would otherwise count as a merged partition beside itself.
constexpr std::string_view kInsertedSql =
    "UPDATE tarvo_upload_ledger SET status = 'attached', lower_bound = $2::timestamp, upper_bound = $3::timestamp, "
    "chunk = $4, loaded_into = CASE WHEN EXISTS (SELECT 1 FROM tarvo_upload_ledger o WHERE o.status = 'attached' "
    "AND o.chunk = $4 AND o.loaded_into IS NOT NULL) THEN $5 END, finished_at = clock_timestamp() "
    "WHERE id = ANY($1::bigint[])";

// Successful calls of `late` in this process, not files: one call with five ids adds 1.
std::atomic<std::uint64_t> g_late_marked{0};

// Closes rows without touching their bounds or chunk; an empty $3 leaves the error NULL.
constexpr std::string_view kFinishSql =
    "UPDATE tarvo_upload_ledger SET status = $2, error = NULLIF($3, ''), finished_at = clock_timestamp() "
    "WHERE id = ANY($1::bigint[])";

// A table that does not exist yields no pg_class row, which coalesce reports as false. The cast of
// a boolean to text spells out "true" or "false", not "t" or "f", and drop_unless_partition
// compares with that spelling.
constexpr std::string_view kIsPartitionSql =
    "SELECT coalesce((SELECT c.relispartition FROM pg_class c WHERE c.oid = to_regclass(quote_ident($1))), "
    "false)::text";

// The pid alone would not do, since the system hands pids out again; the start time tells the new
// backend from the old one. IS NOT DISTINCT FROM lets two NULL start times match, so such a row
// counts as still running. One row at a time, oldest first.
constexpr std::string_view kAbandonedSql =
    "SELECT l.id, l.chunk, l.file_name FROM tarvo_upload_ledger l "
    "WHERE l.status = 'started' AND NOT EXISTS (SELECT 1 FROM pg_stat_activity a "
    "WHERE a.pid = l.backend_pid AND a.backend_start IS NOT DISTINCT FROM l.backend_start) "
    "ORDER BY l.id LIMIT 1";

// The `bigint[]` literal of `ids`: {1,2,3}.
std::string id_array(std::span<const std::int64_t> ids) {
  std::string out = "{";
  // No ids give "{}", which matches no row: the updates then succeed and change nothing.
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + std::to_string(ids[i]);
  return out + "}";
}

// Empty stands for "not known" and becomes NULL through NULLIF in the statements; a known zero is
// sent as "0" and stays zero.
std::string optional_number(const std::optional<std::uint64_t>& n) { return n ? std::to_string(*n) : std::string(); }

// The first eight parameters shared by `start` and `record`: name, size,
// digest, chunk, instance id, its presence flag, records, attempt.
std::array<std::string, 8> file_params(const FileFacts& file, std::string_view chunk) {
  // The order is a contract with the placeholders: $1 to $8 of kRecordSql and the VALUES row that
  // `start` builds. Name and instance id can hold arbitrary bytes, so they pass through
  // storable_text; the flag after the instance id keeps "none" apart from "empty".
  return {storable_text(file.name),
          optional_number(file.size),
          file.digest,
          std::string(chunk),
          storable_text(file.instance_id.value_or("")),
          file.instance_id ? "t" : "f",
          optional_number(file.records),
          std::to_string(file.attempt)};
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_sequence(std::string_view s) {
  // Tries the shortest prefix first. The beginning of a multi-byte character is not valid by
  // itself, so the first hit is exactly one character: for the bytes C3 A9, length 1 fails and
  // length 2 is returned. A character cut off by the end of the text gives 0.
  for (std::size_t length = 1; length <= 4 && length <= s.size(); ++length) {
    if (pelk::csv::valid_utf8(s.substr(0, length))) return length;
  }
  return 0;
}

}  // namespace

// `attempt` is not part of the summary and keeps its default here.
FileFacts FileFacts::of(std::string name, const pelk::csv::FileSummary& summary) {
  return {.name = std::move(name),
          .size = summary.bytes,
          .digest = summary.digest,
          .records = summary.records,
          .instance_id = summary.instance};
}

// These words are stored in the ledger, and the SQL above spells several of them out in its
// conditions and partial indexes, so a changed word has to change there too. 'doubled' and
// 'dropped' are set by SQL alone and do not come from here.
std::string_view status_name(Status status) {
  switch (status) {
    case Status::kStarted: return "started";
    case Status::kAttached: return "attached";
    case Status::kFailed: return "failed";
    case Status::kDeferred: return "deferred";
    case Status::kDuplicate: return "duplicate";
    case Status::kAbandoned: return "abandoned";
    case Status::kLate: return "late";
  }
  return "unknown";
}

// PostgreSQL text accepts neither a NUL byte nor invalid UTF-8, and a file name may contain
// either; unconverted, the ledger statement itself would fail. The bytes 61 FF 00 62 become "a",
// U+FFFD, a backslash, "0" and "b". The result can be longer than the input, and valid text
// without NUL comes out unchanged.
std::string storable_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    // Tested before the UTF-8 check, because a NUL byte is valid UTF-8 and would otherwise be
    // copied through.
    if (text[0] == '\0') {
      out += "\\0";
      text.remove_prefix(1);
      continue;
    }
    const std::size_t n = utf8_sequence(text);
    if (n == 0) {
      // U+FFFD, the replacement character. One bad byte is replaced at a time, so decoding picks
      // up again at the next byte and a valid character behind it survives.
      out += "\xEF\xBF\xBD";
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, n));
      text.remove_prefix(n);
    }
  }
  return out;
}

std::span<const std::string_view> create_statements() { return kCreateStatements; }

// To be run after create_statements, since the first of them alters the upload ledger and the
// indexes are built on it.
std::span<const std::string_view> merge_statements() { return kMergeStatements; }

// Stops at the first failure. No transaction is opened here, so unless the caller has one, the
// statements before it stay done; a later call repeats them without harm.
std::expected<void, TarvoError> create(LudraClient& client) {
  for (std::string_view sql : kCreateStatements) {
    if (auto r = client.execute(std::string(sql)); !r) return r;
  }
  return {};
}

std::expected<std::optional<std::string>, TarvoError> attached_chunk(LudraClient& client, std::string_view digest) {
  const std::string params[] = {std::string(digest)};
  auto row = client.query_one(std::string(kAttachedChunkSql), params);
  if (!row) return fail(row);
  auto chunk = get_string(*row, 0);
  if (!chunk) return fail(chunk);
  // The query answers '' when nothing is held; nullopt keeps that apart from a failed query, which
  // comes back as an error.
  if (chunk->empty()) return std::nullopt;
  return std::move(*chunk);
}

// The batch form of attached_chunk, with one round trip for all digests. A digest that is not held
// is simply absent from the map.
std::expected<std::map<std::string, std::string>, TarvoError> attached_chunks(LudraClient& client,
                                                                             std::span<const std::string> digests) {
  std::map<std::string, std::string> out;
  if (digests.empty()) return out;
  const std::string params[] = {text_array_literal(digests)};
  auto rows = client.query_rows(std::string(kAttachedChunksSql), params);
  if (!rows) return fail(rows);
  for (std::size_t i = 0; i < rows->size(); ++i) {
    auto digest = get_string(*rows, i, 0);
    if (!digest) return fail(digest);
    auto chunk = get_string(*rows, i, 1);
    if (!chunk) return fail(chunk);
    // A digest passed twice comes back as two equal rows; emplace keeps the first.
    out.emplace(std::move(*digest), std::move(*chunk));
  }
  return out;
}

// The argument is pasted into the SQL as it stands, so it has to be a placeholder such as $1 or a
// literal that is already quoted, never a bare instance id.
std::string lock_instance_sql(std::string_view instance_literal) {
  return fmt::format(kInstanceLockSql, instance_literal);
}

// The lock belongs to the transaction and is released at its end, so a transaction has to be open;
// otherwise it would be gone as soon as this statement finished. Two instance ids with the same
// hash share a lock, which costs waiting but does not affect the result.
std::expected<void, TarvoError> lock_instance(LudraClient& client, std::string_view instance_id) {
  const std::string params[] = {std::string(instance_id)};
  return client.execute(lock_instance_sql("$1"), params);
}

// Writes as well as reads: rows whose chunk has vanished are marked 'dropped' on the way. Call it
// after lock_instance, in the same transaction but as its own statement: under read committed its
// snapshot is then taken after the wait and includes what the previous holder committed. Returns
// '' when none of the digests is held.
std::expected<std::string, TarvoError> held_under_lock(LudraClient& client, std::span<const std::string> digests) {
  const std::string params[] = {text_array_literal(digests)};
  auto row = client.query_one(std::string(kHeldUnderLockSql), params);
  if (!row) return fail(row);
  return get_string(*row, 0);
}

// Returns the ids in the order of `files`, so ids[i] belongs to files[i]. All rows get the same
// chunk and relation files. 2500 files go out as statements of 1000, 1000 and 500; they are atomic
// together only inside a transaction of the caller. No files means no statement and an empty
// result.
std::expected<std::vector<std::int64_t>, TarvoError> start(LudraClient& client, std::span<const FileFacts> files,
                                                          std::string_view chunk,
                                                          std::span<const std::string> relation_files) {
  std::vector<std::int64_t> ids;
  for (std::size_t first = 0; first < files.size(); first += kStartBatch) {
    const std::span<const FileFacts> batch = files.subspan(first, std::min(kStartBatch, files.size() - first));
    std::string sql(kStartHead);
    std::vector<std::string> params{text_array_literal(relation_files)};
    for (const FileFacts& file : batch) {
      // Parameters already taken. $1 holds the relation files, so the first file has n = 1 and
      // uses $2 to $9, the second has n = 9 and uses $10 to $17; n == 1 therefore also marks the
      // row that needs no comma. The flag, n + 6, comes before the instance id, n + 5, in the text
      // because CASE tests it first.
      const std::size_t n = params.size();
      sql += fmt::format("{}(${}, NULLIF(${}, '')::bigint, NULLIF(${}, ''), ${}, CASE WHEN ${} = 't' THEN ${} END, "
                         "NULLIF(${}, '')::bigint, ${}::integer)",
                         n == 1 ? "" : ", ", n + 1, n + 2, n + 3, n + 4, n + 6, n + 5, n + 7, n + 8);
      for (std::string& param : file_params(file, chunk)) params.push_back(std::move(param));
    }
    sql += kStartTail;
    auto rows = client.query_rows(sql, params);
    if (!rows) return fail(rows);
    // Callers pair ids with files by position, so a differing count is an error rather than a
    // shorter list.
    if (rows->size() != batch.size()) {
      return std::unexpected(TarvoError(err::RowValue{
          .column = 0,
          .source = pelk::box(pelk::GenericError(fmt::format("{} ledger ids for {} files", rows->size(),
                                                             batch.size())))}));
    }
    for (std::size_t i = 0; i < rows->size(); ++i) {
      auto id = get_i64(*rows, i, 0);
      if (!id) return fail(id);
      ids.push_back(*id);
    }
  }
  return ids;
}

// The unique index on digest has the last word: if another row with the same digest is already
// 'attached' or 'late', the server refuses this update, and the error lets the caller give up its
// transaction.
std::expected<void, TarvoError> attached(LudraClient& client, std::span<const std::int64_t> ids,
                                         std::string_view lower_bound, std::string_view upper_bound) {
  const std::string params[] = {id_array(ids), std::string(lower_bound), std::string(upper_bound), "attached"};
  return client.execute(std::string(kAttachedSql), params);
}

std::expected<void, TarvoError> late(LudraClient& client, std::span<const std::int64_t> ids,
                                     std::string_view lower_bound, std::string_view upper_bound) {
  const std::string params[] = {id_array(ids), std::string(lower_bound), std::string(upper_bound), "late"};
  auto r = client.execute(std::string(kAttachedSql), params);
  // Relaxed order is enough, as no other data is published through the counter.
  if (r) g_late_marked.fetch_add(1, std::memory_order_relaxed);
  return r;
}

// For rows that went into an existing `partition` instead of staying in a table of their own; the
// ledger's chunk column then names that partition. If it is a merged one, m, an upload of chunk c7
// is stored as chunk m, loaded_into c7; if it is another upload's chunk, c3, the row gets chunk c3
// and loaded_into NULL.
std::expected<void, TarvoError> inserted(LudraClient& client, std::span<const std::int64_t> ids,
                                         std::string_view lower_bound, std::string_view upper_bound,
                                         std::string_view partition, std::string_view chunk) {
  const std::string params[] = {id_array(ids), std::string(lower_bound), std::string(upper_bound),
                                std::string(partition), std::string(chunk)};
  return client.execute(std::string(kInsertedSql), params);
}

std::uint64_t late_marked() { return g_late_marked.load(std::memory_order_relaxed); }

// Best effort: a ledger row that cannot be written is logged and does not change the outcome for
// the file. With the connection down it stays silent, both before the statement and after one that
// failed because of it.
void record(LudraClient& client, const FileFacts& file, Status status, std::string_view chunk,
            std::string_view error) {
  if (!client.usable()) return;
  auto facts = file_params(file, chunk);
  std::array<std::string, 10> params;
  // Fills $1 to $8; the two places left are $9, the status, and $10, the error.
  std::move(facts.begin(), facts.end(), params.begin());
  params[8] = std::string(status_name(status));
  params[9] = storable_text(error);
  if (auto r = client.execute(std::string(kRecordSql), params); !r && client.usable()) {
    pelk::log::write(pelk::log::Level::Error, kTarget,
                     fmt::format("Unable to record {} in the upload ledger: {}", tarvo::quoted(file.name),
                                 error_report(r.error())));
  }
}

// A table that is already gone is no error: the check reports false and DROP ... IF EXISTS passes
// over it, while a large-object relation left behind under the matching name is still dropped.
std::expected<void, TarvoError> drop_unless_partition(LudraClient& client, std::string_view table) {
  const std::string table_param[] = {std::string(table)};
  auto row = client.query_one(std::string(kIsPartitionSql), table_param);
  if (!row) return fail(row);
  auto partition = get_string(*row, 0);
  if (!partition) return fail(partition);
  // A partition holds rows of the archive: never dropped here.
  if (*partition == "true") return {};
  // A table name cannot be a statement parameter, so both names are escaped and written into the
  // SQL.
  auto name = client.escape_identifier(table);
  if (!name) return fail(name);
  auto lob = client.escape_identifier(lob_relation_name(table));
  if (!lob) return fail(lob);
  return client.execute("DROP TABLE IF EXISTS " + *name + ", " + *lob);
}

// The drop and the status change share a transaction, and the commit is reached only when both
// succeeded. Otherwise a ledger row could say the upload is closed while its table is still there,
// and the sweep, which looks for 'started' rows, would not come back to it.
std::expected<void, TarvoError> discard_chunk(LudraClient& client, std::span<const std::int64_t> ids,
                                              std::string_view chunk, Status status, std::string_view error) {
  auto tx = Transaction::begin(client);
  if (!tx) return fail(tx);
  if (auto r = drop_unless_partition(client, chunk); !r) return r;
  const std::string params[] = {id_array(ids), std::string(status_name(status)), storable_text(error)};
  if (auto r = client.execute(std::string(kFinishSql), params); !r) return r;
  return tx->commit();
}

// Runs the same query again after each handled result, until it finds nothing. `handle` must
// therefore change the database so that what it was given no longer matches, or return false; with
// neither, the same rows would come back without end.
void handle_each_found(LudraClient& client, std::string_view sql, std::string_view what,
                       const std::function<bool(const Rows& found)>& handle) {
  for (;;) {
    auto found = client.query_rows(std::string(sql));
    // A connection lost meanwhile ends the pass anyway; the next one looks again.
    if (!found) {
      if (client.usable()) {
        pelk::log::write(pelk::log::Level::Error, kTarget,
                         fmt::format("Unable to look for {}: {}", what, error_report(found.error())));
      }
      return;
    }
    if (found->empty() || !handle(*found)) return;
  }
}

// Expects the query to give the ledger id in its first column and looks at the first row only. An
// id that cannot be read ends the sweep.
void sweep_abandoned(LudraClient& client, std::string_view sql, std::string_view what,
                     const std::function<bool(std::int64_t id, const Rows& found)>& drop) {
  handle_each_found(client, sql, what, [&drop](const Rows& found) {
    auto id = get_i64(found, 0, 0);
    return id && drop(*id, found);
  });
}

// Each success turns the row to 'abandoned', which removes it from the query and brings up the
// next one. After a failure the same row would come first again, so the sweep stops and leaves the
// rest to a later call.
void drop_abandoned(LudraClient& client) {
  sweep_abandoned(client, kAbandonedSql, "abandoned uploads", [&client](std::int64_t id, const Rows& found) {
    // A row whose chunk is not named yet (NULL) ends the sweep.
    auto chunk_name = get_string(found, 0, 1);
    auto file_name = get_string(found, 0, 2);
    if (!chunk_name || !file_name) return false;
    const std::string& chunk = *chunk_name;
    const std::string& file = *file_name;
    const std::string why = "the upload never finished: its connection ended during it";
    if (auto r = discard_chunk(client, std::span(&id, 1), chunk, Status::kAbandoned, why); !r) {
      if (client.usable()) {
        pelk::log::write(pelk::log::Level::Error, kTarget,
                         fmt::format("Unable to drop chunk {} of an abandoned upload: {}", chunk, error_report(r.error())));
      }
      return false;
    }
    pelk::log::write(pelk::log::Level::Warn, kTarget,
                     fmt::format("Dropped chunk {} of an upload of {} that never finished", chunk, tarvo::quoted(file)));
    return true;
  });
}

namespace {

// Picks the oldest 'started' row whose backend is gone and whose table does not exist, and gives
// one result row per path that no relation uses now. With paths base/5/700 and base/5/701, the
// latter in use again, only base/5/700 is returned. If no path is left, the LEFT JOIN still yields
// the id with '', so that the ledger row can be closed.
constexpr std::string_view kLostSql =
    "WITH l AS (SELECT l.id, l.relation_files FROM tarvo_upload_ledger l "
    "WHERE l.status = 'started' AND l.relation_files IS NOT NULL AND to_regclass(quote_ident(l.chunk)) IS NULL "
    "AND NOT EXISTS (SELECT 1 FROM pg_stat_activity a WHERE a.pid = l.backend_pid "
    "AND a.backend_start IS NOT DISTINCT FROM l.backend_start) ORDER BY l.id LIMIT 1) "
    "SELECT l.id, coalesce(f, '') FROM l LEFT JOIN LATERAL unnest(ARRAY(SELECT f FROM unnest(l.relation_files) f "
    "WHERE NOT EXISTS (SELECT 1 FROM pg_class c WHERE pg_relation_filepath(c.oid) = f))) f ON true";

// (A file number that a relation of the server maps now is never named:
// a chunk dropped by hand leaves its number free for the server to hand out
// again once its file is gone.)
//
// The files of the relation whose first segment is `path`: its segments
// ("700", "700.1", ...) and forks ("700_fsm", "700_vm", "700_init").
std::vector<std::filesystem::path> relation_file_set(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> files;
  for (const char* fork : {"_fsm", "_vm", "_init"}) files.push_back(path.string() + fork);
  files.push_back(path);
  std::error_code ec;
  // Segments are numbered without gaps, so the first missing number ends the search: with 700.1
  // and 700.2 present, the probe for 700.3 stops it. The error_code overload keeps a failed probe
  // from throwing.
  for (unsigned segment = 1; std::filesystem::exists(path.string() + "." + std::to_string(segment), ec); ++segment) {
    files.push_back(path.string() + "." + std::to_string(segment));
  }
  return files;
}

// Only paths the server gives for a relation: base/<db>/<n> or
// pg_tblspc/..., relative, without "..".
bool relation_path(std::string_view path) {
  // Joining a directory with an absolute path would discard the directory, and ".." could lead out
  // of it, so both are refused before anything is deleted.
  return !path.empty() && path.front() != '/' && path.find("..") == std::string_view::npos &&
         (path.starts_with("base/") || path.starts_with("pg_tblspc/"));
}

}  // namespace

// Has to run before drop_abandoned, which also takes 'started' rows whose table is missing: it
// would mark them 'abandoned', this query would no longer find them, and their files would stay on
// disk. `data_directory` must belong to the server behind `client`, because the paths come from
// that server's ledger.
void remove_lost_files(LudraClient& client, const std::filesystem::path& data_directory) {
  handle_each_found(client, kLostSql, "files of lost chunks", [&](const Rows& found) {
    // All rows of one result belong to the same ledger row, so its id is read once.
    auto id = get_i64(found, 0, 0);
    if (!id) return false;
    for (std::size_t row = 0; row < found.size(); ++row) {
      auto path = get_string(found, row, 1);
      if (!path) return false;
      // Also skips the '' that stands for "no path left".
      if (!relation_path(*path)) continue;
      for (const std::filesystem::path& file : relation_file_set(data_directory / *path)) {
        std::error_code ec;
        // remove returns false without an error when the file does not exist, which is normal for
        // a fork or segment that was never written. A real error returns false from the handler,
        // so the ledger row stays 'started' and a later call tries again.
        if (!std::filesystem::remove(file, ec)) {
          if (ec) {
            pelk::log::logf(pelk::log::Level::Error, kTarget, "Unable to remove {} of a lost chunk: {}",
                            tarvo::quoted(file.string()), ec.message());
            return false;
          }
          continue;
        }
        pelk::log::logf(pelk::log::Level::Info, kTarget, "Removed {}, a file of a chunk whose creation was lost",
                        tarvo::quoted(file.string()));
      }
    }
    // Reached only after the files are dealt with; closing the row earlier would lose the one
    // record of their names.
    const std::string params[] = {"{" + std::to_string(*id) + "}", std::string(status_name(Status::kAbandoned)),
                                  "the chunk's creation was lost (a crash); its files were removed"};
    if (auto r = client.execute(std::string(kFinishSql), params); !r) return false;
    return true;
  });
}

// Seconds since the Unix epoch. -1 stands for "no attach yet" in the query and becomes nullopt,
// apart from an error; 'late' rows do not count.
std::expected<std::optional<std::int64_t>, TarvoError> last_attach_time(LudraClient& client) {
  auto row = client.query_one(
      "SELECT coalesce((SELECT extract(epoch FROM finished_at)::bigint FROM tarvo_upload_ledger "
      "WHERE status = 'attached' AND finished_at IS NOT NULL ORDER BY finished_at DESC LIMIT 1), -1)");
  if (!row) return fail(row);
  auto seconds = get_i64(*row, 0);
  if (!seconds) return fail(seconds);
  if (*seconds < 0) return std::nullopt;
  return *seconds;
}

}  // namespace tarvo::ledger
