/*
 * Tests parse_field, which turns the text of one CSV field into a typed value for a column, into
 * NULL, or into an error with its chain of causes. Most tests are tables: check() passes each row
 * to outcome(), which flattens any of the three results into one string to compare. Where that
 * string would hide something, tests look deeper: at the bits of a float, the stored bytes of a
 * datum, the address of the text or the types in the error chain. Random and exhaustive loops
 * cover the fast path for plain decimals and the eight-digit helpers behind it.
 */
#include "pelk/field.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <random>
#include <string>

#include "types/digits.h"
#include "unit/datum_bytes.h"

namespace {

using namespace pelk;
using pelk::testing::datum_bytes;
using pelk::testing::hex;

// Columns are NOT NULL unless a test says otherwise, so an empty field is an error by default.
FieldDescription column(PgType type, bool not_null = true) {
  return FieldDescription{.name = "c", .type = std::move(type), .not_null = not_null};
}
// For kinds without a length, precision or format; the others pass a full PgType.
FieldDescription column(PgKind kind, bool not_null = true) { return column(PgType::simple(kind), not_null); }

// "NULL", the value's diagnostic form, or the messages of the error chain
// joined by " | ".
std::string outcome(std::string_view text, const FieldDescription& col, bool quoted = false) {
  const auto r = parse_field(text, quoted, col);
  // Two levels to unwrap: the result holds either an error or an optional, and an empty optional
  // is NULL.
  if (r) return *r ? diagnostic(**r) : "NULL";
  std::string out = r.error().message();
  // The pointers belong to the error inside r, which has to outlive the walk. It starts at the
  // first cause because the top message is already in the text.
  for (const ErrorBase* c = r.error().cause(); c != nullptr; c = c->cause()) out += " | " + c->message();
  return out;
}

// The quoted flag comes last with a default, so only rows where quoting matters need to name it.
struct Case {
  std::string text;
  FieldDescription column;
  std::string expected;
  bool quoted = false;
};

void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // EXPECT and not ASSERT, so that one wrong row does not hide the ones after it.
    EXPECT_EQ(outcome(c.text, c.column, c.quoted), c.expected)
        << "text \"" << c.text << "\" as " << sql_name(c.column.type) << (c.quoted ? " (quoted)" : "");
  }
}

// An unquoted empty field is NULL for any type here. Quotes turn it into an empty string only for
// text and for varchar without a length; varchar(n), char(n), xml, bytea and integer still give
// NULL. In a NOT NULL column that NULL becomes an error without a cause.
TEST(ParseField, EmptyFields) {
  check({
      {"", column(PgKind::Text, false), "NULL"},
      {"", column(PgKind::Text, false), "Text(\"\")", true},
      {"", column(PgKind::Varchar, true), "Varchar(\"\")", true},
      {"", column(PgType::varchar_n(10), false), "NULL", true},
      {"", column(PgType::char_n(3), false), "NULL", true},
      {"", column(PgKind::Xml, false), "NULL", true},
      {"", column(PgKind::Bytea, false), "NULL", true},
      {"", column(PgKind::Integer, false), "NULL", true},
      {"", column(PgKind::Integer), "Unexpected NULL. Column name: 'c'"},
      {"", column(PgType::varchar_n(10)), "Unexpected NULL. Column name: 'c'", true},
      {"", column(PgKind::Text), "Unexpected NULL. Column name: 'c'"},
  });
}

