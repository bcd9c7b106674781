#include "app/watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "compact/compact.h"
#include "server/statistics.h"
#include "server/fault.h"
#include "base/notify.h"
#include "base/metrics.h"
#include "pelk/log.h"
#include "app/scan.h"

namespace tarvo {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "tarvo";
constexpr std::size_t kEventBufferSize = 65535;

bool hidden(const std::string& name) { return directory::hidden(name); }

void log_stop() {
  pelk::log::logf(pelk::log::Level::Info, kTarget, "Received {}, Tarvo stops", stop_signal_name());
  notify::stopping();
}

}  // namespace

std::expected<DirectoryWatch, TarvoError> DirectoryWatch::create(const std::filesystem::path& directory) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::unexpected(TarvoError(err::WatchInit{io_cause(errno)}));
  DirectoryWatch watch(fd);
  if (::inotify_add_watch(fd, directory.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    return std::unexpected(TarvoError(err::WatchAdd{io_cause(errno)}));
  }
  return watch;
}

DirectoryWatch::DirectoryWatch(DirectoryWatch&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DirectoryWatch::~DirectoryWatch() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<DirectoryWatch::Wake, TarvoError> DirectoryWatch::wait(
    std::optional<Clock::time_point> deadline) {
  alignas(struct inotify_event) static char buffer[kEventBufferSize];
  for (;;) {
    // A stop wins over pending events: their files stay for the next start.
    if (stop_requested()) return Wake{.kind = Wake::Kind::kStop};
    // Past the deadline, events already queued are still returned.
    const bool expired = deadline && Clock::now() >= *deadline;
    struct pollfd fds[2] = {{.fd = fd_, .events = POLLIN}, {.fd = stop_fd(), .events = POLLIN}};
    const int n = ::poll(fds, 2, expired ? 0 : notify::poll_timeout_ms(deadline));
    notify::heartbeat();
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(TarvoError(err::WatchRead{io_cause(errno)}));
    }
    if (n == 0 || (fds[0].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) == 0) {
      if (expired && !stop_requested()) return Wake{.kind = Wake::Kind::kTimeout};
      continue;
    }
    if (stop_requested()) return Wake{.kind = Wake::Kind::kStop};
    const ssize_t read = ::read(fd_, buffer, sizeof buffer);
    if (read < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return std::unexpected(TarvoError(err::WatchRead{io_cause(errno)}));
    }
    return Wake{.kind = Wake::Kind::kEvents, .names = event_names(buffer, static_cast<std::size_t>(read))};
  }
}

std::vector<std::string> event_names(const char* buffer, std::size_t length) {
  std::vector<std::string> names;
  std::size_t offset = 0;
  while (offset + sizeof(struct inotify_event) <= length) {
    struct inotify_event event {};
    std::memcpy(&event, buffer + offset, sizeof event);
    const char* name = buffer + offset + sizeof event;
    const std::size_t name_room = std::min<std::size_t>(event.len, length - offset - sizeof event);
    const std::size_t name_length = ::strnlen(name, name_room);
    if (name_length > 0) names.emplace_back(name, name_length);
    offset += sizeof event + event.len;
  }
  return names;
}

bool starts_pass(const std::vector<std::string>& names) {
  return names.empty() || !std::all_of(names.begin(), names.end(), hidden);
}

