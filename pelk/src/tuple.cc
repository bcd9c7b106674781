#include "pelk/tuple.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <variant>

#include "hot_datum.h"
#include "little_endian.h"
#include "pelk/page.h"
#include "pelk/toast.h"
#include "pelk/varlena.h"

namespace pelk::tuple {
namespace {

// REQUIRES: `a` is a power of two.
constexpr std::size_t align_up(std::size_t n, std::size_t a) { return (n + a - 1) & ~(a - 1); }

// Zeroes the alignment gap [from, to), which is shorter than 8 bytes, without
// a call into the C library.
inline void zero_gap(std::byte* from, std::size_t size) {
  constexpr std::uint32_t kZero = 0;
  if (size & 4) from = store_le(from, kZero);
  if (size & 2) from = store_le(from, static_cast<std::uint16_t>(kZero));
  if (size & 1) *from = std::byte{0};
}

// Bytes of the varlena header in front of a plain variable-width datum of
// `size` bytes.
std::size_t varlena_header_size(std::size_t size) {
  return size <= varlena::kShortMaxDatum ? varlena::kShortHeaderSize : varlena::kLongHeaderSize;
}

// The alignment walk over the data area, shared by the size computation and
// the writer of tuples with values out of line, so that the two cannot
// disagree (the plain writer pads each datum by the same rule as it writes it). Calls
// `f(value, offset, datum layout, moved)` for every non-NULL value with the
// offset of its first byte from the start of the data area, and returns the
// data length. With `toast`, the values it selects take an unaligned pointer.
template <class F>
std::size_t walk(std::span<const Value> values, const Toasting* toast, F&& f) {
  std::size_t offset = 0;
  for (const Value& value : values) {
    if (!value) continue;
    const DatumLayout datum = hot_layout(*value);
    if (toast != nullptr && toast::moves(value->kind, datum.size, toast->threshold)) {
      f(*value, offset, datum, true);
      offset += toast::kPointerSize;
      continue;
    }
    offset = align_up(offset, datum.align);
    f(*value, offset, datum, false);
    offset += datum.size;
  }
  return offset;
}

void write_header(const Layout& layout, std::span<const Value> values, std::byte* out) {
  Header{.t_infomask2 = layout.natts, .t_infomask = layout.t_infomask, .t_hoff = layout.t_hoff}.encode(out);
  if (!layout.has_nulls()) {
    out[kTBits] = std::byte{0};  // t_hoff is 24: one byte of padding
    return;
  }
  std::memset(out + kTBits, 0, layout.t_hoff - kTBits);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i]) out[kTBits + i / 8] |= std::byte{static_cast<std::uint8_t>(1u << (i % 8))};
  }
}

// The bytes a value's text form shows: at most the first kShownBytes of its
// raw form, and the raw form's full length.
constexpr std::size_t kShownBytes = 20;
struct RawPrefix {
  std::uint64_t size = 0;
  std::size_t shown = 0;
  std::array<std::uint8_t, kShownBytes> bytes{};
};

RawPrefix prefix_of(std::span<const std::byte> raw) {
  RawPrefix out{.size = raw.size(), .shown = std::min(raw.size(), kShownBytes)};
  for (std::size_t b = 0; b < out.shown; ++b) out.bytes[b] = std::to_integer<std::uint8_t>(raw[b]);
  return out;
}

// The raw form of a value: the bytes of a fixed-width datum, the numeric
// payload, the text or bytes of the other variable-width kinds. Text is read
// where it lies (a padded char(n) may be far larger than any datum); only the
// small datums are encoded into `scratch`.
RawPrefix raw_prefix(const PgValue& value, std::vector<std::byte>& scratch) {
  if (const auto* text = std::get_if<TextPayload>(&value.payload)) {
    RawPrefix out{.size = text->size(),
                  .shown = static_cast<std::size_t>(std::min<std::uint64_t>(text->size(), kShownBytes))};
    for (std::size_t b = 0; b < out.shown; ++b) {
      out.bytes[b] = b < text->bytes.size() ? static_cast<std::uint8_t>(text->bytes[b]) : std::uint8_t{' '};
    }
    return out;
  }
  if (const auto* compressed = std::get_if<CompressedPayload>(&value.payload))
    return prefix_of(compressed->data);
  scratch.resize(datum_layout(value).size);
  write_datum(value, scratch.data());
  if (!is_variable_width(value.kind)) return prefix_of(scratch);
  const auto decoded = varlena::read(scratch);
  assert(decoded.has_value());
  return prefix_of(decoded->payload);
}

}  // namespace

void Header::encode(std::byte* out) const {
  store_le(out + kTXmin, t_xmin);
  store_le(out + kTXmax, t_xmax);
  store_le(out + kTCid, t_cid);
  store_le(out + kTCtid, t_ctid_bi_hi);
  store_le(out + kTCtid + 2, t_ctid_bi_lo);
  store_le(out + kTCtid + 4, t_ctid_posid);
  store_le(out + kTInfomask2, t_infomask2);
  store_le(out + kTInfomask, t_infomask);
  out[kTHoff] = std::byte{t_hoff};
}

