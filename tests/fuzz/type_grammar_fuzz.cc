// Fuzz target for the column type grammar.
//
// Input: the type text. Checks, for every text:
// - parsing is deterministic and never reads past the text (the text is
//   copied into a buffer of exactly its size);
// - a refusal is PgTypeParse with the text as `value`, the message
//   `Cannot parse: "<text>"` and one of the three reason prefixes;
// - an accepted text starts with a type keyword (any letter case), never with
//   whitespace, and its SQL name parses back to the same kind and parameters,
//   not null; with " [nullable]" appended the SQL name parses as nullable.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "pelk/errors.h"
#include "pelk/types.h"

namespace {

using namespace pelk;

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::array<std::string_view, 3> kReasons = {
    "Failed to parse PG Type: ",
    "Failed to parse type nullability: ",
    "Failed to parse PG Type: unexpected extra excharacters ",
};

// The first letters every accepted text can start with (the keywords' initials).
bool starts_like_a_keyword(std::string_view text) {
  if (text.empty()) return false;
  const char c = static_cast<char>(text[0] | 0x20);
  return std::string_view("ubodnxisrfvct").find(c) != std::string_view::npos;
}

bool same_type_ignoring_format(const PgType& a, const PgType& b) {
  return a.kind == b.kind && a.precision == b.precision && a.scale == b.scale && a.length == b.length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto copy = std::make_unique<char[]>(size);
  for (std::size_t i = 0; i < size; ++i) copy[i] = static_cast<char>(data[i]);
  const std::string_view text(copy.get(), size);

  const auto parsed = parse_type(text);
  const auto again = parse_type(text);
  check(parsed.has_value() == again.has_value());

  if (!parsed) {
    const auto* e = parsed.error().get_if<types::PgTypeParse>();
    check(e != nullptr);
    check(e->value == text);
    check(parsed.error().message() == "Cannot parse: \"" + std::string(text) + "\"");
    bool known_reason = false;
    for (auto r : kReasons) known_reason = known_reason || e->error.starts_with(r);
    check(known_reason);
    return 0;
  }
  check(parsed->type == again->type && parsed->not_null == again->not_null);
  check(starts_like_a_keyword(text));

  const std::string sql = sql_name(parsed->type);
  const auto back = parse_type(sql);
  check(back.has_value() && back->not_null && same_type_ignoring_format(back->type, parsed->type));
  const auto nullable = parse_type(sql + " [nullable]");
  check(nullable.has_value() && !nullable->not_null &&
        same_type_ignoring_format(nullable->type, parsed->type));
  return 0;
}
