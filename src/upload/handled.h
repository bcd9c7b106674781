#pragma once
// One file of a pass from its opening to its move, and the steps that decide
// what becomes of it (pass_uploads.h). Inside the upload room only: the files
// of PassUploads (pass_uploads.cc, lanes.cc, file_outcome.cc,
// upload_groups.cc) share it. A Handled is worked on by one thread at a time:
// the main thread, or the lane that uploads its group.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/metrics.h"
#include "base/settings.h"
#include "directory/csv_directory.h"
#include "pelk/csv.h"
#include "pelk/input_file.h"
#include "pelk/log.h"
#include "server/ledger.h"
#include "server/ludra_client.h"
#include "upload/pending_moves.h"
#include "upload/upload.h"

namespace tarvo {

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

// The outcome of a failure that is not the file's own: the file stays, and
// the pass ends after an outage or a setup fault.
[[nodiscard]] Outcome stays(const std::filesystem::path& path, const pelk::InputFile& file, TarvoError error);

// The outcome of a file that failed its validation, logged (after the
// problems its load found); recorded in the ledger unless the upload did so
// already (`recorded`).
[[nodiscard]] Outcome invalid(const Handled& h, const pelk::csv::ValidateError& error, LudraClient& client, bool recorded);

// The outcome of a file whose content chunk `chunk` holds already.
[[nodiscard]] Outcome duplicate(const Handled& h, const ledger::FileFacts& facts, const std::string& chunk, LudraClient& client);

// Validates the open file and plans its upload (plan_upload): the file then
// waits for its chunk (`plan`), or its outcome is decided (`outcome`). At
// the pass's first look at the file, a file whose look before the load
// vouches for it is validated in its load, and whether its content is
// attached already is asked for many files at once before their upload
// (PassUploads::upload_waiting), or here when the plan fails. A file looked
// at again (its load read it otherwise than its validation would) is
// validated and looked up here.
void validate_and_plan(Handled& h, std::span<const pelk::FieldDescription> fields, LudraClient& client,
                       const UploadSettings& settings, bool first_look);

// Moves the file to where its outcome says, unless its name no longer holds
// the file that was read, or that file was written to since it was read. A
// file that cannot be moved is left to `pending`.
void settle(const std::string& name, const Outcome& outcome, directory::CsvDirectory& dir, PendingMoves& pending);

// The file's figures in the daemon's metrics.
void count_in_metrics(const Outcome& outcome, const UploadTimes& times, UploadTimes::Duration whole);

// Opens the file `name` and validates it (validate_and_plan).
void open_and_plan(Handled& h, std::span<const pelk::FieldDescription> fields, LudraClient& client,
                   const UploadSettings& settings, directory::CsvDirectory& dir);

// upload_groups of the waiting files, as the files themselves.
[[nodiscard]] std::vector<std::vector<Handled*>> upload_groups(const std::vector<std::unique_ptr<Handled>>& waiting,
                                                 std::uint64_t group_rows);

}  // namespace tarvo
