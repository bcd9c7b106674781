// Large objects: the free identifier list, the pieces, gzip and LZ4.
#include <gtest/gtest.h>
#include <lz4.h>
#include <zlib.h>

#include <random>
#include <set>
#include <thread>

#include "compress.h"
#include "lob.h"
#include "pelk/varlena.h"
#include "pipeline_fixtures.h"

namespace {

using namespace pelk;
using namespace pipeline_fixtures;
using heap_fixtures::integer;
using heap_fixtures::text;
using tuple::Value;

// Packs data as one gzip member in a single deflate call. That works because deflateBound gives
// the worst-case size for these settings, so Z_FINISH reaches the end of the stream without a
// second output buffer.
std::string gzip(std::string_view data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own, so
  // the result starts with the magic bytes 1f 8b.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The generator's sequence is fixed by the standard, so a seed gives the same bytes on each run.
// Such bytes hardly compress, which keeps full pieces in their plain form.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// One large-object row read back from a page.
struct LobRow {
  std::uint32_t loid;
  // Position of the piece within its object, counted from 0.
  std::int32_t pageno;
  // The form as stored, kept because data no longer shows whether the piece was compressed.
  varlena::Form form;
  std::string data;  // decompressed when the datum is compressed
};

// Reads the rows back in page order, then tuple order, which the tests rely on when they join
// pieces. The columns sit at fixed offsets: loid at 0, pageno at 4 and the datum at 8.
std::vector<LobRow> rows_of(const std::vector<page::RawPage>& pages) {
  std::vector<LobRow> rows;
  for (const page::RawPage& p : pages) {
    const PageView view{p.bytes()};
    for (std::size_t i = 0; i < view.tuple_count(); ++i) {
      const auto data = view.tuple_data(i);
      // The low bits of t_infomask2 hold the number of columns; exactly 3 also means that no flag
      // bit is set.
      EXPECT_EQ(view.tuple_header(i).t_infomask2, 3);
      LobRow row{load_le<std::uint32_t>(data.data()), integer_at(data.subspan(4)), {}, {}};
      const auto datum = varlena::read(data.subspan(8));
      EXPECT_TRUE(datum);
      // An unreadable datum has already failed the expectation above; skipping its row keeps the
      // loop from using a missing value.
      if (!datum) continue;
      row.form = datum->form;
      if (datum->form == varlena::Form::Compressed) {
        EXPECT_EQ(datum->method, 1u);  // LZ4
        // LZ4_decompress_safe writes into a buffer of known capacity and returns the bytes
        // written, or a negative number for malformed input. Sizing the buffer to raw_size
        // therefore checks the recorded size as well as the content.
        row.data.resize(datum->raw_size);
        const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(datum->payload.data()), row.data.data(),
                                          static_cast<int>(datum->payload.size()), static_cast<int>(row.data.size()));
        EXPECT_EQ(n, static_cast<int>(datum->raw_size));
      } else {
        row.data.assign(reinterpret_cast<const char*>(datum->payload.data()), datum->payload.size());
      }
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

// A Store over one list, with its page channel and notices.
struct StoreFixture {
  // The store is given pointers to list and messages, so the fixture has to stay where it is while
  // the store lives. The sender moves into the store, which makes destroying the store the way to
  // close the channel.
  explicit StoreFixture(std::vector<OidRange> ranges, std::optional<std::size_t> limit = std::nullopt)
      : list(std::move(ranges)) {
    auto [tx, rx] = page_generator::make_channel<page::RawPage>(100);
    receiver = std::move(rx);
    store.emplace(lob::StoreSettings{.list = &list, .bytes_limit = limit, .pages = std::move(tx), .messages = &messages});
  }
  // Stores a one-column row; returns the identifier the row got.
  std::expected<std::uint32_t, std::string> store_one(Value value) {
    std::vector<Value> row = {std::move(value)};
    // The flags run parallel to the row and mark the large-object columns. store() replaces a
    // marked value in place with its identifier.
    auto stored = store->store(row, {true});
    if (!stored) return std::unexpected(error_report(stored.error()));
    // A NULL stays NULL and is reported here as 0, a number the ranges in these tests do not
    // contain.
    if (!row[0]) return 0;
    EXPECT_EQ(row[0]->kind, ValueKind::Oid);
    return std::get<std::uint32_t>(row[0]->payload);
  }
  // The order matters: finish() hands over the partly filled last page, and reset() then drops the
  // sender so that the receive loop can end. The store is gone afterwards, so no row can be stored
  // after this call.
  std::vector<LobRow> finish() {
    EXPECT_TRUE(store->finish());
    store.reset();
    std::vector<page::RawPage> pages;
    while (auto p = receiver.receive()) pages.push_back(std::move(*p));
    return rows_of(pages);
  }

  lob::FreeOidList list;
  DelayedMessages messages;
  page_generator::Receiver<page::RawPage> receiver;
  // Declared last and so destroyed first, while the list and the messages it points to still
  // exist. It is optional so that finish() can end it early.
  std::optional<lob::Store> store;
};

TEST(LargeObjects, PlainValuesAreCutIntoPiecesOf2048Bytes) {
  struct Case {
    std::size_t length;
    std::vector<std::size_t> pieces;
  };
  // 5000 bytes give 2048 + 2048 + 904, and 2049 leave a piece of one byte. An empty value takes an
  // identifier but writes no row.
  const Case cases[] = {{5000, {2048, 2048, 904}}, {2048, {2048}}, {2049, {2048, 1}}, {0, {}}, {1, {1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    StoreFixture f({{100, 199}});
    const std::string value = random_bytes(c.length, 7);
    EXPECT_EQ(f.store_one(text(value, ValueKind::Bytea)), 100u);
    const auto rows = f.finish();
    ASSERT_EQ(rows.size(), c.pieces.size());
    std::string joined;
    for (std::size_t p = 0; p < rows.size(); ++p) {
      EXPECT_EQ(rows[p].loid, 100u);
      EXPECT_EQ(rows[p].pageno, static_cast<int>(p));
      EXPECT_EQ(rows[p].data.size(), c.pieces[p]);
      EXPECT_NE(rows[p].form, varlena::Form::Compressed);
      joined += rows[p].data;
    }
    EXPECT_EQ(joined, value);
    EXPECT_TRUE(f.messages.take().empty());
  }
}

// The stored object is the unpacked content, cut after decoding. Compression is decided by the
// content: repeated letters end up as LZ4, random bytes stay plain.
TEST(LargeObjects, GzipValuesAreDecodedAndCompressiblePiecesStoredWithLz4) {
  struct Case {
    std::string content;
    varlena::Form form;
  };
  const Case cases[] = {{std::string(4096, 'a'), varlena::Form::Compressed},
                        {random_bytes(5000, 3), varlena::Form::Long}};
  for (const Case& c : cases) {
    StoreFixture f({{1, 10}});
    const std::string packed = gzip(c.content);
    EXPECT_EQ(f.store_one(text(packed, ValueKind::Bytea)), 1u);
    const auto rows = f.finish();
    // Rounds up to whole pieces: 4096 bytes give 6143 / 2048 = 2 and 5000 bytes give 7047 / 2048 =
    // 3.
    ASSERT_EQ(rows.size(), (c.content.size() + 2047) / 2048);
    std::string joined;
    for (const LobRow& row : rows) {
      // The shorter last piece, 904 bytes of the random content, is left out of the check on the
      // form.
      if (row.data.size() == 2048) {
        EXPECT_EQ(row.form, c.form);
      }
      joined += row.data;
    }
    EXPECT_EQ(joined, c.content);
  }
}

// Looks at the raw words of the datum rather than going through varlena::read, so that a mistake
// shared by writer and reader would still show.
TEST(LargeObjects, CompressedPieceDatumBytes) {
  StoreFixture f({{9, 9}});
  const std::string packed = gzip(std::string(2048, 'z'));
  ASSERT_TRUE(f.store_one(text(packed, ValueKind::Bytea)));
  ASSERT_TRUE(f.store->finish());
  auto page = f.receiver.receive();
  ASSERT_TRUE(page);
  const auto datum = PageView{page->bytes()}.tuple_data(0).subspan(8);
  const std::uint32_t header = load_le<std::uint32_t>(datum.data());
  const std::uint32_t n = (header >> 2) - 4;  // payload: size word and compressed bytes
  // The two low bits of the header mark a compressed datum with a four-byte header; the upper 30
  // bits are its total length, header included.
  EXPECT_EQ(header & 3, 2u);
  // The second word holds the raw size in its low 30 bits and the compression method in the top
  // two, here 1 for LZ4. The compressed bytes follow at offset 8, which leaves n - 4 of them.
  EXPECT_EQ(load_le<std::uint32_t>(datum.data() + 4), 2048u | (1u << 30));
  EXPECT_LT(n, 2048u);
  std::string back(2048, '\0');
  EXPECT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(datum.data() + 8), back.data(),
                                static_cast<int>(n - 4), 2048),
            2048);
  EXPECT_EQ(back, std::string(2048, 'z'));
}

// A value whose content cannot be stored does not fail the row: the identifier is still taken and
// returned, and a notice says what went wrong. The limit is inclusive, so 10 bytes pass and 11 do
// not.
TEST(LargeObjects, ContentProblemsBecomeNoticesAndTheRowKeepsItsIdentifier) {
  StoreFixture f({{100, 199}}, 10);
  EXPECT_EQ(f.store_one(text("\x1f\x8b", ValueKind::Bytea)), 100u);  // gzip magic, nothing behind it
  EXPECT_EQ(f.store_one(text("0123456789x")), 101u);                  // 11 bytes, limit 10
  EXPECT_EQ(f.store_one(text("0123456789")), 102u);
  EXPECT_EQ(f.messages.take(),
            (std::vector<std::string>{
                "Large Object with OID = 100 segment write failure, reason: unexpected end of gzip stream",
                "Large object with OID = 101 is too large: 11"}));
  // Objects 100 and 101 left no rows, so the one row found belongs to 102.
  const auto rows = f.finish();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].loid, 102u);
  EXPECT_EQ(rows[0].data, "0123456789");

  // The pieces decoded before a failure stay.
  StoreFixture g({{7, 7}});
  const std::string content = random_bytes(6000, 1);
  // The cut stream still yields more than 4096 bytes but not the whole 6000. Two full pieces are
  // written, and the third, unfinished when the input ends, is dropped.
  const std::string truncated = gzip(content).substr(0, 5000);
  EXPECT_EQ(g.store_one(text(truncated, ValueKind::Bytea)), 7u);
  EXPECT_EQ(g.messages.take(), (std::vector<std::string>{"Large Object with OID = 7 segment write failure, "
                                                         "reason: unexpected end of gzip stream"}));
  const auto kept = g.finish();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].data + kept[1].data, content.substr(0, 4096));
}

