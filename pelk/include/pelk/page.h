#pragma once
// RawPage: one 8192-byte heap page being filled, in the server's layout
// (page layout version 4), little-endian.
//
//   0        8            10         12         14         16          18                   20             24
//   +--------+------------+----------+----------+----------+-----------+--------------------+--------------+
//   | pd_lsn | pd_checksum| pd_flags | pd_lower | pd_upper | pd_special| pd_pagesize_version| pd_prune_xid |
//   +--------+------------+----------+----------+----------+-----------+--------------------+--------------+
//   | linp[0] linp[1] ... linp[n-1]  (4 bytes each, growing up)  ->  pd_lower                              |
//   |                                                                                                     |
//   |                               free space                                                            |
//   |                                                                                                     |
//   |  pd_upper  <-  tuple n-1 ... tuple 1  tuple 0 (each MAXALIGNed, growing down)                        |
//   +----------------------------------------------------------------------------------------- 8192 -----+
//                                                                 pd_special = 8192 (no special space)
//
// A line pointer (ItemIdData), read as one little-endian u32:
//   bits 0-14 lp_off (tuple offset), bits 15-16 lp_flags (1 = normal),
//   bits 17-31 lp_len (tuple length without its alignment padding).
//
// New pages: pd_lsn 0, pd_checksum 0, pd_flags PD_ALL_VISIBLE, pd_lower 24,
// pd_upper 8192, pd_special 8192, pd_pagesize_version 0x2004, pd_prune_xid 0.
// pd_prune_xid 0 says there is nothing to prune: a page with a valid xid
// there is pruned by the first statement that reads it, which finds nothing
// to remove but dirties the page, and with data checksums writes it to the
// WAL as a full-page image (the chunk's size in WAL on its first read).
//
// Ownership: a RawPage owns its buffer alone. It is moved from the worker that
// fills it to the writer that stamps and writes it, never copied or shared.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "pelk/errors.h"
#include "pelk/tuple.h"

namespace pelk::page {

inline constexpr std::size_t kBlockSize = 8192;
inline constexpr std::size_t kMaxAlign = 8;
inline constexpr std::size_t kPageHeaderSize = 8 + 2 + 2 + 2 + 2 + 2 + 2 + 4;
static_assert(kPageHeaderSize == 24);
inline constexpr std::size_t kItemIdSize = 4;
// Room for tuples and their line pointers on an empty page.
inline constexpr std::size_t kMaxTupleSpace = kBlockSize - kPageHeaderSize;
static_assert(kMaxTupleSpace == 8168);

// Byte offsets of the header fields.
inline constexpr std::size_t kPdLsn = 0;
inline constexpr std::size_t kPdChecksum = kPdLsn + 8;
inline constexpr std::size_t kPdFlags = kPdChecksum + 2;
inline constexpr std::size_t kPdLower = kPdFlags + 2;
inline constexpr std::size_t kPdUpper = kPdLower + 2;
inline constexpr std::size_t kPdSpecial = kPdUpper + 2;
inline constexpr std::size_t kPdPagesizeVersion = kPdSpecial + 2;
inline constexpr std::size_t kPdPruneXid = kPdPagesizeVersion + 2;
static_assert(kPdPruneXid + 4 == kPageHeaderSize);

inline constexpr std::uint16_t kPdAllVisible = 0x0004;  // pd_flags: every tuple is visible to everyone
inline constexpr std::uint16_t kLayoutVersion = 4;
inline constexpr std::uint16_t kPageSizeVersion = kBlockSize | kLayoutVersion;
static_assert(kPageSizeVersion == 0x2004);
inline constexpr std::uint32_t kInitialPruneXid = 0;  // nothing to prune

inline constexpr std::uint32_t kLpNormal = 1;  // lp_flags: used, has storage
inline constexpr unsigned kLpFlagsShift = 15;
inline constexpr unsigned kLpLenShift = 17;
inline constexpr std::uint32_t kLpOffMask = 0x7FFF;

[[nodiscard]] constexpr std::size_t maxalign(std::size_t n) { return (n + kMaxAlign - 1) & ~(kMaxAlign - 1); }

// The page header (PageHeaderData).
struct PageHeader {
  std::uint64_t pd_lsn = 0;
  std::uint16_t pd_checksum = 0;
  std::uint16_t pd_flags = kPdAllVisible;
  std::uint16_t pd_lower = kPageHeaderSize;
  std::uint16_t pd_upper = kBlockSize;
  std::uint16_t pd_special = kBlockSize;
  std::uint16_t pd_pagesize_version = kPageSizeVersion;
  std::uint32_t pd_prune_xid = kInitialPruneXid;

