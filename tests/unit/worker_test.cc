// The page worker: parsing, page filling, TOAST and the end-of-input hand-over.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "page_generator/worker.h"
#include "pelk/toast.h"
#include "pelk/varlena.h"
#include "pipeline_fixtures.h"

namespace {

using namespace pelk;
using namespace pelk::page_generator;
using namespace pipeline_fixtures;

// Columns are NOT NULL unless the caller says otherwise, so an empty field in them is an error
// rather than a NULL.
FieldDescription column(std::string name, PgKind kind, bool not_null = true) {
  return {std::move(name), PgType::simple(kind), not_null};
}

using Fields = std::vector<std::string>;

// Wraps a single chunk, since the queue carries hand-overs and not chunks.
Handover handover_of(ChunkPtr chunk) {
  Handover h;
  h.add(std::move(chunk));
  return h;
}

// A worker with its own queue and page channels; collects what it hands over.
struct WorkerRun {
  explicit WorkerRun(std::vector<FieldDescription> columns) { settings.columns = std::move(columns); }

  // Queues one chunk per entry of `chunks` (records numbered by line from 2),
  // chunks_per_handover of them to a hand-over.
  std::expected<void, page_generator::Error> run(const std::vector<std::vector<Fields>>& chunks) {
    // The worker's settings hold one flag per column; a test that sets none gets no large object
    // columns.
    if (settings.lob_columns.empty()) settings.lob_columns.assign(settings.columns.size(), false);
    // Everything here runs on one thread: the queue is filled and closed before the worker starts.
    // The capacity covers the largest number of hand-overs, one per chunk, so no send can block.
    auto [chunk_tx, chunk_rx] = make_channel<Handover>(chunks.size() + 1);
    std::uint64_t line = 2;
    Handover handover;
    for (const auto& records : chunks) {
      ChunkPtr chunk = pool.take();
      for (const Fields& fields : records) {
        csv::CsvRecord& r = chunk->next_slot();
        for (const std::string& f : fields) r.push_field(f, false);
        // Lines run on across chunks, so a record's number depends on its place in the whole input
        // and not in its chunk.
        r.set_position({.line = line++});
        chunk->commit();
      }
      handover.add(std::move(chunk));
      if (handover.chunks.size() == chunks_per_handover) {
        // The exchange leaves an empty hand-over behind to collect the next chunks.
        EXPECT_TRUE(chunk_tx.send(std::exchange(handover, {})));
      }
    }
    // Sends the rest when the chunks do not divide evenly, such as the fifth of five at two per
    // hand-over.
    if (!handover.empty()) {
      EXPECT_TRUE(chunk_tx.send(std::move(handover)));
    }
    // Closes the queue. The worker takes this as the end of the input; with the sender still open
    // it would wait for more.
    chunk_tx.reset();
    // The pages are read after the worker has returned, so each channel must hold all it produces.
    // A test that makes more than 1000 pages of one sort would block here.
    auto [main_tx, main_rx] = make_channel<page::RawPage>(1000);
    auto [toast_tx, toast_rx] = make_channel<page::RawPage>(1000);
    auto [lob_tx, lob_rx] = make_channel<page::RawPage>(1000);
    // The senders are moved in, so none is left once the worker is done, which is what lets the
    // drains below come to an end. Without a list of free OIDs the worker gets a null pointer.
    auto result = run_worker(settings, WorkerLinks{.chunks = std::move(chunk_rx), .pool = &pool, .value_ids = &ids,
                                                   .free_oids = oids ? &*oids : nullptr,
                                                   .main_pages = std::move(main_tx), .toast_pages = std::move(toast_tx),
                                                   .lob_pages = std::move(lob_tx), .messages = &messages});
    drain(main_rx, main);
    drain(toast_rx, toast);
    drain(lob_rx, lobs);
    return result;
  }

  // Receives until the channel is empty and has no sender left.
  static void drain(Receiver<page::RawPage>& rx, std::vector<page::RawPage>& into) {
    while (auto p = rx.receive()) into.push_back(std::move(*p));
  }

