#include "compact/merge_steps.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "server/chunk.h"
#include "server/data_directory.h"
#include "server/fault.h"
#include "server/ledger.h"
#include "server/log_ahead.h"
#include "base/metrics.h"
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

// How the COPY puts the rows in time order.
enum class RowOrder {
  // The tables' ranges do not overlap and `tables` lists them in time order
  // (the partitions of one instance: ATTACH refuses overlaps): each table
  // is sorted on its own and the tables follow one another. For a day of
  // 200 partitions of 500 rows the server's work for the COPY is a quarter
  // less than with one sort of their union, and the first rows come once
  // the first table is sorted, not the last.
  kTableAfterTable,
  // Ranges may overlap (a late chunk among them): one sort of the union.
  kSortAll,
};

// COPY of the replaced tables' rows, in time order, in the server's binary
// form of the table description's columns. kTableAfterTable relies on the
// UNION ALL's Append reading its branches one after another, in the order
// written, which holds for a plan without parallel workers (the session
// settings of copy_rows); the reader checks the order (require_ascending).
std::expected<std::string, TarvoError> copy_sql(const LudraClient& client, std::span<const pelk::FieldDescription> fields,
                                                const std::vector<std::string>& tables, RowOrder order) {
  auto columns = quoted_columns(client, fields);
  if (!columns) return fail(columns);
  // xml's binary send form is re-serialised (a declaration is dropped): its
  // text form is the value as stored.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].type.kind == pelk::PgKind::Xml) (*columns)[i] += "::text";
  }
  std::vector<std::string> selects;
  const std::string select = "SELECT " + joined(*columns, ", ") + " FROM ";
  if (order == RowOrder::kTableAfterTable) {
    for (const std::string& table : tables) selects.push_back("(" + select + table + " ORDER BY metric_dt)");
    return "COPY (" + joined(selects, " UNION ALL ") + ") TO STDOUT (FORMAT binary)";
  }
  for (const std::string& table : tables) selects.push_back(select + table);
  return "COPY (" + joined(selects, " UNION ALL ") + " ORDER BY metric_dt) TO STDOUT (FORMAT binary)";
}

// For the COPY, in the merge's transaction: sorts in memory (one sort of
// the union, or a table merged before), and no parallel workers, whose
// Parallel Append would interleave the tables.
constexpr std::string_view kCopySettingsSql =
    "SELECT set_config('work_mem', '64MB', true), set_config('max_parallel_workers_per_gather', '0', true)";

// Reads the COPY to its end (the reader stops at the trailer, or the loader
// before it), so that the connection can go on; the COPY's own result.
std::expected<void, TarvoError> finish_copy(LudraClient& client) {
  for (;;) {
    auto piece = client.copy_data();
    if (!piece) return fail(piece);
    if (!*piece) return {};
  }
}

// The server counts the merged table's rows: every row it sent is there,
// or nothing is swapped.
std::expected<void, TarvoError> check_server_rows(LudraClient& client, const std::string& merged,
                                                  std::uint64_t read) {
  auto name = client.escape_identifier(merged);
  if (!name) return fail(name);
  auto row = client.query_one("SELECT count(*) FROM " + *name);
  if (!row) return fail(row);
  auto held = get_i64(*row, 0);
  if (!held) return fail(held);
  if (*held == static_cast<std::int64_t>(read)) return {};
  return unmergeable(fmt::format("the merged table holds {} rows of the {} read", *held, read));
}

// The rows of `tables` (locked against writers) into the merged table's
// relation files, the pages WAL-logged as they are written over a
// connection of their own, which then calls the attach function. Returns
// the loader's figures.
std::expected<pelk::LoadStats, TarvoError> copy_rows(LudraClient& client, const UploadSettings& settings,
                                                     const std::vector<std::string>& tables, RowOrder order,
                                                     const std::string& merged, Laps& laps) {
  const auto time_column = summary_columns(settings.pelk.table.fields).time;
  if (!time_column) return unmergeable("the table has no column metric_dt");
  // The server sets up the logging connection while it plans the COPY.
  Beside<std::expected<LudraClient, TarvoError>> connecting(
      [connection = settings.ludra_connection] { return LudraClient::connect(connection); });
  auto relation = point_loader_at(client, merged);
  if (!relation) return fail(relation);
  const pelk::Config config = relation->config_for(settings.pelk);  // the merged table's own
  auto sql = copy_sql(client, config.table.fields, tables, order);
  if (!sql) return fail(sql);
  if (auto r = client.execute(std::string(kCopySettingsSql)); !r) return fail(r);
  if (auto r = client.copy_out(*sql); !r) return fail(r);
  laps.mark("start copy");
  auto side = connecting.take();
  if (!side) {
    (void)finish_copy(client);  // the COPY's end, so that the connection can go on
    return fail(side);
  }

  std::optional<TarvoError> pull_error;
  pelk::copy_binary::Reader reader(
      [&]() -> std::expected<std::optional<std::span<const char>>, std::string> {
        auto piece = client.copy_data();
        if (piece) return *piece;
        std::string text = piece.error().message();
        pull_error = std::move(piece.error());
        return std::unexpected(std::move(text));
      },
      config.table.fields.size());
  reader.require_ascending(*time_column);
  pelk::DelayedMessages messages;
  pelk::LoadStats stats;
  stats.summarise = summary_columns(config.table.fields);
  stats.stop = [] { return stop_requested(); };
  pelk::WrittenBlocks written;
  stats.written = &written;
  LogAhead ahead(*side, merged, written);
  auto loaded = pelk::load(config, reader, fs::path(settings.data_directory) / relation->relation.directory, messages, stats);
  auto logged_ahead = ahead.stop();
  // A record the loader passed over (too large, say) would be lost by the
  // swap: the merge fails before it, and the partitions stay.
  const std::vector<std::string> passed_over = messages.take();
  for (const std::string& text : passed_over) pelk::log::write(Level::Warn, kTarget, text);
  if (pull_error) return std::unexpected(std::move(*pull_error));
  if (!passed_over.empty()) {
    (void)finish_copy(client);
    return unmergeable(fmt::format("the loader did not write every row it read ({} warnings above)", passed_over.size()));
  }
  auto finished = finish_copy(client);
  if (!loaded) return std::unexpected(TarvoError(err::PelkInsert{pelk::box(std::move(loaded.error()))}));
  if (!finished) return fail(finished);

  if (!logged_ahead) return fail(logged_ahead);
  // Pages the server does not see would be attached as an empty partition.
  const pelk::BlockCounts blocks{.table = written.table.load(), .toast = written.toast.load()};
  if (auto r = check_server_blocks(client, merged, blocks); !r) return fail(r);
  if (auto r = check_server_rows(client, merged, reader.tuples()); !r) return fail(r);
  laps.mark("copy and load");
  // On the connection that logged the pages ahead: the extension remembers
  // per session how far it logged, so that the function logs only the pages
  // written after the last of those calls. On `client` it would log every
  // page a second time (as much WAL again as the merged table).
  if (auto r = call_attach_function(*side, merged, std::nullopt); !r) return fail(r);
  laps.mark("attach function");
  return stats;
}

