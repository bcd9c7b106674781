#pragma once
// BlockScanner: finds a small set of special bytes a block at a time (16
// bytes with SSE2, else 8 in a word), for the CSV reader and the look before
// a load. A block's mask holds one flag per special byte in it, every one
// exact, so that a caller can walk all of them (first, rest) and let one scan
// of a block serve several fields. It also remembers whether any byte it
// looked at had its high bit set.
//
// PELK_CSV_PORTABLE selects the 8-byte word scanner on any target, so that it
// can be tested where SSE2 exists.
#if defined(__SSE2__) && !defined(PELK_CSV_PORTABLE)
#define PELK_CSV_SSE2 1
#include <emmintrin.h>
#endif

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pelk::csv {

template <std::size_t N>
class BlockScanner {
 public:
  // As find, for the n < kSize bytes at `in` (the end of an input): the
  // flags of bytes past them are cleared.
  auto find_some(const unsigned char* in, std::size_t n) {
    unsigned char block[kSize] = {};
    std::memcpy(block, in, n);
    return within(find(block), n);
  }

#if defined(PELK_CSV_SSE2)
  static constexpr std::size_t kSize = 16;
  using Mask = unsigned;

  explicit BlockScanner(const std::array<unsigned char, N>& specials) {
    for (std::size_t i = 0; i < N; ++i) specials_[i] = _mm_set1_epi8(static_cast<char>(specials[i]));
  }
  // The special bytes' mask of the kSize bytes at `in`.
  Mask find(const unsigned char* in) { return mask_of(load(in)); }
  // As find, and copies the kSize bytes to `out`.
  Mask copy(const unsigned char* in, char* out) {
    const __m128i block = load(in);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), block);
    return mask_of(block);
  }
  // Offset of the first special byte. REQUIRES: mask != 0.
  static std::size_t first(Mask mask) { return static_cast<std::size_t>(std::countr_zero(mask)); }
  // The mask without its first special byte. REQUIRES: mask != 0.
  static Mask rest(Mask mask) { return mask & (mask - 1); }
  // The flags of the first n bytes. REQUIRES: n < kSize.
  static Mask within(Mask mask, std::size_t n) { return mask & ((Mask{1} << n) - 1); }
  [[nodiscard]] bool saw_high_bit() const { return _mm_movemask_epi8(seen_) != 0; }

 private:
  __m128i load(const unsigned char* in) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    seen_ = _mm_or_si128(seen_, block);
    return block;
  }
  Mask mask_of(__m128i block) const {
    __m128i hits = _mm_cmpeq_epi8(block, specials_[0]);
    for (std::size_t i = 1; i < N; ++i) hits = _mm_or_si128(hits, _mm_cmpeq_epi8(block, specials_[i]));
    return static_cast<Mask>(_mm_movemask_epi8(hits));
  }

  __m128i specials_[N];
  __m128i seen_ = _mm_setzero_si128();
#else
  static constexpr std::size_t kSize = 8;
  using Mask = std::uint64_t;

  explicit BlockScanner(const std::array<unsigned char, N>& specials) {
    for (std::size_t i = 0; i < N; ++i) specials_[i] = kOnes * specials[i];
  }
  Mask find(const unsigned char* in) { return mask_of(load(in)); }
  Mask copy(const unsigned char* in, char* out) {
    const std::uint64_t word = load(in);
    std::memcpy(out, &word, sizeof word);
    return mask_of(word);
  }
  // The flag of byte i is bit 8i + 7 on a little-endian target and bit
  // 63 - 8i on a big-endian one.
  static std::size_t first(Mask mask) {
    if constexpr (std::endian::native == std::endian::little) {
      return static_cast<std::size_t>(std::countr_zero(mask)) / 8;
    } else {
      return static_cast<std::size_t>(std::countl_zero(mask)) / 8;
    }
  }
  static Mask rest(Mask mask) {
    if constexpr (std::endian::native == std::endian::little) {
      return mask & (mask - 1);
    } else {
      return mask & ~(Mask{1} << (63 - std::countl_zero(mask)));
    }
  }
  static Mask within(Mask mask, std::size_t n) {
    if constexpr (std::endian::native == std::endian::little) {
      return mask & ((Mask{1} << (8 * n)) - 1);
    } else {
      return mask & ~(~Mask{0} >> (8 * n));
    }
  }
  [[nodiscard]] bool saw_high_bit() const { return (seen_ & kHighBits) != 0; }

 private:
  std::uint64_t load(const unsigned char* in) {
    std::uint64_t word;
    std::memcpy(&word, in, sizeof word);
    seen_ |= word;
    return word;
  }
  // A byte of v is zero exactly when adding 0x7F to its low seven bits
  // leaves its high bit clear and its own high bit is clear too; no carry
  // crosses bytes, so every flag is exact (the shorter (v - 1) & ~v form
  // flags only the lowest zero byte reliably).
  Mask mask_of(std::uint64_t word) const {
    Mask mask = 0;
    for (std::size_t i = 0; i < N; ++i) {
      const std::uint64_t v = word ^ specials_[i];
      mask |= ~(((v & kLowBits) + kLowBits) | v) & kHighBits;
    }
    return mask;
  }

  static constexpr std::uint64_t kOnes = 0x0101'0101'0101'0101ULL;
  static constexpr std::uint64_t kLowBits = 0x7F7F'7F7F'7F7F'7F7FULL;
  static constexpr std::uint64_t kHighBits = 0x8080'8080'8080'8080ULL;
  std::uint64_t specials_[N];
  std::uint64_t seen_ = 0;
#endif
};

}  // namespace pelk::csv
