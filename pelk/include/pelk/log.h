#pragma once
// The process-wide logging facade. Library code logs through `log::write`;
// the program installs one sink that formats and writes the lines. Without a
// sink nothing is written.
#include <string_view>

#include <fmt/format.h>

namespace pelk::log {

// Most to least severe.
enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

[[nodiscard]] std::string_view level_name(Level level);  // "ERROR", "WARN", ...

// Receives every record that passes the level filter. Must be callable from
// any thread.
using Sink = void (*)(Level level, std::string_view target, std::string_view message);

// Installs the sink and the most verbose level that passes. Returns false when
// a sink is already installed (it is installed once for the process).
[[nodiscard]] bool install(Sink sink, Level max_level);

// For tests: removes the installed sink.
void uninstall_for_tests();

[[nodiscard]] bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void logf(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(level)) write(level, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace pelk::log
