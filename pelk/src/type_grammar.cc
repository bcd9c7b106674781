// The column type grammar: `type blanks [nullable]` followed by nothing but
// whitespace. Keywords match without regard to ASCII letter case; "blanks" is
// any run of spaces and tabs. The type alternatives are tried in a fixed
// order and the first that matches wins, even if a later one would match more
// of the text (so `int 4` is `int` followed by left-over text).
#include <fmt/format.h>

#include <array>
#include <optional>

#include "pelk/errors.h"
#include "pelk/types.h"

namespace pelk {
namespace {

// A cursor over the type text; every parser takes it by value and returns the
// advanced cursor on success.
using Input = std::string_view;

bool starts_with_no_case(Input in, std::string_view word) {
  if (in.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = in[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

Input skip_blanks(Input in) {
  while (!in.empty() && (in.front() == ' ' || in.front() == '\t')) in.remove_prefix(1);
  return in;
}

// Unsigned decimal digits (at least one, nothing else) that fit in `max`.
std::optional<std::uint32_t> whole_number(std::string_view digits, std::uint32_t max) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > max) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// Splits off a leading run of digits.
std::string_view take_digits(Input& in) {
  std::size_t n = 0;
  while (n < in.size() && in[n] >= '0' && in[n] <= '9') ++n;
  const std::string_view digits = in.substr(0, n);
  in.remove_prefix(n);
  return digits;
}

// `(content)` up to the first closing parenthesis. Absent when the text does
// not start with an opening parenthesis or has no closing one.
struct ParamList {
  std::string_view content;
  Input rest;
};
std::optional<ParamList> param_list(Input in) {
  if (in.empty() || in.front() != '(') return std::nullopt;
  const std::size_t close = in.find(')');
  if (close == Input::npos) return std::nullopt;
  return ParamList{in.substr(1, close - 1), in.substr(close + 1)};
}

// numeric content: blanks precision blanks [, blanks scale] blanks
std::optional<PgType> numeric_params(Input c) {
  constexpr std::uint32_t kMax = 0xFFFF'FFFFu;
  c = skip_blanks(c);
  const auto precision = whole_number(take_digits(c), kMax);
  if (!precision) return std::nullopt;
  c = skip_blanks(c);
  std::uint32_t scale = 0;
  if (!c.empty() && c.front() == ',') {
    c = skip_blanks(c.substr(1));
    const auto s = whole_number(take_digits(c), kMax);
    if (!s) return std::nullopt;
    scale = *s;
    c = skip_blanks(c);
  }
  if (!c.empty()) return std::nullopt;
  return PgType::numeric(*precision, scale);
}

// varchar/char content: blanks then the digits of n >= 1, nothing else.
// `too_long` is set when the content has that form but n is above the
// server's limit.
std::optional<std::uint32_t> length_param(Input c, bool& too_long) {
  c = skip_blanks(c);
  const auto n = whole_number(c, kMaxCharLength);
  if (!n) {
    too_long = !c.empty() && c.find_first_not_of("0123456789") == Input::npos;
    return std::nullopt;
  }
  if (*n == 0) return std::nullopt;
  return n;
}

// float content: the digits of p (fits 8 bits), 1..=53
std::optional<PgType> float_param(Input c) {
  const auto p = whole_number(c, 0xFF);
  if (!p || *p < 1 || *p > 53) return std::nullopt;
  return PgType::simple(*p <= 24 ? PgKind::Real : PgKind::DoublePrecision);
}

// `"..."` with \" for a double quote; any other backslash, or an empty pair
// of quotes, is not a quoted format.
struct QuotedFormat {
  std::string format;
  Input rest;
};
std::optional<QuotedFormat> quoted_format(Input in) {
  if (in.empty() || in.front() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '"') {
      if (out.empty()) return std::nullopt;
      return QuotedFormat{std::move(out), in.substr(i + 1)};
    }
    if (c == '\\') {
      if (i + 1 >= in.size() || in[i + 1] != '"') return std::nullopt;
      out += '"';
      ++i;
    } else {
      out += c;
    }
  }
  return std::nullopt;
}

// What follows a keyword.
enum class Shape {
  kPlain,    // nothing
  kDated,    // blanks, optional quoted format
  kNumeric,  // blanks, optional (precision[, scale])
  kFloat,    // blanks, optional (p)
  kVarchar,  // blanks, optional (n)
  kChar,     // blanks, optional (n); n = 1 without
};

struct Alternative {
  std::string_view keyword;  // lower case
  PgKind kind;
  Shape shape;
};

// In the order they are tried.
constexpr std::array kAlternatives{
    Alternative{"uuid", PgKind::UUID, Shape::kPlain},
    Alternative{"boolean", PgKind::Bool, Shape::kPlain},
    Alternative{"bool", PgKind::Bool, Shape::kPlain},
    Alternative{"oid", PgKind::Oid, Shape::kPlain},
    Alternative{"date", PgKind::Date, Shape::kDated},
    Alternative{"numeric", PgKind::Numeric, Shape::kNumeric},
    Alternative{"decimal", PgKind::Numeric, Shape::kNumeric},
    Alternative{"dec", PgKind::Numeric, Shape::kNumeric},
    Alternative{"bytea", PgKind::Bytea, Shape::kPlain},
    Alternative{"xml", PgKind::Xml, Shape::kPlain},
    Alternative{"bigint", PgKind::BigInt, Shape::kPlain},
    Alternative{"int8", PgKind::BigInt, Shape::kPlain},
    Alternative{"smallint", PgKind::SmallInt, Shape::kPlain},
    Alternative{"int2", PgKind::SmallInt, Shape::kPlain},
    Alternative{"integer", PgKind::Integer, Shape::kPlain},
    Alternative{"int4", PgKind::Integer, Shape::kPlain},
    Alternative{"int", PgKind::Integer, Shape::kPlain},
    Alternative{"bigserial", PgKind::BigSerial, Shape::kPlain},
    Alternative{"serial8", PgKind::BigSerial, Shape::kPlain},
    Alternative{"smallserial", PgKind::SmallSerial, Shape::kPlain},
    Alternative{"serial2", PgKind::SmallSerial, Shape::kPlain},
    Alternative{"serial4", PgKind::Serial, Shape::kPlain},
    Alternative{"serial", PgKind::Serial, Shape::kPlain},
    Alternative{"real", PgKind::Real, Shape::kPlain},
    Alternative{"float4", PgKind::Real, Shape::kPlain},
    Alternative{"float8", PgKind::DoublePrecision, Shape::kPlain},
    Alternative{"double precision", PgKind::DoublePrecision, Shape::kPlain},
    Alternative{"float", PgKind::DoublePrecision, Shape::kFloat},
    Alternative{"varchar", PgKind::Varchar, Shape::kVarchar},
    Alternative{"character varying", PgKind::Varchar, Shape::kVarchar},
    Alternative{"character", PgKind::CharN, Shape::kChar},
    Alternative{"char", PgKind::CharN, Shape::kChar},
    Alternative{"text", PgKind::Text, Shape::kPlain},
    Alternative{"timestamp", PgKind::Timestamp, Shape::kDated},
    Alternative{"time with time zone", PgKind::TimeTz, Shape::kDated},
    Alternative{"time without time zone", PgKind::Time, Shape::kDated},
    Alternative{"time", PgKind::Time, Shape::kDated},
};

std::string_view default_format(PgKind kind) {
  switch (kind) {
    case PgKind::Date:
      return kDefaultDateFormat;
    case PgKind::Timestamp:
      return kDefaultTimestampFormat;
    case PgKind::TimeTz:
      return kDefaultTimeTzFormat;
    default:
      return kDefaultTimeFormat;
  }
}

struct Matched {
  PgType type;
  Input rest;
};

// Why an alternative failed, beyond "does not match".
enum class Refusal : std::uint8_t { kNone, kLengthOverLimit };

// The part after the keyword. Fails only when a parameter list is present but
// malformed (or, setting `refusal`, names a length the server refuses); an
// absent list or format gives the kind's default.
std::optional<Matched> after_keyword(const Alternative& alt, Input in, Refusal& refusal) {
  if (alt.shape == Shape::kPlain) return Matched{PgType::simple(alt.kind), in};
  in = skip_blanks(in);
  if (alt.shape == Shape::kDated) {
    if (auto q = quoted_format(in)) return Matched{PgType::dated(alt.kind, std::move(q->format)), q->rest};
    return Matched{PgType::dated(alt.kind, std::string(default_format(alt.kind))), in};
  }
  const auto list = param_list(in);
  if (!list) {
    if (alt.shape == Shape::kChar) return Matched{PgType::char_n(1), in};
    return Matched{PgType::simple(alt.kind), in};
  }
  std::optional<PgType> type;
  bool too_long = false;
  switch (alt.shape) {
    case Shape::kNumeric:
      type = numeric_params(list->content);
      break;
    case Shape::kFloat:
      type = float_param(list->content);
      break;
    case Shape::kVarchar:
      if (auto n = length_param(list->content, too_long)) type = PgType::varchar_n(*n);
      break;
    case Shape::kChar:
      if (auto n = length_param(list->content, too_long)) type = PgType::char_n(*n);
      break;
    default:
      break;
  }
  if (too_long) refusal = Refusal::kLengthOverLimit;
  if (!type) return std::nullopt;
  return Matched{std::move(*type), list->rest};
}

// The first alternative that matches. A length over the server's limit is
// not a mismatch but a refusal: it ends the search, so that the reason names
// the length rather than whatever a later, shorter keyword leaves over.
std::optional<Matched> pg_type(Input in, Refusal& refusal) {
  for (const Alternative& alt : kAlternatives) {
    if (!starts_with_no_case(in, alt.keyword)) continue;
    auto m = after_keyword(alt, in.substr(alt.keyword.size()), refusal);
    if (m || refusal != Refusal::kNone) return m;
  }
  return std::nullopt;
}

// Unicode White_Space, for trimming what is left after the marker.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the UTF-8 sequence starting with `lead` (1 for stray bytes).
std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// The code point of the well-formed sequence at `s[i]`, or nullopt.
std::optional<char32_t> code_point_at(std::string_view s, std::size_t i, std::size_t len) {
  if (i + len > s.size()) return std::nullopt;
  const auto lead = static_cast<unsigned char>(s[i]);
  if (len == 1) return lead < 0x80 ? std::optional<char32_t>(lead) : std::nullopt;
  if (lead < 0xC2 || lead > 0xF4) return std::nullopt;
  char32_t cp = lead & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len]) return std::nullopt;
  return cp;
}

std::string_view trim_unicode_space(std::string_view s) {
  // Leading.
  while (!s.empty()) {
    const std::size_t len = utf8_length(static_cast<unsigned char>(s[0]));
    const auto cp = code_point_at(s, 0, len);
    if (!cp || !is_unicode_space(*cp)) break;
    s.remove_prefix(len);
  }
  // Trailing: step back over continuation bytes to the start of the last character.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    const std::size_t len = s.size() - start;
    if (utf8_length(static_cast<unsigned char>(s[start])) != len) break;
    const auto cp = code_point_at(s, start, len);
    if (!cp || !is_unicode_space(*cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

constexpr std::string_view kMarker = "[nullable]";

types::Error refuse(std::string_view text, std::string reason) {
  return types::Error(types::PgTypeParse{.value = std::string(text), .error = std::move(reason)});
}

}  // namespace

std::expected<ParsedType, types::Error> parse_type(std::string_view text) {
  Refusal refusal = Refusal::kNone;
  auto matched = pg_type(text, refusal);
  if (refusal == Refusal::kLengthOverLimit) {
    return std::unexpected(refuse(
        text,
        fmt::format("Failed to parse PG Type: the length of char(n) and varchar(n) is at most {}, in {}",
                    kMaxCharLength, debug_quote(text))));
  }
  if (!matched) {
    return std::unexpected(
        refuse(text, fmt::format("Failed to parse PG Type: no column type matches {}", debug_quote(text))));
  }
  Input rest = skip_blanks(matched->rest);
  bool not_null = true;
  // A `[` after the type starts the marker; anything else there is left over.
  if (!rest.empty() && rest.front() == '[') {
    if (!starts_with_no_case(rest, kMarker)) {
      return std::unexpected(refuse(
          text,
          fmt::format("Failed to parse type nullability: expected \"[nullable]\" at {}", debug_quote(rest))));
    }
    not_null = false;
    rest.remove_prefix(kMarker.size());
  }
  const std::string_view extra = trim_unicode_space(rest);
  if (!extra.empty()) {
    return std::unexpected(
        refuse(text, fmt::format("Failed to parse PG Type: unexpected extra excharacters {}", extra)));
  }
  return ParsedType{std::move(matched->type), not_null};
}

}  // namespace pelk