// Both ends of a range are included, and a range whose start lies above its end, such as 7 to 6,
// is empty and passed over. The fifth value finds the list used up, which is an error and not a
// notice.
TEST(LargeObjects, IdentifiersComeFromTheRangesInOrder) {
  StoreFixture f({{100, 102}, {7, 6}, {200, 200}});
  std::vector<std::uint32_t> got;
  for (int i = 0; i < 4; ++i) got.push_back(*f.store_one(text("v")));
  EXPECT_EQ(got, (std::vector<std::uint32_t>{100, 101, 102, 200}));
  EXPECT_EQ(f.store_one(text("v")).error(), "Out of free LOB oids\nCaused by:\n  -> Out of free lob oids");

  StoreFixture empty({{7, 6}});
  EXPECT_EQ(empty.store_one(text("v")).error(), "Out of free LOB oids\nCaused by:\n  -> Out of free lob oids");
  EXPECT_EQ(empty.store_one(std::nullopt), 0u) << "a NULL takes no identifier";
}

// Unlike bad content, these cases come back as errors from store(). The identifier is taken before
// the kind of the value is checked, so the refused integer uses up 5 and the next value gets 6.
TEST(LargeObjects, ValueKindAndMissingListEndTheWorker) {
  StoreFixture f({{5, 9}});
  EXPECT_EQ(f.store_one(integer(5)).error(),
            "Out of free LOB oids\nCaused by:\n  -> Unsupported value type intedned for LOB: Integer(5)");
  EXPECT_EQ(f.store_one(text("x")), 6u) << "the identifier taken for the refused value is not given back";

  DelayedMessages messages;
  // A store can be built without a list; the error comes once a value needs an identifier.
  lob::Store without_list(lob::StoreSettings{.list = nullptr, .messages = &messages});
  std::vector<Value> row = {text("x")};
  auto stored = without_list.store(row, {true});
  ASSERT_FALSE(stored);
  EXPECT_EQ(error_report(stored.error()), "Out of free LOB oids\nCaused by:\n  -> Lob Oid Generator not supplied");
}

