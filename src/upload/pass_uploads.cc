#include "upload/pass_uploads.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <chrono>
#include <optional>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "server/fault.h"
#include "server/ledger.h"
#include "base/notify.h"
#include "base/stop.h"
#include "base/metrics.h"
#include "pelk/csv.h"
#include "pelk/input_file.h"
#include "pelk/log.h"
#include "upload/upload.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using pelk::log::Level;

void log_line(Level level, std::string_view message) { pelk::log::write(level, "tarvo", message); }

enum class Destination { kSwap, kError, kStay };

struct Outcome {
  Destination to = Destination::kError;
  std::optional<pelk::FileIdentity> read;  // the file read, when it could be opened
  std::optional<TarvoError> ends_pass;     // an outage, or settings that can never work
  // What the metrics count: none for a file left by a stop or an outage
  // (the outage is counted once, not per file).
  std::optional<metrics::Outcome> tally = metrics::Outcome::kFailed;
  bool passing = false;                    // the upload failed for a passing reason
};

// The outcome of a failure that is not the file's own: the file stays, and
// the pass ends after an outage or a setup fault.
Outcome stays(const fs::path& path, const pelk::InputFile& file, TarvoError error) {
  const Diagnosis diagnosis = diagnose(error);
  const std::string name = tarvo::quoted(path.string());
  switch (diagnosis.fault) {
    case Fault::kStopped:
      log_line(Level::Warn, "Upload stopped, the file stays for the next start: " + error_report(error));
      return {Destination::kStay, file.opened(), std::nullopt, std::nullopt};
    case Fault::kPassing:
      log_line(Level::Warn,
               fmt::format("Upload of {} deferred, the file stays for a later pass: {}", name, error_report(error)));
      return {Destination::kStay, file.opened(), std::nullopt, metrics::Outcome::kDeferred, true};
    default:
      // The pass reports the outage (once, not per file).
      log_line(Level::Debug, fmt::format("Upload of {} ended ({}), the file stays", name, diagnosis.reason));
      return {Destination::kStay, file.opened(), std::move(error), std::nullopt};
  }
}

// The summary of a file whose validation can happen in its load: the
// loader's reader splits records as the validation's does, and a cheap look
// at the file finds one instance and a time range. nullopt otherwise: the file
// is validated before its load.
std::optional<pelk::csv::FileSummary> look_before_load(const pelk::InputFile& file,
                                                        std::span<const pelk::FieldDescription> fields,
                                                        const pelk::Config& config) {
  const pelk::CsvDataSource* csv = pelk::loader_csv_settings(config);
  if (csv == nullptr) return std::nullopt;
  const pelk::csv::Dialect dialect = pelk::csv::loader_dialect(*csv);
  if (!pelk::csv::validation_compatible(dialect)) return std::nullopt;
  auto summary = pelk::csv::scan(file, dialect, fields, summary_columns(fields));
  if (!summary || !summary->instance || !summary->one_instance || !summary->earliest || !summary->latest) {
    return std::nullopt;
  }
  return summary;
}

}  // namespace

// A file of the pass from its opening to its move. `plan` points into `file`
// and `summary`: a Handled never moves.
struct Handled {
  std::string name;
  unsigned attempt = 1;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::optional<pelk::InputFile> file;
  pelk::csv::FileSummary summary;
  UploadTimes times;
  std::optional<PlannedFile> plan;  // valid, not attached yet: waits for its chunk
  Outcome outcome;                  // once decided
  // A file whose look vouches for it is validated in its load (plan->in_load).
  InLoadValidation in_load;
  pelk::csv::FileSummary validated_first;  // in_load.validate_first's
};

