#pragma once
// The instances one node of a sharded archive takes: instance ids from `from`
// (inclusive) to `to` (exclusive), either end open, compared byte by byte as
// the server compares text in the C collation (the coordinator's partition
// bounds compare the same way). A file of another instance is refused before
// a chunk is drawn.
#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

struct InstanceRange {
  std::optional<std::string> from;  // inclusive; none: no lower end
  std::optional<std::string> to;    // exclusive; none: no upper end

  // Byte order (unsigned), a prefix before its extensions: "a" < "a\0" < "ab".
  [[nodiscard]] bool contains(std::string_view instance_id) const;
  // For messages: `from "a" (inclusive) to "m" (exclusive)`, `from "a"
  // (inclusive) up`, `below "m"`, `every instance`; ids in debug quotes.
  [[nodiscard]] std::string describe() const;
  // What a usable range would be, when this one is not (empty, or with a NUL
  // byte, which the server's text cannot hold); nullopt when it is usable.
  [[nodiscard]] std::optional<std::string> invalid() const;

  friend bool operator==(const InstanceRange&, const InstanceRange&) = default;
};

}  // namespace tarvo
