// Retention: the oldest partition past `retention` dropped with its ledger
// rows, one per transaction.
#include "compact/compact.h"
#include "compact/ledger_sql.h"
#include "compact/merge_steps.h"

#include <span>

#include <fmt/format.h>

#include "pelk/log.h"
#include "server/ledger.h"
#include "server/transaction.h"

namespace tarvo::compact {
namespace {

using pelk::log::Level;

// Checked one at a time in order, up to the first that is a partition.
constexpr std::string_view kExpiredSql =
    "WITH x AS MATERIALIZED (SELECT l.chunk " TARVO_EXPIRED " ORDER BY l.upper_bound) "
    "SELECT coalesce((SELECT chunk FROM x WHERE " TARVO_IS_PARTITION("x") " LIMIT 1), '')";
constexpr std::string_view kDropExpiredLedgerSql =
    "WITH e AS (UPDATE tarvo_upload_ledger SET status = 'expired' WHERE status = 'attached' AND chunk = $1 "
    "RETURNING instance_id, lower_bound, upper_bound, records), "
    "m AS (UPDATE tarvo_partition_ledger SET status = 'expired' WHERE action = 'compact' AND status = 'done' "
    "AND partition = $1) "
    "INSERT INTO tarvo_partition_ledger (action, partition, instance_id, lower_bound, upper_bound, files, records, "
    "status, finished_at) SELECT 'retain', $1, min(instance_id), min(lower_bound), max(upper_bound), count(*), "
    "sum(records), 'done', clock_timestamp() FROM e "
    "RETURNING coalesce(instance_id, ''), coalesce(lower_bound::text, '?'), coalesce(upper_bound::text, '?'), files";

// $1 a partition of Tarvo's: its instance, and whether it is a partition of
// the archive still.
constexpr std::string_view kPartitionInstanceSql =
    "SELECT coalesce((SELECT instance_id FROM tarvo_upload_ledger WHERE chunk = $1 AND status = 'attached' "
    "LIMIT 1), '')";
constexpr std::string_view kStillAPartitionSql =
    "SELECT (EXISTS (SELECT 1 FROM pg_inherits i WHERE i.inhrelid = to_regclass(quote_ident($1)) "
    "AND i.inhparent = 'metric_archive'::regclass))::text";

// The text in the one row that `sql` gives.
std::expected<std::string, TarvoError> query_text(LudraClient& client, std::string_view sql,
                                                  std::span<const std::string> params) {
  auto row = client.query_one(std::string(sql), params);
  if (!row) return fail(row);
  return get_string(*row, 0);
}

// The ledger rows of the dropped `partition` ended, and a `retain` row for
// it; returns them as the INFO line tells: "<instance> from <lower> to
// <upper>, <n> files".
std::expected<std::string, TarvoError> retire_in_ledger(LudraClient& client, const std::string& partition) {
  const std::string params[] = {partition};
  auto row = client.query_one(std::string(kDropExpiredLedgerSql), params);
  if (!row) return fail(row);
  auto instance = get_string(*row, 0);
  if (!instance) return fail(instance);
  auto lower = get_string(*row, 1);
  if (!lower) return fail(lower);
  auto upper = get_string(*row, 2);
  if (!upper) return fail(upper);
  auto files = get_i64(*row, 3);
  if (!files) return fail(files);
  return fmt::format("{} from {} to {}, {} files", *instance, *lower, *upper, *files);
}

}  // namespace

std::expected<std::optional<std::string>, TarvoError> drop_expired_partition(LudraClient& client,
                                                                             std::uint32_t retention) {
  const std::string params[] = {seconds_text(retention)};
  auto partition = query_text(client, kExpiredSql, params);
  if (!partition) return fail(partition);
  if (partition->empty()) return std::nullopt;
  auto name = client.escape_identifier(*partition);
  if (!name) return fail(name);
  const std::string partition_params[] = {*partition};
  auto instance = query_text(client, kPartitionInstanceSql, partition_params);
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
  auto still = query_text(client, kStillAPartitionSql, partition_params);
  if (!still) return fail(still);
  if (*still != "true") return std::nullopt;
  if (auto r = lock_patiently(client, "LOCK TABLE ONLY metric_archive, " + *name + " IN ACCESS EXCLUSIVE MODE",
                              "metric_archive");
      !r) {
    return fail(r);
  }
  if (auto r = client.execute("DROP TABLE " + *name); !r) return fail(r);
  auto described = retire_in_ledger(client, *partition);
  if (!described) return fail(described);
  if (auto r = tx->commit(); !r) return fail(r);
  pelk::log::logf(Level::Info, kTarget, "Dropped partition {} past retention: instance {}", *partition, *described);
  return std::move(*partition);
}

}  // namespace tarvo::compact