namespace {

// The outcome of a file that failed its validation, logged (after the
// problems its load found); recorded in the ledger unless the upload did so
// already (`recorded`).
Outcome invalid(const Handled& h, const pelk::csv::ValidateError& error, LudraClient& client, bool recorded) {
  if (h.in_load.problems.count() != 0) h.in_load.problems.log();
  const std::string text = validation_failure_text(error);
  log_line(Level::Error, text);
  if (!recorded) {
    ledger::record(client, ledger::FileFacts::of(h.file->path().filename().string(), h.summary),
                   ledger::Status::kFailed, "", text);
  }
  return {Destination::kError, h.file->opened()};
}

// The outcome of a file whose content chunk `chunk` holds already.
Outcome duplicate(const Handled& h, const ledger::FileFacts& facts, const std::string& chunk, LudraClient& client) {
  log_line(Level::Info, fmt::format("{} holds rows already attached in chunk {}: not loaded again",
                                    tarvo::quoted(h.file->path().string()), chunk));
  ledger::record(client, facts, ledger::Status::kDuplicate, chunk, "");
  return {Destination::kSwap, h.file->opened(), std::nullopt, metrics::Outcome::kDuplicate};
}

// Validates the open file and plans its upload (plan_upload): the file then
// waits for its chunk (`plan`), or its outcome is decided (`outcome`). At
// the pass's first look at the file, a file whose look before the load
// vouches for it is validated in its load, and whether its content is
// attached already is asked for many files at once before their upload
// (PassUploads::upload_waiting), or here when the plan fails. A file looked
// at again (its load read it otherwise than its validation would) is
// validated and looked up here.
void validate_and_plan(Handled& h, std::span<const pelk::FieldDescription> fields, LudraClient& client,
                       const UploadSettings& settings, bool first_look) {
  const pelk::InputFile& file = *h.file;
  const fs::path& path = file.path();
  pelk::csv::FileSummary& summary = h.summary;
  const auto validation_start = std::chrono::steady_clock::now();
  std::optional<pelk::csv::FileSummary> looked;
  if (first_look) looked = look_before_load(file, fields, settings.pelk);
  std::expected<void, pelk::csv::ValidateError> valid;
  if (looked) {
    summary = std::move(*looked);
  } else {
    summary = {};
    valid = pelk::csv::validate(file, fields, summary_columns(fields), summary, settings.pelk);
  }
  h.times.validation = std::chrono::steady_clock::now() - validation_start;
  h.times.bytes = summary.bytes;
  const auto facts = ledger::FileFacts::of(path.filename().string(), summary);
  const Outcome faulty{Destination::kError, file.opened()};
  // A validation that ended at a fault of the file (a NUL byte, a record
  // over the limit) read only part of it: whether the file was written
  // meanwhile then rests on its identity alone.
  auto same = unchanged_since_read(file, valid ? summary.bytes : file.opened().size);
  if (!valid && same) {
    h.outcome = invalid(h, valid.error(), client, false);
    return;
  }
  // A file that is still being written is left for the pass after its last write.
  if (auto& r = same; !r) {
    log_line(Level::Warn, fmt::format("{} is being written: it stays for a later pass ({})", tarvo::quoted(path.string()),
                                      r.error().message()));
    ledger::record(client, facts, ledger::Status::kDeferred, "", error_report(r.error()));
    h.outcome = {Destination::kStay, file.opened(), std::nullopt, metrics::Outcome::kDeferred};
    return;
  }
  // Whether the file's content is attached already (or the lookup failed):
  // its outcome is then decided.
  bool decided = false;
  const auto attached_already = [&] {
    auto holder = ledger::attached_chunk(client, summary.digest);
    decided = true;
    if (!holder && diagnose(holder.error()).fault != Fault::kFile) {
      h.outcome = stays(path, file, std::move(holder.error()));
    } else if (!holder) {
      log_line(Level::Error, "Failed csv upload: " + error_report(holder.error()));
      h.outcome = faulty;
    } else if (*holder) {
      h.outcome = duplicate(h, facts, **holder, client);
    } else {
      decided = false;
    }
    return decided;
  };
  if (!first_look && attached_already()) return;
  h.in_load = {};
  if (looked) {
    h.in_load.validate_first = [&h, fields, &settings] {
      h.validated_first = {};
      return pelk::csv::validate(*h.file, fields, summary_columns(fields), h.validated_first, settings.pelk);
    };
  }
  auto plan = plan_upload(file, summary, fields, client, settings, h.attempt, looked ? &h.in_load : nullptr,
                          first_look ? std::function<bool()>(attached_already) : nullptr);
  if (plan) {
    h.plan = std::move(*plan);
    return;
  }
  if (decided) return;
  if (h.in_load.failed) {
    h.outcome = invalid(h, *h.in_load.failed, client, false);
    return;
  }
  if (diagnose(plan.error()).fault != Fault::kFile) {
    h.outcome = stays(path, file, std::move(plan.error()));
    return;
  }
  log_line(Level::Error, "Failed csv upload: " + error_report(plan.error()));
  h.outcome = faulty;
}

// Holds the pass between the listing and the opening of a file while the
// file named by TARVO_TEST_HOLD_BEFORE_OPEN exists (test-only, like the exit
// points of upload.cc), so that a test can swap the entry in between. The
// hold stands for a system call that does not return: it neither looks for a
// stop nor keeps the watchdog fed.
void test_hold_before_open(const std::string& name) {
  const char* hold = std::getenv("TARVO_TEST_HOLD_BEFORE_OPEN");
  if (hold == nullptr || ::access(hold, F_OK) != 0) return;
  log_line(Level::Info, "Test hold before opening " + tarvo::quoted(name));
  while (::access(hold, F_OK) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Moves the file to where its outcome says, unless its name no longer holds
// the file that was read, or that file was written to since it was read. A
// file that cannot be moved is left to `pending`.
void settle(const std::string& name, const Outcome& outcome, directory::CsvDirectory& dir, PendingMoves& pending) {
  if (outcome.to == Destination::kStay) return;
  Destination to = outcome.to;
  const std::string shown = tarvo::quoted(dir.path_of(name).string());
  if (outcome.read) {
    auto now = dir.identity(name);
    if (!now && now.error().errnum() == ENOENT) {
      log_line(Level::Warn, shown + " is gone: nothing to move");
      return;
    }
    if (now && !now->same_file(*outcome.read)) {
      log_line(Level::Warn, fmt::format("{} was replaced while it was handled{}; the new file stays for the next pass",
                                        shown, to == Destination::kSwap ? " (the rows of the file read are attached)" : ""));
      return;
    }
    if (now && *now != *outcome.read) {
      if (to != Destination::kSwap) {
        log_line(Level::Warn, fmt::format("{} was written to while it was handled: it stays for a later pass", shown));
        return;
      }
      log_line(Level::Warn, fmt::format("{} was written to after its rows were attached: what was added is not in "
                                        "the archive; the file goes to the error directory",
                                        shown));
      to = Destination::kError;
    }
  }
  const directory::Target target = to == Destination::kSwap ? directory::Target::kSwap : directory::Target::kError;
  const auto moved = move_out(dir, name, target, outcome.read);
  if (moved) {
    if (*moved == directory::Moved::kGone) log_line(Level::Warn, shown + " is gone: nothing to move");
    if (*moved == directory::Moved::kReplaced) {
      log_line(Level::Warn, fmt::format("{} was replaced just before its move; the new file stays for the next pass",
                                        shown));
    }
    return;
  }
  auto read = outcome.read ? std::expected<pelk::FileIdentity, pelk::IoError>(*outcome.read) : dir.identity(name);
  if (read) pending.add(dir, name, *read, target);
}

// The file's figures in the daemon's metrics.
void count_in_metrics(const Outcome& outcome, const UploadTimes& times, UploadTimes::Duration whole) {
  if (!outcome.tally) return;
  metrics::Registry& registry = metrics::registry();
  registry.file(*outcome.tally);
  count_step_times(times);
  if (*outcome.tally == metrics::Outcome::kAttached) {
    registry.attached(times.rows, times.bytes, whole, std::chrono::system_clock::now());
  }
}

// Opens the file `name` and validates it (validate_and_plan).
void open_and_plan(Handled& h, std::span<const pelk::FieldDescription> fields, LudraClient& client,
                   const UploadSettings& settings, directory::CsvDirectory& dir) {
  test_hold_before_open(h.name);
  auto file = dir.open_file(h.name);
  if (!file) {
    using Kind = directory::OpenFailure::Kind;
    if (file.error().kind == Kind::kNotAFile && dir.due_not_a_file_warning(h.name)) {
      log_line(Level::Warn, tarvo::quoted(dir.path_of(h.name).string()) + " is not a file, skipping");
    }
    if (file.error().kind != Kind::kError) {
      h.outcome = {Destination::kStay};
      return;
    }
    // Short of descriptors (or memory): not the file's fault. It stays, and
    // the pass ends as in an outage, to resume after a back-off.
    if (shortage_errno(file.error().error.errnum())) {
      h.outcome = {Destination::kStay, std::nullopt,
                   TarvoError(err::CsvRead{.source = pelk::box(pelk::IoError(file.error().error))}), std::nullopt};
      return;
    }
    const std::string text = "Failed to read csv: " + file.error().error.message();
    log_line(Level::Error, text);
    ledger::record(client, {.name = h.name}, ledger::Status::kFailed, "", text);
    h.outcome = {};
    return;
  }
  h.file = std::move(*file);
  validate_and_plan(h, fields, client, settings, true);
}

// upload_groups of the waiting files, as the files themselves.
std::vector<std::vector<Handled*>> upload_groups(const std::vector<std::unique_ptr<Handled>>& waiting,
                                                 std::uint64_t group_rows) {
  std::vector<GroupCandidate> candidates;
  candidates.reserve(waiting.size());
  for (const auto& h : waiting) {
    candidates.push_back({.instance_id = h->plan->instance_id, .range = h->plan->range, .records = h->summary.records});
  }
  std::vector<std::vector<Handled*>> groups;
  for (const std::vector<std::size_t>& group : upload_groups(candidates, group_rows)) {
    groups.emplace_back();
    for (const std::size_t i : group) groups.back().push_back(waiting[i].get());
  }
  return groups;
}

}  // namespace

std::vector<std::vector<std::size_t>> upload_groups(std::span<const GroupCandidate> files, std::uint64_t group_rows) {
  const auto groupable = [group_rows](const GroupCandidate& f) {
    return group_rows > 0 && f.range && f.records <= group_rows;
  };
  std::map<std::string, std::vector<std::size_t>> by_instance;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (groupable(files[i])) by_instance[files[i].instance_id].push_back(i);
  }
  std::vector<std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!groupable(files[i])) {
      groups.push_back({i});
      continue;
    }
    auto at = by_instance.find(files[i].instance_id);
    if (at == by_instance.end()) continue;  // its instance's groups are out already
    std::vector<std::size_t>& members = at->second;
    std::stable_sort(members.begin(), members.end(), [&files](std::size_t a, std::size_t b) {
      return files[a].range->earliest < files[b].range->earliest;
    });
    std::uint64_t rows = 0;
    Timestamp latest;
    for (const std::size_t m : members) {
      const TimeRange& range = *files[m].range;
      // Rows that overlap the group's are never joined to it: alone, the file
      // meets the overlap as it would have without groups.
      if (rows == 0 || range.earliest <= latest || rows + files[m].records > group_rows) {
        groups.push_back({});
        rows = 0;
        latest = range.latest;
      }
      groups.back().push_back(m);
      rows += files[m].records;
      latest = std::max(latest, range.latest);
    }
    by_instance.erase(at);
  }
  return groups;
}

