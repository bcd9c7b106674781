/*
 * Checks bytes for well-formed UTF-8 in one forward walk. valid_utf8 skips eight bytes at a time
 * while they are all ASCII and otherwise asks sequence_length for the one sequence at the cursor.
 * A length of 0 ends the walk with false; any other length moves the cursor on.
 */
#include "data_source/csv/utf8.h"

#include <cstdint>
#include <cstring>

#include "pelk/csv.h"

namespace pelk::csv {
namespace {

constexpr std::uint64_t kHighBits = 0x8080'8080'8080'8080ULL;

[[nodiscard]] inline bool ascii_word(const unsigned char* p) {
  std::uint64_t word;
  // memcpy lets the word be loaded from an address of any alignment.
  std::memcpy(&word, p, sizeof word);
  return (word & kHighBits) == 0;
}

[[nodiscard]] inline bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::size_t sequence_length(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = *p;
  if (c < 0x80) return 1;
  // Lead byte: the sequence length and the allowed range of the second byte
  // (which rules out overlong forms, surrogates and code points above
  // U+10FFFF).
  std::size_t length;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // This must come before p[1] is read: with E2 82 at the end, 2 bytes are left of the 3 needed,
  // so the result is 0.
  if (static_cast<std::size_t>(end - p) < length) return 0;
  if (p[1] < low || p[1] > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (!continuation(p[i])) return 0;
  }
  return length;
}

bool valid_utf8(const char* data, std::size_t size) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  const unsigned char* end = p + size;
  while (p < end) {
    // ascii_word reads 8 bytes, so a shorter tail goes through sequence_length instead.
    if (end - p >= 8 && ascii_word(p)) {
      p += 8;
      continue;
    }
    const std::size_t length = sequence_length(p, end);
    if (length == 0) return false;
    p += length;
  }
  return true;
}

bool valid_utf8(std::string_view bytes) { return valid_utf8(bytes.data(), bytes.size()); }

}  // namespace pelk::csv
