/*
 * Checks how YAML text becomes a typed record, and the exact wording and position of the errors
 * when it cannot. Most tests go through one shared field table, which maps the keys of a small
 * struct to its members and lets each key be absent. Tables of inputs cover scalar typing and
 * malformed streams; an input either yields a struct compared field by field or an error compared
 * as a whole string. The unknown-key test builds its own table, because it changes the rules as it
 * goes.
 */
#include "pelk/yaml_decode.h"

#include <gtest/gtest.h>

namespace pelk::yaml {
namespace {

struct Sample {
  std::uint32_t n = 0;
  bool flag = false;
  std::string text;
};

const Record<Sample>& sample_record() {
  // Built once and shared by reference. Each key is defaulted, so a text that names only one of
  // them leaves the other members at their initial values.
  static const auto r = Record<Sample>("Sample")
                            .defaulted("n", &Sample::n)
                            .defaulted("flag", &Sample::flag)
                            .defaulted("text", &Sample::text);
  return r;
}

Result<Sample> decode(std::string_view text) { return decode_text<Sample>(text, sample_record()); }

// Scalars are typed by the core schema; quoted scalars are always text.
TEST(YamlDecode, ScalarTyping) {
  struct Case {
    std::string_view text;
    // Empty means decoding must fail with the error text; a Sample, even one with all defaults,
    // means it must succeed.
    std::optional<Sample> expected;
    std::string_view error;
  };
  // Hex 0x10 is 16 and octal 0o17 is 1 * 8 + 7 = 15. An integer too large for the field is an
  // invalid value, while a scalar of another kind is an invalid type. Columns count from 1 and
  // point at the value, so "n: " puts it at 4 and "flag: " at 7.
  const Case cases[] = {
      {"n: 0x10", Sample{16}, ""},
      {"n: 0o17", Sample{15}, ""},
      {"n: +7", Sample{7}, ""},
      {"n: -0", Sample{0}, ""},
      {"n: '5'", {}, "n: invalid type: string \"5\", expected u32 at line 1 column 4"},
      {"n: !!str 5", {}, "n: invalid type: string \"5\", expected u32 at line 1 column 4"},
      {"n: 1e3", {}, "n: invalid type: floating point `1e3`, expected u32 at line 1 column 4"},
      {"n: .inf", {}, "n: invalid type: floating point `.inf`, expected u32 at line 1 column 4"},
      {"n: true", {}, "n: invalid type: boolean `true`, expected u32 at line 1 column 4"},
      {"n: 99999999999999999999999",
       {},
       "n: invalid value: integer `99999999999999999999999`, expected u32 at line 1 column 4"},
      {"n: {}", {}, "n: invalid type: map, expected u32 at line 1 column 4"},
      {"flag: TRUE", Sample{0, true}, ""},
      {"flag: False", Sample{0, false}, ""},
      {"flag: 'true'", {}, "flag: invalid type: string \"true\", expected a boolean at line 1 column 7"},
      {"flag: on", {}, "flag: invalid type: string \"on\", expected a boolean at line 1 column 7"},
      {"flag: 1", {}, "flag: invalid type: integer `1`, expected a boolean at line 1 column 7"},
      // Text takes any non-null scalar as written.
      {"text: 012", Sample{0, false, "012"}, ""},
      {"text: true", Sample{0, false, "true"}, ""},
      {"text: |\n  two\n  lines\n", Sample{0, false, "two\nlines\n"}, ""},
      {"text: [a]", {}, "text: invalid type: sequence, expected a string at line 1 column 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = decode(c.text);
    if (c.expected) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      // All three members are compared, so a key missing from the text is also checked to have
      // kept its default.
      EXPECT_EQ(r->n, c.expected->n);
      EXPECT_EQ(r->flag, c.expected->flag);
      EXPECT_EQ(r->text, c.expected->text);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// yaml-cpp yields endless empty documents for a stray top-level ",".
TEST(YamlDecode, DocumentsThatMakeTheReaderStallAreRefused) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // The comma is reported where it stands. After a complete first document, as in the second case,
  // the error is about the extra document instead. The third case stops at its first character,
  // whatever follows.
  const Case cases[] = {
      {",", "unexpected \",\" at line 1 column 1"},
      {"[1]\n,",
       "deserializing from YAML containing more than one document is not supported at line 2 column 1"},
      {",\x18\x18-  :\x18g]\x08", "unexpected \",\" at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = decode(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(YamlDecode, UnknownFieldListsTheExpectedKeys) {
  // A local record, since the calls below extend it; the shared one has to stay permissive.
  // Refusal of unknown keys persists when fields are added later, and the wording changes from one
  // expected key to a list in registration order.
  auto r = Record<Sample>("Sample").defaulted("n", &Sample::n).deny_unknown_fields();
  EXPECT_EQ(decode_text<Sample>("x: 1", r).error().text(), "unknown field `x`, expected `n`");
  r.defaulted("flag", &Sample::flag).defaulted("text", &Sample::text);
  EXPECT_EQ(decode_text<Sample>("x: 1", r).error().text(),
            "unknown field `x`, expected one of `n`, `flag`, `text`");
}

TEST(YamlDecode, ErrorDiagnosticCarriesPathAndPosition) {
  const auto r = decode("\n\nn: x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().path(), "n");
  EXPECT_EQ(r.error().position(), (YamlError::Position{3, 4}));
  // The diagnostic keeps path and position as separate fields, so its message part lacks the
  // prefix and suffix that message() adds, and inner quotes are escaped.
  EXPECT_EQ(r.error().diagnostic(),
            "YamlError { message: \"invalid type: string \\\"x\\\", expected u32\", path: \"n\", line: 3, "
            "column: 4 }");
}

}  // namespace
}  // namespace pelk::yaml
