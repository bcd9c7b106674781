#pragma once
// The watch loop after the first pass, and the graceful stop.
//
// Startup order (main thread):
//   install_stop_signals();            // before any other thread starts
//   process_directory(settings, {}, swap_dir, error_dir);   // first pass
//   run_watch_loop(settings, swap_dir, error_dir);          // until stopped
//
// SIGTERM and SIGINT are blocked and received through a signalfd: a pass
// finishes the file in hand and then stops (process_directory checks between
// files), an idle watch stops at once. Files not yet handled stay in the CSV
// directory for the next start.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "upload.h"

namespace tarvo {

// Blocks SIGTERM and SIGINT for this thread (and every thread started from
// it later) and opens the signalfd that receives them. REQUIRES: called once,
// on the main thread, before any other thread exists. Fails with SignalSetup.
[[nodiscard]] std::expected<void, TarvoError> install_stop_signals();

// True once SIGTERM or SIGINT has arrived (never before install_stop_signals).
// Non-blocking; safe to call as often as wanted from the main thread.
[[nodiscard]] bool stop_requested();

// An inotify watch on one directory for IN_CLOSE_WRITE only.
class DirectoryWatch {
 public:
  // WatchInit when inotify cannot be created, WatchAdd when the directory
  // cannot be added.
  [[nodiscard]] static std::expected<DirectoryWatch, TarvoError> create(const std::filesystem::path& directory);
  DirectoryWatch(DirectoryWatch&& other) noexcept;
  DirectoryWatch& operator=(DirectoryWatch&&) = delete;
  ~DirectoryWatch();

  // Waits until events arrive (or a stop signal: then nullopt) and returns the
  // names they carry in event order, repeats kept, nameless events skipped.
  // Reads up to 65535 bytes of events at a time. WatchRead on failure.
  [[nodiscard]] std::expected<std::optional<std::vector<std::string>>, TarvoError> wait_names();

  [[nodiscard]] int fd() const { return fd_; }

 private:
  explicit DirectoryWatch(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The names carried by a buffer of inotify events, in order (repeats kept,
// events without a name skipped).
[[nodiscard]] std::vector<std::string> event_names(const char* buffer, std::size_t length);

// Creates the watch on the CSV directory and runs a pass for every batch of
// close-after-write events. Returns success when a stop signal ended it
// (after logging that Tarvo stops), or the error that ended it (WatchInit,
// WatchAdd, WatchRead, or a pass-level error).
[[nodiscard]] std::expected<void, TarvoError> run_watch_loop(UploadSettings& settings,
                                                             const std::filesystem::path& swap_dir,
                                                             const std::filesystem::path& error_dir);

}  // namespace tarvo
