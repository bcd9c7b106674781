#pragma once
// The shared shape of every error in Pelk and Tarvo.
//
// An error kind is a tagged union of variants (std::variant of small structs).
// Every variant has a fixed name (`kName`), named fields, and a one-line
// message built from its own fields only. A field called `source` holds the
// underlying cause, boxed and type-erased as `Cause`, so that a report can walk
// the chain down to an operating-system or parser error.
//
// A variant struct provides:
//   static constexpr std::string_view kName;
//   std::string message() const;
//   void fields(FieldWriter&) const;   // optional: names and values, in order
//   Cause source;                      // optional: the underlying error
//
// `ErrorKind<Variants...>` turns such a set of variants into a kind with the
// interface of `ErrorBase`: message(), cause(), diagnostic().
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace pelk {

class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  // The error's own text, never its cause's.
  [[nodiscard]] virtual std::string message() const = 0;
  // The underlying error, or nullptr.
  [[nodiscard]] virtual const ErrorBase* cause() const { return nullptr; }
  // Variant name with its fields: `Name { a: 1, b: "x" }`, or just `Name`.
  [[nodiscard]] virtual std::string diagnostic() const = 0;
};

// A boxed cause. Shared so that errors stay cheap to copy; never mutated.
using Cause = std::shared_ptr<const ErrorBase>;

template <class E>
  requires std::is_base_of_v<ErrorBase, std::decay_t<E>>
[[nodiscard]] Cause box(E&& e) {
  return std::make_shared<const std::decay_t<E>>(std::forward<E>(e));
}

// The message, then "\nCaused by:\n" and one "  -> " line per cause. No
// trailing line feed.
[[nodiscard]] std::string error_report(const ErrorBase& error);

// The diagnostic form of a text: in double quotes, with `"` and `\` escaped by
// a backslash and control characters escaped (\n, \r, \t, \0, \u{..}).
[[nodiscard]] std::string debug_quote(std::string_view text);

// A value from outside (a CSV field, say) as an error or a log line keeps it:
// whole up to kShownValueBytes, else its first bytes (never half a UTF-8
// sequence) and " ... (N bytes in all)". Keeps a huge field from turning into
// a huge error, log line or ledger text.
inline constexpr std::size_t kShownValueBytes = 256;
[[nodiscard]] std::string shown_value(std::string_view text);

// Collects `name: value` pairs for a diagnostic form.
class FieldWriter {
 public:
  void operator()(std::string_view name, std::string_view value);  // quoted
  void operator()(std::string_view name, const std::string& value) {
    (*this)(name, std::string_view(value));
  }
  void operator()(std::string_view name, const char* value) {
    (*this)(name, std::string_view(value));
  }
  void operator()(std::string_view name, const Cause& value);
  void operator()(std::string_view name, bool value);
  template <class T>
    requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
  void operator()(std::string_view name, T value) {
    raw(name, std::to_string(value));
  }
  template <class T>
  void operator()(std::string_view name, const std::optional<T>& value) {
    if (value) {
      FieldWriter inner;
      inner(name, *value);
      raw(name, "Some(" + inner.last_value_ + ")");
    } else {
      raw(name, "None");
    }
  }
  template <class T>
  void operator()(std::string_view name, const std::vector<T>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
      FieldWriter inner;
      inner(name, values[i]);
      if (i) out += ", ";
      out += inner.last_value_;
    }
    raw(name, out + "]");
  }
  // A value already in diagnostic form.
  void raw(std::string_view name, std::string_view value);

  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::string last_value_;
};

namespace detail {
template <class V>
concept HasSource = requires(const V& v) {
  { v.source } -> std::convertible_to<const Cause&>;
};
template <class V>
concept HasFields = requires(const V& v, FieldWriter& w) { v.fields(w); };

template <class V>
std::string variant_diagnostic(const V& v) {
  std::string out(V::kName);
  if constexpr (HasFields<V>) {
    FieldWriter w;
    v.fields(w);
    if (!w.text().empty()) out += " { " + w.text() + " }";
  }
  return out;
}
}  // namespace detail

// An error kind made of the given variant structs.
template <class... Variants>
class ErrorKind : public ErrorBase {
 public:
  using Variant = std::variant<Variants...>;

  template <class V>
    requires(std::is_same_v<std::decay_t<V>, Variants> || ...)
  ErrorKind(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT: implicit by design

  [[nodiscard]] const Variant& variant() const { return v_; }
  template <class V>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<V>(v_);
  }
  template <class V>
  [[nodiscard]] const V* get_if() const {
    return std::get_if<V>(&v_);
  }
  [[nodiscard]] std::string_view name() const {
    return std::visit([](const auto& v) { return std::string_view(std::decay_t<decltype(v)>::kName); }, v_);
  }