// A word must be all lower or all upper case: "yes" and "YES" pass, "Yes" and "oN" do not. White
// space around it is dropped first, Unicode white space such as U+00A0 and U+3000 included, and
// the error quotes what is left, so "  tr " is reported as "tr".
TEST(ParseField, Bool) {
  const auto b = column(PgKind::Bool);
  const std::string bad = "Failed parsing of field \"c\" | Unsupported bool identifier: ";
  check({
      {"t", b, "Bool(true)"},
      {"Y", b, "Bool(true)"},
      {"1", b, "Bool(true)"},
      {"on", b, "Bool(true)"},
      {"YES", b, "Bool(true)"},
      {"true", b, "Bool(true)"},
      {"F", b, "Bool(false)"},
      {"n", b, "Bool(false)"},
      {"0", b, "Bool(false)"},
      {"NO", b, "Bool(false)"},
      {"off", b, "Bool(false)"},
      {"FALSE", b, "Bool(false)"},
      {"  yes\t", b, "Bool(true)"},
      {"\xC2\xA0no\xE3\x80\x80", b, "Bool(false)"},
      {"\xE2\x80\x83 \xE2\x80\xA9on\n", b, "Bool(true)"},
      {"True", b, bad + "\"True\""},
      {"Yes", b, bad + "\"Yes\""},
      {"oN", b, bad + "\"oN\""},
      {"  tr ", b, bad + "\"tr\""},
      {"2", b, bad + "\"2\""},
      {"   ", b, bad + "\"\""},
      {"\xE2\x80\x8Byes", b, bad + "\"\xE2\x80\x8Byes\""},  // U+200B is not white space
  });
}

TEST(ParseField, Integers) {
  const std::string big = " | integer above the range of the column type";
  const std::string small = " | integer below the range of the column type";
  const std::string digit = " | not a decimal integer";
  // Gives the first two messages of the chain; the rows append the cause, since the same text can
  // fail for different reasons in different types.
  const auto err = [](std::string text, std::string type) {
    return "Failed parsing of field \"c\" | Cannot to parse \"" + text + "\" as " + type;
  };
  const auto i2 = column(PgKind::SmallInt);
  const auto i4 = column(PgKind::Integer);
  const auto i8 = column(PgKind::BigInt);
  // Digits are read from the left and the first problem found is the one reported. As smallint,
  // "99999x" has passed 32767 before the x and is out of range, while "999x9" is still in range
  // when it meets the x. Spaces are not trimmed here, unlike for bool, and leading zeros do not
  // count towards the range. For oid, which has no negative values, a minus sign is a syntax error
  // and not a range error.
  check({
      {"32767", i2, "SmallInt(32767)"},
      {"-32768", i2, "SmallInt(-32768)"},
      {"32768", i2, err("32768", "smallint") + big},
      {"-32769", i2, err("-32769", "smallint") + small},
      {"+5", i2, "SmallInt(5)"},
      {"-0", i2, "SmallInt(0)"},
      {"007", column(PgKind::SmallSerial), "SmallSerial(7)"},
      {" 5", i2, err(" 5", "smallint") + digit},
      {"5 ", i2, err("5 ", "smallint") + digit},
      {"+", i2, err("+", "smallint") + digit},
      {"-", i2, err("-", "smallint") + digit},
      {"+-5", i2, err("+-5", "smallint") + digit},
      {"1.0", i2, err("1.0", "smallint") + digit},
      {"1e3", i4, err("1e3", "integer") + digit},
      {"2147483647", i4, "Integer(2147483647)"},
      {"-2147483648", column(PgKind::Serial), "Serial(-2147483648)"},
      {"2147483648", i4, err("2147483648", "integer") + big},
      {"9223372036854775807", i8, "BigInt(9223372036854775807)"},
      {"-9223372036854775808", column(PgKind::BigSerial), "BigSerial(-9223372036854775808)"},
      {"9223372036854775808", i8, err("9223372036854775808", "bigint") + big},
      {"-9223372036854775809", i8, err("-9223372036854775809", "bigint") + small},
      {"99999999999999999999999", i8, err("99999999999999999999999", "bigint") + big},
      // Beyond the range before the first non-digit: the range is what is wrong.
      {"99999x", i2, err("99999x", "smallint") + big},
      {"-99999x", i2, err("-99999x", "smallint") + small},
      {"999x9", i2, err("999x9", "smallint") + digit},
      {"99999999999999999999x", i8, err("99999999999999999999x", "bigint") + big},
      {"999999999999999999", i8, "BigInt(999999999999999999)"},
      {"1234567x90", i8, err("1234567x90", "bigint") + digit},
      {"12345678901234567x", i8, err("12345678901234567x", "bigint") + digit},
      {"-12345678901234567", i8, "BigInt(-12345678901234567)"},
      {"123456789", i4, "Integer(123456789)"},
      {"-000000000000000000001", i8, "BigInt(-1)"},
      {"\xD9\xA1", i4, err("\xD9\xA1", "integer") + digit},  // an Arabic-Indic one
      {"4294967295", column(PgKind::Oid), "Oid(4294967295)"},
      {"+0", column(PgKind::Oid), "Oid(0)"},
      {"4294967296", column(PgKind::Oid), err("4294967296", "oid") + big},
      {"-1", column(PgKind::Oid), err("-1", "oid") + digit},
  });
  // The datum is stored with its low byte first: 32767 is 0x7FFF and becomes FF 7F.
  EXPECT_EQ(hex(datum_bytes(**parse_field("32767", false, i2))), "FF 7F");
  EXPECT_EQ(hex(datum_bytes(**parse_field("4294967295", false, column(PgKind::Oid)))), "FF FF FF FF");
}

