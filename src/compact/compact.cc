#include "compact/compact.h"
#include "compact/merge_steps.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "server/chunk.h"
#include "server/data_directory.h"
#include "server/fault.h"
#include "server/ledger.h"
#include "server/transaction.h"
#include "server/log_ahead.h"
#include "base/metrics.h"
#include "directory/swap_retention.h"
#include "base/beside.h"
#include "base/test_hold.h"
#include "pelk/copy_binary.h"
#include "pelk/loader.h"
#include "pelk/log.h"
#include "server/schema.h"
#include "server/statistics.h"
#include "base/stop.h"

namespace tarvo::compact {
namespace {

namespace fs = std::filesystem;
using pelk::log::Level;

// Every lock on the archive (and on the partitions a merge replaces) is
// tried for at most kLockTry: a reader that comes along queues behind the
// request for no longer. A failed try is rolled back to its savepoint (the
// locks taken before stay) and tried again after a back-off, for up to
// kLockPatience; then the step gives up and is tried again later.
constexpr std::chrono::milliseconds kLockTry{200};
constexpr std::chrono::milliseconds kFirstBackoff{100};
constexpr std::chrono::milliseconds kMaxBackoff{2000};
constexpr std::chrono::seconds kLockPatience{60};

// A ledger row's chunk is a partition of the archive now: the table its name
// resolves to is one. Under IS TRUE the IN stays a hashed subplan, where a
// join on pg_inherits would look the name up once per pair. Each lookup
// costs a catalog search, and after a merge's DROP the session's catalog
// cache is cold: for rows that only decide what is due, TARVO_NAMES_A_PARTITION
// (a partition of the archive has that name) is enough; the rows a step acts
// on are checked with TARVO_IS_PARTITION.
#define TARVO_IS_PARTITION(alias)                                                 \
  "(to_regclass(quote_ident(" alias ".chunk))::oid IN (SELECT i.inhrelid "       \
  "FROM pg_inherits i WHERE i.inhparent = 'metric_archive'::regclass)) IS TRUE"
#define TARVO_NAMES_A_PARTITION(alias)                                                              \
  "(" alias ".chunk IN (SELECT c.relname::text FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid " \
  "WHERE i.inhparent = 'metric_archive'::regclass)) IS TRUE"
// The start of the period of `l.lower_bound`, and a period's length ($1: seconds).
#define TARVO_PERIOD_START \
  "timestamp '1970-01-01' + floor(extract(epoch FROM l.lower_bound) / $1::bigint) * $1::bigint * interval '1 second'"
#define TARVO_PERIOD "$1::bigint * interval '1 second'"

// $1 period seconds, $2 retention seconds or '', $3 / $4 skipped instances /
// period starts, $5 compact_delay seconds, $6 't' when a period merged before
// waits a day after its last merge. Unmerged chunks lying wholly in one
// period closed at least $5 ago, grouped; a group is work when it has two
// chunks (not two files: an upload group's files share one) or a merged
// partition beside it.
#define TARVO_PERIODS_DUE                                                                                       \
  "WITH c AS (SELECT l.instance_id AS instance, l.chunk, l.upper_bound AS hi, " TARVO_PERIOD_START " AS p0 "             \
  "FROM tarvo_upload_ledger l WHERE l.status = 'attached' AND l.loaded_into IS NULL "                              \
  "AND l.instance_id IS NOT NULL AND " TARVO_NAMES_A_PARTITION("l") "), "                                               \
  "g AS (SELECT instance, p0, count(DISTINCT chunk) AS n FROM c WHERE hi <= p0 + " TARVO_PERIOD                      \
  " AND p0 + " TARVO_PERIOD " + $5::bigint * interval '1 second' <= localtimestamp "                               \
  "AND (NULLIF($2, '') IS NULL OR p0 + " TARVO_PERIOD " > localtimestamp - NULLIF($2, '')::bigint * interval '1 second') " \
  "AND NOT EXISTS (SELECT 1 FROM unnest($3::text[], $4::timestamp[]) s(i, t) WHERE s.i = c.instance "              \
  "AND s.t = c.p0) GROUP BY instance, p0), "                                                                       \
  "due AS (SELECT instance, p0 FROM g WHERE n >= 2 OR EXISTS (SELECT 1 FROM tarvo_upload_ledger l "                \
  "WHERE l.status = 'attached' AND l.loaded_into IS NOT NULL AND l.instance_id = g.instance "                      \
  "AND l.lower_bound >= g.p0 AND l.upper_bound <= g.p0 + " TARVO_PERIOD " AND " TARVO_NAMES_A_PARTITION("l") ") " \
  "AND NOT ($6 = 't' AND EXISTS (SELECT 1 FROM tarvo_partition_ledger m WHERE m.action = 'compact' "             \
  "AND m.status IN ('done', 'replaced') AND m.instance_id = g.instance AND m.lower_bound >= g.p0 "                 \
  "AND m.upper_bound <= g.p0 + " TARVO_PERIOD " AND m.finished_at > clock_timestamp() - interval '"               \
  "1 day'))) "
// The first due period's files, one line each: ledger id and partition; the
// earliest and latest bound; its instance ('' when none is due) and start.
constexpr std::string_view kNextPeriodSql =
    TARVO_PERIODS_DUE ", w AS (SELECT * FROM due ORDER BY p0, instance LIMIT 1), "
    "f AS (SELECT l.id, l.chunk, l.lower_bound, l.upper_bound FROM tarvo_upload_ledger l, w "
    "WHERE l.status = 'attached' AND l.instance_id = w.instance AND l.lower_bound >= w.p0 "
    "AND l.upper_bound <= w.p0 + " TARVO_PERIOD " AND " TARVO_IS_PARTITION("l") ") "
    "SELECT (SELECT coalesce(string_agg(id || ' ' || chunk, E'\\n' ORDER BY lower_bound, id), '') FROM f), "
    "coalesce((SELECT min(lower_bound) FROM f), timestamp '2000-01-01'), "
    "coalesce((SELECT max(upper_bound) FROM f), timestamp '2000-01-01'), "
    "coalesce((SELECT instance FROM w), ''), coalesce((SELECT p0 FROM w), timestamp '2000-01-01')";
// The same parameters: how many periods are due.
constexpr std::string_view kPeriodsDueSql = TARVO_PERIODS_DUE " SELECT count(*) FROM due";

// The oldest late chunk (ledger.h; every file row of it) and the partitions
// of Tarvo's that its rows overlap: the same lines as kNextPeriodSql, the earliest and latest
// bound, the instance ('' when no chunk is late) and the late chunk.
constexpr std::string_view kLateSql =
    "WITH late AS (SELECT id, chunk, instance_id, lower_bound, upper_bound FROM tarvo_upload_ledger "
    "WHERE status = 'late' AND NOT chunk = ANY($1::text[]) AND to_regclass(quote_ident(chunk)) IS NOT NULL "
    "ORDER BY id LIMIT 1), "
    "parts AS (SELECT l.chunk, min(l.lower_bound) AS lo, max(l.upper_bound) AS hi FROM tarvo_upload_ledger l, late "
    "WHERE l.status = 'attached' AND l.instance_id = late.instance_id AND " TARVO_NAMES_A_PARTITION("l")
    " GROUP BY l.chunk), "
    "hit AS (SELECT p.chunk FROM parts p, late WHERE p.lo < late.upper_bound AND p.hi > late.lower_bound "
    "AND " TARVO_IS_PARTITION("p") ") "
    "SELECT coalesce(string_agg(l.id || ' ' || l.chunk, E'\\n' ORDER BY l.lower_bound, l.id), ''), "
    "coalesce(min(l.lower_bound), timestamp '2000-01-01'), coalesce(max(l.upper_bound), timestamp '2000-01-01'), "
    "coalesce(min(late.instance_id), ''), coalesce(min(late.chunk), ''), coalesce(min(late.id), 0) "
    "FROM late, tarvo_upload_ledger l "
    "WHERE (l.status = 'late' AND l.chunk = late.chunk) OR (l.status = 'attached' AND l.chunk IN (SELECT chunk FROM hit))";

// Under the instance's lock before a swap: Tarvo's partitions of instance
// $1 whose files' bounds together overlap $2 .. $3, other than the tables
// the merge replaces ($4), as "a b c".
constexpr std::string_view kOverlapsNowSql =
    "SELECT coalesce(string_agg(p.chunk, ' ' ORDER BY p.chunk), '') FROM (SELECT l.chunk FROM tarvo_upload_ledger l "
    "WHERE l.status = 'attached' AND l.instance_id = $1 GROUP BY l.chunk "
    "HAVING min(l.lower_bound) < $3::timestamp AND max(l.upper_bound) > $2::timestamp) p "
    "WHERE NOT p.chunk = ANY($4::text[]) AND " TARVO_IS_PARTITION("p");

constexpr std::string_view kStartMergeSql =
    "INSERT INTO tarvo_partition_ledger (action, partition, instance_id, lower_bound, upper_bound, replaced, files, "
    "records, status, backend_pid, backend_start) VALUES ('compact', $1, $2, $3::timestamp, $4::timestamp, "
    "$5::text[], $6::bigint, $7::bigint, 'started', pg_backend_pid(), "
    "(SELECT backend_start FROM pg_stat_activity WHERE pid = pg_backend_pid())) RETURNING id";

// Every file whose rows were in a replaced table is in the merged one now.
constexpr std::string_view kMergedLedgerSql =
    "UPDATE tarvo_upload_ledger SET status = 'attached', loaded_into = coalesce(loaded_into, chunk), chunk = $1 "
    "WHERE status IN ('attached', 'late') AND chunk = ANY($2::text[])";
constexpr std::string_view kReplacedSql =
    "UPDATE tarvo_partition_ledger SET status = 'replaced', finished_at = clock_timestamp() "
    "WHERE status = 'done' AND partition = ANY($1::text[])";
// $4: the rows merged, or '' to keep what the row says.
constexpr std::string_view kFinishSql =
    "UPDATE tarvo_partition_ledger SET status = $2, error = NULLIF($3, ''), "
    "records = coalesce(NULLIF($4, '')::bigint, records), finished_at = clock_timestamp() WHERE id = $1::bigint";

constexpr std::string_view kAbandonedSql =
    "SELECT coalesce((SELECT p.id || ' ' || p.partition FROM tarvo_partition_ledger p WHERE p.status = 'started' "
    "AND NOT EXISTS (SELECT 1 FROM pg_stat_activity a WHERE a.pid = p.backend_pid "
    "AND a.backend_start IS NOT DISTINCT FROM p.backend_start) ORDER BY p.id LIMIT 1), '')";


// $1 retention seconds: the oldest of Tarvo's partitions wholly before the
// cutoff, with its instance, bounds, files and records.
#define TARVO_EXPIRED                                                                                        \
  "FROM tarvo_upload_ledger l WHERE l.status = 'attached' "                                                     \
  "AND l.upper_bound <= localtimestamp - $1::bigint * interval '1 second' AND " TARVO_NAMES_A_PARTITION("l")     \
  " AND NOT EXISTS (SELECT 1 FROM tarvo_upload_ledger o WHERE o.status = 'attached' AND o.chunk = l.chunk "     \
  "AND o.upper_bound > localtimestamp - $1::bigint * interval '1 second')"
// Checked one at a time in order, up to the first that is a partition.
constexpr std::string_view kExpiredSql =
    "WITH x AS MATERIALIZED (SELECT l.chunk " TARVO_EXPIRED " ORDER BY l.upper_bound) "
    "SELECT coalesce((SELECT chunk FROM x WHERE " TARVO_IS_PARTITION("x") " LIMIT 1), '')";
constexpr std::string_view kExpiredCountSql = "SELECT count(DISTINCT l.chunk) " TARVO_EXPIRED;
constexpr std::string_view kDropExpiredLedgerSql =
    "WITH e AS (UPDATE tarvo_upload_ledger SET status = 'expired' WHERE status = 'attached' AND chunk = $1 "
    "RETURNING instance_id, lower_bound, upper_bound, records), "
    "m AS (UPDATE tarvo_partition_ledger SET status = 'expired' WHERE action = 'compact' AND status = 'done' "
    "AND partition = $1) "
    "INSERT INTO tarvo_partition_ledger (action, partition, instance_id, lower_bound, upper_bound, files, records, "
    "status, finished_at) SELECT 'retain', $1, min(instance_id), min(lower_bound), max(upper_bound), count(*), "
    "sum(records), 'done', clock_timestamp() FROM e "
    "RETURNING coalesce(instance_id, '') || ' from ' || coalesce(lower_bound::text, '?') || ' to ' || "
    "coalesce(upper_bound::text, '?') || ', ' || files || ' files'";

// $1 a partition of Tarvo's: its instance, and whether it is a partition of
// the archive still.
constexpr std::string_view kPartitionInstanceSql =
    "SELECT coalesce((SELECT instance_id FROM tarvo_upload_ledger WHERE chunk = $1 AND status = 'attached' "
    "LIMIT 1), '')";
constexpr std::string_view kStillAPartitionSql =
    "SELECT (EXISTS (SELECT 1 FROM pg_inherits i WHERE i.inhrelid = to_regclass(quote_ident($1)) "
    "AND i.inhparent = 'metric_archive'::regclass))::text";

#undef TARVO_IS_PARTITION
#undef TARVO_NAMES_A_PARTITION
#undef TARVO_PERIOD_START
#undef TARVO_PERIOD
#undef TARVO_PERIODS_DUE
#undef TARVO_EXPIRED

std::string seconds_text(std::uint32_t minutes) { return std::to_string(static_cast<std::uint64_t>(minutes) * 60); }

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));  // npos - start: the rest
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// A connection for the steps. Their searches' cost estimates grow with the
// ledger and can pass jit_above_cost, though they run in milliseconds: JIT
// compiling one takes longer than running it.
std::expected<LudraClient, TarvoError> connect_for_steps(const std::string& connection) {
  auto client = LudraClient::connect(connection);
  if (!client) return client;
  if (auto r = client->execute("SET jit = off"); !r) return std::unexpected(std::move(r.error()));
  return client;
}

