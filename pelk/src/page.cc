#include "pelk/page.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "little_endian.h"
#include "pelk/checksum.h"

namespace pelk::page {
namespace {

// Cache-line alignment; the checksum reads the page in 128-byte rows.
constexpr std::align_val_t kPageAlignment{64};

// Page buffers released by one thread (a writer) are mostly wanted again by
// another (a worker). Handing them back through this list keeps the
// allocator from returning the memory to the kernel and faulting it in again
// for every page. At most kKeptPages buffers (2 MiB) stay here between loads.
class RecycledPages {
 public:
  static constexpr std::size_t kKeptPages = 256;

  std::byte* take() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) return nullptr;
    std::byte* p = free_.back();
    free_.pop_back();
    return p;
  }
  // False when the list is full and the caller must free `p` itself.
  bool keep(std::byte* p) {
    std::lock_guard lock(mutex_);
    if (free_.size() >= kKeptPages) return false;
    if (free_.capacity() == 0) free_.reserve(kKeptPages);
    free_.push_back(p);
    return true;
  }
 private:
  std::mutex mutex_;
  std::vector<std::byte*> free_;
};

// Never destroyed: a thread that is let go at an early return may still
// release pages while the program exits.
RecycledPages& recycled_pages() {
  static auto* pages = new RecycledPages;
  return *pages;
}

}  // namespace

void PageHeader::encode(std::byte* out) const {
  store_le(out + kPdLsn, pd_lsn);
  store_le(out + kPdChecksum, pd_checksum);
  store_le(out + kPdFlags, pd_flags);
  store_le(out + kPdLower, pd_lower);
  store_le(out + kPdUpper, pd_upper);
  store_le(out + kPdSpecial, pd_special);
  store_le(out + kPdPagesizeVersion, pd_pagesize_version);
  store_le(out + kPdPruneXid, pd_prune_xid);
}

PageHeader PageHeader::decode(const std::byte* in) {
  return {.pd_lsn = load_le<std::uint64_t>(in + kPdLsn),
          .pd_checksum = load_le<std::uint16_t>(in + kPdChecksum),
          .pd_flags = load_le<std::uint16_t>(in + kPdFlags),
          .pd_lower = load_le<std::uint16_t>(in + kPdLower),
          .pd_upper = load_le<std::uint16_t>(in + kPdUpper),
          .pd_special = load_le<std::uint16_t>(in + kPdSpecial),
          .pd_pagesize_version = load_le<std::uint16_t>(in + kPdPagesizeVersion),
          .pd_prune_xid = load_le<std::uint32_t>(in + kPdPruneXid)};
}

void RawPage::Free::operator()(std::byte* p) const {
  if (!recycled_pages().keep(p)) ::operator delete(p, kPageAlignment);
}

RawPage RawPage::new_page() {
  std::byte* data = recycled_pages().take();
  if (data == nullptr) data = static_cast<std::byte*>(::operator new(kBlockSize, kPageAlignment, std::nothrow));
  if (data == nullptr) {
    std::fputs("pelk: out of memory allocating a heap page\n", stderr);
    std::abort();
  }
  std::memset(data, 0, kBlockSize);
  PageHeader{}.encode(data);
  return RawPage(data);
}

std::uint16_t RawPage::lower() const { return load_le<std::uint16_t>(data_.get() + kPdLower); }
std::uint16_t RawPage::upper() const { return load_le<std::uint16_t>(data_.get() + kPdUpper); }

ItemId RawPage::item(std::size_t i) const {
  return ItemId::decode(load_le<std::uint32_t>(data_.get() + kPageHeaderSize + i * kItemIdSize));
}

std::expected<void, Error> RawPage::add_tuple(std::span<const tuple::Value> values, std::uint16_t natts) {
  const tuple::Layout layout = tuple::layout(values, natts);
  // Checked before the free space, so that a tuple no page can hold is never
  // mistaken for one that merely needs a fresh page.
  if (maxalign(layout.length()) + kItemIdSize > kMaxTupleSpace)
    return std::unexpected(Error(ToastRequired{}));
  return place(values, layout, nullptr);
}

std::expected<void, Error> RawPage::add_tuple_toasted(std::span<const tuple::Value> values,
                                                      std::uint16_t natts, const tuple::Toasting& toast) {
  return place(values, tuple::layout(values, natts, &toast), &toast);
}

std::expected<void, Error> RawPage::place(std::span<const tuple::Value> values, const tuple::Layout& layout,
                                          const tuple::Toasting* toast) {
  const std::size_t length = layout.length();
  const std::size_t lower_now = lower();
  const std::size_t upper_now = upper();
  if (upper_now - lower_now < maxalign(length) + kItemIdSize) return std::unexpected(Error(NoFreeSpace{}));
  const std::size_t offset = upper_now - maxalign(length);
  tuple::write(values, layout, toast, data_.get() + offset);
  const ItemId item{.lp_off = static_cast<std::uint16_t>(offset),
                    .lp_flags = kLpNormal,
                    .lp_len = static_cast<std::uint16_t>(length)};
  store_le<std::uint32_t>(data_.get() + lower_now, item.encode());
  store_le<std::uint16_t>(data_.get() + kPdUpper, static_cast<std::uint16_t>(offset));
  store_le<std::uint16_t>(data_.get() + kPdLower, static_cast<std::uint16_t>(lower_now + kItemIdSize));
  return {};
}

void RawPage::stamp_tuple_ids(std::uint32_t block) {
  const std::size_t count = tuple_count();
  for (std::size_t i = 0; i < count; ++i) {
    std::byte* ctid = data_.get() + item(i).lp_off + tuple::kTCtid;
    store_le<std::uint16_t>(ctid, static_cast<std::uint16_t>(block >> 16));
    store_le<std::uint16_t>(ctid + 2, static_cast<std::uint16_t>(block & 0xFFFF));
    store_le<std::uint16_t>(ctid + 4, static_cast<std::uint16_t>(i + 1));
  }
}

std::expected<void, BlockError> RawPage::compute_checksum(std::uint32_t block) {
  if (upper() == 0) return std::unexpected(BlockError(NewPage{}));
  if (load_le<std::uint16_t>(data_.get() + kPdPagesizeVersion) != kPageSizeVersion) {
    return std::unexpected(BlockError(BlockVersionMismatch{}));
  }
  store_le<std::uint16_t>(data_.get() + kPdChecksum, 0);
  store_le<std::uint16_t>(data_.get() + kPdChecksum, page_checksum(bytes(), block));
  return {};
}

}  // namespace pelk::page
