#include "upload/upload.h"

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

constexpr std::string_view kTarget = "tarvo";

void log_line(pelk::log::Level level, std::string_view message) { pelk::log::write(level, kTarget, message); }

// The load's delayed messages (records dropped as too large, large objects
// that could not be stored) are logged as warnings, whatever the outcome.
// Returns the loader's figures; its facts of the rows are those of `summarise`.
// Several files are loaded as one input into the one chunk, each file's
// bytes and digest taken as it is read.
std::expected<pelk::LoadStats, TarvoError> run_loader(const pelk::Config& config,
                                                      std::span<const pelk::InputFile* const> files,
                                                      const std::filesystem::path& output_dir,
                                                      const pelk::csv::SummaryColumns& summarise, UploadTimes& times,
                                                      pelk::WrittenBlocks* written,
                                                      std::span<InLoadValidation* const> in_load) {
  pelk::DelayedMessages messages;
  pelk::LoadStats stats;
  // The final fsync runs beside the statements that follow (load_and_attach).
  stats.sync = false;
  stats.summarise = summarise;
  stats.validate = std::ranges::any_of(in_load, [](const InLoadValidation* v) { return v != nullptr; });
  stats.written = written;
  // A stop ends the load between hand-overs: the chunk is dropped and the
  // file stays for the next start, within a second or so whatever its size.
  stats.stop = [] { return stop_requested(); };
  const auto start = std::chrono::steady_clock::now();
  auto loaded = files.size() == 1 ? pelk::load(config, *files.front(), output_dir, messages, stats)
                                  : pelk::load(config, files, output_dir, messages, stats);
  times.load = std::chrono::steady_clock::now() - start;
  times.rows = stats.records;
  for (const std::string& text : messages.take()) log_line(pelk::log::Level::Warn, text);
  // What the validation of each file validated in the load found.
  bool invalid = false;
  bool otherwise = false;
  std::vector<const pelk::csv::FileCheck*> valid;
  for (std::size_t i = 0; i < in_load.size() && i < stats.checks.size(); ++i) {
    pelk::csv::FileCheck& check = stats.checks[i];
    if (in_load[i] == nullptr || !check.complete) continue;
    if (!check.read_as_validation) {
      in_load[i]->read_otherwise = true;
      otherwise = true;
    } else if (check.problems.count() != 0) {
      in_load[i]->failed = pelk::csv::ValidationError(check.problems.count());
      in_load[i]->problems = std::move(check.problems);
      invalid = true;
    } else {
      valid.push_back(&check);
    }
  }
  // That each file is valid, as the validation pass says; not yet when the
  // files are uploaded again without an invalid one (and validated again).
  if (!invalid && !otherwise) {
    for (const pelk::csv::FileCheck* check : valid) check->problems.log();
  }
  if (otherwise) {
    return std::unexpected(TarvoError(err::LoadedOtherRows{
        "the loader's escape or comment byte took effect, which the validation's reader does not have"}));
  }
  if (invalid && !loaded) return std::unexpected(TarvoError(err::PelkInsert{pelk::box(std::move(loaded.error()))}));
  if (!loaded && stop_requested()) {
    return std::unexpected(TarvoError(err::Cancelled{.what = "the load of " + tarvo::quoted(files.front()->path().string()),
                                                     .source = pelk::box(std::move(loaded.error()))}));
  }
  if (!loaded) return std::unexpected(TarvoError(err::PelkInsert{pelk::box(std::move(loaded.error()))}));
  return stats;
}

