#pragma once
// Field parsing: the text of one CSV field becomes NULL or the PgValue its
// column prescribes. The CSV validation pass and the page workers both call
// it, for every field, and get the same answer.
#include <expected>
#include <optional>
#include <string_view>

#include "pelk/errors.h"
#include "pelk/types.h"
#include "pelk/value.h"

namespace pelk {

// Parses `text` (valid UTF-8, as the CSV reader hands it out; `quoted` tells
// whether the field was written in quotes) for `column`.
//
// Returns NULL (an empty optional) for an empty field in a nullable column,
// the value, or a ParseError naming the column: UnexpectedNull for an empty
// field in a not-null column, ParseFieldValue holding a types::Error for
// anything else.
//
// Text payloads of the value view `text`: the value lives no longer than the
// field's bytes. Pure and stateless: any thread may call it. Allocates nothing
// on success, except for numerics of more than 45 significant digits.
[[nodiscard]] std::expected<std::optional<PgValue>, ParseError> parse_field(std::string_view text,
                                                                            bool quoted,
                                                                            const FieldDescription& column);
// The common kinds alone (text, varchar, bigint, integer, double precision,
// timestamp in the default format), without an error value: true when the
// value was read into `out`; false, with `out` untouched, when the field is
// another kind, an empty text or not valid.
[[nodiscard]] bool parse_common_field(std::string_view text, const FieldDescription& column,
                                      std::optional<PgValue>& out);
// Every kind, with the errors described above.
[[nodiscard]] std::expected<void, ParseError> parse_any_field(std::string_view text, bool quoted,
                                                            const FieldDescription& column,
                                                            std::optional<PgValue>& out);
// parse_field, built in place in `out` (nullopt for NULL), which a row reuses
// from record to record: no value is moved. After a failure `out` holds what
// it held before. Inline, so that the common kinds cost a loop over many
// fields no error value.
[[nodiscard]] inline std::expected<void, ParseError> parse_field_into(std::string_view text, bool quoted,
                                                                    const FieldDescription& column,
                                                                    std::optional<PgValue>& out) {
  if (parse_common_field(text, column, out)) return {};
  return parse_any_field(text, quoted, column, out);
}

}  // namespace pelk
