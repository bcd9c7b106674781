#pragma once
// The data-page checksum (pd_checksum): PostgreSQL's published algorithm.
//
// The page is read as 64 rows of 32 little-endian u32 words. Each of 32
// parallel FNV-1a-style sums (one per column, each seeded with its own base
// offset) takes in its column's words, one per row, then two rounds of zero
// words; the sums are XORed together, the block number is XORed in, and the
// result is reduced to 1..65535 (mod 65535, plus one), so it is never 0.
#include <cstddef>
#include <cstdint>
#include <span>

#include "pelk/page.h"

namespace pelk::page {

// The 32-bit block sum over a page as it stands (pd_checksum included).
[[nodiscard]] std::uint32_t checksum_block(std::span<const std::byte, kBlockSize> page);

// The pd_checksum value of `page` written as block `block`, computed as if
// pd_checksum were 0; the page is not changed.
[[nodiscard]] std::uint16_t page_checksum(std::span<const std::byte, kBlockSize> page, std::uint32_t block);

}  // namespace pelk::page
