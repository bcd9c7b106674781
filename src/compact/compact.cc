#include "compact/compact.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "server/fault.h"
#include "server/ledger.h"
#include "server/log_ahead.h"
#include "base/notify.h"
#include "base/metrics.h"
#include "pelk/loader.h"
#include "pelk/log.h"
#include "server/schema.h"
#include "base/stop.h"
#include "upload/upload.h"

namespace tarvo::compact {
namespace {

namespace fs = std::filesystem;
using pelk::log::Level;
constexpr std::string_view kTarget = "tarvo";

// Long enough for readers' short statements, short enough that uploads queued
// behind the swap's locks are not held up long; a timeout leaves the period
// for a later step.
constexpr std::string_view kSwapLockTimeout = "SET LOCAL lock_timeout = '5s'";

constexpr std::array<std::string_view, 6> kCreateStatements = {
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

// A ledger row's chunk is a partition of the archive now.
#define TARVO_IS_PARTITION(alias)                                                          \
  "EXISTS (SELECT 1 FROM pg_inherits i WHERE i.inhrelid = to_regclass(quote_ident(" alias \
  ".chunk)) AND i.inhparent = 'metric_archive'::regclass)"
// The start of the period of `l.lower_bound`, and a period's length ($1: seconds).
#define TARVO_PERIOD_START \
  "timestamp '1970-01-01' + floor(extract(epoch FROM l.lower_bound) / $1::bigint) * $1::bigint * interval '1 second'"
#define TARVO_PERIOD "$1::bigint * interval '1 second'"

// $1 period seconds, $2 retention seconds or '', $3 / $4 skipped instances /
// period starts. Unmerged chunks lying wholly in one closed period, grouped;
// a group is work when it has two chunks (not two files: an upload group's
// files share one) or a merged partition beside it.
#define TARVO_PERIODS_DUE                                                                                       \
  "WITH c AS (SELECT l.instance_id AS instance, l.chunk, l.upper_bound AS hi, " TARVO_PERIOD_START " AS p0 "             \
  "FROM tarvo_upload_ledger l WHERE l.status = 'attached' AND l.loaded_into IS NULL "                              \
  "AND l.instance_id IS NOT NULL AND " TARVO_IS_PARTITION("l") "), "                                               \
  "g AS (SELECT instance, p0, count(DISTINCT chunk) AS n FROM c WHERE hi <= p0 + " TARVO_PERIOD                                 \
  " AND p0 + " TARVO_PERIOD " <= localtimestamp "                                                                  \
  "AND (NULLIF($2, '') IS NULL OR p0 + " TARVO_PERIOD " > localtimestamp - NULLIF($2, '')::bigint * interval '1 second') " \
  "AND NOT EXISTS (SELECT 1 FROM unnest($3::text[], $4::timestamp[]) s(i, t) WHERE s.i = c.instance "              \
  "AND s.t = c.p0) GROUP BY instance, p0), "                                                                       \
  "due AS (SELECT instance, p0 FROM g WHERE n >= 2 OR EXISTS (SELECT 1 FROM tarvo_upload_ledger l "                \
  "WHERE l.status = 'attached' AND l.loaded_into IS NOT NULL AND l.instance_id = g.instance "                      \
  "AND l.lower_bound >= g.p0 AND l.upper_bound <= g.p0 + " TARVO_PERIOD " AND " TARVO_IS_PARTITION("l") ")) "
constexpr std::string_view kNextPeriodSql =
    TARVO_PERIODS_DUE ", w AS (SELECT * FROM due ORDER BY p0, instance LIMIT 1) "
    "SELECT coalesce((SELECT instance FROM w), ''), coalesce((SELECT p0 FROM w), timestamp '2000-01-01')";
// The same parameters: how many periods are due.
constexpr std::string_view kPeriodsDueSql = TARVO_PERIODS_DUE " SELECT count(*) FROM due";

// $1 period seconds, $2 instance, $3 period start: the period's files, one
// line each: id, partition, size, digest, records, name in hex.
constexpr std::string_view kPeriodFilesSql =
    "SELECT coalesce(string_agg(l.id || ' ' || l.chunk || ' ' || coalesce(l.file_size, -1) || ' ' || "
    "coalesce(l.digest, '-') || ' ' || coalesce(l.records, -1) || ' ' || "
    "encode(convert_to(l.file_name, 'UTF8'), 'hex'), E'\\n' ORDER BY l.lower_bound, l.id), ''), "
    "coalesce(min(l.lower_bound), $3::timestamp), coalesce(max(l.upper_bound), $3::timestamp) "
    "FROM tarvo_upload_ledger l WHERE l.status = 'attached' AND l.instance_id = $2 "
    "AND l.lower_bound >= $3::timestamp AND l.upper_bound <= $3::timestamp + " TARVO_PERIOD
    " AND " TARVO_IS_PARTITION("l");

constexpr std::string_view kStartMergeSql =
    "INSERT INTO tarvo_partition_ledger (action, partition, instance_id, lower_bound, upper_bound, replaced, files, "
    "records, status, backend_pid, backend_start) VALUES ('compact', $1, $2, $3::timestamp, $4::timestamp, "
    "$5::text[], $6::bigint, $7::bigint, 'started', pg_backend_pid(), "
    "(SELECT backend_start FROM pg_stat_activity WHERE pid = pg_backend_pid())) RETURNING id";

constexpr std::string_view kMergedLedgerSql =
    "UPDATE tarvo_upload_ledger SET loaded_into = coalesce(loaded_into, chunk), chunk = $1 "
    "WHERE status = 'attached' AND id = ANY($2::bigint[])";
constexpr std::string_view kReplacedSql =
    "UPDATE tarvo_partition_ledger SET status = 'replaced', finished_at = clock_timestamp() "
    "WHERE status = 'done' AND partition = ANY($1::text[])";
constexpr std::string_view kFinishSql =
    "UPDATE tarvo_partition_ledger SET status = $2, error = NULLIF($3, ''), finished_at = clock_timestamp() "
    "WHERE id = $1::bigint";

constexpr std::string_view kAbandonedSql =
    "SELECT coalesce((SELECT p.id || ' ' || p.partition FROM tarvo_partition_ledger p WHERE p.status = 'started' "
    "AND NOT EXISTS (SELECT 1 FROM pg_stat_activity a WHERE a.pid = p.backend_pid "
    "AND a.backend_start IS NOT DISTINCT FROM p.backend_start) ORDER BY p.id LIMIT 1), '')";


// $1 retention seconds: the oldest of Tarvo's partitions wholly before the
// cutoff, with its instance, bounds, files and records.
#define TARVO_EXPIRED                                                                                        \
  "FROM tarvo_upload_ledger l WHERE l.status = 'attached' "                                                     \
  "AND l.upper_bound <= localtimestamp - $1::bigint * interval '1 second' AND " TARVO_IS_PARTITION("l")          \
  " AND NOT EXISTS (SELECT 1 FROM tarvo_upload_ledger o WHERE o.status = 'attached' AND o.chunk = l.chunk "     \
  "AND o.upper_bound > localtimestamp - $1::bigint * interval '1 second')"
constexpr std::string_view kExpiredSql =
    "WITH x AS (SELECT l.chunk " TARVO_EXPIRED " ORDER BY l.upper_bound LIMIT 1) "
    "SELECT coalesce((SELECT chunk FROM x), '')";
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

#undef TARVO_IS_PARTITION
#undef TARVO_PERIOD_START
#undef TARVO_PERIOD
#undef TARVO_PERIODS_DUE
#undef TARVO_EXPIRED

template <class T>
std::unexpected<TarvoError> fail(std::expected<T, TarvoError>& r) {
  return std::unexpected(std::move(r.error()));
}

std::unexpected<TarvoError> unmergeable(std::string detail) {
  return std::unexpected(TarvoError(err::Unmergeable{std::move(detail)}));
}

std::string seconds_text(std::uint32_t minutes) { return std::to_string(static_cast<std::uint64_t>(minutes) * 60); }

std::int64_t pg_micros(const Timestamp& t) {
  constexpr std::int64_t kPgEpoch = 946684800;  // 2000-01-01 in Unix seconds
  return (t.seconds - kPgEpoch) * 1'000'000 + t.nanos / 1000;
}

std::string from_hex(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// One line of kPeriodFilesSql.
Period::File parse_file(std::string_view line) {
  const auto f = split(line, ' ');
  const auto number = [](std::string_view s) { return std::stoll(std::string(s)); };
  return {.ledger_id = number(f.at(0)),
          .partition = std::string(f.at(1)),
          .name = from_hex(f.at(5)),
          .size = static_cast<std::uint64_t>(number(f.at(2))),
          .digest = std::string(f.at(3)),
          .records = static_cast<std::uint64_t>(number(f.at(4)))};
}

// The partitions of the period, each once, in order of their first file.
std::vector<std::string> partitions_of(const Period& period) {
  std::vector<std::string> names;
  for (const Period::File& file : period.files) {
    if (std::find(names.begin(), names.end(), file.partition) == names.end()) names.push_back(file.partition);
  }
  return names;
}

std::string describe(const Period& period) {
  return fmt::format("the period from {} of instance {}", period.start, tarvo::quoted(period.instance));
}

// The file of the ledger row in `swap_dir`: NAME, or NAME.1, NAME.2, ... (a
// name taken when it was moved), the first of the recorded size. Whether it
// is the file uploaded shows its digest, taken while it is loaded.
std::expected<pelk::InputFile, TarvoError> open_swapped(const fs::path& swap_dir, const Period::File& file) {
  for (unsigned n = 0;; ++n) {
    const fs::path path = swap_dir / (n == 0 ? file.name : fmt::format("{}.{}", file.name, n));
    auto identity = pelk::identity_at(path);
    if (!identity) break;
    if (identity->size != file.size) continue;
    auto opened = pelk::InputFile::open(path);
    if (opened && opened->opened().size == file.size) return std::move(*opened);
  }
  return unmergeable(fmt::format("{} (ledger row {}, {} bytes) is not in {}", tarvo::quoted(file.name),
                                 file.ledger_id, file.size, tarvo::quoted(swap_dir.string())));
}

// Where a merge's time went, step by step.
class Laps {
 public:
  void mark(std::string_view step) {
    const auto now = std::chrono::steady_clock::now();
    text_ += fmt::format("{}{} {:.3f} s", text_.empty() ? "" : ", ", step,
                         std::chrono::duration<double>(now - std::exchange(last_, now)).count());
  }
  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  std::string text_;
};

// The merged partition's bound, quoted: from the earliest row to one
// microsecond past the latest.
std::expected<ChunkBound, TarvoError> period_bound(LudraClient& client, const Period& period) {
  auto instance = client.escape_literal(period.instance);
  if (!instance) return fail(instance);
  auto lower = client.escape_literal(render_timestamp(period.lower));
  if (!lower) return fail(lower);
  auto upper = client.escape_literal(render_timestamp(period.upper));
  if (!upper) return fail(upper);
  return ChunkBound{.instance = std::move(*instance), .lower = std::move(*lower), .upper = std::move(*upper)};
}

// The merged table with its bound's constraint and its `started` ledger row,
// in one transaction. Returns (name, ledger id).
std::expected<std::pair<std::string, std::int64_t>, TarvoError> start_merge(LudraClient& client,
                                                                          const UploadSettings& settings,
                                                                          const Period& period) {
  auto bound = period_bound(client, period);
  if (!bound) return fail(bound);
  std::uint64_t records = 0;
  for (const Period::File& file : period.files) records += file.records;

  auto tx = ledger::Transaction::begin(client);
  if (!tx) return fail(tx);
  auto merged = create_chunk(client, settings.pelk.table.fields, {}, &*bound);
  if (!merged) return fail(merged);
  const std::string params[] = {*merged,
                                period.instance,
                                render_timestamp(period.lower),
                                render_timestamp(period.upper),
                                text_array_literal(partitions_of(period)),
                                std::to_string(period.files.size()),
                                std::to_string(records)};
  auto row = client.query_one(std::string(kStartMergeSql), params);
  if (!row) return fail(row);
  auto id = get_i64(*row, 0);
  if (!id) return fail(id);
  if (auto r = tx->commit(); !r) return fail(r);
  return std::pair{std::move(*merged), *id};
}

// Loads every file into `merged` and checks that the loader read the files
// the ledger recorded, and rows that fit the merged table's bound.
std::expected<void, TarvoError> load_merged(LudraClient& client, UploadSettings& settings,
                                            std::span<const pelk::InputFile> files, const Period& period,
                                            const std::string& merged) {
  pelk::Config& config = settings.pelk;
  auto relation = point_loader_at(client, merged, config);
  if (!relation) return fail(relation);

  std::vector<const pelk::InputFile*> inputs;
  for (const pelk::InputFile& file : files) inputs.push_back(&file);
  pelk::DelayedMessages messages;
  pelk::LoadStats stats;
  stats.summarise = summary_columns(config.table.fields);
  pelk::WrittenBlocks written;
  stats.written = &written;
  LogAhead ahead(client, merged, written);
  auto loaded = pelk::load(config, inputs, fs::path(settings.data_directory) / relation->directory, messages, stats);
  auto logged_ahead = ahead.stop();
  for (const std::string& text : messages.take()) pelk::log::write(Level::Warn, kTarget, text);
  if (!loaded) return std::unexpected(TarvoError(err::PelkInsert{pelk::box(std::move(loaded.error()))}));
  if (!logged_ahead) return fail(logged_ahead);

  std::uint64_t records = 0;
  for (std::size_t i = 0; i < period.files.size(); ++i) {
    const Period::File& file = period.files[i];
    records += file.records;
    if (i >= stats.inputs.size() || stats.inputs[i].digest != file.digest || stats.inputs[i].bytes != file.size) {
      return unmergeable(fmt::format("{} in tarvo_swap is not the file uploaded (its digest differs from the "
                                     "ledger's {})",
                                     tarvo::quoted(file.name), file.digest));
    }
  }
  if (stats.records != records) {
    return unmergeable(fmt::format("the files hold {} records, the ledger says {}", stats.records, records));
  }
  const auto& rows = stats.rows;
  if (!rows.one_instance || rows.instance != period.instance || !rows.earliest || !rows.latest ||
      *rows.earliest < pg_micros(period.lower) || *rows.latest >= pg_micros(period.upper)) {
    return unmergeable("the files hold rows outside the partitions' bounds");
  }
  return {};
}

// Test-only fault point: with TARVO_TEST_EXIT_BEFORE_SWAP set, the process
// ends once the merged table is loaded and logged, before the swap.
void exit_before_swap_when_asked() {
  if (std::getenv("TARVO_TEST_EXIT_BEFORE_SWAP") != nullptr) ::_exit(87);
}

// Checks that the merged table holds as many rows as the partitions it
// replaces, then swaps it in: one transaction.
std::expected<void, TarvoError> swap_in(LudraClient& client, const Period& period, const std::string& merged,
                                        std::int64_t merge_id, Laps& laps) {
  auto name = client.escape_identifier(merged);
  if (!name) return fail(name);
  const std::vector<std::string> replaced = partitions_of(period);
  std::string counted = "SELECT (SELECT count(*) FROM " + *name + ")::text || ' ' || (0";
  std::string drop = "DROP TABLE ";
  for (std::size_t i = 0; i < replaced.size(); ++i) {
    auto old = client.escape_identifier(replaced[i]);
    if (!old) return fail(old);
    counted += " + (SELECT count(*) FROM " + *old + ")";
    drop += (i ? ", " : "") + *old;
  }
  auto row = client.query_one(counted + ")::text");
  if (!row) return fail(row);
  auto counts = get_string(*row, 0);
  if (!counts) return fail(counts);
  const auto both = split(*counts, ' ');
  if (both.size() != 2 || both[0] != both[1]) {
    return unmergeable(fmt::format("the merged table holds {} rows, the partitions it replaces {}", both.at(0),
                                   both.size() > 1 ? both[1] : "?"));
  }
  laps.mark("row count");
  exit_before_swap_when_asked();

  auto bound = period_bound(client, period);
  if (!bound) return fail(bound);
  std::string ids = "{";
  for (const Period::File& file : period.files) ids += (ids.size() > 1 ? "," : "") + std::to_string(file.ledger_id);
  ids += "}";

  auto tx = ledger::Transaction::begin(client);
  if (!tx) return fail(tx);
  if (auto r = client.execute(std::string(kSwapLockTimeout)); !r) return r;
  if (auto r = client.execute(drop); !r) return r;
  if (auto r = client.execute(attach_partition_sql(*name, bound->instance, bound->lower, bound->upper)); !r) {
    return r;
  }
  const std::string ledger_params[] = {merged, ids};
  if (auto r = client.execute(std::string(kMergedLedgerSql), ledger_params); !r) return r;
  const std::string replaced_params[] = {text_array_literal(replaced)};
  if (auto r = client.execute(std::string(kReplacedSql), replaced_params); !r) return r;
  const std::string done[] = {std::to_string(merge_id), "done", ""};
  if (auto r = client.execute(std::string(kFinishSql), done); !r) return r;
  auto committed = tx->commit();
  laps.mark("swap");
  return committed;
}

// Drops the merged table `table` unless it is a partition, and ends its
// ledger row with `status`, in one transaction.
std::expected<void, TarvoError> discard_merge(LudraClient& client, std::int64_t id, const std::string& table,
                                              std::string_view status, const std::string& error) {
  auto tx = ledger::Transaction::begin(client);
  if (!tx) return fail(tx);
  if (auto r = ledger::drop_unless_partition(client, table); !r) return r;
  const std::string params[] = {std::to_string(id), std::string(status), ledger::storable_text(error)};
  if (auto r = client.execute(std::string(kFinishSql), params); !r) return r;
  return tx->commit();
}

}  // namespace

std::span<const std::string_view> create_statements() { return kCreateStatements; }

std::expected<std::optional<Period>, TarvoError> next_period(LudraClient& client, std::uint32_t period_minutes,
                                                             const std::optional<std::uint32_t>& retention,
                                                             const std::set<std::string>& skip) {
  std::vector<std::string> skip_instances, skip_starts;
  for (const std::string& key : skip) {
    const auto newline = key.find('\n');
    skip_instances.push_back(key.substr(0, newline));
    skip_starts.push_back(key.substr(newline + 1));
  }
  const std::string seconds = seconds_text(period_minutes);
  const std::string params[] = {seconds, retention ? seconds_text(*retention) : std::string(),
                                text_array_literal(skip_instances), text_array_literal(skip_starts)};
  auto row = client.query_one(std::string(kNextPeriodSql), params);
  if (!row) return fail(row);
  auto instance = get_string(*row, 0);
  if (!instance) return fail(instance);
  if (instance->empty()) return std::nullopt;
  auto start = get_timestamp(*row, 1);
  if (!start) return fail(start);

  Period period{.instance = std::move(*instance), .start = render_timestamp(*start)};
  const std::string file_params[] = {seconds, period.instance, period.start};
  auto files = client.query_one(std::string(kPeriodFilesSql), file_params);
  if (!files) return fail(files);
  auto lines = get_string(*files, 0);
  if (!lines) return fail(lines);
  auto lower = get_timestamp(*files, 1);
  if (!lower) return fail(lower);
  auto upper = get_timestamp(*files, 2);
  if (!upper) return fail(upper);
  period.lower = *lower;
  period.upper = *upper;
  if (!lines->empty()) {
    for (std::string_view line : split(*lines, '\n')) period.files.push_back(parse_file(line));
  }
  return period;
}

std::expected<std::string, TarvoError> merge_period(LudraClient& client, UploadSettings& settings,
                                                    const fs::path& swap_dir, const Period& period) {
  const auto started_at = std::chrono::steady_clock::now();
  Laps laps;
  // Local work that ends on its own, like an upload: the watchdog keeps pinging.
  const notify::FileInHand in_hand("merge of " + describe(period));
  std::vector<pelk::InputFile> files;
  for (const Period::File& file : period.files) {
    if (file.digest == "-") return unmergeable(tarvo::quoted(file.name) + " has no digest in the ledger");
    auto opened = open_swapped(swap_dir, file);
    if (!opened) return fail(opened);
    files.push_back(std::move(*opened));
  }
  laps.mark("open files");
  auto started = start_merge(client, settings, period);
  if (!started) return fail(started);
  const std::string merged = started->first;
  const std::int64_t merge_id = started->second;
  laps.mark("create");
  pelk::log::logf(Level::Debug, kTarget, "Merging {} partitions ({} files) of {} into {}", partitions_of(period).size(),
                  period.files.size(), describe(period), merged);

  auto done = [&]() -> std::expected<void, TarvoError> {
    if (auto r = load_merged(client, settings, files, period, merged); !r) return r;
    laps.mark("load");
    const std::string params[] = {merged};
    if (auto r = client.execute("select ludra_attach_pelk_data($1::VARCHAR::REGCLASS)", params); !r) return r;
    laps.mark("attach function");
    // Before the swap: the merged partition takes the place of partitions
    // whose statistics the planner has.
    auto analyze = analyze_sql(client, merged);
    if (!analyze) return std::unexpected(std::move(analyze.error()));
    if (auto r = client.execute(*analyze); !r) return r;
    laps.mark("analyze");
    return swap_in(client, period, merged, merge_id, laps);
  }();
  if (!done) {
    if (!client.usable()) return fail(done);  // the next start drops the merged table
    if (auto r = discard_merge(client, merge_id, merged, "failed", error_report(done.error())); !r) {
      pelk::log::write(Level::Error, kTarget,
                       fmt::format("Unable to drop the merged table {}: {}", merged, error_report(r.error())));
    }
    return fail(done);
  }
  std::uint64_t records = 0;
  for (const Period::File& file : period.files) records += file.records;
  pelk::log::logf(Level::Info, kTarget, "Merged {} partitions ({} files, {} records) of {} into {} in {:.3f} s",
                  partitions_of(period).size(), period.files.size(), records, describe(period), merged,
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at).count());
  pelk::log::logf(Level::Debug, kTarget, "Merge times of {}: {}", merged, laps.text());
  return merged;
}

void drop_abandoned_merges(LudraClient& client) {
  ledger::handle_each_found(client, kAbandonedSql, "abandoned merges", [&client](const std::string& found) {
    // "<id> <table>"
    const auto blank = found.find(' ');
    const std::int64_t id = std::stoll(found.substr(0, blank));
    const std::string table = found.substr(blank + 1);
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

  auto tx = ledger::Transaction::begin(client);
  if (!tx) return fail(tx);
  if (auto r = client.execute(std::string(kSwapLockTimeout)); !r) return fail(r);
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

std::expected<WorkLeft, TarvoError> work_left(LudraClient& client, std::uint32_t period_minutes,
                                             const std::optional<std::uint32_t>& retention) {
  WorkLeft left;
  if (period_minutes > 0) {
    const std::string params[] = {seconds_text(period_minutes), retention ? seconds_text(*retention) : std::string(),
                                  "{}", "{}"};
    auto row = client.query_one(std::string(kPeriodsDueSql), params);
    if (!row) return fail(row);
    auto periods = get_i64(*row, 0);
    if (!periods) return fail(periods);
    left.periods = *periods;
  }
  if (retention) {
    const std::string params[] = {seconds_text(*retention)};
    auto row = client.query_one(std::string(kExpiredCountSql), params);
    if (!row) return fail(row);
    auto expired = get_i64(*row, 0);
    if (!expired) return fail(expired);
    left.expired = *expired;
  }
  return left;
}

bool Maintenance::due() const { return !idle_until_ || std::chrono::steady_clock::now() >= *idle_until_; }

std::expected<bool, TarvoError> Maintenance::step(UploadSettings& settings, const fs::path& swap_dir) {
  auto client = LudraClient::connect(settings.ludra_connection);
  if (!client) {
    idle_until_ = std::chrono::steady_clock::now() + search_interval_;
    return fail(client);
  }
  return step(*client, settings, swap_dir);
}

std::expected<bool, TarvoError> Maintenance::step(LudraClient& client, UploadSettings& settings,
                                                  const fs::path& swap_dir) {
  idle_until_.reset();
  auto worked = try_step(client, settings, swap_dir);
  if (!worked || !*worked) {
    if (!idle_until_) idle_until_ = std::chrono::steady_clock::now() + search_interval_;
  }
  return worked;
}

std::expected<bool, TarvoError> Maintenance::try_step(LudraClient& client, UploadSettings& settings,
                                                      const fs::path& swap_dir) {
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
    if (!dropped) return fail(dropped);
    if (*dropped) {
      metrics::registry().dropped();
      count_partitions(client);
      return true;
    }
  }
  if (settings.compact_period > 0) {
    auto period = next_period(client, settings.compact_period, settings.retention, failed_);
    if (!period) return fail(period);
    if (*period) {
      if (stop_requested()) return false;
      auto merged = merge_period(client, settings, swap_dir, **period);
      if (!merged) {
        const Fault fault = diagnose(merged.error()).fault;
        if (fault == Fault::kStopped || fault == Fault::kOutage || fault == Fault::kConfig || !client.usable()) {
          return fail(merged);
        }
        // A lock timeout, a deadlock: the period is tried again by the next search.
        if (fault == Fault::kPassing) {
          pelk::log::logf(Level::Warn, kTarget, "The merge of {} is tried again later: {}", describe(**period),
                          error_report(merged.error()));
          ++put_off_;
          return false;
        }
        pelk::log::logf(Level::Warn, kTarget, "The partitions of {} stay as they are: {}", describe(**period),
                        error_report(merged.error()));
        failed_.insert((*period)->instance + "\n" + (*period)->start);
      } else {
        metrics::registry().merged();
        count_partitions(client);
      }
      return true;
    }
  }
  return false;
}

std::expected<void, TarvoError> run_once(UploadSettings& settings, const fs::path& swap_dir) {
  auto client = LudraClient::connect(settings.ludra_connection);
  if (!client) return fail(client);
  if (auto r = create_schema(*client, settings.pelk.table.fields, settings.pelk.output.lob_columns); !r) return r;
  ledger::drop_abandoned(*client);
  drop_abandoned_merges(*client);
  Maintenance maintenance(std::chrono::seconds(0));
  while (!stop_requested()) {
    auto worked = maintenance.step(*client, settings, swap_dir);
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
