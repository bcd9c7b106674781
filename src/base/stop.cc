#include "base/stop.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "pelk/log.h"

namespace tarvo {
namespace {

int g_signal_fd = -1;
// Atomic: a helper thread's statement may poll for the stop as well.
std::atomic<int> g_stop_signal = 0;

}  // namespace

std::expected<void, TarvoError> install_stop_signals() {
  if (g_signal_fd >= 0) return {};
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  if (const int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return std::unexpected(TarvoError(err::SignalSetup{io_cause(rc)}));
  }
  const int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) return std::unexpected(TarvoError(err::SignalSetup{io_cause(errno)}));
  g_signal_fd = fd;
  return {};
}

bool stop_requested() {
  if (g_signal_fd >= 0 && g_stop_signal == 0) {
    struct signalfd_siginfo info {};
    if (::read(g_signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      g_stop_signal = static_cast<int>(info.ssi_signo);
    }
  }
  return g_stop_signal != 0;
}

int stop_fd() { return g_signal_fd; }

StopDeadline::StopDeadline(std::chrono::milliseconds grace) {
  if (g_signal_fd < 0) return;
  // Written by the destructor: the thread ends at once, not at the end of
  // its slice (without it, poll leaves it at -1 and the slice ends the wait).
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::jthread([grace, wake = wake_fd_](std::stop_token stop) {
    struct pollfd fds[2] = {{.fd = g_signal_fd, .events = POLLIN}, {.fd = wake, .events = POLLIN}};
    // The signal stays pending on the signalfd until the main thread reads
    // it; this thread only looks, in slices, to see it read meanwhile.
    while (!stop.stop_requested() && g_stop_signal == 0) {
      if (::poll(fds, 2, 200) > 0 && (fds[0].revents & POLLIN) != 0) break;
    }
    if (stop.stop_requested()) return;
    if (!sleep_unless_stopped(stop, grace)) return;
    pelk::log::logf(pelk::log::Level::Warn, "tarvo",
                    "The stop is not done after {} ms: Tarvo ends now; an upload in hand is undone at the next start "
                    "and its file stays in the CSV directory",
                    grace.count());
    ::_exit(0);
  });
}

StopDeadline::~StopDeadline() {
  if (thread_.joinable()) {
    thread_.request_stop();
    const std::uint64_t one = 1;
    if (wake_fd_ >= 0) (void)::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::nanoseconds wait) {
  std::mutex mutex;
  std::condition_variable_any wake;  // nothing notifies it: the stop or the time ends the wait
  std::unique_lock lock(mutex);
  (void)wake.wait_for(lock, stop, wait, [] { return false; });
  return !stop.stop_requested();
}

std::string stop_signal_name() {
  if (g_stop_signal == 0) return "";
  const char* name = sigabbrev_np(g_stop_signal);
  return std::string("SIG") + (name ? name : "?");
}

}  // namespace tarvo