// Time since the last lap (or the start).
class Stopwatch {
 public:
  UploadTimes::Duration lap() {
    const auto now = std::chrono::steady_clock::now();
    return now - std::exchange(last_, now);
  }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

double seconds(UploadTimes::Duration d) { return std::chrono::duration<double>(d).count(); }

// The loader's CSV dialect as configured (the default settings when none are).
pelk::csv::Dialect loader_dialect_of(const pelk::Config& config) {
  const pelk::CsvDataSource* configured = pelk::loader_csv_settings(config);
  return pelk::csv::loader_dialect(configured != nullptr ? *configured : pelk::CsvDataSource{});
}

std::string describe_time(const std::optional<std::int64_t>& micros) {
  if (!micros) return "none";
  auto t = timestamp_from_pg_micros(*micros);
  return t ? render_timestamp(*t) : t.error();
}

std::string describe_change(const pelk::FileIdentity& then, const pelk::FileIdentity& now) {
  if (!now.same_file(then)) return "it is another file now";
  return fmt::format("size {} -> {}, modified {}.{:09} -> {}.{:09}", then.size, now.size, then.mtime_seconds,
                     then.mtime_nanos, now.mtime_seconds, now.mtime_nanos);
}

// ---------------------------------------------------------------------------


// The first large-object OID above every existing large object (and above
// the range the server reserves for its own objects); the loader takes
// identifiers upwards from there.
constexpr std::string_view kFreeLobOidSql =
    "SELECT greatest(coalesce(max(oid::BIGINT), 0) + 1, 16384) FROM pg_largeobject_metadata";
constexpr std::uint32_t kLastOid = std::numeric_limits<std::uint32_t>::max();

// Creates the chunk's own large-object relation and points `target` at it.
std::expected<LobAttach, TarvoError> prepare_lob_relation(LudraClient& client, const std::string& chunk,
                                                          const std::vector<std::string>& lob_columns,
                                                          ChunkTarget& target) {
  LobAttach lob{.relation = lob_relation_name(chunk), .columns = lob_columns};
  const std::string create = "CREATE TABLE \"" + double_char(lob.relation, '"') +
                             "\"(loid oid NOT NULL, pageno int4 NOT NULL, data bytea NOT NULL);\n";
  if (auto r = client.execute(create); !r) return fail(r);
  auto path = get_relation_filepath(client, lob.relation);
  if (!path) return fail(path);
  auto split = split_relation_filepath(*path);
  if (!split) return fail(split);
  if (split->directory != target.relation.directory) {
    return std::unexpected(TarvoError(err::InvalidRelationFilepath{}));
  }
  auto row = client.query_one(std::string(kFreeLobOidSql));
  if (!row) return fail(row);
  auto first = get_i64(*row, 0);
  if (!first) return fail(first);
  target.lob_oid = split->file_number;
  target.lob_free_oids = pelk::FreeOidsGenerator{};
  if (*first <= static_cast<std::int64_t>(kLastOid)) {
    target.lob_free_oids->oids.push_back({.start = static_cast<std::uint32_t>(*first), .end = kLastOid});
  }
  return lob;
}

}  // namespace









std::string timing_line(std::string_view file_name, const UploadTimes& t) {
  const UploadTimes::Duration total =
      t.validation + t.chunk + t.load + t.flush + t.time_range + t.attach_function + t.attach + t.move;
  const double total_s = seconds(total);
  return fmt::format(
      "Upload times of {}: validation {:.3f} s, chunk {:.3f} s, load {:.3f} s, flush {:.3f} s, time range {:.3f} s, "
      "attach function {:.3f} s, ATTACH {:.3f} s, move {:.3f} s; total {:.3f} s, {} rows, {:.0f} rows/s; "
      "{} pages WAL-logged during the load",
      pelk::debug_quote(file_name), seconds(t.validation), seconds(t.chunk), seconds(t.load), seconds(t.flush),
      seconds(t.time_range), seconds(t.attach_function), seconds(t.attach), seconds(t.move), total_s, t.rows,
      total_s > 0 ? static_cast<double>(t.rows) / total_s : 0.0, t.logged_ahead);
}


std::optional<TimeRange> validated_range(const pelk::csv::FileSummary& summary, std::string_view instance_id) {
  if (!summary.one_instance || summary.instance != instance_id) return std::nullopt;
  if (!summary.earliest || !summary.latest) return std::nullopt;
  auto earliest = timestamp_from_pg_micros(*summary.earliest);
  auto latest = timestamp_from_pg_micros(*summary.latest);
  if (!earliest || !latest) return std::nullopt;
  return TimeRange{.earliest = *earliest, .latest = *latest};
}

namespace {

// A producer's clock gone wrong, or a unit mistake, would otherwise give a
// chunk whose bound claims the instance's future: every later file of the
// instance would overlap it.
std::expected<void, TarvoError> not_in_future(LudraClient& client, const TimeRange& range,
                                              std::uint32_t tolerance_minutes) {
  if (tolerance_minutes == 0) return {};
  const std::string params[] = {render_timestamp(range.latest), std::to_string(tolerance_minutes)};
  auto row = client.query_one(
      "SELECT ($1::timestamp > l)::text, l::text FROM (SELECT LOCALTIMESTAMP(0) + make_interval(mins => $2::int)) AS t(l)",
      params);
  if (!row) return std::unexpected(std::move(row.error()));
  auto ahead = get_string(*row, 0);
  auto limit = get_string(*row, 1);
  if (!ahead) return std::unexpected(std::move(ahead.error()));
  if (!limit) return std::unexpected(std::move(limit.error()));
  if (*ahead != "true") return {};
  return std::unexpected(TarvoError(err::RowsInFuture{.latest = params[0], .limit = *limit}));
}

}  // namespace

