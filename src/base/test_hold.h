#pragma once
// Test-only holds: with the environment variable `name` set to a path, an
// actor that reaches the hold while that file exists creates "<path>.reached"
// and waits until the file is removed, so that a test can let another actor
// pass the step that matters meanwhile. Without the variable it costs one
// getenv. Any thread.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <thread>

#include "pelk/log.h"

namespace tarvo {

// While the file at `path` exists: logs `what`, creates "<path>.reached"
// and waits until the file is removed.
inline void hold_while_exists(const std::string& path, const std::string& what) {
  if (::access(path.c_str(), F_OK) != 0) return;
  pelk::log::write(pelk::log::Level::Info, "tarvo", what);
  const std::string reached = path + ".reached";
  if (const int fd = ::open(reached.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644); fd >= 0) ::close(fd);
  while (::access(path.c_str(), F_OK) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

inline void test_hold(const char* name) {
  if (const char* path = std::getenv(name)) hold_while_exists(path, std::string("Test hold ") + name);
}

// Test-only crash points at the named steps of an upload or a merge
// ("chunk created", "loaded", "attach sent", "attached"; "merge loaded",
// "swap sent", "swapped"): with TARVO_TEST_CRASH_AT naming the step, the
// process ends there at once (exit status 86, no destructor runs, as after
// kill -9); with TARVO_TEST_HOLD_AT set to "<step>=<path>", the actor holds
// there as test_hold does (so that a test can stop the server meanwhile).
inline void test_step(std::string_view step) {
  if (const char* crash = std::getenv("TARVO_TEST_CRASH_AT"); crash != nullptr && step == crash) ::_exit(86);
  const char* hold = std::getenv("TARVO_TEST_HOLD_AT");
  if (hold == nullptr) return;
  const std::string_view spec(hold);
  const auto eq = spec.find('=');
  if (eq == std::string_view::npos || spec.substr(0, eq) != step) return;
  hold_while_exists(std::string(spec.substr(eq + 1)), "Test hold at " + std::string(step));
}

}  // namespace tarvo
