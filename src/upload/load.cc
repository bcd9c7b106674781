// From the chunk table to the attached partition: the chunk drawn with its
// ledger rows, the load into its files (WAL-logged ahead), the checks of what
// was loaded, the attach, and a failed upload's chunk dropped.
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

// The load read what was looked at before it: the counts (a file written
// meanwhile explains any difference), the bytes of each file validated in
// its load, and, with the range known before the load (`range_known`), the
// rows' instance and times.
std::expected<void, TarvoError> loaded_as_looked(std::span<const PlannedFile> files, const pelk::LoadStats& loaded,
                                                 bool range_known) {
  if (auto r = loaded_as_validated(files, loaded); !r) return r;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].in_load != nullptr &&
        (i >= loaded.checks.size() || loaded.checks[i].summary.digest != files[i].summary->digest)) {
      return std::unexpected(TarvoError(err::FileChanged{.detail = "its bytes differ from those read before the load"}));
    }
  }
  if (range_known) return same_rows(joined_summary(files), loaded.rows, files.front().instance_id);
  return {};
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
  if (auto r = loaded_as_looked(files, *loaded, range.has_value()); !r) return r;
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
  return attach_chunk(client, chunk, instance_id, {.lob = lob, .ledger = &ledger, .range = range, .times = &times});
}

// A chunk drawn and recorded: its name, its files' ledger rows, and where
// the loader writes it.
struct StartedChunk {
  std::string name;
  std::vector<std::int64_t> ledger_ids;
  ChunkTarget target;
};

// Draws the chunk and records every file's row as started, in one
// transaction: a chunk never exists without its ledger rows. The transaction
// commits before the load writes a page, and waits for its WAL: the relation
// files it names in the ledger then outlive a crash only as files of a chunk
// the ledger knows (ledger::remove_lost_files).
std::expected<StartedChunk, TarvoError> start_chunk(
    LudraClient& client, std::span<const pelk::FieldDescription> fields, const std::vector<std::string>& lob_columns,
    std::span<const PlannedFile> files, const ChunkBound* bound) {
  auto tx = Transaction::begin(client);
  if (!tx) return fail(tx);
  auto chunk = create_chunk(client, fields, lob_columns, bound, ChunkLockTimeout::kDdl);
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

std::expected<std::string, TarvoError> upload_file(const pelk::InputFile& file, const pelk::csv::FileSummary& summary,
                                                   std::span<const pelk::FieldDescription> fields,
                                                   LudraClient& client, const UploadSettings& settings, UploadTimes* times,
                                                   unsigned attempt) {
  auto plan = plan_upload(file, summary, fields, client, settings, attempt);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return upload_planned(std::span(&*plan, 1), fields, client, settings, times);
}

}  // namespace tarvo
