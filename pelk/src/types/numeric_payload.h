/*
 * Writes a numeric value as a run of 16-bit units: one header for special values, otherwise a one-
 * or two-unit header followed by the base-10000 digits. The same bit masks serve the encoder here
 * and the payload reader.
 */
#pragma once
// The numeric payload encoder (layout in pelk/numeric.h), a template over the
// datum sinks so that its size and its bytes come from the same code.
#include <cstdint>

#include "pelk/numeric.h"

namespace pelk {
namespace numeric_layout {

inline constexpr std::int16_t kBase = 10000;  // NBASE
inline constexpr std::uint16_t kNumericNan = 0xC000;   // NUMERIC_NAN, also NUMERIC_SPECIAL
inline constexpr std::uint16_t kNumericPinf = 0xD000;  // NUMERIC_PINF
inline constexpr std::uint16_t kNumericNinf = 0xF000;  // NUMERIC_NINF
inline constexpr std::uint16_t kNumericShort = 0x8000;
inline constexpr std::uint16_t kShortSign = 0x2000;
inline constexpr std::uint16_t kShortDscaleShift = 7;
inline constexpr std::uint16_t kShortDscaleMask = 0x1F80;
inline constexpr std::uint16_t kShortWeightSign = 0x0040;
inline constexpr std::uint16_t kShortWeightMask = 0x003F;
inline constexpr std::uint16_t kNumericNeg = 0x4000;
inline constexpr std::uint16_t kDscaleMask = 0x3FFF;
inline constexpr int kShortMaxScale = 63;
inline constexpr int kShortMinWeight = -64;
inline constexpr int kShortMaxWeight = 63;

// The short header has six bits for the scale and seven for a signed weight, hence the limits 63
// and -64 to 63.
inline bool short_form(const NumericData& v) {
  return v.scale <= kShortMaxScale && v.weight >= kShortMinWeight && v.weight <= kShortMaxWeight;
}

}  // namespace numeric_layout

template <class Sink>
void encode_numeric_payload(const NumericData& v, Sink& sink) {
  using namespace numeric_layout;
  switch (v.numeric_type) {
    case NumericType::Nan: sink.le16(kNumericNan); return;
    case NumericType::PosInfinity: sink.le16(kNumericPinf); return;
    case NumericType::NegInfinity: sink.le16(kNumericNinf); return;
    case NumericType::Positive:
    case NumericType::Negative: break;
  }
  const bool negative = v.numeric_type == NumericType::Negative;
  if (short_form(v)) {
    // 12.345 has scale 3 and weight 0, so its header is 0x8000 | 3 << 7 = 0x8180.
    std::uint16_t header = kNumericShort | static_cast<std::uint16_t>(v.scale << kShortDscaleShift);
    if (negative) header |= kShortSign;
    if (v.weight < 0) header |= kShortWeightSign;
    // Keeps the low six bits of the two's complement weight; with the sign bit, -1 stores 63 and
    // -64 stores 0.
    header |= static_cast<std::uint16_t>(v.weight) & kShortWeightMask;
    sink.le16(header);
  } else {
    // Masking the scale to 14 bits keeps the top bit clear, which is how a reader recognises the
    // long form.
    sink.le16(static_cast<std::uint16_t>((v.scale & kDscaleMask) | (negative ? kNumericNeg : 0)));
    sink.le16(static_cast<std::uint16_t>(v.weight));
  }
  for (const std::int16_t d : v.digits) sink.le16(static_cast<std::uint16_t>(d));
}

}  // namespace pelk
