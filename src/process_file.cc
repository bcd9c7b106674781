/*
 * Takes one CSV file from the directory to its end: validated, looked up in the ledger by content,
 * loaded, then moved to the swap or error directory or left in place. handle and upload reach an
 * Outcome without moving anything; settle acts on it and count_in_metrics counts it. A move that
 * fails is kept in PendingMoves, which process_file asks first, so that the file is not loaded
 * again. A fault of the file itself is logged and process_file still succeeds; it returns an error
 * only when the outcome ends the pass.
 */
#include "process_file.h"

#include <cerrno>
#include <chrono>
#include <optional>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "fault.h"
#include "ledger.h"
#include "metrics.h"
#include "notify.h"
#include "pelk/csv.h"
#include "pelk/input_file.h"
#include "pelk/log.h"
#include "scan.h"
#include "upload.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using pelk::log::Level;

void log_line(Level level, std::string_view message) { pelk::log::write(level, "tarvo", message); }

enum class Destination { kSwap, kError, kStay };

// The defaults describe a file that could not be opened: to the error directory, counted as
// failed, with no identity to compare before the move.
struct Outcome {
  Destination to = Destination::kError;
  std::optional<pelk::FileIdentity> read;  // the file read, when it could be opened
  std::optional<TarvoError> ends_pass;     // an outage, or settings that can never work
  // What the metrics count: none for a file left by a stop or an outage
  // (the outage is counted once, not per file).
  std::optional<metrics::Outcome> tally = metrics::Outcome::kFailed;
};

// The outcome of a failure that is not the file's own: the file stays, and
// the pass ends after an outage or a setup fault.
Outcome stays(const fs::path& path, const pelk::InputFile& file, TarvoError error) {
  const Diagnosis diagnosis = diagnose(error);
  const std::string name = tarvo::quoted(path.string());
  switch (diagnosis.fault) {
    case Fault::kStopped:
      // A stop sets neither ends_pass nor a tally: process_file returns success and the metrics
      // leave the file out.
      log_line(Level::Warn, "Upload stopped, the file stays for the next start: " + error_report(error));
      return {Destination::kStay, file.opened(), std::nullopt, std::nullopt};
    case Fault::kPassing:
      log_line(Level::Warn,
               fmt::format("Upload of {} deferred, the file stays for a later pass: {}", name, error_report(error)));
      // The trouble concerns this file for now, so it counts as deferred and the pass goes on with
      // the next one.
      return {Destination::kStay, file.opened(), std::nullopt, metrics::Outcome::kDeferred};
    default:
      // The pass reports the outage (once, not per file).
      log_line(Level::Debug, fmt::format("Upload of {} ended ({}), the file stays", name, diagnosis.reason));
      // The error travels in ends_pass, and process_file returns it to its caller.
      return {Destination::kStay, file.opened(), std::move(error), std::nullopt};
  }
}