// Floats are compared by their bits, because NaN is unequal to itself and -0 equals 0 as values.
struct FloatCase {
  std::string text;
  std::uint64_t bits;  // float bits widened, or double bits
};

TEST(ParseField, FloatsGiveTheNearestValue) {
  // The sign of "-NaN" is dropped: it gives the same bits as "NaN". The words are accepted in any
  // mix of cases.
  const FloatCase reals[] = {
      {"NaN", 0x7FC00000},
      {"nan", 0x7FC00000},
      {"-NaN", 0x7FC00000},
      {"Infinity", 0x7F800000},
      {"-Infinity", 0xFF800000},
      {"inf", 0x7F800000},
      {"INFINITY", 0x7F800000},
      {"-iNf", 0xFF800000},
      {"+inf", 0x7F800000},
      {"3.4028235e38", 0x7F7FFFFF},  // the largest float
      {"1.4e-45", 0x00000001},  // subnormal
      {"1", 0x3F800000},
      {"+1.5", 0x3FC00000},
      {".5", 0x3F000000},
      {"5.", 0x40A00000},
      {"1E+2", 0x42C80000},
      {"0.1", 0x3DCCCCCD},
  };
  for (const auto& c : reals) {
    const auto v = parse_field(c.text, false, column(PgKind::Real));
    // Checks for both an error and a NULL before the value is dereferenced below; it also ends the
    // test, so the lines after it can rely on a value.
    ASSERT_TRUE(v && *v) << c.text;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(std::get<float>((*v)->payload)), c.bits) << c.text;
  }
  // The last row has more digits than a double can hold and lands among the subnormals: about
  // 1.2346e-321 divided by the smallest step, 4.94e-324, is 249.9, which rounds to 250, or 0xFA.
  const FloatCase doubles[] = {
      {"NaN", 0x7FF8000000000000},
      {"Infinity", 0x7FF0000000000000},
      {"-Infinity", 0xFFF0000000000000},
      {"4.9e-324", 1},
      {"1.7976931348623157e308", 0x7FEFFFFFFFFFFFFF},
      {"0.1", 0x3FB999999999999A},
      {"123456789012345678901234567890e-350", 0xFA},
  };
  for (const auto& c : doubles) {
    const auto v = parse_field(c.text, false, column(PgKind::DoublePrecision));
    ASSERT_TRUE(v && *v) << c.text;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(std::get<double>((*v)->payload)), c.bits) << c.text;
  }
  EXPECT_EQ(hex(datum_bytes(**parse_field("NaN", false, column(PgKind::Real)))), "00 00 C0 7F");
}

