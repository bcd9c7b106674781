// What is due: the searches for the next period, the next late chunk, and
// the work left.
#include "compact/compact.h"
#include "compact/ledger_sql.h"
#include "compact/merge_steps.h"

#include <string>
#include <vector>

#include "pelk/log.h"

namespace tarvo::compact {
namespace {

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
// The first due period's files, a row each in time order: ledger id and
// partition, the earliest and latest bound of them all, the period's
// instance and start. No row when none is due; a due period without a file
// that is a partition still has one row (id 0, partition '').
constexpr std::string_view kNextPeriodSql =
    TARVO_PERIODS_DUE ", w AS (SELECT * FROM due ORDER BY p0, instance LIMIT 1), "
    "f AS (SELECT l.id, l.chunk, l.lower_bound, l.upper_bound FROM tarvo_upload_ledger l, w "
    "WHERE l.status = 'attached' AND l.instance_id = w.instance AND l.lower_bound >= w.p0 "
    "AND l.upper_bound <= w.p0 + " TARVO_PERIOD " AND " TARVO_IS_PARTITION("l") ") "
    "SELECT coalesce(f.id, 0), coalesce(f.chunk, ''), "
    "coalesce(min(f.lower_bound) OVER (), timestamp '2000-01-01'), "
    "coalesce(max(f.upper_bound) OVER (), timestamp '2000-01-01'), w.instance, w.p0 "
    "FROM w LEFT JOIN f ON true ORDER BY f.lower_bound, f.id";
// The same parameters: how many periods are due.
constexpr std::string_view kPeriodsDueSql = TARVO_PERIODS_DUE " SELECT count(*) FROM due";

// The oldest late chunk (ledger.h; every file row of it) and the partitions
// of Tarvo's that its rows overlap: rows as kNextPeriodSql's, then the
// instance ('' when the late chunk has none), the late chunk and its ledger
// row. No row when no chunk is late.
constexpr std::string_view kLateSql =
    "WITH late AS (SELECT id, chunk, instance_id, lower_bound, upper_bound FROM tarvo_upload_ledger "
    "WHERE status = 'late' AND NOT chunk = ANY($1::text[]) AND to_regclass(quote_ident(chunk)) IS NOT NULL "
    "ORDER BY id LIMIT 1), "
    "parts AS (SELECT l.chunk, min(l.lower_bound) AS lo, max(l.upper_bound) AS hi FROM tarvo_upload_ledger l, late "
    "WHERE l.status = 'attached' AND l.instance_id = late.instance_id AND " TARVO_NAMES_A_PARTITION("l")
    " GROUP BY l.chunk), "
    "hit AS (SELECT p.chunk FROM parts p, late WHERE p.lo < late.upper_bound AND p.hi > late.lower_bound "
    "AND " TARVO_IS_PARTITION("p") ") "
    "SELECT l.id, l.chunk, coalesce(min(l.lower_bound) OVER (), timestamp '2000-01-01'), "
    "coalesce(max(l.upper_bound) OVER (), timestamp '2000-01-01'), coalesce(late.instance_id, ''), late.chunk, late.id "
    "FROM late, tarvo_upload_ledger l "
    "WHERE (l.status = 'late' AND l.chunk = late.chunk) OR (l.status = 'attached' AND l.chunk IN (SELECT chunk FROM hit)) "
    "ORDER BY l.lower_bound, l.id";
constexpr std::string_view kExpiredCountSql = "SELECT count(DISTINCT l.chunk) " TARVO_EXPIRED;

#undef TARVO_PERIOD_START
#undef TARVO_PERIOD
#undef TARVO_PERIODS_DUE

// The parameters of TARVO_PERIODS_DUE, skipping the periods named by
// `skip_instances` and `skip_starts` (text array literals).
std::vector<std::string> due_params(const Schedule& schedule, std::string skip_instances, std::string skip_starts) {
  return {seconds_text(schedule.period_minutes),
          schedule.retention ? seconds_text(*schedule.retention) : std::string(),
          std::move(skip_instances),
          std::move(skip_starts),
          seconds_text(schedule.delay_minutes),
          schedule.spaced ? "t" : "f"};
}

// A period (or a late chunk) from the rows of kNextPeriodSql or kLateSql.
std::expected<Period, TarvoError> period_from(const Rows& rows, Period period) {
  auto lower = get_timestamp(rows, 0, 2);
  if (!lower) return fail(lower);
  auto upper = get_timestamp(rows, 0, 3);
  if (!upper) return fail(upper);
  for (std::size_t row = 0; row < rows.size(); ++row) {
    auto partition = get_string(rows, row, 1);
    if (!partition) return fail(partition);
    if (partition->empty()) continue;  // a due period without a file that is a partition
    auto id = get_i64(rows, row, 0);
    if (!id) return fail(id);
    period.files.push_back({.ledger_id = *id, .partition = std::move(*partition)});
  }
  period.lower = *lower;
  period.upper = *upper;
  return period;
}

// The rows a search for the next merge found, and their instance.
struct Found {
  Rows rows;
  std::string instance;
};

// Runs the search `sql` (kNextPeriodSql or kLateSql); nullopt when it finds
// nothing due: no row, or no instance.
std::expected<std::optional<Found>, TarvoError> search(LudraClient& client, std::string_view sql,
                                                      std::span<const std::string> params) {
  auto rows = client.query_rows(std::string(sql), params);
  if (!rows) return fail(rows);
  if (rows->empty()) return std::nullopt;
  auto instance = get_string(*rows, 0, 4);
  if (!instance) return fail(instance);
  if (instance->empty()) return std::nullopt;
  return Found{.rows = std::move(*rows), .instance = std::move(*instance)};
}

// A failed search's error, or nothing found.
std::expected<std::optional<Period>, TarvoError> fail_or_none(const std::expected<std::optional<Found>, TarvoError>& found) {
  if (!found) return std::unexpected(found.error());
  return std::nullopt;
}

}  // namespace

std::string seconds_text(std::uint32_t minutes) { return std::to_string(static_cast<std::uint64_t>(minutes) * 60); }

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
  const std::vector<std::string> params =
      due_params(schedule, text_array_literal(skip_instances), text_array_literal(skip_starts));
  auto found = search(client, kNextPeriodSql, params);
  if (!found || !*found) return fail_or_none(found);
  auto start = get_timestamp((*found)->rows, 0, 5);
  if (!start) return fail(start);
  return period_from((*found)->rows, Period{.instance = std::move((*found)->instance), .start = render_timestamp(*start)});
}

std::expected<std::optional<Period>, TarvoError> next_late(LudraClient& client, const std::set<std::string>& skip) {
  std::vector<std::string> skipped;
  for (const std::string& key : skip) {
    if (key.find('\n') == std::string::npos) skipped.push_back(key);
  }
  const std::string params[] = {text_array_literal(skipped)};
  auto found = search(client, kLateSql, params);
  if (!found || !*found) return fail_or_none(found);
  const Rows& rows = (*found)->rows;
  auto chunk = get_string(rows, 0, 5);
  if (!chunk) return fail(chunk);
  auto id = get_i64(rows, 0, 6);
  if (!id) return fail(id);
  return period_from(rows, Period{.instance = std::move((*found)->instance), .late_chunk = std::move(*chunk), .late_id = *id});
}

std::expected<WorkLeft, TarvoError> work_left(LudraClient& client, const Schedule& schedule) {
  WorkLeft left;
  if (schedule.period_minutes > 0) {
    const std::vector<std::string> params = due_params(schedule, "{}", "{}");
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

}  // namespace tarvo::compact