// The lines of kNextPeriodSql / kLateSql: "<ledger id> <partition>".
std::expected<std::vector<Period::File>, TarvoError> parse_files(std::string_view lines) {
  std::vector<Period::File> files;
  if (lines.empty()) return files;
  for (std::string_view line : split(lines, '\n')) {
    const auto blank = line.find(' ');
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(line.data(), line.data() + std::min(blank, line.size()), id);
    if (blank == std::string_view::npos || ec != std::errc() || end != line.data() + blank) {
      return std::unexpected(TarvoError(err::Unmergeable{"the ledger gave the line " + pelk::debug_quote(line)}));
    }
    files.push_back({.ledger_id = id, .partition = std::string(line.substr(blank + 1))});
  }
  return files;
}

// The tables a merge replaces, each once, in order of their first file.
std::vector<std::string> partitions_of(const Period& period) {
  std::vector<std::string> names;
  for (const Period::File& file : period.files) {
    if (std::find(names.begin(), names.end(), file.partition) == names.end()) names.push_back(file.partition);
  }
  return names;
}

std::string describe(const Period& period) {
  if (!period.late_chunk.empty()) {
    return fmt::format("the late chunk {} of instance {}", period.late_chunk, tarvo::quoted(period.instance));
  }
  return fmt::format("the period from {} of instance {}", period.start, tarvo::quoted(period.instance));
}

