#pragma once
// The binary COPY data source: rows as the server sends them with
// `COPY ... TO STDOUT (FORMAT binary)`, values already typed, so a load of
// rows the server holds parses no text.
//
// The stream (every number in network byte order, big-endian):
//
//   0            11        15               19
//   +------------+---------+----------------+------------------+
//   | signature  | flags   | extension len  | extension bytes  |
//   +------------+---------+----------------+------------------+
//   signature  "PGCOPY\n\377\r\n\0"
//   flags      int32; bit 16: every tuple carries its OID (refused); the
//              other bits 16..31 are critical (refused when set)
//   then per tuple: int16 field count (-1: the trailer, the end), and per
//   field an int32 length (-1: NULL) followed by that many bytes of the
//   type's binary send form.
//
// A tuple becomes a csv::CsvRecord so that the page workers take it as any
// record: a field's bytes are its send form; NULL is an unquoted empty field
// and every value is "quoted" (an empty text stays a value), as in CSV.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pelk/csv.h"
#include "pelk/error.h"
#include "pelk/types.h"
#include "pelk/value.h"

namespace pelk::copy_binary {

inline constexpr std::string_view kSignature{"PGCOPY\n\377\r\n\0", 11};
inline constexpr std::size_t kHeaderSize = 11 + 4 + 4;
inline constexpr std::uint32_t kFlagOids = 0x0001'0000;       // bit 16
inline constexpr std::uint32_t kCriticalFlags = 0xFFFF'0000;  // bits 16..31

// A stream that is not the binary COPY format, ends early, or holds a value
// whose send form does not fit its column.
class FormatError final : public ErrorBase {
 public:
  explicit FormatError(std::string text) : text_(std::move(text)) {}
  [[nodiscard]] std::string message() const override { return text_; }
  [[nodiscard]] std::string diagnostic() const override { return "CopyFormat { " + debug_quote(text_) + " }"; }

 private:
  std::string text_;
};

// The next piece of the stream (any size, never empty), or nullopt at its
// end, or the text of a failure to read it.
using Pull = std::function<std::expected<std::optional<std::span<const char>>, std::string>()>;

// Reads tuples of `columns` fields from a stream pulled piece by piece.
// Single-threaded (the loader's reading thread).
class Reader {
 public:
  Reader(Pull pull, std::size_t columns) : pull_(std::move(pull)), columns_(columns) {}

  // From now on the tuples must come in ascending order (ties allowed) of
  // field `column`, an 8-byte signed integer in every tuple (timestamp,
  // bigint): a stream that breaks the order is refused, so that a load that
  // must be in that order never ends as one that is not.
  // REQUIRES: column < columns.
  void require_ascending(std::size_t column) { ascending_ = column; }

  // The next tuple into `record` (see above); false after the trailer.
  // FormatError for a stream that is not a binary COPY of `columns` fields,
  // breaks the order asked for, or a failure of `pull` (its text).
  [[nodiscard]] std::expected<bool, FormatError> read(csv::CsvRecord& record);
  [[nodiscard]] std::uint64_t tuples() const { return tuples_; }

 private:
  // Makes `n` bytes available from offset_. False at the end of the stream.
  [[nodiscard]] std::expected<bool, FormatError> fill(std::size_t n);
  [[nodiscard]] std::expected<void, FormatError> read_header();
  [[nodiscard]] std::uint32_t take32();
  [[nodiscard]] std::uint16_t take16();
  [[nodiscard]] std::expected<void, FormatError> check_order(std::string_view field);

  Pull pull_;
  std::size_t columns_;
  std::string buffer_;
  std::size_t offset_ = 0;
  bool header_read_ = false;
  bool done_ = false;
  std::uint64_t tuples_ = 0;
  std::optional<std::size_t> ascending_;
  std::optional<std::int64_t> last_key_;  // the field `ascending_` of the tuple before
};

// The value of one field from its send form (`null`: the field was NULL) for
// `column`, built in `out` (nullopt for NULL); text payloads view `bytes`.
// FormatError for a size or a value that the column's type cannot hold, or a
// NULL in a not-null column. Pure: any thread may call it.
[[nodiscard]] std::expected<void, FormatError> decode_field_into(std::string_view bytes, bool null,
                                                                 const FieldDescription& column,
                                                                 std::optional<PgValue>& out);

}  // namespace pelk::copy_binary
