#include "upload/process_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <chrono>
#include <optional>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "server/fault.h"
#include "server/ledger.h"
#include "base/notify.h"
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

Outcome upload(const fs::path& path, const pelk::InputFile& file, std::span<const pelk::FieldDescription> fields,
               LudraClient& client, UploadSettings& settings, UploadTimes& times, unsigned attempt,
               bool validate_in_load = true) {
  pelk::csv::FileSummary summary;
  const auto validation_start = std::chrono::steady_clock::now();
  std::optional<pelk::csv::FileSummary> looked;
  if (validate_in_load) looked = look_before_load(file, fields, settings.pelk);
  std::expected<void, pelk::csv::ValidateError> valid;
  if (looked) {
    summary = std::move(*looked);
  } else {
    valid = pelk::csv::validate(file, fields, summary_columns(fields), summary, settings.pelk);
  }
  times.validation = std::chrono::steady_clock::now() - validation_start;
  times.bytes = summary.bytes;
  const auto facts = ledger::FileFacts::of(path.filename().string(), summary);
  const Outcome faulty{Destination::kError, file.opened()};
  const auto invalid = [&](const pelk::csv::ValidateError& error, bool recorded) {
    const std::string text = validation_failure_text(error);
    log_line(Level::Error, text);
    if (!recorded) ledger::record(client, facts, ledger::Status::kFailed, "", text);
    return faulty;
  };
  auto same = unchanged_since_read(file, summary.bytes);
  if (!valid && same) return invalid(valid.error(), false);
  // A file that is still being written is left for the pass after its last write.
  if (auto& r = same; !r) {
    log_line(Level::Warn, fmt::format("{} is being written: it stays for a later pass ({})", tarvo::quoted(path.string()),
                                      r.error().message()));
    ledger::record(client, facts, ledger::Status::kDeferred, "", error_report(r.error()));
    return {Destination::kStay, file.opened(), std::nullopt, metrics::Outcome::kDeferred};
  }
  auto holder = ledger::attached_chunk(client, summary.digest);
  if (!holder) {
    if (diagnose(holder.error()).fault != Fault::kFile) return stays(path, file, std::move(holder.error()));
    log_line(Level::Error, "Failed csv upload: " + error_report(holder.error()));
    return faulty;
  }
  if (*holder) {
    log_line(Level::Info, fmt::format("{} holds rows already attached in chunk {}: not loaded again",
                                      tarvo::quoted(path.string()), **holder));
    ledger::record(client, facts, ledger::Status::kDuplicate, **holder, "");
    return {Destination::kSwap, file.opened(), std::nullopt, metrics::Outcome::kDuplicate};
  }

  log_line(Level::Info, "Processing file " + tarvo::quoted(path.string()));
  InLoadValidation in_load;
  pelk::csv::FileSummary first_summary;
  in_load.validate_first = [&] {
    return pelk::csv::validate(file, fields, summary_columns(fields), first_summary, settings.pelk);
  };
  auto uploaded = upload_file(file, summary, fields, client, settings, &times, attempt, looked ? &in_load : nullptr);
  if (uploaded) return {Destination::kSwap, file.opened(), std::nullopt, metrics::Outcome::kAttached};
  if (in_load.failed) return invalid(*in_load.failed, in_load.recorded);
  if (in_load.read_otherwise) {
    log_line(Level::Info, fmt::format("{} is validated apart from its load: {}", tarvo::quoted(path.string()),
                                      error_report(uploaded.error())));
    return upload(path, file, fields, client, settings, times, attempt, false);
  }
  if (diagnose(uploaded.error()).fault != Fault::kFile) return stays(path, file, std::move(uploaded.error()));
  log_line(Level::Error, "Failed csv upload: " + error_report(uploaded.error()));
  return faulty;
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
  const auto moved = swap_file(dir, name, target, outcome.read);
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

Outcome handle(const std::string& name, std::span<const pelk::FieldDescription> fields, LudraClient& client,
               UploadSettings& settings, directory::CsvDirectory& dir, UploadTimes& times, unsigned attempt) {
  test_hold_before_open(name);
  auto file = dir.open_file(name);
  if (!file) {
    using Kind = directory::OpenFailure::Kind;
    if (file.error().kind == Kind::kNotAFile) {
      log_line(Level::Warn, tarvo::quoted(dir.path_of(name).string()) + " is not a file, skipping");
    }
    if (file.error().kind != Kind::kError) return {Destination::kStay};
    const std::string text = "Failed to read csv: " + file.error().error.message();
    log_line(Level::Error, text);
    ledger::record(client, {.name = name}, ledger::Status::kFailed, "", text);
    return {};
  }
  return upload(file->path(), *file, fields, client, settings, times, attempt);
}

}  // namespace

