#include "pelk/checksum.h"

#include <array>
#include <bit>
#include <cstring>

#include "little_endian.h"

namespace pelk::page {
namespace {

constexpr std::size_t kLanes = 32;
constexpr std::size_t kRowSize = kLanes * sizeof(std::uint32_t);
constexpr std::size_t kRows = kBlockSize / kRowSize;
static_assert(kRows * kRowSize == kBlockSize);
constexpr std::uint32_t kFnvPrime = 16777619;

// Each lane starts from its own offset, so that equal columns do not cancel
// out in the final XOR.
constexpr std::array<std::uint32_t, kLanes> kBaseOffsets = {
    0x5B1F36E9, 0xB8525960, 0x02AB50AA, 0x1DE66D2A, 0x79FF467A, 0x9BB9F8A3, 0x217E7CD2, 0x83E13D2C,
    0xF8D4474F, 0xE39EB970, 0x42C6AE16, 0x993216FA, 0x7B093B5D, 0x98DAFF3C, 0xF718902A, 0x0B1C9CDB,
    0xE58F764B, 0x187636BC, 0x5D7B3BB1, 0xE73DE7DE, 0x92BEC979, 0xCCA6C0B2, 0x304A0979, 0x85AA43D4,
    0x783125BB, 0x6CA8EAA2, 0xE407EAC6, 0x4B5CFC3E, 0x9FBF8C76, 0x15CA20BE, 0xF2CA9FD3, 0x959BD756,
};

inline std::uint32_t mix(std::uint32_t sum, std::uint32_t value) {
  const std::uint32_t t = sum ^ value;
  return (t * kFnvPrime) ^ (t >> 17);
}

// The lanes are independent, so the inner loop vectorises; where the CPU has
// AVX2, eight lanes go through one instruction.
// Not under ThreadSanitizer: the clones' resolver runs during relocation,
// before the sanitizer's runtime is up, and its instrumented entry crashes.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define PELK_CHECKSUM_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define PELK_CHECKSUM_CLONES
#endif

// One row: 32 words, one per lane.
inline void mix_row(std::array<std::uint32_t, kLanes>& sums, const std::byte* row) {
  std::array<std::uint32_t, kLanes> words;
  std::memcpy(words.data(), row, kRowSize);
  if constexpr (std::endian::native == std::endian::big) {
    for (std::uint32_t& w : words) w = std::byteswap(w);
  }
  for (std::size_t j = 0; j < kLanes; ++j) sums[j] = mix(sums[j], words[j]);
}

PELK_CHECKSUM_CLONES
std::uint32_t block_sum(const std::byte* page, std::uint16_t first_row_checksum) {
  std::array<std::uint32_t, kLanes> sums = kBaseOffsets;
  // pd_checksum sits in the low half of word 2 of the first row.
  std::array<std::byte, kRowSize> first;
  std::memcpy(first.data(), page, kRowSize);
  store_le<std::uint16_t>(first.data() + kPdChecksum, first_row_checksum);
  mix_row(sums, first.data());
  for (std::size_t i = 1; i < kRows; ++i) mix_row(sums, page + i * kRowSize);
  std::uint32_t result = 0;
  for (std::size_t j = 0; j < kLanes; ++j) result ^= mix(mix(sums[j], 0), 0);
  return result;
}

}  // namespace

std::uint32_t checksum_block(std::span<const std::byte, kBlockSize> page) {
  return block_sum(page.data(), load_le<std::uint16_t>(page.data() + kPdChecksum));
}

std::uint16_t page_checksum(std::span<const std::byte, kBlockSize> page, std::uint32_t block) {
  const std::uint32_t sum = block_sum(page.data(), 0) ^ block;
  return static_cast<std::uint16_t>(sum % 65535 + 1);
}

}  // namespace pelk::page
