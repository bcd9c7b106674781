#include "server/ludra_client.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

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
      EXPECT_TRUE(got.emplace(params->keywords[i], params->values[i]).second) << params->keywords[i];
    }
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(params->timeout.count(), c.timeout);
  }
}

TEST(ConnectParams, UnparsableStringIsDbConnect) {
  for (const std::string bad : {"not a conninfo", "host='unterminated", "nokey=1"}) {
    auto params = tarvo::connect_params(bad);
    ASSERT_FALSE(params.has_value()) << bad;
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
