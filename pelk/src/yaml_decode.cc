/*
 * Parses a text that must hold exactly one YAML document and reads booleans, strings, characters
 * and unsigned integers out of its scalar nodes. load_one comes first and yields the node tree
 * that the decoders take. decode_bool and decode_unsigned rely on classify, which resolves a
 * scalar by the core-schema patterns. When a node does not fit, the error builders put its
 * description and its position into a YamlError. The functions share no state, but the kind that
 * classify returns is a promise about the scalar's text that its callers use without checking
 * again.
 */
#include "pelk/yaml_decode.h"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>

#include <sstream>

namespace pelk::yaml {
namespace {

std::optional<YamlError::Position> position_of(const YAML::Mark& m) {
  if (m.is_null() || m.line < 0 || m.column < 0) return std::nullopt;
  return YamlError::Position{std::uint64_t(m.line) + 1, std::uint64_t(m.column) + 1};
}

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool all_of(std::string_view s, bool (*pred)(char)) {
  // An empty run of digits fails, which keeps a bare "0x", "0o", "+" or "-" from passing as an
  // integer.
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

bool is_core_bool(std::string_view s) {
  return s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE";
}

// A core-schema integer: [-+]?[0-9]+ | 0o[0-7]+ | 0x[0-9a-fA-F]+
struct CoreInt {
  bool negative = false;
  bool overflow = false;  // more than 64 bits of magnitude
  std::uint64_t magnitude = 0;
};

// Returns nullopt only when the text is not an integer at all. One that is too large still comes
// back, with overflow set, so that callers can report a number out of range and not a string. A
// sign goes with decimal digits only: "-0x10" loses its sign, and "0x10" then fails the digit
// test.
std::optional<CoreInt> parse_core_int(std::string_view s) {
  unsigned base = 10;
  CoreInt out;
  if (s.starts_with("0x") && all_of(s.substr(2), is_hex)) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.starts_with("0o") && all_of(s.substr(2), is_oct)) {
    base = 8;
    s.remove_prefix(2);
  } else {
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
      out.negative = s.front() == '-';
      s.remove_prefix(1);
    }
    if (!all_of(s, is_digit)) return std::nullopt;
  }
  for (char c : s) {
    // Setting bit 0x20 lowers a letter, so 'F' and 'f' both give 15. The pattern tests above leave
    // no character that is not a digit of the base.
    const unsigned d = is_digit(c) ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
    // Tests before multiplying, since unsigned arithmetic wraps silently. In base 10 the limit for
    // d = 5 is 1844674407370955161, so 18446744073709551615 still fits; for d = 6 the limit is one
    // lower and the same prefix overflows. After that the magnitude is meaningless and only the
    // flag counts.
    if (out.magnitude > (~std::uint64_t{0} - d) / base) out.overflow = true;
    out.magnitude = out.magnitude * base + d;
  }
  // "-0" becomes plain zero, which decode_unsigned then accepts. The overflow test matters because
  // a wrapped magnitude can also be 0, as for -18446744073709551616, which has to stay negative.
  if (out.magnitude == 0 && !out.overflow) out.negative = false;
  return out;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? | [-+]?\.(inf|Inf|INF) | \.(nan|NaN|NAN)
bool is_core_float(std::string_view s) {
  // Tested before the sign is removed, because the pattern allows a sign on infinity but not here:
  // "-.inf" is a float, "-.nan" is not.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  std::size_t i = 0;
  // Moves the shared index past a run of digits and returns the length of the run, so 0 means that
  // none were found.
  auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    return i - from;
  };
  const std::size_t whole = digits();
  std::size_t fraction = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    fraction = digits();
    // "5." and ".5" each have digits on one side and pass; a lone "." has none and fails.
    if (whole == 0 && fraction == 0) return false;
  } else if (whole == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (digits() == 0) return false;
  }
  // Anything left over, as in "1.5x", makes the text a string. Plain integers such as "12" also
  // get here and pass.
  return i == s.size();
}

enum class ScalarKind { kNull, kBool, kInt, kFloat, kString };

