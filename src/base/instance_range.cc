/*
 * Tests instance ids against a half-open range, words the range for messages and tells what a
 * usable one would be. contains() does not check the range itself, so invalid() has to catch one
 * that holds no id.
 */
#include "base/instance_range.h"

#include <fmt/format.h>

#include "pelk/error.h"

namespace tarvo {

// std::string_view compares through char_traits<char>, which orders bytes as
// unsigned char, exactly as memcmp and the server's C collation do.
bool InstanceRange::contains(std::string_view instance_id) const {
  if (from && instance_id < std::string_view(*from)) return false;
  if (to && instance_id >= std::string_view(*to)) return false;
  return true;
}

std::string InstanceRange::describe() const {
  if (from && to)
    return fmt::format("from {} (inclusive) to {} (exclusive)", pelk::debug_quote(*from),
                       pelk::debug_quote(*to));
  if (from) return fmt::format("from {} (inclusive) up", pelk::debug_quote(*from));
  if (to) return fmt::format("below {}", pelk::debug_quote(*to));
  return "every instance";
}

std::optional<std::string> InstanceRange::invalid() const {
  for (const auto* end : {&from, &to}) {
    if (*end && end->value().find('\0') != std::string::npos) return "instance ids without NUL bytes";
  }
  // Equal ends are refused too: from "m" to "m" would include "m" and exclude it at once, so no id
  // fits.
  if (to && std::string_view(*to) <= std::string_view(from.value_or(""))) {
    return "a range with `from` below `to`";
  }
  return std::nullopt;
}

}  // namespace tarvo
