#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

namespace tarvo::log {
namespace {

std::mutex g_write_mutex;

// Writes all of `line` to standard error; the mutex keeps each line whole
// even when a short write needs a second call.
void write_stderr(std::string_view line) {
  const std::lock_guard lock(g_write_mutex);
  while (!line.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

void sink(Level level, std::string_view target, std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  write_stderr(format_line(local, level, target, message));
}

}  // namespace

std::string format_line(const std::tm& t, Level level, std::string_view target, std::string_view message) {
  return fmt::format("[{:04}{:02}{:02}_{:02}{:02}{:02}][{}][{}] {}\n", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                     t.tm_hour, t.tm_min, t.tm_sec, target, pelk::log::level_name(level), message);
}

std::expected<void, TarvoError> install(bool verbose) {
  // localtime_r need not read TZ itself; settle the zone once here.
  ::tzset();
  if (!pelk::log::install(&sink, max_level(verbose))) {
    return std::unexpected(TarvoError(err::LogInit{pelk::box(pelk::GenericError("a logger is already installed"))}));
  }
  return {};
}

}  // namespace tarvo::log

namespace tarvo {

void log_line(pelk::log::Level level, std::string_view message) { pelk::log::write(level, "tarvo", message); }

}  // namespace tarvo
