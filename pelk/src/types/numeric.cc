/*
 * Converts decimal numbers between text, a base-10000 digit list and the binary payload. Parsing
 * scans the characters into a decimal description, works out how the decimal digits line up with
 * groups of four, checks the bounds and only then packs the groups. Fitting to a precision and
 * scale rounds first, strips zero digits next and counts integer digits last, because a carry can
 * lengthen the number. The digit list keeps its elements inline until they outgrow the buffer,
 * then on the heap, and a null heap pointer marks the inline state.
 */
#include "pelk/numeric.h"

#include <limits>

#include "datum_encoder.h"
#include "little_endian.h"
#include "types/integer_reader.h"
#include "types/numeric_payload.h"

namespace pelk {

using namespace numeric_layout;

// ---------------------------------------------------------------------------
// NumericDigits

NumericDigits::NumericDigits(std::initializer_list<std::int16_t> digits) {
  assign(digits.begin(), digits.size());
}

// The inline digits must be copied because they live inside the object, while a heap buffer just
// changes hands. Resetting the size and capacity leaves the source an empty list on its inline
// buffer, ready for reuse.
NumericDigits::NumericDigits(NumericDigits&& other) noexcept
    : size_(other.size_), capacity_(other.capacity_), heap_(std::move(other.heap_)) {
  if (!heap_) std::memcpy(inline_, other.inline_, sizeof inline_);
  other.size_ = 0;
  other.capacity_ = kInline;
}

NumericDigits& NumericDigits::operator=(const NumericDigits& other) {
  if (this != &other) assign(other.data(), other.size());
  return *this;
}

NumericDigits& NumericDigits::operator=(NumericDigits&& other) noexcept {
  // Without this test a self-move would end by setting its own size to 0 and losing the digits.
  if (this == &other) return *this;
  size_ = other.size_;
  capacity_ = other.capacity_;
  heap_ = std::move(other.heap_);
  if (!heap_) std::memcpy(inline_, other.inline_, sizeof inline_);
  other.size_ = 0;
  other.capacity_ = kInline;
  return *this;
}

void NumericDigits::assign(const std::int16_t* digits, std::size_t n) {
  // Clearing the size first keeps grow from copying old digits that are about to be overwritten.
  size_ = 0;
  if (n > capacity_) grow(n);
  // An empty source may come with a null pointer, so memmove is skipped for n == 0.
  if (n != 0) std::memmove(data(), digits, n * sizeof(std::int16_t));
  size_ = static_cast<std::uint32_t>(n);
}

void NumericDigits::grow(std::size_t min_capacity) {
  // At least doubling keeps repeated single insertions cheap on average.
  const std::size_t capacity = std::max<std::size_t>(min_capacity, std::size_t{capacity_} * 2);
  auto bigger = std::make_unique<std::int16_t[]>(capacity);
  // The old digits are copied before heap_ is replaced, since data() still has to point at the old
  // storage here.
  if (size_ != 0) std::memcpy(bigger.get(), data(), size_ * sizeof(std::int16_t));
  heap_ = std::move(bigger);
  capacity_ = static_cast<std::uint32_t>(capacity);
}

void NumericDigits::append_zeros(std::size_t n) {
  if (size_ + n > capacity_) grow(size_ + n);
  std::fill_n(data() + size_, n, std::int16_t{0});
  size_ += static_cast<std::uint32_t>(n);
}

void NumericDigits::push_front(std::int16_t d) {
  if (size_ == capacity_) grow(size_ + 1);
  // The pointer is taken after grow, which may have moved the digits to a new buffer.
  std::int16_t* p = data();
  std::memmove(p + 1, p, size_ * sizeof(std::int16_t));
  p[0] = d;
  ++size_;
}

// Requires n <= size_, otherwise the unsigned subtraction wraps. The capacity stays as it was.
void NumericDigits::drop_front(std::size_t n) {
  std::int16_t* p = data();
  std::memmove(p, p + n, (size_ - n) * sizeof(std::int16_t));
  size_ -= static_cast<std::uint32_t>(n);
}

// ---------------------------------------------------------------------------
// Parsing

namespace {

constexpr std::int64_t kMinWeight = std::numeric_limits<std::int16_t>::min();
constexpr std::int64_t kMaxWeight = std::numeric_limits<std::int16_t>::max();
// Digit counters stop here instead of growing on, which leaves ample room in 64 bits for adding an
// exponent later.
constexpr std::int64_t kCounterMax = std::numeric_limits<std::int32_t>::max();
constexpr int kDecDigits = 4;  // decimal digits per base-10000 digit

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Rounds toward minus infinity.
constexpr std::int64_t floor_div4(std::int64_t x) {
  // Plain division truncates toward zero, so negatives take the other branch: -1 gives -1, -4
  // gives -1 and -5 gives -2.
  return x >= 0 ? x / kDecDigits : -((-x + 3) / kDecDigits);
}

// The bounds every stored value must respect.
std::expected<void, numeric::Error> check_bounds(std::int64_t scale, std::int64_t weight) {
  // Scale is tested before weight, so a value that breaks both bounds reports the scale. Callers
  // narrow to 16 bits only after this succeeds.
  if (scale < 0) return std::unexpected(numeric::DScaleTooSmall{std::to_string(scale)});
  if (scale > kNumericMaxScale) return std::unexpected(numeric::DScaleTooBig{std::to_string(scale)});
  if (weight < kMinWeight) return std::unexpected(numeric::WeightTooSmall{std::to_string(weight)});
  if (weight > kMaxWeight) return std::unexpected(numeric::WeightTooBig{std::to_string(weight)});
  return {};
}

// The decimal digits of a text in [begin, end) (one point may sit among
// them), grouped into base-10000 digits with leading and trailing zero digits
// left out. The first group starts `offset` positions before the first digit;
// groups before `first_group` hold only zeros and are skipped.
void pack_digits(std::string_view text, std::int64_t offset, std::int64_t first_group, NumericDigits& out) {
  // For "12.345" the offset is 2, so 1 and 2 fill positions 2 and 3 and give the group 12. The
  // digits 3, 4, 5 take positions 4 to 6 and are padded to 3450.
  std::int64_t pos = offset;
  std::int32_t acc = 0;
  std::size_t pending_zeros = 0;
  auto emit = [&] {
    if (acc == 0) {
      // A zero group is only counted. It is written once a nonzero group follows, so zeros inside
      // the number survive and trailing ones vanish.
      ++pending_zeros;
      return;
    }
    out.append_zeros(pending_zeros);
    pending_zeros = 0;
    out.push_back(static_cast<std::int16_t>(acc));
    acc = 0;
  };
  const std::int64_t skip_to = first_group * kDecDigits;
  for (const char c : text) {
    if (c == '.') continue;
    if (pos >= skip_to) {
      acc = acc * 10 + (c - '0');
      if (pos % kDecDigits == kDecDigits - 1) emit();
    }
    ++pos;
  }
  // The text ended inside a group, so the missing low decimal places are filled with zeros before
  // it is emitted.
  if (pos % kDecDigits != 0) {
    for (std::int64_t p = pos % kDecDigits; p < kDecDigits; ++p) acc *= 10;
    emit();
  }
}

}  // namespace

namespace {

// What the text says before conversion: its decimal digits (with the point,
// if any, among them) and their decimal weight and scale.
struct Decimal {
  bool negative = false;
  std::string_view digits;
  std::int64_t dweight = -1;        // weight of the first decimal digit
  std::int64_t dscale = 0;          // decimal digits after the point
  std::int64_t first_nonzero = -1;  // index among the decimal digits; -1 for zero
};

// Sign, point and digits. Stops at the first other character.
std::optional<Decimal> scan_digits(std::string_view text, std::size_t& i) {
  Decimal d;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) d.negative = text[i++] == '-';
  bool seen_point = false;
  // A leading point is consumed before the digits begin, so ".5" yields the digits "5" with a
  // decimal weight of -1 and a scale of 1.
  if (i < text.size() && text[i] == '.') {
    seen_point = true;
    ++i;
  }
  // At least one digit must follow the sign and leading point: "-" and "." fail here, while "5."
  // passes.
  if (i >= text.size() || !is_digit(text[i])) return std::nullopt;
  const std::size_t begin = i;
  std::int64_t ndigits = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (is_digit(c)) {
      if (d.first_nonzero < 0 && c != '0') d.first_nonzero = ndigits;
      ++ndigits;
      if (!seen_point) {
        // Only digits before the point raise the weight. It starts at -1, so "12.5" ends with 1,
        // the power of ten of its first digit.
        if (d.dweight < kCounterMax) ++d.dweight;
      } else if (d.dscale < kCounterMax) {
        ++d.dscale;
      }
    } else if (c == '.' && !seen_point) {
      seen_point = true;
    } else {
      // The index i stays on the stopping character, which scan uses to tell an exponent from
      // trailing junk.
      break;
    }
  }
  d.digits = text.substr(begin, i - begin);
  return d;
}

