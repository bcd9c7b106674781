#pragma once
// The CSV directory room: nothing else in Tarvo touches the CSV directory or
// its two subdirectories. Producers (other accounts, careless or hostile) may
// put anything there: links, FIFOs, devices, directories in place of files,
// names swapped between two system calls. Everything here therefore works
// through descriptors opened once:
//
//   csv_fd    the CSV directory as configured, opened at startup
//   swap_fd   "tarvo_swap" inside it   } created 0750 when missing, then opened
//   error_fd  "tarvo_error" inside it  } without following links and checked
//
// - Entries are opened with openat(csv_fd, name, O_NOFOLLOW | O_NONBLOCK |
//   O_NOCTTY | O_CLOEXEC) and judged by fstat of the open descriptor: nothing
//   is read through a link, and no open can block (a FIFO opens at once and is
//   then refused as not a file).
// - A move is renameat2(csv_fd, name, target_fd, name, RENAME_NOREPLACE): it
//   lands in the directory held since startup even when someone has renamed
//   or replaced "tarvo_swap" meanwhile (one WARN line says so), and never
//   replaces a file there. A taken name becomes NAME.1, NAME.2, ..., cut
//   short where needed so that the suffix fits the file system's name limit.
//   After the move the moved file is compared with the one read; another file
//   (renamed over the name in between) is moved back.
// - The two subdirectories must be directories owned by Tarvo's user and not
//   writable by group or others; their group is made Tarvo's own when Tarvo
//   creates them, so producers cannot reach the files moved there. Anything
//   else there ends startup with a message naming the path and the fault.
//   Where the CSV directory may not be written (a read-only directory), they
//   are created, with the same checks, by the first move that needs them.
//
// Threads: the main thread calls everything. The extra upload lanes of a pass
// (upload/pass_uploads.h) call path_of only, a const read of the path set at
// open; while they run, the main thread uploads on its own lane and calls
// nothing that changes this object (moves wait for the lanes' end). The lock may be held by any
// thread; it is never shared.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/settings.h"
#include "pelk/input_file.h"

namespace tarvo::directory {

enum class Target { kSwap, kError };

// Names that begin with a dot (the lock file, producers' temporary names,
// rsync's) are never uploaded and never start a pass.
[[nodiscard]] inline bool hidden(std::string_view name) { return !name.empty() && name.front() == '.'; }

// One entry of a listing, with the listing's type (d_type, DT_UNKNOWN when
// the file system reports none).
struct Entry {
  std::string name;
  unsigned char type = 0;
};

// What an entry is, not following links. kGone: vanished since the listing.
enum class EntryKind { kRegular, kOther, kGone };

// Why an entry could not be opened as an input file.
struct OpenFailure {
  enum class Kind { kNotAFile, kGone, kError } kind = Kind::kError;
  pelk::IoError error{0};  // kError: the operating system's error
};

// A file of "tarvo_swap" that grew after it was read: `bytes` were not loaded.
struct Appended {
  std::filesystem::path path;
  std::uint64_t bytes = 0;
};

// What a move did.
enum class Moved {
  kMoved,     // into the target directory (under the name returned by move())
  kGone,      // the name was gone: nothing to move
  kReplaced,  // the name held another file than the one read; it was left (or put back) where it was
};

// The regular files of a directory (not links, not names that begin with a
// dot) and the modification time of the oldest: in the CSV directory, the
// files not yet handled. Read only: nothing is opened but the directory.
struct WaitingFiles {
  std::uint64_t count = 0;
  std::optional<std::chrono::system_clock::time_point> oldest;  // none when count is 0
  // When `changed_since` was given: the files whose status changed since then
  // (a file moved into the directory counts as changed).
  std::uint64_t changed = 0;
};
// Of the directory open as `dir_fd` (not closed); ExamineDirectory naming `shown`.
[[nodiscard]] std::expected<WaitingFiles, TarvoError> waiting_files(
    int dir_fd, const std::filesystem::path& shown,
    std::optional<std::chrono::system_clock::time_point> changed_since = std::nullopt);
// Of the directory at `dir` (for readers without a CsvDirectory, such as
// `tarvo status`, which must not create the subdirectories).
[[nodiscard]] std::expected<WaitingFiles, TarvoError> waiting_files(
    const std::filesystem::path& dir, std::optional<std::chrono::system_clock::time_point> changed_since = std::nullopt);

class CsvDirectory {
 public:
  // Opens the CSV directory and prepares its subdirectories (see above).
  // ExamineDirectory when the CSV directory cannot be opened, UnsafeDirectory
  // when a subdirectory exists but is not Tarvo's, CreateSwapDirectory when
  // one cannot be created for another reason than a read-only CSV directory.
  [[nodiscard]] static std::expected<CsvDirectory, TarvoError> open(
      const std::filesystem::path& csv_directory);

  CsvDirectory(CsvDirectory&& other) noexcept;
  CsvDirectory& operator=(CsvDirectory&&) = delete;
  ~CsvDirectory();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path path_of(const std::string& name) const { return path_ / name; }
  [[nodiscard]] std::filesystem::path target_path(Target target) const;
  [[nodiscard]] int fd() const { return fd_; }
  // The held subdirectory's descriptor, or -1 while it does not exist yet.
  [[nodiscard]] int target_fd(Target target) const { return target == Target::kSwap ? swap_fd_ : error_fd_; }

