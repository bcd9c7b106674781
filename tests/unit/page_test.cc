/*
 * Checks the 8192-byte page that RawPage builds from both ends: line pointers grow up from byte
 * 24, tuples grow down from the end, and lower and upper mark the gap between them. A page starts
 * in new_page, is filled by add_tuple, and can then be stamped with its block number and given a
 * checksum. The tests compare exact bytes and offsets, and check that a refused call leaves the
 * page as it was.
 */
#include "pelk/page.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "heap_fixtures.h"
#include "pelk/checksum.h"

namespace {

using namespace heap_fixtures;
using pelk::page::ItemId;
using pelk::page::kBlockSize;
using pelk::page::maxalign;
using pelk::page::PageHeader;
using pelk::page::RawPage;

static_assert(!std::is_copy_constructible_v<RawPage> && !std::is_copy_assignable_v<RawPage>);
// With a move that can't throw, a std::vector of pages keeps its strong exception guarantee when
// it grows.
static_assert(std::is_nothrow_move_constructible_v<RawPage>);

// A row of one text value of `n` bytes; with n >= 127 its tuple is 28 + n bytes.
struct TextRow {
  // Must stay declared ahead of values: members are initialised in declaration order, and
  // text(payload) reads this string.
  std::string payload;
  std::vector<Value> values;
  explicit TextRow(std::size_t n) : payload(n, 'x'), values{text(payload)} {}
};

TEST(RawPage, NewPageHeaderBytes) {
  const RawPage page = RawPage::new_page();
  const auto expected = bytes({0,    0,    0, 0, 0, 0, 0, 0,  // pd_lsn
                               0,    0,                       // pd_checksum
                               0x04, 0x00,                    // pd_flags: all visible
                               0x18, 0x00,                    // pd_lower 24
                               0x00, 0x20,                    // pd_upper 8192
                               0x00, 0x20,                    // pd_special 8192
                               0x04, 0x20,                    // pd_pagesize_version
                               0,    0,    0, 0});            // pd_prune_xid 0: nothing to prune
  EXPECT_EQ(to_vector(page.bytes().first(24)), expected);
  // ASSERT stops at the first stray byte instead of reporting thousands of them.
  for (std::size_t i = 24; i < kBlockSize; ++i) ASSERT_EQ(page.bytes()[i], std::byte{0}) << "byte " << i;
  EXPECT_EQ(page.header(), PageHeader{});
  EXPECT_TRUE(page.is_empty());
  EXPECT_EQ(page.tuple_count(), 0u);
}

TEST(RawPage, MovingKeepsTheBuffer) {
  RawPage page = RawPage::new_page();
  // The bytes live outside the RawPage object, so their address survives the move and a pointer
  // taken earlier stays good for as long as the new owner lives.
  const std::byte* buffer = page.bytes().data();
  RawPage moved = std::move(page);
  EXPECT_EQ(moved.bytes().data(), buffer);
}

// A text of n bytes gives L = 28 + n. The page header and one line pointer take 24 + 4 = 28 bytes,
// which leaves 8164; the largest multiple of 8 within that is 8160. So 8160 is the longest tuple
// that fits, starting at 8192 - 8160 = 32, and one byte more rounds up to 8168 and is refused.
TEST(RawPage, LargestTupleBoundaryOnAnEmptyPage) {
  struct Case {
    std::size_t text_size;
    std::size_t length;  // L
    bool fits;
  };
  const Case cases[] = {
      {8125, 8153, true},   // MAXALIGN(L) = 8160
      {8132, 8160, true},   // MAXALIGN(L) = 8160, no padding
      {8133, 8161, false},  // MAXALIGN(L) = 8168
      {8140, 8168, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text_size);
    TextRow row(c.text_size);
    RawPage page = RawPage::new_page();
    const auto result = page.add_tuple(row.values, 1);
    if (c.fits) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(page.upper(), 32);
      EXPECT_EQ(page.lower(), 28);
      EXPECT_EQ(page.item(0), (ItemId{32, 1, static_cast<std::uint16_t>(c.length)}));
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(result.error().is<pelk::page::ToastRequired>());
      EXPECT_EQ(result.error().message(), "Data is too large for the plain storage");
      EXPECT_TRUE(page.is_empty());
    }
  }
}

TEST(RawPage, ExactFitThenFullPage) {
  RawPage page = RawPage::new_page();
  TextRow first(4000);  // L 4028, takes 4032 + 4
  ASSERT_TRUE(page.add_tuple(first.values, 1).has_value());
  // The first tuple moves upper to 8192 - 4032 = 4160 and lower to 24 + 4 = 28, leaving 4132
  // bytes. The second needs 4128 + 4, the same number, so lower and upper meet at 32.
  EXPECT_EQ(page.upper() - page.lower(), 8192 - 4032 - 28);
  TextRow second(4100);  // L 4128: exactly the free space with its line pointer
  ASSERT_EQ(maxalign(28 + 4100) + 4, std::size_t(page.upper() - page.lower()));
  ASSERT_TRUE(page.add_tuple(second.values, 1).has_value());
  EXPECT_EQ(page.upper(), page.lower());
  EXPECT_EQ(page.upper(), 32);
  EXPECT_EQ(page.tuple_count(), 2u);
  // Line pointer i describes the i-th tuple added, which lies above tuple i+1.
  EXPECT_EQ(page.item(0), (ItemId{8192 - 4032, 1, 4028}));
  EXPECT_EQ(page.item(1), (ItemId{32, 1, 4128}));

  // A full page refuses a tiny tuple with NoFreeSpace, but one that no page
  // could hold with ToastRequired; neither changes the page.
  const std::vector<std::byte> before = to_vector(page.bytes());
  const std::vector<Value> tiny{boolean(true)};
  const auto no_space = page.add_tuple(tiny, 1);
  ASSERT_FALSE(no_space.has_value());
  EXPECT_TRUE(no_space.error().is<pelk::page::NoFreeSpace>());
  EXPECT_EQ(no_space.error().message(), "Not enough free space to fit the data");
  // The size check that no page could pass must come before the check for free space; otherwise a
  // caller would move on to a fresh page and fail there again.
  TextRow huge(8133);
  const auto too_large = page.add_tuple(huge.values, 1);
  ASSERT_FALSE(too_large.has_value());
  EXPECT_TRUE(too_large.error().is<pelk::page::ToastRequired>());
  EXPECT_EQ(to_vector(page.bytes()), before);
}