// Plain decimals, the shape metrics mostly have, take a short path: every
// one of them, with few digits or many, must give from_chars' value.
TEST(ParseField, PlainDecimalsGiveWhatFromCharsGives) {
  // A fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937_64 rng(42);
  const auto col = column(PgKind::DoublePrecision);
  // The first digit may be 0, so runs with leading zeros are tested too.
  const auto digits = [&](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += static_cast<char>('0' + rng() % 10);
    return out;
  };
  for (int n = 0; n < 200000; ++n) {
    std::string text = rng() % 2 ? "-" : "";
    text += digits(1 + rng() % 17);
    // About three texts in four get a fraction. With up to 17 digits on either side, a text can
    // have 34 digits, more than a 64-bit integer can hold, so lengths that fit and lengths that do
    // not are both met.
    if (rng() % 4 != 0) text += "." + digits(1 + rng() % 17);
    double expected = 0;
    std::from_chars(text.data(), text.data() + text.size(), expected);
    const auto v = parse_field(text, false, col);
    ASSERT_TRUE(v && *v) << text;
    // ASSERT stops at the first mismatch instead of reporting up to 200000 of them.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(std::get<double>((*v)->payload)), std::bit_cast<std::uint64_t>(expected))
        << text;
  }
  // Only the sign bit is set: a negative zero must keep its sign, which a result built from the
  // integer 0 and negated as an integer would lose.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(std::get<double>((*parse_field("-0.000", false, col))->payload)),
            0x8000000000000000u);
}

// Eight digits at a time: every byte value in every position is told apart
// from a digit, and the value of random digit runs is their decimal value.
TEST(Digits, EightAtATime) {
  for (int position = 0; position < 8; ++position) {
    for (int byte = 0; byte < 256; ++byte) {
      // Made afresh for each byte, so that just one position differs from a digit run.
      std::string text = "12345678";
      // Values from 128 up turn negative where char is signed, so the check also covers bytes with
      // the high bit set.
      text[position] = static_cast<char>(byte);
      const bool digit = byte >= '0' && byte <= '9';
      ASSERT_EQ(pelk::digits::all_digits(pelk::digits::load8(text.data())), digit) << position << " " << byte;
    }
  }
  std::mt19937_64 rng(8);
  for (int n = 0; n < 100000; ++n) {
    // The remainder stays below 100,000,000, the first value that would need nine digits.
    const std::uint32_t v = static_cast<std::uint32_t>(rng() % 100'000'000);
    // Padding with zeros matters because load8 takes eight bytes: 42 has to be written as
    // "00000042".
    const std::string text = fmt::format("{:08}", v);
    ASSERT_EQ(pelk::digits::value8(pelk::digits::load8(text.data())), v) << text;
  }
}

// A byte that is no digit anywhere in a plain decimal, the neighbours of
// '0' and '9' included, sends it to the full reader, which refuses it: the
// short path never takes one.
TEST(ParseField, PlainDecimalsWithAStrayByteAreRefused) {
  const auto col = column(PgKind::DoublePrecision);
  // Twenty digits cover runs shorter than eight, whole groups of eight and the remainders after
  // them.
  const std::string digits = "12345678901234567890";
  for (std::size_t length = 1; length <= digits.size(); ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      // '/' and ':' are the characters right before '0' and right after '9', where a range check
      // that is off by one would show. The NUL checks that the length of the text counts, not a
      // terminator.
      for (const char stray : {'/', ':', 'x', '\0', ' '}) {
        std::string text = "-" + digits.substr(0, length);
        // The 1 skips the minus sign.
        text[1 + at] = stray;
        EXPECT_FALSE(parse_field(text, false, col)) << length << " " << at << " " << int(stray);
        // The point goes in the middle, so over the loop the stray byte falls on both sides of it:
        // for length 4 and position 3, "-123/" becomes "-12.3/".
        text.insert(1 + length / 2, ".");
        EXPECT_FALSE(parse_field(text, false, col)) << text;
      }
    }
  }
}

