#pragma once
// Eight ASCII decimal digits at a time, in one 64-bit word: the check that
// all eight are digits and their value, without a branch per digit.
#include <bit>
#include <cstdint>
#include <cstring>

namespace pelk::digits {

static_assert(std::endian::native == std::endian::little, "the first byte must be the word's lowest");

// The eight bytes at `p` as a word, the first byte lowest.
inline std::uint64_t load8(const char* p) {
  std::uint64_t w = 0;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Whether every byte of `w` is '0' .. '9' (0x30 .. 0x39): the high nibble is
// 3, and adding 6 does not carry out of the low one.
inline bool all_digits(std::uint64_t w) {
  return ((w & 0xF0F0F0F0F0F0F0F0) | (((w + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) >> 4)) == 0x3333333333333333;
}

// The value of eight digits, the first one most significant.
// REQUIRES: all_digits(w).
inline std::uint32_t value8(std::uint64_t w) {
  constexpr std::uint64_t kMask = 0x000000FF000000FF;
  constexpr std::uint64_t kMul1 = 100 + (1000000ULL << 32);
  constexpr std::uint64_t kMul2 = 1 + (10000ULL << 32);
  w -= 0x3030303030303030;
  w = (w * 10) + (w >> 8);  // every second byte: 10 * d[i] + d[i + 1]
  return static_cast<std::uint32_t>((((w & kMask) * kMul1) + (((w >> 16) & kMask) * kMul2)) >> 32);
}

}  // namespace pelk::digits