PassUploads::PassUploads(std::span<const pelk::FieldDescription> fields, LudraClient& client,
                         const UploadSettings& settings, directory::CsvDirectory& dir, PendingMoves& pending,
                         Deferrals& deferrals)
    : fields_(fields), client_(client), settings_(settings), dir_(dir), pending_(pending), deferrals_(deferrals) {}

PassUploads::~PassUploads() = default;

std::expected<void, TarvoError> PassUploads::add(const std::string& name) {
  // A named file is listed by the scan again while it waits for its chunk.
  if (!seen_.insert(name).second) return {};
  if (pending_.retry(dir_, name)) return {};
  auto h = std::make_unique<Handled>();
  h->name = name;
  if (auto now = dir_.identity(name)) {
    const std::optional<unsigned> due = deferrals_.attempt(name, *now);
    if (!due) return {};
    h->attempt = *due;
  }
  {
    notify::FileInHand in_hand(dir_.path_of(name));
    open_and_plan(*h, fields_, client_, settings_, dir_);
  }
  if (!h->plan) {
    // The waiting files are uploaded before an outage ends the pass: they
    // hold the descriptors that a shortage of them wants back.
    if (h->outcome.ends_pass && !waiting_.empty()) (void)upload_waiting();
    return finish(*h);
  }
  waiting_.push_back(std::move(h));
  if (waiting_.size() >= most_waiting()) return upload_waiting();
  return {};
}

