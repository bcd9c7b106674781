// Fuzz target for the field parser and the datum writer.
//
// Input: byte 0 chooses the column kind (low 5 bits, tag modulo 23), whether the field was
// quoted and whether the column is nullable; byte 1 the length of char(n) and
// varchar(n), or precision and scale, or one of a few date/time formats; the
// rest is the field text, used only when it is valid UTF-8 (the CSV reader
// guarantees that). Checks:
// - the result does not depend on anything but the inputs (two calls agree);
// - a value's datum is written in exactly datum_layout().size bytes (the
//   buffer is allocated to that size, so AddressSanitizer sees any overrun)
//   and its diagnostic form can be built;
// - text payloads view the field; char(n) is padded to n characters and
//   varchar(n) holds at most n;
// - an error names the column.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "pelk/field.h"

namespace {

using namespace pelk;

void check(bool ok) {
  if (!ok) std::abort();
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      n = 1, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 2, cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 3, cp = b & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

PgType column_type(std::uint8_t kind_byte, std::uint8_t param) {
  const auto kind = static_cast<PgKind>((kind_byte & 0x1F) % 23);
  static const char* const kFormats[] = {
      "%Y-%m-%d", "%d.%m.%Y %H:%M", "%s%.f",       "%Y-%m-%dT%H:%M:%S%.f%z",
      "%H:%M:%S", "%H:%M:%S%:z",    "%j %y %I %p", "%F %T%.3f",
      "%c",       "%G-W%V-%u %r",   "%x %X%z %Z",  "%Y %U %w %W %u"};
  switch (kind) {
    case PgKind::NumericPS:
      return PgType::numeric(param % 20, param / 20 % 13);
    case PgKind::VarcharN:
      return PgType::varchar_n(1 + param % 16);
    case PgKind::CharN:
      return PgType::char_n(1 + param % 16);
    case PgKind::Date:
    case PgKind::Timestamp:
    case PgKind::Time:
    case PgKind::TimeTz: {
      std::string format;
      if (param % 2 == 0) {
        format = kind == PgKind::Date        ? std::string(kDefaultDateFormat)
                 : kind == PgKind::Timestamp ? std::string(kDefaultTimestampFormat)
                 : kind == PgKind::Time      ? std::string(kDefaultTimeFormat)
                                             : std::string(kDefaultTimeTzFormat);
      } else {
        format = kFormats[param / 2 % std::size(kFormats)];
      }
      return PgType::dated(kind, format);
    }
    default:
      return PgType::simple(kind);
  }
}

std::string describe(const std::expected<std::optional<PgValue>, ParseError>& r) {
  if (!r) return "error: " + r.error().diagnostic();
  return *r ? diagnostic(**r) : "NULL";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  if (!valid_utf8(text)) return 0;
  const FieldDescription column{
      .name = "col", .type = column_type(data[0], data[1]), .not_null = (data[0] & 0x40) != 0};
  const bool quoted = (data[0] & 0x80) != 0;

  const auto result = parse_field(text, quoted, column);
  check(describe(result) == describe(parse_field(text, quoted, column)));
  if (!result) {
    if (const auto* pfv = result.error().get_if<ParseFieldValue>()) {
      check(pfv->field == "col" && pfv->source != nullptr);
    } else {
      check(result.error().get_if<UnexpectedNull>()->column_name == "col");
      check(text.empty());
    }
    return 0;
  }
  if (!*result) {
    check(text.empty() && !column.not_null);
    return 0;
  }
  const PgValue& value = **result;
  const DatumLayout layout = datum_layout(value);
  auto buffer = std::make_unique<std::byte[]>(layout.size);
  write_datum(value, buffer.get());
  check(!diagnostic(value).empty());
  if (const auto* t = std::get_if<TextPayload>(&value.payload)) {
    check(t->bytes.data() == text.data() && t->bytes.size() == text.size());
    if (column.type.kind == PgKind::CharN) check(count_chars(text) + t->pad == column.type.length);
    if (column.type.kind == PgKind::VarcharN) check(count_chars(text) <= column.type.length && t->pad == 0);
  }
  return 0;
}