std::expected<void, TarvoError> same_rows(const pelk::csv::FileSummary& validated,
                                          const pelk::csv::FileSummary& loaded, std::string_view instance_id) {
  if (!loaded.one_instance || loaded.instance != instance_id) {
    return std::unexpected(TarvoError(err::LoadedOtherRows{fmt::format(
        "the validation read one instance_id, {}, the loader {}", pelk::debug_quote(instance_id),
        loaded.one_instance && loaded.instance ? "another: " + pelk::debug_quote(*loaded.instance) : "several")}));
  }
  if (loaded.earliest != validated.earliest || loaded.latest != validated.latest) {
    return std::unexpected(TarvoError(err::LoadedOtherRows{
        fmt::format("the validation read metric_dt from {} to {}, the loader from {} to {}",
                    describe_time(validated.earliest), describe_time(validated.latest),
                    describe_time(loaded.earliest), describe_time(loaded.latest))}));
  }
  return {};
}

void count_step_times(const UploadTimes& times) {
  using metrics::Step;
  metrics::Registry& r = metrics::registry();
  for (const auto& [step, time] : {std::pair{Step::kValidation, times.validation}, {Step::kChunk, times.chunk},
                                   {Step::kLoad, times.load}, {Step::kFlush, times.flush},
                                   {Step::kTimeRange, times.time_range}, {Step::kAttachFunction, times.attach_function},
                                   {Step::kAttach, times.attach}, {Step::kMove, times.move}}) {
    if (time != UploadTimes::Duration{}) r.step(step, time);
  }
}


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
  std::string listed;
  for (const std::string& c : *columns) listed += (listed.empty() ? "" : ", ") + c;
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

std::expected<void, TarvoError> attach_chunk(LudraClient& client, std::string_view chunk,
                                             std::string_view instance_id, const std::optional<LobAttach>& lob,
                                             const AttachLedger* ledger, const std::optional<TimeRange>& range,
                                             UploadTimes* times) {
  UploadTimes unused;
  UploadTimes& steps = times != nullptr ? *times : unused;
  auto name = client.escape_identifier(chunk);
  if (!name) return fail(name);
  if (auto instance = client.escape_literal(instance_id); !instance) return fail(instance);

  // With the ledger, the function runs in the ATTACH's transaction: one
  // commit (and WAL flush) less per chunk, and large objects it creates never
  // outlive a chunk that is not attached.
  std::optional<Transaction> tx;
  if (ledger != nullptr) {
    auto begun = Transaction::begin(client);
    if (!begun) return fail(begun);
    tx.emplace(std::move(*begun));
  }
  // The function reads the chunk first: it WAL-logs every page before any
  // read prunes (and so logs) it.
  Stopwatch clock;
  if (auto r = call_attach_function(client, chunk, lob); !r) return r;
  steps.attach_function = clock.lap();

  TimeRange bounds;
  if (range) {
    bounds = *range;
  } else {
    auto row = client.query_one(time_range_sql(*name));
    if (!row) return fail(row);
    auto earliest = get_timestamp(*row, 0);
    if (!earliest) return fail(earliest);
    auto latest = get_timestamp(*row, 1);
    if (!latest) return fail(latest);
    bounds = {.earliest = *earliest, .latest = *latest};
    steps.time_range = clock.lap();
  }
  auto bound = chunk_bound(client, instance_id, bounds.earliest, upper_bound_after(bounds.latest));
  if (!bound) return fail(bound);
  const std::string attach_sql = attach_partition_sql(*name, *bound);
  if (ledger == nullptr) {
    auto r = client.execute(attach_sql);
    steps.attach = clock.lap();
    return r;
  }

  const std::string lower = render_timestamp(bounds.earliest);
  const std::string upper = render_timestamp(upper_bound_after(bounds.latest));
  if (auto r = attach_under_lock(client, instance_id, ledger->digests); !r) return r;
  if (ledger->late_on_overlap) {
    if (auto r = client.execute("SAVEPOINT tarvo_attach"); !r) return r;
  }
  if (auto r = client.execute(attach_sql); !r) {
    // Rows that overlap partitions of the instance (42P17): the chunk stays
    // loaded, and compaction merges it with them (ledger.h, `late`).
    if (!ledger->late_on_overlap || !has_sqlstate(r.error(), sqlstate::kInvalidObjectDefinition)) return r;
    if (auto back = client.execute("ROLLBACK TO SAVEPOINT tarvo_attach"); !back) return back;
    auto into = insert_late_rows(client, *name, ledger->columns);
    if (!into) return fail(into);
    if (*into) {
      if (auto r = ledger::inserted(client, ledger->ledger_ids, lower, upper, **into, chunk); !r) return r;
      pelk::log::logf(pelk::log::Level::Info, "tarvo", "The rows of chunk {} lie within partition {} of instance {}: "
                      "they are inserted into it", chunk, **into, tarvo::quoted(instance_id));
    } else {
      if (auto late = ledger::late(client, ledger->ledger_ids, lower, upper); !late) return late;
      pelk::log::logf(pelk::log::Level::Info, "tarvo", "The rows of chunk {} overlap partitions of instance {}: it is "
                      "merged with them", chunk, tarvo::quoted(instance_id));
    }
  } else if (auto a = ledger::attached(client, ledger->ledger_ids, lower, upper); !a) {
    if (has_sqlstate(a.error(), sqlstate::kUniqueViolation)) {
      return std::unexpected(TarvoError(err::ChangedMeanwhile{
          .detail = "the upload ledger holds the content as attached already", .chunk = ""}));
    }
    return a;
  }
  if (ledger->before_commit) {
    if (auto r = ledger->before_commit(); !r) return r;
  }
  test_step("attach sent");
  auto committed = tx->commit();
  steps.attach = clock.lap();
  return committed;
}



