/*
 * Splits a binary COPY stream into tuples and stores each in a CsvRecord, with the field contents
 * still encoded. fill gathers the pieces from pull_ in buffer_ until enough bytes lie past
 * offset_; the take functions and read then move offset_ on. The first read also checks the
 * header, and the trailer ends the reading for good. When ascending_ names a field, its values
 * must not fall from one tuple to the next.
 */
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "data_source/copy_binary/network_order.h"
#include "pelk/copy_binary.h"

namespace pelk::copy_binary {
namespace {

// Pieces already taken are cut off the buffer once they are this large.
constexpr std::size_t kCompactAt = 256 * 1024;

}  // namespace

// True once n unread bytes are buffered, false when the stream ends before that. It may move
// buffer_, so earlier views into it must not be used afterwards.
std::expected<bool, FormatError> Reader::fill(std::size_t n) {
  while (buffer_.size() - offset_ < n) {
    auto piece = pull_();
    if (!piece) return std::unexpected(FormatError("the stream could not be read: " + piece.error()));
    if (!*piece) return false;
    // Erasing moves the unread rest to the front, so it waits until a large prefix can go at once.
    if (offset_ >= kCompactAt) {
      buffer_.erase(0, offset_);
      offset_ = 0;
    }
    buffer_.append((*piece)->data(), (*piece)->size());
  }
  return true;
}

// Checks no size: a fill that covers these 4 bytes has to have returned true.
std::uint32_t Reader::take32() {
  const auto v = from_network<std::uint32_t>(buffer_.data() + offset_);
  offset_ += 4;
  return v;
}

std::uint16_t Reader::take16() {
  const auto v = from_network<std::uint16_t>(buffer_.data() + offset_);
  offset_ += 2;
  return v;
}

std::expected<void, FormatError> Reader::read_header() {
  auto filled = fill(kHeaderSize);
  if (!filled) return std::unexpected(std::move(filled.error()));
  if (!*filled || std::string_view(buffer_).substr(offset_, kSignature.size()) != kSignature) {
    return std::unexpected(FormatError("the stream does not start with the binary COPY signature"));
  }
  offset_ += kSignature.size();
  const std::uint32_t flags = take32();
  if ((flags & kFlagOids) != 0) return std::unexpected(FormatError("the tuples carry OIDs"));
  if ((flags & kCriticalFlags) != 0) {
    return std::unexpected(FormatError(fmt::format("unknown critical flags {:#010x}", flags & kCriticalFlags)));
  }
  const std::uint32_t extension = take32();
  filled = fill(extension);
  if (!filled) return std::unexpected(std::move(filled.error()));
  if (!*filled) return std::unexpected(FormatError("the stream ends inside its header extension"));
  offset_ += extension;
  header_read_ = true;
  return {};
}

std::expected<void, FormatError> Reader::check_order(std::string_view field) {
  const std::uint64_t tuple = tuples_ + 1;
  if (field.size() != 8) {
    return std::unexpected(FormatError(fmt::format("tuple {} has a value of {} bytes in the ordered field {}",
                                                   tuple, field.size(), *ascending_ + 1)));
  }
  const auto key = from_network<std::int64_t>(field.data());
  // Equal keys pass: 5, 5, 7 is in order, 7, 5 is not.
  if (last_key_ && key < *last_key_) {
    return std::unexpected(
        FormatError(fmt::format("tuple {} is out of order: its field {} is less than the tuple's before it",
                                tuple, *ascending_ + 1)));
  }
  last_key_ = key;
  return {};
}

std::expected<bool, FormatError> Reader::read(csv::CsvRecord& record) {
  if (done_) return false;
  if (!header_read_) {
    if (auto r = read_header(); !r) return std::unexpected(std::move(r.error()));
  }
  const auto ended = [this](std::string_view where) {
    return std::unexpected(FormatError(fmt::format("the stream ends inside {} of tuple {}", where, tuples_ + 1)));
  };
  auto filled = fill(2);
  if (!filled) return std::unexpected(std::move(filled.error()));
  if (!*filled) return ended("the field count");
  const auto count = static_cast<std::int16_t>(take16());
  // 0xFFFF read as signed is -1, the trailer. A stream that ends without it fails above, so a
  // truncated one is not taken for complete.
  if (count == -1) {
    done_ = true;
    return false;
  }
  if (count < 0 || static_cast<std::size_t>(count) != columns_) {
    return std::unexpected(
        FormatError(fmt::format("tuple {} has {} fields, the table {} columns", tuples_ + 1, count, columns_)));
  }
  record.clear();
  for (std::size_t i = 0; i < columns_; ++i) {
    filled = fill(4);
    if (!filled) return std::unexpected(std::move(filled.error()));
    if (!*filled) return ended("a field length");
    const auto length = static_cast<std::int32_t>(take32());
    // Rejected before the cast to size_t below, which would make a negative length huge.
    if (length < -1) return std::unexpected(FormatError(fmt::format("a field length of {}", length)));
    if (length == -1) {
      if (ascending_ == i) {
        return std::unexpected(
            FormatError(fmt::format("tuple {} has a NULL in the ordered field {}", tuples_ + 1, i + 1)));
      }
      // The quoted flag tells NULL from an empty value: length -1 pushes false, length 0 pushes no
      // bytes but true.
      record.push_field({}, false);
      continue;
    }
    filled = fill(static_cast<std::size_t>(length));
    if (!filled) return std::unexpected(std::move(filled.error()));
    if (!*filled) return ended("a field");
    const std::string_view bytes =
        std::string_view(buffer_).substr(offset_, static_cast<std::size_t>(length));
    if (ascending_ == i) {
      if (auto ordered = check_order(bytes); !ordered) return std::unexpected(std::move(ordered.error()));
    }
    // push_field copies the bytes, so the record outlives the next fill.
    record.push_field(bytes, true);
    offset_ += static_cast<std::size_t>(length);
  }
  // Counted only when complete, hence the tuples_ + 1 in the messages above; the first tuple
  // becomes record 1.
  ++tuples_;
  record.set_position({.byte = 0, .line = 0, .record = tuples_});
  return true;
}

}  // namespace pelk::copy_binary
