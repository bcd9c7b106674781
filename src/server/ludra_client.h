#pragma once
// LudraClient: the blocking server connection of one upload pass, on libpq.
//
// Statements and one-row queries run as unnamed prepared statements (extended
// protocol) with text parameters and results in binary format; a result row
// is read with the typed getters below, which check the column's type OID.
// Every failure is a TarvoError (DbConnect, QueryExecute with the SQL,
// RowValue with the column number) whose cause is a ClientError: libpq's own
// message, with the server's SQLSTATE when the server sent one and whether
// the connection was down afterwards (fault.h reads both).
//
// Server notices (NOTICE, WARNING, ...) are logged at INFO under the target
// `tarvo::ludra_client`, and every statement sent at DEBUG (cut to a few
// hundred bytes). A statement still waiting after kSlowWait gets one WARN
// line naming the sessions whose locks it waits for.
//
// Thread use: one thread at a time, the thread that owns the client. The
// owners: the pass's own upload lane (the main thread), each extra upload
// lane (a thread of the pass, one client each), the compaction thread's
// steps and its ANALYZE connection, the merge's logging connection
// (connected on a helper thread, base/beside.h, then handed over whole), the
// Analyzer's thread (statistics.h), and the commands' main thread (`tarvo
// status`, `tarvo compact`); every one of them follows the stop signals of
// stop.h. The connection is driven on the calling thread and every
// call blocks until the server has answered, or until a stop:
// - The connection attempt and every statement wait on the socket together
//   with the stop signal. A stop during a wait sends the server a cancel
//   request at once; a statement sent after the stop gets
//   stop_budget::kStatementGrace before it is cancelled. The result of a
//   cancelled statement is awaited for stop_budget::kCancelWait more; a
//   server that answers the statement anyway (it finished first) gives its
//   result. Otherwise the call fails with Cancelled, and after an unanswered
//   cancel the connection is given up: every further statement fails with
//   Cancelled at once.
// - A connection string without `connect_timeout` gets kDefaultConnectTimeout.
//   The time limit covers one server address; a connection string that names
//   several hosts gets it per host as libpq's blocking connect would.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timestamp.h"

struct pg_conn;
struct pg_result;

namespace tarvo {

namespace detail {
struct PgResultDeleter {
  void operator()(pg_result* r) const;
};
struct PgConnDeleter {
  void operator()(pg_conn* c) const;
};
struct PgMemDeleter {
  void operator()(char* p) const;
};
}  // namespace detail

// One result row: owns the libpq result it came from (exactly one row).
class Row {
 public:
  explicit Row(std::unique_ptr<pg_result, detail::PgResultDeleter> result) : result_(std::move(result)) {}
  [[nodiscard]] pg_result* raw() const { return result_.get(); }

 private:
  std::unique_ptr<pg_result, detail::PgResultDeleter> result_;
};

// A result of any number of rows, rows x columns: owns the libpq result.
// Read with the typed getters below, by row and column (each counted from 0).
class Rows {
 public:
  explicit Rows(std::unique_ptr<pg_result, detail::PgResultDeleter> result) : result_(std::move(result)) {}
  [[nodiscard]] std::size_t size() const;  // the number of rows
  [[nodiscard]] bool empty() const { return size() == 0; }
  [[nodiscard]] std::size_t columns() const;
  [[nodiscard]] pg_result* raw() const { return result_.get(); }

