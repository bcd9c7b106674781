/*
 * Pins down the column type grammar through parse_type, with one table of accepted texts and one
 * of refused texts. An accepted text must give the right type and nullability, and its type must
 * print as the expected SQL name. A refused text must give a PgTypeParse error whose reason shows
 * which step failed. Keywords are tried in order and whatever follows a match must be consumed
 * too, so many refusals come from left-over text and not from an unknown keyword.
 */
#include <gtest/gtest.h>

#include "pelk/errors.h"
#include "pelk/types.h"

namespace pelk {
namespace {

// The type and its SQL name are checked separately because the name can carry less than the type:
// a date format is part of the type but does not appear in the SQL.
struct Accepted {
  std::string_view text;
  PgType type;
  // True unless the text ends in the [nullable] marker, so columns are NOT NULL by default.
  bool not_null;
  std::string_view sql;
};

PgType simple(PgKind k) { return PgType::simple(k); }
// A type without a quoted format still carries one, the default for its kind, so every date and
// time row has to spell it out.
PgType dated(PgKind k, std::string_view f) { return PgType::dated(k, std::string(f)); }

TEST(TypeGrammar, AcceptsEveryKeywordAndParameterForm) {
  // Several spellings collapse into one type: char without a length equals char_n(1), and
  // numeric(10) equals scale 0 and prints without it. The float precision picks the type, with 1
  // to 24 giving real and 25 to 53 double precision, so both sides of the boundary are listed.
  // Inside a quoted format a backslash before a quote yields a plain quote. Keywords and the
  // marker ignore case, and the blank before the marker is optional.
  const Accepted cases[] = {
      {"uuid", simple(PgKind::UUID), true, "uuid"},
      {"BOOLEAN", simple(PgKind::Bool), true, "bool"},
      {"bool", simple(PgKind::Bool), true, "bool"},
      {"oid", simple(PgKind::Oid), true, "oid"},
      {"bytea", simple(PgKind::Bytea), true, "bytea"},
      {"xml", simple(PgKind::Xml), true, "xml"},
      {"text", simple(PgKind::Text), true, "text"},
      // Integers: int8/int2 are tried before the integer group.
      {"INT", simple(PgKind::Integer), true, "integer"},
      {"Int4", simple(PgKind::Integer), true, "integer"},
      {"integer", simple(PgKind::Integer), true, "integer"},
      {"int8", simple(PgKind::BigInt), true, "bigint"},
      {"bigint", simple(PgKind::BigInt), true, "bigint"},
      {"int2", simple(PgKind::SmallInt), true, "smallint"},
      {"smallint", simple(PgKind::SmallInt), true, "smallint"},
      {"serial8", simple(PgKind::BigSerial), true, "bigserial"},
      {"bigserial", simple(PgKind::BigSerial), true, "bigserial"},
      {"serial2", simple(PgKind::SmallSerial), true, "smallserial"},
      {"smallserial", simple(PgKind::SmallSerial), true, "smallserial"},
      {"serial", simple(PgKind::Serial), true, "serial"},
      {"serial4", simple(PgKind::Serial), true, "serial"},
      // Floating point.
      {"real", simple(PgKind::Real), true, "real"},
      {"float4", simple(PgKind::Real), true, "real"},
      {"float8", simple(PgKind::DoublePrecision), true, "double precision"},
      {"double precision", simple(PgKind::DoublePrecision), true, "double precision"},
      {"float", simple(PgKind::DoublePrecision), true, "double precision"},
      {"float(1)", simple(PgKind::Real), true, "real"},
      {"float(24)", simple(PgKind::Real), true, "real"},
      {"float(25)", simple(PgKind::DoublePrecision), true, "double precision"},
      {"float (53)", simple(PgKind::DoublePrecision), true, "double precision"},
      // Numeric.
      {"numeric", simple(PgKind::Numeric), true, "numeric"},
      {"decimal", simple(PgKind::Numeric), true, "numeric"},
      {"dec", simple(PgKind::Numeric), true, "numeric"},
      {"numeric(10)", PgType::numeric(10, 0), true, "numeric(10)"},
      {"numeric( 10 , 2 )", PgType::numeric(10, 2), true, "numeric(10,2)"},
      {"decimal(10,2)", PgType::numeric(10, 2), true, "numeric(10,2)"},
      {"numeric(0,5)", PgType::numeric(0, 5), true, "numeric(0,5)"},  // no semantic checks
      {"numeric(4294967295)", PgType::numeric(4294967295u, 0), true, "numeric(4294967295)"},
      // Character types.
      {"varchar", simple(PgKind::Varchar), true, "varchar"},
      {"varchar (10)", PgType::varchar_n(10), true, "varchar(10)"},
      {"varchar( 10)", PgType::varchar_n(10), true, "varchar(10)"},
      {"character varying(5)", PgType::varchar_n(5), true, "varchar(5)"},
      {"character varying", simple(PgKind::Varchar), true, "varchar"},
      {"char", PgType::char_n(1), true, "char"},
      {"character", PgType::char_n(1), true, "char"},
      {"char(3)", PgType::char_n(3), true, "char(3)"},
      {"char(10485760)", PgType::char_n(10485760), true, "char(10485760)"},
      {"varchar(10485760)", PgType::varchar_n(10485760), true, "varchar(10485760)"},
      // Date and time, with default and quoted formats.
      {"date", dated(PgKind::Date, "%Y-%m-%d"), true, "date"},
      {"date \"%d.%m.%Y\"", dated(PgKind::Date, "%d.%m.%Y"), true, "date"},
      {"timestamp", dated(PgKind::Timestamp, "%Y-%m-%d %H:%M:%S%.f"), true, "timestamp"},
      {"timestamp \"%d.%m.%Y\"", dated(PgKind::Timestamp, "%d.%m.%Y"), true, "timestamp"},
      {"timestamp\"%s\"", dated(PgKind::Timestamp, "%s"), true, "timestamp"},
      {"timestamp \"say \\\"%Y\\\"\"", dated(PgKind::Timestamp, "say \"%Y\""), true, "timestamp"},
      {"time with time zone", dated(PgKind::TimeTz, "%H:%M:%S%:z"), true, "time with time zone"},
      {"time without time zone", dated(PgKind::Time, "%H:%M:%S"), true, "time"},
      {"time", dated(PgKind::Time, "%H:%M:%S"), true, "time"},
      {"TIME \"%H%M\" [Nullable]", dated(PgKind::Time, "%H%M"), false, "time"},
      // Nullability marker and trailing whitespace.
      {"int[nullable]", simple(PgKind::Integer), false, "integer"},
      {"int [NULLABLE]", simple(PgKind::Integer), false, "integer"},
      {"int\t[nullable]  ", simple(PgKind::Integer), false, "integer"},
      {"numeric(10,2) [nullable]", PgType::numeric(10, 2), false, "numeric(10,2)"},
      {"text \n", simple(PgKind::Text), true, "text"},
      {"text\xc2\xa0", simple(PgKind::Text), true, "text"},  // U+00A0 is trimmed at the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_type(c.text);
    // This has to stop the test on failure, because the lines below dereference the result.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().diagnostic();
    EXPECT_EQ(parsed->type, c.type) << diagnostic(parsed->type);
    EXPECT_EQ(parsed->not_null, c.not_null);
    EXPECT_EQ(sql_name(parsed->type), c.sql);
  }
}

// Only the start of the reason is compared, which leaves the parser free to add details after it.
struct Refused {
  std::string_view text;
  std::string_view reason_prefix;
};

// This is also the beginning of kExtra and kLength, so matching it alone does not tell those
// reasons apart.
constexpr std::string_view kNoType = "Failed to parse PG Type: ";
// Compared letter for letter, so this text and the parser's message have to change together.
constexpr std::string_view kExtra = "Failed to parse PG Type: unexpected extra excharacters ";
constexpr std::string_view kNullability = "Failed to parse type nullability: ";
constexpr std::string_view kLength =
    "Failed to parse PG Type: the length of char(n) and varchar(n) is at most 10485760";

TEST(TypeGrammar, RefusesWithTheReasonOfTheFailingStep) {
  // The expected reason follows from how far matching gets. In "int 4" the keyword int matches and
  // the 4 is left over, but "double  precision" with two blanks matches no keyword at all. An
  // unclosed "varchar(10" is read as plain varchar followed by extra text, while a closed list
  // with bad contents fails the type itself. A length above 10485760 gets its own reason even when
  // it overflows 32 or 64 bits, but a length of 0 does not. Blanks may follow the opening
  // parenthesis of varchar but not precede the closing one, and float allows neither.
  const Refused cases[] = {
      {"", kNoType},
      {"int 4", kExtra},
      {"interval", kExtra},  // "int" matches first, "erval" is left over
      {"varchar(10 )", kNoType},
      {"varchar(0)", kNoType},
      {"varchar(-1)", kNoType},
      {"varchar(10485761)", kLength},
      {"varchar(4294967296)", kLength},
      {"character varying( 10485761)", kLength},  // not "character" with left-over text
      {"char(10485761)", kLength},
      {"character(4294967295)", kLength},
      {"char(99999999999999999999)", kLength},
      {"varchar(10", kExtra},  // no closing parenthesis: no parameter list
      {"char(0)", kNoType},
      {"numeric()", kNoType},
      {"numeric(10,)", kNoType},
      {"numeric(a)", kNoType},
      {"numeric(10 2)", kNoType},
      {"float(0)", kNoType},
      {"float(54)", kNoType},
      {"float(256)", kNoType},
      {"float( 24)", kNoType},
      {"timestamptz", kExtra},
      {"timestamp with time zone", kExtra},
      {"time  with time zone", kExtra},
      {"double  precision", kNoType},
      {"timestamp \"\"", kExtra},      // an empty format is not a format
      {"timestamp \"a\\b\"", kExtra},  // nor is one with a stray backslash
      {"timestamp \"%Y", kExtra},      // nor an unterminated one
      {"int [nullable] x", kExtra},
      {"int [nullable] [nullable]", kExtra},
      {"int [null]", kNullability},
      {"int [", kNullability},
      {" int", kNoType},            // leading blank
      {"int\n[nullable]", kExtra},  // only blanks may precede the marker
      {"text (compressed)", kExtra},
      {"string", kNoType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_type(c.text);
    ASSERT_FALSE(parsed.has_value()) << diagnostic(parsed->type);
    // The error is a general type that can hold other kinds, so the kind is checked before its
    // fields are read.
    const auto* e = parsed.error().get_if<types::PgTypeParse>();
    ASSERT_NE(e, nullptr);
    // The error keeps the whole input, not just the part that could not be parsed.
    EXPECT_EQ(e->value, c.text);
    EXPECT_TRUE(e->error.starts_with(c.reason_prefix)) << e->error;
    // The shared prefix would let a left-over-text error pass as a missing type, so that case is
    // excluded explicitly.
    if (c.reason_prefix == kNoType) {
      EXPECT_FALSE(e->error.starts_with(kExtra)) << e->error;
    }
    // The short message quotes only the input; the reason is kept in the error field.
    EXPECT_EQ(parsed.error().message(), "Cannot parse: \"" + std::string(c.text) + "\"");
  }
}

TEST(TypeGrammar, ExtraCharactersReasonNamesTheLeftOverText) {
  // After the marker the rest is " x ", and the reason must name it as "x" with the blanks on both
  // sides removed. The whole reason is compared here, unlike in the table test, which looks only
  // at prefixes.
  const auto parsed = parse_type("int [nullable] x ");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().get_if<types::PgTypeParse>()->error,
            "Failed to parse PG Type: unexpected extra excharacters x");
}

}  // namespace
}  // namespace pelk
