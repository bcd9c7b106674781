/*
 * Counts the failures in a row of each file name and holds the time before which it isn't tried
 * again. The number attempt() returns must come back through failed(), which stores it; the next
 * attempt() adds one.
 */
#include "upload/deferrals.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "pelk/log.h"

namespace tarvo {
namespace {

using pelk::log::Level;

}  // namespace

std::optional<unsigned> Deferrals::attempt(const std::string& name, const pelk::FileIdentity& now) const {
  const auto at = entries_.find(name);
  // A changed file's old entry stays until failed() overwrites it or forget() erases it.
  if (at == entries_.end() || at->second.file != now) return 1;
  if (std::chrono::steady_clock::now() < at->second.next) {
    log_line(Level::Debug, fmt::format("{} waits out its back-off", tarvo::quoted(name)));
    return std::nullopt;
  }
  return at->second.attempts + 1;
}

std::chrono::seconds Deferrals::wait_after(unsigned attempt) {
  // The first failure is tried again by the next pass; from the second one
  // on the waits double.
  std::chrono::seconds wait{0};
  if (attempt >= 2) {
    wait = kFirst;
    // Attempt 8 waits 1920 s; attempt 9 reaches 3840 and is cut to 3600. Stopping at kLongest
    // keeps a large attempt from overflowing.
    for (unsigned i = 2; i < attempt && wait < kLongest; ++i) wait *= 2;
    wait = std::min(wait, kLongest);
  }
  return wait;
}

void Deferrals::failed(const std::string& name, const pelk::FileIdentity& file, unsigned attempt) {
  Entry& entry = entries_[name];
  entry.file = file;
  entry.attempts = attempt;
  const std::chrono::seconds wait = wait_after(attempt);
  // Compared before entry.wait is overwritten, so repeats at kLongest log nothing more.
  if (wait != entry.wait && wait.count() > 0) {
    log_line(Level::Warn, fmt::format("{} failed {} times in a row for a passing reason: the next attempt in {} s{}",
                                      tarvo::quoted(name), attempt, wait.count(),
                                      wait == kLongest ? " (and every hour after that)" : ""));
  }
  entry.wait = wait;
  entry.next = std::chrono::steady_clock::now() + wait;
}

}  // namespace tarvo
