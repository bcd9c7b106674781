/*
 * Waits for files closed after writing in one directory and hands their names to process_directory
 * until SIGTERM or SIGINT arrives. Both signals are blocked and read from a signalfd, so a stop
 * takes effect only where the code asks for it. install_stop_signals has to run first: without its
 * descriptor stop_requested stays false and the wait watches the directory alone. Once read, the
 * signal number is kept in a global, so every later check sees the stop too.
 */
#include "watch.h"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pelk/log.h"
#include "scan.h"

namespace tarvo {
namespace {

constexpr std::string_view kTarget = "tarvo";
constexpr std::size_t kEventBufferSize = 65535;

// The signalfd of SIGTERM/SIGINT and what it has delivered. Main thread only.
int g_signal_fd = -1;
int g_stop_signal = 0;

Cause io_cause(int errnum) { return pelk::box(pelk::IoError(errnum)); }

// Reads one pending signal, if any.
void poll_signal() {
  // The first signal read is kept and later ones are left unread, so the stop line names the one
  // that caused the stop.
  if (g_signal_fd < 0 || g_stop_signal != 0) return;
  struct signalfd_siginfo info {};
  if (::read(g_signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    g_stop_signal = static_cast<int>(info.ssi_signo);
  }
}

void log_stop() {
  // The abbreviation comes without its prefix, TERM for SIGTERM, and is null for a number the C
  // library does not know.
  const char* name = sigabbrev_np(g_stop_signal);
  pelk::log::logf(pelk::log::Level::Info, kTarget, "Received SIG{}, Tarvo stops", name ? name : "?");
}

}  // namespace

std::expected<void, TarvoError> install_stop_signals() {
  if (g_signal_fd >= 0) return {};
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // The mask applies to the calling thread and is inherited by threads it starts later, so this
  // belongs before any thread is created. A thread with the signals unblocked would take the
  // default action and end the process. The call returns its error instead of setting errno.
  if (const int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return std::unexpected(TarvoError(err::SignalSetup{io_cause(rc)}));
  }
  const int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) return std::unexpected(TarvoError(err::SignalSetup{io_cause(errno)}));
  g_signal_fd = fd;
  return {};
}

bool stop_requested() {
  poll_signal();
  return g_stop_signal != 0;
}

std::expected<DirectoryWatch, TarvoError> DirectoryWatch::create(const std::filesystem::path& directory) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::unexpected(TarvoError(err::WatchInit{io_cause(errno)}));
  // The object owns the descriptor from here on, so a failed inotify_add_watch closes it on
  // return.
  DirectoryWatch watch(fd);
  // Only a close after writing is reported: a file renamed into the directory, or already there,
  // raises no event.
  if (::inotify_add_watch(fd, directory.c_str(), IN_CLOSE_WRITE) < 0) {
    return std::unexpected(TarvoError(err::WatchAdd{io_cause(errno)}));
  }
  return watch;
}

DirectoryWatch::DirectoryWatch(DirectoryWatch&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DirectoryWatch::~DirectoryWatch() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::optional<std::vector<std::string>>, TarvoError> DirectoryWatch::wait_names() {
  // The buffer is static and shared by all watches, so two threads must not wait at once.
  alignas(struct inotify_event) static char buffer[kEventBufferSize];
  for (;;) {
    struct pollfd fds[2] = {{.fd = fd_, .events = POLLIN}, {.fd = g_signal_fd, .events = POLLIN}};
    const nfds_t count = g_signal_fd >= 0 ? 2 : 1;
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(TarvoError(err::WatchRead{io_cause(errno)}));
    }
    // A stop wins over pending events: their files stay for the next start.
    if (stop_requested()) return std::nullopt;
    // Error flags go on to the read as well, so that its errno is reported instead of the loop
    // spinning on poll.
    if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) == 0) continue;
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return std::unexpected(TarvoError(err::WatchRead{io_cause(errno)}));
    }
    return event_names(buffer, static_cast<std::size_t>(n));
  }
}

std::vector<std::string> event_names(const char* buffer, std::size_t length) {
  std::vector<std::string> names;
  std::size_t offset = 0;
  while (offset + sizeof(struct inotify_event) <= length) {
    struct inotify_event event {};
    std::memcpy(&event, buffer + offset, sizeof event);
    const char* name = buffer + offset + sizeof event;
    // The kernel pads names with zero bytes: a.csv may come with len 16, of which strnlen keeps 5,
    // and the offset moves on by the header plus 16. The clamp keeps a cut-off last event inside
    // the buffer. Events without a name add nothing, so the result can be empty.
    const std::size_t name_room = std::min<std::size_t>(event.len, length - offset - sizeof event);
    const std::size_t name_length = ::strnlen(name, name_room);
    if (name_length > 0) names.emplace_back(name, name_length);
    offset += sizeof event + event.len;
  }
  return names;
}

std::expected<void, TarvoError> run_watch_loop(UploadSettings& settings, const std::filesystem::path& swap_dir,
                                               const std::filesystem::path& error_dir) {
  if (stop_requested()) {
    log_stop();
    return {};
  }
  auto watch = DirectoryWatch::create(settings.csv_directory);
  if (!watch) return std::unexpected(std::move(watch.error()));
  for (;;) {
    auto names = watch->wait_names();
    if (!names) return std::unexpected(std::move(names.error()));
    if (!*names) break;
    // Events that arrive during this call queue up in the inotify descriptor and are returned by
    // the next wait.
    if (auto r = process_directory(settings, **names, swap_dir, error_dir); !r) return r;
    if (stop_requested()) break;
  }
  log_stop();
  return {};
}

}  // namespace tarvo
