#pragma once
// Exact decimal values: sign, base-10000 digits, weight and display scale.
// (Filled in by the numeric module: parsing, precision/scale, datum.)
#include <cstdint>
#include <vector>

namespace pelk {

enum class NumericType : std::uint8_t { Positive, Negative, Nan };

struct NumericData {
  NumericType numeric_type = NumericType::Positive;
  std::uint16_t scale = 0;
  std::int16_t weight = 0;
  std::vector<std::int16_t> digits;  // 0..9999 each, most significant first
};

}  // namespace pelk
