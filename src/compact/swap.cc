// A merge from its start to its swap: the merged table and its ledger row,
// the load (copy.cc), the swap under the instance's and the archive's locks,
// and the sweep of merges that never finished.
#include "compact/compact.h"
#include "compact/ledger_sql.h"
#include "compact/merge_steps.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "base/stop.h"
#include "base/test_hold.h"
#include "pelk/log.h"
#include "server/chunk.h"
#include "server/fault.h"
#include "server/ledger.h"
#include "server/transaction.h"

namespace tarvo::compact {
namespace {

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

// Under the instance's lock before a swap: Tarvo's partitions of instance
// $1 whose files' bounds together overlap $2 .. $3, other than the tables
// the merge replaces ($4), a row each, by name.
constexpr std::string_view kOverlapsNowSql =
    "SELECT p.chunk FROM (SELECT l.chunk FROM tarvo_upload_ledger l "
    "WHERE l.status = 'attached' AND l.instance_id = $1 GROUP BY l.chunk "
    "HAVING min(l.lower_bound) < $3::timestamp AND max(l.upper_bound) > $2::timestamp) p "
    "WHERE NOT p.chunk = ANY($4::text[]) AND " TARVO_IS_PARTITION("p") " ORDER BY p.chunk";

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
    "SELECT p.id, p.partition FROM tarvo_partition_ledger p WHERE p.status = 'started' "
    "AND NOT EXISTS (SELECT 1 FROM pg_stat_activity a WHERE a.pid = p.backend_pid "
    "AND a.backend_start IS NOT DISTINCT FROM p.backend_start) ORDER BY p.id LIMIT 1";

// The merged table and its ledger row.
struct MergedTable {
  std::string name;
  std::int64_t ledger_id = 0;
};

// The merged table with its bound's constraint and its `started` ledger row,
// in one transaction.
std::expected<MergedTable, TarvoError> start_merge(LudraClient& client,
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
  return MergedTable{.name = std::move(*merged), .ledger_id = *id};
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
  auto rows = client.query_rows(std::string(kOverlapsNowSql), params);
  if (!rows) return fail(rows);
  if (rows->empty()) return {};
  std::vector<std::string> found;
  for (std::size_t row = 0; row < rows->size(); ++row) {
    auto chunk = get_string(*rows, row, 0);
    if (!chunk) return fail(chunk);
    found.push_back(std::move(*chunk));
  }
  return std::unexpected(TarvoError(err::ChangedMeanwhile{
      .detail = "partitions attached inside the merge's range since it was planned: " + joined(found, " "),
      .chunk = ""}));
}

// The merged table `name` (quoted) attached for `bound`. A partition the
// ledger does not know of (attached by hand, or by a process without the
// instance's lock) overlapping it: ChangedMeanwhile, the merge waits and
// nothing goes.
std::expected<void, TarvoError> attach_merged(LudraClient& client, const std::string& name, const ChunkBound& bound) {
  auto r = client.execute(attach_partition_sql(name, bound));
  if (!r && has_sqlstate(r.error(), sqlstate::kInvalidObjectDefinition)) {
    return std::unexpected(TarvoError(err::ChangedMeanwhile{
        .detail = "a partition overlaps the merged bound: " + error_report(r.error()), .chunk = ""}));
  }
  return r;
}

// The ledgers of the swap: the files of the `replaced` tables now in the
// merged one, the merges that made them replaced, this merge done with `rows`.
std::expected<void, TarvoError> record_merge(LudraClient& client, const MergedTable& table,
                                             const std::vector<std::string>& replaced, std::uint64_t rows) {
  const std::string ledger_params[] = {table.name, text_array_literal(replaced)};
  if (auto r = client.execute(std::string(kMergedLedgerSql), ledger_params); !r) return r;
  const std::string replaced_params[] = {text_array_literal(replaced)};
  if (auto r = client.execute(std::string(kReplacedSql), replaced_params); !r) return r;
  const std::string done[] = {std::to_string(table.ledger_id), "done", "", std::to_string(rows)};
  return client.execute(std::string(kFinishSql), done);
}

// The merge in one transaction: fill_merged, then, under the archive's
// lock, the replaced tables dropped and the merged one attached, with the
// ledgers. Returns the rows merged.
std::expected<std::uint64_t, TarvoError> merge_in_transaction(LudraClient& client, const UploadSettings& settings,
                                                              const Period& period, const MergedTable& table,
                                                              Laps& laps, const std::function<void()>& before_swap) {
  const std::string& merged = table.name;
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
  if (auto r = attach_merged(client, *name, *bound); !r) return fail(r);
  if (auto r = record_merge(client, table, replaced, *rows); !r) return fail(r);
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

}  // namespace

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

std::expected<std::string, TarvoError> merge_period(LudraClient& client, const UploadSettings& settings,
                                                    const Period& period, const std::function<void()>& before_swap) {
  const auto started_at = std::chrono::steady_clock::now();
  Laps laps;
  auto started = start_merge(client, settings, period);
  if (!started) return fail(started);
  const std::string merged = started->name;
  const std::int64_t merge_id = started->ledger_id;
  laps.mark("create");
  const std::size_t replaced = partitions_of(period).size();
  pelk::log::logf(Level::Debug, kTarget, "Merging {} partitions ({} files) of {} into {}", replaced,
                  period.files.size(), describe(period), merged);

  auto rows = merge_in_transaction(client, settings, period, *started, laps, before_swap);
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
  ledger::sweep_abandoned(client, kAbandonedSql, "abandoned merges", [&client](std::int64_t id, const Rows& found) {
    auto partition = get_string(found, 0, 1);
    if (!partition) return false;
    const std::string& table = *partition;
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

}  // namespace tarvo::compact
