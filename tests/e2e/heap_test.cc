// The server reads the pages Pelk builds: pageinspect agrees on checksums and
// tuple headers, and tables whose relation files are made of our pages (TOAST
// relation included) answer SELECT, pass amcheck and pg_checksums, and keep
// working under DELETE, VACUUM and VACUUM FULL.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "cluster.h"
#include "pelk/checksum.h"
#include "pelk/page.h"
#include "pelk/toast.h"
#include "relation_file.h"

namespace {

using pelk::PgValue;
using pelk::ValueKind;
using pelk::page::RawPage;
using pelk::tuple::Value;

// A Value is an optional, so an empty one stands for SQL NULL; these helpers only make present
// values, and the kind has to agree with the type of the column the value goes into.
Value integer(std::int32_t v) { return PgValue{.kind = ValueKind::Integer, .payload = v}; }
Value bigint(std::int64_t v) { return PgValue{.kind = ValueKind::BigInt, .payload = v}; }
Value boolean(bool v) { return PgValue{.kind = ValueKind::Bool, .payload = v}; }
Value float8(double v) { return PgValue{.kind = ValueKind::DoublePrecision, .payload = v}; }
// The payload counts from 2000-01-01, the server's own epoch, not from 1970.
Value timestamp(std::int64_t micros) { return PgValue{.kind = ValueKind::Timestamp, .payload = micros}; }
Value text(const std::string& s) {
  return PgValue{.kind = ValueKind::Text, .payload = pelk::TextPayload{.bytes = s}};
}

std::string hex(std::span<const std::byte> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // Two hex digits and the terminating zero that snprintf writes.
  char buf[3];
  for (std::byte b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", std::to_integer<unsigned>(b));
    out += buf;
  }
  return out;
}

// The page travels as a bytea expression inside the query, so the pageinspect functions can read
// it without its being in a relation.
std::string page_literal(const RawPage& page) { return "decode('" + hex(page.bytes()) + "', 'hex')"; }

// The pages of a main relation and its TOAST relation, filled the way a page
// worker fills them.
struct Relations {
  std::vector<RawPage> main;
  // Empty when no row needed toasting.
  std::vector<RawPage> toast;
};

// Tries the last page and, only when that one is full, opens a new page and tries once more. Other
// errors, ToastRequired among them, go back to the caller with no page added. `pages` must not be
// empty, and `insert` may run twice, so it has to be repeatable.
template <class Insert>
std::expected<void, pelk::page::Error> add(std::vector<RawPage>& pages, Insert&& insert) {
  auto result = insert(pages.back());
  if (!result && result.error().template is<pelk::page::NoFreeSpace>()) {
    pages.push_back(RawPage::new_page());
    result = insert(pages.back());
  }
  return result;
}

// Offers each row to the main relation as it is and moves values out only when the page answers
// ToastRequired. The moved values are then cut into chunk rows for the TOAST pages, under the same
// ids the pointers in the main row carry.
Relations fill(const std::vector<std::vector<Value>>& rows, std::uint16_t natts, std::uint32_t toast_relid,
               std::size_t threshold) {
  Relations out;
  out.main.push_back(RawPage::new_page());
  out.toast.push_back(RawPage::new_page());
  // Runs on over the whole table, because chunk_id alone tells the values of one TOAST relation
  // apart.
  std::uint32_t next_value_id = 0;
  std::vector<std::byte> scratch;
  std::array<Value, pelk::toast::kChunkAttributeCount> chunk;
  for (const auto& row : rows) {
    // A row that fits keeps even values above the threshold in line; the 3000-byte `big` of
    // MetricRow::make relies on that.
    auto result = add(out.main, [&](RawPage& p) { return p.add_tuple(row, natts); });
    if (result) continue;
    EXPECT_TRUE(result.error().is<pelk::page::ToastRequired>());
    const pelk::tuple::Toasting toast{
        .threshold = threshold, .first_value_id = next_value_id, .toast_relid = toast_relid};
    // Must grow by exactly the number of values the loop below numbers, or ids would collide. The
    // first toasted metrics row moves three values and takes ids 0 to 2, so the next one starts at
    // 3.
    next_value_id += pelk::toast::count_moving(row, threshold);
    result = add(out.main, [&](RawPage& p) { return p.add_tuple_toasted(row, natts, toast); });
    EXPECT_TRUE(result.has_value());
    // add_tuple_toasted is told only the first id, so this loop has to count the moved values in
    // the same column order, or a pointer would lead to another value's chunks.
    std::uint32_t value_id = toast.first_value_id;
    for (const Value& value : row) {
      if (!pelk::toast::moves(value, threshold)) continue;
      const auto data = pelk::toast::moved_data(*value, scratch);
      for (std::uint32_t seq = 0; seq < pelk::toast::chunk_count(data.size()); ++seq) {
        pelk::toast::fill_chunk_row(data, value_id, seq, chunk);
        // A chunk row has three columns: chunk_id, chunk_seq and chunk_data. It goes through add
        // like a main row, so a value's chunks may spread over several pages.
        EXPECT_TRUE(add(out.toast, [&](RawPage& p) { return p.add_tuple(chunk, 3); }).has_value());
      }
      ++value_id;
    }
  }
  // The first TOAST page was opened in advance because add needs a last page; if nothing moved it
  // is still empty and is dropped.
  if (out.toast.back().is_empty()) out.toast.pop_back();
  return out;
}

using e2e::write_relation;

// A page of three shapes: a row with a NULL, a row with a long value in line,
// and a toasted row.
RawPage three_shape_page(const std::string& medium, const std::string& big) {
  RawPage page = RawPage::new_page();
  const std::vector<Value> with_null{integer(1), text("abc"), std::nullopt};
  const std::vector<Value> in_line{integer(2), text(medium), boolean(true)};
  const std::vector<Value> toasted{integer(3), text(big), boolean(false)};
  // The order of the three inserts gives the line pointers 1, 2 and 3 that
  // HeapPageItemsReadsOurHeaders expects.
  EXPECT_TRUE(page.add_tuple(with_null, 3).has_value());
  EXPECT_TRUE(page.add_tuple(in_line, 3).has_value());
  // At threshold 128 only `big` moves. No chunks are stored for it and 99999 is just a number in
  // the pointer: the pageinspect functions read the page's bytes without following pointers.
  EXPECT_TRUE(
      page.add_tuple_toasted(toasted, 3, {.threshold = 128, .first_value_id = 0, .toast_relid = 99999})
          .has_value());
  return page;
}

TEST(HeapPages, ChecksumsMatchThePageinspectOnes) {
  const std::string medium(200, 'm'), big(10000, 'b');
  std::vector<RawPage> pages;
  pages.push_back(RawPage::new_page());
  pages.push_back(three_shape_page(medium, big));
  pages.push_back(RawPage::new_page());  // a full page of small rows
  const std::vector<Value> small{bigint(7), float8(0.5), text("metric")};
  // Inserts until the page refuses a row.
  while (pages.back().add_tuple(small, 3)) {
  }
  pages.push_back(RawPage::new_page());  // TOAST chunk rows
  std::array<Value, 3> chunk;
  // Only the first four of the six chunks of `big` are used; they are all of full size, and four
  // such rows are what one page holds.
  for (std::uint32_t seq = 0; seq < 4; ++seq) {
    pelk::toast::fill_chunk_row(std::as_bytes(std::span(big)), 12, seq, chunk);
    ASSERT_TRUE(pages.back().add_tuple(chunk, 3).has_value());
  }

  e2e::Connection db;
  for (std::size_t shape = 0; shape < pages.size(); ++shape) {
    // The block number enters the checksum. 70000 does not fit in 16 bits, so both halves of the
    // block id are in use, and 131072 pages of 8 kB make 1 GB, the default size of a segment file,
    // so the last two blocks lie on either side of that border.
    for (const std::uint32_t block : {0u, 1u, 70000u, 131071u, 131072u}) {
      SCOPED_TRACE(testing::Message() << "shape " << shape << ", block " << block);
      // Stamping has to come before the checksum, which covers the tuple ids; the same page is
      // stamped anew for the next block.
      pages[shape].stamp_tuple_ids(block);
      ASSERT_TRUE(pages[shape].compute_checksum(block).has_value());
      const std::string ours = std::to_string(pages[shape].header().pd_checksum);
      // page_checksum returns a signed smallint, so the mask brings back the unsigned value: 40000
      // arrives as -25536, and -25536 & 65535 is 40000 again.
      EXPECT_EQ(db.query_value("SELECT page_checksum(" + page_literal(pages[shape]) + ", " +
                               std::to_string(block) + ")::int & 65535"),
                ours);
    }
  }
}

TEST(HeapPages, HeapPageItemsReadsOurHeaders) {
  const std::string medium(200, 'm'), big(10000, 'b');
  RawPage page = three_shape_page(medium, big);
  page.stamp_tuple_ids(70000);
  e2e::Connection db;
  const auto rows = db.query(
      "SELECT lp, lp_off, lp_flags, lp_len, t_xmin, t_xmax, t_field3, t_ctid, t_infomask2, t_infomask, "
      "t_hoff, "
      "t_bits FROM heap_page_items(" +
      page_literal(page) + ") ORDER BY lp");
  using R = e2e::Connection::Row;
  // Tuples fill the page downwards from 8192, their lengths rounded up to 8: 8192 - 32 = 8160,
  // then 233 takes 240 and 47 takes 48, which gives 7872. The infomask 2307 is 0x0903; without the
  // NULL bit it is 2306, and with HEAP_HASEXTERNAL 2310. t_bits is NULL for a tuple that has no
  // null bitmap.
  const std::vector<R> expected = {
      // L = 24 + int 4 + 'abc' 4; HEAP_HASNULL | HEAP_HASVARWIDTH | committed | xmax invalid
      R{"1", "8160", "1", "32", "1", "0", "1", "(70000,1)", "3", "2307", "24", "11000000"},
      // L = 24 + int 4 + 204 + bool 1, at 8160 - 240
      R{"2", "7920", "1", "233", "1", "0", "1", "(70000,2)", "3", "2306", "24", std::nullopt},
      // L = 24 + int 4 + pointer 18 + bool 1; HEAP_HASEXTERNAL (0x0004) too
      R{"3", "7872", "1", "47", "1", "0", "1", "(70000,3)", "3", "2310", "24", std::nullopt},
  };
  EXPECT_EQ(rows, expected);
}

// One row of the metrics-shaped table; the texts live in the struct.
struct MetricRow {
  std::int64_t id = 0;
  std::int64_t ts = 0;  // microseconds since 2000-01-01
  std::string name;
  double val = 0;
  std::int32_t cnt = 0;
  bool flag = false;
  std::optional<std::string> tag;
  std::optional<std::string> big;
  std::optional<std::string> amount;  // numeric, as text

