// What an upload leaves behind: its timing line and step metrics, and the
// partitions that still need their statistics.
#include "upload/upload.h"
#include "upload/upload_steps.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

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

double seconds(UploadTimes::Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

std::string timing_line(std::string_view file_name, const UploadTimes& t) {
  // The total is the sum of the eight measured steps, not a wall clock reading, so time spent
  // between steps is not in it. It is added up in clock ticks before the conversion, and may
  // therefore differ in the last digit from the sum of the rounded figures printed.
  const UploadTimes::Duration total =
      t.validation + t.chunk + t.load + t.flush + t.time_range + t.attach_function + t.attach + t.move;
  const double total_s = seconds(total);
  // The rate divides the rows by the summed time: 1000 rows with a total of 0.5 s print as 2000
  // rows/s. With no time measured at all the rate is printed as 0 instead of dividing by zero.
  return fmt::format(
      "Upload times of {}: validation {:.3f} s, chunk {:.3f} s, load {:.3f} s, flush {:.3f} s, time range {:.3f} s, "
      "attach function {:.3f} s, ATTACH {:.3f} s, move {:.3f} s; total {:.3f} s, {} rows, {:.0f} rows/s; "
      "{} pages WAL-logged during the load",
      pelk::debug_quote(file_name), seconds(t.validation), seconds(t.chunk), seconds(t.load), seconds(t.flush),
      seconds(t.time_range), seconds(t.attach_function), seconds(t.attach), seconds(t.move), total_s, t.rows,
      total_s > 0 ? static_cast<double>(t.rows) / total_s : 0.0, t.logged_ahead);
}

void count_step_times(const UploadTimes& times) {
  using metrics::Step;
  metrics::Registry& r = metrics::registry();
  // Only the first pair names its type; the list takes its element type from it and the braced
  // pairs after it convert. A new step in UploadTimes has to be added here and to the total in
  // timing_line, since neither finds it by itself.
  for (const auto& [step, time] : {std::pair{Step::kValidation, times.validation}, {Step::kChunk, times.chunk},
                                   {Step::kLoad, times.load}, {Step::kFlush, times.flush},
                                   {Step::kTimeRange, times.time_range}, {Step::kAttachFunction, times.attach_function},
                                   {Step::kAttach, times.attach}, {Step::kMove, times.move}}) {
    // A duration still at its zero default belongs to a step that did not run, such as the
    // time-range query when the summary gave the range. Leaving it out keeps empty samples from
    // the metrics.
    if (time != UploadTimes::Duration{}) r.step(step, time);
  }
}

void analyze_unanalyzed_chunks(LudraClient& client) {
  // Partitions that ANALYZE leaves without statistics (another role's, which
  // this one may not analyze): named once in a WARN line, then passed over.
  // Main thread only.
  static std::set<std::string> passed_over;
  // Chunks queued for the Analyzer get their statistics from it.
  std::vector<std::string> skipped = statistics::pending_analysis();
  // Both lists end up in one exclusion array. A name found in both does no harm, because the array
  // is only tested for membership.
  skipped.insert(skipped.end(), passed_over.begin(), passed_over.end());
  auto skip = client.escape_literal(text_array_literal(skipped));
  if (!skip) return;
  // The statistics test is below zero because an analyzed empty table has reltuples 0 and must not
  // match. Each run yields one partition, lowest oid first, so a chunk has to drop out of the
  // result before the next one can be found.
  const std::string unanalyzed_sql =
      "SELECT c.relname::text FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid "
      "WHERE i.inhparent = 'metric_archive'::regclass AND c.relkind = 'r' AND c.reltuples < 0 "
      "AND NOT c.relname::text = ANY (" + *skip + "::text[]) ORDER BY c.oid LIMIT 1";
  ledger::handle_each_found(client, unanalyzed_sql, "partitions without statistics", [&](const Rows& found) {
    auto name = get_string(found, 0, 0);
    if (!name) return false;
    const std::string& chunk = *name;
    // The query text is fixed before the search starts, so a chunk added to the set during this
    // call can be found again. Returning false then ends the search instead of analyzing the same
    // chunk endlessly; the next call excludes it in the SQL and reaches the partitions behind it.
    if (passed_over.contains(chunk)) return false;
    auto analyze = statistics::analyze_sql(client, chunk);
    auto analyzed = analyze ? client.execute(*analyze) : std::expected<void, TarvoError>(fail(analyze));
    if (!analyzed) {
      if (client.usable()) {
        log_line(pelk::log::Level::Error,
                 fmt::format("Unable to analyze chunk {}: {}", chunk, error_report(analyzed.error())));
      }
      return false;
    }
    const std::string params[] = {chunk};
    // ANALYZE without the needed privilege only warns and still succeeds, so its result proves
    // nothing. Reading reltuples back tells whether statistics were really written.
    auto row = client.query_one("SELECT (reltuples < 0)::text FROM pg_class WHERE oid = $1::VARCHAR::REGCLASS", params);
    auto still = row ? get_string(*row, 0) : std::expected<std::string, TarvoError>(fail(row));
    if (!still) return false;
    // The cast to text in the query spells the boolean out as true or false, where the plain
    // output form would be t or f.
    if (*still == "true") {
      log_line(pelk::log::Level::Warn,
               fmt::format("Chunk {} has no statistics after ANALYZE (another role owns it, and Tarvo's role may not "
                           "analyze it): passed over from now on; its owner can run ANALYZE on it",
                           chunk));
      // The set lives as long as the process, so the warning comes once per chunk and a restart
      // tries the chunk again.
      passed_over.insert(chunk);
      return true;
    }
    log_line(pelk::log::Level::Info, "Analyzed chunk " + chunk + ", which its upload left without statistics");
    return true;
  });
}

}  // namespace tarvo
