/*
 * Checks that storable_text yields valid UTF-8 without NUL: valid sequences pass unchanged, a byte
 * that belongs to no valid sequence becomes U+FFFD, and a NUL becomes a backslash and a zero.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/ledger.h"

namespace {

TEST(LedgerText, StorableAsUtf8WithoutNul) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a.csv", "a.csv"},
      {"m\xc3\xa9trics.csv", "m\xc3\xa9trics.csv"},
      {"bad\xff\xfe.csv", "bad\xef\xbf\xbd\xef\xbf\xbd.csv"},
      {"cut\xc3", "cut\xef\xbf\xbd"},
      {"surrogate\xed\xa0\x80", "surrogate\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {std::string("nul\0byte", 8), "nul\\0byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(tarvo::ledger::storable_text(c.text), c.expected) << c.text;
}

}  // namespace