Header Header::decode(const std::byte* in) {
  return {.t_xmin = load_le<std::uint32_t>(in + kTXmin),
          .t_xmax = load_le<std::uint32_t>(in + kTXmax),
          .t_cid = load_le<std::uint32_t>(in + kTCid),
          .t_ctid_bi_hi = load_le<std::uint16_t>(in + kTCtid),
          .t_ctid_bi_lo = load_le<std::uint16_t>(in + kTCtid + 2),
          .t_ctid_posid = load_le<std::uint16_t>(in + kTCtid + 4),
          .t_infomask2 = load_le<std::uint16_t>(in + kTInfomask2),
          .t_infomask = load_le<std::uint16_t>(in + kTInfomask),
          .t_hoff = std::to_integer<std::uint8_t>(in[kTHoff])};
}

bool is_variable_width(ValueKind kind) {
  switch (kind) {
    case ValueKind::Varchar:
    case ValueKind::Numeric:
    case ValueKind::NumericPS:
    case ValueKind::VarcharN:
    case ValueKind::CharN:
    case ValueKind::Text:
    case ValueKind::Xml:
    case ValueKind::Bytea:
    case ValueKind::ByteaCompressed:
      return true;
    default:
      return false;
  }
}

std::uint64_t full_size(const PgValue& value) {
  // Text-like values, the common case on the hot path, without a pass
  // through the datum encoder.
  if (const auto* text = std::get_if<TextPayload>(&value.payload)) {
    const std::uint64_t n = text->size();
    return n <= varlena::kShortMaxPayload ? n + varlena::kShortHeaderSize : n + varlena::kLongHeaderSize;
  }
  return datum_layout(value).size;
}

Layout layout(std::span<const Value> values, std::uint16_t natts, const Toasting* toast) {
  bool var_width = false;
  bool external = false;
  bool nulls = false;
  Layout out{.natts = natts};
  if (toast == nullptr) {
    // walk() without values out of line, in one pass with the flags.
    std::size_t offset = 0;
    for (const Value& value : values) {
      if (!value) {
        nulls = true;
        continue;
      }
      const DatumLayout datum = hot_layout(*value);
      offset = align_up(offset, datum.align) + datum.size;
      var_width |= is_variable_width(value->kind);
    }
    out.data_length = offset;
  } else {
    out.data_length = walk(values, toast, [&](const PgValue& value, std::size_t, DatumLayout, bool moved) {
      var_width = var_width || is_variable_width(value.kind);
      external = external || moved;
    });
    for (const Value& value : values) nulls = nulls || !value;
  }
  out.t_infomask = kBaseInfomask | (var_width ? kHeapHasVarWidth : 0) | (nulls ? kHeapHasNull : 0) |
                   (external ? kHeapHasExternal : 0);
  const std::size_t bitmap = nulls ? (values.size() + 7) / 8 : 0;
  out.t_hoff = static_cast<std::uint8_t>(page::maxalign(kHeaderSize + bitmap));
  return out;
}

void write(std::span<const Value> values, const Layout& layout, const Toasting* toast, std::byte* out) {
  write_header(layout, values, out);
  std::byte* data = out + layout.t_hoff;
  if (toast == nullptr) {
    // Nothing moves out of line, so no datum's size is needed before it is
    // written: one pass, each datum padding itself to its alignment.
    std::byte* end = data;
    for (const Value& value : values) {
      if (value) end = hot_write(*value, data, end);
    }
    assert(static_cast<std::size_t>(end - data) == layout.data_length);
    return;
  }
  std::size_t end = 0;
  std::uint32_t value_id = toast != nullptr ? toast->first_value_id : 0;
  const std::size_t length =
      walk(values, toast, [&](const PgValue& value, std::size_t offset, DatumLayout datum, bool moved) {
        assert(offset - end < page::kMaxAlign);
        zero_gap(data + end, offset - end);
        if (moved) {
          const std::size_t moved_size = datum.size - varlena_header_size(datum.size);
          toast::Pointer::for_data(moved_size, value_id++, toast->toast_relid).encode(data + offset);
          end = offset + toast::kPointerSize;
        } else {
          write_datum(value, data + offset);
          end = offset + datum.size;
        }
      });
  assert(length == layout.data_length && length == end);
  (void)length;
}

std::string display(std::span<const Value> values) {
  std::string out = "{\n";
  std::vector<std::byte> scratch;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!values[i]) {
      out += "\tNULL\n";
      continue;
    }
    const PgValue& value = *values[i];
    const RawPrefix raw = raw_prefix(value, scratch);
    out += "\t field #" + std::to_string(i) + ", ";
    out += display_name(value.kind);
    out += ", " + std::to_string(raw.size) + " bytes: [";
    for (std::size_t b = 0; b < raw.shown; ++b) {
      out += std::to_string(raw.bytes[b]);
      if (b + 1 < raw.size) out += ", ";
    }
    out += raw.size <= kShownBytes ? "]\n" : "... ]\n";
  }
  return out + "}\n";
}

}  // namespace pelk::tuple