  WorkerSettings settings;
  // Set before run() to test hand-overs of several chunks.
  std::size_t chunks_per_handover = 1;
  BatchPool pool{80, 4};
  ValueIdCounter ids;
  // Filled in only by the test with a large object column.
  std::optional<lob::FreeOidList> oids;
  DelayedMessages messages;
  std::vector<page::RawPage> main, toast, lobs;
};

std::size_t tuples(const std::vector<page::RawPage>& pages) {
  std::size_t n = 0;
  for (const auto& p : pages) n += p.tuple_count();
  return n;
}

// With no record there must be no page either, not even an empty one.
TEST(Worker, ClosedEmptyQueueHandsOverNothing) {
  WorkerRun w({column("id", PgKind::Integer)});
  ASSERT_TRUE(w.run({}));
  EXPECT_TRUE(w.main.empty() && w.toast.empty() && w.lobs.empty());
}

TEST(Worker, FillsPagesInOrderAndReturnsEveryChunkToThePool) {
  WorkerRun w({column("id", PgKind::Integer), column("note", PgKind::Text, false)});
  w.chunks_per_handover = 2;  // hand-overs of two chunks and a last one of one
  const std::string note(100, 'n');
  std::vector<std::vector<Fields>> chunks(5);
  // 100 rows go to each of the five chunks. Every seventh note is empty and loads as NULL, so rows
  // of two sizes are mixed on the pages.
  for (int i = 0; i < 500; ++i) chunks[i / 100].push_back({std::to_string(i), i % 7 ? note : ""});
  ASSERT_TRUE(w.run(chunks));
  ASSERT_GT(w.main.size(), 2u);
  EXPECT_TRUE(w.toast.empty());
  // The row that did not fit opens the next page.
  int expected_id = 0;
  // The expected id runs on across page ends, so a row lost, repeated or swapped at a page change
  // fails the comparison.
  for (const page::RawPage& p : w.main) {
    const PageView view{p.bytes()};
    for (std::size_t t = 0; t < view.tuple_count(); ++t) EXPECT_EQ(integer_at(view.tuple_data(t)), expected_id++);
  }
  EXPECT_EQ(expected_id, 500);
  // Both counts agree only when the worker has given back each chunk it used, including the one in
  // the last, shorter hand-over.
  EXPECT_EQ(w.pool.available(), w.pool.created());
}

TEST(Worker, RecordErrorsEndTheWorkerWithoutHandingOverItsPages) {
  struct Case {
    Fields bad;
    std::string report_start;
  };
  const Case cases[] = {
      {{"1"}, "Failed to parse row\nCaused by:\n  -> Source (\"1\") and tuple (\"2\") lengths mismatch."},
      {{"1", "2", "3"}, "Failed to parse row\nCaused by:\n  -> Source (\"3\") and tuple (\"2\") lengths mismatch."},
      {{"x", "2"}, "Failed to parse row\nCaused by:\n  -> Line 0, row 4\n  -> Failed parsing of field \"a\""},
      {{"1", ""}, "Failed to parse row\nCaused by:\n  -> Line 1, row 4\n  -> Unexpected NULL. Column name: 'b'"},
  };
  for (const Case& c : cases) {
    WorkerRun w({column("a", PgKind::Integer), column("b", PgKind::BigInt)});
    auto result = w.run({{{"1", "2"}, {"3", "4"}, c.bad, {"5", "6"}}});
    ASSERT_FALSE(result);
    // Compares the beginning alone, as the report may go on with further causes.
    EXPECT_EQ(error_report(result.error()).substr(0, c.report_start.size()), c.report_start);
    // The two good records before the bad one were already parsed, yet their page must not come
    // out.
    EXPECT_TRUE(w.main.empty());
  }
}

TEST(Worker, OversizedValuesMoveToToastWithConsecutiveValueIds) {
  WorkerRun w({column("id", PgKind::Integer), column("a", PgKind::Text), column("b", PgKind::Text)});
  w.settings.toast_oid = 99;
  const std::string big(10000, 'x'), medium(3000, 'm'), small(20, 's');
  ASSERT_TRUE(w.run({{{"1", big, small}, {"2", medium, small}, {"3", big, big}}}));
  ASSERT_EQ(w.main.size(), 1u);
  const PageView main{w.main[0].bytes()};
  ASSERT_EQ(main.tuple_count(), 3u);

  // Row 1: the pointer, then the small value in line right after it.
  auto data = main.tuple_data(0);
  // The id takes the first 4 bytes. A TOAST pointer needs no alignment, so it follows at once and
  // takes 18 bytes, which puts the next value at 22.
  const auto pointer = toast::Pointer::decode(data.subspan(4));
  ASSERT_TRUE(pointer);
  // The sizes are 10004 with the 4-byte header and 10000 as stored; equal apart from the header,
  // they mean the value is not compressed. Then come value id 0 and the OID of the toast table.
  EXPECT_EQ(*pointer, (toast::Pointer{10004, 10000, 0, 99}));
  EXPECT_EQ(varlena::read(data.subspan(4 + 18))->payload.size(), 20u);
  // Row 2 fits a page as it is: nothing moves.
  EXPECT_EQ(varlena::read(main.tuple_data(1).subspan(4))->payload.size(), 3000u);
  // Row 3: two pointers with the next two ids.
  data = main.tuple_data(2);
  // Row 2 moved nothing and used up no id, so the numbering goes on with 1.
  EXPECT_EQ(toast::Pointer::decode(data.subspan(4))->va_valueid, 1u);
  EXPECT_EQ(toast::Pointer::decode(data.subspan(22))->va_valueid, 2u);

  // 3 values of 10000 bytes: 6 chunk rows each, four to a page, in order.
  ASSERT_EQ(tuples(w.toast), 18u);
  std::vector<std::pair<std::uint32_t, std::int32_t>> chunks;
  for (const page::RawPage& p : w.toast) {
    const PageView view{p.bytes()};
    for (std::size_t t = 0; t < view.tuple_count(); ++t) {
      const auto d = view.tuple_data(t);
      // A toast row starts with the value id, followed by the number of the chunk within that
      // value.
      chunks.emplace_back(load_le<std::uint32_t>(d.data()), integer_at(d.subspan(4)));
    }
  }
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // With six rows per value, row 13 must be chunk 1 of value 2.
    EXPECT_EQ(chunks[i], std::make_pair(static_cast<std::uint32_t>(i / 6), static_cast<std::int32_t>(i % 6)));
  }
}

