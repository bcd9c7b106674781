#pragma once
// Decoding YAML documents into records, on top of yaml-cpp. Both configuration
// files (Tarvo's and Pelk's) and the free large-object OID list use it.
//
// Record rules:
// - A record decodes from a mapping whose keys are its field names, matched
//   exactly. Keys it does not know are skipped with their values, whatever
//   they hold, unless the record denies unknown fields. A known key given
//   twice fails ("duplicate field `k`"). After the mapping, the first missing
//   required field in declaration order fails ("missing field `k`").
// - A record also decodes from a sequence of its field values in declaration
//   order. The sequence may end early only before fields that have a default
//   ("invalid length N, expected struct X with K elements"); optional fields
//   without a default must then be written as null. A longer sequence fails.
// - Optional and defaulted fields take their default when absent or null.
// - Any other node fails with "invalid type: <found>, expected struct X".
//
// Scalars are typed by the YAML 1.2 core schema: a plain `~`, `null` (three
// casings) or empty scalar is null; plain true/false (three casings) are
// booleans (yes/no/on/off are text); plain decimal, 0x and 0o digits are
// integers; plain decimal fractions, .inf and .nan are floats. Quoted and
// block scalars, and scalars tagged !!str, are always text. Text fields
// accept any non-null scalar as written.
//
// Errors are values carrying the position of the offending node; yaml-cpp's
// exceptions never leave this layer.
#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "pelk/error.h"

namespace pelk::yaml {

template <class T>
using Result = std::expected<T, YamlError>;
template <class T>
using DecodeFn = std::function<Result<T>(const YAML::Node&)>;

// Parses text that holds exactly one YAML document. An empty text and a text
// with several documents fail.
[[nodiscard]] Result<YAML::Node> load_one(std::string_view text);

// Parses `text` and decodes its document with `decode`; any exception of
// yaml-cpp becomes a YamlError.
template <class T, class F>
[[nodiscard]] Result<T> decode_text(std::string_view text, F&& decode);

// ---------------------------------------------------------------------------
// Error forms. Each takes the position of `at` (when yaml-cpp knows it).

// What a node holds, as error texts name it: `string "x"`, "integer `5`",
// "floating point `1.5`", "boolean `true`", "unit value", "map", "sequence".
[[nodiscard]] std::string describe(const YAML::Node& node);

[[nodiscard]] std::optional<YamlError::Position> position_of(const YAML::Node& node);
// "invalid type: <describe(at)>, expected <expected>"
[[nodiscard]] YamlError invalid_type(const YAML::Node& at, std::string_view expected);
// "invalid value: <unexpected>, expected <expected>"
[[nodiscard]] YamlError invalid_value(const YAML::Node& at, std::string_view unexpected,
                                      std::string_view expected);
// "invalid length <length>, expected <expected>"
[[nodiscard]] YamlError invalid_length(const YAML::Node& at, std::size_t length, std::string_view expected);
[[nodiscard]] YamlError missing_field(const YAML::Node& at, std::string_view key);
[[nodiscard]] YamlError duplicate_field(const YAML::Node& at, std::string_view key);
// "unknown field `k`, expected `a` or `b`" (or "expected one of `a`, `b`, `c`").
[[nodiscard]] YamlError unknown_field(const YAML::Node& at, std::string_view key,
                                      std::span<const std::string> expected);
// A text of the caller's own, e.g. "Only ASCII characters are allowed".
[[nodiscard]] YamlError custom(const YAML::Node& at, std::string text);

// ---------------------------------------------------------------------------
// Leaf decoders.

[[nodiscard]] Result<bool> decode_bool(const YAML::Node& node);
[[nodiscard]] Result<std::string> decode_string(const YAML::Node& node);
// Exactly one Unicode character (UTF-8), else invalid type expecting "a character".
[[nodiscard]] Result<char32_t> decode_char(const YAML::Node& node);
// An integer in 0..=max; `expected` names the width ("u32", "usize").
[[nodiscard]] Result<std::uint64_t> decode_unsigned(const YAML::Node& node, std::uint64_t max,
                                                    std::string_view expected);

template <class T>
struct Decoder;  // static Result<T> decode(const YAML::Node&)

template <>
struct Decoder<bool> {
  static Result<bool> decode(const YAML::Node& n) { return decode_bool(n); }
};
template <>
struct Decoder<std::string> {
  static Result<std::string> decode(const YAML::Node& n) { return decode_string(n); }
};
template <>
struct Decoder<std::uint32_t> {
  static Result<std::uint32_t> decode(const YAML::Node& n) {
    auto v = decode_unsigned(n, 0xFFFF'FFFFu, "u32");
    if (!v) return std::unexpected(std::move(v.error()));
    return static_cast<std::uint32_t>(*v);
  }
};
// std::size_t is the machine word ("usize"); it is std::uint64_t here.
static_assert(sizeof(std::size_t) == 8);
template <>
struct Decoder<std::size_t> {
  static Result<std::size_t> decode(const YAML::Node& n) {
    return decode_unsigned(n, ~std::uint64_t{0}, "usize");
  }
};

// A sequence of values; an element's error names its index in the path.
template <class T>
[[nodiscard]] Result<std::vector<T>> decode_sequence(const YAML::Node& node, const DecodeFn<T>& element);

template <class T>
struct Decoder<std::vector<T>> {
  static Result<std::vector<T>> decode(const YAML::Node& n) {
    return decode_sequence<T>(n, &Decoder<T>::decode);
  }
};

// ---------------------------------------------------------------------------
// A record: its name and its fields in declaration order. Build it once
// (e.g. as a function-local static) and call decode() for every node.
template <class R>
class Record {
 public:
  explicit Record(std::string_view name) : expecting_("struct " + std::string(name)) {}