std::optional<directory::Moved> swap_file(directory::CsvDirectory& dir, const std::string& name,
                                          directory::Target target, const std::optional<pelk::FileIdentity>& read) {
  const bool faulty = target == directory::Target::kError;
  pelk::log::write(faulty ? Level::Error : Level::Debug, "tarvo",
                   fmt::format("Trying to swap away a {} file: `{}` to dir `{}`", faulty ? "faulty" : "processed",
                               tarvo::quoted(name), tarvo::quoted(dir.target_path(target).string())));
  auto moved = dir.move(name, target, read);
  if (moved) return *moved;
  log_line(Level::Error, "Failed to swap away file: " + moved.error().message());
  return std::nullopt;
}

std::optional<unsigned> Deferrals::attempt(const std::string& name, const pelk::FileIdentity& now) const {
  const auto at = entries_.find(name);
  if (at == entries_.end() || at->second.file != now) return 1;
  if (std::chrono::steady_clock::now() < at->second.next) {
    log_line(Level::Debug, fmt::format("{} waits out its back-off", tarvo::quoted(name)));
    return std::nullopt;
  }
  return at->second.attempts + 1;
}

void Deferrals::failed(const std::string& name, const pelk::FileIdentity& file, unsigned attempt) {
  Entry& entry = entries_[name];
  entry.file = file;
  entry.attempts = attempt;
  // The first failure is tried again by the next pass; from the second one
  // on the waits double.
  std::chrono::seconds wait{0};
  if (attempt >= 2) {
    wait = kFirst;
    for (unsigned i = 2; i < attempt && wait < kLongest; ++i) wait *= 2;
    wait = std::min(wait, kLongest);
  }
  if (wait != entry.wait && wait.count() > 0) {
    log_line(Level::Warn, fmt::format("{} failed {} times in a row for a passing reason: the next attempt in {} s{}",
                                      tarvo::quoted(name), attempt, wait.count(),
                                      wait == kLongest ? " (and every hour after that)" : ""));
  }
  entry.wait = wait;
  entry.next = std::chrono::steady_clock::now() + wait;
}

void PendingMoves::add(const directory::CsvDirectory& dir, const std::string& name, const pelk::FileIdentity& file,
                       directory::Target target) {
  log_line(Level::Warn, fmt::format("{} stays in the CSV directory: it is not read or loaded again, and later passes "
                                    "try the move again",
                                    tarvo::quoted(dir.path_of(name).string())));
  pending_[name] = {file, target};
}

bool PendingMoves::retry(directory::CsvDirectory& dir, const std::string& name) {
  const auto at = pending_.find(name);
  if (at == pending_.end()) return false;
  auto now = dir.identity(name);
  if (!now || *now != at->second.file) {
    pending_.erase(at);
    return !now;  // a file that is gone needs nothing; a changed one is handled anew
  }
  const std::string shown = tarvo::quoted(dir.path_of(name).string());
  auto moved = dir.move(name, at->second.target, at->second.file);
  if (!moved) {
    log_line(Level::Debug, fmt::format("{} still cannot be moved: {}", shown, error_report(moved.error())));
    return true;
  }
  if (*moved == directory::Moved::kMoved) {
    log_line(Level::Info, fmt::format("{} moved to {} at last", shown,
                                      tarvo::quoted(dir.target_path(at->second.target).string())));
  }
  pending_.erase(at);
  return *moved != directory::Moved::kReplaced;
}

void PendingMoves::prune(const directory::CsvDirectory& dir) {
  std::erase_if(pending_, [&dir](const auto& entry) {
    auto now = dir.identity(entry.first);
    return !now && now.error().errnum() == ENOENT;
  });
}

std::expected<void, TarvoError> process_file(const std::string& name, std::span<const pelk::FieldDescription> fields,
                                             LudraClient& client, UploadSettings& settings,
                                             directory::CsvDirectory& dir, PendingMoves& pending,
                                             Deferrals& deferrals) {
  if (pending.retry(dir, name)) return {};
  unsigned attempt = 1;
  if (auto now = dir.identity(name)) {
    const std::optional<unsigned> due = deferrals.attempt(name, *now);
    if (!due) return {};
    attempt = *due;
  }
  notify::FileInHand in_hand(dir.path_of(name));
  UploadTimes times;
  const auto start = std::chrono::steady_clock::now();
  Outcome outcome = handle(name, fields, client, settings, dir, times, attempt);
  if (outcome.passing && outcome.read) {
    deferrals.failed(name, *outcome.read, attempt);
  } else if (outcome.to != Destination::kStay || !outcome.ends_pass) {
    deferrals.forget(name);
  }
  if (outcome.to == Destination::kSwap) in_hand.uploaded();
  const auto move_start = std::chrono::steady_clock::now();
  settle(name, outcome, dir, pending);
  times.move = std::chrono::steady_clock::now() - move_start;
  count_in_metrics(outcome, times, times.move + (move_start - start));
  // For operators: where the time of every validated file went.
  if (times.validation != UploadTimes::Duration{}) log_line(Level::Debug, timing_line(name, times));
  if (outcome.ends_pass) return std::unexpected(std::move(*outcome.ends_pass));
  return {};
}

}  // namespace tarvo
