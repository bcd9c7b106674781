/*
 * Checks the parts of the database client that can be tested without a server. Connection strings
 * go through connect_params, whose keywords, values and timeout are compared, and sample libpq
 * failure texts go through split_connect_failure. For typed reads, make_rows builds a binary
 * pg_result in memory and hands it to Rows, so the getters run on bytes the test chose. Failures
 * are compared mostly through error_report, which includes the chain of causes.
 */
#include "server/ludra_client.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// The connection string as libpq parses it; connect_timeout only when the
// string sets none.
TEST(ConnectParams, AddsTheDefaultTimeoutOnlyWhenNoneIsSet) {
  using Settings = std::map<std::string, std::string>;
  struct Case {
    std::string conninfo;
    Settings expected;
    int timeout;
  };
  // The third case holds connect_timeout=1 inside a quoted database name, where it is only text,
  // so the default of 10 is still added. An explicit 1 stays "1" among the values while the
  // separate timeout becomes 2. An explicit 0 stays 0 in both places and is not taken for a
  // missing setting.
  const Case cases[] = {
      {"host=/run/ludra dbname=metrics",
       {{"host", "/run/ludra"}, {"dbname", "metrics"}, {"connect_timeout", "10"}},
       10},
      {"", {{"connect_timeout", "10"}}, 10},
      {"dbname='my connect_timeout=1 db'",
       {{"dbname", "my connect_timeout=1 db"}, {"connect_timeout", "10"}},
       10},
      {"connect_timeout=3 host=h", {{"host", "h"}, {"connect_timeout", "3"}}, 3},
      {"connect_timeout=1", {{"connect_timeout", "1"}}, 2},
      {"connect_timeout=0", {{"connect_timeout", "0"}}, 0},
      {"postgresql://u@h:5433/db?connect_timeout=30",
       {{"user", "u"}, {"host", "h"}, {"port", "5433"}, {"dbname", "db"}, {"connect_timeout", "30"}},
       30},
      {"postgresql://h/db", {{"host", "h"}, {"dbname", "db"}, {"connect_timeout", "10"}}, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conninfo);
    auto params = tarvo::connect_params(c.conninfo);
    ASSERT_TRUE(params.has_value()) << tarvo::error_report(params.error());
    ASSERT_EQ(params->keywords.size(), params->values.size());
    Settings got;
    for (std::size_t i = 0; i < params->keywords.size(); ++i) {
      // emplace reports false for a keyword already present, so a default added next to the
      // caller's own setting fails here instead of vanishing in the map.
      EXPECT_TRUE(got.emplace(params->keywords[i], params->values[i]).second) << params->keywords[i];
    }
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(params->timeout.count(), c.timeout);
  }
}

TEST(ConnectParams, UnparsableStringIsDbConnect) {
  // Three different ways to fail: a word without an equals sign, a quote that is never closed, and
  // a keyword libpq does not know.
  for (const std::string bad : {"not a conninfo", "host='unterminated", "nokey=1"}) {
    auto params = tarvo::connect_params(bad);
    ASSERT_FALSE(params.has_value()) << bad;
    // rfind with position 0 can match only at the start, so this is a prefix check. The rest of
    // the message comes from the parser and is left open.
    EXPECT_EQ(
        tarvo::error_report(params.error()).rfind("Unable to connect to database\nCaused by:\n  -> ", 0), 0u)
        << tarvo::error_report(params.error());
  }
}

