/*
 * Builds a message from a fixed table of texts, replacing each {name} placeholder with the value
 * given for it.
 */
#include "pelk/messages.h"

#include <array>

namespace pelk {
namespace {

struct Entry {
  std::string_view key;
  std::string_view text;
};

constexpr std::array kCatalogue{
    Entry{"checksum_mismatch_err",
          "page verification failed, calculated checksum {calculated} but expected {contains}"},
    Entry{"new_page_reached", "page is new (upper offset is 0); it has no checksum"},
    Entry{"unexpected_err", "unexpected error while verifying the page"},
};

}  // namespace

std::string catalogue_text(std::string_view key,
                           std::initializer_list<std::pair<std::string_view, std::string>> args) {
  // A key not in the table serves as the text itself.
  std::string text(key);
  for (const Entry& e : kCatalogue) {
    if (e.key == key) {
      text.assign(e.text);
      break;
    }
  }
  for (const auto& [name, value] : args) {
    const std::string placeholder = "{" + std::string(name) + "}";
    // The search resumes behind the inserted value, so a value that contains its own placeholder
    // is not expanded again, which would never end.
    for (auto pos = text.find(placeholder); pos != std::string::npos;
         pos = text.find(placeholder, pos + value.size())) {
      text.replace(pos, placeholder.size(), value);
    }
  }
  return text;
}

}  // namespace pelk