// The unmarked integer between the two objects keeps its kind and value, and the pieces are
// written in the same column order as the identifiers.
TEST(LargeObjects, TwoColumnsTakeIdentifiersInColumnOrder) {
  StoreFixture f({{10, 20}});
  std::vector<Value> row = {text("first"), integer(1), text("second")};
  ASSERT_TRUE(f.store->store(row, {true, false, true}));
  EXPECT_EQ(std::get<std::uint32_t>(row[0]->payload), 10u);
  EXPECT_EQ(std::get<std::int32_t>(row[1]->payload), 1);
  EXPECT_EQ(std::get<std::uint32_t>(row[2]->payload), 11u);
  const auto rows = f.finish();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].data, "first");
  EXPECT_EQ(rows[1].data, "second");
}

TEST(LargeObjects, FullPageIsHandedOverAndTheRowStartsTheNextOne) {
  StoreFixture f({{1, 100}});
  const std::string value = random_bytes(2048 * 4, 5);  // three pieces fill a page
  ASSERT_TRUE(f.store_one(text(value, ValueKind::Bytea)));
  // Pages are received one by one here because the fixture's finish() would merge their rows and
  // hide where the page ended. The fourth piece reaches the channel with this call.
  ASSERT_TRUE(f.store->finish());
  auto first = f.receiver.receive();
  auto second = f.receiver.receive();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(PageView{first->bytes()}.tuple_count(), 3u);
  EXPECT_EQ(PageView{second->bytes()}.tuple_count(), 1u);
}

