// Connecting: the connection string read as libpq reads it, the attempt
// made without blocking (a stop ends it), a refusal's SQLSTATE split off.
#include "server/ludra_client.h"
#include "server/libpq_support.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "base/notify.h"
#include "pelk/log.h"

namespace tarvo {
namespace {

using namespace client_detail;

void log_notice(void* /*arg*/, const char* message) {
  pelk::log::write(pelk::log::Level::Info, kTarget, trimmed(message));
}

// libpq's reading of connect_timeout: an integer with optional blanks; 0 or
// less waits for ever, 1 counts as 2. Anything else is left for libpq to refuse.
std::chrono::seconds timeout_of(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return std::chrono::seconds(0);
  return std::chrono::seconds(std::max(value, 2));
}

struct ConninfoOptionsDeleter {
  void operator()(PQconninfoOption* o) const { PQconninfoFree(o); }
};

// Connects without blocking: each socket (an address or host to try) gets
// the connect timeout of its own; a stop ends the attempt.
std::expected<std::unique_ptr<pg_conn, detail::PgConnDeleter>, TarvoError> connect_async(
    const ConnectParams& p) {
  auto fail = [](ClientError::Facts facts, std::string text) -> std::unexpected<TarvoError> {
    notify::connection_state("unreachable");
    facts.connection_bad = true;
    return std::unexpected(TarvoError(err::DbConnect{libpq_cause(std::move(text), std::move(facts))}));
  };
  std::vector<const char*> keywords, values;
  for (std::size_t i = 0; i < p.keywords.size(); ++i) {
    keywords.push_back(p.keywords[i].c_str());
    values.push_back(p.values[i].c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  notify::connection_state("connecting");
  std::unique_ptr<pg_conn, detail::PgConnDeleter> conn(
      PQconnectStartParams(keywords.data(), values.data(), 0));
  if (!conn) return fail({}, "out of memory");
  // The verbose form carries the SQLSTATE of a refusal (split off below).
  PQsetErrorVerbosity(conn.get(), PQERRORS_VERBOSE);
  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  int socket = -2;
  Deadline deadline;
  while (PQstatus(conn.get()) != CONNECTION_BAD && status != PGRES_POLLING_OK &&
         status != PGRES_POLLING_FAILED) {
    // A new socket is a new address (or host) to try: its own time limit.
    if (PQsocket(conn.get()) != socket) {
      socket = PQsocket(conn.get());
      if (p.timeout.count() > 0) deadline = Clock::now() + p.timeout;
    }
    const Wake wake = wait_socket(socket, status == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline, true);
    if (wake == Wake::kStop) {
      notify::connection_state("not connected (stopping)");
      return std::unexpected(TarvoError(err::Cancelled{.what = "connection attempt", .source = nullptr}));
    }
    if (wake == Wake::kTimeout) return fail({}, "timeout expired");
    status = PQconnectPoll(conn.get());
  }
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    ConnectFailure failure = split_connect_failure(trimmed(PQerrorMessage(conn.get())));
    return fail({.sqlstate = std::move(failure.sqlstate), .needs_password = PQconnectionNeedsPassword(conn.get()) != 0},
                std::move(failure.text));
  }
  PQsetErrorVerbosity(conn.get(), PQERRORS_DEFAULT);
  return conn;
}

}  // namespace

ConnectFailure split_connect_failure(std::string_view verbose) {
  const auto is_code = [](std::string_view t) {
    return t.size() >= 7 && t.substr(5, 2) == ": " &&
           std::all_of(t.begin(), t.begin() + 5, [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); });
  };
  ConnectFailure out;
  while (!verbose.empty()) {
    const auto end = verbose.find('\n');
    std::string_view line = verbose.substr(0, end);
    verbose = end == std::string_view::npos ? std::string_view() : verbose.substr(end + 1);
    if (line.starts_with("LOCATION:  ")) continue;
    // "...: SEVERITY:  CODE: text": the code follows the severity's two blanks.
    if (const auto at = line.find(":  "); at != std::string_view::npos && is_code(line.substr(at + 3))) {
      out.sqlstate = std::string(line.substr(at + 3, 5));
      out.text += std::string(line.substr(0, at + 3)) + std::string(line.substr(at + 10));
    } else {
      out.text += line;
    }
    out.text += '\n';
  }
  while (!out.text.empty() && out.text.back() == '\n') out.text.pop_back();
  return out;
}

std::expected<ConnectParams, TarvoError> connect_params(const std::string& conninfo) {
  char* error = nullptr;
  std::unique_ptr<PQconninfoOption, ConninfoOptionsDeleter> options(
      PQconninfoParse(conninfo.c_str(), &error));
  if (!options) {
    std::string text = error ? trimmed(error) : std::string("out of memory");
    PQfreemem(error);
    return std::unexpected(TarvoError(err::DbConnect{libpq_cause(std::move(text))}));
  }
  ConnectParams params;
  bool has_timeout = false;
  for (const PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    params.keywords.emplace_back(o->keyword);
    params.values.emplace_back(o->val);
    if (params.keywords.back() == "connect_timeout") {
      has_timeout = true;
      params.timeout = timeout_of(o->val);
    }
  }
  if (!has_timeout) {
    params.keywords.emplace_back("connect_timeout");
    params.values.push_back(std::to_string(kDefaultConnectTimeout));
    params.timeout = std::chrono::seconds(kDefaultConnectTimeout);
  }
  return params;
}

std::expected<LudraClient, TarvoError> LudraClient::connect(const std::string& conninfo) {
  auto params = connect_params(conninfo);
  if (!params) return std::unexpected(std::move(params.error()));
  auto conn = connect_async(*params);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // Sending must not block either: a full socket buffer is waited for in await_result.
  if (PQsetnonblocking(conn->get(), 1) != 0) {
    return std::unexpected(
        TarvoError(err::DbConnect{connection_cause(conn->get(), trimmed(PQerrorMessage(conn->get())))}));
  }
  PQsetNoticeProcessor(conn->get(), log_notice, nullptr);
  notify::connection_state("connected");
  // Text travels in the server's own encoding, whatever the connection
  // string, the role or the database ask for: what a merge reads and writes
  // back, and every text sent, is then byte for byte what the server holds.
  const char* server_encoding = PQparameterStatus(conn->get(), "server_encoding");
  const char* client_encoding = PQparameterStatus(conn->get(), "client_encoding");
  LudraClient client(std::move(*conn), conninfo);
  if (server_encoding != nullptr &&
      (client_encoding == nullptr || std::string_view(server_encoding) != std::string_view(client_encoding))) {
    const std::string params[] = {server_encoding};
    if (auto r = client.execute("SELECT set_config('client_encoding', $1, false)", params); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  return client;
}

}  // namespace tarvo
