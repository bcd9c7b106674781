#pragma once
// The back-off of files whose uploads failed for a passing reason.
#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "pelk/input_file.h"

namespace tarvo {

// Files whose uploads failed for a passing reason (fault.h: a statement
// timeout, a lock timeout, a deadlock, a cancelled statement): the same
// unchanged file is tried again by the next pass, then after waits doubling
// from kFirst up to kLongest, so a fault that repeats does not load and
// WAL-log the whole chunk at every pass. A file that changed starts afresh.
// One WARN line each time the wait changes. Main thread only; lives as long
// as the daemon.
class Deferrals {
 public:
  static constexpr std::chrono::seconds kFirst{30};
  static constexpr std::chrono::seconds kLongest{3600};

  // The attempt an upload of `name`, the file `now`, is (1 unless earlier
  // ones of this same file failed for a passing reason), or nullopt while
  // the file waits out its back-off.
  [[nodiscard]] std::optional<unsigned> attempt(const std::string& name, const pelk::FileIdentity& now) const;
  // The wait after attempt `attempt` failed: none after the first, then
  // kFirst, doubling, at most kLongest.
  [[nodiscard]] static std::chrono::seconds wait_after(unsigned attempt);
  // Attempt `attempt` of `name` (the file `file`) failed for a passing reason.
  void failed(const std::string& name, const pelk::FileIdentity& file, unsigned attempt);
  void forget(const std::string& name) { entries_.erase(name); }

 private:
  struct Entry {
    pelk::FileIdentity file;
    unsigned attempts = 0;
    std::chrono::seconds wait{0};
    std::chrono::steady_clock::time_point next{};
  };
  std::map<std::string, Entry> entries_;
};

}  // namespace tarvo
