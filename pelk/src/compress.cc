/*
 * Inflates gzip values in caller-sized pieces and packs single buffers with LZ4. One decoder
 * serves many values: reset() starts a value, then read() is called until it returns fewer bytes
 * than asked. The zlib stream and the input not yet handed over stay in the state between calls,
 * so a read resumes in mid-member. The LZ4 functions keep no state.
 */
#include "compress.h"

#include <lz4.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace pelk::compress {
namespace {

// zlib counts in 32-bit units; a longer value is fed in slices.
constexpr std::size_t kMaxSlice = 1u << 30;
// 16 + MAX_WBITS: expect a gzip header and trailer around the deflate data.
constexpr int kGzipWindowBits = 16 + MAX_WBITS;

TextError gzip_error(const z_stream& z, const char* fallback) {
  return TextError("GzipError", z.msg != nullptr ? std::string(z.msg) : std::string(fallback));
}

}  // namespace

bool is_gzip(std::span<const std::byte> bytes) {
  return bytes.size() >= 2 && bytes[0] == std::byte{0x1F} && bytes[1] == std::byte{0x8B};
}

struct GzipDecoder::State {
  // zlib's internal state points back to this z_stream, so its address must not change; keeping
  // State on the heap ensures that.
  z_stream z{};
  std::span<const std::byte> input;  // not yet handed to zlib
  bool ended = false;
};

GzipDecoder::GzipDecoder() : state_(std::make_unique<State>()) {
  if (inflateInit2(&state_->z, kGzipWindowBits) != Z_OK) {
    std::fputs("pelk: out of memory setting up the gzip decoder\n", stderr);
    std::abort();
  }
}

GzipDecoder::~GzipDecoder() { inflateEnd(&state_->z); }

void GzipDecoder::reset(std::span<const std::byte> input) {
  inflateReset(&state_->z);
  // A value abandoned midway leaves unread input here; if it stayed, read() would decode those old
  // bytes before the new value.
  state_->z.avail_in = 0;
  state_->z.next_in = nullptr;
  state_->input = input;
  state_->ended = false;
}

std::expected<std::size_t, TextError> GzipDecoder::read(std::span<std::byte> out) {
  State& s = *state_;
  z_stream& z = s.z;
  std::size_t produced = 0;
  while (produced < out.size() && !s.ended) {
    if (z.avail_in == 0 && !s.input.empty()) {
      const std::size_t n = std::min(s.input.size(), kMaxSlice);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(s.input.data()));
      z.avail_in = static_cast<uInt>(n);
      s.input = s.input.subspan(n);
    }
    const std::size_t room = std::min(out.size() - produced, kMaxSlice);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    z.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&z, Z_NO_FLUSH);
    produced += room - z.avail_out;
    if (rc == Z_STREAM_END) {
      // Another member may follow; anything else after a member is corrupt.
      if (z.avail_in == 0 && s.input.empty()) {
        s.ended = true;
      } else if (inflateReset(&z) != Z_OK) {
        return std::unexpected(gzip_error(z, "cannot restart the gzip decoder"));
      }
      continue;
    }
    // All input used with room left in `out` means the stream broke off before its trailer. If
    // `out` fills exactly, the loop ends first and the truncation shows only on the next read().
    if (rc == Z_BUF_ERROR || (rc == Z_OK && z.avail_in == 0 && s.input.empty() && z.avail_out > 0)) {
      if (z.avail_in == 0 && s.input.empty()) {
        return std::unexpected(TextError("GzipError", "unexpected end of gzip stream"));
      }
      continue;
    }
    if (rc != Z_OK) return std::unexpected(gzip_error(z, "corrupt gzip stream"));
  }
  return produced;
}

std::size_t lz4_bound(std::size_t size) { return static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(size))); }

std::size_t lz4_compress(std::span<const std::byte> in, std::span<std::byte> out) {
  // LZ4 takes int sizes, so a larger `out` is clamped, which only understates the room.
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(out.data()),
                                     static_cast<int>(in.size()), static_cast<int>(std::min<std::size_t>(out.size(), INT_MAX)));
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace pelk::compress