std::size_t PassUploads::most_waiting() {
  static const std::size_t most = [] {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMostWaiting;
    const auto usable = static_cast<std::size_t>(limit.rlim_cur);
    if (usable <= 2 * kReservedDescriptors) return std::size_t{1};
    return std::min(kMostWaiting, (usable - kReservedDescriptors) / 2);
  }();
  return most;
}

std::expected<void, TarvoError> PassUploads::upload_waiting() {
  std::optional<TarvoError> ended;
  // The waiting files whose content is attached already, in one statement:
  // upload() takes them for duplicates, as those of this pass's uploads.
  std::vector<std::string> digests;
  for (const auto& h : waiting_) digests.push_back(h->summary.digest);
  auto holders = ledger::attached_chunks(client_, digests);
  if (!holders) {
    // As when one file's lookup fails: nothing of the batch is uploaded.
    for (const auto& h : waiting_) {
      h->plan.reset();
      h->outcome = stays(h->file->path(), *h->file, holders.error());
      if (auto r = finish(*h); !r && !ended) ended = std::move(r.error());
    }
    waiting_.clear();
    if (ended) return std::unexpected(std::move(*ended));
    return {};
  }
  attached_.merge(*holders);
  const std::vector<std::vector<Handled*>> groups = upload_groups(waiting_, settings_.group_rows);
  // The moves of a group, one flush of the directories for them all.
  const auto finish_group = [&](const std::vector<Handled*>& group) {
    dir_.defer_syncs(group.size() > 1);
    for (Handled* h : group) {
      if (auto r = finish(*h); !r && !ended) ended = std::move(r.error());
    }
    dir_.defer_syncs(false);
    if (auto r = dir_.sync_moves(); !r) {
      log_line(Level::Error, "Unable to flush the moves of an upload group: " + error_report(r.error()));
    }
  };
  if (std::vector<char> uploaded = upload_in_lanes(groups); !uploaded.empty()) {
    for (std::size_t i = 0; i < groups.size(); ++i) {
      if (uploaded[i]) finish_group(groups[i]);
    }
  } else {
    Lane lane{client_, settings_};
    for (const std::vector<Handled*>& group : groups) {
      // A stop or an outage leaves the remaining files where they are.
      if (ended || stop_requested()) break;
      upload(group, lane);
      finish_group(group);
    }
  }
  waiting_.clear();
  if (ended) return std::unexpected(std::move(*ended));
  return {};
}

