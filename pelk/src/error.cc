/*
 * Turns errors into text in two forms: message() is a plain sentence, and diagnostic() spells out
 * the kind with its values. error_report follows cause() from one error to the next and joins
 * their messages. debug_quote does the escaping for quoted values, and FieldWriter gathers "name:
 * value" pairs separated by commas.
 */
#include "pelk/error.h"

#include "data_source/csv/utf8.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace pelk {

// An error A caused by B, itself caused by C, gives A, a line "Caused by:", then "  -> B" and "
// -> C" on lines of their own. Without a cause the result is the message alone.
std::string error_report(const ErrorBase& error) {
  std::string out = error.message();
  const ErrorBase* c = error.cause();
  if (c == nullptr) return out;
  out += "\nCaused by:\n  -> ";
  out += c->message();
  for (c = c->cause(); c != nullptr; c = c->cause()) {
    out += "\n  -> ";
    out += c->message();
  }
  return out;
}

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = begin + text.size();
  for (const unsigned char* p = begin; p < end; ++p) {
    const unsigned char ch = *p;
    if (ch >= 0x80) {
      // Text stays text: a byte of no well-formed sequence is shown as \xHH,
      // and a C1 control (U+0080..U+009F, which terminals may obey) as \u{HH}.
      const std::size_t length = csv::sequence_length(p, end);
      if (length == 0) {
        // Just this byte is consumed, and the next one is judged afresh: a cut-off E2 82 at the
        // end comes out as \xe2\x82.
        out += fmt::format("\\x{:02x}", ch);
      } else if (ch == 0xC2 && p[1] < 0xA0) {
        out += fmt::format("\\u{{{:x}}}", p[1]);
        ++p;
      } else {
        out.append(reinterpret_cast<const char*>(p), length);
        // One less than the length, because the loop adds the last step.
        p += length - 1;
      }
      continue;
    }
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (ch < 0x20 || ch == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", ch);
        } else {
          out += static_cast<char>(ch);
        }
    }
  }
  out += '"';
  return out;
}

void FieldWriter::raw(std::string_view name, std::string_view value) {
  if (!text_.empty()) text_ += ", ";
  text_ += name;
  text_ += ": ";
  text_ += value;
  last_value_.assign(value);
}

void FieldWriter::operator()(std::string_view name, std::string_view value) {
  raw(name, debug_quote(value));
}

void FieldWriter::operator()(std::string_view name, const Cause& value) {
  raw(name, value ? value->diagnostic() : std::string("None"));
}

void FieldWriter::operator()(std::string_view name, bool value) {
  raw(name, value ? "true" : "false");
}

std::string shown_value(std::string_view text) {
  if (text.size() <= kShownValueBytes) return std::string(text);
  // text[keep] is the first byte dropped. While it is a continuation byte the cut moves back, so a
  // two-byte character that straddles the limit is dropped whole and one byte less is kept.
  std::size_t keep = kShownValueBytes;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  return fmt::format("{} ... ({} bytes in all)", text.substr(0, keep), text.size());
}

// Has to be called before anything else that may change errno.
IoError IoError::last() { return IoError(errno); }

std::string IoError::message() const {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(errnum_, buf, sizeof buf);
  return std::string(text);
}

std::string IoError::diagnostic() const {
  return fmt::format("Os {{ code: {}, message: {} }}", errnum_, debug_quote(message()));
}

std::string TextError::diagnostic() const {
  return fmt::format("{} {{ message: {} }}", kind_, debug_quote(text_));
}

// Builds the path from the inside out, with no dot in front of an index: "name", then "[2]", then
// "fields" grows from "name" to "[2].name" to "fields[2].name".
void YamlError::prepend_path(std::string_view segment) {
  if (path_.empty()) {
    path_.assign(segment);
  } else if (path_.front() == '[') {
    path_.insert(0, segment);
  } else {
    path_.insert(0, std::string(segment) + ".");
  }
}

std::string YamlError::message() const {
  std::string out;
  if (!path_.empty()) out = path_ + ": ";
  out += text_;
  if (at_) out += fmt::format(" at line {} column {}", at_->line, at_->column);
  return out;
}

std::string YamlError::diagnostic() const {
  FieldWriter w;
  w("message", text_);
  if (!path_.empty()) w("path", path_);
  if (at_) {
    w("line", at_->line);
    w("column", at_->column);
  }
  return "YamlError { " + w.text() + " }";
}

std::string GenericError::diagnostic() const {
  return fmt::format("GenericError {{ message: {} }}", debug_quote(message_));
}

CombinedError::CombinedError(std::vector<GenericError> errors) : errors_(std::move(errors)) {}

void CombinedError::push(GenericError e) { errors_.push_back(std::move(e)); }

std::string CombinedError::message() const {
  if (errors_.empty()) return "No errors are captured";
  std::string out = fmt::format("Captured {} error(s)\n", errors_.size());
  for (std::size_t i = 0; i < errors_.size(); ++i) {
    out += fmt::format("#{}: {}\n", i + 1, errors_[i].message());
  }
  return out;
}

// Several errors have no single cause, so the chain goes on only when there is exactly one. The
// pointer refers into errors_ and does not outlast a push() that reallocates the vector.
const ErrorBase* CombinedError::cause() const {
  return errors_.size() == 1 ? &errors_.front() : nullptr;
}

std::string CombinedError::diagnostic() const {
  std::string out = "CombinedError { errors: [";
  for (std::size_t i = 0; i < errors_.size(); ++i) {
    if (i) out += ", ";
    out += errors_[i].diagnostic();
  }
  return out + "] }";
}

}  // namespace pelk