// The merged table with its bound's constraint and its `started` ledger row,
// in one transaction. Returns (name, ledger id).
std::expected<std::pair<std::string, std::int64_t>, TarvoError> start_merge(LudraClient& client,
                                                                          const UploadSettings& settings,
                                                                          const Period& period) {
  auto bound = chunk_bound(client, period.instance, period.lower, period.upper);
  if (!bound) return fail(bound);
  auto tx = Transaction::begin(client);
  if (!tx) return fail(tx);
  auto merged = create_chunk(client, settings.pelk.table.fields, {}, &*bound);
  if (!merged) return fail(merged);
  const std::string params[] = {*merged,
                                period.instance,
                                render_timestamp(period.lower),
                                render_timestamp(period.upper),
                                text_array_literal(partitions_of(period)),
                                std::to_string(period.files.size()),
                                "0"};
  auto row = client.query_one(std::string(kStartMergeSql), params);
  if (!row) return fail(row);
  auto id = get_i64(*row, 0);
  if (!id) return fail(id);
  if (auto r = tx->commit(); !r) return fail(r);
  return std::pair{std::move(*merged), *id};
}

// Waits `wait`, or less when a stop arrives. False on a stop.
bool nap(std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (stop_requested()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    struct pollfd fds[1] = {{.fd = stop_fd(), .events = POLLIN}};
    (void)::poll(fds, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
  }
}

// Test-only fault point: with TARVO_TEST_EXIT_BEFORE_SWAP set, the process
// ends once the merged table is loaded and logged, before the swap.
void exit_before_swap_when_asked() {
  if (std::getenv("TARVO_TEST_EXIT_BEFORE_SWAP") != nullptr) ::_exit(87);
}

// Under the instance's lock: no partition of the instance was attached
// inside the merge's range since it was planned (ChangedMeanwhile: the
// merge is planned again, with it).
std::expected<void, TarvoError> unchanged_under_lock(LudraClient& client, const Period& period,
                                                     const std::vector<std::string>& replaced) {
  const std::string params[] = {period.instance, render_timestamp(period.lower), render_timestamp(period.upper),
                                text_array_literal(replaced)};
  auto row = client.query_one(std::string(kOverlapsNowSql), params);
  if (!row) return fail(row);
  auto found = get_string(*row, 0);
  if (!found) return fail(found);
  if (found->empty()) return {};
  return std::unexpected(TarvoError(
      err::ChangedMeanwhile{.detail = "partitions attached inside the merge's range since it was planned: " + *found,
                            .chunk = ""}));
}

// The merge in one transaction: fill_merged, then, under the archive's
// lock, the replaced tables dropped and the merged one attached, with the
// ledgers. Returns the rows merged.
std::expected<std::uint64_t, TarvoError> merge_in_transaction(LudraClient& client, const UploadSettings& settings,
                                                              const Period& period, const std::string& merged,
                                                              std::int64_t merge_id, Laps& laps,
                                                              const std::function<void()>& before_swap) {
  const std::vector<std::string> replaced = partitions_of(period);
  auto tables = quoted_names(client, replaced);
  if (!tables) return fail(tables);
  auto name = client.escape_identifier(merged);
  if (!name) return fail(name);
  auto bound = chunk_bound(client, period.instance, period.lower, period.upper);
  if (!bound) return fail(bound);

  auto tx = Transaction::begin(client);
  if (!tx) return fail(tx);
  auto rows = fill_merged(client, settings, period, *tables, merged, laps);
  if (!rows) return rows;
  exit_before_swap_when_asked();
  test_step("merge loaded");
  test_hold("TARVO_TEST_HOLD_BEFORE_SWAP");
  if (before_swap) before_swap();
  if (auto r = lock_patiently(client, ledger::lock_instance_sql(bound->instance), "the instance's lock"); !r) {
    return fail(r);
  }
  if (auto r = unchanged_under_lock(client, period, replaced); !r) return fail(r);
  const std::string listed = joined(*tables, ", ");
  if (auto r = lock_patiently(client, "LOCK TABLE ONLY metric_archive, " + listed + " IN ACCESS EXCLUSIVE MODE",
                              "metric_archive");
      !r) {
    return fail(r);
  }
  laps.mark("lock archive");
  if (auto r = client.execute("DROP TABLE " + listed); !r) return fail(r);
  if (auto r = client.execute(attach_partition_sql(*name, *bound)); !r) {
    // A partition the ledger does not know of (attached by hand, or by a
    // process without the instance's lock): the merge waits, nothing goes.
    if (has_sqlstate(r.error(), sqlstate::kInvalidObjectDefinition)) {
      return std::unexpected(TarvoError(err::ChangedMeanwhile{
          .detail = "a partition overlaps the merged bound: " + error_report(r.error()), .chunk = ""}));
    }
    return fail(r);
  }
  const std::string ledger_params[] = {merged, text_array_literal(replaced)};
  if (auto r = client.execute(std::string(kMergedLedgerSql), ledger_params); !r) return fail(r);
  const std::string replaced_params[] = {text_array_literal(replaced)};
  if (auto r = client.execute(std::string(kReplacedSql), replaced_params); !r) return fail(r);
  const std::string done[] = {std::to_string(merge_id), "done", "", std::to_string(*rows)};
  if (auto r = client.execute(std::string(kFinishSql), done); !r) return fail(r);
  test_step("swap sent");
  if (auto r = tx->commit(); !r) return fail(r);
  test_step("swapped");
  laps.mark("swap");
  return rows;
}

// Drops the merged table `table` unless it is a partition, and ends its
// ledger row with `status`, in one transaction.
std::expected<void, TarvoError> discard_merge(LudraClient& client, std::int64_t id, const std::string& table,
                                              std::string_view status, const std::string& error) {
  auto tx = Transaction::begin(client);
  if (!tx) return fail(tx);
  if (auto r = ledger::drop_unless_partition(client, table); !r) return r;
  const std::string params[] = {std::to_string(id), std::string(status), ledger::storable_text(error), ""};
  if (auto r = client.execute(std::string(kFinishSql), params); !r) return r;
  return tx->commit();
}

// A period (or a late chunk) from the lines, bounds and instance a query gave.
std::expected<Period, TarvoError> period_from(const Row& row, Period period) {
  auto lines = get_string(row, 0);
  if (!lines) return fail(lines);
  auto lower = get_timestamp(row, 1);
  if (!lower) return fail(lower);
  auto upper = get_timestamp(row, 2);
  if (!upper) return fail(upper);
  auto files = parse_files(*lines);
  if (!files) return fail(files);
  period.files = std::move(*files);
  period.lower = *lower;
  period.upper = *upper;
  return period;
}

}  // namespace