// The whole text as a decimal: digits, then nothing or an exponent.
std::expected<Decimal, numeric::Error> scan(std::string_view text) {
  std::size_t i = 0;
  std::optional<Decimal> d = scan_digits(text, i);
  // Anything but an exponent after the digits (a second point included) is
  // an error: "12abc" is not 12.
  if (!d || (i < text.size() && text[i] != 'e' && text[i] != 'E')) {
    return std::unexpected(numeric::InvalidSyntax{shown_value(text)});
  }
  if (i == text.size()) return *d;
  const std::string_view exponent_text = text.substr(i + 1);
  // A complete signed 64-bit decimal integer: optional sign, digits, nothing else.
  std::int64_t exponent = 0;
  // An exponent marker with nothing after it, as in "1e", reaches the reader as empty text and
  // fails here too.
  if (const IntegerFault fault = read_integer(exponent_text, exponent); fault != IntegerFault::kNone) {
    return std::unexpected(numeric::ParseExponent{.text = shown_value(exponent_text),
                                                  .source = integer_cause(fault, "a 64-bit integer")});
  }
  // The limit applies in both directions and comes before the additions below, so they work on
  // bounded numbers.
  if (exponent < -kNumericMaxExponent || exponent > kNumericMaxExponent) {
    return std::unexpected(numeric::ValueOverflows{std::to_string(exponent)});
  }
  // An exponent moves the point without touching the digits. "1.5e3" gets weight 3 and scale 0,
  // and "1.5e-3" gets weight -3 and scale 4.
  d->dweight += exponent;
  d->dscale = std::max<std::int64_t>(d->dscale - exponent, 0);
  return *d;
}

}  // namespace