  // No default: must be present (and, in a sequence, given).
  template <class T>
  Record& required(std::string_view key, T R::*member,
                   std::type_identity_t<DecodeFn<T>> decode = &Decoder<T>::decode) {
    return add(key, Presence::kRequired, member, std::move(decode));
  }
  // Absent or null leaves the member empty; in a sequence it must be given.
  template <class T>
  Record& optional(std::string_view key, std::optional<T> R::*member,
                   std::type_identity_t<DecodeFn<T>> decode = &Decoder<T>::decode) {
    return add(key, Presence::kOptional, member, std::move(decode));
  }
  // Absent or null keeps the member's value in `R{}`; a sequence may end before it.
  template <class T>
  Record& defaulted(std::string_view key, T R::*member,
                    std::type_identity_t<DecodeFn<T>> decode = &Decoder<T>::decode) {
    return add(key, Presence::kDefaulted, member, std::move(decode));
  }
  template <class T>
  Record& defaulted(std::string_view key, std::optional<T> R::*member,
                    std::type_identity_t<DecodeFn<T>> decode = &Decoder<T>::decode) {
    return add(key, Presence::kDefaulted, member, std::move(decode));
  }
  // Unknown keys fail instead of being skipped.
  Record& deny_unknown_fields() {
    deny_unknown_ = true;
    return *this;
  }

  // "struct X"
  [[nodiscard]] const std::string& expecting() const { return expecting_; }

  [[nodiscard]] Result<R> decode(const YAML::Node& node) const;
  [[nodiscard]] Result<R> operator()(const YAML::Node& node) const { return decode(node); }

 private:
  enum class Presence { kRequired, kOptional, kDefaulted };
  struct Field {
    std::string key;
    Presence presence;
    std::function<std::optional<YamlError>(const YAML::Node&, R&)> assign;
  };

  template <class M, class T>
  Record& add(std::string_view key, Presence presence, M R::*member, DecodeFn<T> decode) {
    fields_.push_back(
        Field{std::string(key), presence,
              [member, decode = std::move(decode)](const YAML::Node& n, R& out) -> std::optional<YamlError> {
                auto v = decode(n);
                if (!v) return std::move(v.error());
                out.*member = std::move(*v);
                return std::nullopt;
              }});
    keys_.push_back(std::string(key));
    return *this;
  }

