#pragma once
// The datums of nearly every metrics row, sized and written inline by the
// tuple builder: 8-byte fixed-width values (bigint, timestamp, time, double)
// and plain text. Everything else goes to the datum encoder (value.h), which
// stays the reference: the unit tests hold these against it for every kind.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <variant>

#include "little_endian.h"
#include "pelk/value.h"
#include "pelk/varlena.h"

namespace pelk {

// Whether the value is of an 8-byte fixed-width kind; then `bits` holds it.
inline bool eight_byte_bits(const PgValue& value, std::uint64_t& bits) {
  switch (value.kind) {
    case ValueKind::BigInt:
    case ValueKind::BigSerial:
    case ValueKind::Timestamp:
    case ValueKind::Time:
      if (const auto* v = std::get_if<std::int64_t>(&value.payload)) {
        bits = static_cast<std::uint64_t>(*v);
        return true;
      }
      return false;
    case ValueKind::DoublePrecision:
      if (const auto* v = std::get_if<double>(&value.payload)) {
        std::memcpy(&bits, v, sizeof bits);
        return true;
      }
      return false;
    default:
      return false;
  }
}

// Plain text without char(n) padding, or nullptr.
inline const TextPayload* plain_text(const PgValue& value) {
  switch (value.kind) {
    case ValueKind::Text:
    case ValueKind::Varchar:
    case ValueKind::VarcharN: {
      const auto* text = std::get_if<TextPayload>(&value.payload);
      return text != nullptr && text->pad == 0 ? text : nullptr;
    }
    default:
      return nullptr;
  }
}

// datum_layout(value).
inline DatumLayout hot_layout(const PgValue& value) {
  std::uint64_t bits = 0;
  if (eight_byte_bits(value, bits)) return {.size = 8, .align = 8};
  if (const TextPayload* text = plain_text(value)) {
    const varlena::Header h = varlena::header_for(text->bytes.size());
    return {.size = h.datum_size, .align = h.align};
  }
  return datum_layout(value);
}

// write_aligned_datum(value, base, out).
inline std::byte* hot_write(const PgValue& value, const std::byte* base, std::byte* out) {
  std::uint64_t bits = 0;
  if (eight_byte_bits(value, bits)) {
    const auto at = static_cast<std::size_t>(out - base);
    const std::size_t gap = ((at + 7) & ~std::size_t{7}) - at;  // below 8
    if (gap & 4) out = store_le(out, std::uint32_t{0});
    if (gap & 2) out = store_le(out, std::uint16_t{0});
    if (gap & 1) *out++ = std::byte{0};
    return store_le(out, bits);
  }
  if (const TextPayload* text = plain_text(value); text != nullptr && text->bytes.size() <= varlena::kShortMaxPayload) {
    const std::size_t n = text->bytes.size();
    *out = static_cast<std::byte>(((n + varlena::kShortHeaderSize) << 1) | varlena::kShortFlag);
    if (n != 0) std::memcpy(out + 1, text->bytes.data(), n);
    return out + 1 + n;
  }
  return write_aligned_datum(value, base, out);
}

}  // namespace pelk