// A failure of the direct writer over rows the server holds (a value it
// cannot carry, a row it passed over, a count that differs), on a
// connection whose transaction goes on: the server copies the rows itself.
bool carried_otherwise(const TarvoError& error, LudraClient& client) {
  if (stop_requested() || !client.usable()) return false;
  return error.is<err::PelkInsert>() || error.is<err::Unmergeable>();
}

// The rows of `tables` into `merged` by INSERT … SELECT, in time order.
// TRUNCATE first gives the merged table a new, empty relation file: what the
// direct writer left in the old one is never read, and goes at the commit.
std::expected<std::uint64_t, TarvoError> insert_rows(LudraClient& client,
                                                     std::span<const pelk::FieldDescription> fields,
                                                     const std::vector<std::string>& tables,
                                                     const std::string& merged) {
  auto name = client.escape_identifier(merged);
  if (!name) return fail(name);
  auto columns = quoted_columns(client, fields);
  if (!columns) return fail(columns);
  const std::string listed = joined(*columns, ", ");
  std::vector<std::string> selects;
  for (const std::string& table : tables) selects.push_back("SELECT " + listed + " FROM " + table);
  if (auto r = client.execute("TRUNCATE " + *name); !r) return fail(r);
  auto row = client.query_one("WITH i AS (INSERT INTO " + *name + " (" + listed + ") " +
                              joined(selects, " UNION ALL ") + " ORDER BY metric_dt RETURNING 1) SELECT count(*) FROM i");
  if (!row) return fail(row);
  auto rows = get_i64(*row, 0);
  if (!rows) return fail(rows);
  return static_cast<std::uint64_t>(*rows);
}

}  // namespace

// "a", "b" of the replaced tables, quoted.
std::expected<std::vector<std::string>, TarvoError> quoted_names(LudraClient& client,
                                                                 const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& name : names) {
    auto q = client.escape_identifier(name);
    if (!q) return fail(q);
    out.push_back(std::move(*q));
  }
  return out;
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  return fmt::format("{}", fmt::join(items, separator));
}

// Inside the merge's transaction: the rows of the replaced tables (locked
// against writers, readers go on) copied into the merged table, whose pages
// the server is seen to hold, and WAL-logged. Returns the rows.
std::expected<std::uint64_t, TarvoError> fill_merged(LudraClient& client, const UploadSettings& settings,
                                                     const Period& period, const std::vector<std::string>& tables,
                                                     const std::string& merged, Laps& laps) {
  if (auto r = lock_patiently(client, "LOCK TABLE " + joined(tables, ", ") + " IN SHARE MODE",
                              "the partitions to merge");
      !r) {
    return fail(r);
  }
  laps.mark("lock partitions");
  const RowOrder order = period.late_chunk.empty() ? RowOrder::kTableAfterTable : RowOrder::kSortAll;
  auto stats = copy_rows(client, settings, tables, order, merged, laps);
  if (!stats && carried_otherwise(stats.error(), client)) {
    pelk::log::logf(Level::Info, kTarget, "Merging into {} row by row on the server: {}", merged,
                    error_report(stats.error()));
    return insert_rows(client, settings.pelk.table.fields, tables, merged);
  }
  if (!stats) return fail(stats);
  const auto& rows = stats->rows;
  if (stats->records != 0 && (!rows.one_instance || rows.instance != period.instance)) {
    return unmergeable("the copied rows are not all of instance " + tarvo::quoted(period.instance));
  }
  return stats->records;
}

}  // namespace tarvo::compact
