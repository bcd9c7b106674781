#pragma once
// What the client's files share about libpq: its messages as causes, and the
// wait on the connection's socket that also watches for a stop. Inside the
// server room only; the thread rules are ludra_client.h's.
#include <libpq-fe.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"
#include "server/ludra_client.h"

namespace tarvo::client_detail {

inline constexpr std::string_view kTarget = "tarvo::ludra_client";

// libpq's messages end in a line feed; the report puts one line per cause.
[[nodiscard]] std::string trimmed(const char* text);

[[nodiscard]] Cause libpq_cause(std::string text, ClientError::Facts facts = {});

// What libpq says of a failure on `conn`, with `result`'s SQLSTATE if any.
[[nodiscard]] Cause connection_cause(PGconn* conn, std::string text, const PGresult* result = nullptr);

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

enum class Wake { kReady, kStop, kTimeout };

// Waits until `fd` is ready for `events`, until `deadline`, or, when
// `watch_stop`, until a stop signal arrives (at once if one already has).
[[nodiscard]] Wake wait_socket(int fd, short events, Deadline deadline, bool watch_stop);

}  // namespace tarvo::client_detail
