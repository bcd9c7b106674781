#pragma once
// One upload pass over the CSV directory, and the moving of handled files
// into "tarvo_swap" / "tarvo_error".
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "process_file.h"
#include "settings.h"

namespace tarvo {

// Moves `path` into `target_dir` under its own name, creating the directory
// first when needed. A file of that name already there is kept: the moved
// file then gets the first free name of the form NAME.1, NAME.2, ... (logged
// at WARN). The rename is made durable: both directories are flushed to
// stable storage afterwards, so a crash cannot bring back an uploaded file.
// Failures are logged ("Failed to swap away file: " + the error's message)
// and the file stays where it was. Returns whether the file was moved.
bool swap_file(const std::filesystem::path& path, const std::filesystem::path& target_dir, bool faulty);
// The move of swap_file without its log lines (but the one for NAME.n):
// CreateSwapDirectory, SwapFile.
[[nodiscard]] std::expected<void, TarvoError> try_swap_file(const std::filesystem::path& path,
                                                           const std::filesystem::path& target_dir);

// What a directory entry is, not following symbolic links: from the
// listing's type (`d_type`) when it reports one, else from fstatat relative to
// the open directory `dir_fd`. kGone when the entry has vanished since the
// listing; other failures are ExamineDirectory for `dir`.
enum class EntryKind { kRegular, kOther, kGone };
[[nodiscard]] std::expected<EntryKind, TarvoError> entry_kind(int dir_fd, const std::filesystem::path& dir,
                                                              const std::string& name, unsigned char d_type);

// The regular files of a directory (not symbolic links, not names that
// begin with a dot) and the modification time of the oldest: in the CSV
// directory, the files not yet handled. ExamineDirectory when it cannot be
// listed.
struct WaitingFiles {
  std::uint64_t count = 0;
  std::optional<std::chrono::system_clock::time_point> oldest;  // none when count is 0
  // When `changed_since` was given: the files whose status changed since then
  // (a file moved into the directory counts as changed).
  std::uint64_t changed = 0;
};
[[nodiscard]] std::expected<WaitingFiles, TarvoError> waiting_files(
    const std::filesystem::path& dir,
    std::optional<std::chrono::system_clock::time_point> changed_since = std::nullopt);

// Handles one file of a pass (in the program: process_file on the pass's
// connection).
using FileHandler = std::function<void(const std::filesystem::path&)>;
// Asked before every file; true ends the pass early, leaving the remaining
// files where they are.
using StopCheck = std::function<bool()>;

// The directory part of a pass, without the server: the named files first
// (whatever their age, following symbolic links), then every regular file of
// the directory (never a symbolic link) in byte order of names whose
// modification time is at least `max_rotation_age` minutes before one
// reference time taken at the start. Names that begin with a dot (the
// temporary names of rsync and of write-then-rename producers) are passed
// over silently, named or not. ExamineDirectory when the directory cannot be
// listed.
[[nodiscard]] std::expected<void, TarvoError> scan_directory(const std::filesystem::path& csv_directory,
                                                             const std::vector<std::string>& names,
                                                             std::uint32_t max_rotation_age,
                                                             const FileHandler& handle, const StopCheck& stop = {});

// One pass: connect, make sure the schema exists, drop the chunks of uploads
// that never finished (ledger.h), scan_directory with process_file, close the
// connection. Returns pass-level errors (DbConnect, QueryExecute of the
// schema, ExamineDirectory) and the error of a file that ends the pass (an
// outage, see process_file.h), after which the remaining files stay where
// they are. Ends early, with success, once a stop signal has arrived
// (stop_requested(), watch.h).
[[nodiscard]] std::expected<void, TarvoError> process_directory(UploadSettings& settings,
                                                                const std::vector<std::string>& names,
                                                                const std::filesystem::path& swap_dir,
                                                                const std::filesystem::path& error_dir,
                                                                PendingMoves& pending);

}  // namespace tarvo
