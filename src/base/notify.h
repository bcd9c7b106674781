#pragma once
// Reports to the service manager (systemd, Type=notify): READY=1 once the
// daemon runs, a STATUS line with what it has done, STOPPING=1 on a stop, and
// the watchdog ping when the unit sets WatchdogSec.
//
// Without NOTIFY_SOCKET in the environment every call is a cheap no-op, so
// the daemon runs the same by hand.
//
// The watchdog: a thread of its own sends WATCHDOG=1 every half interval as
// long as the main thread makes progress, that is, it called heartbeat()
// within the last interval (every wait of the main thread wakes at least once
// a second and calls it), or it has a file in hand and the process read or
// wrote bytes since the last look (a validation reads, a load reads and
// writes; /proc/self/io). A main thread stuck anywhere else, a hung system
// call on a file in hand among them, stops the pings, and systemd restarts
// the service.
//
// Threads: the watchdog thread pings; everything else here takes effect only
// on the main thread. Called on any other thread (an extra upload lane, the
// compaction thread, the log-ahead), connection_state, heartbeat,
// file_uploaded and FileInHand do nothing: what an extra lane uploads
// reaches the STATUS line through the main thread (PassUploads::finish
// calls file_uploaded for every file uploaded, whichever lane uploaded it).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace tarvo::notify {

// What the STATUS line shows.
struct Status {
  std::uint64_t files = 0;             // files uploaded since the start
  std::uint64_t rows = 0;              // rows of those files
  std::string last_file;               // name of the last uploaded file
  std::optional<std::string> in_hand;  // the file being uploaded
  std::string connection = "not connected yet";
};

// "Uploading "c.csv"; 12 files (3400 rows) uploaded, last "b.csv"; server: connected"
[[nodiscard]] std::string status_text(const Status& status);

// READY=1 with the current STATUS.
void ready();
// STOPPING=1 with the current STATUS.
void stopping();
// The state of the server connection, e.g. "connected", "closed", "lost".
void connection_state(std::string_view state);
// The main thread is alive (see above). Cheap: one clock read and one store.
void heartbeat();
// poll()'s timeout for a main-thread wait until `deadline` (none: no limit):
// at most one second, so that the wait wakes to call heartbeat(); 0 once the
// deadline has passed.
[[nodiscard]] int poll_timeout_ms(const std::optional<std::chrono::steady_clock::time_point>& deadline);

// Marks a file as in hand for the STATUS line and the watchdog from
// construction to destruction.
class FileInHand {
 public:
  explicit FileInHand(const std::filesystem::path& path);
  ~FileInHand();
  FileInHand(const FileInHand&) = delete;
  FileInHand& operator=(const FileInHand&) = delete;

 private:
  std::string name_;
  bool main_;  // made on the main thread; elsewhere (an upload lane) it does nothing
};

// Counts the file `path`, uploaded with `rows` rows, on the STATUS line (the
// last file uploaded) and sends it.
void file_uploaded(const std::filesystem::path& path, std::uint64_t rows);

// The watchdog thread, when the service manager asked for one (WATCHDOG_USEC
// for this process); otherwise nothing. Joined on destruction.
class Watchdog {
 public:
  Watchdog();
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  [[nodiscard]] bool enabled() const { return interval_.count() > 0; }

 private:
  void run(std::stop_token stop);

  std::chrono::microseconds interval_{0};
  std::jthread thread_;
};

}  // namespace tarvo::notify