// The order of the tests decides the kind. Integers must be tried before floats, because the float
// pattern accepts "12" too. An integer of more than 64 bits still counts as kInt.
ScalarKind classify(const YAML::Node& node) {
  if (node.IsNull()) return ScalarKind::kNull;
  // "!" marks quoted and block scalars; "?" plain ones.
  if (node.Tag() == "!" || node.Tag() == kStrTag) return ScalarKind::kString;
  const std::string& s = node.Scalar();
  if (is_core_bool(s)) return ScalarKind::kBool;
  if (parse_core_int(s)) return ScalarKind::kInt;
  if (is_core_float(s)) return ScalarKind::kFloat;
  return ScalarKind::kString;
}

// Decodes one UTF-8 sequence at the front of `s`; nullopt when malformed.
std::optional<std::pair<char32_t, std::size_t>> utf8_front(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return std::pair{char32_t(b0), std::size_t{1}};
  std::size_t len = 0;
  char32_t cp = 0;
  // The smallest code point that needs a sequence of this length; a lower result means an overlong
  // encoding.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (s.size() < len) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: E2 82 AC starts with 0x2, becomes 0x82 and ends as
    // 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms (C0 80 decodes to 0, below 0x80), values past the end of Unicode, and
  // the surrogates, which are not characters.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return std::pair{cp, len};
}

std::string expected_list(std::span<const std::string> keys) {
  if (keys.empty()) return "there are no fields";
  if (keys.size() == 1) return fmt::format("expected `{}`", keys[0]);
  if (keys.size() == 2) return fmt::format("expected `{}` or `{}`", keys[0], keys[1]);
  std::string out = "expected one of ";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", keys[i]);
  }
  return out;
}

}  // namespace

std::optional<YamlError::Position> position_of(const YAML::Node& node) {
  // yaml-cpp throws when asked for the mark of an invalid node, such as a failed lookup in a const
  // node, so this test has to come first.
  if (!node.IsDefined()) return std::nullopt;
  return position_of(node.Mark());
}

namespace detail {
// Takes msg and not what(), whose text already includes the line and column that the error carries
// separately.
YamlError from_exception(const YAML::Exception& e) { return YamlError(e.msg, position_of(e.mark)); }
}  // namespace detail

namespace {

// Records where each document starts; the parse itself builds nothing.
class DocumentStarts final : public YAML::EventHandler {
 public:
  std::vector<YAML::Mark> starts;
  void OnDocumentStart(const YAML::Mark& mark) override { starts.push_back(mark); }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
  }
  void OnMapEnd() override {}
};

}  // namespace

// Reads the text twice: a first pass over parser events counts the documents, and only a text with
// exactly one is then loaded into nodes.
Result<YAML::Node> load_one(std::string_view text) {
  const std::string owned(text);
  // yaml-cpp's own LoadAll never ends on some inputs (a stray "," at the top
  // level yields empty documents without consuming anything), so documents
  // are counted here, stopping at the second one or when a document starts
  // where the previous one did.
  DocumentStarts docs;
  try {
    std::istringstream in(owned);
    YAML::Parser parser(in);
    while (docs.starts.size() < 2 && parser.HandleNextDocument(docs)) {
      const auto& s = docs.starts;
      // Two starts at the same offset mean that the parser consumed nothing in between, so the
      // character there is the one it cannot get past. The offset may also equal the length of the
      // text, hence the bounds test before substr.
      if (s.size() == 2 && s[0].pos == s[1].pos) {
        const auto at = static_cast<std::size_t>(s[1].pos);
        const std::string what = at < owned.size() ? debug_quote(owned.substr(at, 1)) : "end of input";
        return std::unexpected(YamlError("unexpected " + what, position_of(s[1])));
      }
    }
  } catch (const YAML::Exception& e) {
    return std::unexpected(detail::from_exception(e));
  }
  // YAML::Load would return a null node for empty input; here that is an error.
  if (docs.starts.empty()) return std::unexpected(YamlError("EOF while parsing a value"));
  // YAML::Load would read the first document and silently ignore the others.
  if (docs.starts.size() > 1) {
    return std::unexpected(
        YamlError("deserializing from YAML containing more than one document is not supported",
                  position_of(docs.starts[1])));
  }
  try {
    return YAML::Load(owned);
  } catch (const YAML::Exception& e) {
    return std::unexpected(detail::from_exception(e));
  }
}