  // Builds row i from i alone, so values() and sql() describe the same row. The remainders spread
  // NULLs, long values and toasted values over the table.
  static MetricRow make(int i) {
    // The timestamps start at 2024-01-01, 8766 days after the epoch, and go up by one second a
    // row. Multiples of 0.25 are exact in binary, and `val` is negative below row 12.
    MetricRow r{
        .id = i, .ts = (757382400LL + i) * 1000000, .val = i * 0.25 - 3, .cnt = i * 7, .flag = i % 2 == 0};
    r.name = "metric_" + std::to_string(i % 13);
    if (i % 40 == 5) r.name += std::string(200, 'n');  // a second moved value in toasted rows
    if (i % 3 != 0) r.tag = "tag" + std::to_string(i);
    std::string fill;
    // Running numbers instead of one repeated letter make the chunks differ, so chunks joined in
    // the wrong order would change the value. 20000 bytes are enough for the longest cut, 10365 at
    // row 365.
    for (int k = 0; fill.size() < 20000; ++k) fill += std::to_string(i * 31 + k) + ",";
    if (i % 40 == 5) r.big = fill.substr(0, 10000 + i);  // toasted
    if (i % 50 == 7) r.big = fill.substr(0, 3000);       // large but in line
    // 126 bytes is the longest text that still takes a one-byte header in line. The three
    // conditions on `big` never meet in one row, since their remainders modulo 10 are 5, 7 and 1.
    if (i % 60 == 11) r.big = fill.substr(0, 126);
    if (i % 7 != 3) r.amount = std::to_string(i - 200) + ".25";
    // Has to follow the general rule for `amount`: 45 % 7 is 3, so row 45 would otherwise stay
    // NULL and move only two values. The leading 9 keeps the number from starting with a zero.
    if (i % 40 == 5) {  // a numeric of 400 digits moves too
      std::string digits;
      for (int k = 0; k < 400; ++k) digits += static_cast<char>('0' + (i + k * 7) % 10);
      r.amount = "9" + digits + ".5";
    }
    return r;
  }

