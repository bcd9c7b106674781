#include "server/ludra_client.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/notify.h"
#include "server/fault.h"
#include "pelk/log.h"
#include "base/stop.h"

namespace tarvo {
namespace {

constexpr std::string_view kTarget = "tarvo::ludra_client";

// Type OIDs of the server's catalogue (pg_type.oid), fixed since forever.
constexpr Oid kInt8Oid = 20;
constexpr Oid kNameOid = 19;
constexpr Oid kTextOid = 25;
constexpr Oid kBpcharOid = 1042;
constexpr Oid kVarcharOid = 1043;
constexpr Oid kTimestampOid = 1114;

// libpq's messages end in a line feed; the report puts one line per cause.
std::string trimmed(const char* text) {
  std::string out = text ? text : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

Cause libpq_cause(std::string text, ClientError::Facts facts = {}) {
  return pelk::box(ClientError(std::move(text), std::move(facts)));
}

// What libpq says of a failure on `conn`, with `result`'s SQLSTATE if any.
Cause connection_cause(PGconn* conn, std::string text, const PGresult* result = nullptr) {
  const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  return libpq_cause(std::move(text), {.sqlstate = state != nullptr ? state : "",
                                       .connection_bad = PQstatus(conn) != CONNECTION_OK});
}

void log_notice(void* /*arg*/, const char* message) {
  pelk::log::write(pelk::log::Level::Info, kTarget, trimmed(message));
}

std::uint64_t read_be(const char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

std::unexpected<TarvoError> bad_value(std::size_t column, std::string text) {
  return std::unexpected(TarvoError(err::RowValue{.column = column, .source = libpq_cause(std::move(text))}));
}

// The checks every getter shares; returns the value bytes of row `row`.
std::expected<std::string_view, TarvoError> column_bytes(PGresult* r, std::size_t row, std::size_t column,
                                                         std::span<const Oid> types) {
  pelk::log::logf(pelk::log::Level::Debug, kTarget, "Requesting value #{} from DB row", column);
  const int count = PQnfields(r);
  if (column >= static_cast<std::size_t>(count)) {
    return bad_value(column, fmt::format("column number {} is out of range 0..{}", column, count));
  }
  const int rows = PQntuples(r);
  if (row >= static_cast<std::size_t>(rows)) {
    return bad_value(column, fmt::format("row number {} is out of range 0..{}", row, rows));
  }
  const int c = static_cast<int>(column);
  const int n = static_cast<int>(row);
  const Oid type = PQftype(r, c);
  bool accepted = false;
  for (Oid t : types) accepted = accepted || t == type;
  if (!accepted) {
    return bad_value(column, fmt::format("column #{} has type OID {}, which this read does not accept", column, type));
  }
  if (PQgetisnull(r, n, c)) return bad_value(column, fmt::format("column #{} is NULL", column));
  if (PQfformat(r, c) != 1) return bad_value(column, fmt::format("column #{} is not in binary format", column));
  return std::string_view(PQgetvalue(r, n, c), static_cast<std::size_t>(PQgetlength(r, n, c)));
}

std::expected<std::int64_t, TarvoError> read_i64(PGresult* r, std::size_t row, std::size_t column) {
  constexpr Oid kTypes[] = {kInt8Oid};
  auto bytes = column_bytes(r, row, column, kTypes);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (bytes->size() != 8) return bad_value(column, fmt::format("bigint value of {} bytes", bytes->size()));
  return static_cast<std::int64_t>(read_be(bytes->data(), 8));
}

std::expected<std::string, TarvoError> read_string(PGresult* r, std::size_t row, std::size_t column) {
  constexpr Oid kTypes[] = {kTextOid, kVarcharOid, kNameOid, kBpcharOid};
  auto bytes = column_bytes(r, row, column, kTypes);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::string(*bytes);
}

std::expected<Timestamp, TarvoError> read_timestamp(PGresult* r, std::size_t row, std::size_t column) {
  constexpr Oid kTypes[] = {kTimestampOid};
  auto bytes = column_bytes(r, row, column, kTypes);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (bytes->size() != 8) return bad_value(column, fmt::format("timestamp value of {} bytes", bytes->size()));
  auto ts = timestamp_from_pg_micros(static_cast<std::int64_t>(read_be(bytes->data(), 8)));
  if (!ts) return bad_value(column, std::move(ts.error()));
  return *ts;
}

}  // namespace

namespace detail {
void PgResultDeleter::operator()(pg_result* r) const { PQclear(r); }
void PgConnDeleter::operator()(pg_conn* c) const { PQfinish(c); }
void PgMemDeleter::operator()(char* p) const { PQfreemem(p); }
}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

enum class Wake { kReady, kStop, kTimeout };

// Waits until `fd` is ready for `events`, until `deadline`, or, when
// `watch_stop`, until a stop signal arrives (at once if one already has).
Wake wait_socket(int fd, short events, Deadline deadline, bool watch_stop) {
  for (;;) {
    if (watch_stop && stop_requested()) return Wake::kStop;
    if (deadline && Clock::now() >= *deadline) return Wake::kTimeout;
    struct pollfd fds[2] = {{.fd = fd, .events = events},
                            {.fd = watch_stop ? stop_fd() : -1, .events = POLLIN}};
    const int n = ::poll(fds, 2, notify::poll_timeout_ms(deadline));
    notify::heartbeat();
    if (n < 0 && errno != EINTR) return Wake::kReady;  // let libpq find and report the fault
    if (n > 0 && fds[0].revents != 0) return Wake::kReady;
  }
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

// Gives a connection up after an unanswered cancel request (`abandoned`:
// every later statement fails at once): Cancelled for `what`.
std::unexpected<TarvoError> give_up(bool& abandoned, std::string what) {
  abandoned = true;
  notify::connection_state("given up (stopping)");
  return std::unexpected(TarvoError(
      err::Cancelled{.what = std::move(what), .source = libpq_cause("the server did not answer the cancel request")}));
}

// The cancel request runs on a thread of its own: PQcancel blocks until the
// server has read it, and a server that does not answer must not hold up the
// stop. Joined when it returns before `deadline`; otherwise left to end on
// its own (it owns everything it uses) and the connection is given up.
bool request_cancel(PGconn* conn, Clock::time_point deadline) {
  pelk::log::write(pelk::log::Level::Info, kTarget, "Stop requested: cancelling the statement in progress");
  struct Request {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::unique_ptr<PGcancel, void (*)(PGcancel*)> cancel{nullptr, PQfreeCancel};
  };
  auto request = std::make_shared<Request>();
  request->cancel.reset(PQgetCancel(conn));
  if (!request->cancel) return false;
  std::thread sender([request] {
    char error[256];
    if (!PQcancel(request->cancel.get(), error, sizeof error)) {
      pelk::log::write(pelk::log::Level::Warn, kTarget, "Cancel request failed: " + trimmed(error));
    }
    std::lock_guard lock(request->mutex);
    request->done = true;
    request->done_cv.notify_all();
  });
  std::unique_lock lock(request->mutex);
  const bool answered = request->done_cv.wait_until(lock, deadline, [&] { return request->done; });
  lock.unlock();
  if (answered) {
    sender.join();
  } else {
    sender.detach();
  }
  return answered;
}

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

std::string ClientError::diagnostic() const {
  return fmt::format("libpq {{ message: {}, sqlstate: {}, connection_bad: {} }}", pelk::debug_quote(text_),
                     pelk::debug_quote(facts_.sqlstate), facts_.connection_bad);
}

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

bool LudraClient::usable() const { return conn_ && !abandoned_ && PQstatus(conn_.get()) == CONNECTION_OK; }

LudraClient::~LudraClient() {
  settle();
  if (conn_ && !abandoned_) notify::connection_state(PQstatus(conn_.get()) == CONNECTION_OK ? "idle" : "lost");
}

std::expected<std::unique_ptr<pg_result, detail::PgResultDeleter>, TarvoError> LudraClient::run(
    const std::string& sql, std::span<const std::string> params) {
  auto fail = [&sql](std::string text, Cause cause = nullptr) -> std::unexpected<TarvoError> {
    if (!cause) cause = libpq_cause(std::move(text));
    return std::unexpected(TarvoError(err::QueryExecute{.sql = sql, .source = std::move(cause)}));
  };
  settle();
  if (abandoned_) {
    return std::unexpected(TarvoError(err::Cancelled{
        .what = sql,
        .source = libpq_cause("the connection was given up after an unanswered cancel request")}));
  }
  std::vector<const char*> values;
  values.reserve(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    // Text parameters travel as C strings: a NUL byte would cut the value.
    if (params[i].find('\0') != std::string::npos) {
      return fail(fmt::format("parameter ${} contains a NUL byte", i + 1));
    }
    values.push_back(params[i].c_str());
  }
  if (params.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return fail("too many parameters");
  if (!conninfo_.empty()) pelk::log::write(pelk::log::Level::Debug, kTarget, "Statement: " + pelk::shown_value(sql));
  if (!PQsendQueryParams(conn_.get(), sql.c_str(), static_cast<int>(params.size()), nullptr, values.data(),
                         nullptr, nullptr, /*resultFormat=*/1)) {
    if (PQstatus(conn_.get()) != CONNECTION_OK) notify::connection_state("lost");
    return fail("", connection_cause(conn_.get(), trimmed(PQerrorMessage(conn_.get()))));
  }
  return finish(sql);
}

std::expected<std::unique_ptr<pg_result, detail::PgResultDeleter>, TarvoError> LudraClient::finish(
    const std::string& sql) {
  auto fail = [&sql](Cause cause) -> std::unexpected<TarvoError> {
    return std::unexpected(TarvoError(err::QueryExecute{.sql = sql, .source = std::move(cause)}));
  };
  auto result = await_result(sql);
  if (!result) return result;
  if (!*result) {
    if (PQstatus(conn_.get()) != CONNECTION_OK) notify::connection_state("lost");
    return fail(connection_cause(conn_.get(), trimmed(PQerrorMessage(conn_.get()))));
  }
  const ExecStatusType status = PQresultStatus(result->get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_COPY_OUT) {
    std::string text = trimmed(PQresultErrorMessage(result->get()));
    if (text.empty()) text = PQresStatus(status);
    if (PQstatus(conn_.get()) != CONNECTION_OK) notify::connection_state("lost");
    return fail(connection_cause(conn_.get(), std::move(text), result->get()));
  }
  return result;
}

std::expected<void, TarvoError> LudraClient::copy_out(const std::string& sql) {
  auto result = run(sql, {});
  if (!result) return std::unexpected(std::move(result.error()));
  if (PQresultStatus(result->get()) != PGRES_COPY_OUT) {
    return std::unexpected(TarvoError(err::QueryExecute{.sql = sql, .source = libpq_cause("not a COPY TO STDOUT")}));
  }
  copying_ = sql;
  return {};
}

std::expected<std::optional<std::span<const char>>, TarvoError> LudraClient::copy_data() {
  copy_piece_.reset();
  if (copying_.empty()) return std::nullopt;
  PGconn* conn = conn_.get();
  Deadline give_up_at;
  for (;;) {
    char* piece = nullptr;
    const int n = PQgetCopyData(conn, &piece, /*async=*/1);
    if (n > 0) {
      copy_piece_.reset(piece);
      return std::span<const char>(piece, static_cast<std::size_t>(n));
    }
    if (n == -1) {  // the end: the COPY's own result says how it went
      auto result = finish(std::exchange(copying_, std::string()));
      if (!result) return std::unexpected(std::move(result.error()));
      return std::nullopt;
    }
    if (n == -2) {
      if (PQstatus(conn) != CONNECTION_OK) notify::connection_state("lost");
      return std::unexpected(TarvoError(err::QueryExecute{
          .sql = std::exchange(copying_, std::string()),
          .source = connection_cause(conn, trimmed(PQerrorMessage(conn)))}));
    }
    const Wake wake = wait_socket(PQsocket(conn), POLLIN, give_up_at, !give_up_at);
    if (wake == Wake::kReady) {
      if (!PQconsumeInput(conn)) continue;  // PQgetCopyData reports the fault
    } else if (wake == Wake::kStop) {
      // The server answers a cancel with the COPY's error, read as above.
      give_up_at = Clock::now() + stop_budget::kCancelWait;
      if (!request_cancel(conn, *give_up_at)) give_up_at = Clock::now();
    } else {
      return give_up(abandoned_, std::exchange(copying_, std::string()));
    }
  }
}

void LudraClient::execute_in_background(const std::string& sql) {
  settle();
  const auto warn = [&sql](const std::string& why) {
    pelk::log::write(pelk::log::Level::Warn, kTarget, fmt::format("Unable to run {} in the background: {}", sql, why));
  };
  if (!usable()) return warn("the connection is not usable");
  if (!PQsendQueryParams(conn_.get(), sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, /*resultFormat=*/1)) {
    return warn(trimmed(PQerrorMessage(conn_.get())));
  }
  background_ = sql;
  // Off to the server now, not with the next statement; what the socket
  // does not take at once is sent while settling.
  (void)PQflush(conn_.get());
}

void LudraClient::settle() {
  if (background_.empty() || !conn_) return;
  const std::string sql = std::exchange(background_, std::string());
  auto r = finish(sql);
  if (r) return;
  if (r.error().is<err::Cancelled>()) {
    pelk::log::write(pelk::log::Level::Info, kTarget, "A statement run in the background was cancelled by the stop: " + sql);
  } else {
    pelk::log::write(pelk::log::Level::Warn, kTarget,
                     "A statement run in the background failed: " + error_report(r.error()));
  }
}

std::expected<std::unique_ptr<pg_result, detail::PgResultDeleter>, TarvoError> LudraClient::await_result(
    const std::string& sql) {
  PGconn* conn = conn_.get();
  // A statement sent after the stop gets a short grace; one in flight when
  // the stop arrives is cancelled at once.
  const bool late = stop_requested();
  Deadline cancel_at = late ? Deadline(Clock::now() + stop_budget::kStatementGrace) : std::nullopt;
  Deadline give_up_at;
  // Until then, a wait is not yet worth naming its blockers.
  const Clock::time_point sent = Clock::now();
  Deadline slow_at = conninfo_.empty() ? Deadline() : Deadline(sent + kSlowWait);
  std::unique_ptr<pg_result, detail::PgResultDeleter> first;
  for (;;) {
    const int pending = PQflush(conn);  // 1: more to send, -1: failed (PQgetResult reports it)
    if (pending < 0 || (pending == 0 && !PQisBusy(conn))) {
      PGresult* next = PQgetResult(conn);
      if (next == nullptr) break;
      // A COPY TO STDOUT goes on with its data (copy_data); libpq returns
      // this result again until the data is read.
      if (PQresultStatus(next) == PGRES_COPY_OUT) {
        if (!first) first.reset(next);
        else PQclear(next);
        break;
      }
      if (first) {
        PQclear(next);
      } else {
        first.reset(next);
      }
      continue;
    }
    const short events = static_cast<short>(POLLIN | (pending == 1 ? POLLOUT : 0));
    Deadline until = give_up_at ? give_up_at : cancel_at;
    const bool slow_first = slow_at && !give_up_at && (!until || *slow_at < *until);
    if (slow_first) until = slow_at;
    const Wake wake = wait_socket(PQsocket(conn), events, until, !late && !give_up_at);
    if (wake == Wake::kTimeout && slow_first) {
      report_blockers(sql, std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - sent));
      slow_at.reset();
      continue;
    }
    if (wake == Wake::kReady) {
      if (!PQconsumeInput(conn)) {
        if (!first) first.reset(PQgetResult(conn));
        break;
      }
    } else if (!give_up_at) {
      give_up_at = Clock::now() + stop_budget::kCancelWait;
      if (!request_cancel(conn, *give_up_at)) give_up_at = Clock::now();
    } else {
      return give_up(abandoned_, sql);
    }
  }
  if (give_up_at && first && PQresultStatus(first.get()) == PGRES_FATAL_ERROR) {
    const char* state = PQresultErrorField(first.get(), PG_DIAG_SQLSTATE);
    if (state != nullptr && state == sqlstate::kQueryCanceled) {
      return std::unexpected(TarvoError(
          err::Cancelled{.what = sql, .source = libpq_cause(trimmed(PQresultErrorMessage(first.get())))}));
    }
  }
  return first;
}

void LudraClient::report_blockers(const std::string& sql, std::chrono::seconds waited) const {
  auto side = connect(conninfo_);
  if (!side) return;
  side->conninfo_.clear();  // no statement of its own names blockers
  const std::string params[] = {std::to_string(PQbackendPID(conn_.get()))};
  auto row = side->query_one(
      "SELECT coalesce(string_agg(format('pid %s (%s, user %s, application %s, transaction since %s): %s', a.pid, "
      "a.state, a.usename, quote_literal(a.application_name), a.xact_start, left(a.query, 200)), '; '), '') "
      "FROM pg_stat_activity a WHERE a.pid = ANY (pg_blocking_pids($1::int))",
      params);
  if (!row) return;
  auto blockers = get_string(*row, 0);
  if (!blockers || blockers->empty()) return;
  pelk::log::write(pelk::log::Level::Warn, kTarget,
                   fmt::format("A statement has waited {} s for locks held by {}; it goes on waiting (the sessions "
                               "listed end it by ending their transactions): {}",
                               waited.count(), *blockers, pelk::shown_value(sql)));
}

std::expected<void, TarvoError> LudraClient::execute(const std::string& sql, std::span<const std::string> params) {
  auto result = run(sql, params);
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

std::expected<Row, TarvoError> LudraClient::query_one(const std::string& sql, std::span<const std::string> params) {
  auto result = run(sql, params);
  if (!result) return std::unexpected(std::move(result.error()));
  const int rows = PQntuples(result->get());
  if (PQresultStatus(result->get()) != PGRES_TUPLES_OK || rows != 1) {
    return std::unexpected(TarvoError(err::QueryExecute{
        .sql = sql, .source = libpq_cause(fmt::format("query returned {} rows where exactly one was expected", rows))}));
  }
  return Row(std::move(*result));
}

std::expected<Rows, TarvoError> LudraClient::query_rows(const std::string& sql, std::span<const std::string> params) {
  auto result = run(sql, params);
  if (!result) return std::unexpected(std::move(result.error()));
  if (PQresultStatus(result->get()) != PGRES_TUPLES_OK) {
    return std::unexpected(TarvoError(err::QueryExecute{
        .sql = sql, .source = libpq_cause("the statement is not a query: it returned no rows")}));
  }
  return Rows(std::move(*result));
}

namespace {
using EscapeFn = char* (*)(PGconn*, const char*, size_t);

std::expected<std::string, TarvoError> escape_with(PGconn* conn, std::string_view text, EscapeFn fn,
                                                   std::string_view what) {
  // libpq stops at a NUL byte, which would silently shorten the value.
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(
        TarvoError(err::UnsendableValue{fmt::format("{} {} contains a NUL byte", what, pelk::debug_quote(text))}));
  }
  char* escaped = fn(conn, text.data(), text.size());
  if (escaped == nullptr) {
    return std::unexpected(TarvoError(err::UnsendableValue{
        fmt::format("{} {}: {}", what, pelk::debug_quote(text), trimmed(PQerrorMessage(conn)))}));
  }
  std::string out(escaped);
  PQfreemem(escaped);
  return out;
}
}  // namespace

std::expected<std::string, TarvoError> LudraClient::escape_literal(std::string_view text) const {
  return escape_with(conn_.get(), text, PQescapeLiteral, "literal");
}

std::expected<std::string, TarvoError> LudraClient::escape_identifier(std::string_view text) const {
  return escape_with(conn_.get(), text, PQescapeIdentifier, "identifier");
}

std::size_t Rows::size() const { return static_cast<std::size_t>(PQntuples(result_.get())); }
std::size_t Rows::columns() const { return static_cast<std::size_t>(PQnfields(result_.get())); }

std::expected<std::int64_t, TarvoError> get_i64(const Row& row, std::size_t column) {
  return read_i64(row.raw(), 0, column);
}
std::expected<std::string, TarvoError> get_string(const Row& row, std::size_t column) {
  return read_string(row.raw(), 0, column);
}
std::expected<Timestamp, TarvoError> get_timestamp(const Row& row, std::size_t column) {
  return read_timestamp(row.raw(), 0, column);
}
std::expected<std::int64_t, TarvoError> get_i64(const Rows& rows, std::size_t row, std::size_t column) {
  return read_i64(rows.raw(), row, column);
}
std::expected<std::string, TarvoError> get_string(const Rows& rows, std::size_t row, std::size_t column) {
  return read_string(rows.raw(), row, column);
}
std::expected<Timestamp, TarvoError> get_timestamp(const Rows& rows, std::size_t row, std::size_t column) {
  return read_timestamp(rows.raw(), row, column);
}

std::string text_array_literal(std::span<const std::string> items) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

}  // namespace tarvo
