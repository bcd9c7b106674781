/*
 * Follows a numeric value from text to stored bytes and back. parse_numeric yields base-10000
 * digits with a sign, weight and display scale, apply_precision_scale rounds that value in place,
 * datum_bytes writes it out, and varlena::read with read_numeric_payload takes the bytes apart
 * again. Most tests walk a table of cases. They rest on one canonical form: a zero has no digits
 * and no sign, and zero digits at either end are dropped.
 */
#include "pelk/numeric.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "pelk/varlena.h"
#include "unit/datum_bytes.h"

namespace {

using namespace pelk;
using pelk::testing::datum_bytes;
using pelk::testing::hex;

// Digits are base 10000, most significant first, and weight is the power of 10000 that the first
// one carries: 12345.678 is 1 * 10000 + 2345 + 6780 / 10000, hence weight 1. The scale counts
// decimal places and is kept apart from the digits, which is how 0 and 0.000 differ.
struct ParseCase {
  std::string text;
  NumericType type;
  std::int16_t weight;
  std::uint16_t scale;
  std::vector<std::int16_t> digits;
};

// An exponent shifts the scale but can't push it below zero: 1.5e-3 has 1 + 3 = 4 places, while
// 1.5E+3 and -0.000e5 end at 0. The last two rows sit at the limits: 16383 is the largest scale
// accepted, and 131071 = 4 * 32767 + 3 puts digit 1000 at weight 32767, the top of the 16-bit
// field.
TEST(NumericParse, DigitsWeightAndScale) {
  const ParseCase cases[] = {
      {"0", NumericType::Positive, 0, 0, {}},
      {"-0", NumericType::Positive, 0, 0, {}},
      {"0.000", NumericType::Positive, 0, 3, {}},
      {"000", NumericType::Positive, 0, 0, {}},
      {"-0.000e5", NumericType::Positive, 0, 0, {}},
      {"12345.678", NumericType::Positive, 1, 3, {1, 2345, 6780}},
      {"-12.5", NumericType::Negative, 0, 1, {12, 5000}},
      {"+7", NumericType::Positive, 0, 0, {7}},
      {"1e5", NumericType::Positive, 1, 0, {10}},
      {"1.5e-3", NumericType::Positive, -1, 4, {15}},
      {"1.5E+3", NumericType::Positive, 0, 0, {1500}},
      {".5", NumericType::Positive, -1, 1, {5000}},
      {"-.5", NumericType::Negative, -1, 1, {5000}},
      {"5.", NumericType::Positive, 0, 0, {5}},
      {"0.0001", NumericType::Positive, -1, 4, {1}},
      {"0.00001", NumericType::Positive, -2, 5, {1000}},
      {"100000000", NumericType::Positive, 2, 0, {1}},
      {"10000.0001", NumericType::Positive, 1, 4, {1, 0, 1}},
      {"0001000", NumericType::Positive, 0, 0, {1000}},
      {"NaN", NumericType::Nan, 0, 0, {}},
      {"1e-16383", NumericType::Positive, -4096, 16383, {10}},
      {"1e131071", NumericType::Positive, 32767, 0, {1000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto n = parse_numeric(c.text);
    // ASSERT rather than EXPECT, as the lines below dereference n; a failure here ends the test,
    // so later rows don't run.
    ASSERT_TRUE(n.has_value()) << n.error().message();
    EXPECT_EQ(n->numeric_type, c.type);
    EXPECT_EQ(n->weight, c.weight);
    EXPECT_EQ(n->scale, c.scale);
    EXPECT_EQ(std::vector<std::int16_t>(n->digits.begin(), n->digits.end()), c.digits);
  }
}

struct ErrorCase {
  std::string text;
  std::string message;
  std::string cause = {};  // the cause's message; empty for none
};

// The overflow rows sit right at the checks. Exponent 1073741823 is refused by itself; one less
// gets past that and fails on the weight, 1073741822 / 4 = 268435455. Likewise 131072 / 4 = 32768
// is one above what the weight can hold, and 16384 one above the largest scale, which binds even
// for zero. A malformed exponent is quoted without the e before it.
TEST(NumericParse, Errors) {
  const ErrorCase cases[] = {
      // Text after the number is refused, not ignored.
      {"12abc", "invalid syntax \"12abc\""},
      {"12 ", "invalid syntax \"12 \""},
      {"1.5-", "invalid syntax \"1.5-\""},
      {"1e5x", "Cannot parse exponent \"5x\"", "not a decimal integer"},
      {"1e", "Cannot parse exponent \"\"", "empty integer text"},
      {"1e+", "Cannot parse exponent \"+\"", "not a decimal integer"},
      {"1e+-5", "Cannot parse exponent \"+-5\"", "not a decimal integer"},
      {"1e 5", "Cannot parse exponent \" 5\"", "not a decimal integer"},
      {"1e99999999999999999999", "Cannot parse exponent \"99999999999999999999\"",
       "integer above the range of a 64-bit integer"},
      {"1e-99999999999999999999", "Cannot parse exponent \"-99999999999999999999\"",
       "integer below the range of a 64-bit integer"},
      {"", "invalid syntax \"\""},
      {".", "invalid syntax \".\""},
      {"-", "invalid syntax \"-\""},
      {"+.", "invalid syntax \"+.\""},
      {"-e5", "invalid syntax \"-e5\""},
      {" 1", "invalid syntax \" 1\""},
      {"1.2.3", "invalid syntax \"1.2.3\""},
      {"..5", "invalid syntax \"..5\""},
      {"nan", "invalid syntax \"nan\""},
      {"NAN", "invalid syntax \"NAN\""},
      {"Infinity", "invalid syntax \"Infinity\""},
      {"1e1073741823", "Value overflows numeric format 1073741823"},
      {"1e-1073741823", "Value overflows numeric format -1073741823"},
      {"1e1073741822", "Weight overflows for numeric format 268435455"},
      {"1e131072", "Weight overflows for numeric format 32768"},
      {"1e-16384", "Scale overflows for numeric format 16384"},
      {"0e-16384", "Scale overflows for numeric format 16384"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto n = parse_numeric(c.text);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().message(), c.message);
    // cause() is null where nothing lies beneath the error. That maps to the empty default of
    // ErrorCase, so a row that names no cause still checks for one.
    const pelk::ErrorBase* cause = n.error().cause();
    EXPECT_EQ(cause != nullptr ? cause->message() : "", c.cause);
  }
}

TEST(NumericParse, TypicalValuesStayInline) {
  // 45 significant decimal digits fit the inline digits; more spill over.
  const auto inline_value = parse_numeric("1234567890123456789012.3456789012345678901234");
  ASSERT_TRUE(inline_value.has_value());
  EXPECT_FALSE(inline_value->digits.spilled());
  // 100 sevens fill 25 base-10000 digits and 50 threes need 13, the last group being half full: 38
  // in total, past the inline room.
  const std::string long_text = std::string(100, '7') + "." + std::string(50, '3');
  const auto spilled = parse_numeric(long_text);
  ASSERT_TRUE(spilled.has_value());
  EXPECT_TRUE(spilled->digits.spilled());
  EXPECT_EQ(to_string(*spilled), long_text);
  NumericData copy = *spilled;
  EXPECT_EQ(copy, *spilled);
  NumericData moved = std::move(copy);
  EXPECT_EQ(moved, *spilled);
}

struct TypmodCase {
  std::string text;
  std::uint32_t precision;
  std::uint32_t scale;
  std::string expected;  // the value as text, or the error message
};

// Rounding comes before the overflow check: 999.994 becomes 999.99 and fits numeric(5,2), while
// 999.999 becomes 1000.00 and reaches the bound 10^(5-2). A scale above the precision moves the
// bound below one, so numeric(3,5) takes 0.001 but not 5. The scale limit holds for zero too, yet
// 1 as numeric(20000,20000) reports the field overflow, so that error wins where both apply.
TEST(NumericPrecisionScale, RoundsHalfAwayFromZeroAndChecksOverflow) {
  const TypmodCase cases[] = {
      {"123.456", 5, 2, "123.46"},
      {"123.455", 5, 2, "123.46"},
      {"123.454", 5, 2, "123.45"},
      {"-0.005", 5, 2, "-0.01"},
      {"0.004", 5, 2, "0.00"},
      {"-0.004", 5, 2, "0.00"},
      {"999.994", 5, 2, "999.99"},
      {"999.999", 5, 2,
       "Numeric field overflow: A field with precision 5, scale 2 must round to an absolute value less "
       "than 10^3."},
      {"1000", 5, 2,
       "Numeric field overflow: A field with precision 5, scale 2 must round to an absolute value less "
       "than 10^3."},
      {"0.995", 2, 2,
       "Numeric field overflow: A field with precision 2, scale 2 must round to an absolute value less "
       "than 1."},
      {"0.994", 2, 2, "0.99"},
      {"0.4", 0, 0, "0"},
      {"0.5", 0, 0,
       "Numeric field overflow: A field with precision 0, scale 0 must round to an absolute value less "
       "than 1."},
      {"0.5", 1, 0, "1"},
      {"-0.5", 1, 0, "-1"},
      {"9999.5", 10, 0, "10000"},
      {"9999.99995", 10, 4, "10000.0000"},
      {"0.00005", 5, 4, "0.0001"},
      {"1.99999", 10, 0, "2"},
      {"99999.4", 5, 0, "99999"},
      {"99999.5", 5, 0,
       "Numeric field overflow: A field with precision 5, scale 0 must round to an absolute value less "
       "than 10^5."},
      {"12345678901234567890.123456789", 30, 5, "12345678901234567890.12346"},
      {"1e-20", 5, 2, "0.00"},
      {"5", 3, 5,
       "Numeric field overflow: A field with precision 3, scale 5 must round to an absolute value less "
       "than 10^-2."},
      {"0.001", 3, 5, "0.00100"},
      {"NaN", 5, 2, "NaN"},
      {"0", 20000, 20000, "Scale overflows for numeric format 20000"},
      {"0.5", 20000, 20000, "Scale overflows for numeric format 20000"},
      {"1", 20000, 20000,
       "Numeric field overflow: A field with precision 20000, scale 20000 must round to an absolute "
       "value less than 1."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " as numeric(" + std::to_string(c.precision) + "," + std::to_string(c.scale) + ")");
    auto n = parse_numeric(c.text);
    ASSERT_TRUE(n.has_value());
    // Changes *n in place, which is why n isn't const; after a success *n is the rounded value.
    const auto applied = apply_precision_scale(*n, c.precision, c.scale);
    EXPECT_EQ(applied ? to_string(*n) : applied.error().message(), c.expected);
  }
}

TEST(NumericPrecisionScale, ResultKeepsTheInvariants) {
  auto n = parse_numeric("0.004");
  ASSERT_TRUE(n && apply_precision_scale(*n, 5, 2));
  // Rounding every digit away must leave the same zero the parser makes, except for the scale,
  // which is the requested 2.
  EXPECT_EQ(n->numeric_type, NumericType::Positive);
  EXPECT_TRUE(n->digits.empty());
  EXPECT_EQ(n->weight, 0);
  EXPECT_EQ(n->scale, 2);
  // The digits are 9999, 9999, 5000. Rounding drops the last and carries through the other two;
  // the result 1, 0, 0 is stored as a single 1 at weight 1.
  auto carried = parse_numeric("9999.99995");
  ASSERT_TRUE(carried && apply_precision_scale(*carried, 10, 4));
  EXPECT_EQ(std::vector<std::int16_t>(carried->digits.begin(), carried->digits.end()),
            std::vector<std::int16_t>{1});
  EXPECT_EQ(carried->weight, 1);
}

struct DatumCase {
  std::string text;
  std::string bytes;
  std::uint8_t align;
};

// The short form holds while weight and scale are small: 1e252 has weight 252 / 4 = 63 and stays
// short, 1e256 has weight 64 and takes two bytes more. Alignment is 1 in each row because these
// payloads fit the one-byte length header.
TEST(NumericDatum, ShortAndLongForms) {
  const DatumCase cases[] = {
      {"12345.678", "13 81 81 01 00 29 09 7C 1A", 1},
      {"NaN", "07 00 C0", 1},
      {"0", "07 00 80", 1},
      {"0.000", "07 80 81", 1},
      {"-1", "0B 00 A0 01 00", 1},
      {"0.001", "0B FF 81 0A 00", 1},
      {"1e252", "0B 3F 80 01 00", 1},  // weight 63: still short
      {"1e256", "0F 00 00 40 00 01 00", 1},
      {"1e300", "0F 00 00 4B 00 01 00", 1},
      {"-1e300", "0F 00 40 4B 00 01 00", 1},
      {"1e-64", "0F 40 00 F0 FF 01 00", 1},  // scale 64: long
      {"1e-63", "0B F0 9F 0A 00", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto n = parse_numeric(c.text);
    ASSERT_TRUE(n.has_value());
    const PgValue v{ValueKind::Numeric, *n};
    EXPECT_EQ(hex(datum_bytes(v)), c.bytes);
    EXPECT_EQ(datum_layout(v).align, c.align);
  }
}

// Groups of 1111 make each four characters one digit. At two bytes a digit plus two for the
// numeric header, 62 digits come to 126 bytes, 127 with the length byte; 63 digits come to 128,
// and 132 with the longer header.
TEST(NumericDatum, LargePayloadTakesTheFourByteHeader) {
  // 62 digits: payload 126 bytes, 1-byte header; 63 digits: 128 bytes, 4-byte header.
  const auto fits = parse_numeric(std::string(4 * 62, '1'));
  const auto over = parse_numeric(std::string(4 * 63, '1'));
  ASSERT_TRUE(fits && over);
  EXPECT_EQ(datum_layout(PgValue{ValueKind::Numeric, *fits}).size, 127u);
  EXPECT_EQ(datum_layout(PgValue{ValueKind::Numeric, *fits}).align, 1);
  const auto bytes = datum_bytes(PgValue{ValueKind::NumericPS, *over});
  ASSERT_EQ(bytes.size(), 132u);
  EXPECT_EQ(hex({bytes.begin(), bytes.begin() + 6}), "10 02 00 00 3E 80");
  EXPECT_EQ(datum_layout(PgValue{ValueKind::Numeric, *over}).align, 4);
}

// The texts reach both numeric forms, with 1e300 (weight 75) and -1e-64 (scale 64) in the long
// one. Comparing whole values checks sign, weight, scale and digits together.
TEST(NumericDatum, PayloadReadsBackToTheSameValue) {
  for (const char* text : {"0", "0.000", "-12345.678", "1e300", "-1e-64", "NaN", "99999999999999999999.99",
                           "0.0000000000000000000000000000000000000000001"}) {
    SCOPED_TRACE(text);
    const auto n = parse_numeric(text);
    ASSERT_TRUE(n.has_value());
    const auto datum = datum_bytes(PgValue{ValueKind::Numeric, *n});
    const auto decoded = varlena::read(datum);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->payload.size(), numeric_payload_size(*n));
    const auto back = read_numeric_payload(decoded->payload);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, *n);
  }
}

// The scale decides how many places are printed, so 007.50 keeps its last zero and loses the
// leading ones. Digits after the first are padded to four places: 10000.0001 is stored as 1, 0, 1
// and prints as 1, 0000, 0001 around the point.
TEST(NumericText, PrintsDigitsToTheDisplayScale) {
  const std::pair<std::string, std::string> cases[] = {
      {"12345.678", "12345.678"},   {"-0.5", "-0.5"},   {"1e5", "100000"},
      {"1.5e-3", "0.0015"},         {"0.000", "0.000"}, {"NaN", "NaN"},
      {"10000.0001", "10000.0001"}, {"007.50", "7.50"}, {"-1e-10", "-0.0000000001"},
      {"1e12", "1000000000000"},
  };
  for (const auto& [text, expected] : cases) {
    const auto n = parse_numeric(text);
    ASSERT_TRUE(n.has_value()) << text;
    EXPECT_EQ(to_string(*n), expected);
  }
}

// The infinities come only from the server's binary form (a merge): their
// datum, their payload read back, their text, and no room in numeric(p,s).
TEST(NumericInfinity, DatumTextAndPrecision) {
  for (const auto& [type, bytes, text] : {std::tuple{NumericType::PosInfinity, "07 00 D0", "Infinity"},
                                          std::tuple{NumericType::NegInfinity, "07 00 F0", "-Infinity"}}) {
    // parse_numeric refuses the text Infinity, so the value is built from its type alone and the
    // other fields keep their defaults.
    NumericData n{.numeric_type = type};
    const PgValue v{ValueKind::Numeric, n};
    const auto datum = datum_bytes(v);
    EXPECT_EQ(hex(datum), bytes);
    const auto decoded = varlena::read(datum);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(read_numeric_payload(decoded->payload), n);
    EXPECT_EQ(to_string(n), text);
    // Differs from NaN, which passes through a precision and scale unchanged.
    EXPECT_FALSE(apply_precision_scale(n, 5, 2).has_value());
  }
}

}  // namespace