  [[nodiscard]] std::string message() const override {
    return std::visit([](const auto& v) { return v.message(); }, v_);
  }
  [[nodiscard]] const ErrorBase* cause() const override {
    return std::visit(
        [](const auto& v) -> const ErrorBase* {
          if constexpr (detail::HasSource<std::decay_t<decltype(v)>>) {
            return v.source.get();
          } else {
            return nullptr;
          }
        },
        v_);
  }
  [[nodiscard]] std::string diagnostic() const override {
    return std::visit([](const auto& v) { return detail::variant_diagnostic(v); }, v_);
  }

 private:
  Variant v_;
};

// ---------------------------------------------------------------------------
// Leaf causes shared by every module.

// An operating-system error: its message is the system's own text.
class IoError final : public ErrorBase {
 public:
  explicit IoError(int errnum) : errnum_(errnum) {}
  // From the current errno.
  [[nodiscard]] static IoError last();
  [[nodiscard]] int errnum() const { return errnum_; }
  [[nodiscard]] std::string message() const override;
  [[nodiscard]] std::string diagnostic() const override;

 private:
  int errnum_;
};

// A cause that is a third-party library's text (a YAML reader, a number
// reader, the PostgreSQL client, ...): message only, optional position.
class TextError final : public ErrorBase {
 public:
  explicit TextError(std::string kind, std::string text) : kind_(std::move(kind)), text_(std::move(text)) {}
  [[nodiscard]] std::string message() const override { return text_; }
  [[nodiscard]] std::string diagnostic() const override;
  [[nodiscard]] const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
  std::string text_;
};

// An error of the YAML reader or of decoding a document into records. The
// message is the path of the offending field (when known), the text, and the
// node's position: `output.oid: invalid type: string "x", expected u32 at line 3 column 8`.
class YamlError final : public ErrorBase {
 public:
  struct Position {
    std::uint64_t line = 0;    // 1-based
    std::uint64_t column = 0;  // 1-based
    friend bool operator==(const Position&, const Position&) = default;
  };
  explicit YamlError(std::string text, std::optional<Position> at = std::nullopt)
      : text_(std::move(text)), at_(at) {}
  // The text without path and position: "missing field `oid`".
  [[nodiscard]] const std::string& text() const { return text_; }
  // Dotted path of the field the error concerns, e.g. `table.fields.a`; empty at the top.
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] const std::optional<Position>& position() const { return at_; }
  // Puts a field name (or an index written as `[i]`) in front of the path.
  void prepend_path(std::string_view segment);
  [[nodiscard]] std::string message() const override;
  [[nodiscard]] std::string diagnostic() const override;

 private:
  std::string text_;
  std::string path_;
  std::optional<Position> at_;
};

// A free-text error; its message is the text itself. `origin`, when given,
// is the error the text was rendered from: never shown, kept so that a caller
// can still look into it (an operating-system error number, say).
class GenericError final : public ErrorBase {
 public:
  explicit GenericError(std::string message, Cause origin = nullptr)
      : message_(std::move(message)), origin_(std::move(origin)) {}
  // The text of error_report(error), with the error as its origin.
  template <class E>
    requires std::is_base_of_v<ErrorBase, std::decay_t<E>>
  [[nodiscard]] static GenericError rendered(E&& error) {
    std::string text = error_report(error);
    return GenericError(std::move(text), box(std::forward<E>(error)));
  }
  [[nodiscard]] std::string message() const override { return message_; }
  [[nodiscard]] std::string diagnostic() const override;
  [[nodiscard]] const ErrorBase* origin() const { return origin_.get(); }

 private:
  std::string message_;
  Cause origin_;
};

// Several collected errors. Has a cause only when it holds exactly one entry.
class CombinedError final : public ErrorBase {
 public:
  CombinedError() = default;
  explicit CombinedError(std::vector<GenericError> errors);
  void push(GenericError e);
  [[nodiscard]] bool empty() const { return errors_.empty(); }
  [[nodiscard]] std::size_t size() const { return errors_.size(); }
  [[nodiscard]] const std::vector<GenericError>& errors() const { return errors_; }
  [[nodiscard]] std::string message() const override;
  [[nodiscard]] const ErrorBase* cause() const override;
  [[nodiscard]] std::string diagnostic() const override;

 private:
  std::vector<GenericError> errors_;
};

}  // namespace pelk
