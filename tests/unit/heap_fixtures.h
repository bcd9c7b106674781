#pragma once
// Small helpers shared by the page, tuple and TOAST tests: column values and
// views of a page's bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "little_endian.h"
#include "pelk/page.h"
#include "pelk/tuple.h"

namespace heap_fixtures {

using pelk::PgValue;
using pelk::ValueKind;
using pelk::tuple::Value;

inline Value null() { return std::nullopt; }
inline Value boolean(bool b) { return PgValue{.kind = ValueKind::Bool, .payload = b}; }
inline Value integer(std::int32_t v) { return PgValue{.kind = ValueKind::Integer, .payload = v}; }
inline Value bigint(std::int64_t v) { return PgValue{.kind = ValueKind::BigInt, .payload = v}; }
inline Value float8(double v) { return PgValue{.kind = ValueKind::DoublePrecision, .payload = v}; }
inline Value timestamp(std::int64_t v) { return PgValue{.kind = ValueKind::Timestamp, .payload = v}; }
inline Value timetz(std::int64_t micros, std::int32_t zone) {
  return PgValue{.kind = ValueKind::TimeTz, .payload = pelk::TimeTzPayload{micros, zone}};
}
inline Value uuid(std::uint8_t fill) {
  pelk::UuidPayload u;
  u.fill(fill);
  return PgValue{.kind = ValueKind::UUID, .payload = u};
}
// The text must outlive the value.
inline Value text(std::string_view s, ValueKind kind = ValueKind::Text) {
  return PgValue{.kind = kind, .payload = pelk::TextPayload{.bytes = s}};
}

inline std::vector<std::byte> bytes(std::initializer_list<int> values) {
  std::vector<std::byte> out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

inline std::vector<std::byte> to_vector(std::span<const std::byte> s) { return {s.begin(), s.end()}; }

inline std::span<const std::byte> as_bytes(std::string_view s) { return std::as_bytes(std::span(s)); }

// The bytes of tuple `i` of `page` (lp_len of them).
inline std::span<const std::byte> tuple_bytes(const pelk::page::RawPage& page, std::size_t i) {
  const pelk::page::ItemId item = page.item(i);
  return page.bytes().subspan(item.lp_off, item.lp_len);
}

inline pelk::tuple::Header tuple_header(const pelk::page::RawPage& page, std::size_t i) {
  return pelk::tuple::Header::decode(tuple_bytes(page, i).data());
}

// The data area of tuple `i` (from t_hoff to its end).
inline std::span<const std::byte> tuple_data(const pelk::page::RawPage& page, std::size_t i) {
  const auto t = tuple_bytes(page, i);
  return t.subspan(pelk::tuple::Header::decode(t.data()).t_hoff);
}

}  // namespace heap_fixtures
