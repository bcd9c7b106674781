#pragma once
// The graceful stop: SIGTERM and SIGINT are blocked and received through a
// signalfd, so that every wait of the main thread (the directory watch, a
// statement on the server, a connection attempt) can poll for them beside its
// own descriptor and end at once.
//
// install_stop_signals() runs on the main thread before any other thread
// exists, so every thread started later inherits the blocked mask; the
// others may be called from any thread.
#include <chrono>
#include <expected>
#include <stop_token>
#include <string>

#include "error.h"

namespace tarvo {

// Blocks SIGTERM and SIGINT and opens the signalfd that receives them.
// Calling it again does nothing. Fails with SignalSetup.
[[nodiscard]] std::expected<void, TarvoError> install_stop_signals();

// True once SIGTERM or SIGINT has arrived (never before install_stop_signals).
// Non-blocking; reads a pending signal off the signalfd.
[[nodiscard]] bool stop_requested();

// The signalfd to poll for readability (POLLIN means: call stop_requested()),
// or -1 before install_stop_signals. It stops being readable once the signal
// has been read; check stop_requested() before waiting on it.
[[nodiscard]] int stop_fd();

// "SIGTERM" or "SIGINT" once a stop was requested, else "".
[[nodiscard]] std::string stop_signal_name();

// For a helper thread: waits `wait`, or less once `stop` is requested (of the
// thread, not a signal). False when the stop was requested.
[[nodiscard]] bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::nanoseconds wait);

}  // namespace tarvo