std::expected<NumericData, numeric::Error> parse_numeric(std::string_view text) {
  // The match is exact and case-sensitive, and it must come before the scan, which accepts no
  // letters other than an exponent marker.
  if (text == "NaN") return NumericData{.numeric_type = NumericType::Nan};
  const auto d = scan(text);
  if (!d) return std::unexpected(d.error());

  NumericData out;
  // Zero has no first nonzero digit to derive a weight from, so only its scale is kept: "0.00" has
  // scale 2 and "0e-3" has scale 3. A minus sign is dropped.
  if (d->first_nonzero < 0) {
    if (auto ok = check_bounds(d->dscale, 0); !ok) return std::unexpected(std::move(ok.error()));
    out.scale = static_cast<std::uint16_t>(d->dscale);
    return out;
  }
  // The decimal digit k sits at position offset + k of the base-10000 grouping.
  const std::int64_t base_weight = floor_div4(d->dweight);
  // The offset is 0 to 3, the number of empty places ahead of the first decimal digit in its
  // group. For "0.0015" it is 3, the first nonzero digit has index 3, so first_group is 1 and the
  // weight is -1 with the single digit 15.
  const std::int64_t offset = (base_weight + 1) * kDecDigits - (d->dweight + 1);
  const std::int64_t first_group = (offset + d->first_nonzero) / kDecDigits;
  const std::int64_t weight = base_weight - first_group;
  // The bounds must hold before the casts below, which would otherwise silently cut the numbers to
  // 16 bits.
  if (auto ok = check_bounds(d->dscale, weight); !ok) return std::unexpected(std::move(ok.error()));

  out.numeric_type = d->negative ? NumericType::Negative : NumericType::Positive;
  out.scale = static_cast<std::uint16_t>(d->dscale);
  out.weight = static_cast<std::int16_t>(weight);
  pack_digits(d->digits, offset, first_group, out.digits);
  return out;
}

// ---------------------------------------------------------------------------
// Precision and scale

