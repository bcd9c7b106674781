#pragma once
// The graceful stop: SIGTERM and SIGINT are blocked and received through a
// signalfd, so that every wait of the main thread (the directory watch, a
// statement on the server, a connection attempt) can poll for them beside its
// own descriptor and end at once.
//
// install_stop_signals() runs on the main thread before any other thread
// exists, so every thread started later inherits the blocked mask; the
// others may be called from any thread.
#include <chrono>
#include <expected>
#include <stop_token>
#include <string>
#include <thread>

#include "base/error.h"

namespace tarvo {

// The stop's time budgets, all counted from the signal, in one place so that
// they are seen to fit together:
// - kStatementGrace: a statement sent after the stop may run this long before
//   it is cancelled (ludra_client.h);
// - kCancelWait: how long a cancelled statement's answer is awaited before
//   the connection is given up (ludra_client.h);
// - kProcessDeadline: when the process ends whatever holds the main thread
//   (StopDeadline below).
// A statement sent right after the signal ends within grace plus cancel wait;
// that, with room for the last log lines and the goodbye to the service
// manager (kLastWords), stays inside the deadline, so the deadline cuts only
// a step that hangs outside the server.
namespace stop_budget {
inline constexpr std::chrono::milliseconds kStatementGrace{1000};
inline constexpr std::chrono::milliseconds kCancelWait{3000};
inline constexpr std::chrono::milliseconds kLastWords{500};
inline constexpr std::chrono::milliseconds kProcessDeadline{4500};
static_assert(kStatementGrace + kCancelWait + kLastWords <= kProcessDeadline,
              "a statement sent after the stop must end, cancelled, before the process deadline");
}  // namespace stop_budget

// Blocks SIGTERM and SIGINT and opens the signalfd that receives them.
// Calling it again does nothing. Fails with SignalSetup.
[[nodiscard]] std::expected<void, TarvoError> install_stop_signals();

// True once SIGTERM or SIGINT has arrived (never before install_stop_signals).
// Non-blocking; reads a pending signal off the signalfd.
[[nodiscard]] bool stop_requested();

// The signalfd to poll for readability (POLLIN means: call stop_requested()),
// or -1 before install_stop_signals. It stops being readable once the signal
// has been read; check stop_requested() before waiting on it.
[[nodiscard]] int stop_fd();

// "SIGTERM" or "SIGINT" once a stop was requested, else "".
[[nodiscard]] std::string stop_signal_name();

// A stop that the main thread has not finished `grace` after the signal
// arrived (a long local step, a system call that does not return) ends the
// process at once with status 0 and one WARN line: every step of an upload
// is crash-safe (an unfinished upload's chunk is dropped at the next start,
// its file stays), so this is no worse than the kill that would follow.
// One thread, started on the main thread after install_stop_signals();
// woken and joined on destruction.
class StopDeadline {
 public:
  explicit StopDeadline(std::chrono::milliseconds grace);
  ~StopDeadline();
  StopDeadline(const StopDeadline&) = delete;
  StopDeadline& operator=(const StopDeadline&) = delete;

 private:
  int wake_fd_ = -1;  // an eventfd the destructor writes
  std::jthread thread_;
};

// For a helper thread: waits `wait`, or less once `stop` is requested (of the
// thread, not a signal). False when the stop was requested.
[[nodiscard]] bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::nanoseconds wait);

}  // namespace tarvo
