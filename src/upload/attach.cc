// The ATTACH of a loaded chunk: the attach function, the bound, and, with
// the ledger, the instance's lock, the late rows' way, and the commit.
#include "upload/upload.h"
#include "upload/upload_steps.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "server/data_directory.h"
#include "server/fault.h"
#include "server/ledger.h"
#include "server/transaction.h"
#include "server/log_ahead.h"
#include "base/beside.h"
#include "base/test_hold.h"
#include "base/notify.h"
#include "base/stop.h"
#include "base/metrics.h"
#include "pelk/loader.h"
#include "pelk/log.h"
#include "server/schema.h"
#include "server/statistics.h"

namespace tarvo {
namespace {

// Takes the instance's lock for the rest of the transaction and makes sure
// that none of `digests` is held by a chunk: the decision and the ATTACH
// under one lock, which every change of the instance's partitions takes.
std::expected<void, TarvoError> attach_under_lock(LudraClient& client, std::string_view instance_id,
                                                  std::span<const std::string> digests) {
  if (auto r = ledger::lock_instance(client, instance_id); !r) return r;
  test_hold("TARVO_TEST_HOLD_IN_ATTACH");
  if (digests.empty()) return {};
  auto holder = ledger::held_under_lock(client, digests);
  if (!holder) return fail(holder);
  if (holder->empty()) return {};
  return std::unexpected(TarvoError(
      err::ChangedMeanwhile{.detail = "the content was attached meanwhile, in chunk " + *holder, .chunk = *holder}));
}

// Late rows that lie within one partition of Tarvo's are inserted into it,
// in the open transaction under the instance's lock: they cost about what
// they weigh and are queryable at once, where a merge would rewrite the
// partition. Returns that partition, or nullopt when the rows are not all
// within one such partition (no partition for some of them, several, or one
// the ledger does not know of) or the partition is being merged: nothing
// was inserted then, and compaction merges the chunk.
//
// A merge locks the tables it replaces against writers before it reads them
// (so it reads every row inserted before) and takes the instance's lock
// only at its swap: the insert, which holds that lock, waits for a
// partition's lock at most kLateInsertLockWait, so that neither waits for
// the other.
constexpr std::string_view kLateInsertLockWait = "SET LOCAL lock_timeout = '500ms'";
std::expected<std::optional<std::string>, TarvoError> insert_late_rows(LudraClient& client, const std::string& chunk,
                                                                       std::span<const pelk::FieldDescription> fields) {
  if (fields.empty()) return std::nullopt;
  auto columns = quoted_columns(client, fields);
  if (!columns) return fail(columns);
  const std::string listed = fmt::format("{}", fmt::join(*columns, ", "));
  if (auto r = client.execute("SAVEPOINT tarvo_late"); !r) return fail(r);
  if (auto r = client.execute(std::string(kLateInsertLockWait)); !r) return fail(r);
  auto row = client.query_one(
      "WITH i AS (INSERT INTO metric_archive (" + listed + ") SELECT " + listed + " FROM " + chunk +
      " RETURNING tableoid) SELECT coalesce((SELECT p.relname::text FROM pg_class p WHERE p.oid = (SELECT min(tableoid) "
      "FROM i) AND (SELECT count(DISTINCT tableoid) FROM i) = 1 AND EXISTS (SELECT 1 FROM tarvo_upload_ledger l "
      "WHERE l.status = 'attached' AND l.chunk = p.relname::text)), '')");
  if (!row && !has_sqlstate(row.error(), sqlstate::kCheckViolation) &&
      !has_sqlstate(row.error(), sqlstate::kLockNotAvailable)) {
    return fail(row);
  }
  std::string partition;
  if (row) {
    auto name = get_string(*row, 0);
    if (!name) return fail(name);
    partition = std::move(*name);
  }
  if (partition.empty()) {
    if (auto back = client.execute("ROLLBACK TO SAVEPOINT tarvo_late"); !back) return fail(back);
    return std::nullopt;
  }
  if (auto r = client.execute("RELEASE SAVEPOINT tarvo_late"); !r) return fail(r);
  if (auto r = client.execute("SET LOCAL lock_timeout TO DEFAULT"); !r) return fail(r);
  if (auto r = client.execute("DROP TABLE " + chunk); !r) return fail(r);
  return partition;
}

}  // namespace

namespace {

// The earliest and latest metric_dt of the chunk `name` (quoted), read from
// its rows.
std::expected<TimeRange, TarvoError> rows_time_range(LudraClient& client, const std::string& name) {
  auto row = client.query_one(time_range_sql(name));
  if (!row) return fail(row);
  auto earliest = get_timestamp(*row, 0);
  if (!earliest) return fail(earliest);
  auto latest = get_timestamp(*row, 1);
  if (!latest) return fail(latest);
  return TimeRange{.earliest = *earliest, .latest = *latest};
}

// One chunk's ATTACH with its ledger rows, in the open transaction.
struct RecordedAttach {
  std::string_view chunk;
  const std::string& name;  // quoted
  std::string_view instance_id;
  const AttachLedger& ledger;
  std::string lower;  // the bound, rendered
  std::string upper;
};

// After the ATTACH refused rows that overlap partitions of the instance
// (`refused`, rolled back to its savepoint): rows within one partition of
// Tarvo's are inserted into it; otherwise a group of files fails with
// `refused` (uploaded again file by file: each attached, inserted or merged
// on its own, which costs less than a merge of the group with them), and
// one file's chunk stays loaded for compaction to merge with them (ledger.h,
// `late`).
std::expected<void, TarvoError> place_overlapping_rows(LudraClient& client, const RecordedAttach& a,
                                                       TarvoError refused) {
  auto into = insert_late_rows(client, a.name, a.ledger.columns);
  if (!into) return fail(into);
  if (*into) {
    if (auto r = ledger::inserted(client, a.ledger.ledger_ids, a.lower, a.upper, **into, a.chunk); !r) return r;
    pelk::log::logf(pelk::log::Level::Info, "tarvo", "The rows of chunk {} lie within partition {} of instance {}: "
                    "they are inserted into it", a.chunk, **into, tarvo::quoted(a.instance_id));
    return {};
  }
  if (a.ledger.ledger_ids.size() > 1) return std::unexpected(std::move(refused));
  if (auto late = ledger::late(client, a.ledger.ledger_ids, a.lower, a.upper); !late) return late;
  pelk::log::logf(pelk::log::Level::Info, "tarvo", "The rows of chunk {} overlap partitions of instance {}: it is "
                  "merged with them", a.chunk, tarvo::quoted(a.instance_id));
  return {};
}

// Under the instance's lock: the ATTACH (`attach_sql`) and the ledger rows
// that record it, then the ledger's before_commit.
std::expected<void, TarvoError> attach_recorded(LudraClient& client, const RecordedAttach& a,
                                                const std::string& attach_sql) {
  if (auto r = attach_under_lock(client, a.instance_id, a.ledger.digests); !r) return r;
  if (a.ledger.late_on_overlap) {
    if (auto r = client.execute("SAVEPOINT tarvo_attach"); !r) return r;
  }
  if (auto r = client.execute(attach_sql); !r) {
    if (!a.ledger.late_on_overlap || !has_sqlstate(r.error(), sqlstate::kInvalidObjectDefinition)) return r;
    if (auto back = client.execute("ROLLBACK TO SAVEPOINT tarvo_attach"); !back) return back;
    if (auto placed = place_overlapping_rows(client, a, std::move(r.error())); !placed) return placed;
  } else if (auto attached = ledger::attached(client, a.ledger.ledger_ids, a.lower, a.upper); !attached) {
    if (has_sqlstate(attached.error(), sqlstate::kUniqueViolation)) {
      return std::unexpected(TarvoError(err::ChangedMeanwhile{
          .detail = "the upload ledger holds the content as attached already", .chunk = ""}));
    }
    return attached;
  }
  if (a.ledger.before_commit) return a.ledger.before_commit();
  return {};
}

}  // namespace

std::expected<void, TarvoError> attach_chunk(LudraClient& client, std::string_view chunk,
                                             std::string_view instance_id, const AttachOptions& options) {
  UploadTimes unused;
  UploadTimes& steps = options.times != nullptr ? *options.times : unused;
  auto name = client.escape_identifier(chunk);
  if (!name) return fail(name);
  if (auto instance = client.escape_literal(instance_id); !instance) return fail(instance);

  // With the ledger, the function runs in the ATTACH's transaction: one
  // commit (and WAL flush) less per chunk, and large objects it creates never
  // outlive a chunk that is not attached.
  std::optional<Transaction> tx;
  if (options.ledger != nullptr) {
    auto begun = Transaction::begin(client);
    if (!begun) return fail(begun);
    tx.emplace(std::move(*begun));
  }
  // The function reads the chunk first: it WAL-logs every page before any
  // read prunes (and so logs) it.
  Stopwatch clock;
  if (auto r = call_attach_function(client, chunk, options.lob); !r) return r;
  steps.attach_function = clock.lap();

  TimeRange bounds;
  if (options.range) {
    bounds = *options.range;
  } else {
    auto read = rows_time_range(client, *name);
    if (!read) return fail(read);
    bounds = *read;
    steps.time_range = clock.lap();
  }
  auto bound = chunk_bound(client, instance_id, bounds.earliest, upper_bound_after(bounds.latest));
  if (!bound) return fail(bound);
  const std::string attach_sql = attach_partition_sql(*name, *bound);
  if (options.ledger == nullptr) {
    auto r = client.execute(attach_sql);
    steps.attach = clock.lap();
    return r;
  }
  const RecordedAttach recorded{.chunk = chunk, .name = *name, .instance_id = instance_id, .ledger = *options.ledger,
                                .lower = render_timestamp(bounds.earliest),
                                .upper = render_timestamp(upper_bound_after(bounds.latest))};
  if (auto r = attach_recorded(client, recorded, attach_sql); !r) return r;
  test_step("attach sent");
  auto committed = tx->commit();
  steps.attach = clock.lap();
  return committed;
}

}  // namespace tarvo
