#include "ludra_client.h"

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

}  // namespace
