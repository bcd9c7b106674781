#include "pelk/checksum.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "pelk/page.h"

namespace {

using pelk::page::kBlockSize;
using pelk::page::page_checksum;

// Every byte differs from its neighbours, so a lane or word mix-up shows.
std::array<std::byte, kBlockSize> pattern_page() {
  std::array<std::byte, kBlockSize> page;
  for (std::size_t i = 0; i < kBlockSize; ++i)
    page[i] = static_cast<std::byte>((i * 131 + 7 * (i >> 8)) & 0xFF);
  return page;
}

// The expected values are what the server's page_checksum() (pageinspect)
// returns for the same bytes and block numbers.
TEST(PageChecksum, MatchesTheServer) {
  struct Case {
    std::uint32_t block;
    std::uint16_t new_page;
    std::uint16_t pattern;
  };
  const Case cases[] = {
      {0, 61413, 40670},
      {1, 61412, 40669},
      {70000, 57684, 36719},
  };
  const pelk::page::RawPage fresh = pelk::page::RawPage::new_page();
  const auto pattern = pattern_page();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    EXPECT_EQ(page_checksum(fresh.bytes(), c.block), c.new_page);
    EXPECT_EQ(page_checksum(pattern, c.block), c.pattern);
  }
  // Segment boundaries and the largest block number.
  EXPECT_EQ(page_checksum(fresh.bytes(), 131071), 13022);
  EXPECT_EQ(page_checksum(fresh.bytes(), 131072), 61415);
  EXPECT_EQ(page_checksum(pattern, 0xFFFFFFFE), 24868);
}

TEST(PageChecksum, IgnoresTheStoredChecksum) {
  auto page = pattern_page();
  page[pelk::page::kPdChecksum] = std::byte{0};
  page[pelk::page::kPdChecksum + 1] = std::byte{0};
  const std::uint32_t zeroed = pelk::page::checksum_block(page);
  page[pelk::page::kPdChecksum] = std::byte{0x12};
  EXPECT_NE(pelk::page::checksum_block(page), zeroed);  // the raw block sum sees it
  EXPECT_EQ(page_checksum(page, 0), 40670);
  page[pelk::page::kPdFlags] = std::byte{0x55};  // but its neighbours count
  EXPECT_NE(page_checksum(page, 0), 40670);
}

}  // namespace
