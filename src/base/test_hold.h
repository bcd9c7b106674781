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
#include <thread>

#include "pelk/log.h"

namespace tarvo {

inline void test_hold(const char* name) {
  const char* path = std::getenv(name);
  if (path == nullptr || ::access(path, F_OK) != 0) return;
  pelk::log::write(pelk::log::Level::Info, "tarvo", std::string("Test hold ") + name);
  const std::string reached = std::string(path) + ".reached";
  if (const int fd = ::open(reached.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644); fd >= 0) ::close(fd);
  while (::access(path, F_OK) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace tarvo
