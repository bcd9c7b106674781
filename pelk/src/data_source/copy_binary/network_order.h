#pragma once
// Numbers of the binary COPY stream: big-endian, read from unaligned bytes.
#include <bit>
#include <cstring>

namespace pelk::copy_binary {

template <class T>
[[nodiscard]] T from_network(const char* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  if constexpr (std::endian::native == std::endian::little && sizeof(T) > 1) value = std::byteswap(value);
  return value;
}

}  // namespace pelk::copy_binary
