#pragma once
// One encoder, two sinks: every datum is produced by a template over a sink,
// run once with CountingSink to get its size and alignment and once with
// WritingSink to put its bytes down. Size and bytes therefore cannot disagree.
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>

#include "little_endian.h"
#include "pelk/value.h"
#include "pelk/varlena.h"

namespace pelk {

class CountingSink {
 public:
  // The datum's alignment; declared before its first byte.
  void align(std::uint8_t a) { align_ = a; }
  void u8(std::uint8_t) { size_ += 1; }
  void le16(std::uint16_t) { size_ += 2; }
  void le32(std::uint32_t) { size_ += 4; }
  void le64(std::uint64_t) { size_ += 8; }
  void bytes(std::span<const std::byte> b) { size_ += b.size(); }
  void bytes(std::string_view s) { size_ += s.size(); }
  void fill(std::byte, std::uint64_t n) { size_ += n; }

  [[nodiscard]] std::uint64_t size() const { return size_; }
  [[nodiscard]] DatumLayout layout() const { return {.size = size_, .align = align_}; }

 private:
  std::uint64_t size_ = 0;
  std::uint8_t align_ = 1;
};

class WritingSink {
 public:
  explicit WritingSink(std::byte* out) : out_(out) {}
  void align(std::uint8_t) {}
  void u8(std::uint8_t v) { *out_++ = static_cast<std::byte>(v); }
  void le16(std::uint16_t v) { out_ = store_le(out_, v); }
  void le32(std::uint32_t v) { out_ = store_le(out_, v); }
  void le64(std::uint64_t v) { out_ = store_le(out_, v); }
  void bytes(std::span<const std::byte> b) {
    if (!b.empty()) std::memcpy(out_, b.data(), b.size());
    out_ += b.size();
  }
  void bytes(std::string_view s) {
    if (!s.empty()) std::memcpy(out_, s.data(), s.size());
    out_ += s.size();
  }
  void fill(std::byte b, std::size_t n) {
    if (n == 0) return;  // the common case (no CharN padding): no call
    std::memset(out_, static_cast<int>(b), n);
    out_ += n;
  }
  [[nodiscard]] std::byte* position() const { return out_; }
  // Zero bytes of an alignment gap (below 8), without a call into the C
  // library.
  void zero_gap(std::size_t n) {
    assert(n < 8);
    if (n & 4) out_ = store_le(out_, std::uint32_t{0});
    if (n & 2) out_ = store_le(out_, std::uint16_t{0});
    if (n & 1) *out_++ = std::byte{0};
  }

 private:
  std::byte* out_;
};

// A WritingSink that puts down the zero padding in front of the datum itself,
// counting the alignment from `base`.
class AligningSink : public WritingSink {
 public:
  AligningSink(const std::byte* base, std::byte* out) : WritingSink(out), base_(base) {}
  void align(std::uint8_t a) {
    const auto at = static_cast<std::size_t>(position() - base_);
    zero_gap(((at + a - 1) & ~std::size_t{a - 1u}) - at);
  }

 private:
  const std::byte* base_;
};

// A varlena datum: the header for `payload_size`, then what `payload(sink)`
// writes, which must be exactly `payload_size` bytes. Counting works for any
// size; writing requires a datum that varlena::fits().
template <class Sink, class Payload>
void encode_varlena(Sink& sink, std::uint64_t payload_size, Payload&& payload) {
  const varlena::Header h = varlena::header_for(payload_size);
  sink.align(h.align);
  if (h.form == varlena::Form::Short) {
    sink.u8(static_cast<std::uint8_t>((h.datum_size << 1) | varlena::kShortFlag));
  } else {
    if constexpr (std::is_same_v<Sink, WritingSink>) assert(varlena::fits(h.datum_size));
    sink.le32(static_cast<std::uint32_t>(h.datum_size << 2));
  }
  payload(sink);
}

// An inline-compressed varlena: header, va_tcinfo, compressed bytes.
template <class Sink>
void encode_compressed_varlena(Sink& sink, std::span<const std::byte> compressed, std::uint32_t raw_size) {
  const varlena::Header h = varlena::compressed_header_for(compressed.size());
  assert(raw_size <= varlena::kMaxRawSize);
  sink.align(h.align);
  sink.le32(static_cast<std::uint32_t>(h.datum_size << 2) | varlena::kCompressedFlag);
  sink.le32(raw_size | (varlena::kLz4Method << varlena::kMethodShift));
  sink.bytes(compressed);
}

}  // namespace pelk
