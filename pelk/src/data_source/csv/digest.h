#pragma once
// XXH3-128 of a stream of bytes, as the upload ledger records a file's
// content (the same hex form as `xxh128sum`).
#include <xxhash.h>

#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <string>

#include <fmt/format.h>

namespace pelk::csv {

// XXH3-128 over a stream of bytes.
class Digest {
 public:
  Digest() : state_(XXH3_createState()) {
    if (state_) XXH3_128bits_reset(state_.get());
  }
  void update(std::span<const unsigned char> bytes) {
    if (state_) XXH3_128bits_update(state_.get(), bytes.data(), bytes.size());
    bytes_ += bytes.size();
  }
  [[nodiscard]] std::uint64_t bytes() const { return bytes_; }
  // 32 hex digits, most significant first; empty when no state could be had.
  [[nodiscard]] std::string hex() const {
    if (!state_) return {};
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(state_.get()));
    std::string out;
    out.reserve(2 * sizeof canonical.digest);
    for (unsigned char b : canonical.digest) fmt::format_to(std::back_inserter(out), "{:02x}", b);
    return out;
  }

 private:
  struct Free {
    void operator()(XXH3_state_t* s) const { XXH3_freeState(s); }
  };
  std::unique_ptr<XXH3_state_t, Free> state_;
  std::uint64_t bytes_ = 0;
};

}  // namespace pelk::csv