bool PassUploads::lanes_fit(const std::vector<std::vector<Handled*>>& groups) const {
  if (settings_.upload_connections < 2 || settings_.group_rows == 0 || groups.size() < kFewestGroupsForLanes) {
    return false;
  }
  // Large objects take their identifiers above the highest one the server
  // holds: two uploads at once would draw the same.
  if (!settings_.pelk.output.lob_columns.empty()) return false;
  // Only groups of small files: each upload is short, so the main thread is
  // never away from its other duties for long.
  return std::ranges::all_of(groups, [this](const std::vector<Handled*>& group) {
    std::uint64_t rows = 0;
    for (const Handled* h : group) rows += h->summary.records;
    return rows <= settings_.group_rows;
  });
}

std::vector<char> PassUploads::upload_in_lanes(const std::vector<std::vector<Handled*>>& groups) {
  if (!lanes_fit(groups)) return {};
  // Connections beyond the pass's own, opened once per pass; fewer when the
  // server refuses more.
  while (!lanes_refused_ && extra_lanes_.size() + 1 < settings_.upload_connections) {
    auto client = LudraClient::connect(settings_.ludra_connection);
    if (!client) {
      log_line(Level::Debug, "Uploads go on fewer connections: " + error_report(client.error()));
      lanes_refused_ = true;  // not asked again in this pass
      break;
    }
    extra_lanes_.push_back(std::make_unique<LudraClient>(std::move(*client)));
  }
  if (extra_lanes_.empty()) return {};
  std::vector<Lane> lanes{Lane{client_, settings_}};
  for (auto& extra : extra_lanes_) lanes.push_back(Lane{*extra, settings_});

  // The groups of one instance go to one lane, in their order; a new
  // instance to the lane with the fewest rows so far.
  std::vector<std::vector<std::size_t>> work(lanes.size());
  std::vector<std::uint64_t> rows(lanes.size(), 0);
  std::map<std::string, std::size_t> lane_of;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const auto least = static_cast<std::size_t>(std::ranges::min_element(rows) - rows.begin());
    const std::size_t at = lane_of.try_emplace(groups[i].front()->plan->instance_id, least).first->second;
    work[at].push_back(i);
    for (const Handled* h : groups[i]) rows[at] += h->summary.records;
  }
  std::vector<char> uploaded(groups.size(), 0);
  std::atomic<bool> halt = false;  // an outage: no lane takes another group
  const auto run = [&](std::size_t lane) {
    for (const std::size_t i : work[lane]) {
      if (halt || stop_requested()) return;
      upload(groups[i], lanes[lane]);
      uploaded[i] = 1;
      if (std::ranges::any_of(groups[i], [](const Handled* h) { return h->outcome.ends_pass.has_value(); })) {
        halt = true;
      }
    }
  };
  {
    std::vector<std::jthread> threads;
    for (std::size_t lane = 1; lane < lanes.size(); ++lane) threads.emplace_back(run, lane);
    run(0);
  }
  return uploaded;
}

