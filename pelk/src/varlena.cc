/*
 * Encodes byte strings as length-prefixed datums and decodes them again. Sizing and writing share
 * one encoder over different sinks, and reading picks the short, long or compressed form from the
 * low bits of the header.
 */
#include "pelk/varlena.h"

#include "datum_encoder.h"
#include "little_endian.h"

namespace pelk::varlena {
namespace {

template <class Sink>
void encode_plain(Sink& sink, std::span<const std::byte> payload) {
  encode_varlena(sink, payload.size(), [&](auto& s) { s.bytes(payload); });
}

}  // namespace

DatumLayout layout(std::size_t payload_size) {
  CountingSink sink;
  // The zero fill stands in for the payload, since only its length affects the layout.
  encode_varlena(sink, payload_size, [&](auto& s) { s.fill(std::byte{0}, payload_size); });
  return sink.layout();
}

std::byte* write(std::byte* out, std::span<const std::byte> payload) {
  WritingSink sink(out);
  encode_plain(sink, payload);
  return sink.position();
}

// The payload returned is a view into the input, which must outlive it. Bytes beyond the datum are
// ignored.
std::optional<Decoded> read(std::span<const std::byte> in) {
  if (in.empty()) return std::nullopt;
  const auto first = std::to_integer<std::uint8_t>(in[0]);
  if (first & kShortFlag) {
    // The length includes the header byte: 0x07 means 3 bytes in total, 2 of them payload.
    const std::uint32_t total = first >> 1;
    if (total == 0 || total > in.size()) return std::nullopt;  // 0x01: external pointer
    return Decoded{.form = Form::Short, .datum_size = total, .payload = in.subspan(1, total - 1)};
  }
  if (in.size() < kLongHeaderSize) return std::nullopt;
  const auto header = load_le<std::uint32_t>(in.data());
  // The upper 30 bits hold the total length, header included, and the low two bits the form.
  const std::uint32_t total = header >> 2;
  if ((header & 0x03) == 0) {
    if (total < kLongHeaderSize || total > in.size()) return std::nullopt;
    return Decoded{.form = Form::Long, .datum_size = total, .payload = in.subspan(4, total - 4)};
  }
  // The minimum length is checked first so that the second header word can be read below.
  if ((header & 0x03) != kCompressedFlag || total < kCompressedHeaderSize || total > in.size()) {
    return std::nullopt;
  }
  const auto tcinfo = load_le<std::uint32_t>(in.data() + kLongHeaderSize);
  return Decoded{.form = Form::Compressed,
                 .datum_size = total,
                 .payload = in.subspan(kCompressedHeaderSize, total - kCompressedHeaderSize),
                 .raw_size = tcinfo & kMaxRawSize,
                 .method = tcinfo >> kMethodShift};
}

}  // namespace pelk::varlena