// Words a node for the "invalid type" and "invalid value" messages. Booleans and integers are
// normalised, so 0x1F reads as integer `31` and TRUE as boolean `true`; floats keep their source
// spelling.
std::string describe(const YAML::Node& node) {
  if (node.IsMap()) return "map";
  if (node.IsSequence()) return "sequence";
  if (!node.IsScalar()) return "unit value";
  const std::string& s = node.Scalar();
  switch (classify(node)) {
    case ScalarKind::kNull:
      return "unit value";
    case ScalarKind::kBool:
      // The first letter is enough, since classify lets only the six core spellings through as
      // kBool.
      return fmt::format("boolean `{}`", s[0] == 't' || s[0] == 'T' ? "true" : "false");
    case ScalarKind::kInt: {
      const CoreInt v = *parse_core_int(s);
      // The magnitude has wrapped in this case, so the source text is shown instead.
      if (v.overflow) return fmt::format("integer `{}`", s);
      return fmt::format("integer `{}{}`", v.negative ? "-" : "", v.magnitude);
    }
    case ScalarKind::kFloat:
      return fmt::format("floating point `{}`", s);
    case ScalarKind::kString:
      break;
  }
  return "string " + debug_quote(s);
}

YamlError invalid_type(const YAML::Node& at, std::string_view expected) {
  return YamlError(fmt::format("invalid type: {}, expected {}", describe(at), expected), position_of(at));
}

// For a node of the right type whose value is out of bounds; the caller words the offending value
// itself.
YamlError invalid_value(const YAML::Node& at, std::string_view unexpected, std::string_view expected) {
  return YamlError(fmt::format("invalid value: {}, expected {}", unexpected, expected), position_of(at));
}

YamlError invalid_length(const YAML::Node& at, std::size_t length, std::string_view expected) {
  return YamlError(fmt::format("invalid length {}, expected {}", length, expected), position_of(at));
}

YamlError missing_field(const YAML::Node& at, std::string_view key) {
  return YamlError(fmt::format("missing field `{}`", key), position_of(at));
}

YamlError duplicate_field(const YAML::Node& at, std::string_view key) {
  return YamlError(fmt::format("duplicate field `{}`", key), position_of(at));
}

YamlError unknown_field(const YAML::Node& at, std::string_view key, std::span<const std::string> expected) {
  return YamlError(fmt::format("unknown field `{}`, {}", key, expected_list(expected)), position_of(at));
}

YamlError custom(const YAML::Node& at, std::string text) {
  return YamlError(std::move(text), position_of(at));
}

Result<bool> decode_bool(const YAML::Node& node) {
  if (node.IsScalar() && classify(node) == ScalarKind::kBool) {
    const char c = node.Scalar()[0];
    return c == 't' || c == 'T';
  }
  return std::unexpected(invalid_type(node, "a boolean"));
}

Result<std::string> decode_string(const YAML::Node& node) {
  // Takes the text of any scalar without classifying it, so a plain 12 decodes as "12". A null
  // node is not a scalar and is refused.
  if (node.IsScalar()) return node.Scalar();
  return std::unexpected(invalid_type(node, "a string"));
}

Result<char32_t> decode_char(const YAML::Node& node) {
  if (node.IsScalar()) {
    const auto ch = utf8_front(node.Scalar());
    // The sequence must span the whole scalar, so empty text, two characters, or a letter followed
    // by a combining accent all fail.
    if (ch && ch->second == node.Scalar().size()) return ch->first;
  }
  return std::unexpected(invalid_type(node, "a character"));
}

Result<std::uint64_t> decode_unsigned(const YAML::Node& node, std::uint64_t max, std::string_view expected) {
  if (!node.IsScalar() || classify(node) != ScalarKind::kInt) {
    return std::unexpected(invalid_type(node, expected));
  }
  // classify answers kInt only when parse_core_int gave a value, so the optional is never empty
  // here.
  const CoreInt v = *parse_core_int(node.Scalar());
  // With max 255, "0x100" is an integer and fails here as an invalid value, integer `256`, while
  // "abc" has already failed above as an invalid type.
  if (v.negative || v.overflow || v.magnitude > max) {
    return std::unexpected(invalid_value(node, describe(node), expected));
  }
  return v.magnitude;
}

}  // namespace pelk::yaml
