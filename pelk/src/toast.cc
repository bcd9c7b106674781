/*
 * Implements the out-of-line storage of wide values: which values leave the row, the pointer that
 * replaces one, and the chunk rows that carry its bytes. The same size test serves both counting
 * and moving, so reserved ids and moved values agree. Bytes are passed on as views wherever
 * possible.
 */
#include "pelk/toast.h"

#include <algorithm>
#include <cassert>
#include <string_view>
#include <variant>

#include "little_endian.h"
#include "pelk/varlena.h"

namespace pelk::toast {

// With a four-byte header, 5000 moved bytes give va_rawsize 5004 and va_extinfo 5000. The sum must
// fit in 32 bits.
Pointer Pointer::for_data(std::size_t moved_size, std::uint32_t value_id, std::uint32_t toast_relid) {
  // Uncompressed: va_extinfo is the stored size with no method bits, and
  // va_rawsize exceeds it by exactly the header the server rebuilds.
  return {.va_rawsize = static_cast<std::uint32_t>(moved_size + kVarHdrSz),
          .va_extinfo = static_cast<std::uint32_t>(moved_size),
          .va_valueid = value_id,
          .va_toastrelid = toast_relid};
}

// Fields are stored one by one at fixed offsets, little-endian and without padding; out needs room
// for 18 bytes.
void Pointer::encode(std::byte* out) const {
  out[0] = kExternalHeader;
  out[1] = kVartagOnDisk;
  store_le(out + 2, va_rawsize);
  store_le(out + 6, va_extinfo);
  store_le(out + 10, va_valueid);
  store_le(out + 14, va_toastrelid);
}

// The length is tested before the two tag bytes are read. Extra bytes after the pointer are
// ignored.
std::optional<Pointer> Pointer::decode(std::span<const std::byte> in) {
  if (in.size() < kPointerSize || in[0] != kExternalHeader || in[1] != kVartagOnDisk) return std::nullopt;
  return Pointer{.va_rawsize = load_le<std::uint32_t>(in.data() + 2),
                 .va_extinfo = load_le<std::uint32_t>(in.data() + 6),
                 .va_valueid = load_le<std::uint32_t>(in.data() + 10),
                 .va_toastrelid = load_le<std::uint32_t>(in.data() + 14)};
}

// The threshold is inclusive: at 128, a stored size of 128 moves and 127 stays. Compressed bytea
// stays at any size.
bool moves(ValueKind kind, std::uint64_t stored_size, std::size_t threshold) {
  return tuple::is_variable_width(kind) && kind != ValueKind::ByteaCompressed && stored_size >= threshold;
}

bool moves(const tuple::Value& value, std::size_t threshold) {
  return value && moves(value->kind, datum_layout(*value).size, threshold);
}

std::uint32_t count_moving(std::span<const tuple::Value> values, std::size_t threshold) {
  return static_cast<std::uint32_t>(std::count_if(
      values.begin(), values.end(), [&](const tuple::Value& v) { return moves(v, threshold); }));
}

// The result views either the value's own bytes or scratch, so it ends with the value or the next
// change to scratch.
std::span<const std::byte> moved_data(const PgValue& value, std::vector<std::byte>& scratch) {
  if (const auto* text = std::get_if<TextPayload>(&value.payload); text != nullptr && text->pad == 0) {
    return std::as_bytes(std::span(text->bytes));
  }
  // Other values, padded text included, are written out as a full datum first, then stripped of
  // the header.
  scratch.resize(datum_layout(value).size);
  write_datum(value, scratch.data());
  const auto decoded = varlena::read(scratch);
  assert(decoded.has_value() && decoded->form != varlena::Form::Compressed);
  return decoded->payload;
}

void fill_chunk_row(std::span<const std::byte> data, std::uint32_t value_id, std::uint32_t seq,
                    std::span<tuple::Value, kChunkAttributeCount> row) {
  // The start must not lie past the end of data, or the subtraction below wraps. For 2 *
  // kChunkSize + 10 bytes, seq 2 takes the last 10.
  const std::size_t start = std::size_t{seq} * kChunkSize;
  const std::size_t size = std::min(kChunkSize, data.size() - start);
  row[0] = PgValue{.kind = ValueKind::Oid, .payload = value_id};
  row[1] = PgValue{.kind = ValueKind::Integer, .payload = static_cast<std::int32_t>(seq)};
  row[2] = PgValue{.kind = ValueKind::Bytea,
                   .payload = TextPayload{
                       .bytes = std::string_view(reinterpret_cast<const char*>(data.data() + start), size)}};
}

}  // namespace pelk::toast
