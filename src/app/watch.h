#pragma once
// The directory watch and the loop that runs the upload passes.
//
// Startup order (main thread; see startup.cc):
//   install_stop_signals();                 // before any other thread starts
//   CsvDirectory::open(csv_directory);      // the directory and its two subdirectories
//   DirectoryLock::acquire(dir);            // one daemon per directory
//   DirectoryWatch::create(csv_directory);  // before the first pass
//   run_watch_loop(...);                    // first pass, then until stopped
//
// A pass runs for every batch of events (a file closed after writing or
// renamed into the directory, named in the batch) and, when no event starts
// one, `scan_interval` after the end of the last pass, so every file is seen
// by a full scan at least that often. Names that begin with a dot (the lock
// file, producers' temporary files) never start a pass.
//
// A pass that ends in an outage (fault.h: the server cannot be reached or
// cannot take uploads now, the data directory is full or failing) is tried
// again after a back-off of 1 s doubling to 60 s, during which events are
// collected for the next pass; one WARN line says uploads are paused (again
// when the reason changes), one INFO line that they resume. Settings that can
// never work end the program.
//
// Compaction and retention (compact.h) run beside the passes, on a thread
// and a connection of their own, one step at a time: one instance-period or
// late chunk merged, or one partition dropped. A search that finds no work
// is repeated after `scan_interval`.
//
// On SIGTERM/SIGINT (stop.h) a pass stops before the next file, a wait on the
// server is cancelled (ludra_client.h), an idle watch stops at once. Files not
// yet handled stay in the CSV directory for the next start.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "directory/csv_directory.h"
#include "base/stop.h"
#include "upload/upload.h"

namespace tarvo {

// An inotify watch on one directory for IN_CLOSE_WRITE and IN_MOVED_TO.
class DirectoryWatch {
 public:
  // WatchInit when inotify cannot be created, WatchAdd when the directory
  // cannot be added.
  [[nodiscard]] static std::expected<DirectoryWatch, TarvoError> create(const std::filesystem::path& directory);
  DirectoryWatch(DirectoryWatch&& other) noexcept;
  DirectoryWatch& operator=(DirectoryWatch&&) = delete;
  ~DirectoryWatch();

  // What ended a wait.
  struct Wake {
    enum class Kind { kEvents, kTimeout, kStop } kind;
    std::vector<std::string> names;  // kEvents: in event order, repeats kept, nameless events skipped
  };
  // Waits until events arrive, `deadline` passes (never, when absent) or a
  // stop signal arrives. A stop wins over pending events. Reads up to 65535
  // bytes of events at a time. WatchRead on failure.
  [[nodiscard]] std::expected<Wake, TarvoError> wait(
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  [[nodiscard]] int fd() const { return fd_; }

 private:
  explicit DirectoryWatch(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The names carried by a buffer of inotify events, in order (repeats kept,
// events without a name skipped).
[[nodiscard]] std::vector<std::string> event_names(const char* buffer, std::size_t length);

// Whether a batch of event names starts a pass: not when every name begins
// with a dot. A batch without names (a queue overflow) does.
[[nodiscard]] bool starts_pass(const std::vector<std::string>& names);

// The first pass, then a pass for every batch of events and every
// `scan_interval` without one, each outage sat out. Returns success when a
// stop signal ended it (after logging that Tarvo stops), or the error that
// ended it (WatchRead, or a pass-level error that is not an outage).
[[nodiscard]] std::expected<void, TarvoError> run_watch_loop(DirectoryWatch& watch, const UploadSettings& settings,
                                                             directory::CsvDirectory& dir,
                                                             std::chrono::seconds scan_interval);

}  // namespace tarvo
