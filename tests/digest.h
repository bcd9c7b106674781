#pragma once
// The content digest Tarvo records for a file (XXH3-128, 32 lower-case hex
// digits, most significant first), computed independently for tests.
#include <string>

#include <fmt/format.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace test_support {

inline std::string xxh3_128_hex(const std::string& bytes) {
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, XXH3_128bits(bytes.data(), bytes.size()));
  std::string out;
  for (unsigned char b : canonical.digest) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace test_support
