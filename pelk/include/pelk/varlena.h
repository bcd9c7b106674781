#pragma once
// Variable-length datums (the server's varlena): a length header, then the
// payload. No terminating zero, nothing escaped. Text, bytea and numeric
// values are stored this way.
//
// 1-byte header (varattrib_1b), payload below 127 bytes, alignment 1:
//
//   byte 0                    1                          total
//   +---------------------------+------------------------+
//   | va_header                 | va_data[total - 1]     |
//   +---------------------------+------------------------+
//   va_header = (total << 1) | 0x01: bit 0 set marks the 1-byte form, bits
//   1-7 hold the total size 1..127 (header included). 0x01 alone (total 0)
//   would be an external TOAST pointer, so it is never written here.
//
// 4-byte header (varattrib_4b.va_4byte), payload of 127 bytes or more,
// alignment 4:
//
//   byte 0        4                           total
//   +-------------+---------------------------+
//   | va_header   | va_data[total - 4]        |
//   +-------------+---------------------------+
//   va_header = total << 2, u32 little-endian: the two lowest bits 00,
//   total < 2^30 (header included).
//
// 4-byte header, inline compressed (varattrib_4b.va_compressed), alignment 4;
// used only for compressed pieces of large objects:
//
//   byte 0        4             8                           total
//   +-------------+-------------+---------------------------+
//   | va_header   | va_tcinfo   | va_data (compressed)      |
//   +-------------+-------------+---------------------------+
//   va_header = (total << 2) | 0x02, u32 little-endian
//   va_tcinfo = raw size (bits 0-29) | method << 30; method 1 = LZ4
//               (TOAST_LZ4_COMPRESSION_ID)
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "pelk/value.h"

namespace pelk::varlena {

inline constexpr std::uint32_t kShortHeaderSize = 1;
inline constexpr std::uint32_t kLongHeaderSize = 4;
inline constexpr std::uint32_t kTcinfoSize = 4;
inline constexpr std::uint32_t kCompressedHeaderSize = kLongHeaderSize + kTcinfoSize;
static_assert(kCompressedHeaderSize == 8);

inline constexpr std::uint32_t kShortMaxDatum = 0x7F;  // VARATT_SHORT_MAX
inline constexpr std::uint32_t kShortMaxPayload = kShortMaxDatum - kShortHeaderSize;
static_assert(kShortMaxPayload == 126);
inline constexpr std::uint32_t kMaxDatumSize = (1u << 30) - 1;  // VARSIZE_4B holds 30 bits
inline constexpr std::uint32_t kMaxRawSize = (1u << 30) - 1;    // VARLENA_EXTSIZE_MASK

inline constexpr std::uint8_t kShortFlag = 0x01;        // bit 0 of a 1-byte header
inline constexpr std::uint32_t kCompressedFlag = 0x02;  // bits 00/10 of a 4-byte header
inline constexpr std::uint32_t kLz4Method = 1;          // TOAST_LZ4_COMPRESSION_ID
inline constexpr std::uint32_t kMethodShift = 30;       // VARLENA_EXTSIZE_BITS

enum class Form : std::uint8_t { Short, Long, Compressed };

// The header a datum would get. `datum_size` is exact for any payload; only
// sizes up to kMaxDatumSize can be written.
struct Header {
  Form form = Form::Short;
  std::uint32_t header_size = 0;
  std::uint64_t datum_size = 0;  // header included
  std::uint8_t align = 1;
};

// Whether a datum of `datum_size` bytes (header included) can be encoded.
[[nodiscard]] constexpr bool fits(std::uint64_t datum_size) { return datum_size <= kMaxDatumSize; }

// The header for a plain payload of `payload_size` bytes.
[[nodiscard]] constexpr Header header_for(std::uint64_t payload_size) {
  if (payload_size <= kShortMaxPayload)
    return {Form::Short, kShortHeaderSize, payload_size + kShortHeaderSize, 1};
  return {Form::Long, kLongHeaderSize, payload_size + kLongHeaderSize, 4};
}

// The header of an inline-compressed datum with `compressed_size` bytes of
// compressed data (va_tcinfo counts as header).
[[nodiscard]] constexpr Header compressed_header_for(std::uint64_t compressed_size) {
  return {Form::Compressed, kCompressedHeaderSize, compressed_size + kCompressedHeaderSize, 4};
}

// Size and alignment of the datum of a plain payload.
[[nodiscard]] DatumLayout layout(std::size_t payload_size);

// Writes header and payload; returns the position after the datum.
// REQUIRES: `out` has room for layout(payload.size()).size bytes, and that
// size fits().
std::byte* write(std::byte* out, std::span<const std::byte> payload);

// A datum read back (for checks and tests).
struct Decoded {
  Form form = Form::Short;
  std::uint32_t datum_size = 0;
  std::span<const std::byte> payload;  // compressed data for Form::Compressed
  std::uint32_t raw_size = 0;          // Form::Compressed only
  std::uint32_t method = 0;            // Form::Compressed only
};
// Reads the datum at the start of `in`. Returns nullopt for a malformed or
// truncated datum, and for external TOAST pointers.
[[nodiscard]] std::optional<Decoded> read(std::span<const std::byte> in);

}  // namespace pelk::varlena
