#pragma once
// Heap tuples: a row of column values laid out as the server's
// HeapTupleHeaderData followed by the null bitmap and the data area.
//
//   0        4        8       12                  18            20           22       23
//   +--------+--------+-------+-------------------+-------------+------------+--------+--------- - -+
//   | t_xmin | t_xmax | t_cid | t_ctid            | t_infomask2 | t_infomask | t_hoff | t_bits ...  |
//   |   1    |   0    |   1   | bi_hi bi_lo posid |   natts     |  flags     |        | (if NULLs)  |
//   +--------+--------+-------+-------------------+-------------+------------+--------+--------- - -+
//   | zero padding up to t_hoff (a multiple of 8)                                                   |
//   +-----------------------------------------------------------------------------------------------+
//   | data area: the non-NULL values in column order, each preceded by zero bytes up to its          |
//   | alignment (counted from t_hoff); a value moved out of line is an unaligned 18-byte pointer    |
//   +-----------------------------------------------------------------------------------------------+
//
// t_ctid stays zero until the page is stamped with its block number.
// t_bits: bit (i % 8) of byte (i / 8) is 1 when value i is not NULL.
// Tuple length = t_hoff + data length; no trailing padding.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pelk/value.h"

namespace pelk::tuple {

// One column value: NULL (empty) or a parsed value.
using Value = std::optional<PgValue>;

// A row: one value per column of the relation, in column order. Workers keep
// one per row kind and refill it.
struct Tuple {
  std::vector<Value> inner;
};

inline constexpr std::size_t kHeaderSize = 4 + 4 + 4 + (2 + 2 + 2) + 2 + 2 + 1;  // SizeofHeapTupleHeader
static_assert(kHeaderSize == 23);

// Byte offsets of the header fields.
inline constexpr std::size_t kTXmin = 0;
inline constexpr std::size_t kTXmax = kTXmin + 4;
inline constexpr std::size_t kTCid = kTXmax + 4;
inline constexpr std::size_t kTCtid = kTCid + 4;  // bi_hi, bi_lo, ip_posid: three u16
inline constexpr std::size_t kTInfomask2 = kTCtid + 6;
inline constexpr std::size_t kTInfomask = kTInfomask2 + 2;
inline constexpr std::size_t kTHoff = kTInfomask + 2;
inline constexpr std::size_t kTBits = kTHoff + 1;
static_assert(kTBits == kHeaderSize);

inline constexpr std::uint32_t kXmin = 1;  // inserted by the bootstrap transaction
inline constexpr std::uint32_t kCid = 1;

// t_infomask bits.
inline constexpr std::uint16_t kHeapHasNull = 0x0001;        // has NULL values, so a null bitmap
inline constexpr std::uint16_t kHeapHasVarWidth = 0x0002;    // has variable-width values
inline constexpr std::uint16_t kHeapHasExternal = 0x0004;    // has values stored out of line (TOAST)
inline constexpr std::uint16_t kHeapXminCommitted = 0x0100;  // inserting transaction committed
inline constexpr std::uint16_t kHeapXmaxInvalid = 0x0800;    // not deleted
inline constexpr std::uint16_t kBaseInfomask = kHeapXminCommitted | kHeapXmaxInvalid;

// The tuple header (HeapTupleHeaderData without t_bits). t_ctid is the block
// number in two halves and the line pointer number.
struct Header {
  std::uint32_t t_xmin = kXmin;
  std::uint32_t t_xmax = 0;
  std::uint32_t t_cid = kCid;
  std::uint16_t t_ctid_bi_hi = 0;
  std::uint16_t t_ctid_bi_lo = 0;
  std::uint16_t t_ctid_posid = 0;
  std::uint16_t t_infomask2 = 0;
  std::uint16_t t_infomask = kBaseInfomask;
  std::uint8_t t_hoff = 24;

  void encode(std::byte* out) const;  // writes kHeaderSize bytes
  [[nodiscard]] static Header decode(const std::byte* in);
  friend bool operator==(const Header&, const Header&) = default;
};

// Values stored out of line, for add_tuple_toasted.
struct Toasting {
  std::size_t threshold = 0;         // variable-width values whose stored size reaches it move
  std::uint32_t first_value_id = 0;  // the k-th moved value (column order) gets first_value_id + k
  std::uint32_t toast_relid = 0;     // va_toastrelid: OID of the TOAST relation
};

// What the header says and how long the tuple is, computed without writing.
struct Layout {
  std::uint16_t natts = 0;
  std::uint16_t t_infomask = kBaseInfomask;
  std::uint8_t t_hoff = 24;
  std::size_t data_length = 0;

  [[nodiscard]] bool has_nulls() const { return t_infomask & kHeapHasNull; }
  [[nodiscard]] std::size_t length() const { return t_hoff + data_length; }
};

// Whether values of this kind are variable-length datums.
[[nodiscard]] bool is_variable_width(ValueKind kind);

// The datum size of a value stored in line (for the too-large check).
[[nodiscard]] std::uint64_t full_size(const PgValue& value);

// The layout of `values` as a tuple of a relation with `natts` columns; with
// `toast`, the values it selects count as 18-byte pointers.
[[nodiscard]] Layout layout(std::span<const Value> values, std::uint16_t natts,
                            const Toasting* toast = nullptr);

// Writes the tuple: exactly layout.length() bytes at `out`.
// REQUIRES: `layout` is layout(values, natts, toast) for the same arguments.
void write(std::span<const Value> values, const Layout& layout, const Toasting* toast, std::byte* out);

// The text form used in warnings: "{\n", one line per value, "}\n".
[[nodiscard]] std::string display(std::span<const Value> values);

}  // namespace pelk::tuple
