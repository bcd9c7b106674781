#pragma once
// The message catalogue: texts looked up by key, with named arguments.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace pelk {

// Returns the text for `key` with every `{name}` replaced by its argument.
// An unknown key yields the key itself, so a missing entry is visible.
[[nodiscard]] std::string catalogue_text(
    std::string_view key, std::initializer_list<std::pair<std::string_view, std::string>> args = {});

}  // namespace pelk
