#pragma once
// Little-endian stores and loads of unsigned integers at any byte position.
// Every multi-byte number on disk goes through these; never cast an unaligned
// pointer. The compilers turn the loops into single moves.
#include <concepts>
#include <cstddef>
#include <cstdint>

namespace pelk {

// Writes `v` least significant byte first; returns the position after it.
template <std::unsigned_integral T>
inline std::byte* store_le(std::byte* out, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out[i] = static_cast<std::byte>(v >> (8 * i));
  }
  return out + sizeof(T);
}

template <std::unsigned_integral T>
[[nodiscard]] inline T load_le(const std::byte* in) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    v |= static_cast<T>(static_cast<T>(in[i]) << (8 * i));
  }
  return v;
}

}  // namespace pelk