std::expected<std::string, TarvoError> read_instance_id(const pelk::InputFile& file,
                                                        std::span<const pelk::FieldDescription> fields,
                                                        const pelk::Config& config) {
  const std::optional<std::size_t> column = column_index(fields, "instance_id");
  auto reader = pelk::csv::Reader::over(file, loader_dialect_of(config));
  pelk::csv::CsvRecord record;
  auto read = reader.read(record);
  if (!read) return std::unexpected(TarvoError(err::UnreadableCsv{pelk::box(std::move(read.error()))}));
  if (!*read) return std::unexpected(TarvoError(err::EmptyCsv{}));
  if (!column || *column >= record.size()) return std::unexpected(TarvoError(err::MissingInstanceId{}));
  return std::string(record.field(*column));
}

std::expected<void, TarvoError> unchanged_since_read(const pelk::InputFile& file, std::uint64_t bytes_read) {
  auto now = file.now();
  if (!now) return std::unexpected(TarvoError(err::FileChanged{.detail = "cannot examine it: " + now.error().message()}));
  if (*now != file.opened()) {
    return std::unexpected(TarvoError(err::FileChanged{.detail = describe_change(file.opened(), *now)}));
  }
  if (bytes_read != now->size) {
    return std::unexpected(TarvoError(
        err::FileChanged{.detail = fmt::format("{} bytes read of {} when it was opened", bytes_read, now->size)}));
  }
  return {};
}

TarvoError unless_changed(const pelk::InputFile& file, std::uint64_t bytes_read, TarvoError error) {
  if (error.is<err::FileChanged>()) return error;
  auto same = unchanged_since_read(file, bytes_read);
  if (same) return error;
  return TarvoError(err::FileChanged{.detail = same.error().get_if<err::FileChanged>()->detail,
                                     .source = pelk::box(std::move(error))});
}

