// What becomes of one file of a pass: its opening, validation and plan, the
// outcomes decided for it, its move, and its figures in the metrics.
#include "upload/handled.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "server/fault.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using pelk::log::Level;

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

}  // namespace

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

Outcome duplicate(const Handled& h, const ledger::FileFacts& facts, const std::string& chunk, LudraClient& client) {
  log_line(Level::Info, fmt::format("{} holds rows already attached in chunk {}: not loaded again",
                                    tarvo::quoted(h.file->path().string()), chunk));
  ledger::record(client, facts, ledger::Status::kDuplicate, chunk, "");
  return {Destination::kSwap, h.file->opened(), std::nullopt, metrics::Outcome::kDuplicate};
}

namespace {

// Reads the open file for its plan: by the look before its load (at the
// pass's first look, when the look vouches for it) or by the validation.
// Fills the file's summary and validation time; returns whether the look
// stood in for the validation, and the validation's verdict otherwise.
struct Validated {
  bool looked = false;
  std::expected<void, pelk::csv::ValidateError> valid;
};
Validated validate_file(Handled& h, std::span<const pelk::FieldDescription> fields, const UploadSettings& settings,
                        bool first_look) {
  pelk::csv::FileSummary& summary = h.summary;
  const auto validation_start = std::chrono::steady_clock::now();
  std::optional<pelk::csv::FileSummary> looked;
  if (first_look) looked = look_before_load(*h.file, fields, settings.pelk);
  Validated out;
  if (looked) {
    summary = std::move(*looked);
    out.looked = true;
  } else {
    summary = {};
    out.valid = pelk::csv::validate(*h.file, fields, summary_columns(fields), summary, settings.pelk);
  }
  h.times.validation = std::chrono::steady_clock::now() - validation_start;
  h.times.bytes = summary.bytes;
  return out;
}

// Decides the outcome of a file that failed its validation or is being
// written; false when it goes on to its plan.
bool decided_by_validation(Handled& h, const std::expected<void, pelk::csv::ValidateError>& valid,
                           const ledger::FileFacts& facts, LudraClient& client) {
  const pelk::InputFile& file = *h.file;
  // A validation that ended at a fault of the file (a NUL byte, a record
  // over the limit) read only part of it: whether the file was written
  // meanwhile then rests on its identity alone.
  auto same = unchanged_since_read(file, valid ? h.summary.bytes : file.opened().size);
  if (!valid && same) {
    h.outcome = invalid(h, valid.error(), client, false);
    return true;
  }
  // A file that is still being written is left for the pass after its last write.
  if (auto& r = same; !r) {
    log_line(Level::Warn, fmt::format("{} is being written: it stays for a later pass ({})",
                                      tarvo::quoted(file.path().string()), r.error().message()));
    ledger::record(client, facts, ledger::Status::kDeferred, "", error_report(r.error()));
    h.outcome = {Destination::kStay, file.opened(), std::nullopt, metrics::Outcome::kDeferred};
    return true;
  }
  return false;
}

// Whether the file's content is attached already (or the lookup failed):
// its outcome is then decided, and decided() tells so afterwards. Called
// before the plan, or by plan_upload when one of its checks fails.
class AttachedLookup {
 public:
  AttachedLookup(Handled& h, const ledger::FileFacts& facts, LudraClient& client)
      : h_(h), facts_(facts), client_(client) {}

  bool operator()() {
    const pelk::InputFile& file = *h_.file;
    auto holder = ledger::attached_chunk(client_, h_.summary.digest);
    decided_ = true;
    if (!holder && diagnose(holder.error()).fault != Fault::kFile) {
      h_.outcome = stays(file.path(), file, std::move(holder.error()));
    } else if (!holder) {
      log_line(Level::Error, "Failed csv upload: " + error_report(holder.error()));
      h_.outcome = {Destination::kError, file.opened()};
    } else if (*holder) {
      h_.outcome = duplicate(h_, facts_, **holder, client_);
    } else {
      decided_ = false;
    }
    return decided_;
  }
  [[nodiscard]] bool decided() const { return decided_; }

 private:
  Handled& h_;
  const ledger::FileFacts& facts_;
  LudraClient& client_;
  bool decided_ = false;
};

// The outcome of a file whose plan failed with `error`.
void decide_after_failed_plan(Handled& h, TarvoError error, LudraClient& client) {
  if (h.in_load.failed) {
    h.outcome = invalid(h, *h.in_load.failed, client, false);
    return;
  }
  if (diagnose(error).fault != Fault::kFile) {
    h.outcome = stays(h.file->path(), *h.file, std::move(error));
    return;
  }
  log_line(Level::Error, "Failed csv upload: " + error_report(error));
  h.outcome = {Destination::kError, h.file->opened()};
}

}  // namespace

void validate_and_plan(Handled& h, std::span<const pelk::FieldDescription> fields, LudraClient& client,
                       const UploadSettings& settings, bool first_look) {
  const Validated validated = validate_file(h, fields, settings, first_look);
  const auto facts = ledger::FileFacts::of(h.file->path().filename().string(), h.summary);
  if (decided_by_validation(h, validated.valid, facts, client)) return;
  AttachedLookup attached_already(h, facts, client);
  if (!first_look && attached_already()) return;
  h.in_load = {};
  if (validated.looked) {
    h.in_load.validate_first = [&h, fields, &settings] {
      h.validated_first = {};
      return pelk::csv::validate(*h.file, fields, summary_columns(fields), h.validated_first, settings.pelk);
    };
  }
  auto plan = plan_upload(*h.file, h.summary, fields, client, settings, h.attempt,
                          validated.looked ? &h.in_load : nullptr,
                          first_look ? std::function<bool()>(std::ref(attached_already)) : nullptr);
  if (plan) {
    h.plan = std::move(*plan);
    return;
  }
  if (attached_already.decided()) return;
  decide_after_failed_plan(h, std::move(plan.error()), client);
}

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

void count_in_metrics(const Outcome& outcome, const UploadTimes& times, UploadTimes::Duration whole) {
  if (!outcome.tally) return;
  metrics::Registry& registry = metrics::registry();
  registry.file(*outcome.tally);
  count_step_times(times);
  if (*outcome.tally == metrics::Outcome::kAttached) {
    registry.attached(times.rows, times.bytes, whole, std::chrono::system_clock::now());
  }
}

}  // namespace tarvo
