/*
 * Pins the exact text that errors give in three forms: message() for one error, diagnostic() for
 * its debug form, and error_report() for a message followed by those of its causes. Test errors
 * are built from the inside out: a leaf is boxed into the source of the next error, and the report
 * walks from the outermost one inwards. debug_quote, which escapes quoted text, is tested on its
 * own at the end.
 */
#include <gtest/gtest.h>

#include "base/error.h"
#include "pelk/errors.h"

namespace {

using namespace pelk;

TEST(ErrorReport, WalksTheChainWithoutTrailingNewline) {
  const types::Error leaf = types::UnsupportedBoolIdentifier{"maybe"};
  const ParseError mid = ParseFieldValue{.source = box(leaf), .field = "flag"};
  const LoadError top = ParseField{.source = box(mid), .column = 3, .line = 7};
  EXPECT_EQ(error_report(top),
            "Line 3, row 7\nCaused by:\n  -> Failed parsing of field \"flag\"\n"
            "  -> Unsupported bool identifier: \"maybe\"");
  // A null source ends the chain at once, so not even the "Caused by:" heading is printed.
  EXPECT_EQ(error_report(LoadError(ParseField{.source = nullptr, .column = 3})), "Line 3, row 0");
}

TEST(ErrorReport, CombinedErrorHasCauseOnlyWithOneEntry) {
  const CombinedError one({GenericError("x")});
  EXPECT_EQ(one.message(), "Captured 1 error(s)\n#1: x\n");
  // The message itself ends with a newline and the heading brings its own, hence the empty line
  // before "Caused by:".
  EXPECT_EQ(error_report(one), "Captured 1 error(s)\n#1: x\n\nCaused by:\n  -> x");
  // With two entries there is no single cause to follow, so the report is the bare message, its
  // last newline included.
  const CombinedError two({GenericError("a"), GenericError("b")});
  EXPECT_EQ(error_report(two), "Captured 2 error(s)\n#1: a\n#2: b\n");
  EXPECT_EQ(CombinedError().message(), "No errors are captured");
}

TEST(ErrorReport, TarvoKinds) {
  using tarvo::TarvoError;
  EXPECT_EQ(error_report(TarvoError(tarvo::err::PelkConfigNotSpecified{})), "Pelk config not specified");
  const pelk::Error pelk_err = top::ReadCfg{.source = box(IoError(2)), .path = "/x.yml"};
  EXPECT_EQ(error_report(TarvoError(tarvo::err::ReadPelk{box(pelk_err)})),
            "Unable to read Pelk\nCaused by:\n  -> Read config \"/x.yml\"\n  -> No such file or directory");
  EXPECT_EQ(error_report(TarvoError(tarvo::err::QueryExecute{.sql = "SELECT 1", .source = box(GenericError("boom"))})),
            "Ludra unable to execute query\nSELECT 1\nCaused by:\n  -> boom");
}

TEST(ErrorMessages, RecordAndNumericForms) {
  const page_generator::Error e = page_generator::TupleInsert{.data = {{"x"}}, .source = nullptr};
  EXPECT_EQ(e.message(), "Failed to add data ('CsvRecord([\"x\"])') to the RawPage.");
  EXPECT_EQ(e.diagnostic(), "TupleInsert { data: CsvRecord([\"x\"]), source: None }");
  EXPECT_EQ(numeric::Error(numeric::NumericFieldOverflow{5, 2, 3}).message(),
            "Numeric field overflow: A field with precision 5, scale 2 must round to an absolute value less "
            "than 10^3.");
  // Precision 2 less scale 2 leaves the exponent 0, and the limit is then written as 1, not as
  // 10^0.
  EXPECT_EQ(numeric::Error(numeric::NumericFieldOverflow{2, 2, 0}).message(),
            "Numeric field overflow: A field with precision 2, scale 2 must round to an absolute value less "
            "than 1.");
  EXPECT_EQ(pelk::Error(top::SettingsNotFound{"CSV"}).message(),
            "CSV settings not found, check configuration file");
  const page_generator::Error oom = page_generator::OutOfFreeLobOids{
      box(lob::Error(lob::UnsupportedLobValueType{"Integer(5)"}))};
  EXPECT_EQ(oom.message(), "Out of free LOB oids");
  EXPECT_EQ(csv::ValidationError(4).message(), "Total errors in csv file: '4'");
  EXPECT_EQ(debug_quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
}

// The quoted form stays text whatever the bytes: controls (C0, DEL and the
// C1 ones a terminal may obey) and bytes of no well-formed UTF-8 sequence
// are escaped; well-formed text beyond ASCII stays as it is.
TEST(DebugQuote, EscapesWhatIsNotPlainText) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"\x1b[2J\x1b]0;title\x07", "\"\\u{1b}[2J\\u{1b}]0;title\\u{7}\""},
      {"bad\xff.csv", "\"bad\\xff.csv\""},
      {"\xc2\x9b" "31m", "\"\\u{9b}31m\""},                  // C1 CSI, well-formed
      {"\xc3\xa9t\xc3\xa9 \xe6\x97\xa5", "\"\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\""},  // kept
      {"\xc3", "\"\\xc3\""},                                   // cut short
      {"\xc0\xaf", "\"\\xc0\\xaf\""},                          // overlong
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},                 // a surrogate
      {"x\x7f", "\"x\\u{7f}\""},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_quote(c.in), c.out) << c.in;
}

}  // namespace