namespace {

// Resets sign and weight so that zero has one form. The scale is left for the caller to set.
void set_zero(NumericData& v) {
  v.digits.clear();
  v.weight = 0;
  v.numeric_type = NumericType::Positive;
}

// Drops leading and trailing zero digits. `weight` is kept wide: a carry may
// have pushed it past the 16-bit range, which the bounds check reports.
void strip(NumericData& v, std::int64_t& weight) {
  std::size_t lead = 0;
  while (lead < v.digits.size() && v.digits[lead] == 0) ++lead;
  v.digits.drop_front(lead);
  // Each dropped leading digit lowers the weight by one, while trailing ones leave it alone: {0,
  // 12, 0} with weight 1 becomes {12} with weight 0.
  weight -= static_cast<std::int64_t>(lead);
  std::size_t n = v.digits.size();
  while (n > 0 && v.digits[n - 1] == 0) --n;
  v.digits.truncate(n);
  if (v.digits.empty()) {
    set_zero(v);
    weight = 0;
  }
}

// Rounds half away from zero to `scale` decimal places.
void round_to_scale(NumericData& v, std::int64_t& weight, std::int64_t scale) {
  // di counts the decimal places kept, from the top of the first base-10000 digit. A negative
  // count means the value is below a tenth of the last kept unit, so it rounds to zero; at exactly
  // 0 it may still round up to one unit.
  const std::int64_t di = (weight + 1) * kDecDigits + scale;
  if (di < 0) {
    set_zero(v);
    weight = 0;
    return;
  }
  // keep is the number of base-10000 digits touched by the kept places, rounded up, and r is how
  // many places of the last one stay, with 0 meaning all four. For 12.345 at scale 2, di is 6,
  // keep is 2 and r is 2.
  const auto keep = static_cast<std::size_t>((di + kDecDigits - 1) / kDecDigits);
  const auto r = static_cast<int>(di % kDecDigits);
  // Nothing lies beyond the cut, so the digits are already exact. Past this line digits[keep]
  // exists when r is 0, and digits[keep - 1] exists otherwise.
  if (!(keep < v.digits.size() || (keep == v.digits.size() && r > 0))) return;

  int carry = 0;
  std::size_t next = keep;  // the carry goes into the digits before this one
  if (r == 0) {
    // The cut falls between two digits, so the first dropped one decides alone: 5000 or more is at
    // least half.
    carry = v.digits[keep] >= kBase / 2 ? 1 : 0;
  } else {
    static constexpr int kPowers[] = {0, 1000, 100, 10};
    // The unit of the last kept place inside the digit. With r = 2 it is 100, so 3450 splits into
    // 3400 and 50, and the half rounds it to 3500.
    const int pow10 = kPowers[r];
    std::int16_t& last = v.digits[keep - 1];
    const int extra = last % pow10;
    int rounded = last - extra;
    if (extra >= pow10 / 2) rounded += pow10;
    // Rounding 9960 to hundreds gives 10000, which is no valid digit, so it becomes 0 and carries
    // one.
    if (rounded >= kBase) {
      rounded -= kBase;
      carry = 1;
    }
    last = static_cast<std::int16_t>(rounded);
    next = keep - 1;
  }
  v.digits.truncate(keep);
  // A digit of 9999 turns to 0 and passes the carry on to the one before it.
  while (carry != 0 && next > 0) {
    std::int16_t& d = v.digits[--next];
    if (d + 1 >= kBase) {
      d = 0;
    } else {
      ++d;
      carry = 0;
    }
  }
  // The carry ran off the front, so the number gains a digit. 9999.6 at scale 0 becomes {1, 0}
  // with weight 1, and strip later drops the zero.
  if (carry != 0) {
    v.digits.push_front(1);
    ++weight;
  }
}

}  // namespace

std::expected<void, numeric::Error> apply_precision_scale(NumericData& value, std::uint32_t precision,
                                                          std::uint32_t scale) {
  // NaN fits whatever precision is given and keeps its own scale, while the infinities are refused
  // below.
  if (value.numeric_type == NumericType::Nan) return {};
  if (is_special(value.numeric_type)) {
    return std::unexpected(numeric::NumericFieldOverflow{precision, scale, std::int64_t{precision} - scale});
  }
  std::int64_t weight = value.weight;
  // Rounding precedes the digit count because it can add one: 99.95 becomes 100.0 at scale 1 and
  // no longer fits precision 3. On an error return the value may already hold rounded digits
  // beside its old weight and scale.
  round_to_scale(value, weight, scale);
  strip(value, weight);

  const std::int64_t max_digits = std::int64_t{precision} - std::int64_t{scale};
  // An upper bound that treats the first digit as four places wide; the loop refines it only if
  // the bound is too large. With precision 3 and scale 5, max_digits is -2, and 0.005 (digit 50,
  // weight -1) comes to 0 - 2 = -2 and fits.
  std::int64_t ddigits = (weight + 1) * kDecDigits;
  if (ddigits > max_digits) {
    for (const std::int16_t d : value.digits) {
      if (d != 0) {
        if (d < 10) {
          ddigits -= 3;
        } else if (d < 100) {
          ddigits -= 2;
        } else if (d < 1000) {
          ddigits -= 1;
        }
        if (ddigits > max_digits) {
          return std::unexpected(numeric::NumericFieldOverflow{precision, scale, max_digits});
        }
        break;
      }
      ddigits -= kDecDigits;
    }
  }
  // A carry may have raised the weight above the 16-bit range, so it is checked again before
  // narrowing.
  if (auto ok = check_bounds(scale, weight); !ok) return ok;
  value.scale = static_cast<std::uint16_t>(scale);
  value.weight = static_cast<std::int16_t>(weight);
  return {};
}