std::unexpected<TarvoError> unmergeable(std::string detail) {
  return std::unexpected(TarvoError(err::Unmergeable{std::move(detail)}));
}

// Runs `lock` (LOCK TABLE statements) in the open transaction, each try under
// kLockTry in a savepoint of its own, with back-off between tries (see
// kLockPatience). LockWait when patience runs out; Cancelled on a stop.
std::expected<void, TarvoError> lock_patiently(LudraClient& client, const std::string& lock, std::string_view what) {
  const auto give_up = std::chrono::steady_clock::now() + kLockPatience;
  std::chrono::milliseconds backoff = kFirstBackoff;
  const std::string timeout = fmt::format("SET LOCAL lock_timeout = '{}ms'", kLockTry.count());
  for (;;) {
    if (auto r = client.execute("SAVEPOINT tarvo_lock"); !r) return r;
    auto locked = client.execute(timeout);
    if (locked) locked = client.execute(lock);
    if (locked) {
      // The locks stay until the end of the transaction; the statements that
      // follow wait as the session's setting says.
      if (auto r = client.execute("RELEASE SAVEPOINT tarvo_lock"); !r) return r;
      return client.execute("SET LOCAL lock_timeout TO DEFAULT");
    }
    if (!has_sqlstate(locked.error(), sqlstate::kLockNotAvailable)) return locked;
    if (auto r = client.execute("ROLLBACK TO SAVEPOINT tarvo_lock"); !r) return r;
    if (std::chrono::steady_clock::now() + backoff >= give_up) {
      return std::unexpected(TarvoError(err::LockWait{.what = std::string(what),
                                                      .seconds = static_cast<std::uint64_t>(kLockPatience.count())}));
    }
    if (!nap(backoff)) {
      return std::unexpected(TarvoError(err::Cancelled{.what = lock, .source = nullptr}));
    }
    backoff = std::min(backoff * 2, kMaxBackoff);
  }
}

