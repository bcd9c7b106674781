/*
 * Runs SQL over one libpq connection and decodes the binary results. Statements go through run,
 * which sends parameters as text and asks for binary results; execute drops the result, while
 * query_one demands one row and hands it over as a Row. The getters read a Row by way of
 * column_bytes, which checks the column before its bytes are decoded. Failures come back as
 * TarvoError values that carry a cause text, with libpq's own message where there is one.
 */
#include "ludra_client.h"

#include <libpq-fe.h>

#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "pelk/log.h"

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

// Seconds from 1970-01-01 to the server's timestamp epoch 2000-01-01.
constexpr std::int64_t kPgEpochOffsetSeconds = 946'684'800;

// libpq's messages end in a line feed; the report puts one line per cause.
std::string trimmed(const char* text) {
  // A null pointer counts as an empty message.
  std::string out = text ? text : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

Cause libpq_cause(std::string text) { return pelk::box(pelk::TextError("libpq", std::move(text))); }

// Takes the place of libpq's default processor, which prints server notices to stderr.
void log_notice(void* /*arg*/, const char* message) {
  pelk::log::write(pelk::log::Level::Info, kTarget, trimmed(message));
}

// Binary values arrive in network byte order, highest byte first: 01 02 gives 1 * 256 + 2 = 258.
// The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over the higher
// bits. n may be at most 8.
std::uint64_t read_be(const char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// The checks every getter shares; returns the value bytes.
std::expected<std::string_view, TarvoError> column_bytes(const Row& row, std::size_t column,
                                                         std::span<const Oid> types) {
  pelk::log::logf(pelk::log::Level::Debug, kTarget, "Requesting value #{} from DB row", column);
  auto fail = [column](std::string text) -> std::unexpected<TarvoError> {
    return std::unexpected(TarvoError(err::RowValue{.column = column, .source = libpq_cause(std::move(text))}));
  };
  PGresult* r = row.raw();
  const int count = PQnfields(r);
  // Compared as size_t before the cast to int, so a huge column number cannot wrap into range. The
  // end in the message is exclusive: with 3 columns it says 0..3 and 0 to 2 are valid.
  if (column >= static_cast<std::size_t>(count)) {
    return fail(fmt::format("column number {} is out of range 0..{}", column, count));
  }
  const int c = static_cast<int>(column);
  const Oid type = PQftype(r, c);
  bool accepted = false;
  for (Oid t : types) accepted = accepted || t == type;
  if (!accepted) return fail(fmt::format("column #{} has type OID {}, which this read does not accept", column, type));
  // Row 0 is the one row that query_one made sure of. libpq returns an empty value for NULL, so
  // without this test a NULL text would read as an empty string.
  if (PQgetisnull(r, 0, c)) return fail(fmt::format("column #{} is NULL", column));
  // The getters decode raw bytes; a number in text format would be misread as binary.
  if (PQfformat(r, c) != 1) return fail(fmt::format("column #{} is not in binary format", column));
  // The view points into the PGresult and is valid only while the Row keeps it. The length comes
  // from libpq, not from a terminator.
  return std::string_view(PQgetvalue(r, 0, c), static_cast<std::size_t>(PQgetlength(r, 0, c)));
}

std::unexpected<TarvoError> bad_value(std::size_t column, std::string text) {
  return std::unexpected(TarvoError(err::RowValue{.column = column, .source = libpq_cause(std::move(text))}));
}

}  // namespace

namespace detail {
void PgResultDeleter::operator()(pg_result* r) const { PQclear(r); }
// PQfinish is due for a failed connection too: it frees the object as well as closing the link.
void PgConnDeleter::operator()(pg_conn* c) const { PQfinish(c); }
}  // namespace detail

std::expected<LudraClient, TarvoError> LudraClient::connect(const std::string& conninfo) {
  // PQconnectdb returns null only when it has no memory; other failures give an object whose
  // status is bad. Its message is copied out before the deleter frees it.
  std::unique_ptr<pg_conn, detail::PgConnDeleter> conn(PQconnectdb(conninfo.c_str()));
  if (!conn) return std::unexpected(TarvoError(err::DbConnect{libpq_cause("out of memory")}));
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    return std::unexpected(TarvoError(err::DbConnect{libpq_cause(trimmed(PQerrorMessage(conn.get())))}));
  }
  PQsetNoticeProcessor(conn.get(), log_notice, nullptr);
  return LudraClient(std::move(conn));
}