// A number beyond the type's range, or one that would round to zero, is
// refused as the server refuses it: never stored as infinity or zero.
TEST(ParseField, FloatsOutOfRangeAreRefused) {
  struct Case {
    const char* text;
    PgKind kind;
    bool too_large;
  };
  // What counts is the value, not the exponent as written: "0.000000000000001e324" is 1e309 and
  // too large, and thirty digits with e-360 make about 1.2e-331 and are too small. Exponents too
  // long for a 64-bit integer must still give a range error and not a syntax error.
  const Case cases[] = {
      {"1e39", PgKind::Real, true},
      {"-1e39", PgKind::Real, true},
      {"3.4028236e38", PgKind::Real, true},  // past the largest float's half-way point
      {"1e-46", PgKind::Real, false},
      {"-1e-46", PgKind::Real, false},
      {"1e309", PgKind::DoublePrecision, true},
      {"-1e99999999999999999999", PgKind::DoublePrecision, true},
      {"0.000000000000001e324", PgKind::DoublePrecision, true},
      {"1e-400", PgKind::DoublePrecision, false},
      {"-0.0000001e-99999999999", PgKind::DoublePrecision, false},
      {"123456789012345678901234567890e-360", PgKind::DoublePrecision, false},
  };
  for (const Case& c : cases) {
    const auto col = column(c.kind);
    EXPECT_EQ(outcome(c.text, col), "Failed parsing of field \"c\" | Cannot to parse \"" + std::string(c.text) +
                                        "\" as " + sql_name(col.type) + " | out of range: " +
                                        (c.too_large ? "too large for the type"
                                                     : "too small for the type, it would be stored as zero"))
        << c.text;
  }
}

// The whole field has to be one number, so "1.2.3" is refused although it begins with a valid one,
// and spaces are not trimmed. Hexadecimal, nan with an argument and a decimal comma are refused as
// well.
TEST(ParseField, FloatSyntaxErrors) {
  for (const char* text : {" 1", "1 ", "1e", "1e+", "+-1", "++1", "-+1", "0x10", "nan(1)", "infinit", "1,5",
                           ".", "e5", "--1", "1.2.3", "NaN ", "infinity!"}) {
    for (const PgKind kind : {PgKind::Real, PgKind::DoublePrecision}) {
      const auto col = column(kind);
      EXPECT_EQ(outcome(text, col), "Failed parsing of field \"c\" | Cannot to parse \"" + std::string(text) +
                                        "\" as " + sql_name(col.type) + " | not a decimal floating-point number");
    }
  }
}

TEST(ParseField, Numeric) {
  const auto n = column(PgKind::Numeric);
  const auto n52 = column(PgType::numeric(5, 2));
  // Rounding to the scale comes before the range check. For numeric(5,2), 123.456 fits as 123.46,
  // but 999.999 rounds to 1000.00, which needs four digits before the point where 5 - 2 = 3 are
  // allowed.
  check({
      {"12345.678", n, "Numeric(12345.678)"},
      {"123.456", n52, "NumericPS(123.46)"},
      {"NaN", n52, "NumericPS(NaN)"},
      {"12abc", n,
       "Failed parsing of field \"c\" | Cannot to parse \"12abc\" as numeric | invalid syntax \"12abc\""},
      {"1e5x", n,
       "Failed parsing of field \"c\" | Cannot to parse \"1e5x\" as numeric | Cannot parse exponent \"5x\" | "
       "not a decimal integer"},
      {"999.999", n52,
       "Failed parsing of field \"c\" | Cannot to parse \"999.999\" as numeric(5,2) | Numeric field "
       "overflow: A "
       "field with precision 5, scale 2 must round to an absolute value less than 10^3."},
      {"1.5", column(PgType::numeric(3, 0)), "NumericPS(2)"},
  });
  // The value is stored in groups of four decimal digits around the point: 1, 2345 and 6780, the
  // last one filled up with a zero. These are the final six bytes, low byte first: 2345 is 0x0929
  // and appears as 29 09.
  EXPECT_EQ(hex(datum_bytes(**parse_field("12345.678", false, n))), "13 81 81 01 00 29 09 7C 1A");
}

// Nothing is trimmed, unescaped or decoded, not even the hex form of bytea. The doubled
// backslashes in the expected strings come from the diagnostic form, not from the value.
TEST(ParseField, TextKindsKeepTheBytes) {
  check({
      {" a\\x41 ", column(PgKind::Text), "Text(\" a\\\\x41 \")"},
      {"\"q\"", column(PgKind::Varchar), "Varchar(\"\\\"q\\\"\")"},
      {"<x/>", column(PgKind::Xml), "Xml(\"<x/>\")"},
      {"\\x4142", column(PgKind::Bytea), "Bytea(\"\\\\x4142\")"},
  });
  const std::string text = "no copy";
  const auto v = parse_field(text, false, column(PgKind::Text));
  // Equal addresses prove that the payload points into the input, so the input text has to outlive
  // the value.
  EXPECT_EQ(std::get<TextPayload>((*v)->payload).bytes.data(), text.data());
}