// Space is taken in multiples of 8, but the line pointer records the true length. Lengths 25 and
// 29 both take 32 bytes and start at 8192 - 32 = 8160. Packed, the first is 0x1FE0 | 0x8000 | 25
// << 17 = 0x00329FE0, stored low byte first.
TEST(RawPage, LinePointerHoldsTheUnalignedLength) {
  struct Case {
    std::vector<Value> values;
    std::uint16_t length;
    std::vector<std::byte> line_pointer;  // lp_off 8160 | normal | length << 17
  };
  const Case cases[] = {
      {{boolean(true)}, 25, bytes({0xE0, 0x9F, 0x32, 0x00})},
      {{text("abcd")}, 29, bytes({0xE0, 0x9F, 0x3A, 0x00})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    RawPage page = RawPage::new_page();
    ASSERT_TRUE(page.add_tuple(c.values, 1).has_value());
    EXPECT_EQ(page.upper(), 8160);  // the tuple takes 32 bytes
    EXPECT_EQ(to_vector(page.bytes().subspan(24, 4)), c.line_pointer);
    EXPECT_EQ(page.item(0), (ItemId{8160, 1, c.length}));
    // The padding after the tuple stays zero.
    for (std::size_t i = 8160 + c.length; i < kBlockSize; ++i) EXPECT_EQ(page.bytes()[i], std::byte{0});
  }
}

TEST(RawPage, StampsBlockAndPositionIntoEveryTuple) {
  RawPage page = RawPage::new_page();
  const std::vector<Value> row{integer(7)};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(page.add_tuple(row, 1).has_value());
  page.stamp_tuple_ids(70000);  // 0x11170
  for (std::uint16_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // The block number is stored as two 16-bit halves, high half first and each half
    // little-endian: 0x0001, then 0x1170. The position after it counts from 1, while item indexes
    // count from 0.
    EXPECT_EQ(to_vector(tuple_bytes(page, i).subspan(12, 6)), bytes({0x01, 0x00, 0x70, 0x11, i + 1, 0x00}));
  }
  RawPage empty = RawPage::new_page();
  empty.stamp_tuple_ids(5);
  EXPECT_EQ(empty.header(), PageHeader{});
}

TEST(RawPage, ChecksumDependsOnTheBlockAndIgnoresTheOldValue) {
  RawPage page = RawPage::new_page();
  const std::vector<Value> row{integer(1), text("hello")};
  ASSERT_TRUE(page.add_tuple(row, 2).has_value());
  ASSERT_TRUE(page.compute_checksum(0).has_value());
  const std::uint16_t at0 = page.header().pd_checksum;
  ASSERT_TRUE(page.compute_checksum(1).has_value());
  const std::uint16_t at1 = page.header().pd_checksum;
  EXPECT_NE(at0, at1);
  EXPECT_NE(at0, 0);
  EXPECT_EQ(pelk::page::page_checksum(page.bytes(), 1), at1);
  // The field holds the checksum for block 1 at this point. Getting at0 again shows that the old
  // value doesn't feed into the new one.
  ASSERT_TRUE(page.compute_checksum(0).has_value());
  EXPECT_EQ(page.header().pd_checksum, at0);
}

// A header is accepted with pd_pagesize_version 0x2004, the value new_page writes. 0x2005 changes
// the version in the low byte and 0x1004 the page size, and both count as a mismatch. An upper of
// 0 marks a page that was never initialised.
TEST(RawPage, ChecksumRefusesNewAndForeignPages) {
  struct Case {
    std::size_t offset;
    std::uint16_t value;
    std::string_view error;
  };
  const Case cases[] = {
      {pelk::page::kPdUpper, 0, "NewPage"},
      {pelk::page::kPdPagesizeVersion, 0x2005, "BlockVersionMismatch"},
      {pelk::page::kPdPagesizeVersion, 0x1004, "BlockVersionMismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    RawPage page = RawPage::new_page();
    // A recognisable value in the checksum field, so that the comparison below would also catch a
    // refusal that had already cleared or overwritten it.
    pelk::store_le<std::uint16_t>(page.bytes().data() + pelk::page::kPdChecksum, 0xBEEF);
    pelk::store_le(page.bytes().data() + c.offset, c.value);
    const std::vector<std::byte> before = to_vector(page.bytes());
    const auto result = page.compute_checksum(3);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().name(), c.error);
    EXPECT_EQ(to_vector(page.bytes()), before);
  }
  EXPECT_EQ(pelk::page::BlockError(pelk::page::BlockVersionMismatch{}).message(), "Possibly encrypted block");
}

}  // namespace
