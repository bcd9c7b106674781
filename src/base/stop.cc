#include "base/stop.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <cstring>

#include "pelk/log.h"

namespace tarvo {
namespace {

int g_signal_fd = -1;
// Atomic: a helper thread's statement may poll for the stop as well.
std::atomic<int> g_stop_signal = 0;

Cause io_cause(int errnum) { return pelk::box(pelk::IoError(errnum)); }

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
  thread_ = std::jthread([grace](std::stop_token stop) {
    struct pollfd fds[1] = {{.fd = g_signal_fd, .events = POLLIN}};
    // The signal stays pending on the signalfd until the main thread reads
    // it; this thread only looks, in slices, so that it can be joined.
    while (!stop.stop_requested() && g_stop_signal == 0) {
      if (::poll(fds, 1, 200) > 0 && (fds[0].revents & POLLIN) != 0) break;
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

StopDeadline::~StopDeadline() = default;  // the jthread asks the thread to stop and joins it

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
