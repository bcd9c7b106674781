// The binary send forms of the column types, as the server's *send functions
// write them, turned into the values whose datums the server stores:
//   bool                      1 byte, 0 or 1
//   int2 / int4 / int8, oid   2 / 4 / 8 / 4 bytes, big-endian
//   float4 / float8           the IEEE 754 bits, big-endian
//   numeric                   int16 ndigits, int16 weight, uint16 sign
//                             (0x0000 +, 0x4000 -, 0xC000 NaN, 0xD000 / 0xF000
//                             +/- infinity, no digits), uint16 dscale, ndigits int16
//                             base-10000 digits
//   date                      int32 days since 2000-01-01
//   timestamp, time           int64 microseconds (since 2000-01-01 00:00, or
//                             since midnight)
//   timetz                    int64 microseconds, int32 zone (seconds west)
//   uuid                      16 bytes
//   text, varchar, char(n), xml, bytea: the bytes themselves (char(n) with
//                             its padding, as stored)
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "data_source/copy_binary/network_order.h"
#include "pelk/copy_binary.h"

namespace pelk::copy_binary {
namespace {

std::unexpected<FormatError> wrong_size(const FieldDescription& column, std::size_t size) {
  return std::unexpected(FormatError(fmt::format("a value of {} bytes for column {} ({})", size,
                                                 debug_quote(column.name), sql_name(column.type))));
}

// T sets the exact size expected and the type of the payload, while kind tells apart the columns
// that share it: Integer, Serial and Date all arrive as int32. The size check keeps from_network
// inside the field.
template <class T>
std::expected<void, FormatError> fixed(std::string_view bytes, const FieldDescription& column, ValueKind kind,
                                       std::optional<PgValue>& out) {
  if (bytes.size() != sizeof(T)) return wrong_size(column, bytes.size());
  out.emplace(PgValue{.kind = kind, .payload = from_network<T>(bytes.data())});
  return {};
}

// Bits is the unsigned integer as wide as F: the bytes are put in order as an integer and only
// then reinterpreted, since std::byteswap takes integers only. The bytes 3F 80 00 00 become
// 0x3F800000, which is 1.0f.
template <class F, class Bits>
std::expected<void, FormatError> floating(std::string_view bytes, const FieldDescription& column, ValueKind kind,
                                          std::optional<PgValue>& out) {
  if (bytes.size() != sizeof(F)) return wrong_size(column, bytes.size());
  out.emplace(PgValue{.kind = kind, .payload = std::bit_cast<F>(from_network<Bits>(bytes.data()))});
  return {};
}

// Digit i counts for digit * 10000^(weight - i). 12345.67 arrives as ndigits 3, weight 1, dscale 2
// and the digits 1, 2345, 6700: 1 * 10000 + 2345 + 6700 / 10000.
std::expected<void, FormatError> numeric(std::string_view bytes, const FieldDescription& column, ValueKind kind,
                                         std::optional<PgValue>& out) {
  if (bytes.size() < 8) return wrong_size(column, bytes.size());
  const auto ndigits = from_network<std::int16_t>(bytes.data());
  auto weight = from_network<std::int16_t>(bytes.data() + 2);
  const auto sign = from_network<std::uint16_t>(bytes.data() + 4);
  const auto dscale = from_network<std::uint16_t>(bytes.data() + 6);
  // A negative count is caught before the cast, which would make it huge. The exact size, 14 bytes
  // for 3 digits, also keeps the digit reads below inside the field.
  if (ndigits < 0 || bytes.size() != 8 + 2 * static_cast<std::size_t>(ndigits)) {
    return wrong_size(column, bytes.size());
  }
  NumericData n;
  switch (sign) {
    case 0x0000: n.numeric_type = NumericType::Positive; break;
    case 0x4000: n.numeric_type = NumericType::Negative; break;
    case 0xC000: n.numeric_type = NumericType::Nan; break;
    case 0xD000: n.numeric_type = NumericType::PosInfinity; break;
    case 0xF000: n.numeric_type = NumericType::NegInfinity; break;
    default:
      return std::unexpected(FormatError(fmt::format("a numeric of sign {:#06x} for column {}", sign,
                                                     debug_quote(column.name))));
  }
  if (dscale > kNumericMaxScale) {
    return std::unexpected(FormatError(fmt::format("a numeric of scale {} for column {}", dscale,
                                                   debug_quote(column.name))));
  }
  n.scale = dscale;
  std::size_t first = 0, last = static_cast<std::size_t>(ndigits);
  const auto digit = [&](std::size_t i) { return from_network<std::int16_t>(bytes.data() + 8 + 2 * i); };
  // The server keeps no leading or trailing zero digit; a stream that has
  // some still gives the same value without them.
  while (first < last && digit(first) == 0) {
    ++first;
    // Without its leading zero the number starts one place lower: 0, 5 with weight 1 becomes 5
    // with weight 0, still 5. Trailing zeros need no such step, as the weight belongs to the first
    // digit.
    --weight;
  }
  while (last > first && digit(last - 1) == 0) --last;
  for (std::size_t i = first; i < last; ++i) {
    const std::int16_t d = digit(i);
    // Digits are read as signed, so 0xFFFF shows up here as -1. The digits cut off above were zero
    // and need no check.
    if (d < 0 || d > 9999) {
      return std::unexpected(FormatError(fmt::format("a numeric digit {} for column {}", d, debug_quote(column.name))));
    }
    n.digits.push_back(d);
  }
  // Zero has one form: no digits, weight 0 and the positive type. Stripping zeros has lowered the
  // weight once for each, so it is reset; the scale stays, and 0.00 keeps its 2.
  n.weight = n.digits.empty() ? 0 : weight;
  if (n.digits.empty() && n.numeric_type == NumericType::Negative) n.numeric_type = NumericType::Positive;
  // NaN and the infinities keep nothing but their type, whatever scale, weight or digits came with
  // them.
  if (is_special(n.numeric_type)) {
    n.scale = 0;
    n.weight = 0;
    n.digits.clear();
  }
  out.emplace(PgValue{.kind = kind, .payload = std::move(n)});
  return {};
}

std::expected<void, FormatError> timetz(std::string_view bytes, const FieldDescription& column,
                                        std::optional<PgValue>& out) {
  // 8 bytes of time and 4 of zone follow each other without padding, so each is read at its own
  // offset.
  if (bytes.size() != 12) return wrong_size(column, bytes.size());
  out.emplace(PgValue{.kind = ValueKind::TimeTz,
                      .payload = TimeTzPayload{.micros = from_network<std::int64_t>(bytes.data()),
                                               .zone = from_network<std::int32_t>(bytes.data() + 8)}});
  return {};
}

std::expected<void, FormatError> uuid(std::string_view bytes, const FieldDescription& column,
                                      std::optional<PgValue>& out) {
  if (bytes.size() != 16) return wrong_size(column, bytes.size());
  UuidPayload u;
  // A uuid is a plain byte string, so its bytes are not swapped. UuidPayload has to stay 16 bytes
  // long to match the check above.
  std::memcpy(u.data(), bytes.data(), u.size());
  out.emplace(PgValue{.kind = ValueKind::UUID, .payload = u});
  return {};
}

std::expected<void, FormatError> boolean(std::string_view bytes, const FieldDescription& column,
                                         std::optional<PgValue>& out) {
  if (bytes.size() != 1) return wrong_size(column, bytes.size());
  out.emplace(PgValue{.kind = ValueKind::Bool, .payload = bytes[0] != 0});
  return {};
}

// No length is wrong here, so this reports no error. Zero bytes give an empty value, which is not
// NULL.
std::expected<void, FormatError> text(std::string_view bytes, ValueKind kind, std::optional<PgValue>& out) {
  out.emplace(PgValue{.kind = kind, .payload = TextPayload{bytes}});
  return {};
}

}  // namespace

// On success out holds the value, or is empty for NULL. On an error it keeps what it held before,
// since the helpers fill it only after their checks, so a caller that reuses out must look at the
// result first.
std::expected<void, FormatError> decode_field_into(std::string_view bytes, bool null, const FieldDescription& column,
                                                   std::optional<PgValue>& out) {
  if (null) {
    if (column.not_null) {
      return std::unexpected(FormatError(fmt::format("NULL in the not-null column {}", debug_quote(column.name))));
    }
    out.reset();
    return {};
  }
  // Without a default, compilers that warn about unhandled enumerators point out a PgKind that has
  // no case; at run time such a kind reaches the error after the switch.
  switch (column.type.kind) {
    case PgKind::Bool: return boolean(bytes, column, out);
    case PgKind::SmallInt: return fixed<std::int16_t>(bytes, column, ValueKind::SmallInt, out);
    case PgKind::SmallSerial: return fixed<std::int16_t>(bytes, column, ValueKind::SmallSerial, out);
    case PgKind::Integer: return fixed<std::int32_t>(bytes, column, ValueKind::Integer, out);
    case PgKind::Serial: return fixed<std::int32_t>(bytes, column, ValueKind::Serial, out);
    case PgKind::BigInt: return fixed<std::int64_t>(bytes, column, ValueKind::BigInt, out);
    case PgKind::BigSerial: return fixed<std::int64_t>(bytes, column, ValueKind::BigSerial, out);
    // Unsigned, so an oid above 2147483647 does not turn negative.
    case PgKind::Oid: return fixed<std::uint32_t>(bytes, column, ValueKind::Oid, out);
    case PgKind::Date: return fixed<std::int32_t>(bytes, column, ValueKind::Date, out);
    case PgKind::Timestamp: return fixed<std::int64_t>(bytes, column, ValueKind::Timestamp, out);
    case PgKind::Time: return fixed<std::int64_t>(bytes, column, ValueKind::Time, out);
    case PgKind::Real: return floating<float, std::uint32_t>(bytes, column, ValueKind::Real, out);
    case PgKind::DoublePrecision: return floating<double, std::uint64_t>(bytes, column, ValueKind::DoublePrecision, out);
    case PgKind::Numeric: return numeric(bytes, column, ValueKind::Numeric, out);
    case PgKind::NumericPS: return numeric(bytes, column, ValueKind::NumericPS, out);
    case PgKind::TimeTz: return timetz(bytes, column, out);
    case PgKind::UUID: return uuid(bytes, column, out);
    case PgKind::Varchar: return text(bytes, ValueKind::Varchar, out);
    case PgKind::VarcharN: return text(bytes, ValueKind::VarcharN, out);
    case PgKind::CharN: return text(bytes, ValueKind::CharN, out);
    case PgKind::Text: return text(bytes, ValueKind::Text, out);
    case PgKind::Xml: return text(bytes, ValueKind::Xml, out);
    case PgKind::Bytea: return text(bytes, ValueKind::Bytea, out);
  }
  return std::unexpected(FormatError("a column of an unknown type " + debug_quote(column.name)));
}

}  // namespace pelk::copy_binary