  void encode(std::byte* out) const;  // writes kPageHeaderSize bytes
  [[nodiscard]] static PageHeader decode(const std::byte* in);
  friend bool operator==(const PageHeader&, const PageHeader&) = default;
};

// One line pointer (ItemIdData).
struct ItemId {
  std::uint16_t lp_off = 0;
  std::uint8_t lp_flags = 0;
  std::uint16_t lp_len = 0;

  [[nodiscard]] constexpr std::uint32_t encode() const {
    return lp_off | (std::uint32_t{lp_flags} << kLpFlagsShift) | (std::uint32_t{lp_len} << kLpLenShift);
  }
  [[nodiscard]] static constexpr ItemId decode(std::uint32_t word) {
    return {static_cast<std::uint16_t>(word & kLpOffMask),
            static_cast<std::uint8_t>((word >> kLpFlagsShift) & 3),
            static_cast<std::uint16_t>(word >> kLpLenShift)};
  }
  friend bool operator==(const ItemId&, const ItemId&) = default;
};

class RawPage {
 public:
  // A fresh page with the header above and every other byte zero. Running out
  // of memory here ends the program.
  [[nodiscard]] static RawPage new_page();

  RawPage(RawPage&&) noexcept = default;
  RawPage& operator=(RawPage&&) noexcept = default;
  RawPage(const RawPage&) = delete;
  RawPage& operator=(const RawPage&) = delete;

  // Appends one tuple with every value in line. `natts` is the relation's
  // number of columns. Fails with ToastRequired when the tuple cannot fit even
  // an empty page (checked first), with NoFreeSpace when it does not fit this
  // one; a failure leaves the page as it was.
  [[nodiscard]] std::expected<void, Error> add_tuple(std::span<const tuple::Value> values,
                                                     std::uint16_t natts);

  // As add_tuple, but every value that toast::moves() selects for
  // `toast.threshold` is written as a TOAST pointer (the k-th moved one with
  // the value id toast.first_value_id + k). Fails only with NoFreeSpace.
  [[nodiscard]] std::expected<void, Error> add_tuple_toasted(std::span<const tuple::Value> values,
                                                             std::uint16_t natts,
                                                             const tuple::Toasting& toast);

  // No tuple on the page.
  [[nodiscard]] bool is_empty() const { return lower() == kPageHeaderSize; }
  [[nodiscard]] std::size_t tuple_count() const { return (lower() - kPageHeaderSize) / kItemIdSize; }

  // Writes every tuple's own t_ctid: (`block`, its line pointer number from 1).
  void stamp_tuple_ids(std::uint32_t block);

  // Computes and stores pd_checksum for the page as block `block`. Refuses a
  // page whose pd_upper is 0 (NewPage) or whose pd_pagesize_version is not
  // 0x2004 (BlockVersionMismatch), leaving it unchanged.
  [[nodiscard]] std::expected<void, BlockError> compute_checksum(std::uint32_t block);

  [[nodiscard]] PageHeader header() const { return PageHeader::decode(data_.get()); }
  [[nodiscard]] std::uint16_t lower() const;
  [[nodiscard]] std::uint16_t upper() const;
  [[nodiscard]] ItemId item(std::size_t i) const;  // REQUIRES: i < tuple_count()

  // The page's bytes, for writing it out and for tests.
  [[nodiscard]] std::span<const std::byte, kBlockSize> bytes() const {
    return std::span<const std::byte, kBlockSize>(data_.get(), kBlockSize);
  }
  [[nodiscard]] std::span<std::byte, kBlockSize> bytes() {
    return std::span<std::byte, kBlockSize>(data_.get(), kBlockSize);
  }

 private:
  struct Free {
    void operator()(std::byte* p) const;
  };
  explicit RawPage(std::byte* data) : data_(data) {}
  [[nodiscard]] std::expected<void, Error> place(std::span<const tuple::Value> values,
                                                 const tuple::Layout& layout, const tuple::Toasting* toast);

  std::unique_ptr<std::byte[], Free> data_;
};

}  // namespace pelk::page
