#include "pelk/tuple.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "heap_fixtures.h"
#include "pelk/varlena.h"

namespace {

using namespace heap_fixtures;
using pelk::tuple::Header;
using pelk::tuple::Layout;

// Writes `values` into a buffer of 0xAA bytes and checks that exactly
// layout.length() bytes were written.
std::vector<std::byte> build(const std::vector<Value>& values, std::uint16_t natts,
                             Layout* out_layout = nullptr) {
  const Layout layout = pelk::tuple::layout(values, natts);
  std::vector<std::byte> buffer(layout.length() + 16, std::byte{0xAA});
  pelk::tuple::write(values, layout, nullptr, buffer.data());
  for (std::size_t i = layout.length(); i < buffer.size(); ++i) EXPECT_EQ(buffer[i], std::byte{0xAA}) << i;
  buffer.resize(layout.length());
  if (out_layout) *out_layout = layout;
  return buffer;
}

TEST(HeapTuple, HeaderBytes) {
  const auto tuple = build({integer(1)}, 1);
  EXPECT_EQ(tuple, bytes({1,    0,    0, 0,        // t_xmin
                          0,    0,    0, 0,        // t_xmax
                          1,    0,    0, 0,        // t_cid
                          0,    0,    0, 0, 0, 0,  // t_ctid
                          1,    0,                 // t_infomask2: one attribute
                          0x00, 0x09,              // t_infomask: xmin committed, xmax invalid
                          24,                      // t_hoff
                          0,                       // padding
                          1,    0,    0, 0}));     // the integer
  EXPECT_EQ(Header::decode(tuple.data()), (Header{.t_infomask2 = 1, .t_infomask = 0x0900, .t_hoff = 24}));
}

TEST(HeapTuple, NullBitmapAndHeaderSize) {
  struct Case {
    std::size_t columns;
    std::size_t null_at;
    std::vector<std::byte> bitmap_and_padding;  // bytes 23 .. t_hoff
  };
  const Case cases[] = {
      {8, 3, bytes({0xF7})},                             // one byte, t_hoff 24
      {9, 8, bytes({0xFF, 0x00, 0, 0, 0, 0, 0, 0, 0})},  // two bytes, t_hoff 32
      {9, 0, bytes({0xFE, 0x01, 0, 0, 0, 0, 0, 0, 0})},
      {17, 16, bytes({0xFF, 0xFF, 0x00, 0, 0, 0, 0, 0, 0})},  // unused high bits stay 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.columns);
    std::vector<Value> values(c.columns, boolean(true));
    values[c.null_at] = null();
    Layout layout;
    const auto tuple = build(values, static_cast<std::uint16_t>(c.columns), &layout);
    EXPECT_EQ(layout.t_hoff, 23 + c.bitmap_and_padding.size());
    EXPECT_EQ(to_vector(std::span(tuple).subspan(23, layout.t_hoff - 23)), c.bitmap_and_padding);
    EXPECT_EQ(layout.t_infomask, 0x0901);
    EXPECT_EQ(tuple.size(), layout.t_hoff + c.columns - 1);
  }
}

TEST(HeapTuple, Infomask) {
  struct Case {
    std::vector<Value> values;
    std::uint16_t infomask;
  };
  const Case cases[] = {
      {{integer(1), boolean(false)}, 0x0900}, {{integer(1), text("a")}, 0x0902},
      {{integer(1), null()}, 0x0901},  // a NULL in a variable-width column is not a variable-width value
      {{null(), text("a")}, 0x0903},          {{}, 0x0900},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pelk::tuple::layout(c.values, 2).t_infomask, c.infomask) << c.values.size();
  }
}