 private:
  std::unique_ptr<pg_result, detail::PgResultDeleter> result_;
};

// The PostgreSQL client's error. The message is libpq's text (for a refused
// connection the server's own, as libpq shows it by default); `sqlstate` is
// the server's SQLSTATE, empty when the server sent none (no answer, a
// connection cut off, a failure inside the client). `connection_bad`: the
// connection was not usable afterwards (or never was). `needs_password`: the
// server asked for a password that the settings do not give.
struct ClientFacts {
  std::string sqlstate;
  bool connection_bad = false;
  bool needs_password = false;
};
class ClientError final : public pelk::ErrorBase {
 public:
  using Facts = ClientFacts;
  explicit ClientError(std::string text, Facts facts = {}) : text_(std::move(text)), facts_(std::move(facts)) {}
  [[nodiscard]] std::string message() const override { return text_; }
  [[nodiscard]] std::string diagnostic() const override;
  [[nodiscard]] const std::string& sqlstate() const { return facts_.sqlstate; }
  [[nodiscard]] bool connection_bad() const { return facts_.connection_bad; }
  [[nodiscard]] bool needs_password() const { return facts_.needs_password; }

 private:
  std::string text_;
  Facts facts_;
};

// A failed connection attempt's message as libpq writes it in its verbose
// form ("FATAL:  3D000: database ... does not exist\nLOCATION:  ..."), split
// into the default form (without the code and the LOCATION line) and the
// last SQLSTATE it names (empty when none).
struct ConnectFailure {
  std::string text;
  std::string sqlstate;
};
[[nodiscard]] ConnectFailure split_connect_failure(std::string_view verbose);

inline constexpr int kDefaultConnectTimeout = 10;  // seconds

// The keyword/value pairs of a connection string (key=value pairs or a URL,
// parsed by libpq), with connect_timeout added when the string sets none.
struct ConnectParams {
  std::vector<std::string> keywords;
  std::vector<std::string> values;
  // The connection attempt's limit per address as libpq counts it: 0 for
  // none, at least 2 otherwise.
  std::chrono::seconds timeout{0};
};
// DbConnect with libpq's text when the string does not parse.
[[nodiscard]] std::expected<ConnectParams, TarvoError> connect_params(const std::string& conninfo);

class LudraClient {
 public:
  // Connects with the settings of `conninfo` (see connect_params); TLS and
  // every other setting follow the string itself (libpq's defaults
  // otherwise). DbConnect on failure or timeout, Cancelled on a stop.
  [[nodiscard]] static std::expected<LudraClient, TarvoError> connect(const std::string& conninfo);

  LudraClient(LudraClient&&) noexcept = default;
  LudraClient& operator=(LudraClient&&) noexcept = default;
  ~LudraClient();

  // Runs one statement; the affected-row count is discarded. A parameter that
  // holds a NUL byte cannot be sent as text and fails with QueryExecute. A
  // statement ended by a stop fails with Cancelled (see above).
  [[nodiscard]] std::expected<void, TarvoError> execute(const std::string& sql,
                                                        std::span<const std::string> params = {});
  // Runs one query that must return exactly one row.
  [[nodiscard]] std::expected<Row, TarvoError> query_one(const std::string& sql,
                                                         std::span<const std::string> params = {});
  // Runs one query and returns all its rows (none, one or many).
  [[nodiscard]] std::expected<Rows, TarvoError> query_rows(const std::string& sql,
                                                           std::span<const std::string> params = {});

  // Sends a statement that no caller waits for: the server runs it while the
  // caller goes on with other work (say, reading the next file), and the next
  // statement, or the end of the connection, first waits for it. Its failure
  // is logged as a warning (target `tarvo::ludra_client`; a stop cancels it
  // as any statement, with an INFO line) and fails nothing else; a
  // connection lost meanwhile fails the next statement as usual. One
  // at a time: a second one first waits for the one before.
  void execute_in_background(const std::string& sql);
  // Waits for the statement in the background, if there is one (see above).
  void settle();

  // Starts `sql`, a COPY ... TO STDOUT, whose data copy_data() then reads
  // piece by piece; no other statement may be sent meanwhile.
  [[nodiscard]] std::expected<void, TarvoError> copy_out(const std::string& sql);
  // The next piece of the COPY's data (a row, as the server sends them),
  // valid until the next call; nullopt once the COPY has ended with success.
  // A stop cancels it as any statement (Cancelled, or the server's
  // QueryExecute with SQLSTATE 57014).
  [[nodiscard]] std::expected<std::optional<std::span<const char>>, TarvoError> copy_data();