TEST(ParseField, NulCharactersOnlyInBytea) {
  // The length is given because a std::string made from the literal alone would end at the NUL.
  const std::string text("a\0b", 3);
  for (const PgType& type : {PgType::simple(PgKind::Text), PgType::simple(PgKind::Varchar),
                             PgType::simple(PgKind::Xml), PgType::varchar_n(5), PgType::char_n(5)}) {
    const auto v = parse_field(text, false, column(type));
    ASSERT_FALSE(v) << sql_name(type);
    // The text about the NUL sits below the top error, so the whole report is searched instead of
    // its first message.
    EXPECT_NE(error_report(v.error()).find("a NUL character cannot be stored in a text value"), std::string::npos);
  }
  const auto bytes = parse_field(text, false, column(PgKind::Bytea));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::get<TextPayload>((*bytes)->payload).size(), 3u);
}

TEST(ParseField, CharacterLimits) {
  const std::string too_many = " | Too many chars. Maximal: 3. Detected: 4.";
  // Limits and padding count characters, not bytes: two umlauts take four bytes but still get one
  // space to fill char(3). Trailing spaces in the input count too, so "ab  " is too long for
  // char(3) and is not cut.
  check({
      {"a", column(PgType::char_n(3)), "CharN(\"a  \")"},
      {"abc", column(PgType::char_n(3)), "CharN(\"abc\")"},
      {"\xC3\xA4\xC3\xB6", column(PgType::char_n(3)), "CharN(\"\xC3\xA4\xC3\xB6 \")"},
      {"abcd", column(PgType::char_n(3)),
       "Failed parsing of field \"c\" | Cannot to parse \"abcd\" as char(3)" + too_many},
      {"ab  ", column(PgType::char_n(3)),
       "Failed parsing of field \"c\" | Cannot to parse \"ab  \" as char(3)" + too_many},
      {"x", column(PgType::char_n(1)), "CharN(\"x\")"},
      {"xy", column(PgType::char_n(1)),
       "Failed parsing of field \"c\" | Cannot to parse \"xy\" as char | Too many chars. Maximal: 1. "
       "Detected: 2."},
      {"\xC3\xA4\xC3\xB6\xC3\xBC", column(PgType::varchar_n(3)), "VarcharN(\"\xC3\xA4\xC3\xB6\xC3\xBC\")"},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80x", column(PgType::varchar_n(3)),
       "Failed parsing of field \"c\" | Cannot to parse "
       "\"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80x\" as "
       "varchar(3)" +
           too_many},
  });
  // The first byte holds the length with the low bit set: five bytes, itself included, give 5 * 2
  // + 1 = 11, or 0B. The two padding spaces are stored as well.
  EXPECT_EQ(hex(datum_bytes(**parse_field("ab", false, column(PgType::char_n(4))))), "0B 61 62 20 20");
}