TEST(Worker, ToastWithoutToastRelationAndRowsTooWideEvenWhenToasted) {
  WorkerRun without({column("id", PgKind::Integer), column("a", PgKind::Text)});
  // The first row fits and passes; the second exceeds a page and needs a toast table that the
  // settings do not name.
  auto result = without.run({{{"1", "short"}, {"2", std::string(9000, 'x')}}});
  ASSERT_FALSE(result);
  EXPECT_EQ(error_report(result.error()), "Toast required, but no toast table OID provided");
  // Reserving zero ids reads the counter without moving it.
  EXPECT_EQ(without.ids.reserve(0), 1u) << "the row reserved its value id before failing";

  // 80 values of 120 bytes: none reaches the threshold, so toasting moves nothing.
  std::vector<FieldDescription> columns;
  Fields wide;
  // Each value takes 121 bytes with its header, 9680 for the row, more than a page of 8192 can
  // hold.
  for (int i = 0; i < 80; ++i) {
    columns.push_back(column(fmt::format("c{}", i), PgKind::Text));
    wide.push_back(std::string(120, 'w'));
  }
  // The wide row must fail both on an empty page and on one that already holds a row, where a new
  // page would first be tried.
  for (bool page_in_use : {false, true}) {
    WorkerRun w(columns);
    w.settings.toast_oid = 99;
    std::vector<Fields> records;
    if (page_in_use) records.push_back(Fields(80, "v"));
    records.push_back(wide);
    result = w.run({records});
    ASSERT_FALSE(result);
    // Checks the two ends of the report, since the middle repeats the whole record.
    EXPECT_TRUE(error_report(result.error()).starts_with("Failed to add toast data ('CsvRecord([\"www"));
    EXPECT_TRUE(error_report(result.error()).ends_with(
        "') to the new RawPage.\nCaused by:\n  -> Data is too large for the plain storage"));
  }
}

