#pragma once
// Tarvo's log sink: one line per record on standard error,
//   [%Y%m%d_%H%M%S][target][LEVEL] message\n
// in local time (TZ honoured). Records at INFO and above pass, DEBUG too when
// verbose; TRACE never. Each line is one write(2) under a mutex, so lines of
// different threads never interleave.
#include <ctime>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "pelk/log.h"

namespace tarvo::log {

using pelk::log::Level;

// The most verbose level that passes the filter.
[[nodiscard]] constexpr Level max_level(bool verbose) { return verbose ? Level::Debug : Level::Info; }

// One complete log line, including the final line feed. A message with line
// feeds is kept as it is: the prefix appears once, before its first line.
[[nodiscard]] std::string format_line(const std::tm& local_time, Level level, std::string_view target,
                                      std::string_view message);

// Installs the sink for the whole process. Fails with `LogInit` when a logger
// is already installed.
[[nodiscard]] std::expected<void, TarvoError> install(bool verbose);

}  // namespace tarvo::log

namespace tarvo {

// A line of the "tarvo" log target, the daemon's own (any thread).
void log_line(pelk::log::Level level, std::string_view message);

}  // namespace tarvo