Schedule Schedule::of(const UploadSettings& settings, bool spaced) {
  return {.period_minutes = settings.compact_period,
          .retention = settings.retention,
          .delay_minutes = settings.compact_delay,
          .spaced = spaced};
}

std::expected<std::optional<Period>, TarvoError> next_period(LudraClient& client, const Schedule& schedule,
                                                             const std::set<std::string>& skip) {
  std::vector<std::string> skip_instances, skip_starts;
  for (const std::string& key : skip) {
    const auto newline = key.find('\n');
    if (newline == std::string::npos) continue;  // a late chunk's key
    skip_instances.push_back(key.substr(0, newline));
    skip_starts.push_back(key.substr(newline + 1));
  }
  const std::string seconds = seconds_text(schedule.period_minutes);
  const std::string params[] = {seconds,
                                schedule.retention ? seconds_text(*schedule.retention) : std::string(),
                                text_array_literal(skip_instances),
                                text_array_literal(skip_starts),
                                seconds_text(schedule.delay_minutes),
                                schedule.spaced ? "t" : "f"};
  auto row = client.query_one(std::string(kNextPeriodSql), params);
  if (!row) return fail(row);
  auto instance = get_string(*row, 3);
  if (!instance) return fail(instance);
  if (instance->empty()) return std::nullopt;
  auto start = get_timestamp(*row, 4);
  if (!start) return fail(start);
  return period_from(*row, Period{.instance = std::move(*instance), .start = render_timestamp(*start)});
}

std::expected<std::optional<Period>, TarvoError> next_late(LudraClient& client, const std::set<std::string>& skip) {
  std::vector<std::string> skipped;
  for (const std::string& key : skip) {
    if (key.find('\n') == std::string::npos) skipped.push_back(key);
  }
  const std::string params[] = {text_array_literal(skipped)};
  auto row = client.query_one(std::string(kLateSql), params);
  if (!row) return fail(row);
  auto instance = get_string(*row, 3);
  if (!instance) return fail(instance);
  if (instance->empty()) return std::nullopt;
  auto chunk = get_string(*row, 4);
  if (!chunk) return fail(chunk);
  auto id = get_i64(*row, 5);
  if (!id) return fail(id);
  return period_from(*row, Period{.instance = std::move(*instance), .late_chunk = std::move(*chunk), .late_id = *id});
}

