#pragma once
// TOAST: values moved out of line into the TOAST relation as chunk rows, with
// an 18-byte pointer left in the main tuple in their place.
//
// The on-disk TOAST pointer (varattrib_1b_e holding a varatt_external), never
// aligned, all u32 little-endian:
//
//   0      1       2            6            10           14              18
//   +------+-------+------------+------------+------------+---------------+
//   | 0x01 | va_tag| va_rawsize | va_extinfo | va_valueid | va_toastrelid |
//   |      | = 18  |  D + 4     |  D         |  chunk id  |  TOAST rel OID|
//   +------+-------+------------+------------+------------+---------------+
//
// D is the number of data bytes stored in the chunk rows: the value's bytes
// without any varlena header. va_rawsize is the value's size with a 4-byte
// header, as the server rebuilds it when it reads the value back; va_extinfo
// holds D in its low 30 bits and no compression method (D < va_rawsize - 4
// would mean compressed data, which is never written here).
//
// A chunk row of the TOAST relation (3 columns, no NULLs):
//   chunk_id oid = va_valueid | chunk_seq int4 = 0, 1, ... | chunk_data bytea (<= 1996 bytes)
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "pelk/page.h"
#include "pelk/tuple.h"

namespace pelk::toast {

inline constexpr std::size_t kPointerSize = 1 + 1 + 4 + 4 + 4 + 4;
static_assert(kPointerSize == 18);
inline constexpr std::byte kExternalHeader{0x01};  // one-byte varlena header of an external datum
inline constexpr std::byte kVartagOnDisk{18};      // VARTAG_ONDISK
inline constexpr std::size_t kVarHdrSz = 4;        // VARHDRSZ
inline constexpr std::uint32_t kExtSizeMask = 0x3FFFFFFF;

// TOAST_MAX_CHUNK_SIZE for 8192-byte pages: the largest chunk whose tuple
// lets EXTERN_TUPLES_PER_PAGE chunk tuples share one page.
inline constexpr std::size_t kExternTuplesPerPage = 4;
inline constexpr std::size_t kMaxChunkTupleSize =
    (page::kBlockSize - page::maxalign(page::kPageHeaderSize + kExternTuplesPerPage * page::kItemIdSize)) /
    kExternTuplesPerPage / page::kMaxAlign * page::kMaxAlign;
static_assert(kMaxChunkTupleSize == 2032);
inline constexpr std::size_t kChunkSize = kMaxChunkTupleSize - page::maxalign(tuple::kHeaderSize) -
                                          4 /* chunk_id */ - 4 /* chunk_seq */ - kVarHdrSz;
static_assert(kChunkSize == 1996);

inline constexpr std::size_t kDefaultThreshold = 128;  // toast_min_chunk when not set
inline constexpr std::uint16_t kChunkAttributeCount = 3;

struct Pointer {
  std::uint32_t va_rawsize = 0;
  std::uint32_t va_extinfo = 0;
  std::uint32_t va_valueid = 0;
  std::uint32_t va_toastrelid = 0;

  // The pointer for `moved_size` data bytes stored under `value_id`.
  [[nodiscard]] static Pointer for_data(std::size_t moved_size, std::uint32_t value_id,
                                        std::uint32_t toast_relid);
  // Writes the 18 bytes at `out`.
  void encode(std::byte* out) const;
  // Reads 18 bytes; nullopt unless they start with the external header and tag 18.
  [[nodiscard]] static std::optional<Pointer> decode(std::span<const std::byte> in);
  friend bool operator==(const Pointer&, const Pointer&) = default;
};

// Whether `value` is moved out of line when its row is toasted with
// `threshold`: a non-NULL variable-width value whose stored size in line is
// at least `threshold`. (Compressed large-object pieces never move.)
[[nodiscard]] bool moves(const tuple::Value& value, std::size_t threshold);
// The same rule for a value of `kind` whose stored size in line is `stored_size`.
[[nodiscard]] bool moves(ValueKind kind, std::uint64_t stored_size, std::size_t threshold);

// How many values of the row move; a toasted row reserves this many value ids.
[[nodiscard]] std::uint32_t count_moving(std::span<const tuple::Value> values, std::size_t threshold);

// The data bytes of a moving value, which its chunk rows hold: a view of the
// value's own bytes where it has them, else its datum written into `scratch`
// with the varlena header cut off. Valid while `value` and `scratch` are.
[[nodiscard]] std::span<const std::byte> moved_data(const PgValue& value, std::vector<std::byte>& scratch);

// Number of chunk rows for `moved_size` data bytes.
[[nodiscard]] constexpr std::size_t chunk_count(std::size_t moved_size) {
  return (moved_size + kChunkSize - 1) / kChunkSize;
}

// Fills `row` with chunk row `seq` of `data` stored under `value_id`; its
// chunk_data views `data`. REQUIRES: seq < chunk_count(data.size()).
void fill_chunk_row(std::span<const std::byte> data, std::uint32_t value_id, std::uint32_t seq,
                    std::span<tuple::Value, kChunkAttributeCount> row);

}  // namespace pelk::toast
