#pragma once
// Datum bytes in tests: encode a value and show the bytes as "0B 61 62".
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "pelk/value.h"

namespace pelk::testing {

inline std::string hex(const std::vector<std::byte>& bytes) {
  std::string out;
  for (const std::byte b : bytes) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{:02X}", std::to_integer<unsigned>(b));
  }
  return out;
}

// The datum of `value`; its size is the one datum_layout reports. A guard byte
// after the end catches writes past the reported size.
inline std::vector<std::byte> datum_bytes(const PgValue& value) {
  const DatumLayout layout = datum_layout(value);
  std::vector<std::byte> out(layout.size + 1, std::byte{0xEE});
  write_datum(value, out.data());
  if (out.back() != std::byte{0xEE}) ADD_FAILURE() << "datum written past its reported size";
  out.pop_back();
  return out;
}

}  // namespace pelk::testing
