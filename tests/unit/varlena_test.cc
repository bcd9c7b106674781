/*
 * Checks the variable-length datum format from both sides: the encoder's bytes against fixed hex,
 * and the reader against those same bytes. Short payloads take a 1-byte header and no alignment,
 * longer ones a 4-byte header aligned to 4, and compressed ones an 8-byte header. The tests cover
 * the switch between these forms, padding that is counted but not passed in, and input the reader
 * must refuse.
 */
#include "pelk/varlena.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unit/datum_bytes.h"

namespace {

using namespace pelk;
using pelk::testing::datum_bytes;
using pelk::testing::hex;

// The pad is a number of trailing spaces the encoder adds; they are not part of the bytes passed
// in.
PgValue text_value(ValueKind kind, std::string_view bytes, std::uint32_t pad = 0) {
  return PgValue{kind, TextPayload{bytes, pad}};
}

// The size is that of the whole datum, header included, while the payload length excludes it.
struct HeaderCase {
  std::size_t payload;
  std::string header;  // the header bytes
  std::uint32_t size;
  std::uint8_t align;
};

// A 1-byte header is the total size shifted left by one, plus 1: for 5 bytes, 6 * 2 + 1 = 0x0D. At
// 126 bytes the total of 127 gives 0xFF, the largest that fits. One byte more needs the 4-byte
// form, the total shifted left by two: 131 * 4 = 0x20C, stored as 0C 02 00 00.
TEST(Varlena, HeaderFormsAtTheBoundary) {
  const HeaderCase cases[] = {
      {0, "03", 1, 1},
      {5, "0D", 6, 1},
      {126, "FF", 127, 1},
      {127, "0C 02 00 00", 131, 4},
      {128, "10 02 00 00", 132, 4},
      {70000, "D0 45 04 00", 70004, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const std::string text(c.payload, 'x');
    const auto layout = varlena::layout(c.payload);
    EXPECT_EQ(layout.size, c.size);
    EXPECT_EQ(layout.align, c.align);
    const PgValue v = text_value(ValueKind::Text, text);
    EXPECT_EQ(datum_layout(v).size, c.size);
    EXPECT_EQ(datum_layout(v).align, c.align);
    const auto bytes = datum_bytes(v);
    // Alignment tells the two forms apart here, as 1 goes with the short header alone.
    const std::size_t header_size = c.align == 1 ? 1 : 4;
    EXPECT_EQ(hex({bytes.begin(), bytes.begin() + header_size}), c.header);

    // The buffer has exactly the expected size, so the returned end must be the buffer's end, and
    // the bytes must equal the encoder's.
    std::vector<std::byte> plain(c.size);
    EXPECT_EQ(varlena::write(plain.data(), std::as_bytes(std::span(text))), plain.data() + c.size);
    EXPECT_EQ(plain, bytes);
    const auto back = varlena::read(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->datum_size, c.size);
    EXPECT_EQ(back->payload.size(), c.payload);
  }
}

struct TextCase {
  PgValue value;
  std::string bytes;
};

// The bytea case is the four characters backslash, x, 0, 0, and they are stored as such, not
// decoded to one zero byte. For CharN the two spaces count: 4 bytes and a header make 5, so the
// header is 5 * 2 + 1 = 0x0B.
TEST(Varlena, TextKindsArePayloadBytesAsGiven) {
  const TextCase cases[] = {
      {text_value(ValueKind::Text, ""), "03"},
      {text_value(ValueKind::Varchar, "abcde"), "0D 61 62 63 64 65"},
      {text_value(ValueKind::CharN, "ab", 2), "0B 61 62 20 20"},
      {text_value(ValueKind::VarcharN, "\xC3\xA4"), "07 C3 A4"},
      {text_value(ValueKind::Xml, "<a/>"), "0B 3C 61 2F 3E"},
      {text_value(ValueKind::Bytea, "\\x00"), "0B 5C 78 30 30"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(datum_bytes(c.value)), c.bytes) << diagnostic(c.value);
  }
}

TEST(Varlena, PaddingCountsTowardsTheHeaderForm) {
  // 120 bytes plus 7 spaces of padding is a 127-byte payload: 4-byte header.
  const std::string text(120, 'a');
  const auto bytes = datum_bytes(text_value(ValueKind::CharN, text, 7));
  ASSERT_EQ(bytes.size(), 131u);
  EXPECT_EQ(hex({bytes.begin(), bytes.begin() + 4}), "0C 02 00 00");
  // The last text byte and the seven spaces behind it.
  EXPECT_EQ(hex({bytes.end() - 8, bytes.end()}), "61 20 20 20 20 20 20 20");
}

TEST(Varlena, CompressedForm) {
  const std::byte data[] = {std::byte{0xAA}, std::byte{0xBB}, std::byte{0xCC}};
  const PgValue v{ValueKind::ByteaCompressed, CompressedPayload{data, 2048}};
  // va_header (3 + 8) << 2 | 2, va_tcinfo 2048 | 1 << 30, then the data.
  EXPECT_EQ(hex(datum_bytes(v)), "2E 00 00 00 00 08 00 40 AA BB CC");
  EXPECT_EQ(datum_layout(v).align, 4);
  const auto bytes = datum_bytes(v);
  const auto back = varlena::read(bytes);
  ASSERT_TRUE(back.has_value());
  // Reading takes the second header word apart again: its low 30 bits are the raw size, the top
  // two the method. The payload is what follows the 8 header bytes.
  EXPECT_EQ(back->form, varlena::Form::Compressed);
  EXPECT_EQ(back->raw_size, 2048u);
  EXPECT_EQ(back->method, varlena::kLz4Method);
  EXPECT_EQ(back->payload.size(), 3u);
}

// The size in a header must be checked against the bytes at hand before the payload is taken, and
// an empty input has no header byte to look at.
TEST(Varlena, ReadRefusesTruncatedAndExternalDatums) {
  const std::vector<std::vector<std::byte>> bad = {
      {},
      {std::byte{0x01}},                                                     // external TOAST pointer
      {std::byte{0x0D}, std::byte{0x61}},                                    // says 6 bytes, has 2
      {std::byte{0x0C}, std::byte{0x02}, std::byte{0x00}},                   // 4-byte header cut short
      {std::byte{0x08}, std::byte{0x00}, std::byte{0x00}, std::byte{0x00}},  // total 2 < header
  };
  for (const auto& b : bad) EXPECT_FALSE(varlena::read(b).has_value()) << hex(b);
}

}  // namespace
