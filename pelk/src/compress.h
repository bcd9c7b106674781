#pragma once
// The two codecs of large objects: a streaming gzip decoder (RFC 1952, zlib)
// for values that arrive compressed, and LZ4 block compression of the pieces
// they are stored in.
#include <cstddef>
#include <expected>
#include <memory>
#include <span>

#include "pelk/error.h"

namespace pelk::compress {

// True when `bytes` start like a gzip member (0x1F 0x8B).
[[nodiscard]] bool is_gzip(std::span<const std::byte> bytes);

// Decodes one gzip value piece by piece, so that no more than one piece of
// the decoded content is in memory at a time. Members that follow one another
// are decoded as one stream, as gunzip does. One decoder is reused for many
// values; it is not thread-safe.
class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Starts on a new value. `input` must stay valid while reading.
  void reset(std::span<const std::byte> input);
  // Fills `out` with the next decoded bytes: all of it unless the content
  // ends first. Returns the count, 0 once the content has ended. Fails on
  // corrupt or truncated input (the error's text says which).
  [[nodiscard]] std::expected<std::size_t, TextError> read(std::span<std::byte> out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The room LZ4 may need for `size` input bytes in the worst case.
[[nodiscard]] std::size_t lz4_bound(std::size_t size);

// Compresses `in` into `out` in the LZ4 block format. Returns the compressed
// size, or 0 when it does not fit `out`. REQUIRES: in.size() < 2^31.
[[nodiscard]] std::size_t lz4_compress(std::span<const std::byte> in, std::span<std::byte> out);

}  // namespace pelk::compress
