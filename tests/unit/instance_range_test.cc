#include "base/instance_range.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvo {
namespace {

// Byte order as the server's C collation has it: unsigned bytes, a prefix
// before its extensions. A signed comparison would put "é" (0xc3 0xa9) below
// "z" and the upper-case letters after the lower-case ones would be missed.
TEST(InstanceRange, ContainsFollowsByteOrder) {
  struct Case {
    InstanceRange range;
    std::string id;
    bool in;
  };
  const InstanceRange a_to_m{"a", "m"};
  const Case cases[] = {
      {{}, "", true},
      {{}, "\xff", true},
      {a_to_m, "a", true},  // from is inclusive
      {a_to_m, "lzzz", true},
      {a_to_m, "m", false},  // to is exclusive
      {a_to_m, "ma", false},
      {a_to_m, "", false},
      {a_to_m, "Z", false},  // upper case sorts before lower case
      {a_to_m, "M", false},
      {a_to_m, "1", false},
      {a_to_m, "\xc3\xa9", false},  // é: 0xc3 above 'm'
      {{"ab", {}}, "a", false},     // a prefix sorts before its extensions
      {{"ab", {}}, "ab", true},
      {{"ab", {}}, "ab\x01", true},
      {{{}, "ab"}, "a", true},
      {{{}, "ab"}, "ab", false},
      {{{}, "z"}, "\xc3\xa9", false},
      {{{}, "z"}, "\x7f", false},
      {{{}, "z"}, "yzzz", true},
      {{"\xc3\xa9", {}}, "\xc3\xb6", true},   // ö after é
      {{"\xc3\xa9", {}}, "\xc3\xa8", false},  // è before é
      {{"\xc3\xa9", {}}, "z", false},
      {{"\xc3\xa9", "\xc3\xb6"}, "\xc3\xa9x", true},
      {{"\xc3\xa9", "\xc3\xb6"}, "\xc3\xb6", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range.describe() + " / " + c.id);
    EXPECT_EQ(c.range.contains(c.id), c.in);
  }
}

TEST(InstanceRange, DescribesEachShapeAndRefusesUnusableRanges) {
  EXPECT_EQ((InstanceRange{"a", "m"}).describe(), "from \"a\" (inclusive) to \"m\" (exclusive)");
  EXPECT_EQ((InstanceRange{"a\"b", {}}).describe(), "from \"a\\\"b\" (inclusive) up");
  EXPECT_EQ((InstanceRange{{}, "m"}).describe(), "below \"m\"");
  EXPECT_EQ(InstanceRange{}.describe(), "every instance");

  EXPECT_EQ((InstanceRange{"a", "b"}).invalid(), std::nullopt);
  EXPECT_EQ((InstanceRange{"", {}}).invalid(), std::nullopt);
  EXPECT_EQ((InstanceRange{"b", "a"}).invalid(), "a range with `from` below `to`");
  EXPECT_EQ((InstanceRange{{}, ""}).invalid(), "a range with `from` below `to`");
  EXPECT_EQ((InstanceRange{std::string("a\0b", 3), {}}).invalid(), "instance ids without NUL bytes");
}

}  // namespace
}  // namespace tarvo
