#pragma once
// The progress line of a load on a terminal: records, megabytes read, the
// rate and, when the input's size is known, the time left. It rewrites one
// line of standard error at most twice a second, and prints nothing at all
// when standard error is not a terminal.
#include <chrono>
#include <cstdint>
#include <optional>

#include "pelk/loader.h"

namespace pelk::tool {

class ProgressLine {
 public:
  // `total_bytes`: the input's size, when it is a regular file.
  explicit ProgressLine(std::optional<std::uint64_t> total_bytes);
  ~ProgressLine() { clear(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  [[nodiscard]] bool enabled() const { return enabled_; }
  // Called by the loader after every chunk; cheap unless a line is due.
  void update(const LoadProgress& progress);
  // A line of its own for a step after the load ("taking the files into
  // use ..."), on a terminal only.
  void step(const char* text);
  // Removes the progress line.
  void clear();

 private:
  using Clock = std::chrono::steady_clock;
  bool enabled_ = false;
  bool shown_ = false;
  std::optional<std::uint64_t> total_;
  Clock::time_point start_ = Clock::now();
  Clock::time_point next_ = start_;
};

// "12.3 s", "4 min 05 s", "1 h 02 min".
[[nodiscard]] std::string format_duration(double seconds);

}  // namespace pelk::tool
