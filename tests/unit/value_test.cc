/*
 * Holds value encoding to exact bytes, which a PostgreSQL page must carry unchanged. One table
 * pairs fixed-width values with the bytes and alignment the encoder must give. A second list runs
 * through two writers, the encoder and the tuple builder's own, and compares their whole buffers
 * at eight start offsets. The last test pins the texts shown to people, the display names of kinds
 * and the diagnostic form of values, which the other tests also use to label failures.
 */
#include "pelk/value.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "hot_datum.h"
#include "pelk/numeric.h"
#include "unit/datum_bytes.h"

namespace {

using namespace pelk;
using pelk::testing::datum_bytes;
using pelk::testing::hex;

// The bytes are written as hex() prints them, upper-case pairs with single spaces, so the length
// of the text also fixes the size of the datum.
struct FixedCase {
  PgValue value;
  std::string bytes;
  std::uint8_t align;
};

// Dates count days from 2000-01-01, so -10957 is 1970-01-01, or 0xFFFFD533, stored as 33 D5 FF FF.
// Times count microseconds: 86400000000 is 24:00:00, the end of the day. A time with zone is 8
// bytes of time and 4 of offset, 12 in all, with no padding to its alignment of 8. The NaN is
// given by its bits, since a comparison of floats could never match it.
TEST(FixedDatum, LittleEndianBytesAndAlignment) {
  const FixedCase cases[] = {
      {{ValueKind::Bool, true}, "01", 1},
      {{ValueKind::Bool, false}, "00", 1},
      {{ValueKind::SmallInt, std::int16_t{32767}}, "FF 7F", 2},
      {{ValueKind::SmallSerial, std::int16_t{-2}}, "FE FF", 2},
      {{ValueKind::Integer, std::int32_t{0x01020304}}, "04 03 02 01", 4},
      {{ValueKind::Serial, std::int32_t{-1}}, "FF FF FF FF", 4},
      {{ValueKind::BigInt, std::int64_t{std::numeric_limits<std::int64_t>::min()}},
       "00 00 00 00 00 00 00 80",
       8},
      {{ValueKind::BigSerial, std::int64_t{1}}, "01 00 00 00 00 00 00 00", 8},
      {{ValueKind::Oid, std::uint32_t{4294967295u}}, "FF FF FF FF", 4},
      {{ValueKind::Real, std::bit_cast<float>(0x7FC00000u)}, "00 00 C0 7F", 4},
      {{ValueKind::Real, 1.0f}, "00 00 80 3F", 4},
      {{ValueKind::DoublePrecision, -2.0}, "00 00 00 00 00 00 00 C0", 8},
      {{ValueKind::Date, std::int32_t{-10957}}, "33 D5 FF FF", 4},
      {{ValueKind::Timestamp, std::int64_t{1000000}}, "40 42 0F 00 00 00 00 00", 8},
      {{ValueKind::Time, std::int64_t{86400000000}}, "00 60 D7 1D 14 00 00 00", 8},
      {{ValueKind::TimeTz, TimeTzPayload{36000000000, -10800}}, "00 68 C4 61 08 00 00 00 D0 D5 FF FF", 8},
      {{ValueKind::UUID, UuidPayload{0xa0, 0xee, 0xbc, 0x99, 0x9c, 0x0b, 0x4e, 0xf8, 0xbb, 0x6d, 0x6b, 0xb9,
                                     0xbd, 0x38, 0x0a, 0x11}},
       "A0 EE BC 99 9C 0B 4E F8 BB 6D 6B B9 BD 38 0A 11",
       1},
  };
  for (const auto& c : cases) {
    // Names the value in the failure message, as both checks below run for the whole table.
    SCOPED_TRACE(diagnostic(c.value));
    EXPECT_EQ(hex(datum_bytes(c.value)), c.bytes);
    EXPECT_EQ(datum_layout(c.value).align, c.align);
  }
}

// The tuple builder sizes and writes the common datums itself: for every
// kind, at every offset from an 8-byte boundary, it must agree with the
// encoder to the byte.
TEST(HotDatum, AgreesWithTheEncoderForEveryKind) {
  // Declared ahead of the list, so the text and the bytes live at least as long as the payloads
  // built from them.
  const std::string long_text(300, 'x');
  const std::array<std::byte, 3> compressed{std::byte{1}, std::byte{2}, std::byte{3}};
  // The texts of 126 and 127 bytes lie on either side of the change from the 1-byte to the 4-byte
  // header, which also changes the alignment from 1 to 4. Negative zero differs from zero in its
  // sign bit alone, so a writer that loses the sign is caught.
  const std::vector<PgValue> values = {
      {ValueKind::Bool, true},
      {ValueKind::SmallInt, std::int16_t{-2}},
      {ValueKind::Integer, std::int32_t{7}},
      {ValueKind::Date, std::int32_t{-10957}},
      {ValueKind::Oid, std::uint32_t{4294967295u}},
      {ValueKind::Real, 1.5f},
      {ValueKind::BigInt, std::int64_t{std::numeric_limits<std::int64_t>::min()}},
      {ValueKind::BigSerial, std::int64_t{1}},
      {ValueKind::Timestamp, std::int64_t{-1}},
      {ValueKind::Time, std::int64_t{86400000000}},
      {ValueKind::DoublePrecision, -0.0},
      {ValueKind::TimeTz, TimeTzPayload{36000000000, -10800}},
      {ValueKind::UUID, UuidPayload{1, 2, 3}},
      {ValueKind::Numeric, parse_numeric("-12345.678").value()},
      {ValueKind::Text, TextPayload{""}},
      {ValueKind::Text, TextPayload{"cpu.user"}},
      {ValueKind::Varchar, TextPayload{std::string_view(long_text).substr(0, 126)}},
      {ValueKind::Varchar, TextPayload{std::string_view(long_text).substr(0, 127)}},
      {ValueKind::VarcharN, TextPayload{long_text}},
      {ValueKind::CharN, TextPayload{"ab", 3}},
      {ValueKind::Xml, TextPayload{"<a/>"}},
      {ValueKind::Bytea, TextPayload{"\x00"}},
      {ValueKind::ByteaCompressed, CompressedPayload{.data = compressed, .raw_size = 100}},
  };
  for (const PgValue& value : values) {
    SCOPED_TRACE(diagnostic(value));
    const DatumLayout hot = hot_layout(value);
    const DatumLayout encoded = datum_layout(value);
    EXPECT_EQ(hot.size, encoded.size);
    EXPECT_EQ(hot.align, encoded.align);
    for (std::size_t offset = 0; offset < 8; ++offset) {
      // The longest datum is 304 bytes, 300 of text and a 4-byte header, so 400 leaves room for
      // alignment padding too. The 0xEE filler makes a skipped padding byte or a write past the
      // end visible.
      std::vector<std::byte> a(offset + 400, std::byte{0xEE});
      std::vector<std::byte> b = a;
      // Both writers get the buffer's start and the place to write; a 4-byte integer at offset 5
      // must first be padded to 8 and then end at 12.
      const std::byte* end_a = hot_write(value, a.data(), a.data() + offset);
      const std::byte* end_b = write_aligned_datum(value, b.data(), b.data() + offset);
      // The ends point into different buffers, so they are compared as distances from each start.
      EXPECT_EQ(end_a - a.data(), end_b - b.data()) << offset;
      // Compares the filler as well, so the writers must agree on padding and leave the same bytes
      // untouched.
      EXPECT_EQ(a, b) << offset;
    }
  }
}

TEST(PgValueText, DisplayNamesAndDiagnosticForms) {
  EXPECT_EQ(display_name(ValueKind::DoublePrecision), "doubleprecision");
  EXPECT_EQ(display_name(ValueKind::NumericPS), "numeric_ps");
  EXPECT_EQ(display_name(ValueKind::VarcharN), "varcharN");
  EXPECT_EQ(display_name(ValueKind::TimeTz), "time with time zone");
  EXPECT_EQ(display_name(ValueKind::ByteaCompressed), "bytea (compressed)");
  // The diagnostic form uses the enumerator's name, not the display name. For CharN the two
  // padding spaces appear inside the quotes and the quote in the text is escaped.
  const std::pair<PgValue, std::string> cases[] = {
      {{ValueKind::Integer, std::int32_t{5}}, "Integer(5)"},
      {{ValueKind::Bool, true}, "Bool(true)"},
      {{ValueKind::CharN, TextPayload{"a\"b", 2}}, "CharN(\"a\\\"b  \")"},
      {{ValueKind::DoublePrecision, 0.1}, "DoublePrecision(0.1)"},
      {{ValueKind::TimeTz, TimeTzPayload{1, -3600}}, "TimeTz(1, -3600)"},
      {{ValueKind::UUID, UuidPayload{0xa0, 0xee, 0xbc, 0x99, 0x9c, 0x0b, 0x4e, 0xf8, 0xbb, 0x6d, 0x6b, 0xb9,
                                     0xbd, 0x38, 0x0a, 0x11}},
       "UUID(a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11)"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(diagnostic(value), text);
}

}  // namespace
