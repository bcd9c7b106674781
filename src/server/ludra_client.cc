/*
 * Runs statements over one libpq connection through the asynchronous calls, so that a stop request
 * can interrupt any wait for the server. A statement passes from run, which sends it, through
 * finish, which judges the outcome, to await_result, which alternates between taking ready results
 * and sleeping on the socket. Two strings carry state from one call to the next: background_ names
 * a statement sent without waiting, which is settled before another is sent, and copying_ names a
 * COPY whose data copy_data still has to read. When a cancel request brings no answer in time,
 * abandoned_ is set and run refuses what follows.
 */
#include "server/ludra_client.h"
#include "server/libpq_support.h"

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
namespace client_detail {

std::string trimmed(const char* text) {
  // A null text counts as empty. Only the end is cut: "ERROR: x\nDETAIL: y\n" keeps its inner line
  // feed.
  std::string out = text ? text : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

Cause libpq_cause(std::string text, ClientError::Facts facts) {
  return pelk::box(ClientError(std::move(text), std::move(facts)));
}

Cause connection_cause(PGconn* conn, std::string text, const PGresult* result) {
  // Without a result (the send failed, the connection broke) there is no SQLSTATE, and libpq's own
  // errors carry none either, so an empty sqlstate means the server did not name the error.
  const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  return libpq_cause(std::move(text), {.sqlstate = state != nullptr ? state : "",
                                       .connection_bad = PQstatus(conn) != CONNECTION_OK});
}

Wake wait_socket(int fd, short events, Deadline deadline, bool watch_stop) {
  for (;;) {
    // Checked again after every wake-up, because a timeout, an EINTR or a byte on the stop
    // descriptor merely goes round the loop. A stop wins over a deadline that has passed as well.
    if (watch_stop && stop_requested()) return Wake::kStop;
    if (deadline && Clock::now() >= *deadline) return Wake::kTimeout;
    // poll ignores a negative descriptor, so without watch_stop only the socket can wake the wait.
    struct pollfd fds[2] = {{.fd = fd, .events = events},
                            {.fd = watch_stop ? stop_fd() : -1, .events = POLLIN}};
    const int n = ::poll(fds, 2, notify::poll_timeout_ms(deadline));
    notify::heartbeat();
    if (n < 0 && errno != EINTR) return Wake::kReady;  // let libpq find and report the fault
    // Any event counts, POLLERR and POLLHUP included: the caller then reads from the socket and
    // gets the failure from libpq.
    if (n > 0 && fds[0].revents != 0) return Wake::kReady;
  }
}

}  // namespace client_detail

namespace {

using namespace client_detail;

// Gives a connection up after an unanswered cancel request (`abandoned`:
// every later statement fails at once): Cancelled for `what`.
std::unexpected<TarvoError> give_up(bool& abandoned, std::string what) {
  // This is the client's own abandoned_, passed by reference; run() tests it before sending.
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
  // Shared by this function and the sender thread, so the state lives until the later of the two
  // is done with it, even after a detach.
  auto request = std::make_shared<Request>();
  // PQgetCancel copies what a cancel needs out of the connection, so the thread does not touch
  // `conn`, which may be closed while the thread still runs.
  request->cancel.reset(PQgetCancel(conn));
  if (!request->cancel) return false;
  std::thread sender([request] {
    char error[256];
    if (!PQcancel(request->cancel.get(), error, sizeof error)) {
      pelk::log::write(pelk::log::Level::Warn, kTarget, "Cancel request failed: " + trimmed(error));
    }
    // Set after a failed PQcancel too: the function's true means that the call returned, not that
    // the statement was cancelled. The caller still waits for the statement's own result.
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

// Takes the results libpq holds ready, keeping the first. nullopt once the
// last result is in (or a COPY TO STDOUT's data follows); otherwise the
// events to wait for on the socket.
std::optional<short> take_ready_results(PGconn* conn, std::unique_ptr<pg_result, detail::PgResultDeleter>& first) {
  for (;;) {
    const int pending = PQflush(conn);  // 1: more to send, -1: failed (PQgetResult reports it)
    if (pending > 0 || (pending == 0 && PQisBusy(conn))) {
      // While output is pending, input is awaited as well, since a server blocked on sending to us
      // would not read the rest of ours. With pending 1 the events are POLLIN and POLLOUT, with 0
      // and a busy connection POLLIN alone.
      return static_cast<short>(POLLIN | (pending == 1 ? POLLOUT : 0));
    }
    PGresult* next = PQgetResult(conn);
    if (next == nullptr) return std::nullopt;
    // A COPY TO STDOUT goes on with its data (copy_data); libpq returns
    // this result again until the data is read.
    if (PQresultStatus(next) == PGRES_COPY_OUT) {
      if (!first) first.reset(next);
      else PQclear(next);
      return std::nullopt;
    }
    // Later results are read although they are discarded: the connection accepts no new statement
    // until PQgetResult has returned null.
    if (first) {
      PQclear(next);
    } else {
      first.reset(next);
    }
  }
}

}  // namespace

namespace detail {
void PgResultDeleter::operator()(pg_result* r) const { PQclear(r); }
void PgConnDeleter::operator()(pg_conn* c) const { PQfinish(c); }
void PgMemDeleter::operator()(char* p) const { PQfreemem(p); }
}  // namespace detail

std::string ClientError::diagnostic() const {
  return fmt::format("libpq {{ message: {}, sqlstate: {}, connection_bad: {} }}", pelk::debug_quote(text_),
                     pelk::debug_quote(facts_.sqlstate), facts_.connection_bad);
}

// PQstatus tells what libpq last noticed and does not ask the server, so a connection that broke
// while idle still looks usable until something is sent or read.
bool LudraClient::usable() const { return conn_ && !abandoned_ && PQstatus(conn_.get()) == CONNECTION_OK; }

LudraClient::~LudraClient() {
  // Comes first because it can itself give the connection up, and in that case the state reported
  // by give_up must stand.
  settle();
  if (conn_ && !abandoned_) notify::connection_state(PQstatus(conn_.get()) == CONNECTION_OK ? "idle" : "lost");
}

// Parameters travel as text with their types left for the server to infer, while results come back
// in binary format and have to be decoded by column type. PQsendQueryParams takes a single
// command, so several cannot be joined by semicolons.
std::expected<std::unique_ptr<pg_result, detail::PgResultDeleter>, TarvoError> LudraClient::run(
    const std::string& sql, std::span<const std::string> params) {
  auto fail = [&sql](std::string text, Cause cause = nullptr) -> std::unexpected<TarvoError> {
    if (!cause) cause = libpq_cause(std::move(text));
    return std::unexpected(TarvoError(err::QueryExecute{.sql = sql, .source = std::move(cause)}));
  };
  // libpq refuses a new statement while an earlier one's results are unread. Settling may also
  // abandon the connection, hence the test after it and not before.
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
    // Only pointers are kept here; `params` owns the bytes and must stay unchanged until the send
    // has copied them.
    values.push_back(params[i].c_str());
  }
  if (params.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return fail("too many parameters");
  // The side connection of report_blockers has its conninfo_ cleared, which keeps its query out of
  // the log.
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
  // A Cancelled error passes through unchanged, so callers can tell a stop from a failed
  // statement.
  if (!result) return result;
  if (!*result) {
    if (PQstatus(conn_.get()) != CONNECTION_OK) notify::connection_state("lost");
    return fail(connection_cause(conn_.get(), trimmed(PQerrorMessage(conn_.get()))));
  }
  const ExecStatusType status = PQresultStatus(result->get());
  // A COPY TO STDOUT counts as success here although its data is still to come; finish runs a
  // second time once the data has been read.
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_COPY_OUT) {
    std::string text = trimmed(PQresultErrorMessage(result->get()));
    // An empty statement, for one, yields PGRES_EMPTY_QUERY without a message; the status name
    // then stands in for it.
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
  // From here the connection is in COPY mode: copy_data has to be called until it returns nullopt
  // or an error before another statement can be sent.
  copying_ = sql;
  return {};
}

std::expected<std::optional<std::span<const char>>, TarvoError> LudraClient::copy_data() {
  // Frees the piece handed out last, so a returned span is valid only until the next call.
  copy_piece_.reset();
  if (copying_.empty()) return std::nullopt;
  PGconn* conn = conn_.get();
  Deadline give_up_at;
  for (;;) {
    char* piece = nullptr;
    // In async mode 0 means that no complete piece has arrived yet; the waiting is left to
    // wait_socket, which also sees a stop.
    const int n = PQgetCopyData(conn, &piece, /*async=*/1);
    if (n > 0) {
      copy_piece_.reset(piece);
      return std::span<const char>(piece, static_cast<std::size_t>(n));
    }
    if (n == -1) {  // the end: the COPY's own result says how it went
      // copying_ is emptied whatever the result says, so a further call returns nullopt instead of
      // reading again.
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
    // Once the cancel is sent, the stop is no longer watched: it stays requested, and the wait
    // would return kStop at once each time round.
    const Wake wake = wait_socket(PQsocket(conn), POLLIN, give_up_at, !give_up_at);
    if (wake == Wake::kReady) {
      if (!PQconsumeInput(conn)) continue;  // PQgetCopyData reports the fault
    } else if (wake == Wake::kStop) {
      // The server answers a cancel with the COPY's error, read as above.
      give_up_at = Clock::now() + stop_budget::kCancelWait;
      // If no cancel could be sent in time, the deadline moves to now: data already received is
      // still taken, and the next wait times out and gives up.
      if (!request_cancel(conn, *give_up_at)) give_up_at = Clock::now();
    } else {
      return give_up(abandoned_, std::exchange(copying_, std::string()));
    }
  }
}

// At most one statement runs in the background, as the previous one is settled first. The caller
// gets no error: a failure to send is logged here, a failure of the statement when it is settled.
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
  // Cleared before the wait, so the same statement is not awaited twice.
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
  // When the stop came first, this deadline replaces watching for it; otherwise the statement
  // would be cancelled before it had any time to run.
  Deadline cancel_at = late ? Deadline(Clock::now() + stop_budget::kStatementGrace) : std::nullopt;
  Deadline give_up_at;
  // Until then, a wait is not yet worth naming its blockers.
  const Clock::time_point sent = Clock::now();
  // Without conninfo_ there is no way to open the side connection that looks up blockers, so the
  // slow mark is not set.
  Deadline slow_at = conninfo_.empty() ? Deadline() : Deadline(sent + kSlowWait);
  std::unique_ptr<pg_result, detail::PgResultDeleter> first;
  for (;;) {
    const std::optional<short> events = take_ready_results(conn, first);
    if (!events) break;
    Deadline until = give_up_at ? give_up_at : cancel_at;
    // The slow mark only counts when it comes before the other deadline. Were it 10 s away and
    // cancel_at 2 s away, the wait would end after 2 s with a cancel and no report.
    const bool slow_first = slow_at && !give_up_at && (!until || *slow_at < *until);
    if (slow_first) until = slow_at;
    const Wake wake = wait_socket(PQsocket(conn), *events, until, !late && !give_up_at);
    if (wake == Wake::kTimeout && slow_first) {
      report_blockers(sql, std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - sent));
      // Reset so that blockers are reported once per statement; the wait then goes on.
      slow_at.reset();
      continue;
    }
    if (wake == Wake::kReady) {
      if (!PQconsumeInput(conn)) {
        // The connection failed while reading. libpq turns that into an error result, unless a
        // result was already in hand, which is kept.
        if (!first) first.reset(PQgetResult(conn));
        break;
      }
    } else if (!give_up_at) {
      // Reached by a stop during the wait or by the end of the grace period. The loop goes on
      // afterwards, because the server still answers the statement, with the cancel's error or
      // with its normal result.
      give_up_at = Clock::now() + stop_budget::kCancelWait;
      if (!request_cancel(conn, *give_up_at)) give_up_at = Clock::now();
    } else {
      return give_up(abandoned_, sql);
    }
  }
  // A cancel can arrive too late, and then the statement's real result stands. Without a cancel of
  // ours the same SQLSTATE, as from statement_timeout, remains an ordinary failure.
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
  // A second connection is needed because this one is busy with the waiting statement. Every
  // failure in here returns silently: the report is only a help to the reader of the log.
  auto side = connect(conninfo_);
  if (!side) return;
  side->conninfo_.clear();  // no statement of its own names blockers
  const std::string params[] = {std::to_string(PQbackendPID(conn_.get()))};
  // An aggregate without GROUP BY yields exactly one row, and coalesce makes it '' when nothing
  // blocks, so query_one fits and an empty text means that the statement is merely slow.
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
  // A command without a result set ends here too, reported as 0 rows.
  if (PQresultStatus(result->get()) != PGRES_TUPLES_OK || rows != 1) {
    return std::unexpected(TarvoError(err::QueryExecute{
        .sql = sql, .source = libpq_cause(fmt::format("query returned {} rows where exactly one was expected", rows))}));
  }
  return Row(std::move(*result));
}

std::expected<Rows, TarvoError> LudraClient::query_rows(const std::string& sql, std::span<const std::string> params) {
  auto result = run(sql, params);
  if (!result) return std::unexpected(std::move(result.error()));
  // Unlike in query_one, an empty result set is a success here.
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
  // Text that is invalid in the connection's encoding is one cause of this.
  if (escaped == nullptr) {
    return std::unexpected(TarvoError(err::UnsendableValue{
        fmt::format("{} {}: {}", what, pelk::debug_quote(text), trimmed(PQerrorMessage(conn)))}));
  }
  std::string out(escaped);
  PQfreemem(escaped);
  return out;
}
}  // namespace

// The result includes its quotes: O'Brien becomes 'O''Brien'. Escaping depends on the connection's
// encoding and settings, so the text belongs in statements of this connection.
std::expected<std::string, TarvoError> LudraClient::escape_literal(std::string_view text) const {
  return escape_with(conn_.get(), text, PQescapeLiteral, "literal");
}

// The whole text becomes one quoted name that keeps its case: a.b turns into "a.b", not a table b
// in schema a, so the parts of a qualified name are escaped one by one.
std::expected<std::string, TarvoError> LudraClient::escape_identifier(std::string_view text) const {
  return escape_with(conn_.get(), text, PQescapeIdentifier, "identifier");
}

}  // namespace tarvo