std::expected<std::string, TarvoError> merge_period(LudraClient& client, const UploadSettings& settings,
                                                    const Period& period, const std::function<void()>& before_swap) {
  const auto started_at = std::chrono::steady_clock::now();
  Laps laps;
  auto started = start_merge(client, settings, period);
  if (!started) return fail(started);
  const std::string merged = started->first;
  const std::int64_t merge_id = started->second;
  laps.mark("create");
  const std::size_t replaced = partitions_of(period).size();
  pelk::log::logf(Level::Debug, kTarget, "Merging {} partitions ({} files) of {} into {}", replaced,
                  period.files.size(), describe(period), merged);

  auto rows = merge_in_transaction(client, settings, period, merged, merge_id, laps, before_swap);
  if (!rows) {
    if (!client.usable()) return fail(rows);  // the next start drops the merged table
    if (auto r = discard_merge(client, merge_id, merged, "failed", error_report(rows.error())); !r) {
      pelk::log::write(Level::Error, kTarget,
                       fmt::format("Unable to drop the merged table {}: {}", merged, error_report(r.error())));
    }
    return fail(rows);
  }
  pelk::log::logf(Level::Info, kTarget, "Merged {} {} ({} files, {} records) of {} into {} in {:.3f} s", replaced,
                  replaced == 1 ? "table" : "partitions", period.files.size(), *rows, describe(period), merged,
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at).count());
  pelk::log::logf(Level::Debug, kTarget, "Merge times of {}: {}", merged, laps.text());
  return merged;
}

void drop_abandoned_merges(LudraClient& client) {
  ledger::sweep_abandoned(client, kAbandonedSql, "abandoned merges", [&client](std::int64_t id, std::string_view rest) {
    const std::string table(rest);  // "<id> <table>"
    if (auto r = discard_merge(client, id, table, "abandoned", "the merge never finished: its connection ended"); !r) {
      if (client.usable()) {
        pelk::log::write(Level::Error, kTarget,
                         fmt::format("Unable to drop the merged table {} of an abandoned merge: {}", table,
                                     error_report(r.error())));
      }
      return false;
    }
    pelk::log::logf(Level::Warn, kTarget, "Dropped the merged table {} of a merge that never finished", table);
    return true;
  });
}

std::expected<std::optional<std::string>, TarvoError> drop_expired_partition(LudraClient& client,
                                                                             std::uint32_t retention) {
  const std::string params[] = {seconds_text(retention)};
  auto row = client.query_one(std::string(kExpiredSql), params);
  if (!row) return fail(row);
  auto partition = get_string(*row, 0);
  if (!partition) return fail(partition);
  if (partition->empty()) return std::nullopt;
  auto name = client.escape_identifier(*partition);
  if (!name) return fail(name);

  const std::string partition_params[] = {*partition};
  auto owner = client.query_one(std::string(kPartitionInstanceSql), partition_params);
  if (!owner) return fail(owner);
  auto instance = get_string(*owner, 0);
  if (!instance) return fail(instance);
  auto quoted_instance = client.escape_literal(*instance);
  if (!quoted_instance) return fail(quoted_instance);

  auto tx = Transaction::begin(client);
  if (!tx) return fail(tx);
  // Under the instance's lock, which a merge's swap takes too: the partition
  // found above may have been merged away meanwhile (its rows live on in the
  // merged partition, which the next search judges on its own).
  if (auto r = lock_patiently(client, ledger::lock_instance_sql(*quoted_instance), "the instance's lock"); !r) {
    return fail(r);
  }
  auto still = client.query_one(std::string(kStillAPartitionSql), partition_params);
  if (!still) return fail(still);
  auto is_partition = get_string(*still, 0);
  if (!is_partition) return fail(is_partition);
  if (*is_partition != "true") return std::nullopt;
  if (auto r = lock_patiently(client, "LOCK TABLE ONLY metric_archive, " + *name + " IN ACCESS EXCLUSIVE MODE",
                              "metric_archive");
      !r) {
    return fail(r);
  }
  if (auto r = client.execute("DROP TABLE " + *name); !r) return fail(r);
  const std::string ledger_params[] = {*partition};
  auto what = client.query_one(std::string(kDropExpiredLedgerSql), ledger_params);
  if (!what) return fail(what);
  auto described = get_string(*what, 0);
  if (!described) return fail(described);
  if (auto r = tx->commit(); !r) return fail(r);
  pelk::log::logf(Level::Info, kTarget, "Dropped partition {} past retention: instance {}", *partition, *described);
  return std::move(*partition);
}

std::expected<WorkLeft, TarvoError> work_left(LudraClient& client, const Schedule& schedule) {
  WorkLeft left;
  if (schedule.period_minutes > 0) {
    const std::string params[] = {seconds_text(schedule.period_minutes),
                                  schedule.retention ? seconds_text(*schedule.retention) : std::string(),
                                  "{}",
                                  "{}",
                                  seconds_text(schedule.delay_minutes),
                                  schedule.spaced ? "t" : "f"};
    auto row = client.query_one(std::string(kPeriodsDueSql), params);
    if (!row) return fail(row);
    auto periods = get_i64(*row, 0);
    if (!periods) return fail(periods);
    left.periods = *periods;
  }
  auto late = client.query_one("SELECT count(*) FROM tarvo_upload_ledger WHERE status = 'late'");
  if (!late) return fail(late);
  auto lates = get_i64(*late, 0);
  if (!lates) return fail(lates);
  left.periods += *lates;
  if (schedule.retention) {
    const std::string params[] = {seconds_text(*schedule.retention)};
    auto row = client.query_one(std::string(kExpiredCountSql), params);
    if (!row) return fail(row);
    auto expired = get_i64(*row, 0);
    if (!expired) return fail(expired);
    left.expired = *expired;
  }
  return left;
}

