#pragma once
// One upload pass over the CSV directory: which files it takes, in what
// order, and the pass's connection around them. What becomes of each file is
// PassUploads' business (upload/pass_uploads.h); the moves into "tarvo_swap" /
// "tarvo_error" are the CSV directory's (directory/csv_directory.h).
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "directory/csv_directory.h"
#include "upload/pass_uploads.h"
#include "base/settings.h"

namespace tarvo {

// Handles one file of a pass (in the program: PassUploads::add on the pass's
// connection). The handler gets the entry's name in the CSV directory.
using FileHandler = std::function<void(const std::string& name)>;
// Asked before every file; true ends the pass early, leaving the remaining
// files where they are.
using StopCheck = std::function<bool()>;

// The directory part of a pass, without the server: the named files first
// (whatever their age; anything but a regular file, a symbolic link among
// them, is passed over silently), then every regular file of the directory
// (never a symbolic link) in byte order of names whose modification time is
// at least `max_rotation_age` minutes before one reference time taken at the
// start. Names that begin with a dot (the temporary names of rsync and of
// write-then-rename producers) are passed over silently, named or not. An
// entry of the listing that is not a regular file is named in one WARN line
// when first seen and again only once it changes (never the two
// subdirectories).
// ExamineDirectory when the directory cannot be listed.
[[nodiscard]] std::expected<void, TarvoError> scan_directory(directory::CsvDirectory& dir,
                                                             const std::vector<std::string>& names,
                                                             std::uint32_t max_rotation_age,
                                                             const FileHandler& handle, const StopCheck& stop = {});

// One pass: connect, prove the data directory (server/data_directory.h),
// make sure the schema exists, drop the chunks of uploads
// that never finished (ledger.h), scan_directory with PassUploads (whose
// upload groups share a chunk; pass_uploads.h), close the
// connection. Returns pass-level errors (DbConnect, QueryExecute of the
// schema, ExamineDirectory) and the error of a file that ends the pass (an
// outage, see pass_uploads.h), after which the remaining files stay where
// they are. Ends early, with success, once a stop signal has arrived
// (stop_requested(), watch.h).
[[nodiscard]] std::expected<void, TarvoError> process_directory(const UploadSettings& settings,
                                                                const std::vector<std::string>& names,
                                                                directory::CsvDirectory& dir, PendingMoves& pending,
                                                                Deferrals& deferrals);

}  // namespace tarvo
