#pragma once
// Little-endian stores and loads of unsigned integers at any byte position.
// Every multi-byte number on disk goes through these; never cast an unaligned
// pointer. Each is a single move on little-endian machines.
#include <bit>
#include <concepts>
#include <cstring>
#include <cstddef>
#include <cstdint>

namespace pelk {

// Writes `v` least significant byte first; returns the position after it.
template <std::unsigned_integral T>
inline std::byte* store_le(std::byte* out, T v) {
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  std::memcpy(out, &v, sizeof(T));
  return out + sizeof(T);
}

template <std::unsigned_integral T>
[[nodiscard]] inline T load_le(const std::byte* in) {
  T v;
  std::memcpy(&v, in, sizeof(T));
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

}  // namespace pelk
