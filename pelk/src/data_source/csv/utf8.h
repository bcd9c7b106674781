#pragma once
// UTF-8 validation of record bytes. ASCII runs go 8 bytes at a time.
#include <cstddef>

namespace pelk::csv {

// True when the bytes are well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
[[nodiscard]] bool valid_utf8(const char* data, std::size_t size);
// The length of the well-formed sequence at p (1 for ASCII), or 0 when the
// bytes from p are not one. REQUIRES: p < end.
[[nodiscard]] std::size_t sequence_length(const unsigned char* p, const unsigned char* end);

}  // namespace pelk::csv