namespace {

// A failed upload's ledger status: failed when the fault is the file's own,
// deferred when the file stays for a later pass.
ledger::Status ledger_status(const TarvoError& error) {
  return diagnose(error).fault == Fault::kFile ? ledger::Status::kFailed : ledger::Status::kDeferred;
}

// The facts a validation would give of the files read as one input: one
// instance, the earliest and latest time of them all.
pelk::csv::FileSummary joined_summary(std::span<const PlannedFile> files) {
  pelk::csv::FileSummary joined = *files.front().summary;
  for (const PlannedFile& f : files.subspan(1)) {
    pelk::csv::merge_rows(joined, *f.summary);
  }
  return joined;
}

// Success when the loader read every file as its validation did: the
// records of them all and, for several files, each file's bytes and digest.
std::expected<void, TarvoError> loaded_as_validated(std::span<const PlannedFile> files,
                                                    const pelk::LoadStats& loaded) {
  for (const PlannedFile& f : files) {
    if (auto r = unchanged_since_read(*f.file, f.summary->bytes); !r) return r;
  }
  std::uint64_t records = 0;
  for (const PlannedFile& f : files) records += f.summary->records;
  if (loaded.records != records) {
    return std::unexpected(TarvoError(err::RecordCountMismatch{.validated = records, .loaded = loaded.records}));
  }
  if (files.size() == 1) return {};
  for (std::size_t i = 0; i < files.size(); ++i) {
    const pelk::csv::FileSummary& validated = *files[i].summary;
    if (i >= loaded.inputs.size() || loaded.inputs[i].bytes != validated.bytes ||
        loaded.inputs[i].digest != validated.digest) {
      return std::unexpected(TarvoError(err::FileChanged{
          .detail = fmt::format("{} read by the loader is not what its validation read", pelk::debug_quote(
                                                                                            files[i].facts.name))}));
    }
  }
  return {};
}

// An upload that fails before its load, for a file validated in its load:
// true when the validation it stands in for finds the file invalid (the
// failure noted in `in_load`), which is then what the file is reported for.
bool validated_first_as_invalid(InLoadValidation* in_load) {
  if (in_load == nullptr || !in_load->validate_first) return false;
  auto valid = in_load->validate_first();
  if (valid) return false;
  in_load->failed = std::move(valid.error());
  return true;
}

// Everything after the chunk exists (at `target`): load it, attach it.
std::expected<void, TarvoError> load_and_attach(std::span<const PlannedFile> files, const std::string& chunk,
                                                std::span<const std::int64_t> ledger_ids, ChunkTarget target,
                                                const std::optional<TimeRange>& range, LudraClient& client,
                                                const UploadSettings& settings, UploadTimes& times, Stopwatch& clock) {
  const std::string& instance_id = files.front().instance_id;
  std::vector<InLoadValidation*> in_load;
  for (const PlannedFile& f : files) in_load.push_back(f.in_load);
  std::optional<LobAttach> lob;
  if (!settings.pelk.output.lob_columns.empty()) {
    auto prepared = prepare_lob_relation(client, chunk, settings.pelk.output.lob_columns, target);
    if (!prepared) return fail(prepared);
    lob = std::move(*prepared);
  }
  // The chunk's own configuration: the settings are shared by the lanes and
  // never change; the chunk's table and files are this copy's.
  const pelk::Config config = target.config_for(settings.pelk);

  const std::filesystem::path output_dir = std::filesystem::path(settings.data_directory) / target.relation.directory;
  times.chunk += clock.lap();
  std::vector<const pelk::InputFile*> inputs;
  for (const PlannedFile& f : files) inputs.push_back(f.file);
  pelk::WrittenBlocks written;
  LogAhead ahead(client, chunk, written);
  auto loaded = run_loader(config, inputs, output_dir, summary_columns(config.table.fields), times, &written, in_load);
  auto logged_ahead = ahead.stop();
  clock.lap();
  if (!loaded) return fail(loaded);
  // The final fsync, beside the statements up to the attaching commit.
  Beside<std::expected<void, pelk::Error>> synced(
      [pending = std::move(loaded->pending_sync)]() mutable { return pending.sync(); });
  if (!logged_ahead) return fail(logged_ahead);
  times.logged_ahead = *logged_ahead;
  // A file written meanwhile explains any difference in the counts.
  if (auto r = loaded_as_validated(files, *loaded); !r) return r;
  // The look before the load and the load read the same bytes.
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (in_load[i] != nullptr &&
        (i >= loaded->checks.size() || loaded->checks[i].summary.digest != files[i].summary->digest)) {
      return std::unexpected(TarvoError(err::FileChanged{.detail = "its bytes differ from those read before the load"}));
    }
  }
  if (range) {
    if (auto r = same_rows(joined_summary(files), loaded->rows, instance_id); !r) return r;
  }
  // Pages the server does not see would be attached as an empty chunk.
  const pelk::BlockCounts blocks{.table = written.table.load(), .toast = written.toast.load()};
  if (auto r = check_server_blocks(client, chunk, blocks); !r) return r;
  test_step("loaded");
  AttachLedger ledger{.ledger_ids = {ledger_ids.begin(), ledger_ids.end()}, .digests = {}, .before_commit = [&] {
                              // The rows are relied on once committed.
                              Stopwatch waiting;
                              auto fsynced = synced.take();
                              times.flush += waiting.lap();
                              if (!fsynced) {
                                return std::expected<void, TarvoError>(std::unexpected(
                                    TarvoError(err::PelkInsert{pelk::box(std::move(fsynced.error()))})));
                              }
                              for (const PlannedFile& f : files) {
                                if (auto r = unchanged_since_read(*f.file, f.summary->bytes); !r) return r;
                              }
                              return std::expected<void, TarvoError>{};
                            },
                            .late_on_overlap = !settings.refuse_late_files,
                            // With large-object columns the rows stay in their chunk (as for a merge).
                            .columns = settings.pelk.output.lob_columns.empty()
                                           ? std::span<const pelk::FieldDescription>(settings.pelk.table.fields)
                                           : std::span<const pelk::FieldDescription>()};
  ledger.digests.reserve(files.size());
  for (const PlannedFile& f : files) ledger.digests.push_back(f.summary->digest);
  return attach_chunk(client, chunk, instance_id, lob, &ledger, range, &times);
}

