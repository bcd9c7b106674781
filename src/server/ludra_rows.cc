// A result's values: the typed getters over rows and columns, and the text
// array literal sent as a parameter.
#include "server/ludra_client.h"
#include "server/libpq_support.h"

#include <libpq-fe.h>

#include <fmt/format.h>

#include "pelk/log.h"

namespace tarvo {
namespace {

using namespace client_detail;

// Type OIDs of the server's catalogue (pg_type.oid), fixed since forever.
constexpr Oid kInt8Oid = 20;
constexpr Oid kNameOid = 19;
constexpr Oid kTextOid = 25;
constexpr Oid kBpcharOid = 1042;
constexpr Oid kVarcharOid = 1043;
constexpr Oid kTimestampOid = 1114;

// Assembles `n` bytes, most significant first as the server sends binary integers, into one
// number: 01 02 gives 1 * 256 + 2 = 258. The cast to unsigned char matters where char is signed: a
// byte such as FF would otherwise widen to all ones and overwrite the bytes already gathered. `n`
// may be at most 8, or the leading bytes are shifted out.
std::uint64_t read_be(const char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// Returns the bare std::unexpected, which converts to the std::expected of any value type, so
// every read below can return it directly.
std::unexpected<TarvoError> bad_value(std::size_t column, std::string text) {
  return std::unexpected(TarvoError(err::RowValue{.column = column, .source = libpq_cause(std::move(text))}));
}

// The checks every getter shares; returns the value bytes of row `row`.
std::expected<std::string_view, TarvoError> column_bytes(PGresult* r, std::size_t row, std::size_t column,
                                                         std::span<const Oid> types) {
  // Logged before the checks, so a read that is then refused leaves its line too.
  pelk::log::logf(pelk::log::Level::Debug, kTarget, "Requesting value #{} from DB row", column);
  const int count = PQnfields(r);
  // The upper bound in the message is exclusive: with 3 columns, column 3 is refused as out of
  // range 0..3.
  if (column >= static_cast<std::size_t>(count)) {
    return bad_value(column, fmt::format("column number {} is out of range 0..{}", column, count));
  }
  const int rows = PQntuples(r);
  if (row >= static_cast<std::size_t>(rows)) {
    return bad_value(column, fmt::format("row number {} is out of range 0..{}", row, rows));
  }
  // Narrowing to int is sound only after the range checks above; a huge index could otherwise wrap
  // round to a valid one.
  const int c = static_cast<int>(column);
  const int n = static_cast<int>(row);
  const Oid type = PQftype(r, c);
  bool accepted = false;
  for (Oid t : types) accepted = accepted || t == type;
  // The type is checked before NULL, so a column of the wrong type is reported as such even in
  // rows where it holds no value.
  if (!accepted) {
    return bad_value(column, fmt::format("column #{} has type OID {}, which this read does not accept", column, type));
  }
  if (PQgetisnull(r, n, c)) return bad_value(column, fmt::format("column #{} is NULL", column));
  // A bigint in text format can also be 8 bytes long (12345678), so the callers' length check
  // alone would not stop its digits from being decoded as a binary number.
  if (PQfformat(r, c) != 1) return bad_value(column, fmt::format("column #{} is not in binary format", column));
  // The view points into the result's own memory: it must be decoded or copied before the result
  // is cleared.
  return std::string_view(PQgetvalue(r, n, c), static_cast<std::size_t>(PQgetlength(r, n, c)));
}

std::expected<std::int64_t, TarvoError> read_i64(PGresult* r, std::size_t row, std::size_t column) {
  constexpr Oid kTypes[] = {kInt8Oid};
  auto bytes = column_bytes(r, row, column, kTypes);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (bytes->size() != 8) return bad_value(column, fmt::format("bigint value of {} bytes", bytes->size()));
  // The sign comes from the conversion: eight FF bytes read as -1.
  return static_cast<std::int64_t>(read_be(bytes->data(), 8));
}

std::expected<std::string, TarvoError> read_string(PGresult* r, std::size_t row, std::size_t column) {
  // One read serves all four types because their binary form is just the characters. A bpchar
  // value keeps its padding blanks.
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
  // The server sends a timestamp as a signed count of microseconds from 2000-01-01, so earlier
  // times are negative. A count that the conversion refuses becomes RowValue with the conversion's
  // own text.
  auto ts = timestamp_from_pg_micros(static_cast<std::int64_t>(read_be(bytes->data(), 8)));
  if (!ts) return bad_value(column, std::move(ts.error()));
  return *ts;
}

}  // namespace

// libpq counts 0 rows for a null result, so a moved-from Rows reads as empty.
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

// Each item is quoted, so a comma, a brace, an empty name or the word NULL stays plain text
// instead of array syntax. An empty list gives {}.
std::string text_array_literal(std::span<const std::string> items) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char c : items[i]) {
      // Inside the quotes only these two characters are special: x\y is written as "x\\y".
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

}  // namespace tarvo
