#pragma once
// Large objects: the list of free object identifiers shared by the workers of
// a load, and the per-worker store that turns a column value into the rows of
// a large object.
//
// A large-object row (the server's pg_largeobject, 3 columns, no NULLs):
//   loid oid | pageno int4 = 0, 1, ... | data bytea (<= 2048 bytes, plain or
//   an inline LZ4-compressed datum for pieces of gzip values)
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "compress.h"
#include "page_generator/channel.h"
#include "pelk/config.h"
#include "pelk/errors.h"
#include "pelk/loader.h"
#include "pelk/page.h"
#include "pelk/tuple.h"

namespace pelk::lob {

inline constexpr std::size_t kPieceSize = 2048;  // LOBLKSIZE: data bytes per row
inline constexpr std::uint16_t kRowAttributeCount = 3;
// va_tcinfo of an LZ4-compressed piece: raw size | method 1 << 30.
inline constexpr std::uint32_t kLz4MethodBits = 1u << 30;

// Inclusive ranges of free identifiers, used front to back. take() may be
// called from any thread; it holds the list's mutex for nothing else.
class FreeOidList {
 public:
  explicit FreeOidList(std::vector<OidRange> ranges) : ranges_(std::move(ranges)) {}

  // The next free identifier; OutOfFreeLobOids when none is left. Ranges
  // whose start is above their end hold nothing and are skipped.
  [[nodiscard]] std::expected<std::uint32_t, Error> take();

 private:
  std::mutex mutex_;
  std::vector<OidRange> ranges_;
  std::size_t next_ = 0;  // first range not used up
};

// The list the configuration asks for: `lob_free_oids_vec` inline, else the
// file named by `lob_free_oids`, else none (nullptr).
[[nodiscard]] std::expected<std::unique_ptr<FreeOidList>, Error> build_free_oid_list(const Config& config);

// What one worker needs to store large objects.
struct StoreSettings {
  FreeOidList* list = nullptr;                // shared; nullptr when none is configured
  std::optional<std::size_t> bytes_limit;     // `lob_bytes_limit`
  page_generator::Sender<page::RawPage> pages;  // to the large-object writer
  DelayedMessages* messages = nullptr;
};

// Stores the large-object columns of rows. One per worker; it keeps the
// worker's current large-object page. Not thread-safe.
class Store {
 public:
  explicit Store(StoreSettings settings);

  // For every column flagged in `columns` (in column order) whose value is
  // not NULL: takes an identifier, writes the value's bytes as large-object
  // rows and replaces the value by the identifier (an Oid). Problems with
  // the content of one object become notices; an identifier that cannot be
  // had or a value of the wrong kind ends with OutOfFreeLobOids.
  [[nodiscard]] std::expected<void, page_generator::Error> store(std::span<tuple::Value> row,
                                                                 const std::vector<bool>& columns);

  // Hands the current page to the writer unless it is empty.
  [[nodiscard]] std::expected<void, page_generator::Error> finish();

 private:
  // A failure here ends one large object only; the cause becomes a notice.
  using PieceResult = std::expected<void, Cause>;
  [[nodiscard]] PieceResult write_plain(std::uint32_t oid, std::span<const std::byte> content);
  [[nodiscard]] PieceResult write_gzip(std::uint32_t oid, std::span<const std::byte> content);
  [[nodiscard]] PieceResult add_piece(std::uint32_t oid, std::uint64_t pageno, std::span<const std::byte> piece,
                                      bool compress);
  [[nodiscard]] PieceResult hand_over();

  StoreSettings settings_;
  page::RawPage page_;
  compress::GzipDecoder gzip_;
  std::vector<std::byte> piece_;       // one decoded piece
  std::vector<std::byte> compressed_;  // its LZ4 form
  std::vector<std::byte> padded_;      // a padded char(n) value, written out
  std::array<tuple::Value, kRowAttributeCount> row_;
};

}  // namespace pelk::lob