// The chunk's transaction commits before its load writes a page, and waits
// for its WAL: the relation files it names in the ledger then outlive a
// crash only as files of a chunk the ledger knows (ledger::remove_lost_files).
constexpr std::string_view kChunkSettingsSql = "SELECT set_config('lock_timeout', '5s', true)";

// A chunk drawn and recorded: its name, its files' ledger rows, and where
// the loader writes it.
struct StartedChunk {
  std::string name;
  std::vector<std::int64_t> ledger_ids;
  ChunkTarget target;
};

// Draws the chunk and records every file's row as started, in one
// transaction: a chunk never exists without its ledger rows.
std::expected<StartedChunk, TarvoError> start_chunk(
    LudraClient& client, std::span<const pelk::FieldDescription> fields, const std::vector<std::string>& lob_columns,
    std::span<const PlannedFile> files, const ChunkBound* bound) {
  auto tx = Transaction::begin(client);
  if (!tx) return fail(tx);
  // The DDL's lock timeout (kDdlLockTimeout) and the commit above, at once.
  if (auto r = client.execute(std::string(kChunkSettingsSql)); !r) return fail(r);
  auto chunk = create_chunk(client, fields, lob_columns, bound);
  if (!chunk) return fail(chunk);
  std::vector<ledger::FileFacts> facts;
  for (const PlannedFile& f : files) facts.push_back(f.facts);
  auto target = point_loader_at(client, *chunk);
  if (!target) return fail(target);
  auto ids = ledger::start(client, facts, *chunk, target->written_files());
  if (!ids) return fail(ids);
  if (auto r = tx->commit(); !r) return fail(r);
  test_step("chunk created");
  return StartedChunk{.name = std::move(*chunk), .ledger_ids = std::move(*ids), .target = std::move(*target)};
}

// The range of files read as one input, when every file has one.
std::optional<TimeRange> joined_range(std::span<const PlannedFile> files) {
  std::optional<TimeRange> range = files.front().range;
  for (const PlannedFile& f : files.subspan(1)) {
    if (!range || !f.range) return std::nullopt;
    range->earliest = std::min(range->earliest, f.range->earliest);
    range->latest = std::max(range->latest, f.range->latest);
  }
  return range;
}

// `error`, or FileChanged when one of `files` changed since it was read.
TarvoError unless_any_changed(std::span<const PlannedFile> files, TarvoError error) {
  for (const PlannedFile& f : files) {
    error = unless_changed(*f.file, f.summary->bytes, std::move(error));
    if (error.is<err::FileChanged>()) break;
  }
  return error;
}

}  // namespace

std::expected<std::string, TarvoError> check_instance(const pelk::InputFile& file,
                                                      const pelk::csv::FileSummary& summary,
                                                      std::span<const pelk::FieldDescription> fields,
                                                      const UploadSettings& settings,
                                                      std::optional<std::string>& shown_instance) {
  auto instance_id = read_instance_id(file, fields, settings.pelk);
  if (!instance_id) return instance_id;
  if (instance_id->size() > kMaxInstanceIdBytes) {
    shown_instance = pelk::shown_value(*instance_id);
    return std::unexpected(TarvoError(err::InstanceIdTooLong{.bytes = instance_id->size()}));
  }
  shown_instance = *instance_id;
  if (settings.instances && !settings.instances->contains(*instance_id)) {
    return std::unexpected(
        TarvoError(err::ForeignInstance{.instance = *instance_id, .range = settings.instances->describe()}));
  }
  // A chunk's bound names one instance.
  if (!summary.one_instance) return std::unexpected(TarvoError(err::ManyInstances{.first = *instance_id}));
  return instance_id;
}

