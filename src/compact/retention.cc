// Retention: the oldest partition past `retention` dropped with its ledger
// rows, one per transaction.
#include "compact/compact.h"
#include "compact/ledger_sql.h"
#include "compact/merge_steps.h"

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

}  // namespace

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

}  // namespace tarvo::compact