Outcome upload(const fs::path& path, const pelk::InputFile& file, std::span<const pelk::FieldDescription> fields,
               LudraClient& client, UploadSettings& settings, UploadTimes& times) {
  pelk::csv::FileSummary summary;
  const auto validation_start = std::chrono::steady_clock::now();
  auto valid = pelk::csv::validate(file, fields, summary_columns(fields), summary, settings.pelk);
  times.validation = std::chrono::steady_clock::now() - validation_start;
  times.bytes = summary.bytes;
  const auto facts = ledger::FileFacts::of(path.filename().string(), summary);
  const Outcome faulty{Destination::kError, file.opened()};
  auto same = unchanged_since_read(file, summary.bytes);
  // A half-written file can fail validation just because its end is missing. The fault is
  // therefore held against the file only when it is unchanged since it was read; otherwise the
  // branch below defers it.
  if (!valid && same) {
    const bool unreadable = std::holds_alternative<pelk::IoError>(valid.error());
    const std::string text = (unreadable ? "Failed to read csv: " : "Failed csv validation: ") +
                             std::visit([](const auto& e) { return e.message(); }, valid.error());
    log_line(Level::Error, text);
    ledger::record(client, facts, ledger::Status::kFailed, "", text);
    return faulty;
  }
  // A file that is still being written is left for the pass after its last write.
  if (auto& r = same; !r) {
    log_line(Level::Warn, fmt::format("{} is being written: it stays for a later pass ({})", tarvo::quoted(path.string()),
                                      r.error().message()));
    ledger::record(client, facts, ledger::Status::kDeferred, "", error_report(r.error()));
    return {Destination::kStay, file.opened(), std::nullopt, metrics::Outcome::kDeferred};
  }
  // The look-up goes by the digest of the content, so a copy under another name is recognised too.
  // The result has two layers: an error when the look-up failed, else an optional chunk name that
  // is empty when no chunk holds these rows.
  auto holder = ledger::attached_chunk(client, summary.digest);
  if (!holder) {
    // Only a fault of the file itself sends it to the error directory. After an outage the file
    // must stay, or good data would end up among the faulty.
    if (diagnose(holder.error()).fault != Fault::kFile) return stays(path, file, std::move(holder.error()));
    log_line(Level::Error, "Failed csv upload: " + error_report(holder.error()));
    return faulty;
  }
  if (*holder) {
    log_line(Level::Info, fmt::format("{} holds rows already attached in chunk {}: not loaded again",
                                      tarvo::quoted(path.string()), **holder));
    ledger::record(client, facts, ledger::Status::kDuplicate, **holder, "");
    // The rows are in the archive already, so the file goes where loaded files go.
    return {Destination::kSwap, file.opened(), std::nullopt, metrics::Outcome::kDuplicate};
  }

  log_line(Level::Info, "Processing file " + tarvo::quoted(path.string()));
  auto uploaded = upload_file(file, summary, fields, client, settings, &times);
  if (uploaded) return {Destination::kSwap, file.opened(), std::nullopt, metrics::Outcome::kAttached};
  if (diagnose(uploaded.error()).fault != Fault::kFile) return stays(path, file, std::move(uploaded.error()));
  log_line(Level::Error, "Failed csv upload: " + error_report(uploaded.error()));
  return faulty;
}

// Moves the file to where its outcome says, unless the path no longer names
// the file that was read, or that file was written to since it was read. A
// file that cannot be moved is left to `pending`.
void settle(const fs::path& path, const Outcome& outcome, const fs::path& swap_dir, const fs::path& error_dir,
            PendingMoves& pending) {
  if (outcome.to == Destination::kStay) return;
  Destination to = outcome.to;
  if (outcome.read) {
    // Looked up by path again because the move goes by path, while the reading went through a
    // descriptor. A failure other than ENOENT does not stop here: the move is tried all the same.
    auto now = pelk::identity_at(path);
    if (!now && now.error().errnum() == ENOENT) {
      log_line(Level::Warn, tarvo::quoted(path.string()) + " is gone: nothing to move");
      return;
    }
    // Another file under the same name has not been read, so the outcome says nothing about it.
    if (now && !now->same_file(*outcome.read)) {
      log_line(Level::Warn, fmt::format("{} was replaced while it was handled{}; the new file stays for the next pass",
                                        tarvo::quoted(path.string()),
                                        to == Destination::kSwap ? " (the rows of the file read are attached)" : ""));
      return;
    }
    // The same file with a differing identity: it was changed after it was opened.
    if (now && *now != *outcome.read) {
      // The verdict was about the old content and no rows were attached, so a later pass can judge
      // the file afresh.
      if (to != Destination::kSwap) {
        log_line(Level::Warn,
                 fmt::format("{} was written to while it was handled: it stays for a later pass", tarvo::quoted(path.string())));
        return;
      }
      log_line(Level::Warn, fmt::format("{} was written to after its rows were attached: what was added is not in "
                                        "the archive; the file goes to the error directory",
                                        tarvo::quoted(path.string())));
      // Staying is no choice here: the longer content has another digest, so a later pass would
      // not see the duplicate and would load the attached rows a second time.
      to = Destination::kError;
    }
  }
  const fs::path& target = to == Destination::kSwap ? swap_dir : error_dir;
  if (swap_file(path, target, to == Destination::kError)) return;
  // The identity read is preferred, so that a later change is noticed by retry. If the file was
  // never opened, its present identity serves; without either, nothing is remembered and the next
  // pass handles the file anew.
  auto read = outcome.read ? std::expected<pelk::FileIdentity, pelk::IoError>(*outcome.read) : pelk::identity_at(path);
  if (read) pending.add(path, *read, target);
}