bool Maintenance::due() const { return !idle_until_ || std::chrono::steady_clock::now() >= *idle_until_; }

std::expected<bool, TarvoError> Maintenance::step(LudraClient& client, const UploadSettings& settings) {
  const bool searched = due();
  idle_until_.reset();
  if (searched) retain_swap(settings);
  auto worked = try_step(client, settings);
  if (!worked || !*worked) {
    end_analyses(client, settings);
    if (!idle_until_) idle_until_ = std::chrono::steady_clock::now() + search_interval_;
    // A merge put off for a shorter time is tried again when its wait ends.
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(put_off_, [now](const auto& entry) { return entry.second.at + std::chrono::hours(1) < now; });
    for (const auto& [key, retry] : put_off_) {
      if (retry.at > now) idle_until_ = std::min(*idle_until_, retry.at);
    }
  }
  return worked;
}

void Maintenance::retain_swap(const UploadSettings& settings) {
  if (!settings.swap_retention || swap_fd_ < 0) return;
  auto removed = directory::remove_older_than(swap_fd_, std::chrono::minutes(*settings.swap_retention));
  if (!removed) {
    pelk::log::write(Level::Warn, kTarget, "Unable to clear old files from tarvo_swap: " + error_report(removed.error()));
  } else if (*removed > 0) {
    pelk::log::logf(Level::Info, kTarget, "Removed {} files older than swap_retention from tarvo_swap", *removed);
  }
}

bool Maintenance::analyze_pending(LudraClient& client, const UploadSettings& settings, bool in_transaction) {
  // After a stop it is left to the next upload pass.
  if (unanalyzed_.empty() || stop_requested()) return true;
  auto sql = statistics::analyze_sql(client, unanalyzed_);
  if (!sql) return true;
  if (!analyzer_ || !analyzer_->usable()) {
    auto side = LudraClient::connect(settings.ludra_connection);
    if (!side) {
      analyzer_.reset();
      if (in_transaction) return false;    // after the commit, then
      client.execute_in_background(*sql);  // the next statement on it waits
      unanalyzed_.clear();
      return true;
    }
    analyzer_.emplace(std::move(*side));
  }
  analyzer_->execute_in_background(*sql);  // after the ANALYZE in hand
  unanalyzed_.clear();
  return true;
}

void Maintenance::end_analyses(LudraClient& client, const UploadSettings& settings) {
  (void)analyze_pending(client, settings, false);
  analyzer_.reset();  // waits for it
}

std::expected<bool, TarvoError> Maintenance::merge_step(LudraClient& client, const UploadSettings& settings,
                                                        const Period& period) {
  // A merged partition this merge replaces needs no statistics.
  const std::vector<std::string> replaced = partitions_of(period);
  if (std::find(replaced.begin(), replaced.end(), unanalyzed_) != replaced.end()) unanalyzed_.clear();
  // The ANALYZE of the partition merged before runs beside this merge's
  // swap, when the server has a processor to spare for it.
  auto merged = merge_period(client, settings, period,
                             [&] { (void)analyze_pending(client, settings, true); });
  (void)analyze_pending(client, settings, false);
  if (merged) {
    put_off_.erase(period.late_chunk.empty() ? period.instance + "\n" + period.start : period.late_chunk);
    metrics::registry().merged();
    unanalyzed_ = *merged;
    count_partitions(client);
    return true;
  }
  const Fault fault = diagnose(merged.error()).fault;
  if (stop_requested() || fault == Fault::kStopped || fault == Fault::kOutage || fault == Fault::kConfig || !client.usable()) {
    return fail(merged);
  }
  // Readers held the archive, a lock timeout, a deadlock, a partition
  // attached meanwhile: planned anew and tried again, after a back-off.
  const std::string key = period.late_chunk.empty() ? period.instance + "\n" + period.start : period.late_chunk;
  if (merged.error().is<err::LockWait>() || fault == Fault::kPassing) {
    const auto wait = put_off(key, merged.error().is<err::ChangedMeanwhile>());
    pelk::log::logf(Level::Warn, kTarget, "The merge of {} is tried again in {} s: {}", describe(period), wait.count(),
                    error_report(merged.error()));
    return true;
  }
  // The merge's own failure: the late chunk and its files' rows stay as they
  // are (its rows are in neither the archive nor the CSV directory
  // otherwise), and so do the partitions; tried again after a longer wait.
  const auto wait = put_off(key, false);
  pelk::log::logf(period.late_chunk.empty() ? Level::Warn : Level::Error, kTarget,
                  "The partitions of {} stay as they are for now, tried again in {} s: {}", describe(period),
                  wait.count(), error_report(merged.error()));
  ++failures_;
  return true;
}

