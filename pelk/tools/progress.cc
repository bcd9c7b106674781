/*
 * Draws and erases a single status line on standard error, with throughput averaged since
 * construction. shown_ records whether a line is on screen, so that clear writes only when there
 * is something to erase.
 */
#include "progress.h"

#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

namespace pelk::tool {
namespace {

constexpr auto kInterval = std::chrono::milliseconds(500);
constexpr double kMiB = 1024.0 * 1024.0;

}  // namespace

std::string format_duration(double seconds) {
  if (seconds < 60) return fmt::format("{:.1f} s", seconds);
  // Rounds to whole seconds before choosing the unit, so 3599.6 becomes 3600 and prints as "1 h 00
  // min".
  const auto s = static_cast<long>(seconds + 0.5);
  if (s < 3600) return fmt::format("{} min {:02} s", s / 60, s % 60);
  return fmt::format("{} h {:02} min", s / 3600, s / 60 % 60);
}

ProgressLine::ProgressLine(std::optional<std::uint64_t> total_bytes)
    : enabled_(::isatty(STDERR_FILENO) == 1), total_(total_bytes) {
  // The first line is due after one interval, so a shorter load shows none.
  next_ = start_ + kInterval;
}

void ProgressLine::update(const LoadProgress& progress) {
  if (!enabled_) return;
  const Clock::time_point now = Clock::now();
  if (now < next_) return;
  next_ = now + kInterval;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const double mib = static_cast<double>(progress.bytes) / kMiB;
  const double rate = seconds > 0 ? mib / seconds : 0;
  std::string line = fmt::format("pelk: {} records, {:.1f} MB", progress.records, mib);
  if (total_ && *total_ > 0) {
    line += fmt::format(" of {:.1f} MB ({:.0f}%)", static_cast<double>(*total_) / kMiB,
                        100.0 * static_cast<double>(progress.bytes) / static_cast<double>(*total_));
  }
  line += fmt::format(", {:.1f} MB/s", rate);
  // The input may have grown past the size taken at the start; the comparison keeps the unsigned
  // subtraction from wrapping.
  if (total_ && rate > 0 && *total_ >= progress.bytes) {
    line += ", " + format_duration(static_cast<double>(*total_ - progress.bytes) / kMiB / rate) + " left";
  }
  // Returns to the first column and erases to the end of the line, so a shorter text leaves no
  // remains.
  fmt::print(stderr, "\r\033[K{}", line);
  std::fflush(stderr);
  shown_ = true;
}

void ProgressLine::step(const char* text) {
  if (!enabled_) return;
  clear();
  fmt::print(stderr, "pelk: {}\n", text);
}

void ProgressLine::clear() {
  if (!shown_) return;
  fmt::print(stderr, "\r\033[K");
  std::fflush(stderr);
  shown_ = false;
}

}  // namespace pelk::tool
