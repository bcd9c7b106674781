#pragma once
// Exact decimal values (the server's `numeric`): sign, base-10000 digits,
// weight and display scale; parsing from text, precision and scale, and the
// on-disk payload.
//
// The payload follows the varlena header (pelk/varlena.h). Every word is
// little-endian; NumericDigit is a signed 16-bit word holding 0..9999.
//
// Short form (NumericShort), when -64 <= weight <= 63 and dscale <= 63:
//
//   0             2                          2 + 2 * ndigits
//   +-------------+----------------------------+
//   | n_header    | n_data[ndigits]            |
//   +-------------+----------------------------+
//   n_header  bit 15     0x8000  NUMERIC_SHORT
//             bit 13     0x2000  NUMERIC_SHORT_SIGN_MASK (negative)
//             bits 7-12  0x1F80  NUMERIC_SHORT_DSCALE_MASK (dscale << 7)
//             bit 6      0x0040  NUMERIC_SHORT_WEIGHT_SIGN_MASK (weight < 0)
//             bits 0-5   0x003F  NUMERIC_SHORT_WEIGHT_MASK (weight & 0x3F)
//
// Long form (NumericLong), otherwise:
//
//   0               2            4                          4 + 2 * ndigits
//   +---------------+------------+----------------------------+
//   | n_sign_dscale | n_weight   | n_data[ndigits]            |
//   +---------------+------------+----------------------------+
//   n_sign_dscale  0x0000 NUMERIC_POS or 0x4000 NUMERIC_NEG, | dscale (0x3FFF)
//   n_weight       signed 16-bit weight
//
// Special values, a single word n_header and no digits: 0xC000 NaN
// (NUMERIC_NAN), 0xD000 +Infinity (NUMERIC_PINF), 0xF000 -Infinity
// (NUMERIC_NINF).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pelk/errors.h"

namespace pelk {

enum class NumericType : std::uint8_t { Positive, Negative, Nan, PosInfinity, NegInfinity };

// NaN and the infinities: no digits, weight 0, scale 0.
[[nodiscard]] constexpr bool is_special(NumericType t) {
  return t == NumericType::Nan || t == NumericType::PosInfinity || t == NumericType::NegInfinity;
}

// Base-10000 digits, most significant first. Holds up to kInline digits (45
// significant decimal digits at least) without touching the heap; longer values
// spill over.
class NumericDigits {
 public:
  static constexpr std::size_t kInline = 12;

  NumericDigits() = default;
  NumericDigits(std::initializer_list<std::int16_t> digits);
  NumericDigits(const NumericDigits& other) { assign(other.data(), other.size()); }
  NumericDigits(NumericDigits&& other) noexcept;
  NumericDigits& operator=(const NumericDigits& other);
  NumericDigits& operator=(NumericDigits&& other) noexcept;
  ~NumericDigits() = default;

  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] const std::int16_t* data() const { return heap_ ? heap_.get() : inline_; }
  [[nodiscard]] std::int16_t* data() { return heap_ ? heap_.get() : inline_; }
  [[nodiscard]] const std::int16_t* begin() const { return data(); }
  [[nodiscard]] const std::int16_t* end() const { return data() + size_; }
  [[nodiscard]] std::int16_t operator[](std::size_t i) const { return data()[i]; }
  [[nodiscard]] std::int16_t& operator[](std::size_t i) { return data()[i]; }
  [[nodiscard]] std::span<const std::int16_t> span() const { return {data(), size_}; }

  void clear() { size_ = 0; }
  void push_back(std::int16_t d) {
    if (size_ == capacity_) grow(size_ + 1);
    data()[size_++] = d;
  }
  // Appends `n` zero digits.
  void append_zeros(std::size_t n);
  // Shrinks to `n` digits. REQUIRES: n <= size().
  void truncate(std::size_t n) { size_ = static_cast<std::uint32_t>(n); }
  void push_front(std::int16_t d);
  // Removes the first `n` digits. REQUIRES: n <= size().
  void drop_front(std::size_t n);
  // Whether the digits live on the heap (for tests of the inline capacity).
  [[nodiscard]] bool spilled() const { return heap_ != nullptr; }

  friend bool operator==(const NumericDigits& a, const NumericDigits& b) {
    return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  void assign(const std::int16_t* digits, std::size_t n);
  void grow(std::size_t min_capacity);

  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = kInline;
  std::unique_ptr<std::int16_t[]> heap_;
  std::int16_t inline_[kInline] = {};
};

// Invariants after parsing: no leading and no trailing zero digit; zero has no
// digits, weight 0 and is Positive; Nan and the infinities have no digits,
// weight 0 and scale 0;
// scale <= kMaxScale.
struct NumericData {
  NumericType numeric_type = NumericType::Positive;
  std::uint16_t scale = 0;  // display scale: decimal digits after the point
  std::int16_t weight = 0;  // the first digit is worth digit * 10000^weight
  NumericDigits digits;     // 0..9999 each, most significant first

  friend bool operator==(const NumericData&, const NumericData&) = default;
};

inline constexpr std::int64_t kNumericMaxScale = 0x3FFF;  // NUMERIC_DSCALE_MAX
inline constexpr std::int64_t kNumericMaxExponent = 1073741822;

// Parses a numeric text (no blanks, no trailing characters; exactly "NaN" for
// not-a-number; the infinities are refused: they reach a value only from the
// server's binary form, in a merge).
[[nodiscard]] std::expected<NumericData, numeric::Error> parse_numeric(std::string_view text);

// Rounds `value` to `scale` decimal places (half away from zero) and checks
// that it fits `precision` digits. Nan passes unchanged; an infinity never
// fits (the server refuses it in a numeric with precision).
[[nodiscard]] std::expected<void, numeric::Error> apply_precision_scale(NumericData& value,
                                                                        std::uint32_t precision,
                                                                        std::uint32_t scale);

// The text form the server prints: "-12.340", "0", "NaN".
[[nodiscard]] std::string to_string(const NumericData& value);

// The payload (numeric header and digits), without the varlena header.
[[nodiscard]] std::size_t numeric_payload_size(const NumericData& value);
// Writes exactly numeric_payload_size(value) bytes at `out`.
void write_numeric_payload(const NumericData& value, std::byte* out);
// Reads a payload back. Returns nullopt when it is malformed.
[[nodiscard]] std::optional<NumericData> read_numeric_payload(std::span<const std::byte> payload);

}  // namespace pelk