std::chrono::seconds Maintenance::put_off(const std::string& key, bool soon) {
  Retry& retry = put_off_[key];
  const std::chrono::seconds longest = std::max<std::chrono::seconds>(search_interval_, std::chrono::seconds(1));
  retry.wait = soon ? std::chrono::seconds(1)
                    : std::min(longest, std::max(std::chrono::seconds(1), retry.wait * 2));
  retry.at = std::chrono::steady_clock::now() + retry.wait;
  return retry.wait;
}

std::set<std::string> Maintenance::waiting() const {
  std::set<std::string> keys;
  const auto now = std::chrono::steady_clock::now();
  for (const auto& [key, retry] : put_off_) {
    if (retry.at > now) keys.insert(key);
  }
  return keys;
}

std::expected<bool, TarvoError> Maintenance::try_step(LudraClient& client, const UploadSettings& settings) {
  // Rows of large-object columns point at large objects that neither a merge
  // nor a drop of their partition would carry along or remove.
  if (!settings.pelk.output.lob_columns.empty()) {
    if (!warned_lob_) {
      pelk::log::write(Level::Warn, kTarget,
                       "Compaction and retention are off: the table has large-object columns (lob_columns)");
      warned_lob_ = true;
    }
    idle_until_ = std::chrono::steady_clock::time_point::max();
    return false;
  }
  if (settings.retention) {
    auto dropped = drop_expired_partition(client, *settings.retention);
    if (!dropped && dropped.error().is<err::LockWait>()) {
      pelk::log::write(Level::Warn, kTarget, "Retention is tried again later: " + error_report(dropped.error()));
      return false;
    }
    if (!dropped) return fail(dropped);
    if (*dropped) {
      metrics::registry().dropped();
      count_partitions(client);
      return true;
    }
  }
  // A merge copies the described columns: while the archive has others, it
  // waits (the upload pass adds new columns or names the differences).
  auto matches = archive_matches(client, settings.pelk.table.fields, settings.pelk.output.lob_columns);
  if (!matches) return fail(matches);
  if (!*matches) return false;
  const std::set<std::string> skip = waiting();
  auto late = next_late(client, skip);
  if (!late) return fail(late);
  if (*late) {
    if (stop_requested()) return false;
    return merge_step(client, settings, **late);
  }
  if (settings.compact_period > 0) {
    auto period = next_period(client, Schedule::of(settings, spaced_), skip);
    if (!period) return fail(period);
    if (*period) {
      if (stop_requested()) return false;
      return merge_step(client, settings, **period);
    }
  }
  return false;
}

Background::Background(const UploadSettings& settings, std::chrono::seconds search_interval, int swap_fd)
    : settings_(settings), maintenance_(search_interval, true, swap_fd),
      thread_([this](const std::stop_token& stop) { run(stop); }) {}

Background::~Background() = default;  // the jthread asks the thread to stop and joins it

void Background::run(const std::stop_token& stop) {
  std::optional<LudraClient> client;
  const auto ended = [&stop] { return stop.stop_requested() || stop_requested(); };
  std::uint64_t late_seen = ledger::late_marked();
  while (!ended()) {
    if (const std::uint64_t late = ledger::late_marked(); late != late_seen) {
      late_seen = late;
      maintenance_.search_now();
    }
    if (!schema_ready_.load(std::memory_order_acquire) || !maintenance_.due()) {
      // Wakes every second to look for a stop, the schema and late chunks.
      (void)sleep_unless_stopped(stop, std::chrono::seconds(1));
      continue;
    }
    if (!client || !client->usable()) {
      auto connected = connect_for_steps(settings_.ludra_connection);
      if (!connected) {
        if (!ended()) {
          pelk::log::write(Level::Warn, kTarget,
                           "Compaction and retention wait for the next search: " + error_report(connected.error()));
        }
        maintenance_.idle();
        continue;
      }
      client.emplace(std::move(*connected));
    }
    auto worked = maintenance_.step(*client, settings_);
    if (!worked && !ended()) {
      pelk::log::write(Level::Warn, kTarget,
                       "Compaction and retention wait for the next search: " + error_report(worked.error()));
    }
    // Between searches the thread holds no connection.
    if (!worked || !*worked) client.reset();
  }
}

std::expected<void, TarvoError> run_once(const UploadSettings& settings) {
  auto client = connect_for_steps(settings.ludra_connection);
  if (!client) return fail(client);
  if (auto r = create_schema(*client, settings.pelk.table.fields, settings.pelk.output.lob_columns); !r) return r;
  ledger::drop_abandoned(*client);
  drop_abandoned_merges(*client);
  Maintenance maintenance(std::chrono::seconds(0), false);
  while (!stop_requested()) {
    auto worked = maintenance.step(*client, settings);
    if (!worked) {
      if (diagnose(worked.error()).fault == Fault::kStopped && stop_requested()) break;
      return fail(worked);
    }
    if (!*worked) break;
  }
  if (const std::size_t left = maintenance.periods_left(); left != 0 && !stop_requested()) {
    const std::string periods = left == 1 ? "1 period stays as it was" : fmt::format("{} periods stay as they were", left);
    return std::unexpected(TarvoError(err::Unmergeable{.detail = periods + " (the warnings above say why)"}));
  }
  return {};
}

}  // namespace tarvo::compact