TEST(ThreadedFreeOidList, EveryIdentifierIsTakenOnce) {
  // The ranges hold 500 + 500 + 0 + 1 = 1001 identifiers. The last one is the largest 32-bit
  // value, where a plain increment would wrap to 0 and a list that relied on it might never end.
  lob::FreeOidList list({{1, 500}, {1000, 1499}, {7, 6}, {0xFFFFFFFF, 0xFFFFFFFF}});
  // Sized before the threads start, so their references stay valid. Each thread fills its own
  // vector, and the vectors are read after the join, so the test needs no lock.
  std::vector<std::vector<std::uint32_t>> taken(4);
  std::vector<std::thread> threads;
  for (auto& mine : taken) {
    threads.emplace_back([&list, &mine] {
      while (auto oid = list.take()) mine.push_back(*oid);
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::uint32_t> all;
  std::size_t count = 0;
  for (const auto& mine : taken) {
    all.insert(mine.begin(), mine.end());
    count += mine.size();
  }
  // The total shows that none was lost, and the equal size of the set shows that none was handed
  // out twice.
  EXPECT_EQ(count, 1001u);
  EXPECT_EQ(all.size(), 1001u);
  EXPECT_TRUE(all.contains(0xFFFFFFFF));
}

TEST(LargeObjects, InlineListWinsOverTheFile) {
  Config config;
  config.lob_free_oids = "/nonexistent/free-oids.yml";
  auto list = lob::build_free_oid_list(config);
  ASSERT_FALSE(list);
  EXPECT_EQ(error_report(list.error()), "Could not open Free LOB Oids file\nCaused by:\n  -> No such file or directory");

  // The path to the missing file is still set, so success here shows that the inline list is used
  // without opening the file.
  config.lob_free_oids_vec = FreeOidsGenerator{{{30000, 30999}}};
  list = lob::build_free_oid_list(config);
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)->take(), 30000u);

  ScratchDir dir;
  write_text(dir / "oids.yml", "oids:\n  - start: 5\n    end: 6\n");
  // Starts from a fresh Config, since the inline list would otherwise win over this file too.
  config = Config{};
  config.lob_free_oids = (dir / "oids.yml").string();
  list = lob::build_free_oid_list(config);
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)->take(), 5u);
  // With neither source set the result is a success holding a null list, so a load without large
  // objects needs no identifiers.
  EXPECT_EQ(lob::build_free_oid_list(Config{}).value(), nullptr);
}

// Gzip allows members to follow one another in one stream, and the decoder has to go on into the
// second. A read of 0 bytes means the end of the input, while a failure is returned as an error.
TEST(GzipDecoder, ReadsPieceByPieceAcrossMembers) {
  const std::string a = random_bytes(3000, 11), b(1000, 'b');
  const std::string packed = gzip(a) + gzip(b);
  compress::GzipDecoder decoder;
  decoder.reset(std::as_bytes(std::span(packed)));
  std::string out;
  std::vector<std::byte> piece(700);
  while (true) {
    auto n = decoder.read(piece);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(piece.data()), *n);
  }
  EXPECT_EQ(out, a + b);

  const std::string corrupt = "\x1f\x8b\x08\x00garbage that is not deflate data";
  decoder.reset(std::as_bytes(std::span(corrupt)));
  EXPECT_FALSE(decoder.read(piece));
}

}  // namespace