  // The order has to be that of kMetricColumns and of sql(), since a tuple carries no column
  // names.
  std::vector<Value> values() const {
    auto opt_text = [](const std::optional<std::string>& s) -> Value { return s ? text(*s) : Value{}; };
    Value number;
    if (amount) number = PgValue{.kind = ValueKind::Numeric, .payload = pelk::parse_numeric(*amount).value()};
    return {bigint(id),    timestamp(ts), text(name),    float8(val), integer(cnt),
            boolean(flag), opt_text(tag), opt_text(big), number};
  }

  // The same row as a VALUES item, for the reference table the server fills itself. 17 significant
  // digits bring a double back unchanged. Texts are put between quotes as they are, so make() must
  // not produce a quote.
  std::string sql() const {
    auto lit = [](const std::optional<std::string>& s) { return s ? fmt::format("'{}'", *s) : std::string("NULL"); };
    return fmt::format("({}, timestamp '2000-01-01' + interval '{} microseconds', {}, {:.17g}, {}, {}, {}, {}, {})", id,
                       ts, lit(name), val, cnt, flag ? "true" : "false", lit(tag), lit(big),
                       amount ? *amount : "NULL");
  }
};

constexpr const char* kMetricColumns =
    "(id bigint, ts timestamp, name text, val double precision, cnt integer, flag boolean, tag text, big "
    "text, "
    "amount numeric)";

// `relation` may be a name or an OID written as text, since regclass input takes both; load_table
// uses the second form for the TOAST relation. The server's path is relative to the data
// directory.
std::string file_of(e2e::Connection& db, const std::string& relation) {
  return e2e::data_dir() + "/" +
         db.query_value("SELECT pg_relation_filepath('" + relation + "')").value_or("?");
}

// Gives 0 for a table without a TOAST relation, which load_table rejects.
std::uint32_t toast_relid(e2e::Connection& db, const std::string& table) {
  return static_cast<std::uint32_t>(
      std::stoul(db.query_value("SELECT reltoastrelid FROM pg_class WHERE oid = '" + table + "'::regclass")
                     .value_or("0")));
}

// Creates `table` with `columns`, writes `rows` into its relation files while
// the server is down (so that no stale buffer or size survives), checks the
// stopped cluster with pg_checksums, and rebuilds the TOAST index.
void load_table(const std::string& table, const std::string& columns,
                const std::vector<std::vector<Value>>& rows, std::uint16_t natts, std::size_t threshold,
                std::size_t* main_pages, std::size_t* toast_pages) {
  // A failed ASSERT returns from this helper only. The callers start the page counts at 0 and
  // assert on them, so a failure before the pages are built ends the test there too.
  std::string main_file, toast_file;
  std::uint32_t relid = 0;
  {
    // This connection closes at the end of the block, before the server is stopped.
    e2e::Connection db;
    ASSERT_TRUE(db.exec("DROP TABLE IF EXISTS " + table + "; CREATE TABLE " + table + " " + columns));
    relid = toast_relid(db, table);
    ASSERT_NE(relid, 0u);
    main_file = file_of(db, table);
    toast_file = file_of(db, std::to_string(relid));
  }
  // The TOAST relation's OID is written into the pointers, so the table must exist before its
  // pages can be built.
  Relations relations = fill(rows, natts, relid, threshold);
  *main_pages = relations.main.size();
  *toast_pages = relations.toast.size();
  {
    e2e::ServerStopped stopped;
    write_relation(main_file, relations.main);
    write_relation(toast_file, relations.toast);
    // pg_checksums refuses to run on a live cluster, so the check belongs inside the stopped
    // block.
    const e2e::CommandResult r = e2e::run_command("pg_checksums --check -D \"$PGDATA\"");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Bad checksums:  0"), std::string::npos) << r.output;
  }
  e2e::Connection db;
  // The chunks were written behind the server's back, so the TOAST index knows none of them, and
  // the server looks chunks up through that index. REINDEX TABLE covers the TOAST relation too.
  ASSERT_TRUE(db.exec("REINDEX TABLE " + table));
}

// Rows of `a` missing from `b` and of `b` missing from `a`.
std::string difference_count(e2e::Connection& db, const std::string& a, const std::string& b) {
  // EXCEPT ALL respects duplicates, so "0" means the same rows the same number of times. Comparing
  // whole rows also makes the server fetch the toasted values. A failed query gives "?", which no
  // caller expects.
  return db
      .query_value("SELECT (SELECT count(*) FROM (TABLE " + a + " EXCEPT ALL TABLE " + b +
                   ") x) + (SELECT count(*) FROM (TABLE " + b + " EXCEPT ALL TABLE " + a + ") y)")
      .value_or("?");
}

// verify_heapam returns one row per problem, and check_toast makes it follow the pointers to their
// chunks. The message is only evaluated on failure, when problems[0] exists.
void expect_amcheck_clean(e2e::Connection& db, const std::string& table) {
  const auto problems =
      db.query("SELECT blkno, offnum, attnum, msg FROM verify_heapam('" + table + "', check_toast => true)");
  EXPECT_TRUE(problems.empty()) << problems.size() << " problems, first: " << problems[0][3].value_or("");
}

TEST(HeapTables, MetricsTableOfOurPagesReadsBack) {
  constexpr int kRows = 400;
  std::vector<MetricRow> rows;
  std::vector<std::vector<Value>> values;
  for (int i = 0; i < kRows; ++i) rows.push_back(MetricRow::make(i));
  for (const MetricRow& r : rows) values.push_back(r.values());
  std::size_t main_pages = 0, toast_pages = 0;
  load_table("heap_e2e_metrics", kMetricColumns, values, 9, pelk::toast::kDefaultThreshold, &main_pages,
             &toast_pages);
  ASSERT_GT(main_pages, 3u);
  // Ten rows (5, 45, up to 365) each move a `big` of five full chunks and a rest; 50 full chunks
  // at four a page already need 13 pages.
  ASSERT_GT(toast_pages, 10u);

  e2e::Connection db;
  std::string insert = "DROP TABLE IF EXISTS heap_e2e_metrics_ref; CREATE TABLE heap_e2e_metrics_ref " +
                       std::string(kMetricColumns) + "; INSERT INTO heap_e2e_metrics_ref VALUES ";
  for (int i = 0; i < kRows; ++i) insert += (i ? ", " : "") + rows[i].sql();
  ASSERT_TRUE(db.exec(insert));

  EXPECT_EQ(db.query_value("SELECT count(*) FROM heap_e2e_metrics"), std::to_string(kRows));
  EXPECT_EQ(difference_count(db, "heap_e2e_metrics", "heap_e2e_metrics_ref"), "0");
  // Row 45 is a toasted one, as 45 % 40 is 5, and its `big` has 10000 + 45 bytes.
  EXPECT_EQ(db.query_value("SELECT length(big) FROM heap_e2e_metrics WHERE id = 45"), "10045");
  EXPECT_EQ(db.query_value("SELECT ctid::text FROM heap_e2e_metrics WHERE id = 0"), "(0,1)");
  expect_amcheck_clean(db, "heap_e2e_metrics");
  const std::string toast_table =
      "pg_toast.pg_toast_" + db.query_value("SELECT 'heap_e2e_metrics'::regclass::oid").value_or("?");
  // Name, big and amount move in each of the 400 / 40 = 10 toasted rows, which makes 30 ids.
  EXPECT_EQ(db.query_value("SELECT count(DISTINCT chunk_id) FROM " + toast_table),
            std::to_string(3 * kRows / 40));

  // Deleting a toasted row deletes its chunks (the server does that only for
  // tuples that say HEAP_HASEXTERNAL), and VACUUM FULL carries the values over.
  const std::string chunks_of_row_5 = "SELECT count(*) FROM " + toast_table + " WHERE chunk_id IN (0, 1)";
  // Row 5 is the first toasted row, so its ids start at 0. Its `big` of 10005 bytes fills five
  // chunks of 1996 and leaves 25 bytes for the sixth.
  EXPECT_EQ(db.query_value(chunks_of_row_5), "7");  // name: 1 chunk, big: 6 chunks (amount is id 2)
  // The reference loses the same row, so the later comparison still has to give 0.
  ASSERT_TRUE(
      db.exec("DELETE FROM heap_e2e_metrics WHERE id = 5; DELETE FROM heap_e2e_metrics_ref WHERE id = 5"));
  EXPECT_EQ(db.query_value(chunks_of_row_5), "0");
  // VACUUM cannot run in a transaction block, and statements joined in one string would form one,
  // hence the separate calls.
  ASSERT_TRUE(db.exec("VACUUM heap_e2e_metrics"));
  ASSERT_TRUE(db.exec("VACUUM FULL heap_e2e_metrics"));
  EXPECT_EQ(difference_count(db, "heap_e2e_metrics", "heap_e2e_metrics_ref"), "0");
  expect_amcheck_clean(db, "heap_e2e_metrics");
  EXPECT_TRUE(db.exec("DROP TABLE heap_e2e_metrics, heap_e2e_metrics_ref"));
}

TEST(HeapTables, ShortValuesMovedAtALowThresholdReadBack) {
  // 80 values of 100 to 126 bytes make a row too large for a page; with a
  // threshold of 100 every one of them moves although it would have a
  // one-byte header in line.
  constexpr int kColumns = 80;
  std::string columns = "(";
  for (int c = 0; c < kColumns; ++c) columns += (c ? ", c" : "c") + std::to_string(c) + " text";
  columns += ")";
  std::vector<std::vector<std::string>> texts;
  std::vector<std::vector<Value>> values;
  for (int r = 0; r < 3; ++r) {
    texts.emplace_back();
    for (int c = 0; c < kColumns; ++c) {
      // Lengths run from 100 to 126 and letters from a to z. The two cycles, 27 and 26, fall
      // together only after 702 steps, so no two columns of a row hold the same text and a
      // mixed-up pointer would show.
      texts.back().push_back(std::string(100 + (c + r) % 27, static_cast<char>('a' + (c + r) % 26)));
    }
  }
  for (const auto& row : texts) {
    values.emplace_back();
    for (const std::string& s : row) values.back().push_back(text(s));
  }
  std::size_t main_pages = 0, toast_pages = 0;
  load_table("heap_e2e_short", columns, values, kColumns, 100, &main_pages, &toast_pages);
  // With all 80 values moved, a row is 24 + 80 * 18 = 1464 bytes, so three fit on one page; in
  // line, the texts of the first row alone take 9027.
  ASSERT_EQ(main_pages, 1u);
  ASSERT_GE(toast_pages, 1u);

  e2e::Connection db;
  std::string insert = "DROP TABLE IF EXISTS heap_e2e_short_ref; CREATE TABLE heap_e2e_short_ref " + columns +
                       "; INSERT INTO heap_e2e_short_ref VALUES ";
  for (std::size_t r = 0; r < texts.size(); ++r) {
    insert += r ? ", (" : "(";
    for (int c = 0; c < kColumns; ++c) insert += (c ? ", '" : "'") + texts[r][c] + "'";
    insert += ")";
  }
  ASSERT_TRUE(db.exec(insert));
  EXPECT_EQ(db.query_value("SELECT count(*) FROM heap_e2e_short"), "3");
  EXPECT_EQ(difference_count(db, "heap_e2e_short", "heap_e2e_short_ref"), "0");
  // An external value: its stored size, not the 101 bytes it would take in line.
  EXPECT_EQ(db.query_value("SELECT pg_column_size(c0) FROM heap_e2e_short WHERE ctid = '(0,1)'"), "100");
  expect_amcheck_clean(db, "heap_e2e_short");
  EXPECT_TRUE(db.exec("DROP TABLE heap_e2e_short, heap_e2e_short_ref"));
}

}  // namespace
