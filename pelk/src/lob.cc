/*
 * Moves column values out of rows into large-object rows and leaves an identifier in their place.
 * For each flagged value, store() takes an identifier from the list shared by the workers, then
 * cuts the bytes into pieces, decoding gzip content on the way. add_piece() places each piece on
 * the worker's current page and hands a full page to the writer. finish() must follow the last
 * store() call, because a partly filled page is sent nowhere else.
 */
#include "lob.h"

#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace pelk::lob {
namespace {

using page_generator::SendFailure;

std::string_view as_chars(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::span<const std::byte> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

bool is_lob_kind(ValueKind kind) {
  switch (kind) {
    case ValueKind::Varchar:
    case ValueKind::VarcharN:
    case ValueKind::CharN:
    case ValueKind::Text:
    case ValueKind::Bytea:
      return true;
    default:
      return false;
  }
}

page_generator::Error out_of_oids(Error cause) { return page_generator::OutOfFreeLobOids{box(std::move(cause))}; }

}  // namespace

// Ranges are used up in place by raising their start. With ranges 5-6 and 9-9, the calls return 5,
// 6 and 9, then fail.
std::expected<std::uint32_t, Error> FreeOidList::take() {
  std::lock_guard lock(mutex_);
  for (; next_ < ranges_.size(); ++next_) {
    OidRange& range = ranges_[next_];
    if (range.start > range.end) continue;
    const std::uint32_t oid = range.start;
    // The last identifier moves on to the next range instead of raising start, which would wrap to
    // 0 for a range ending at the largest 32-bit value.
    if (range.start == range.end) {
      ++next_;
    } else {
      ++range.start;
    }
    return oid;
  }
  return std::unexpected(Error(OutOfFreeLobOids{}));
}

std::expected<std::unique_ptr<FreeOidList>, Error> build_free_oid_list(const Config& config) {
  if (config.lob_free_oids_vec) return std::make_unique<FreeOidList>(config.lob_free_oids_vec->oids);
  if (config.lob_free_oids) {
    auto generator = read_free_oids_file(*config.lob_free_oids);
    if (!generator) return std::unexpected(std::move(generator.error()));
    return std::make_unique<FreeOidList>(std::move(generator->oids));
  }
  // Having no list is not an error yet; store() fails only when it meets a flagged value that is
  // not NULL.
  return nullptr;
}

Store::Store(StoreSettings settings)
    : settings_(std::move(settings)), page_(page::RawPage::new_page()), piece_(kPieceSize),
      compressed_(compress::lz4_bound(kPieceSize)) {}

std::expected<void, page_generator::Error> Store::store(std::span<tuple::Value> row, const std::vector<bool>& columns) {
  for (std::size_t i = 0; i < columns.size() && i < row.size(); ++i) {
    if (!columns[i] || !row[i]) continue;
    if (settings_.list == nullptr) return std::unexpected(out_of_oids(LobOidGeneratorAbsent{}));
    auto oid = settings_.list->take();
    if (!oid) return std::unexpected(out_of_oids(std::move(oid.error())));
    // A copy, because the next line overwrites the row's value while its kind and payload are
    // still needed below.
    const PgValue original = *row[i];
    row[i] = PgValue{.kind = ValueKind::Oid, .payload = *oid};

    const auto* text = std::get_if<TextPayload>(&original.payload);
    if (!is_lob_kind(original.kind) || text == nullptr) {
      return std::unexpected(out_of_oids(UnsupportedLobValueType{diagnostic(original)}));
    }
    std::span<const std::byte> content = as_bytes(text->bytes);
    // The pad is only a count of trailing spaces, so they are written out here: "ab" with a pad of
    // 3 becomes 5 bytes. The size limit below therefore applies to the padded length.
    if (text->pad > 0) {
      padded_.assign(content.begin(), content.end());
      padded_.resize(padded_.size() + text->pad, std::byte{' '});
      content = padded_;
    }
    if (settings_.bytes_limit && content.size() > *settings_.bytes_limit) {
      settings_.messages->push(fmt::format("Large object with OID = {} is too large: {}", *oid, content.size()));
      // The row already holds the identifier and keeps it; only the content is dropped, and the
      // load goes on.
      content = {};
    }
    const PieceResult written = compress::is_gzip(content) ? write_gzip(*oid, content) : write_plain(*oid, content);
    if (!written) {
      settings_.messages->push(fmt::format("Large Object with OID = {} segment write failure, reason: {}", *oid,
                                           error_report(*written.error())));
    }
  }
  return {};
}

Store::PieceResult Store::write_plain(std::uint32_t oid, std::span<const std::byte> content) {
  std::uint64_t pageno = 0;
  // 5000 bytes become pieces of 2048, 2048 and 904 bytes with page numbers 0, 1 and 2. Empty
  // content adds no row at all.
  for (std::size_t at = 0; at < content.size(); at += kPieceSize, ++pageno) {
    const std::size_t n = std::min(kPieceSize, content.size() - at);
    if (auto added = add_piece(oid, pageno, content.subspan(at, n), false); !added) return added;
  }
  return {};
}

Store::PieceResult Store::write_gzip(std::uint32_t oid, std::span<const std::byte> content) {
  gzip_.reset(content);
  for (std::uint64_t pageno = 0;; ++pageno) {
    // The size limit was checked against the gzip bytes, not against what they decode to. The
    // buffer is reused, so each piece must be on a page before the next read.
    auto n = gzip_.read(piece_);
    if (!n) return std::unexpected(box(std::move(n.error())));
    if (*n == 0) return {};
    if (auto added = add_piece(oid, pageno, std::span(piece_).first(*n), true); !added) return added;
  }
}

Store::PieceResult Store::add_piece(std::uint32_t oid, std::uint64_t pageno, std::span<const std::byte> piece,
                                    bool compress) {
  // The page number is stored as a signed 32-bit integer; this check keeps the cast below from
  // changing its value.
  if (pageno > static_cast<std::uint64_t>(INT32_MAX)) {
    const page_generator::Error e = page_generator::LobPageNumberOverflow{
        box(TextError("TryFromIntError", "out of range integral type conversion attempted"))};
    return std::unexpected(box(e));
  }
  PgValue data{.kind = ValueKind::Bytea, .payload = TextPayload{as_chars(piece)}};
  if (compress) {
    const std::size_t n = compress::lz4_compress(piece, compressed_);
    // The 4 bytes are the word with raw size and method that precedes the compressed data. For a
    // 2048-byte piece, 2043 compressed bytes are kept (2047 in total), while 2044 would save
    // nothing and the piece stays plain.
    if (n > 0 && 4 + n < piece.size()) {
      data = PgValue{.kind = ValueKind::ByteaCompressed,
                     .payload = CompressedPayload{.data = std::span(compressed_).first(n),
                                                  .raw_size = static_cast<std::uint32_t>(piece.size())}};
    }
  }
  row_[0] = PgValue{.kind = ValueKind::Oid, .payload = oid};
  row_[1] = PgValue{.kind = ValueKind::Integer, .payload = static_cast<std::int32_t>(pageno)};
  row_[2] = std::move(data);
  // Failure is taken to mean a full page: the page is handed over and the same row is tried once
  // more on an empty one.
  if (page_.add_tuple(row_, kRowAttributeCount)) return {};
  // A row of one piece always fits a fresh page.
  if (auto handed = hand_over(); !handed) return handed;
  if (auto added = page_.add_tuple(row_, kRowAttributeCount); !added) {
    const page_generator::Error e = page_generator::LobTupleInsert{box(std::move(added.error()))};
    return std::unexpected(box(e));
  }
  return {};
}

Store::PieceResult Store::hand_over() {
  // The fresh page is in place before the send, so page_ stays usable even if the send fails; the
  // unsent page then travels inside the error.
  auto sent = settings_.pages.send(std::exchange(page_, page::RawPage::new_page()));
  if (!sent) {
    const page_generator::Error e =
        page_generator::PassRawPage{box(SendFailure<page::RawPage>(std::move(sent.error().item)))};
    return std::unexpected(box(e));
  }
  return {};
}

// Unlike a failed send in hand_over(), which store() turns into a notice, a failure here is
// returned to the caller.
std::expected<void, page_generator::Error> Store::finish() {
  if (page_.is_empty()) return {};
  auto sent = settings_.pages.send(std::exchange(page_, page::RawPage::new_page()));
  if (!sent) {
    return std::unexpected(page_generator::PassRawPage{box(SendFailure<page::RawPage>(std::move(sent.error().item)))});
  }
  return {};
}

}  // namespace pelk::lob
