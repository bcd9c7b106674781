#include "pelk/field.h"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>

#include "pelk/numeric.h"
#include "types/datetime.h"
#include "types/integer_reader.h"

namespace pelk {
namespace {

using Filled = std::expected<void, types::Error>;

// Where a parsed value goes: built in place in the caller's slot, so that no
// value is moved between the parser and the row.
struct Out {
  std::optional<PgValue>& slot;
  template <class P>
  Filled operator()(ValueKind kind, P&& payload) const {
    using T = std::remove_cvref_t<P>;
    // A column's slot holds the same kind of payload from row to row:
    // assigned over, it needs no destruction of the old value in between.
    if (slot && std::holds_alternative<T>(slot->payload)) {
      slot->kind = kind;
      *std::get_if<T>(&slot->payload) = std::forward<P>(payload);
      return {};
    }
    slot.emplace(kind, std::forward<P>(payload));
    return {};
  }
};

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A cause from one of the plain readers (integer, float, UUID); its wording
// is ours, it only ever shows as a cause.
Cause reader_error(std::string_view kind, std::string text) {
  return box(TextError(std::string(kind), std::move(text)));
}

types::Error value_error(std::string_view text, const PgType& type, Cause cause) {
  return types::ParseValue{.value = shown_value(text), .pgtype = type, .source = std::move(cause)};
}

// ---------------------------------------------------------------------------
// Bool

// Length of the Unicode white-space character at the start of `s`, or 0.
std::size_t space_prefix(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (s.size() >= 2 && b0 == 0xC2) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    return b1 == 0x85 || b1 == 0xA0 ? 2 : 0;  // U+0085, U+00A0
  }
  if (s.size() < 3) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  const auto b2 = static_cast<unsigned char>(s[2]);
  if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
  if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  if (b0 != 0xE2) return 0;
  if (b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
    return 3;                              // U+2000-200A, 2028, 2029, 202F
  if (b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
  return 0;
}

// Length of the Unicode white-space character at the end of `s`, or 0. The
// text is valid UTF-8, so a matching suffix is a whole character.
std::size_t space_suffix(std::string_view s) {
  for (const std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    if (s.size() >= n && space_prefix(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

std::string_view trim_unicode_space(std::string_view s) {
  while (const std::size_t n = space_prefix(s)) s.remove_prefix(n);
  while (const std::size_t n = space_suffix(s)) s.remove_suffix(n);
  return s;
}

std::optional<bool> bool_word(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"t",  "T",   "y",   "Y",    "1",   "on",
                                               "ON", "yes", "YES", "true", "TRUE"};
  static constexpr std::string_view kFalse[] = {"f",  "F",   "n",   "N",     "0",    "no",
                                                "NO", "off", "OFF", "false", "FALSE"};
  for (const auto w : kTrue) {
    if (s == w) return true;
  }
  for (const auto w : kFalse) {
    if (s == w) return false;
  }
  return std::nullopt;
}

Filled parse_bool(std::string_view text, Out out) {
  const std::string_view word = trim_unicode_space(text);
  if (const auto b = bool_word(word)) return out(ValueKind::Bool, *b);
  return std::unexpected(types::UnsupportedBoolIdentifier{std::string(word)});
}

// ---------------------------------------------------------------------------
// Integers: an optional sign (only + for unsigned), then ASCII digits.

template <class T>
Filled integer_value(std::string_view text, const PgType& type, ValueKind kind, Out out) {
  T v{};
  if (const IntegerFault fault = read_integer(text, v); fault != IntegerFault::kNone) {
    return std::unexpected(value_error(text, type, integer_cause(fault, "the column type")));
  }
  return out(kind, v);
}

// ---------------------------------------------------------------------------
// Floats

// Whether a decimal text that the float reader found out of range is too
// large (rather than too small) for any float type. Such texts are beyond
// 1e38 or below 1e-38 in magnitude, so the decimal exponent of the first
// significant digit decides.
bool beyond_max(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  std::int64_t int_digits = 0;
  std::int64_t index = 0;
  std::int64_t first_significant = -1;
  bool after_point = false;
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '.') {
      after_point = true;
    } else if (is_digit(c)) {
      if (first_significant < 0 && c != '0') first_significant = index;
      ++index;
      if (!after_point) ++int_digits;
    } else {
      break;
    }
  }
  std::int64_t exponent = 0;
  if (i < s.size()) {  // e or E, optional sign, digits (checked by the float reader)
    ++i;
    const bool negative = i < s.size() && s[i] == '-';
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    for (; i < s.size() && exponent < 1'000'000'000; ++i) exponent = exponent * 10 + (s[i] - '0');
    if (negative) exponent = -exponent;
  }
  return int_digits - 1 - first_significant + exponent > 0;
}

bool is_nan_word(std::string_view s) {
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  return s.size() == 3 && (s[0] | 0x20) == 'n' && (s[1] | 0x20) == 'a' && (s[2] | 0x20) == 'n';
}

// The common shape of a double in metrics: [-]digits[.digits], 15 digits at
// most. The digits as one integer and the power of ten are then both exact
// doubles, and IEEE division rounds their quotient correctly: the value
// from_chars gives, for a fraction of its time. Anything else: nullopt.
std::optional<double> exact_decimal(std::string_view s) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  constexpr std::ptrdiff_t kMaxDigits = 15;  // below 2^53
  const char* p = s.data();
  const char* const end = p + s.size();
  const bool negative = p != end && *p == '-';
  if (negative) ++p;
  // More than 19 digits wrap `value` around; such texts are refused below
  // before it is used.
  std::uint64_t value = 0;
  const auto read_digits = [&](const char* q) {
    while (q != end && static_cast<unsigned char>(*q - '0') < 10) value = value * 10 + static_cast<unsigned>(*q++ - '0');
    return q;
  };
  const char* q = read_digits(p);
  const std::ptrdiff_t whole = q - p;
  std::ptrdiff_t fraction = 0;
  if (whole == 0) return std::nullopt;
  if (q != end) {
    if (*q != '.') return std::nullopt;
    const char* const first = ++q;
    q = read_digits(first);
    fraction = q - first;
    if (fraction == 0 || q != end) return std::nullopt;
  }
  if (whole + fraction > kMaxDigits) return std::nullopt;
  const double v = static_cast<double>(value) / kPow10[fraction];
  return negative ? -v : v;
}

// A float's text without its optional '+'; empty for "+-..." (two signs),
// which no float reader accepts.
std::string_view without_plus(std::string_view s) {
  if (s.empty() || s[0] != '+') return s;
  s.remove_prefix(1);
  return !s.empty() && s[0] == '-' ? std::string_view() : s;
}

template <class F>
std::expected<F, Cause> parse_float(std::string_view s) {
  using Limits = std::numeric_limits<F>;
  if (s == "NaN") return Limits::quiet_NaN();
  if (s == "Infinity") return Limits::infinity();
  if (s == "-Infinity") return -Limits::infinity();
  const std::string_view body = without_plus(s);
  if constexpr (std::is_same_v<F, double>) {
    if (const auto exact = exact_decimal(body)) return *exact;
  }
  F value{};
  const auto [ptr, ec] =
      std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (ec == std::errc::invalid_argument || ptr != body.data() + body.size()) {
    return std::unexpected(reader_error("FloatReadError", "not a decimal floating-point number"));
  }
  // A number the type cannot hold is refused, as the server's input function
  // refuses it, rather than stored as infinity or zero: another value than
  // the text says. Values that round to a subnormal number are in range.
  const bool number = !body.empty() && (is_digit(body.back()) || body.back() == '.');
  if (ec == std::errc::result_out_of_range || (number && std::isinf(value))) {
    return std::unexpected(reader_error(
        "FloatOutOfRange", ec == std::errc::result_out_of_range && !beyond_max(body)
                               ? "out of range: too small for the type, it would be stored as zero"
                               : "out of range: too large for the type"));
  }
  if (std::isnan(value)) {
    if (!is_nan_word(body)) return std::unexpected(reader_error("FloatReadError", "not a decimal floating-point number"));
    return Limits::quiet_NaN();  // one bit pattern for every NaN
  }
  return value;
}

template <class F>
Filled float_value(std::string_view text, const PgType& type, ValueKind kind, Out out) {
  auto v = parse_float<F>(text);
  if (!v) return std::unexpected(value_error(text, type, std::move(v.error())));
  return out(kind, *v);
}

// ---------------------------------------------------------------------------
// Numeric

Filled numeric_value(std::string_view text, const PgType& type, Out out) {
  auto n = parse_numeric(text);
  if (!n) return std::unexpected(value_error(text, type, box(std::move(n.error()))));
  if (type.kind == PgKind::NumericPS) {
    if (auto ok = apply_precision_scale(*n, type.precision, type.scale); !ok) {
      return std::unexpected(value_error(text, type, box(std::move(ok.error()))));
    }
    return out(ValueKind::NumericPS, std::move(*n));
  }
  return out(ValueKind::Numeric, std::move(*n));
}

// ---------------------------------------------------------------------------
// Character columns

std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The server's text types cannot hold a NUL character (its input functions
// refuse one), so a value with one would read back as something else.
std::expected<void, types::Error> refuse_nul(std::string_view text, const PgType& type) {
  if (text.find('\0') == std::string_view::npos) return {};
  return std::unexpected(
      value_error(text, type, reader_error("TextReadError", "a NUL character cannot be stored in a text value")));
}

Filled char_value(std::string_view text, const PgType& type, ValueKind kind, Out out) {
  if (auto nul = refuse_nul(text, type); !nul) return std::unexpected(std::move(nul.error()));
  const std::size_t limit = type.length;
  // Each character has at least one byte: a short text needs no count unless padded.
  const std::size_t chars = text.size() <= limit && kind == ValueKind::VarcharN ? 0 : count_chars(text);
  if (chars > limit) {
    return std::unexpected(
        value_error(text, type, box(types::CharLengthError(types::TooManyChars{limit, chars}))));
  }
  const std::uint32_t pad = kind == ValueKind::CharN ? static_cast<std::uint32_t>(limit - chars) : 0;
  return out(kind, TextPayload{text, pad});
}

// ---------------------------------------------------------------------------
// UUID: 32 hex digits, 8-4-4-4-12 with hyphens, that in braces, or that after
// "urn:uuid:".

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::expected<UuidPayload, Cause> parse_uuid(std::string_view s) {
  constexpr std::string_view kUrn = "urn:uuid:";
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, 36);
  } else if (s.size() == 45 && s.starts_with(kUrn)) {
    s.remove_prefix(kUrn.size());
  } else if (s.size() != 32 && s.size() != 36) {
    return std::unexpected(reader_error(
        "UuidError",
        fmt::format("invalid length: expected 32, 36, 38 or 45 characters, found {}", s.size())));
  }
  const bool hyphens = s.size() == 36;
  UuidPayload out{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (hyphens && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (s[i] != '-')
        return std::unexpected(reader_error("UuidError", fmt::format("expected '-' at {}", i)));
      continue;
    }
    const int v = hex_value(s[i]);
    if (v < 0) return std::unexpected(reader_error("UuidError", fmt::format("invalid character at {}", i)));
    out[digit / 2] = static_cast<std::uint8_t>(out[digit / 2] << 4 | v);
    ++digit;
  }
  return out;
}

Filled uuid_value(std::string_view text, const PgType& type, Out out) {
  auto u = parse_uuid(text);
  if (!u) return std::unexpected(value_error(text, type, std::move(u.error())));
  return out(ValueKind::UUID, *u);
}

// ---------------------------------------------------------------------------
// Dates and times

template <class Reader>
Filled datetime_value(std::string_view text, const PgType& type, ValueKind kind, Reader read, Out out) {
  auto v = read(text, std::string_view(type.format));
  if (!v) return std::unexpected(value_error(text, type, std::move(v.error())));
  return out(kind, *v);
}

// ---------------------------------------------------------------------------

Filled text_value(std::string_view text, const PgType& type, ValueKind kind, Out out) {
  if (auto nul = refuse_nul(text, type); !nul) return std::unexpected(std::move(nul.error()));
  return out(kind, TextPayload{text});
}

Filled parse_value(std::string_view text, const PgType& type, Out out) {
  switch (type.kind) {
    case PgKind::Bool:
      return parse_bool(text, out);
    case PgKind::SmallInt:
      return integer_value<std::int16_t>(text, type, ValueKind::SmallInt, out);
    case PgKind::SmallSerial:
      return integer_value<std::int16_t>(text, type, ValueKind::SmallSerial, out);
    case PgKind::Integer:
      return integer_value<std::int32_t>(text, type, ValueKind::Integer, out);
    case PgKind::Serial:
      return integer_value<std::int32_t>(text, type, ValueKind::Serial, out);
    case PgKind::BigInt:
      return integer_value<std::int64_t>(text, type, ValueKind::BigInt, out);
    case PgKind::BigSerial:
      return integer_value<std::int64_t>(text, type, ValueKind::BigSerial, out);
    case PgKind::Oid:
      return integer_value<std::uint32_t>(text, type, ValueKind::Oid, out);
    case PgKind::Real:
      return float_value<float>(text, type, ValueKind::Real, out);
    case PgKind::DoublePrecision:
      return float_value<double>(text, type, ValueKind::DoublePrecision, out);
    case PgKind::Numeric:
    case PgKind::NumericPS:
      return numeric_value(text, type, out);
    case PgKind::Varchar:
      return text_value(text, type, ValueKind::Varchar, out);
    case PgKind::Text:
      return text_value(text, type, ValueKind::Text, out);
    case PgKind::Xml:
      return text_value(text, type, ValueKind::Xml, out);
    case PgKind::Bytea:
      return out(ValueKind::Bytea, TextPayload{text});
    case PgKind::VarcharN:
      return char_value(text, type, ValueKind::VarcharN, out);
    case PgKind::CharN:
      return char_value(text, type, ValueKind::CharN, out);
    case PgKind::UUID:
      return uuid_value(text, type, out);
    case PgKind::Date:
      return datetime_value(text, type, ValueKind::Date, [](std::string_view t, std::string_view f) {
        return datetime::parse_date(t, f);
      }, out);
    case PgKind::Timestamp:
      return datetime_value(text, type, ValueKind::Timestamp, [](std::string_view t, std::string_view f) {
        return datetime::parse_timestamp(t, f);
      }, out);
    case PgKind::Time:
      return datetime_value(text, type, ValueKind::Time, [](std::string_view t, std::string_view f) {
        return datetime::parse_time(t, f);
      }, out);
    case PgKind::TimeTz:
      return datetime_value(text, type, ValueKind::TimeTz, [](std::string_view t, std::string_view f) {
        return datetime::parse_timetz(t, f);
      }, out);
  }
  return std::unexpected(value_error(text, type, reader_error("PgType", "unknown column kind")));
}

// The kinds of nearly every metrics column, in a small function of their
// own: true when the value was read and stored. Anything else, errors
// included, is left to parse_value (which reads the text again), so the two
// need agree only on what this one accepts.
bool parse_hot(std::string_view text, const PgType& type, std::optional<PgValue>& slot) {
  const Out out{slot};
  switch (type.kind) {
    case PgKind::Text:
    case PgKind::Varchar:
      if (std::memchr(text.data(), '\0', text.size()) != nullptr) return false;
      (void)out(type.kind == PgKind::Text ? ValueKind::Text : ValueKind::Varchar, TextPayload{text});
      return true;
    case PgKind::BigInt: {
      std::int64_t v = 0;
      if (read_integer(text, v) != IntegerFault::kNone) return false;
      (void)out(ValueKind::BigInt, v);
      return true;
    }
    case PgKind::Integer: {
      std::int32_t v = 0;
      if (read_integer(text, v) != IntegerFault::kNone) return false;
      (void)out(ValueKind::Integer, v);
      return true;
    }
    case PgKind::DoublePrecision: {
      const std::optional<double> v = exact_decimal(without_plus(text));
      if (!v) return false;
      (void)out(ValueKind::DoublePrecision, *v);
      return true;
    }
    case PgKind::Timestamp: {
      if (type.format != kDefaultTimestampFormat) return false;
      const std::optional<std::int64_t> v = datetime::fast_default_timestamp(text);
      if (!v) return false;
      (void)out(ValueKind::Timestamp, *v);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

std::expected<void, ParseError> parse_any_field(std::string_view text, bool quoted, const FieldDescription& column,
                                                std::optional<PgValue>& out) {
  if (text.empty()) {
    // A quoted empty text is the empty string; anything else empty is NULL.
    if (quoted && (column.type.kind == PgKind::Varchar || column.type.kind == PgKind::Text)) {
      out.emplace(column.type.kind == PgKind::Varchar ? ValueKind::Varchar : ValueKind::Text, TextPayload{text});
      return {};
    }
    if (column.not_null) return std::unexpected(UnexpectedNull{column.name});
    out.reset();
    return {};
  }
  if (auto filled = parse_value(text, column.type, Out{out}); !filled) {
    return std::unexpected(ParseFieldValue{.source = box(std::move(filled.error())), .field = column.name});
  }
  return {};
}

bool parse_common_field(std::string_view text, const FieldDescription& column, std::optional<PgValue>& out) {
  return !text.empty() && parse_hot(text, column.type, out);
}

std::expected<std::optional<PgValue>, ParseError> parse_field(std::string_view text, bool quoted,
                                                              const FieldDescription& column) {
  std::optional<PgValue> value;
  if (auto parsed = parse_field_into(text, quoted, column, value); !parsed) {
    return std::unexpected(std::move(parsed.error()));
  }
  return value;
}

}  // namespace pelk