// A refused connection attempt in libpq's verbose form: the SQLSTATE is
// taken out, the text is what libpq shows by default.
TEST(SplitConnectFailure, TakesTheSqlstateOutOfTheVerboseText) {
  struct Case {
    std::string verbose;
    std::string text;
    std::string sqlstate;
  };
  const std::string socket = "connection to server on socket \"/tmp/s/.s.PGSQL.5432\" failed: ";
  // The code goes together with the colon and space after it, so "FATAL:  3D000: database" becomes
  // "FATAL:  database". The LOCATION line is dropped with the newline before it, while a DETAIL
  // line stays. With several hosts the codes leave the text at each place, but only the last,
  // 57P03 and not 53300, is returned. Text without a code comes back unchanged with an empty
  // sqlstate.
  const Case cases[] = {
      {socket + "FATAL:  3D000: database \"nope\" does not exist\nLOCATION:  InitPostgres, postinit.c:948",
       socket + "FATAL:  database \"nope\" does not exist", "3D000"},
      {socket + "FATAL:  28P01: password authentication failed for user \"u\"\nLOCATION:  auth_failed, auth.c:1",
       socket + "FATAL:  password authentication failed for user \"u\"", "28P01"},
      {socket + "FATAL:  57P03: the database system is starting up\nDETAIL:  x\nLOCATION:  a, b.c:2",
       socket + "FATAL:  the database system is starting up\nDETAIL:  x", "57P03"},
      // Several hosts: the last answer counts.
      {"connection to server at \"a\" (10.0.0.1), port 5432 failed: FATAL:  53300: sorry, too many clients "
       "already\nconnection to server at \"b\" (10.0.0.2), port 5432 failed: FATAL:  57P03: the database system "
       "is in recovery mode",
       "connection to server at \"a\" (10.0.0.1), port 5432 failed: FATAL:  sorry, too many clients "
       "already\nconnection to server at \"b\" (10.0.0.2), port 5432 failed: FATAL:  the database system is in "
       "recovery mode",
       "57P03"},
      {"connection to server at \"127.0.0.1\", port 1 failed: Connection refused\n\tIs the server running on that "
       "host and accepting TCP/IP connections?",
       "connection to server at \"127.0.0.1\", port 1 failed: Connection refused\n\tIs the server running on that "
       "host and accepting TCP/IP connections?",
       ""},
      {"timeout expired", "timeout expired", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    const tarvo::ConnectFailure got = tarvo::split_connect_failure(c.verbose);
    EXPECT_EQ(got.text, c.text) << c.verbose;
    EXPECT_EQ(got.sqlstate, c.sqlstate) << c.verbose;
  }
}

}  // namespace

namespace {

// A result as the server sends it in binary format, built in memory: one
// column per (name, type OID), each row's values as bytes (nullopt: NULL).
struct Column {
  const char* name;
  unsigned type;
};
using Value = std::optional<std::string>;
// Builds the result through libpq's own functions. libpq copies names and values into the result,
// so the arguments need not outlive the call. Each row should have at most as many values as there
// are columns.
tarvo::Rows make_rows(std::vector<Column> columns, const std::vector<std::vector<Value>>& rows) {
  std::unique_ptr<pg_result, tarvo::detail::PgResultDeleter> result(PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK));
  std::vector<PGresAttDesc> attrs;
  for (const Column& c : columns) {
    // Format 1 marks the column as binary, and typlen -1 marks a type of variable length. The
    // const_cast is needed because the libpq struct holds a plain char pointer.
    attrs.push_back({.name = const_cast<char*>(c.name), .tableid = 0, .columnid = 0, .format = 1, .typid = c.type,
                     .typlen = -1, .atttypmod = -1});
  }
  EXPECT_TRUE(PQsetResultAttrs(result.get(), static_cast<int>(attrs.size()), attrs.data()));
  // PQsetvalue adds a row when the index equals the current row count, so rows have to be written
  // in rising order without gaps.
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      const Value& v = rows[r][c];
      // Length -1 is what makes a field NULL. An empty string has length 0 and stays a value,
      // which the typed read test relies on.
      EXPECT_TRUE(PQsetvalue(result.get(), static_cast<int>(r), static_cast<int>(c),
                             v ? const_cast<char*>(v->data()) : nullptr, v ? static_cast<int>(v->size()) : -1));
    }
  }
  return tarvo::Rows(std::move(result));
}

// Encodes in network byte order, highest byte first: the shift is 56 for byte 0 and 0 for byte 7.
// Shifting the unsigned form keeps negative values well defined, so -1 gives eight 0xFF bytes and
// 7 gives seven zero bytes followed by 7.
std::string be64(std::int64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(static_cast<std::uint64_t>(v) >> (56 - 8 * i));
  return out;
}

// PostgreSQL's type OIDs. The failure test below expects 20 and 25 in its messages, so they must
// stay in step.
constexpr unsigned kInt8 = 20;
constexpr unsigned kText = 25;
constexpr unsigned kTimestamp = 1114;