// The file's figures in the daemon's metrics.
void count_in_metrics(const Outcome& outcome, const UploadTimes& times, UploadTimes::Duration whole) {
  // Without a tally the step times are left out as well.
  if (!outcome.tally) return;
  metrics::Registry& registry = metrics::registry();
  registry.file(*outcome.tally);
  count_step_times(times);
  // Rows and bytes count for attached files alone; a duplicate adds to the file count but not to
  // the volume.
  if (*outcome.tally == metrics::Outcome::kAttached) {
    registry.attached(times.rows, times.bytes, whole, std::chrono::system_clock::now());
  }
}

Outcome handle(const fs::path& path, std::span<const pelk::FieldDescription> fields, LudraClient& client,
               UploadSettings& settings, UploadTimes& times) {
  auto file = pelk::InputFile::open(path);
  if (!file) {
    const std::string text = "Failed to read csv: " + file.error().message();
    log_line(Level::Error, text);
    // Nothing was read, so the ledger entry has the name but no figures or digest.
    ledger::record(client, {.name = path.filename().string()}, ledger::Status::kFailed, "", text);
    return {};
  }
  return upload(path, *file, fields, client, settings, times);
}

}  // namespace

void PendingMoves::add(const fs::path& path, const pelk::FileIdentity& file, fs::path target_dir) {
  log_line(Level::Warn, fmt::format("{} stays in the CSV directory: it is not read or loaded again, and later passes "
                                    "try the move again",
                                    tarvo::quoted(path.string())));
  // An earlier entry for the same path is overwritten.
  pending_[path] = {file, std::move(target_dir)};
}

// True means the path needs nothing more in this pass; false means that process_file must handle
// it as a new file.
bool PendingMoves::retry(const fs::path& path) {
  const auto at = pending_.find(path);
  if (at == pending_.end()) return false;
  auto now = pelk::identity_at(path);
  // The entry holds for the exact file it was made for. Once the path names another or a changed
  // file, moving it would put away content that nobody has read.
  if (!now || *now != at->second.file) {
    pending_.erase(at);
    return !now;  // a file that is gone needs nothing; a changed one is handled anew
  }
  // On failure the entry stays for the next pass. The line is at debug level because add has
  // already warned.
  if (auto moved = try_swap_file(path, at->second.target_dir); !moved) {
    log_line(Level::Debug, fmt::format("{} still cannot be moved: {}", tarvo::quoted(path.string()),
                                       error_report(moved.error())));
    return true;
  }
  log_line(Level::Info, fmt::format("{} moved to {} at last", tarvo::quoted(path.string()),
                                    tarvo::quoted(at->second.target_dir.string())));
  // Erased last, since the log line above still reads the target through the iterator.
  pending_.erase(at);
  return true;
}

// Drops entries whose file is gone. Any other look-up error keeps the entry: forgetting a file
// that is still there would have it read again.
void PendingMoves::prune() {
  std::erase_if(pending_, [](const auto& entry) {
    auto now = pelk::identity_at(entry.first);
    return !now && now.error().errnum() == ENOENT;
  });
}

std::expected<void, TarvoError> process_file(const fs::path& path, std::span<const pelk::FieldDescription> fields,
                                             LudraClient& client, UploadSettings& settings, const fs::path& swap_dir,
                                             const fs::path& error_dir, PendingMoves& pending) {
  // Comes before the timing and the metrics, so a retried move is not counted as another file.
  if (pending.retry(path)) return {};
  notify::FileInHand in_hand(path);
  UploadTimes times;
  const auto start = std::chrono::steady_clock::now();
  Outcome outcome = handle(path, fields, client, settings, times);
  // Told before the move, so it holds even if the move fails. Duplicates count as uploaded here,
  // since they too go to kSwap.
  if (outcome.to == Destination::kSwap) in_hand.uploaded();
  const auto move_start = std::chrono::steady_clock::now();
  settle(path, outcome, swap_dir, error_dir, pending);
  times.move = std::chrono::steady_clock::now() - move_start;
  // The whole is handling plus move: 300 ms in handle and 5 ms in settle give 305 ms.
  count_in_metrics(outcome, times, times.move + (move_start - start));
  // For operators: where the time of every validated file went.
  if (times.validation != UploadTimes::Duration{}) log_line(Level::Debug, timing_line(path.filename().string(), times));
  // Returned last, so that even a file that ends the pass has been settled and its times logged.
  if (outcome.ends_pass) return std::unexpected(std::move(*outcome.ends_pass));
  return {};
}

}  // namespace tarvo