TEST(ParseField, UuidForms) {
  const auto u = column(PgKind::UUID);
  const std::string same = "UUID(a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11)";
  const auto err = [](std::string text, std::string cause) {
    return "Failed parsing of field \"c\" | Cannot to parse \"" + text + "\" as uuid | " + cause;
  };
  // Upper-case hex digits are accepted and come out in lower case, but the urn:uuid: prefix must
  // be in lower case. Length and wrapping are judged together, which is why the upper-case prefix
  // gives a length error that names 45 as both expected and found. Positions in the other messages
  // count from 0.
  check({
      {"a0eebc999c0b4ef8bb6d6bb9bd380a11", u, same},
      {"A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11", u, same},
      {"{a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11}", u, same},
      {"urn:uuid:a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", u, same},
      {"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11x", u,
       err("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11x",
           "invalid length: expected 32, 36, 38 or 45 characters, found 37")},
      {"URN:UUID:a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", u,
       err("URN:UUID:a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11",
           "invalid length: expected 32, 36, 38 or 45 characters, found 45")},
      {"{a0eebc999c0b4ef8bb6d6bb9bd380a11}", u,
       err("{a0eebc999c0b4ef8bb6d6bb9bd380a11}",
           "invalid length: expected 32, 36, 38 or 45 characters, found 34")},
      {"a0eebc99x9c0b-4ef8-bb6d-6bb9bd380a11", u,
       err("a0eebc99x9c0b-4ef8-bb6d-6bb9bd380a11", "expected '-' at 8")},
      {"g0eebc999c0b4ef8bb6d6bb9bd380a11", u,
       err("g0eebc999c0b4ef8bb6d6bb9bd380a11", "invalid character at 0")},
      {"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a1-", u,
       err("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a1-", "invalid character at 35")},
  });
}

TEST(ParseField, DatesAndTimesUseTheColumnFormat) {
  // Dates count days from 2000-01-01: 31 + 29 gives 60 for 1 March of that leap year, and 1970
  // lies 10957 days before it. Times count microseconds, so 946684800.25 Unix seconds, a quarter
  // second into 2000, become 250000, and the leap second 23:59:60 becomes a full day. A time zone
  // is stored as seconds west of UTC, so +03:00 turns into -10800.
  check({
      {"2000-03-01", column(PgType::dated(PgKind::Date, "%Y-%m-%d")), "Date(60)"},
      {"epoch", column(PgType::dated(PgKind::Date, "%Y-%m-%d")), "Date(-10957)"},
      {"2000-01-01 00:00:01", column(PgType::dated(PgKind::Timestamp, std::string(kDefaultTimestampFormat))),
       "Timestamp(1000000)"},
      {"946684800.25", column(PgType::dated(PgKind::Timestamp, "%s%.f")), "Timestamp(250000)"},
      {"23:59:60", column(PgType::dated(PgKind::Time, "%H:%M:%S")), "Time(86400000000)"},
      {"10:00:00+03:00", column(PgType::dated(PgKind::TimeTz, "%H:%M:%S%:z")), "TimeTz(36000000000, -10800)"},
  });
  const auto bad =
      parse_field("2000-13-01", false, column(PgType::dated(PgKind::Timestamp, "%Y-%m-%d %H:%M")));
  ASSERT_FALSE(bad.has_value());
  // Stops here if there is no cause, because the next line dereferences it.
  ASSERT_NE(bad.error().cause(), nullptr);
  EXPECT_EQ(bad.error().cause()->message(), "Cannot to parse \"2000-13-01\" as timestamp");
  // Only the presence of a deeper cause is checked, not its wording.
  EXPECT_NE(bad.error().cause()->cause(), nullptr);
}

// The other tests compare text; this one checks that code can get at the parts of an error by
// type: the column name in the outer error, then the raw text and the full column type, precision
// included, one level down.
TEST(ParseField, ErrorsCarryTheColumnAndItsType) {
  const FieldDescription col{.name = "price", .type = PgType::numeric(5, 2), .not_null = true};
  const auto r = parse_field("1,5", false, col);
  ASSERT_FALSE(r.has_value());
  const auto* pfv = r.error().get_if<ParseFieldValue>();
  ASSERT_NE(pfv, nullptr);
  EXPECT_EQ(pfv->field, "price");
  // The source is held through a base class pointer, so a cast that gives null for a wrong type is
  // needed. The pointers taken here are valid only as long as r.
  const auto* te = dynamic_cast<const types::Error*>(pfv->source.get());
  ASSERT_NE(te, nullptr);
  const auto* pv = te->get_if<types::ParseValue>();
  ASSERT_NE(pv, nullptr);
  EXPECT_EQ(pv->value, "1,5");
  EXPECT_EQ(pv->pgtype, PgType::numeric(5, 2));
  EXPECT_NE(dynamic_cast<const numeric::Error*>(pv->source.get()), nullptr);
}

}  // namespace