std::expected<PlannedFile, TarvoError> plan_upload(const pelk::InputFile& file, const pelk::csv::FileSummary& summary,
                                                   std::span<const pelk::FieldDescription> fields,
                                                   LudraClient& client, const UploadSettings& settings,
                                                   unsigned attempt, InLoadValidation* in_load,
                                                   const std::function<bool()>& decided_first) {
  PlannedFile plan{.file = &file, .summary = &summary,
                   .facts = ledger::FileFacts::of(file.path().filename().string(), summary), .in_load = in_load};
  plan.facts.attempt = attempt;
  // Failures before the chunk exists leave nothing to drop: a ledger row only.
  const auto unstarted = [&](TarvoError error) {
    if (decided_first && decided_first()) return std::unexpected(std::move(error));
    if (validated_first_as_invalid(in_load)) return std::unexpected(std::move(error));
    error = unless_changed(file, summary.bytes, std::move(error));
    ledger::record(client, plan.facts, ledger_status(error), "", error_report(error));
    return std::unexpected(std::move(error));
  };
  auto instance_id = check_instance(file, summary, fields, settings, plan.facts.instance_id);
  if (!instance_id) return unstarted(std::move(instance_id.error()));
  // An instance id the attach statement cannot carry fails before the chunk.
  if (auto quoted_id = client.escape_literal(*instance_id); !quoted_id) return unstarted(std::move(quoted_id.error()));
  // With the bound known before the load, the chunk carries it as a
  // constraint, and ATTACH PARTITION need not scan the rows for it.
  plan.range = validated_range(summary, *instance_id);
  plan.instance_id = std::move(*instance_id);
  return plan;
}

std::expected<std::string, TarvoError> upload_planned(std::span<const PlannedFile> files,
                                                      std::span<const pelk::FieldDescription> fields,
                                                      LudraClient& client, const UploadSettings& settings,
                                                      UploadTimes* times) {
  UploadTimes unused;
  UploadTimes& steps = times != nullptr ? *times : unused;
  Stopwatch clock;
  const std::string& instance_id = files.front().instance_id;
  const std::optional<TimeRange> range = joined_range(files);
  std::optional<ChunkBound> bound;
  // A group that fails is uploaded again file by file (pass_uploads.h): its
  // rows are deferred, not failed.
  const auto status = [&](const TarvoError& error) {
    return files.size() > 1 ? ledger::Status::kDeferred : ledger_status(error);
  };
  InLoadValidation* const in_load = files.size() == 1 ? files.front().in_load : nullptr;
  const auto unstarted = [&](TarvoError error) {
    if (validated_first_as_invalid(in_load)) return std::unexpected(std::move(error));
    error = unless_any_changed(files, std::move(error));
    for (const PlannedFile& f : files) ledger::record(client, f.facts, status(error), "", error_report(error));
    return std::unexpected(std::move(error));
  };
  if (range) {
    // Once for a group: its latest row is the latest of its files.
    if (auto now = not_in_future(client, *range, settings.future_tolerance); !now) {
      return unstarted(std::move(now.error()));
    }
    auto known = chunk_bound(client, instance_id, range->earliest, upper_bound_after(range->latest));
    if (!known) return unstarted(std::move(known.error()));
    bound = std::move(*known);
  }
  auto started = start_chunk(client, fields, settings.pelk.output.lob_columns, files, bound ? &*bound : nullptr);
  if (!started) return unstarted(std::move(started.error()));
  const std::string& chunk = started->name;
  const std::vector<std::int64_t>& ledger_ids = started->ledger_ids;

  auto done = load_and_attach(files, chunk, ledger_ids, std::move(started->target), range, client, settings, steps,
                              clock);
  if (!done) {
    done.error() = unless_any_changed(files, std::move(done.error()));
    ledger::Status ended = status(done.error());
    std::string text = error_report(done.error());
    if (in_load != nullptr && in_load->failed) {
      ended = ledger::Status::kFailed;
      text = validation_failure_text(*in_load->failed);
      in_load->recorded = true;
    } else if (in_load != nullptr && in_load->read_otherwise) {
      ended = ledger::Status::kDeferred;
    }
    std::expected<void, TarvoError> dropped;
    if (client.usable()) dropped = ledger::discard_chunk(client, ledger_ids, chunk, ended, text);
    if (!client.usable()) {
      log_line(pelk::log::Level::Debug,
               fmt::format("Chunk {} of the failed upload is dropped by a later pass: its connection is gone", chunk));
    } else if (!dropped) {
      log_line(pelk::log::Level::Error,
               fmt::format("Unable to drop chunk {} of a failed upload: {}", chunk, error_report(dropped.error())));
    }
    return fail(done);
  }
  log_line(pelk::log::Level::Debug, "Partition attached " + chunk);
  test_step("attached");  // right after the attach has committed, before its file is moved
  // The planner's statistics: ANALYZE reads a sample of the chunk. The
  // daemon's Analyzer does it on a connection of its own; otherwise the
  // server does it while the files are moved and the next ones validated.
  if (!statistics::analyze_later(chunk)) {
    if (auto analyze = statistics::analyze_sql(client, chunk)) client.execute_in_background(*analyze);
  }
  return chunk;
}

