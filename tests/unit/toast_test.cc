/*
 * Exercises moving large column values out of a heap tuple: choosing the values that move, the
 * 18-byte pointer left in their place, and the chunk rows that hold their bytes. The helpers run
 * the chunk path both ways: store_chunks cuts data into rows and packs them on pages, and
 * all_chunks decodes those pages in the same order. The tuple and its chunks are written by
 * separate calls linked by the value id, so tests that write both pass the same id to each.
 */
#include "pelk/toast.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "heap_fixtures.h"
#include "pelk/numeric.h"
#include "pelk/page.h"
#include "pelk/varlena.h"

namespace {

using namespace heap_fixtures;
using pelk::page::RawPage;
using pelk::toast::Pointer;
using pelk::tuple::Toasting;

// Both non-zero bytes differ, so the expected pointer bytes 0x06, 0x40 also prove the
// little-endian order.
constexpr std::uint32_t kToastRelid = 16390;  // 0x4006

// A decoded chunk row.
struct Chunk {
  std::uint32_t chunk_id = 0;
  std::int32_t chunk_seq = 0;
  std::string data;
  std::uint16_t length = 0;  // lp_len
};

// The row data is a 4-byte id, a 4-byte sequence number and then a varlena at offset 8, which
// needs no padding with either header size. The header must show three attributes, and 0x0902
// means a variable-width value is present but no NULL and no external value. Failed checks are
// recorded without stopping, so a datum that can't be read yields a chunk with empty data.
Chunk decode_chunk(const RawPage& page, std::size_t i) {
  const auto header = tuple_header(page, i);
  EXPECT_EQ(header.t_infomask2, 3);
  EXPECT_EQ(header.t_infomask, 0x0902);
  const auto d = tuple_data(page, i);
  Chunk c{.chunk_id = pelk::load_le<std::uint32_t>(d.data()),
          .chunk_seq = static_cast<std::int32_t>(pelk::load_le<std::uint32_t>(d.data() + 4)),
          .length = page.item(i).lp_len};
  const auto datum = pelk::varlena::read(d.subspan(8));
  EXPECT_TRUE(datum.has_value());
  if (!datum) return c;
  // The datum must end exactly where the tuple ends, which rules out trailing padding counted in
  // lp_len.
  EXPECT_EQ(datum->datum_size, d.size() - 8);
  c.data.assign(reinterpret_cast<const char*>(datum->payload.data()), datum->payload.size());
  return c;
}

// Stores the chunk rows of `data` as the worker does, on as many pages as needed.
std::vector<RawPage> store_chunks(std::span<const std::byte> data, std::uint32_t value_id) {
  std::vector<RawPage> pages;
  pages.push_back(RawPage::new_page());
  std::array<Value, 3> row;
  for (std::uint32_t seq = 0; seq < pelk::toast::chunk_count(data.size()); ++seq) {
    pelk::toast::fill_chunk_row(data, value_id, seq, row);
    auto added = pages.back().add_tuple(row, pelk::toast::kChunkAttributeCount);
    // Only a full page leads to a retry, and only once, on a new page. Any other error, or a
    // second failure, reaches the check below. The row stays valid across the retry because it is
    // refilled only at the start of the next round.
    if (!added && added.error().is<pelk::page::NoFreeSpace>()) {
      pages.push_back(RawPage::new_page());
      added = pages.back().add_tuple(row, pelk::toast::kChunkAttributeCount);
    }
    EXPECT_TRUE(added.has_value()) << seq;
  }
  return pages;
}

// Page order and then item order equals insertion order, so chunk i of a single value should carry
// sequence number i. Callers depend on this when they join the data or compare lengths by index.
std::vector<Chunk> all_chunks(const std::vector<RawPage>& pages) {
  std::vector<Chunk> chunks;
  for (const RawPage& page : pages) {
    for (std::size_t i = 0; i < page.tuple_count(); ++i) chunks.push_back(decode_chunk(page, i));
  }
  return chunks;
}

TEST(Toast, WhichValuesMove) {
  const std::string s125(125, 'x'), s126(126, 'x'), s127(127, 'x');
  struct Case {
    Value value;
    std::size_t threshold;
    bool moves;
  };
  // The stored size decides, header included: up to 126 payload bytes take a one-byte header, and
  // longer values take four. So 126 bytes are stored as 127 and 127 bytes as 131, with no size in
  // between. A value moves when its stored size is at least the threshold, as 131 at threshold 131
  // shows.
  const Case cases[] = {
      {text(s126), 128, false},  // stored size 127
      {text(s127), 128, true},   // stored size 131
      {text(s126), 127, true},   // short-header values move at thresholds up to 127
      {text(s125), 127, false},
      {text(s127, ValueKind::Bytea), 128, true},
      {text(s127, ValueKind::VarcharN), 131, true},
      {text(s127, ValueKind::VarcharN), 132, false},
      {bigint(1), 1, false},  // fixed-width values never move
      {null(), 0, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(pelk::toast::moves(cases[i].value, cases[i].threshold), cases[i].moves) << "case " << i;
  }
}

TEST(Toast, PointerEncodingRoundTrips) {
  // The raw size includes the 4-byte header that the value would have in line, so it is 10000 + 4,
  // while va_extinfo counts the payload alone.
  const Pointer p = Pointer::for_data(10000, 5, kToastRelid);
  EXPECT_EQ(
      p, (Pointer{.va_rawsize = 10004, .va_extinfo = 10000, .va_valueid = 5, .va_toastrelid = kToastRelid}));
  std::array<std::byte, 18> out;
  p.encode(out.data());
  // The first two bytes mark an external datum and its on-disk tag, 0x12. Four little-endian
  // 32-bit fields follow: 0x2714 is 10004, 0x2710 is 10000, then come the value id and the
  // relation id.
  EXPECT_EQ(to_vector(out),
            bytes({0x01, 0x12, 0x14, 0x27, 0, 0, 0x10, 0x27, 0, 0, 5, 0, 0, 0, 0x06, 0x40, 0, 0}));
  EXPECT_EQ(Pointer::decode(out), p);
  out[1] = std::byte{1};  // an in-memory (indirect) tag is not an on-disk pointer
  EXPECT_EQ(Pointer::decode(out), std::nullopt);
}

TEST(Toast, TenThousandByteValue) {
  std::string big(10000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  const std::vector<Value> row{text(big)};

  // The plain insert must fail with ToastRequired and leave the page usable, because the toasted
  // insert below goes to the same page and is expected to become item 0.
  RawPage page = RawPage::new_page();
  const auto plain = page.add_tuple(row, 1);
  ASSERT_FALSE(plain.has_value());
  ASSERT_TRUE(plain.error().is<pelk::page::ToastRequired>());
  ASSERT_EQ(pelk::toast::count_moving(row, 128), 1u);
  ASSERT_TRUE(page.add_tuple_toasted(
                      row, 1, Toasting{.threshold = 128, .first_value_id = 0, .toast_relid = kToastRelid})
                  .has_value());
  EXPECT_EQ(page.item(0).lp_len, 24 + 18);
  // The tuple with an external value says so in HEAP_HASEXTERNAL (0x0004).
  EXPECT_EQ(tuple_header(page, 0).t_infomask, 0x0906);
  EXPECT_EQ(to_vector(tuple_data(page, 0)),
            bytes({0x01, 0x12, 0x14, 0x27, 0, 0, 0x10, 0x27, 0, 0, 0, 0, 0, 0, 0x06, 0x40, 0, 0}));

  // The buffer has to outlive data, which may refer to bytes placed in it.
  std::vector<std::byte> scratch;
  const auto data = pelk::toast::moved_data(*row[0], scratch);
  EXPECT_EQ(data.size(), 10000u);
  const std::vector<RawPage> pages = store_chunks(data, 0);
  // A full chunk row takes 24 + 8 + 4 + 1996 = 2032 bytes. Four of them with their 4-byte line
  // pointers and the 24-byte page header use 8168 of 8192 bytes, so the fifth goes to a second
  // page.
  ASSERT_EQ(pages.size(), 2u);  // four full chunks fill a page
  EXPECT_EQ(pages[0].tuple_count(), 4u);
  const auto chunks = all_chunks(pages);
  ASSERT_EQ(chunks.size(), 6u);
  std::string joined;
  for (std::size_t seq = 0; seq < chunks.size(); ++seq) {
    SCOPED_TRACE(seq);
    EXPECT_EQ(chunks[seq].chunk_id, 0u);
    EXPECT_EQ(chunks[seq].chunk_seq, static_cast<std::int32_t>(seq));
    // 10000 is 5 * 1996 + 20. The last chunk is short enough for a one-byte header, hence 21 bytes
    // of datum instead of 24.
    EXPECT_EQ(chunks[seq].data.size(), seq < 5 ? 1996u : 20u);
    EXPECT_EQ(chunks[seq].length, seq < 5 ? 2032 : 24 + 8 + 21);
    joined += chunks[seq].data;
  }
  EXPECT_EQ(joined, big);
}

TEST(Toast, ChunkCountAtTheChunkSize) {
  struct Case {
    std::size_t size;
    std::vector<std::uint16_t> lengths;
  };
  // An exact multiple of 1996 must not produce an empty last chunk: 3992 bytes give two full rows,
  // and one byte more than 1996 gives a second row.
  const Case cases[] = {
      {1996, {2032}},
      {1997, {2032, 24 + 8 + 2}},  // the second chunk is one byte with a one-byte header
      {3992, {2032, 2032}},
      {1, {24 + 8 + 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string value(c.size, 'q');
    EXPECT_EQ(pelk::toast::chunk_count(c.size), c.lengths.size());
    const auto chunks = all_chunks(store_chunks(as_bytes(value), 9));
    ASSERT_EQ(chunks.size(), c.lengths.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(chunks[i].length, c.lengths[i]);
  }
}

TEST(Toast, MovedValuesGetConsecutiveIdsAndUnalignedPointers) {
  const std::string a(300, 'a'), b(400, 'b');
  // The value that stays in line sits between the two that move. It must not use up an id, so the
  // moved ones get 41 and 42.
  const std::vector<Value> row{boolean(true), text(a), text("ab"), text(b)};
  ASSERT_EQ(pelk::toast::count_moving(row, 128), 2u);
  RawPage page = RawPage::new_page();
  ASSERT_TRUE(
      page.add_tuple_toasted(row, 4, Toasting{.threshold = 128, .first_value_id = 41, .toast_relid = 7})
          .has_value());
  // The first pointer starts at offset 1, directly after the bool, with no alignment padding.
  // 0x012C is 300 and 0x0130 is 304; 0x0190 and 0x0194 are 400 and 404. The in-line header 0x07 is
  // the total length 3 shifted left by one, with the low bit set for the short form.
  const auto expected =
      bytes({1,                                                                        // bool
             0x01, 0x12, 0x30, 0x01, 0, 0, 0x2C, 0x01, 0, 0, 41, 0, 0, 0, 7, 0, 0, 0,  // 300 bytes
             0x07, 'a',  'b',                                                          // in line
             0x01, 0x12, 0x94, 0x01, 0, 0, 0x90, 0x01, 0, 0, 42, 0, 0, 0, 7, 0, 0, 0});
  EXPECT_EQ(to_vector(tuple_data(page, 0)), expected);
  EXPECT_EQ(tuple_header(page, 0).t_infomask, 0x0906);
}

TEST(Toast, ShortValuesMovedAtLowThresholds) {
  // A value that would have a one-byte header in line: the chunk holds its
  // bytes, and the pointer describes them as an uncompressed 4-byte-header value.
  const std::string value(100, 's');
  const std::vector<Value> row{text(value)};
  RawPage page = RawPage::new_page();
  // In line the value would take 101 bytes, which reaches the threshold of 100.
  ASSERT_TRUE(
      page.add_tuple_toasted(row, 1, Toasting{.threshold = 100, .first_value_id = 3, .toast_relid = 7})
          .has_value());
  EXPECT_EQ(Pointer::decode(tuple_data(page, 0)),
            (Pointer{.va_rawsize = 104, .va_extinfo = 100, .va_valueid = 3, .va_toastrelid = 7}));
  std::vector<std::byte> scratch;
  const auto chunks = all_chunks(store_chunks(pelk::toast::moved_data(*row[0], scratch), 3));
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].data, value);
}

TEST(Toast, NumericValueMovesItsPayload) {
  // The 301 integer digits fill 76 base-10000 groups and .25 fills one more, so the digits alone
  // take 154 bytes. That is well past the short-header limit, which the size check below confirms
  // before the test relies on it.
  const Value number = PgValue{.kind = ValueKind::Numeric,
                               .payload = pelk::parse_numeric("1" + std::string(300, '7') + ".25").value()};
  const auto& data = std::get<pelk::NumericData>(number->payload);
  std::vector<std::byte> payload(pelk::numeric_payload_size(data));
  pelk::write_numeric_payload(data, payload.data());
  ASSERT_GE(payload.size(), 127u);
  EXPECT_TRUE(pelk::toast::moves(number, 128));
  std::vector<std::byte> scratch;
  // The chunks must hold the same bytes as the in-line form without its varlena header, so the
  // encoder's output serves as the reference.
  EXPECT_EQ(to_vector(pelk::toast::moved_data(*number, scratch)), payload);

  RawPage page = RawPage::new_page();
  const std::vector<Value> row{number};
  ASSERT_TRUE(page.add_tuple_toasted(row, 1, Toasting{.threshold = 128, .toast_relid = 7}).has_value());
  const auto pointer = Pointer::decode(tuple_data(page, 0));
  ASSERT_TRUE(pointer.has_value());
  EXPECT_EQ(pointer->va_extinfo, payload.size());
  EXPECT_EQ(pointer->va_rawsize, payload.size() + 4);
}

TEST(Toast, PaddedCharValueMovesWithItsPadding) {
  // The padding is only a count in the value, yet a reader of the chunks needs real blanks. The
  // moved data must therefore expand to 2 + 198 = 200 bytes.
  const Value padded =
      PgValue{.kind = ValueKind::CharN, .payload = pelk::TextPayload{.bytes = "ab", .pad = 198}};
  std::vector<std::byte> scratch;
  const auto data = pelk::toast::moved_data(*padded, scratch);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.data()), data.size()),
            "ab" + std::string(198, ' '));
}

TEST(Toast, RowsThatNeedNoPointer) {
  // Nothing reaches the threshold: an ordinary tuple, no external flag.
  const std::vector<Value> small{integer(1), text("abc")};
  RawPage page = RawPage::new_page();
  ASSERT_TRUE(page.add_tuple_toasted(small, 2, Toasting{.threshold = 128}).has_value());
  EXPECT_EQ(tuple_header(page, 0).t_infomask, 0x0902);

  // A 3000-byte value in a row that fits stays in line.
  const std::string s3000(3000, 'z');
  const std::vector<Value> fits{integer(1), text(s3000), bigint(2)};
  ASSERT_TRUE(page.add_tuple(fits, 3).has_value());
  // The text starts at offset 4, already aligned for its long header, and ends at 4 + 3004 = 3008,
  // a multiple of 8.
  EXPECT_EQ(page.item(1).lp_len, 24 + 4 + 3004 + 8);  // the bigint needs no padding at 3008

  // Many values below the threshold: still too large for any page.
  const std::string s100(100, 'y');
  // Each value is stored as 101 bytes, below the threshold, so none can move and the row needs 90
  // * 101 = 9090 bytes. The error has to be NoFreeSpace, since asking for toasting again would not
  // help, and the failed insert must leave the page empty.
  const std::vector<Value> wide(90, text(s100));
  RawPage fresh = RawPage::new_page();
  const auto result = fresh.add_tuple_toasted(wide, 90, Toasting{.threshold = 128});
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is<pelk::page::NoFreeSpace>());
  EXPECT_TRUE(fresh.is_empty());
}

}  // namespace
