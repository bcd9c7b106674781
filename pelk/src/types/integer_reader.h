#pragma once
// The decimal integer reader shared by the integer columns and the numeric
// exponent: an optional sign (only + for unsigned types), then ASCII digits,
// nothing else. Failures are a small code on the hot path and become a cause
// only when reported.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "pelk/error.h"
#include "types/digits.h"

namespace pelk {

enum class IntegerFault : std::uint8_t { kNone, kEmpty, kNotDecimal, kAbove, kBelow };

template <class T>
[[nodiscard]] IntegerFault read_integer(std::string_view s, T& out) {
  using U = std::make_unsigned_t<T>;
  bool negative = false;
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '+' || (std::is_signed_v<T> && s[0] == '-'))) negative = s[i++] == '-';
  if (i == s.size()) return s.empty() ? IntegerFault::kEmpty : IntegerFault::kNotDecimal;
  const U limit = negative ? U(U(std::numeric_limits<T>::max()) + 1) : U(std::numeric_limits<T>::max());
  U acc = 0;
  if (s.size() - i <= static_cast<std::size_t>(std::numeric_limits<U>::digits10)) {
    // So few digits cannot wrap U around: read them all, eight at a time
    // where they are, then compare once. A value out of range is out of
    // range at its last digit either way.
    std::uint64_t wide = 0;
    for (; s.size() - i >= 8; i += 8) {
      const std::uint64_t w = digits::load8(s.data() + i);
      if (!digits::all_digits(w)) return IntegerFault::kNotDecimal;
      wide = wide * 100'000'000 + digits::value8(w);
    }
    for (; i < s.size(); ++i) {
      const unsigned d = static_cast<unsigned char>(s[i]) - '0';
      if (d > 9) return IntegerFault::kNotDecimal;
      wide = wide * 10 + d;
    }
    if (wide > limit) return negative ? IntegerFault::kBelow : IntegerFault::kAbove;
    acc = static_cast<U>(wide);
    out = static_cast<T>(negative ? U(U(0) - acc) : acc);
    return IntegerFault::kNone;
  }
  for (; i < s.size(); ++i) {
    const unsigned d = static_cast<unsigned char>(s[i]) - '0';
    if (d > 9) return IntegerFault::kNotDecimal;
    if (acc > (limit - d) / 10) return negative ? IntegerFault::kBelow : IntegerFault::kAbove;
    acc = static_cast<U>(acc * 10 + d);
  }
  out = static_cast<T>(negative ? U(U(0) - acc) : acc);
  return IntegerFault::kNone;
}

// The reader's error as a cause; `range` names what the value must fit
// ("the column type").
// REQUIRES: fault != kNone.
[[nodiscard]] inline Cause integer_cause(IntegerFault fault, std::string_view range) {
  std::string text;
  switch (fault) {
    case IntegerFault::kEmpty:
      text = "empty integer text";
      break;
    case IntegerFault::kAbove:
      text = "integer above the range of " + std::string(range);
      break;
    case IntegerFault::kBelow:
      text = "integer below the range of " + std::string(range);
      break;
    default:
      text = "not a decimal integer";
      break;
  }
  return box(TextError("IntegerReadError", std::move(text)));
}

}  // namespace pelk