std::string validation_failure_text(const pelk::csv::ValidateError& error) {
  const bool unreadable = std::holds_alternative<pelk::IoError>(error);
  return (unreadable ? "Failed to read csv: " : "Failed csv validation: ") +
         std::visit([](const auto& e) { return e.message(); }, error);
}

std::expected<std::string, TarvoError> upload_file(const pelk::InputFile& file, const pelk::csv::FileSummary& summary,
                                                   std::span<const pelk::FieldDescription> fields,
                                                   LudraClient& client, const UploadSettings& settings, UploadTimes* times,
                                                   unsigned attempt) {
  auto plan = plan_upload(file, summary, fields, client, settings, attempt);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return upload_planned(std::span(&*plan, 1), fields, client, settings, times);
}

void analyze_unanalyzed_chunks(LudraClient& client) {
  // Partitions that ANALYZE leaves without statistics (another role's, which
  // this one may not analyze): named once in a WARN line, then passed over.
  // Main thread only.
  static std::set<std::string> passed_over;
  // Chunks queued for the Analyzer get their statistics from it.
  std::vector<std::string> skipped = statistics::pending_analysis();
  skipped.insert(skipped.end(), passed_over.begin(), passed_over.end());
  auto skip = client.escape_literal(text_array_literal(skipped));
  if (!skip) return;
  const std::string unanalyzed_sql =
      "SELECT c.relname::text FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid "
      "WHERE i.inhparent = 'metric_archive'::regclass AND c.relkind = 'r' AND c.reltuples < 0 "
      "AND NOT c.relname::text = ANY (" + *skip + "::text[]) ORDER BY c.oid LIMIT 1";
  ledger::handle_each_found(client, unanalyzed_sql, "partitions without statistics", [&](const Rows& found) {
    auto name = get_string(found, 0, 0);
    if (!name) return false;
    const std::string& chunk = *name;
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
    auto row = client.query_one("SELECT (reltuples < 0)::text FROM pg_class WHERE oid = $1::VARCHAR::REGCLASS", params);
    auto still = row ? get_string(*row, 0) : std::expected<std::string, TarvoError>(fail(row));
    if (!still) return false;
    if (*still == "true") {
      log_line(pelk::log::Level::Warn,
               fmt::format("Chunk {} has no statistics after ANALYZE (another role owns it, and Tarvo's role may not "
                           "analyze it): passed over from now on; its owner can run ANALYZE on it",
                           chunk));
      passed_over.insert(chunk);
      return true;
    }
    log_line(pelk::log::Level::Info, "Analyzed chunk " + chunk + ", which its upload left without statistics");
    return true;
  });
}

void warn_dialect_differences(const pelk::Config& config) {
  const pelk::CsvDataSource* settings = pelk::loader_csv_settings(config);
  if (settings == nullptr) return;
  const pelk::csv::Dialect loader = pelk::csv::loader_dialect(*settings);
  pelk::csv::Dialect compared = loader;
  // An escape or comment byte that is a control character text files do not
  // hold (the sample configuration's "\x1f" and "\x1e": the loader cannot go
  // without them) is named at INFO, not warned about.
  const auto unheld = [](const std::optional<char>& c) {
    return c && static_cast<unsigned char>(*c) < 0x20 && *c != '\t' && *c != '\n' && *c != '\r';
  };
  const pelk::csv::Dialect validation = pelk::csv::validation_dialect();
  if (unheld(loader.escape) && !validation.escape) compared.escape = validation.escape;
  if (unheld(loader.comment) && !validation.comment) compared.comment = validation.comment;
  if (compared != loader) {
    for (const std::string& difference : pelk::csv::dialect_differences(loader, "loader", compared, "validation")) {
      log_line(pelk::log::Level::Info, "The loader's CSV dialect has a control byte the files must not hold: " +
                                           difference);
    }
  }
  for (const std::string& difference :
       pelk::csv::dialect_differences(compared, "loader", validation, "validation")) {
    log_line(pelk::log::Level::Warn, "The loader's and the validation's CSV dialects differ: " + difference);
  }
}

}  // namespace tarvo