void PassUploads::upload(std::vector<Handled*> group, Lane& lane) {
  LudraClient& client = lane.client;
  const UploadSettings& settings = lane.settings;
  // A file whose content an earlier upload of this pass attached is a
  // duplicate, as it would be in a later pass.
  std::erase_if(group, [this, &client](Handled* h) {
    std::string holder;
    {
      const std::scoped_lock lock(attached_mutex_);
      const auto at = attached_.find(h->summary.digest);
      if (at == attached_.end()) return false;
      holder = at->second;
    }
    h->outcome = duplicate(*h, h->plan->facts, holder, client);
    h->plan.reset();
    return true;
  });
  if (group.empty()) return;
  std::vector<PlannedFile> plans;
  for (Handled* h : group) {
    log_line(Level::Info, "Processing file " + tarvo::quoted(h->file->path().string()));
    plans.push_back(*h->plan);
  }
  if (group.size() > 1) {
    log_line(Level::Debug, fmt::format("{} files of instance {} share one chunk", group.size(),
                                       pelk::debug_quote(plans.front().instance_id)));
  }
  notify::FileInHand in_hand(dir_.path_of(group.front()->name));
  // The group's steps are the first file's.
  auto uploaded = upload_planned(plans, fields_, client, settings, &group.front()->times);
  if (uploaded) {
    in_hand.uploaded();
    for (Handled* h : group) {
      h->outcome = {Destination::kSwap, h->file->opened(), std::nullopt, metrics::Outcome::kAttached};
      h->times.rows = h->summary.records;
      const std::scoped_lock lock(attached_mutex_);
      attached_.emplace(h->summary.digest, *uploaded);
      if (h != group.front()) notify::FileInHand(dir_.path_of(h->name)).uploaded();
    }
    return;
  }
  if (uploaded.error().is<err::ChangedMeanwhile>() && upload_without_held(group, lane)) return;
  const Fault fault = diagnose(uploaded.error()).fault;
  if (std::ranges::any_of(group, [](const Handled* h) {
        return h->in_load.failed || h->in_load.read_otherwise;
      })) {
    upload_without_invalid(group, uploaded.error(), lane);
    return;
  }
  if (fault == Fault::kFile && group.size() > 1) {
    // Files arriving out of time order make groups that reach across the
    // instance's partitions: no fault of theirs when late files are taken in.
    const bool across = !settings.refuse_late_files &&
                        has_sqlstate(uploaded.error(), sqlstate::kInvalidObjectDefinition);
    log_line(across ? Level::Info : Level::Warn,
             fmt::format("The upload of {} files of instance {} as one chunk failed, each is uploaded on its own: {}",
                         group.size(), pelk::debug_quote(plans.front().instance_id), error_report(uploaded.error())));
    for (Handled* h : group) upload({h}, lane);
    return;
  }
  if (fault == Fault::kFile) {
    log_line(Level::Error, "Failed csv upload: " + error_report(uploaded.error()));
    group.front()->outcome = {Destination::kError, group.front()->file->opened()};
    return;
  }
  // Not the files' own fault: they all stay; the first carries the error.
  group.front()->outcome = stays(group.front()->file->path(), *group.front()->file, std::move(uploaded.error()));
  const Outcome& first = group.front()->outcome;
  for (Handled* h : std::span(group).subspan(1)) {
    h->outcome = {Destination::kStay, h->file->opened(), std::nullopt, first.tally, first.passing};
  }
}