  [[nodiscard]] std::optional<YamlError> assign(const Field& f, const YAML::Node& value, R& out) const {
    auto e = f.assign(value, out);
    if (e) e->prepend_path(f.key);
    return e;
  }
  [[nodiscard]] Result<R> from_mapping(const YAML::Node& node) const;
  [[nodiscard]] Result<R> from_sequence(const YAML::Node& node) const;
  [[nodiscard]] std::string with_count() const {
    return expecting_ + " with " + std::to_string(fields_.size()) +
           (fields_.size() == 1 ? " element" : " elements");
  }

  std::string expecting_;
  std::vector<Field> fields_;
  std::vector<std::string> keys_;
  bool deny_unknown_ = false;
};

// ---------------------------------------------------------------------------
// Implementation of the templates.

template <class R>
Result<R> Record<R>::decode(const YAML::Node& node) const {
  if (node.IsMap()) return from_mapping(node);
  if (node.IsSequence()) return from_sequence(node);
  return std::unexpected(invalid_type(node, expecting_));
}

template <class R>
Result<R> Record<R>::from_mapping(const YAML::Node& node) const {
  R out{};
  std::vector<bool> seen(fields_.size(), false);
  for (auto it = node.begin(); it != node.end(); ++it) {
    const YAML::Node key = it->first;
    const YAML::Node value = it->second;
    if (!key.IsScalar()) {
      if (deny_unknown_) return std::unexpected(invalid_type(key, "field identifier"));
      continue;
    }
    const std::string& name = key.Scalar();
    std::size_t i = 0;
    while (i < fields_.size() && fields_[i].key != name) ++i;
    if (i == fields_.size()) {
      if (deny_unknown_) return std::unexpected(unknown_field(key, name, keys_));
      continue;
    }
    if (seen[i]) return std::unexpected(duplicate_field(key, name));
    seen[i] = true;
    if (value.IsNull() && fields_[i].presence != Presence::kRequired) continue;
    if (auto e = assign(fields_[i], value, out)) return std::unexpected(std::move(*e));
  }
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (!seen[i] && fields_[i].presence == Presence::kRequired) {
      return std::unexpected(missing_field(node, fields_[i].key));
    }
  }
  return out;
}

template <class R>
Result<R> Record<R>::from_sequence(const YAML::Node& node) const {
  R out{};
  const std::size_t given = node.size();
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (i >= given) {
      if (fields_[i].presence == Presence::kDefaulted) continue;
      return std::unexpected(invalid_length(node, given, with_count()));
    }
    const YAML::Node value = node[i];
    if (value.IsNull() && fields_[i].presence != Presence::kRequired) continue;
    if (auto e = assign(fields_[i], value, out)) return std::unexpected(std::move(*e));
  }
  if (given > fields_.size()) return std::unexpected(invalid_length(node, given, with_count()));
  return out;
}

template <class T>
Result<std::vector<T>> decode_sequence(const YAML::Node& node, const DecodeFn<T>& element) {
  if (!node.IsSequence()) return std::unexpected(invalid_type(node, "a sequence"));
  std::vector<T> out;
  out.reserve(node.size());
  std::size_t i = 0;
  for (auto it = node.begin(); it != node.end(); ++it, ++i) {
    auto v = element(*it);
    if (!v) {
      v.error().prepend_path("[" + std::to_string(i) + "]");
      return std::unexpected(std::move(v.error()));
    }
    out.push_back(std::move(*v));
  }
  return out;
}

namespace detail {
[[nodiscard]] YamlError from_exception(const YAML::Exception& e);
}

template <class T, class F>
Result<T> decode_text(std::string_view text, F&& decode) {
  try {
    auto doc = load_one(text);
    if (!doc) return std::unexpected(std::move(doc.error()));
    return std::forward<F>(decode)(*doc);
  } catch (const YAML::Exception& e) {
    return std::unexpected(detail::from_exception(e));
  }
}

}  // namespace pelk::yaml