namespace {

// Collects the names of the events until `until` or a stop: files closed
// while uploads wait are named to the next pass.
std::expected<void, TarvoError> sit_out(DirectoryWatch& watch, Clock::time_point until,
                                        std::vector<std::string>& names) {
  for (;;) {
    auto wake = watch.wait(until);
    if (!wake) return std::unexpected(std::move(wake.error()));
    if (wake->kind != DirectoryWatch::Wake::Kind::kEvents) return {};
    std::erase_if(wake->names, hidden);
    names.insert(names.end(), wake->names.begin(), wake->names.end());
  }
}

// Files often arrive in bursts (a producer renames many at once): the names
// of a burst are gathered until kQuietGap passes without an event (at most
// kLongestGather), so that its files meet in one pass, and those of one
// instance in one upload group (pass_uploads.h).
constexpr std::chrono::milliseconds kQuietGap{50};
constexpr std::chrono::milliseconds kLongestGather{1000};

std::expected<void, TarvoError> gather_burst(DirectoryWatch& watch, std::vector<std::string>& names) {
  const Clock::time_point last = Clock::now() + kLongestGather;
  for (;;) {
    auto wake = watch.wait(std::min(last, Clock::now() + kQuietGap));
    if (!wake) return std::unexpected(std::move(wake.error()));
    if (wake->kind != DirectoryWatch::Wake::Kind::kEvents) return {};
    std::erase_if(wake->names, hidden);
    names.insert(names.end(), wake->names.begin(), wake->names.end());
  }
}

// The files waiting in the CSV directory, for the metrics.
void count_waiting(const directory::CsvDirectory& dir) {
  auto waiting = directory::waiting_files(dir.fd(), dir.path());
  if (waiting) metrics::registry().waiting(waiting->count, waiting->oldest);
}

// Waits for the next pass: a full scan at `next_scan` (`names` empty), or
// sooner a pass over the burst of files (`names`) that starts one.
std::expected<void, TarvoError> wait_for_next_pass(DirectoryWatch& watch, Clock::time_point next_scan,
                                                   std::vector<std::string>& names) {
  names.clear();
  for (;;) {
    auto wake = watch.wait(next_scan);
    if (!wake) return std::unexpected(std::move(wake.error()));
    if (wake->kind != DirectoryWatch::Wake::Kind::kEvents) return {};
    if (starts_pass(wake->names)) {
      names = std::move(wake->names);
      std::erase_if(names, hidden);
      return gather_burst(watch, names);
    }
  }
}

}  // namespace

std::expected<void, TarvoError> run_watch_loop(DirectoryWatch& watch, const UploadSettings& settings,
                                               directory::CsvDirectory& dir, std::chrono::seconds scan_interval) {
  std::vector<std::string> names;  // the first pass scans the directory only
  PendingMoves pending;
  Deferrals deferrals;
  // Beside the passes, on a thread and connection of its own; joined when the loop ends.
  compact::Background maintenance(settings, scan_interval, dir.target_fd(directory::Target::kSwap));
  // The statistics of the chunks the passes attach, on a connection of its own.
  const statistics::Analyzer analyzer(settings.ludra_connection);
  Backoff backoff;
  OutageLog outage;
  while (!stop_requested()) {
    // Counted before the pass as well: a file the pass holds for long (a
    // large one, or one the server is slow to take) shows as waiting.
    count_waiting(dir);
    auto passed = process_directory(settings, names, dir, pending, deferrals);
    count_waiting(dir);
    if (auto& r = passed; !r) {
      const Diagnosis diagnosis = diagnose(r.error());
      // A wait on the server cut short by the stop ends the pass, not the program.
      if (diagnosis.fault == Fault::kStopped && stop_requested()) break;
      // An outage, a configuration fault, or a passing fault of the pass's
      // own statements (a lock wait timed out): the files stay, passes
      // resume after the back-off. Settings that can never work end Tarvo.
      if (diagnosis.fault == Fault::kSetup || diagnosis.fault == Fault::kFile) return r;
      metrics::registry().server_down();
      const std::chrono::seconds wait = backoff.next();
      outage.failed(diagnosis, r.error(), wait);
      names.clear();
      if (auto waited = sit_out(watch, Clock::now() + wait, names); !waited) return waited;
      continue;
    }
    maintenance.schema_ready();
    backoff.reset();
    outage.resumed();
    metrics::registry().server_up();
    if (stop_requested()) break;
    pelk::log::logf(pelk::log::Level::Debug, kTarget, "Pass over; the next full scan within {} s",
                    scan_interval.count());
    if (auto waited = wait_for_next_pass(watch, Clock::now() + scan_interval, names); !waited) return waited;
  }
  log_stop();
  return {};
}

}  // namespace tarvo
