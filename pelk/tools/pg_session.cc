/*
 * Wraps a libpq connection whose calls block until the server answers, and copies results into
 * plain strings. All statements go through query; execute drops its rows and query_row insists on
 * exactly one. Failures come back as a LoadError with a libpq cause. Smart pointers own the
 * connection and each result, so every early return frees them.
 */
#include "pg_session.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cstdio>
#include <limits>

#include <fmt/format.h>

namespace pelk::tool {
namespace {

// libpq's messages end in a line feed; a report puts one line per cause.
std::string trimmed(const char* text) {
  // A null message becomes empty text, since building a string from a null pointer is undefined.
  std::string out = text ? text : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

Cause libpq_cause(std::string text) { return box(TextError("libpq", std::move(text))); }

void print_notice(void* /*arg*/, const char* message) { fmt::print(stderr, "pelk: {}\n", trimmed(message)); }

}  // namespace

std::string TableMismatch::message() const {
  std::string out = "Table " + table + " does not match the table description:";
  for (const std::string& d : differences) out += "\n  " + d;
  return out;
}

void PgSession::Finish::operator()(pg_conn* c) const { PQfinish(c); }

std::expected<PgSession, LoadError> PgSession::connect(const std::string& conninfo) {
  std::unique_ptr<pg_conn, Finish> conn(PQconnectdb(conninfo.c_str()));
  // libpq returns null only when it cannot allocate the connection object, so there is no object
  // to ask for a message.
  if (!conn) return std::unexpected(Connect{libpq_cause("out of memory")});
  // A failed attempt still yields an object, which holds the error text and must be finished like
  // a good one. The text is copied before conn goes out of scope.
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    return std::unexpected(Connect{libpq_cause(trimmed(PQerrorMessage(conn.get())))});
  }
  PQsetNoticeProcessor(conn.get(), print_notice, nullptr);
  return PgSession(std::move(conn));
}

std::expected<std::vector<Row>, LoadError> PgSession::query(const std::string& sql,
                                                            std::span<const std::string> params) {
  auto fail = [&sql](std::string text) { return std::unexpected(Query{.sql = sql, .source = libpq_cause(text)}); };
  std::vector<const char*> values;
  for (const std::string& p : params) {
    // Text parameters travel as C strings: a NUL byte would cut the value.
    if (p.find('\0') != std::string::npos) return fail("a parameter contains a NUL byte");
    // Only borrows the characters: the strings behind params must stay unchanged until
    // PQexecParams returns.
    values.push_back(p.c_str());
  }
  // libpq takes the count as an int, and a larger size would not survive the cast below.
  if (params.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return fail("too many parameters");
  std::unique_ptr<PGresult, decltype(&PQclear)> result(
      PQexecParams(conn_.get(), sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                   nullptr, /*resultFormat=*/0),
      &PQclear);
  // Without a result object the reason is found on the connection.
  if (!result) return fail(trimmed(PQerrorMessage(conn_.get())));
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    std::string text = trimmed(PQresultErrorMessage(result.get()));
    // Some refused statuses carry no message, an empty statement for one; the name of the status
    // then serves as the text.
    return fail(text.empty() ? PQresStatus(status) : text);
  }
  std::vector<Row> rows(static_cast<std::size_t>(PQntuples(result.get())));
  const int columns = PQnfields(result.get());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const int i = static_cast<int>(r);
    for (int c = 0; c < columns; ++c) {
      // PQgetvalue gives an empty string for NULL as well, so only this test keeps NULL apart from
      // ''.
      if (PQgetisnull(result.get(), i, c)) {
        rows[r].emplace_back();
      } else {
        rows[r].emplace_back(std::string(PQgetvalue(result.get(), i, c),
                                         static_cast<std::size_t>(PQgetlength(result.get(), i, c))));
      }
    }
  }
  return rows;
}

std::expected<void, LoadError> PgSession::execute(const std::string& sql, std::span<const std::string> params) {
  auto rows = query(sql, params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return {};
}

std::expected<Row, LoadError> PgSession::query_row(const std::string& sql, std::span<const std::string> params) {
  auto rows = query(sql, params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // No row is as much an error as several, which also guarantees that front() below exists.
  if (rows->size() != 1) {
    return std::unexpected(Query{
        .sql = sql,
        .source = libpq_cause(fmt::format("query returned {} rows where exactly one was expected", rows->size()))});
  }
  return std::move(rows->front());
}

bool PgSession::hung_up(std::chrono::milliseconds wait) const {
  const int fd = PQsocket(conn_.get());
  if (fd < 0) return true;
  // Data waiting to be read does not end the wait, because POLLIN is not requested. POLLHUP,
  // POLLERR and POLLNVAL are reported without being asked for.
  pollfd p{.fd = fd, .events = POLLRDHUP, .revents = 0};
  const int n = ::poll(&p, 1, static_cast<int>(wait.count()));
  // A timeout gives 0 and a failed or interrupted poll gives -1; both count as not hung up.
  return n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace pelk::tool