std::expected<std::unique_ptr<pg_result, detail::PgResultDeleter>, TarvoError> LudraClient::run(
    const std::string& sql, std::span<const std::string> params) {
  auto fail = [&sql](std::string text) -> std::unexpected<TarvoError> {
    return std::unexpected(TarvoError(err::QueryExecute{.sql = sql, .source = libpq_cause(std::move(text))}));
  };
  // Holds pointers into the strings of params, not copies; params must stay unchanged until
  // PQexecParams returns.
  std::vector<const char*> values;
  values.reserve(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    // Text parameters travel as C strings: a NUL byte would cut the value.
    if (params[i].find('\0') != std::string::npos) {
      // i + 1 matches SQL's numbering: the first parameter is $1.
      return fail(fmt::format("parameter ${} contains a NUL byte", i + 1));
    }
    values.push_back(params[i].c_str());
  }
  if (params.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return fail("too many parameters");
  // The null arguments leave the parameter types to the server and mark all values as text, which
  // needs no lengths. PQexecParams accepts one statement per call, so sql cannot hold several
  // separated by semicolons.
  std::unique_ptr<pg_result, detail::PgResultDeleter> result(
      PQexecParams(conn_.get(), sql.c_str(), static_cast<int>(params.size()), nullptr, values.data(), nullptr,
                   nullptr, /*resultFormat=*/1));
  // Without a result the reason can be found on the connection alone; with one, the result's own
  // message is used below.
  if (!result) return fail(trimmed(PQerrorMessage(conn_.get())));
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    std::string text = trimmed(PQresultErrorMessage(result.get()));
    // Some statuses carry no message, an empty query for one; the status name then stands in as
    // the cause.
    if (text.empty()) text = PQresStatus(status);
    return fail(std::move(text));
  }
  return result;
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
  // A statement that returns no row set has a command status and 0 tuples and fails here, as does
  // a query with no row or with several. By then the statement has run: this error does not undo
  // it.
  if (PQresultStatus(result->get()) != PGRES_TUPLES_OK || rows != 1) {
    return std::unexpected(TarvoError(err::QueryExecute{
        .sql = sql, .source = libpq_cause(fmt::format("query returned {} rows where exactly one was expected", rows))}));
  }
  return Row(std::move(*result));
}

namespace {
using EscapeFn = char* (*)(PGconn*, const char*, size_t);

// Shared by both escapes, which differ in the libpq function alone. The connection is needed
// because escaping depends on its encoding and settings.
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
  // The text was allocated by libpq and must be freed by it, after the copy is made.
  PQfreemem(escaped);
  return out;
}
}  // namespace

// The result includes its quotes: it's becomes 'it''s'. Callers must not add their own.
std::expected<std::string, TarvoError> LudraClient::escape_literal(std::string_view text) const {
  return escape_with(conn_.get(), text, PQescapeLiteral, "literal");
}

// Double quotes are included and inner ones doubled, so the name is taken with its case as given.
std::expected<std::string, TarvoError> LudraClient::escape_identifier(std::string_view text) const {
  return escape_with(conn_.get(), text, PQescapeIdentifier, "identifier");
}

// Accepts bigint alone: an integer or numeric column is refused, so the query has to cast it.
std::expected<std::int64_t, TarvoError> get_i64(const Row& row, std::size_t column) {
  constexpr Oid kTypes[] = {kInt8Oid};
  auto bytes = column_bytes(row, column, kTypes);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (bytes->size() != 8) return bad_value(column, fmt::format("bigint value of {} bytes", bytes->size()));
  // The cast reads the 64 bits as two's complement: eight bytes of FF give -1.
  return static_cast<std::int64_t>(read_be(bytes->data(), 8));
}

// The bytes are copied as sent; a char(n) value keeps its padding blanks.
std::expected<std::string, TarvoError> get_string(const Row& row, std::size_t column) {
  constexpr Oid kTypes[] = {kTextOid, kVarcharOid, kNameOid, kBpcharOid};
  auto bytes = column_bytes(row, column, kTypes);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::string(*bytes);
}

// Takes timestamp without time zone; a timestamptz column has another OID and is refused.
std::expected<Timestamp, TarvoError> get_timestamp(const Row& row, std::size_t column) {
  constexpr Oid kTypes[] = {kTimestampOid};
  auto bytes = column_bytes(row, column, kTypes);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (bytes->size() != 8) return bad_value(column, fmt::format("timestamp value of {} bytes", bytes->size()));
  auto ts = timestamp_from_pg_micros(static_cast<std::int64_t>(read_be(bytes->data(), 8)));
  if (!ts) return bad_value(column, std::move(ts.error()));
  return *ts;
}

std::expected<Timestamp, std::string> timestamp_from_pg_micros(std::int64_t micros) {
  // The two extreme values are the server's marks for the infinities, not points in time.
  if (micros == std::numeric_limits<std::int64_t>::min()) return std::unexpected("timestamp is -infinity");
  if (micros == std::numeric_limits<std::int64_t>::max()) return std::unexpected("timestamp is infinity");
  // Floor division, so that times before 2000 keep a non-negative fraction.
  std::int64_t secs = micros / 1'000'000;
  std::int64_t frac = micros % 1'000'000;
  // C++ division rounds toward zero. For -1 microsecond, secs is 0 and frac -1; the correction
  // gives -1 and 999,999, hence seconds 946,684,799 and nanos 999,999,000, the last microsecond of
  // 1999.
  if (frac < 0) {
    frac += 1'000'000;
    secs -= 1;
  }
  return Timestamp{.seconds = secs + kPgEpochOffsetSeconds, .nanos = static_cast<std::uint32_t>(frac * 1000)};
}

}  // namespace tarvo
