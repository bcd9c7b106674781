#pragma once
// Collects what is logged through Pelk's logging facade as lines
// "LEVEL [target] message", for tests that check the log.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pelk/log.h"

namespace test_support {

inline std::mutex g_log_mutex;
inline std::vector<std::string> g_lines;

inline void capture(pelk::log::Level level, std::string_view target, std::string_view message) {
  std::lock_guard lock(g_log_mutex);
  g_lines.push_back(std::string(pelk::log::level_name(level)) + " [" + std::string(target) + "] " +
                    std::string(message));
}

}  // namespace test_support
