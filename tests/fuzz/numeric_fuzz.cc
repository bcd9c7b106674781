// Fuzz target for numeric parsing, precision/scale and the numeric datum.
//
// Input: byte 0 chooses the precision (0..39), byte 1 the scale (0..42), the
// rest is the text. Checks, for every text:
// - acceptance agrees with the grammar: [+-] digits with at most one point
//   (at least one digit), optional exponent e/E [+-] digits; or exactly NaN.
//   A text of that shape fails only for range reasons;
// - a parsed value keeps its invariants, prints to a text that parses back to
//   the same value, and its datum reads back to the same value;
// - precision and scale leave a value below 10^(p-s) with scale s, and
//   applying them again changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pelk/numeric.h"
#include "pelk/value.h"
#include "pelk/varlena.h"

namespace {

using namespace pelk;

void check(bool ok) {
  if (!ok) std::abort();
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// The accepted grammar, written out independently of the parser.
bool grammar(std::string_view s) {
  if (s == "NaN") return true;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0, points = 0;
  while (i < s.size() && (digit(s[i]) || s[i] == '.')) {
    s[i] == '.' ? ++points : ++digits;
    ++i;
  }
  if (digits == 0 || points > 1) return false;
  if (i == s.size()) return true;
  if (s[i] != 'e' && s[i] != 'E') return false;
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (!digit(s[i])) return false;
  }
  return true;
}

void check_invariants(const NumericData& n) {
  if (n.numeric_type == NumericType::Nan) {
    check(n.digits.empty() && n.weight == 0 && n.scale == 0);
    return;
  }
  check(n.scale <= kNumericMaxScale);
  for (const std::int16_t d : n.digits) check(d >= 0 && d <= 9999);
  if (n.digits.empty()) {
    check(n.weight == 0 && n.numeric_type == NumericType::Positive);
  } else {
    check(n.digits[0] != 0 && n.digits[n.digits.size() - 1] != 0);
  }
}

void check_datum(const NumericData& n) {
  const PgValue v{ValueKind::Numeric, n};
  const DatumLayout layout = datum_layout(v);
  std::vector<std::byte> bytes(layout.size);
  write_datum(v, bytes.data());
  const auto decoded = varlena::read(bytes);
  check(decoded.has_value() && decoded->datum_size == layout.size);
  check(decoded->payload.size() == numeric_payload_size(n));
  const auto back = read_numeric_payload(decoded->payload);
  check(back.has_value() && *back == n);
}

void check_round_trip(const NumericData& n) {
  const std::string text = to_string(n);
  const auto again = parse_numeric(text);
  check(again.has_value() && *again == n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint32_t precision = data[0] % 40;
  const std::uint32_t scale = data[1] % 43;
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

  auto parsed = parse_numeric(text);
  const bool shaped = grammar(text);
  if (!parsed) {
    const auto& e = parsed.error();
    if (shaped) {
      check(e.is<numeric::ValueOverflows>() || e.is<numeric::ParseExponent>() ||
            e.is<numeric::DScaleTooBig>() || e.is<numeric::WeightTooBig>() ||
            e.is<numeric::WeightTooSmall>());
    } else {
      check(e.is<numeric::InvalidSyntax>() || e.is<numeric::ParseExponent>());
    }
    return 0;
  }
  check(shaped);
  check_invariants(*parsed);
  check_round_trip(*parsed);
  check_datum(*parsed);

  NumericData applied = *parsed;
  if (apply_precision_scale(applied, precision, scale)) {
    check_invariants(applied);
    check(applied.numeric_type == NumericType::Nan || applied.scale == scale);
    // Below 10^(p-s): at most p-s digits before the point.
    if (!applied.digits.empty()) {
      const std::string text_form = to_string(applied);
      const std::size_t start = text_form[0] == '-' ? 1 : 0;
      const std::size_t point = text_form.find('.');
      const std::size_t int_digits = (point == std::string::npos ? text_form.size() : point) - start;
      const bool zero_int = text_form.compare(start, int_digits, "0") == 0;
      check(zero_int || static_cast<std::int64_t>(int_digits) <= std::int64_t{precision} - scale);
    }
    NumericData twice = applied;
    check(apply_precision_scale(twice, precision, scale).has_value() && twice == applied);
    check_round_trip(applied);
    check_datum(applied);
  }
  return 0;
}