// A value whose datum would be 2^30 bytes or more drops its record with a
// notice; the records around it load. char(n) pads without copying, so the
// sizes cost no memory.
TEST(Worker, ValuesTooLargeForAnyDatumDropTheirRecord) {
  // The first length reaches 2^30 exactly once the 4-byte header is added. The second is the
  // largest 32-bit value, where adding the header in 32 bits would wrap round to 3 and look small.
  for (const std::uint32_t n : {(1u << 30) - 4, 0xFFFF'FFFFu}) {
    SCOPED_TRACE(n);
    WorkerRun w({column("id", PgKind::Integer), {"c", PgType::char_n(n), false}});
    w.settings.toast_oid = 99;
    // The run itself succeeds: dropping a record is not an error. Rows 1 and 3 have a NULL in the
    // wide column and stay.
    ASSERT_TRUE(w.run({{{"1", ""}, {"2", "x"}, {"3", ""}}}));
    EXPECT_EQ(tuples(w.main), 2u);
    EXPECT_TRUE(w.toast.empty());
    const std::vector<std::string> messages = w.messages.take();
    ASSERT_EQ(messages.size(), 1u);
    // The first size includes the header and the second does not. The listed bytes are the x, 120,
    // and then padding spaces, cut off after twenty. The sum is made in 64 bits so that it cannot
    // wrap.
    EXPECT_EQ(messages[0],
              fmt::format("Too large field #1 (charN, {} bytes) of a tuple {{\n"
                          "\t field #0, integer, 4 bytes: [2, 0, 0, 0]\n"
                          "\t field #1, charN, {} bytes: [120, 32, 32, 32, 32, 32, 32, 32, 32, 32, "
                          "32, 32, 32, 32, 32, 32, 32, 32, 32, 32, ... ]\n}}\n",
                          std::uint64_t{n} + 4, n));
  }
}

TEST(Worker, LargeObjectColumnsHoldTheirIdentifier) {
  WorkerRun w({column("id", PgKind::Integer), column("doc", PgKind::Text, false)});
  w.settings.lob_columns = {false, true};
  // The first identifier given out is the start of the range, 500.
  w.oids.emplace(std::vector<OidRange>{{500, 600}});
  ASSERT_TRUE(w.run({{{"1", std::string(5000, 'd')}, {"2", ""}}}));
  ASSERT_EQ(w.main.size(), 1u);
  const PageView main{w.main[0].bytes()};
  // The row holds the 4-byte identifier in place of the text, right after the id.
  EXPECT_EQ(load_le<std::uint32_t>(main.tuple_data(0).data() + 4), 500u);
  EXPECT_EQ(main.tuple_header(1).t_infomask & 1, 1) << "a NULL stays NULL";
  // The 5000 bytes are split over three large object rows; the NULL adds none.
  EXPECT_EQ(tuples(w.lobs), 3u);
}

// Two workers on one queue: every toasted value gets its own id, from 0 up.
TEST(ThreadedWorker, ValueIdsAreUniqueAcrossWorkers) {
  WorkerSettings settings{.columns = {column("id", PgKind::Integer), column("a", PgKind::Text)},
                          .lob_columns = {false, false},
                          .toast_oid = 77};
  BatchPool pool(10, 2);
  ValueIdCounter ids;
  DelayedMessages messages;
  // Much smaller than the 20 hand-overs sent below, so the sender has to wait while the workers
  // catch up.
  auto [chunk_tx, chunk_rx] = make_channel<Handover>(2);
  auto [main_tx, main_rx] = make_channel<page::RawPage>(1000);
  auto [toast_tx, toast_rx] = make_channel<page::RawPage>(1000);
  auto [lob_tx, lob_rx] = make_channel<page::RawPage>(1);
  // No column is a large object, so nothing will be sent on this channel and its receiver can go
  // at once.
  lob_rx.reset();
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) {
    // Each worker gets its own copies of the queue's receiver and of the senders. The lambda is
    // mutable because it moves its links into run_worker.
    workers.emplace_back([&, links = WorkerLinks{.chunks = chunk_rx, .pool = &pool, .value_ids = &ids,
                                                 .main_pages = main_tx, .toast_pages = toast_tx,
                                                 .lob_pages = lob_tx, .messages = &messages}]() mutable {
      EXPECT_TRUE(run_worker(settings, std::move(links)));
    });
  }
  // Drops this thread's own ends. The page loops below finish when the last sender is gone, so a
  // sender kept here would leave them waiting after both workers are done.
  chunk_rx.reset();
  main_tx.reset();
  toast_tx.reset();
  lob_tx.reset();
  const std::string big(9000, 'b');
  int line = 2;
  for (int c = 0; c < 20; ++c) {
    ChunkPtr chunk = pool.take();
    for (int r = 0; r < 10; ++r) {
      csv::CsvRecord& rec = chunk->next_slot();
      rec.push_field(std::to_string(line), false);
      rec.push_field(big, false);
      rec.set_position({.line = static_cast<std::uint64_t>(line++)});
      chunk->commit();
    }
    ASSERT_TRUE(chunk_tx.send(handover_of(std::move(chunk))));
  }
  chunk_tx.reset();
  std::set<std::uint32_t> pointer_ids, chunk_ids;
  // The toast pages are read on a thread of their own while this one reads the main pages. Read
  // one after the other, a full channel could stop a worker while the reader waits on the other.
  std::thread toast_reader([&, rx = std::move(toast_rx)]() mutable {
    while (auto p = rx.receive()) {
      const PageView view{p->bytes()};
      for (std::size_t t = 0; t < view.tuple_count(); ++t) chunk_ids.insert(load_le<std::uint32_t>(view.tuple_data(t).data()));
    }
  });
  while (auto p = main_rx.receive()) {
    const PageView view{p->bytes()};
    for (std::size_t t = 0; t < view.tuple_count(); ++t) {
      pointer_ids.insert(toast::Pointer::decode(view.tuple_data(t).subspan(4))->va_valueid);
    }
  }
  // All threads are joined before the sets are compared, as the reader fills chunk_ids until its
  // channel closes.
  for (auto& t : workers) t.join();
  toast_reader.join();
  std::set<std::uint32_t> expected;
  // 20 chunks of 10 rows make 200 values, ids 0 to 199. An id given out twice would leave at most
  // 199 different ones in the pointers, so equal sets also prove that none repeats.
  for (std::uint32_t i = 0; i < 200; ++i) expected.insert(i);
  EXPECT_EQ(pointer_ids, expected);
  EXPECT_EQ(chunk_ids, expected);
}

}  // namespace
