#include "base/notify.h"

#include <fmt/format.h>
#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <thread>

#include "base/error.h"
#include "pelk/log.h"
#include "base/stop.h"

namespace tarvo::notify {
namespace {

constexpr std::string_view kTarget = "tarvo";

// Main thread only: static initialisation runs on it. heartbeat() and
// connection_state() from another thread (compaction's, the log-ahead's) do
// nothing, so that neither the watchdog nor the STATUS line takes them for
// the main thread's.
const std::thread::id g_main_thread = std::this_thread::get_id();
bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }
Status g_status;

// Shared with the watchdog thread.
std::atomic<std::int64_t> g_heartbeat_ns{0};
std::atomic<bool> g_file_in_hand{false};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The bytes this process has read and written so far, all threads and
// descriptors together (rchar + wchar of /proc/self/io), or 0 when unknown.
std::uint64_t io_bytes() {
  std::FILE* f = std::fopen("/proc/self/io", "re");
  if (f == nullptr) return 0;
  unsigned long long rchar = 0, wchar = 0;
  const int n = std::fscanf(f, "rchar: %llu\nwchar: %llu", &rchar, &wchar);
  std::fclose(f);
  return n == 2 ? rchar + wchar : 0;
}

void send(std::string_view fields) {
  const std::string text = std::string(fields) + "STATUS=" + status_text(g_status);
  // Errors (a socket that went away) are not worth stopping for.
  (void)::sd_notify(0, text.c_str());
}

}  // namespace

std::string status_text(const Status& status) {
  std::string out;
  if (status.in_hand) out += fmt::format("Uploading {}; ", tarvo::quoted(*status.in_hand));
  out += fmt::format("{} files ({} rows) uploaded", status.files, status.rows);
  if (!status.last_file.empty()) out += fmt::format(", last {}", tarvo::quoted(status.last_file));
  out += "; server: " + status.connection;
  return out;
}

void ready() {
  heartbeat();
  send("READY=1\n");
}

void stopping() { send("STOPPING=1\n"); }

void connection_state(std::string_view state) {
  if (!on_main_thread() || g_status.connection == state) return;
  g_status.connection = state;
  send("");
}

void file_uploaded(const std::filesystem::path& path, std::uint64_t rows) {
  if (!on_main_thread()) return;
  g_status.files += 1;
  g_status.rows += rows;
  g_status.last_file = path.filename().string();
  send("");
}

void heartbeat() {
  if (on_main_thread()) g_heartbeat_ns.store(now_ns(), std::memory_order_relaxed);
}

int poll_timeout_ms(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  std::chrono::milliseconds slice{1000};
  if (deadline) {
    slice = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()));
  }
  return static_cast<int>(std::max<std::int64_t>(slice.count(), 0));
}

FileInHand::FileInHand(const std::filesystem::path& path)
    : name_(path.filename().string()), main_(on_main_thread()) {
  if (!main_) return;
  heartbeat();
  g_file_in_hand.store(true, std::memory_order_relaxed);
  g_status.in_hand = name_;
  send("");
}

FileInHand::~FileInHand() {
  if (!main_) return;
  g_status.in_hand.reset();
  heartbeat();
  g_file_in_hand.store(false, std::memory_order_relaxed);
  send("");
}

Watchdog::Watchdog() {
  std::uint64_t usec = 0;
  if (::sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return;
  interval_ = std::chrono::microseconds(usec);
  heartbeat();
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

Watchdog::~Watchdog() = default;  // the jthread asks the thread to stop and joins it

void Watchdog::run(std::stop_token stop) {
  bool warned = false;
  std::uint64_t io_before = io_bytes();
  while (!stop.stop_requested()) {
    const auto silent = std::chrono::nanoseconds(now_ns() - g_heartbeat_ns.load(std::memory_order_relaxed));
    // A file in hand counts as progress only while bytes move: a load reads
    // its file and writes pages; a system call that hangs moves nothing.
    const std::uint64_t io_now = io_bytes();
    const bool moving = g_file_in_hand.load(std::memory_order_relaxed) && io_now != io_before;
    io_before = io_now;
    if (moving || silent < interval_) {
      (void)::sd_notify(0, "WATCHDOG=1");
      warned = false;
    } else if (!warned) {
      pelk::log::logf(pelk::log::Level::Warn, kTarget,
                      "The main thread has not answered for {} s; the watchdog ping is withheld",
                      std::chrono::duration_cast<std::chrono::seconds>(silent).count());
      warned = true;
    }
    (void)sleep_unless_stopped(stop, interval_ / 2);
  }
}

}  // namespace tarvo::notify