  // A literal / identifier quoted by libpq for this connection's settings:
  // 'O''Zodad', "metric_archive_7" for ordinary texts. A text with a NUL byte
  // or an encoding error fails with UnsendableValue.
  [[nodiscard]] std::expected<std::string, TarvoError> escape_literal(std::string_view text) const;
  [[nodiscard]] std::expected<std::string, TarvoError> escape_identifier(std::string_view text) const;

  [[nodiscard]] pg_conn* raw() const { return conn_.get(); }
  // Whether statements can still be sent: the connection is up and was not
  // given up after an unanswered cancel request.
  [[nodiscard]] bool usable() const;

 private:
  explicit LudraClient(std::unique_ptr<pg_conn, detail::PgConnDeleter> conn, std::string conninfo)
      : conn_(std::move(conn)), conninfo_(std::move(conninfo)) {}
  // One WARN line naming the sessions that block this connection's backend
  // (pg_blocking_pids, asked on a connection of its own), for `sql`, which
  // has waited `waited` so far.
  void report_blockers(const std::string& sql, std::chrono::seconds waited) const;
  [[nodiscard]] std::expected<std::unique_ptr<pg_result, detail::PgResultDeleter>, TarvoError> run(
      const std::string& sql, std::span<const std::string> params);
  // Waits for the statement's results; the first one is kept.
  [[nodiscard]] std::expected<std::unique_ptr<pg_result, detail::PgResultDeleter>, TarvoError> await_result(
      const std::string& sql);
  // await_result, and a failed statement's result as QueryExecute.
  [[nodiscard]] std::expected<std::unique_ptr<pg_result, detail::PgResultDeleter>, TarvoError> finish(
      const std::string& sql);

  std::unique_ptr<pg_conn, detail::PgConnDeleter> conn_;
  bool abandoned_ = false;  // a cancel request went unanswered
  std::string background_;  // the statement sent by execute_in_background, until settled
  std::string conninfo_;    // for the connection that names blockers; empty on that one
  std::string copying_;     // the COPY TO STDOUT whose data copy_data reads, until its end
  std::unique_ptr<char, detail::PgMemDeleter> copy_piece_;  // the piece copy_data last returned
};

// A statement that has waited this long gets one WARN line naming the
// sessions that block it, if any.
inline constexpr std::chrono::seconds kSlowWait{3};

// Typed reads of a row's column (counted from 0). Each logs the debug line
// "Requesting value #N from DB row" first. A column past the end, a column of
// another type, a NULL or a value that does not decode is RowValue.
//   get_i64:       bigint (int8)
//   get_string:    text, varchar, name, bpchar
//   get_timestamp: timestamp without time zone (not +/-infinity)
[[nodiscard]] std::expected<std::int64_t, TarvoError> get_i64(const Row& row, std::size_t column);
[[nodiscard]] std::expected<std::string, TarvoError> get_string(const Row& row, std::size_t column);
[[nodiscard]] std::expected<Timestamp, TarvoError> get_timestamp(const Row& row, std::size_t column);
// The same reads of row `row` of a multi-row result; a row past the end is
// RowValue as well.
[[nodiscard]] std::expected<std::int64_t, TarvoError> get_i64(const Rows& rows, std::size_t row, std::size_t column);
[[nodiscard]] std::expected<std::string, TarvoError> get_string(const Rows& rows, std::size_t row,
                                                                std::size_t column);
[[nodiscard]] std::expected<Timestamp, TarvoError> get_timestamp(const Rows& rows, std::size_t row,
                                                                 std::size_t column);

// The `text[]` literal of a list of names: {"a","b\"c"}.
[[nodiscard]] std::string text_array_literal(std::span<const std::string> items);

}  // namespace tarvo
