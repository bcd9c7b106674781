/*
 * Passes log messages to one process-wide sink, filtered by a maximum level; both are atomics, so
 * no lock is taken.
 */
#include "pelk/log.h"

#include <atomic>

namespace pelk::log {
namespace {
std::atomic<Sink> g_sink{nullptr};
std::atomic<int> g_max_level{0};
}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

bool install(Sink sink, Level max_level) {
  Sink expected = nullptr;
  // While a sink is set, a further install fails and leaves both sink and level untouched.
  if (!g_sink.compare_exchange_strong(expected, sink)) return false;
  g_max_level.store(static_cast<int>(max_level));
  return true;
}

void uninstall_for_tests() {
  g_sink.store(nullptr);
  g_max_level.store(0);
}

bool enabled(Level level) { return static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed); }

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  // The sink can be null even after the level check, for instance when it is uninstalled in
  // between.
  if (Sink s = g_sink.load(std::memory_order_acquire)) s(level, target, message);
}

}  // namespace pelk::log
