// Display names, diagnostic forms and datums of PgValue.
#include "pelk/value.h"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>

#include "datum_encoder.h"
#include "pelk/error.h"
#include "types/numeric_payload.h"

namespace pelk {
namespace {

// The two names of one kind. The table below has to follow the order of the ValueKind tags,
// because the lookup is by position alone.
struct KindNames {
  std::string_view kind;     // diagnostic
  std::string_view display;  // messages and record display
};

// Indexed by the kind's tag.
constexpr std::array<KindNames, 24> kNames{{
    {"Bool", "bool"},
    {"Varchar", "varchar"},
    {"SmallInt", "smallint"},
    {"Integer", "integer"},
    {"BigInt", "bigint"},
    {"SmallSerial", "smallserial"},
    {"Serial", "serial"},
    {"BigSerial", "bigserial"},
    {"Oid", "oid"},
    {"Real", "real"},
    {"DoublePrecision", "doubleprecision"},
    {"Numeric", "numeric"},
    {"NumericPS", "numeric_ps"},
    {"VarcharN", "varcharN"},
    {"CharN", "charN"},
    {"Text", "text"},
    {"Xml", "xml"},
    {"Date", "date"},
    {"Timestamp", "timestamp"},
    {"Time", "time"},
    {"TimeTz", "time with time zone"},
    {"UUID", "uuid"},
    {"Bytea", "bytea"},
    {"ByteaCompressed", "bytea (compressed)"},
}};

// Uses at(), so a tag beyond the table throws std::out_of_range instead of reading past its end.
const KindNames& names(ValueKind kind) { return kNames.at(static_cast<std::size_t>(kind)); }

// The payload of `value` as the alternative its kind prescribes. A mismatch is
// a broken invariant of whoever built the value.
template <class T>
const T& payload(const PgValue& value) {
  // get_if gives null when the variant holds another type, which lets the failure name the kind
  // before aborting.
  const T* p = std::get_if<T>(&value.payload);
  if (p == nullptr) {
    // Printing data() with %s relies on the names being string literals, which end in a null byte.
    std::fprintf(stderr, "pelk: %s value with a payload of another kind\n", names(value.kind).kind.data());
    std::abort();
  }
  return *p;
}

// Writes a scalar aligned to its own size. The bit_cast keeps the exact bit pattern, so floats and
// negative integers go through the same unsigned writers as the rest.
template <class Sink, class T>
void fixed(Sink& sink, T v) {
  sink.align(static_cast<std::uint8_t>(sizeof(T)));
  if constexpr (sizeof(T) == 1) {
    sink.u8(static_cast<std::uint8_t>(v));
  } else if constexpr (sizeof(T) == 2) {
    sink.le16(std::bit_cast<std::uint16_t>(v));
  } else if constexpr (sizeof(T) == 4) {
    sink.le32(std::bit_cast<std::uint32_t>(v));
  } else {
    // Stops the build for a type of another width, which would otherwise land in the 8-byte
    // branch.
    static_assert(sizeof(T) == 8);
    sink.le64(std::bit_cast<std::uint64_t>(v));
  }
}

template <class Sink>
void encode_text(Sink& sink, const TextPayload& text) {
  // The length announced here has to match what the callback writes, namely the stored bytes
  // followed by the pad spaces. The padding is held as a count and becomes real spaces only at
  // this point.
  encode_varlena(sink, text.size(), [&](auto& s) {
    s.bytes(text.bytes);
    s.fill(std::byte{' '}, text.pad);
  });
}

template <class Sink>
void encode_numeric(Sink& sink, const NumericData& n) {
  // The length must be known before the varlena is started, so the payload is encoded twice: once
  // to count it and once to write it.
  CountingSink payload_size;
  encode_numeric_payload(n, payload_size);
  encode_varlena(sink, payload_size.size(), [&](auto& s) { encode_numeric_payload(n, s); });
}

// The one encoder of every datum.
template <class Sink>
void encode_datum(const PgValue& v, Sink& sink) {
  // A new kind needs a case here and in payload_text, along with an entry in the name table. The
  // type given to payload must be the one the value was built with, or the process aborts.
  switch (v.kind) {
    case ValueKind::Bool:
      return fixed(sink, static_cast<std::uint8_t>(payload<bool>(v) ? 1 : 0));
    case ValueKind::SmallInt:
    case ValueKind::SmallSerial:
      return fixed(sink, payload<std::int16_t>(v));
    case ValueKind::Integer:
    case ValueKind::Serial:
    case ValueKind::Date:
      return fixed(sink, payload<std::int32_t>(v));
    case ValueKind::BigInt:
    case ValueKind::BigSerial:
    case ValueKind::Timestamp:
    case ValueKind::Time:
      return fixed(sink, payload<std::int64_t>(v));
    case ValueKind::Oid:
      return fixed(sink, payload<std::uint32_t>(v));
    case ValueKind::Real:
      return fixed(sink, payload<float>(v));
    case ValueKind::DoublePrecision:
      return fixed(sink, payload<double>(v));
    case ValueKind::TimeTz: {
      const auto& t = payload<TimeTzPayload>(v);
      // Aligned for the 64-bit time, then the 32-bit zone follows directly, 12 bytes with no tail
      // padding.
      sink.align(8);
      sink.le64(static_cast<std::uint64_t>(t.micros));
      sink.le32(static_cast<std::uint32_t>(t.zone));
      return;
    }
    case ValueKind::UUID: {
      const auto& u = payload<UuidPayload>(v);
      // A byte array needs no padding, and its bytes go out in stored order.
      sink.align(1);
      sink.bytes(std::as_bytes(std::span(u)));
      return;
    }
    case ValueKind::Numeric:
    case ValueKind::NumericPS:
      return encode_numeric(sink, payload<NumericData>(v));
    case ValueKind::Varchar:
    case ValueKind::VarcharN:
    case ValueKind::CharN:
    case ValueKind::Text:
    case ValueKind::Xml:
    case ValueKind::Bytea:
      return encode_text(sink, payload<TextPayload>(v));
    case ValueKind::ByteaCompressed: {
      const auto& c = payload<CompressedPayload>(v);
      // The data is passed on still compressed, together with the size it has when expanded.
      return encode_compressed_varlena(sink, c.data, c.raw_size);
    }
  }
  // Reached only if the tag matches none of the cases, since each of them returns.
  std::abort();  // not a ValueKind
}

std::string uuid_text(const UuidPayload& u) {
  std::string out;
  for (std::size_t i = 0; i < u.size(); ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, which gives the usual 8-4-4-4-12 grouping for 16
    // bytes.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", u[i]);
  }
  return out;
}

// Renders the bare payload for diagnostics. Dates, times and timestamps appear as their stored
// integers, not as calendar text.
std::string payload_text(const PgValue& v) {
  switch (v.kind) {
    case ValueKind::Bool:
      return payload<bool>(v) ? "true" : "false";
    case ValueKind::SmallInt:
    case ValueKind::SmallSerial:
      return std::to_string(payload<std::int16_t>(v));
    case ValueKind::Integer:
    case ValueKind::Serial:
    case ValueKind::Date:
      return std::to_string(payload<std::int32_t>(v));
    case ValueKind::BigInt:
    case ValueKind::BigSerial:
    case ValueKind::Timestamp:
    case ValueKind::Time:
      return std::to_string(payload<std::int64_t>(v));
    case ValueKind::Oid:
      return std::to_string(payload<std::uint32_t>(v));
    case ValueKind::Real:
      return fmt::format("{}", payload<float>(v));
    case ValueKind::DoublePrecision:
      return fmt::format("{}", payload<double>(v));
    case ValueKind::TimeTz: {
      const auto& t = payload<TimeTzPayload>(v);
      return fmt::format("{}, {}", t.micros, t.zone);
    }
    case ValueKind::UUID:
      return uuid_text(payload<UuidPayload>(v));
    case ValueKind::Numeric:
    case ValueKind::NumericPS:
      return to_string(payload<NumericData>(v));
    case ValueKind::Varchar:
    case ValueKind::VarcharN:
    case ValueKind::CharN:
    case ValueKind::Text:
    case ValueKind::Xml:
    case ValueKind::Bytea: {
      const auto& t = payload<TextPayload>(v);
      // The pad spaces are added before quoting, so the output shows the full value that would be
      // encoded.
      return debug_quote(std::string(t.bytes) + std::string(t.pad, ' '));
    }
    case ValueKind::ByteaCompressed: {
      const auto& c = payload<CompressedPayload>(v);
      // Only the two sizes are shown, because the compressed bytes would mean little to a reader.
      return fmt::format("{} bytes compressed, {} raw", c.data.size(), c.raw_size);
    }
  }
  return {};
}

}  // namespace

std::string_view display_name(ValueKind kind) { return names(kind).display; }

// Joins the kind and its payload, for example Integer(42) or Bool(true).
std::string diagnostic(const PgValue& value) {
  return fmt::format("{}({})", names(value.kind).kind, payload_text(value));
}

// Measures by running the real encoder on a sink that counts, so layout and written bytes cannot
// drift apart when a kind changes.
DatumLayout datum_layout(const PgValue& value) {
  CountingSink sink;
  encode_datum(value, sink);
  return sink.layout();
}

// The caller provides the room at out, as measured by datum_layout.
void write_datum(const PgValue& value, std::byte* out) {
  WritingSink sink(out);
  encode_datum(value, sink);
}

// Returns the position after the datum, so a caller can continue with the next one from there.
std::byte* write_aligned_datum(const PgValue& value, const std::byte* base, std::byte* out) {
  AligningSink sink(base, out);
  encode_datum(value, sink);
  return sink.position();
}

}  // namespace pelk