// Every row is read at its own place; the columns keep their types.
TEST(Rows, TypedReadsByRowAndColumn) {
  // Binary timestamps count microseconds from 2000-01-01. So 0 is that midnight, -1 is the last
  // microsecond of 1999, and 86,400,000,000 is exactly one day later. The extreme ids show that
  // the sign and all eight bytes survive.
  const tarvo::Rows rows = make_rows({{"id", kInt8}, {"chunk", kText}, {"at", kTimestamp}},
                                     {{be64(7), "metric_archive_7", be64(0)},
                                      {be64(-1), "", be64(-1)},
                                      {be64(INT64_MAX), "metric_archive_9", be64(86'400'000'000)}});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows.columns(), 3u);
  struct Case {
    std::int64_t id;
    std::string chunk;
    std::string at;
  };
  const Case expected[] = {{7, "metric_archive_7", "2000-01-01 00:00:00"},
                           {-1, "", "1999-12-31 23:59:59.999999"},
                           {INT64_MAX, "metric_archive_9", "2000-01-02 00:00:00"}};
  for (std::size_t r = 0; r < rows.size(); ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(tarvo::get_i64(rows, r, 0).value(), expected[r].id);
    EXPECT_EQ(tarvo::get_string(rows, r, 1).value(), expected[r].chunk);
    EXPECT_EQ(tarvo::render_timestamp(tarvo::get_timestamp(rows, r, 2).value()), expected[r].at);
  }
}

TEST(Rows, NoRowsIsEmpty) {
  // The column description exists without any row, so columns() is 1 while empty() holds.
  const tarvo::Rows rows = make_rows({{"id", kInt8}}, {});
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(rows.columns(), 1u);
}

// What a read cannot give is RowValue naming the column, never a value of
// another row or column.
TEST(Rows, ReadsThatFailAreRowValue) {
  // Row 1 holds a NULL id and row 2 a five-byte one, where a bigint needs eight. The text column
  // is filled in all rows, so a read that slipped to a neighbour would find a value there.
  const tarvo::Rows rows =
      make_rows({{"id", kInt8}, {"name", kText}}, {{be64(1), "a"}, {std::nullopt, "b"}, {"short", "c"}});
  struct Case {
    const char* what;
    std::size_t row;
    std::size_t column;
    bool as_text;
    std::string cause;
  };
  // The upper bound in the range messages is exclusive: with three rows, 3 is the first bad index.
  const Case cases[] = {
      {"row past the end", 3, 0, false, "row number 3 is out of range 0..3"},
      {"column past the end", 0, 2, false, "column number 2 is out of range 0..2"},
      {"text read as bigint", 0, 1, false, "column #1 has type OID 25, which this read does not accept"},
      {"bigint read as text", 0, 0, true, "column #0 has type OID 20, which this read does not accept"},
      {"NULL", 1, 0, false, "column #0 is NULL"},
      {"wrong size", 2, 0, false, "bigint value of 5 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case is expected to fail, so error() is taken without asking first whether the read
    // succeeded.
    const auto error = c.as_text ? tarvo::get_string(rows, c.row, c.column).error()
                                 : tarvo::get_i64(rows, c.row, c.column).error();
    const auto* value = error.get_if<tarvo::err::RowValue>();
    ASSERT_NE(value, nullptr) << tarvo::error_report(error);
    // The requested column is reported even when it does not exist, as with column 2 of a
    // two-column result.
    EXPECT_EQ(value->column, c.column);
    EXPECT_NE(tarvo::error_report(error).find(c.cause), std::string::npos) << tarvo::error_report(error);
  }
}

TEST(TextArrayLiteral, QuotesEveryElement) {
  const std::vector<std::string> columns = {"blob", "we\"ird", "back\\slash"};
  // Quotes and backslashes inside an element each get a backslash in front. Plain names such as
  // blob are quoted too, and an empty list gives a bare pair of braces.
  EXPECT_EQ(tarvo::text_array_literal(columns), R"({"blob","we\"ird","back\\slash"})");
  EXPECT_EQ(tarvo::text_array_literal({}), "{}");
}

}  // namespace
