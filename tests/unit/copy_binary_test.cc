// The binary COPY data source: the stream's framing, and each column type's
// send form turned into the value the server stores (the server itself
// judges the whole way in the compaction tests).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pelk/copy_binary.h"
#include "pelk/types.h"
#include "pelk/value.h"

namespace {

using pelk::copy_binary::Reader;

// Writes the low `bytes` bytes of `v`, most significant first, as the stream's integers are laid
// out: be(70000, 4) gives 00 01 11 70. Higher bytes are dropped, so a negative number is passed as
// its two's complement, such as 0xFFFE in 2 bytes for -2.
std::string be(std::uint64_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}
// The extension's length goes in front of it even when it is empty, so the shortest header still
// has both 4-byte words after the signature.
std::string header(std::uint32_t flags = 0, std::string extension = "") {
  return std::string(pelk::copy_binary::kSignature) + be(flags, 4) + be(extension.size(), 4) + extension;
}
// The length counts the bytes after it and not itself. field("") is therefore four zero bytes, an
// empty value, which must stay distinct from kNull.
std::string field(const std::string& bytes) { return be(bytes.size(), 4) + bytes; }
// A length word of -1 stands for NULL, and no value bytes follow it.
const std::string kNull = be(0xFFFFFFFF, 4);
// The trailer stands where a tuple's 2-byte field count would: a count of -1 ends the stream.
const std::string kTrailer = be(0xFFFF, 2);

// Hands the stream out in pieces of `piece` bytes, as the server's messages
// may cut it anywhere.
struct Pieces {
  std::string stream;
  std::size_t piece;
  std::size_t at = 0;
  // The returned function holds `this`, and its spans point into `stream`. The Pieces must
  // therefore stay in place, unmoved, for as long as a Reader pulls from it. `piece` must not be
  // 0, or `at` would never advance and the stream would never end.
  pelk::copy_binary::Pull pull() {
    return [this]() -> std::expected<std::optional<std::span<const char>>, std::string> {
      if (at >= stream.size()) return std::nullopt;
      const std::size_t n = std::min(piece, stream.size() - at);
      std::span<const char> out(stream.data() + at, n);
      at += n;
      return out;
    };
  }
};

// Reads every tuple, each as `show` renders it followed by ";", then the error.
template <class Show>
std::string read_with(Reader& reader, Show show) {
  pelk::csv::CsvRecord record;
  std::string out;
  for (;;) {
    auto read = reader.read(record);
    // The error is appended to the tuples already rendered, so an expectation also states how many
    // tuples came out before the failure.
    if (!read) return out + "error: " + read.error().message();
    if (!*read) return out;
    out += show(record) + ";";
  }
}

// Reads every tuple; the fields of each as "a|NULL|c", or the error.
std::string read_all(const std::string& stream, std::size_t columns, std::size_t piece) {
  Pieces source{stream, piece};
  Reader reader(source.pull(), columns);
  return read_with(reader, [](const pelk::csv::CsvRecord& record) {
    std::string out;
    for (std::size_t i = 0; i < record.size(); ++i) {
      // A field whose quoted flag is unset is a NULL, while an empty value has the flag set and
      // shows as nothing. The tuple of field("") and field("c") thus reads "|c".
      out += (i ? "|" : "") + (record.quoted(i) ? std::string(record.field(i)) : std::string("NULL"));
    }
    return out;
  });
}

TEST(CopyBinaryReader, FramesTuplesWhereverThePiecesEnd) {
  // A 3-byte extension, which the reader has to skip, then two tuples that hold a NULL and an
  // empty value. Dropping the last 3 bytes removes the trailer and the "c", so the last length
  // announces one byte and none follows.
  const std::string two = header(0, "ext") + be(2, 2) + field("ab") + kNull + be(2, 2) + field("") + field("c") + kTrailer;
  struct Case {
    std::string stream;
    std::size_t columns;
    std::string expected;
  } cases[] = {
      {two, 2, "ab|NULL;|c;"},
      {header() + kTrailer, 3, ""},
      {two, 3, "error: tuple 1 has 2 fields, the table 3 columns"},
      {two.substr(0, two.size() - 3), 2, "ab|NULL;error: the stream ends inside a field of tuple 2"},
      {header() + be(1, 2), 1, "error: the stream ends inside a field length of tuple 1"},
      {"PGCOPY\n\377\r\n\1" + two.substr(11), 2, "error: the stream does not start with the binary COPY signature"},
      {header(pelk::copy_binary::kFlagOids) + kTrailer, 1, "error: the tuples carry OIDs"},
      {header(0x0002'0000) + kTrailer, 1, "error: unknown critical flags 0x00020000"},
  };
  for (const Case& c : cases) {
    // Single bytes cut every length and count. Pieces of 7 split the 11-byte signature and fall at
    // shifting places in the tuples. The whole stream at once has no cuts at all.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, c.stream.size()}) {
      EXPECT_EQ(read_all(c.stream, c.columns, piece), c.expected) << "piece " << piece;
    }
  }
}

TEST(CopyBinaryReader, RefusesTuplesOutOfTheOrderAskedFor) {
  // Tuples of a one-byte tag and an 8-byte key.
  const auto tuple = [](const std::string& tag, std::int64_t key) {
    // The cast keeps the bit pattern, so a key of -5 is sent as FF FF FF FF FF FF FF FB.
    return be(2, 2) + field(tag) + field(be(static_cast<std::uint64_t>(key), 8));
  };
  // The tags read, then the error; with `ascending`, the key's order asked for.
  const auto tags = [](const std::string& stream, std::size_t piece, bool ascending) {
    Pieces source{stream, piece};
    Reader reader(source.pull(), 2);
    // The index counts from 0, whereas the error messages count from 1: column 1 here is their
    // "field 2".
    if (ascending) reader.require_ascending(1);
    return read_with(reader, [](const pelk::csv::CsvRecord& record) { return std::string(record.field(0)); });
  };
  // The signed cases differ from a bytewise comparison both ways: unsigned, -5 would be larger
  // than the 0 after it and be refused, and -1 after 0 would be accepted. The last case fails on
  // tuple 1, so the key's width is checked even with no earlier key to compare.
  struct Case {
    std::string tuples;
    std::string expected;
  } cases[] = {
      // Ties keep their order; a negative key sorts before zero (signed).
      {tuple("a", -5) + tuple("b", 0) + tuple("c", 0) + tuple("d", 1LL << 40), "a;b;c;d;"},
      {tuple("a", 2) + tuple("b", 3) + tuple("c", 1),
       "a;b;error: tuple 3 is out of order: its field 2 is less than the tuple's before it"},
      {tuple("a", 0) + tuple("b", -1),
       "a;error: tuple 2 is out of order: its field 2 is less than the tuple's before it"},
      {tuple("a", 1) + be(2, 2) + field("b") + kNull, "a;error: tuple 2 has a NULL in the ordered field 2"},
      {be(2, 2) + field("a") + field("1234"), "error: tuple 1 has a value of 4 bytes in the ordered field 2"},
  };
  for (const Case& c : cases) {
    const std::string stream = header() + c.tuples + kTrailer;
    // Pieces of 3 bytes are shorter than the 8-byte key, so each key has to be put together from
    // several pulls before it is compared.
    for (std::size_t piece : {std::size_t{3}, stream.size()})
      EXPECT_EQ(tags(stream, piece, true), c.expected);
  }
  // Without the order asked for, tuples are read as they come.
  EXPECT_EQ(tags(header() + tuple("a", 2) + tuple("b", 1) + kTrailer, 5, false), "a;b;");
}

TEST(CopyBinaryDecode, SendFormsBecomeTheStoredValues) {
  // A numeric is four 2-byte words (digit count, weight, sign, dscale), then base-10000 digits.
  // The digit 5000 at weight -1 (0xFFFF) is 5000/10000, and with sign 0x4000 and dscale 3 it shows
  // as -0.500. The 10-byte case announces two digits but carries one: 8 + 2 bytes.
  struct Case {
    const char* type;
    std::string bytes;
    std::string expected;  // diagnostic form, or the error
  } cases[] = {
      {"boolean", be(1, 1), "Bool(true)"},
      {"smallint", be(0xFFFE, 2), "SmallInt(-2)"},
      {"integer", be(70000, 4), "Integer(70000)"},
      {"bigint", be(0xFFFFFFFFFFFFFFFF, 8), "BigInt(-1)"},
      {"double precision", be(0x4009'21FB'5444'2D18, 8), "DoublePrecision(3.141592653589793)"},
      {"real", be(0x3FC0'0000, 4), "Real(1.5)"},
      // 123.45: digits 123 and 4500, weight 0, dscale 2
      {"numeric", be(2, 2) + be(0, 2) + be(0, 2) + be(2, 2) + be(123, 2) + be(4500, 2), "Numeric(123.45)"},
      {"numeric(10,3)", be(1, 2) + be(0xFFFF, 2) + be(0x4000, 2) + be(3, 2) + be(5000, 2),
       "NumericPS(-0.500)"},
      {"numeric", be(0, 2) + be(0, 2) + be(0xC000, 2) + be(0, 2), "Numeric(NaN)"},
      {"numeric", be(0, 2) + be(0, 2) + be(0xD000, 2) + be(0, 2), "Numeric(Infinity)"},
      {"numeric", be(0, 2) + be(0, 2) + be(0xF000, 2) + be(0, 2), "Numeric(-Infinity)"},
      {"numeric", be(0, 2) + be(0, 2) + be(0xE000, 2) + be(0, 2), "a numeric of sign 0xe000 for column \"c\""},
      {"numeric", be(2, 2) + be(0, 2) + be(0, 2) + be(0, 2) + be(1, 2),
       "a value of 10 bytes for column \"c\" (numeric)"},
      {"timestamp", be(86'400'000'000, 8), "Timestamp(86400000000)"},
      {"date", be(366, 4), "Date(366)"},
      {"uuid", std::string("0123456789abcdef"), "UUID(30313233-3435-3637-3839-616263646566)"},
      {"text", std::string("héllo"), "Text(\"héllo\")"},
      {"char(3)", std::string("a  "), "CharN(\"a  \")"},
      {"integer", be(1, 2), "a value of 2 bytes for column \"c\" (integer)"},
  };
  for (const Case& c : cases) {
    auto type = pelk::parse_type(c.type);
    // Stops the test at a type name that does not parse, since the next line dereferences the
    // result.
    ASSERT_TRUE(type) << c.type;
    const pelk::FieldDescription column{.name = "c", .type = type->type, .not_null = false};
    // Fresh for each case, so a value left by the case before cannot pass for this one's. It is
    // dereferenced only if decoding succeeded.
    std::optional<pelk::PgValue> out;
    auto decoded = pelk::copy_binary::decode_field_into(c.bytes, false, column, out);
    EXPECT_EQ(decoded ? pelk::diagnostic(*out) : decoded.error().message(), c.expected) << c.type;
  }
  auto text = pelk::parse_type("text");
  // Starts with a value in it, so the check below proves that a NULL clears the output rather than
  // leaving it as it was.
  std::optional<pelk::PgValue> out = pelk::PgValue{};
  EXPECT_TRUE(pelk::copy_binary::decode_field_into("", true, {.name = "c", .type = text->type, .not_null = false}, out));
  EXPECT_FALSE(out.has_value());
  EXPECT_EQ(pelk::copy_binary::decode_field_into("", true, {.name = "c", .type = text->type, .not_null = true}, out)
                .error()
                .message(),
            "NULL in the not-null column \"c\"");
}

}  // namespace
