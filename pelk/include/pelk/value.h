#pragma once
// PgValue: the parsed value of one non-NULL field, and its datum (the on-disk
// bytes inside a heap tuple).
//
// Text payloads are views into the caller's buffer (the CSV record), so a
// value lives no longer than the record it was parsed from.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "pelk/numeric.h"

namespace pelk {

// Tag order is fixed.
enum class ValueKind : std::uint8_t {
  Bool = 0,
  Varchar = 1,
  SmallInt = 2,
  Integer = 3,
  BigInt = 4,
  SmallSerial = 5,
  Serial = 6,
  BigSerial = 7,
  Oid = 8,
  Real = 9,
  DoublePrecision = 10,
  Numeric = 11,
  NumericPS = 12,
  VarcharN = 13,
  CharN = 14,
  Text = 15,
  Xml = 16,
  Date = 17,
  Timestamp = 18,
  Time = 19,
  TimeTz = 20,
  UUID = 21,
  Bytea = 22,
  ByteaCompressed = 23,
};

// Text or bytes, viewed; `pad` spaces follow the text (CharN padding), so a
// padded value needs no copy.
struct TextPayload {
  std::string_view bytes;
  std::uint32_t pad = 0;
  [[nodiscard]] std::size_t size() const { return bytes.size() + pad; }
};

struct TimeTzPayload {
  std::int64_t micros = 0;  // since midnight, local time of the value
  std::int32_t zone = 0;    // seconds west of UTC
};

using UuidPayload = std::array<std::uint8_t, 16>;

// An LZ4-compressed piece of a large object; see the large-object module.
struct CompressedPayload {
  std::span<const std::byte> data;  // compressed bytes
  std::uint32_t raw_size = 0;       // size before compression
};

struct PgValue {
  ValueKind kind = ValueKind::Bool;
  std::variant<bool, std::int16_t, std::int32_t, std::int64_t, std::uint32_t, float, double, NumericData,
               TextPayload, TimeTzPayload, UuidPayload, CompressedPayload>
      payload;
};

// Display name of a kind ("bool", "varcharN", "time with time zone", ...).
[[nodiscard]] std::string_view display_name(ValueKind kind);

// Diagnostic form: kind name with the payload in parentheses, e.g. `Integer(5)`.
[[nodiscard]] std::string diagnostic(const PgValue& value);

// Size and alignment of a value's datum when stored in line. The size is
// counted in 64 bits, so that a value far beyond what a datum can hold (a
// padded char(n) of gigabytes) still reports its true size.
struct DatumLayout {
  std::uint64_t size = 0;
  std::uint8_t align = 1;
};
[[nodiscard]] DatumLayout datum_layout(const PgValue& value);

// Writes the datum (exactly datum_layout(value).size bytes) at `out`.
// REQUIRES: `out` has room for it.
void write_datum(const PgValue& value, std::byte* out);

// Writes zero bytes from `out` up to the datum's alignment, counted from
// `base`, then the datum; returns the end of the datum. One pass over the
// value, for writers that do not need the size beforehand.
// REQUIRES: `out` >= `base` and has room for the padding and the datum.
std::byte* write_aligned_datum(const PgValue& value, const std::byte* base, std::byte* out);

}  // namespace pelk
