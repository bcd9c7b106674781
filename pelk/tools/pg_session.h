#pragma once
// PgSession: the pelk command's blocking connection to the server, on libpq.
//
// Statements run as unnamed prepared statements with text parameters, and
// every result comes back as text: the command reads catalogue rows and
// settings, never bulk data, so it has no use for typed binary reads. Server
// notices go to standard error as "pelk: NOTICE: ...".
//
// Thread use: one thread at a time. `hung_up` alone only polls the socket and
// may run on another thread while the owner does not use the connection.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "table_load_error.h"

struct pg_conn;

namespace pelk::tool {

using Row = std::vector<std::optional<std::string>>;  // nullopt for NULL

class PgSession {
 public:
  // Hands `conninfo` unchanged to libpq's blocking connect.
  [[nodiscard]] static std::expected<PgSession, LoadError> connect(const std::string& conninfo);

  // Runs one statement; its rows (none for a command).
  [[nodiscard]] std::expected<std::vector<Row>, LoadError> query(const std::string& sql,
                                                                 std::span<const std::string> params = {});
  [[nodiscard]] std::expected<void, LoadError> execute(const std::string& sql,
                                                       std::span<const std::string> params = {});
  // The single row a statement must return.
  [[nodiscard]] std::expected<Row, LoadError> query_row(const std::string& sql,
                                                        std::span<const std::string> params = {});

  // True when the server closed the connection or the socket failed; waits at
  // most `wait` for that to happen. Reads nothing.
  [[nodiscard]] bool hung_up(std::chrono::milliseconds wait) const;

 private:
  struct Finish {
    void operator()(pg_conn* c) const;
  };
  explicit PgSession(std::unique_ptr<pg_conn, Finish> conn) : conn_(std::move(conn)) {}

  std::unique_ptr<pg_conn, Finish> conn_;
};

}  // namespace pelk::tool