  // Every entry but "." and "..", in listing order. ExamineDirectory.
  [[nodiscard]] std::expected<std::vector<Entry>, TarvoError> list() const;
  // ExamineDirectory for failures other than a vanished entry.
  [[nodiscard]] std::expected<EntryKind, TarvoError> kind(const Entry& entry) const;
  // The identity of the entry `name` now, not following links (ENOENT when gone).
  [[nodiscard]] std::expected<pelk::FileIdentity, pelk::IoError> identity(const std::string& name) const;
  // Opens the regular file `name` for reading (see above).
  [[nodiscard]] std::expected<pelk::InputFile, OpenFailure> open_file(const std::string& name) const;

  // Moves `name` into `target` (see above). `read`: the file that was read,
  // when there is one; the move is then proven against it. The name used in
  // the target directory is stored in `used` when given. CreateSwapDirectory,
  // UnsafeDirectory or SwapFile on failure; the file then stays.
  [[nodiscard]] std::expected<Moved, TarvoError> move(const std::string& name, Target target,
                                                      const std::optional<pelk::FileIdentity>& read,
                                                      std::string* used = nullptr);

  // While deferred, a move leaves the flush of the two directories to
  // sync_moves, which flushes each directory once for all the moves since:
  // for the files of one upload group. A move not yet flushed can be undone
  // by a crash; the file is then found again in the CSV directory, and the
  // ledger knows its rows are attached (pass_uploads.h).
  void defer_syncs(bool defer) { defer_syncs_ = defer; }
  // Flushes the directories that moves changed while deferred. SwapFile.
  [[nodiscard]] std::expected<void, TarvoError> sync_moves();

  // Warns once per subdirectory when its name in the CSV directory no longer
  // names the directory held open (renamed away or replaced by someone).
  void check_names();

  // Whether the entry `name`, found not to be a regular file, is due its
  // "is not a file, skipping" line: the first time it is seen, and again
  // only once it changed (another inode, type or change time); never for
  // "tarvo_swap" and "tarvo_error" (check_names speaks for those). So the
  // log grows with what producers do, not with passes.
  [[nodiscard]] bool due_not_a_file_warning(const std::string& name);
  // Forgets the entries warned about that `listed` (a whole listing) no
  // longer holds: what is kept follows the directory's size.
  void forget_unlisted(const std::vector<Entry>& listed);

  // The files moved into "tarvo_swap" (with the file read) since the last
  // call that have grown since they were read: a producer appended to a
  // file after it was taken, and those bytes were not loaded. Each moved
  // file is looked at once, at the first call after its move.
  [[nodiscard]] std::vector<Appended> appended_since_moved();

 private:
  CsvDirectory(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  [[nodiscard]] std::expected<void, TarvoError> prepare(Target target, bool at_startup);
  // The name used, or the errno value of the failure.
  [[nodiscard]] std::expected<std::string, int> rename_into(const std::string& name, Target target);
  // Whether the file moved into `target` as `moved` is another than `read`
  // (one renamed over `name` after the last look): it is then put back
  // under `name`, or, when that fails, said where it lies (ERROR).
  [[nodiscard]] bool put_back_if_replaced(const std::string& name, Target target, const std::string& moved,
                                          const pelk::FileIdentity& read);

  int fd_ = -1;
  int swap_fd_ = -1;
  int error_fd_ = -1;
  std::filesystem::path path_;
  // What each entry warned about as not a file was then (see
  // due_not_a_file_warning).
  struct Sighting {
    dev_t device;
    ino_t inode;
    mode_t mode;
    std::int64_t ctime_nanos;
    friend bool operator==(const Sighting&, const Sighting&) = default;
  };
  std::unordered_map<std::string, Sighting> not_files_;
  struct MovedFile {
    std::string name;  // in "tarvo_swap"
    pelk::FileIdentity read;
  };
  std::vector<MovedFile> moved_to_swap_;  // since the last appended_since_moved()
  bool warned_swap_ = false;
  bool warned_error_ = false;
  bool defer_syncs_ = false;
  bool unsynced_swap_ = false;   // a move into it waits for sync_moves
  bool unsynced_error_ = false;
};

// Opens the regular file `name` of the directory open as `dir_fd` for
// reading, as CsvDirectory::open_file does (no link followed, no open that
// blocks); `shown` is the path the file is named by. For readers of files
// outside the CSV directory (`tarvo check`).
[[nodiscard]] std::expected<pelk::InputFile, OpenFailure> open_input(int dir_fd, const std::string& name,
                                                                     const std::filesystem::path& shown);

// NAME with the suffix ".N" (N > 0), NAME cut short so that the whole fits
// `name_max` bytes; the cut never splits a UTF-8 sequence. N = 0: NAME as is.
[[nodiscard]] std::string suffixed_name(const std::string& name, unsigned n, std::size_t name_max);

}  // namespace tarvo::directory