bool PassUploads::upload_without_held(std::span<Handled* const> group, Lane& lane) {
  std::vector<std::string> digests;
  for (const Handled* h : group) digests.push_back(h->summary.digest);
  auto holders = ledger::attached_chunks(lane.client, digests);
  if (!holders || holders->empty()) return false;
  std::vector<Handled*> rest;
  for (Handled* h : group) {
    const auto at = holders->find(h->summary.digest);
    if (at == holders->end()) {
      rest.push_back(h);
      continue;
    }
    h->outcome = duplicate(*h, h->plan->facts, at->second, lane.client);
    h->plan.reset();
    const std::scoped_lock lock(attached_mutex_);
    attached_.emplace(h->summary.digest, at->second);
  }
  if (!rest.empty()) upload(std::move(rest), lane);
  return true;
}

void PassUploads::upload_without_invalid(std::span<Handled* const> group, const TarvoError& error, Lane& lane) {
  LudraClient& client = lane.client;
  const UploadSettings& settings = lane.settings;
  std::vector<Handled*> rest;
  for (Handled* h : group) {
    InLoadValidation& v = h->in_load;
    if (v.failed) {
      // A group's ledger rows were deferred: the failure gets a row of its own.
      h->outcome = invalid(*h, *v.failed, client, v.recorded);
      h->plan.reset();
      continue;
    }
    if (v.read_otherwise) {
      // The load could not stand in for the validation: the file is
      // validated first.
      log_line(Level::Info, fmt::format("{} is validated apart from its load: {}",
                                        tarvo::quoted(h->file->path().string()), error_report(error)));
      h->plan.reset();
      validate_and_plan(*h, fields_, client, settings, false);
      if (!h->plan) continue;
    }
    v.recorded = false;
    rest.push_back(h);
  }
  if (!rest.empty()) upload(std::move(rest), lane);
}

std::expected<void, TarvoError> PassUploads::finish(Handled& h) {
  Outcome& outcome = h.outcome;
  if (outcome.passing && outcome.read) {
    deferrals_.failed(h.name, *outcome.read, h.attempt);
  } else if (outcome.to != Destination::kStay || !outcome.ends_pass) {
    deferrals_.forget(h.name);
  }
  const auto move_start = std::chrono::steady_clock::now();
  settle(h.name, outcome, dir_, pending_);
  h.times.move = std::chrono::steady_clock::now() - move_start;
  count_in_metrics(outcome, h.times, h.times.move + (move_start - h.start));
  // For operators: where the time of every validated file went.
  if (h.times.validation != UploadTimes::Duration{}) log_line(Level::Debug, timing_line(h.name, h.times));
  if (outcome.ends_pass) return std::unexpected(std::move(*outcome.ends_pass));
  return {};
}

}  // namespace tarvo