// ---------------------------------------------------------------------------
// Text form

std::string to_string(const NumericData& value) {
  if (value.numeric_type == NumericType::Nan) return "NaN";
  if (value.numeric_type == NumericType::PosInfinity) return "Infinity";
  if (value.numeric_type == NumericType::NegInfinity) return "-Infinity";
  std::string out;
  if (value.numeric_type == NumericType::Negative) out += '-';
  // Positions outside the stored digits read as 0, which restores the zero digits left out of
  // storage.
  const auto digit_at = [&](std::int64_t w) -> int {  // the digit of weight w
    const std::int64_t i = value.weight - w;
    return i >= 0 && i < static_cast<std::int64_t>(value.digits.size()) ? value.digits[i] : 0;
  };
  if (value.weight < 0 || value.digits.empty()) {
    out += '0';
  } else {
    out += std::to_string(digit_at(value.weight));
    // Groups after the first need all four places: {1, 5} with weight 1 prints as 10005, not 15.
    for (std::int64_t w = value.weight - 1; w >= 0; --w) {
      const int d = digit_at(w);
      char group[4] = {char('0' + d / 1000), char('0' + d / 100 % 10), char('0' + d / 10 % 10),
                       char('0' + d % 10)};
      out.append(group, 4);
    }
  }
  if (value.scale > 0) {
    out += '.';
    for (std::int64_t i = 0; i < value.scale; ++i) {
      // Four decimal places share one digit, so i / 4 selects the digit and i % 4 the place within
      // it. The scale alone sets the length: 12.345 with scale 5 prints as 12.34500.
      const int d = digit_at(-1 - i / kDecDigits);
      static constexpr int kDiv[] = {1000, 100, 10, 1};
      out += static_cast<char>('0' + d / kDiv[i % kDecDigits] % 10);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Payload

std::size_t numeric_payload_size(const NumericData& value) {
  // Runs the same encoder as the writer, so the size matches what write_numeric_payload emits.
  // That function needs an output buffer of this many bytes.
  CountingSink sink;
  encode_numeric_payload(value, sink);
  return sink.size();
}

void write_numeric_payload(const NumericData& value, std::byte* out) {
  WritingSink sink(out);
  encode_numeric_payload(value, sink);
}

std::optional<NumericData> read_numeric_payload(std::span<const std::byte> payload) {
  // A payload is a run of 16-bit units that starts with a header, so odd or shorter lengths are
  // refused.
  if (payload.size() < 2 || payload.size() % 2 != 0) return std::nullopt;
  const auto header = load_le<std::uint16_t>(payload.data());
  NumericData v;
  std::size_t pos = 2;
  // Special values set both top bits. They must be recognised before the short form, whose flag is
  // one of those bits.
  if ((header & kNumericNan) == kNumericNan) {
    if (payload.size() != 2) return std::nullopt;
    switch (header) {
      case kNumericNan: v.numeric_type = NumericType::Nan; return v;
      case kNumericPinf: v.numeric_type = NumericType::PosInfinity; return v;
      case kNumericNinf: v.numeric_type = NumericType::NegInfinity; return v;
      default: return std::nullopt;
    }
  }
  if (header & kNumericShort) {
    v.numeric_type = (header & kShortSign) ? NumericType::Negative : NumericType::Positive;
    v.scale = static_cast<std::uint16_t>((header & kShortDscaleMask) >> kShortDscaleShift);
    const int w = header & kShortWeightMask;
    // The weight is a 7-bit signed number: with the sign bit set, low bits of 63 mean 63 - 64 =
    // -1.
    v.weight = static_cast<std::int16_t>((header & kShortWeightSign) ? w - 64 : w);
  } else {
    if (payload.size() < 4) return std::nullopt;
    v.numeric_type = (header & kNumericNeg) ? NumericType::Negative : NumericType::Positive;
    v.scale = header & kDscaleMask;
    v.weight = static_cast<std::int16_t>(load_le<std::uint16_t>(payload.data() + 2));
    pos = 4;
  }
  for (; pos < payload.size(); pos += 2) {
    const auto d = static_cast<std::int16_t>(load_le<std::uint16_t>(payload.data() + pos));
    // The cast makes units from 0x8000 up negative, so both ends of the range need a test. Zero
    // digits at either end are kept as read.
    if (d < 0 || d >= kBase) return std::nullopt;
    v.digits.push_back(d);
  }
  return v;
}

}  // namespace pelk