TEST(HeapTuple, AlignmentWalk) {
  const std::string t126(126, 'a');
  const std::string t127(127, 'b');
  struct Case {
    std::string name;
    std::vector<Value> values;
    std::vector<std::byte> head;  // the first bytes of the data area
    std::size_t data_length;
  };
  const Case cases[] = {
      {"integer after bool", {boolean(true), integer(0x01020304)}, bytes({1, 0, 0, 0, 4, 3, 2, 1}), 8},
      {"bigint after bool", {boolean(true), bigint(-1)}, bytes({1, 0, 0, 0, 0, 0, 0, 0, 0xFF}), 16},
      {"timetz aligned to 8", {boolean(true), timetz(0, 0)}, bytes({1, 0, 0, 0, 0, 0, 0, 0, 0}), 20},
      {"uuid never aligned", {boolean(true), uuid(0x11)}, bytes({1, 0x11}), 17},
      {"short text unaligned", {boolean(true), text(t126)}, bytes({1, 0xFF, 'a'}), 128},
      {"long text aligned to 4",
       {boolean(true), text(t127)},
       bytes({1, 0, 0, 0, 0x0C, 0x02, 0, 0, 'b'}),
       135},
      {"nulls take no space", {boolean(true), null(), integer(5)}, bytes({1, 0, 0, 0, 5}), 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Layout layout;
    const auto tuple = build(c.values, static_cast<std::uint16_t>(c.values.size()), &layout);
    EXPECT_EQ(layout.data_length, c.data_length);
    const auto data = std::span(tuple).subspan(layout.t_hoff);
    ASSERT_GE(data.size(), c.head.size());
    EXPECT_EQ(to_vector(data.first(c.head.size())), c.head);
  }
}

TEST(HeapTuple, TextForm) {
  const std::string b20(20, '\x07');
  const std::string b21(21, '\x07');
  struct Case {
    std::vector<Value> values;
    std::string expected;
  };
  const Case cases[] = {
      {{}, "{\n}\n"},
      {{integer(1), null()}, "{\n\t field #0, integer, 4 bytes: [1, 0, 0, 0]\n\tNULL\n}\n"},
      {{text(b20)},
       "{\n\t field #0, text, 20 bytes: [7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7]\n}\n"},
      {{null(), text(b21)},
       "{\n\tNULL\n\t field #1, text, 21 bytes: [7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, "
       "... ]\n}\n"},
      {{text("")}, "{\n\t field #0, text, 0 bytes: []\n}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(pelk::tuple::display(c.values), c.expected);
}

// A char(n) value "x" padded to a datum of `datum_size` bytes; the padding is
// never materialised, so sizes far beyond memory are cheap to build.
Value padded_char(std::uint64_t datum_size) {
  const std::uint64_t pad = datum_size - pelk::varlena::kLongHeaderSize - 1;
  return pelk::PgValue{.kind = pelk::ValueKind::CharN,
                       .payload = pelk::TextPayload{.bytes = "x", .pad = static_cast<std::uint32_t>(pad)}};
}

// Sizes around the largest datum a 4-byte varlena header can describe are
// counted exactly in 64 bits, and the text form shows the first 20 bytes of
// any of them without building the datum.
TEST(HeapTuple, SizesBeyondTheVarlenaLimit) {
  struct Case {
    std::uint64_t datum_size;
    bool fits;
  };
  const Case cases[] = {
      {(std::uint64_t{1} << 30) - 1, true},
      {std::uint64_t{1} << 30, false},
      {(std::uint64_t{1} << 32) - 1, false},
      {(std::uint64_t{1} << 32) + 3, false},  // the largest pad: 2^32 - 1 payload bytes
  };
  const std::string first20 =
      "120, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.datum_size);
    const Value v = padded_char(c.datum_size);
    EXPECT_EQ(pelk::tuple::full_size(*v), c.datum_size);
    EXPECT_EQ(pelk::datum_layout(*v).align, 4);
    EXPECT_EQ(pelk::varlena::fits(c.datum_size), c.fits);
    EXPECT_EQ(pelk::tuple::layout(std::vector<Value>{integer(1), v}, 2).data_length, 4 + c.datum_size);
    EXPECT_EQ(
        pelk::tuple::display(std::vector<Value>{v}),
        "{\n\t field #0, charN, " + std::to_string(c.datum_size - 4) + " bytes: [" + first20 + "... ]\n}\n");
  }
}

}  // namespace
