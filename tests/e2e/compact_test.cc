// Compaction and retention against the real `tarvo`: small files of a day
// merged into one partition per instance and day (rows judged against COPY
// of the same files, pages by amcheck), a late file merged in later, a
// process that dies before the swap, files that are no longer what was
// uploaded, and retention that drops only whole old partitions of Tarvo's.
#include <signal.h>

#include "daemon.h"

namespace {

using namespace daemon_test;

constexpr int kRows = 200;  // per file: 00:00:00 .. 00:03:19 from its start
const std::string kTarvo = TARVO_BINARY_DIR "/src/tarvo";

// A file of `instance` starting `hour` hours (plus `seconds`) after 2024-01-01.
std::string hour_file(const std::string& instance, int hour, int seconds = 0) {
  return metrics_csv(instance, kRows, hour * 3600 + seconds);
}

class Compaction : public Daemon {
 protected:
  // Lets the daemon upload every file in the CSV directory, then stops it.
  void upload_all(const std::string& config) {
    TarvoProcess tarvo(config, log_path(++runs_));
    ASSERT_TRUE(tarvo.wait_for_watch()) << tarvo.log();
    tarvo.signal(SIGTERM);
    ASSERT_EQ(tarvo.wait_exit(), 0) << tarvo.log();
    ASSERT_EQ(stray_chunks(), "") << tarvo.log();
  }
  e2e::CommandResult compact(const std::string& config, const std::string& env = "") {
    return e2e::run_command(env + " " + kTarvo + " compact -v -c " + config + " 2>&1");
  }
  // Every file in tarvo_swap, for compare_with_copy.
  std::vector<std::string> swapped() const {
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(csv_ + "/tarvo_swap")) files.push_back(entry.path().string());
    return files;
  }
  // The partition bounds of one instance, in order.
  std::vector<std::string> bounds_of(const std::string& instance) {
    e2e::Connection db(conninfo_);
    std::vector<std::string> out;
    for (const auto& row : db.query("SELECT pg_get_expr(c.relpartbound, c.oid) FROM pg_inherits i JOIN pg_class c "
                                    "ON c.oid = i.inhrelid WHERE i.inhparent = 'metric_archive'::regclass AND "
                                    "pg_get_expr(c.relpartbound, c.oid) LIKE '%''" + instance + "''%' ORDER BY 1")) {
      out.push_back(row[0].value_or("?"));
    }
    return out;
  }
  std::string heap_problems() { return e2e::heap_problems(conninfo_); }
  // Attached ledger rows whose `chunk` is not a partition of the archive.
  std::string misplaced_ledger_rows() {
    e2e::Connection db(conninfo_);
    return db
        .query_value("SELECT count(*) FROM tarvo_upload_ledger l WHERE l.status = 'attached' AND NOT EXISTS "
                     "(SELECT 1 FROM pg_inherits i WHERE i.inhrelid = to_regclass(l.chunk) "
                     "AND i.inhparent = 'metric_archive'::regclass)")
        .value_or("?");
  }
  std::string all_rows_once() { return compare_with_copy(swapped()); }

  int runs_ = 0;
};

std::string day_bound(const std::string& instance, const std::string& upper) {
  return "FOR VALUES FROM ('" + instance + "', '2024-01-01 00:00:00') TO ('" + instance + "', '" + upper + "')";
}

// (The uploads here give every file a chunk of its own, `group_rows: 0`, so
// that there are partitions to merge.)
//
// Hours 0 .. 11 of two instances, one file each, and for inst-a a file that
// crosses midnight and one of the next day: each instance's day becomes one
// partition with the bound of its rows; the other two stay. A late file of
// the same day, after the merged rows, gets a partition beside it and is
// merged in by the daemon's background work.
TEST_F(Compaction, ADayOfSmallFilesBecomesOnePartitionPerInstance) {
  for (int hour = 0; hour < 12; ++hour) {
    for (const char* instance : {"inst-a", "inst-b"}) {
      put(fmt::format("{}-{:02}.csv", instance, hour), hour_file(instance, hour));
    }
  }
  put("inst-a-midnight.csv", hour_file("inst-a", 23, 3500));  // 23:58:20 .. 00:01:39
  put("inst-a-next-day.csv", hour_file("inst-a", 30));
  upload_all(configure(0, conninfo_, false, e2e::data_dir(), "compact_period: off\ngroup_rows: 0\n"));
  ASSERT_EQ(bounds_of("inst-a").size(), 14u);
  const std::string before = all_rows_once();
  ASSERT_EQ(before, "5200 5200 0 0");

  const std::string config = configure(0, conninfo_);
  const e2e::CommandResult r = compact(config);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(occurrences(r.output, "Merged 12 partitions (12 files, 2400 records)"), 2u) << r.output;
  EXPECT_EQ(bounds_of("inst-b"), std::vector<std::string>{day_bound("inst-b", "2024-01-01 11:03:19.000001")});
  const std::vector<std::string> a = bounds_of("inst-a");
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0], day_bound("inst-a", "2024-01-01 11:03:19.000001"));
  EXPECT_EQ(all_rows_once(), before);
  EXPECT_EQ(heap_problems(), "0");
  EXPECT_EQ(misplaced_ledger_rows(), "0");
  EXPECT_EQ(stray_chunks(), "");
  {
    e2e::Connection db(conninfo_);
    EXPECT_EQ(db.query_value("SELECT count(*) FILTER (WHERE loaded_into IS NOT NULL) || ' ' || count(DISTINCT chunk) "
                             "FROM tarvo_upload_ledger WHERE status = 'attached'"),
              "24 4");
    EXPECT_EQ(db.query_value("SELECT string_agg(action || ':' || status || ':' || files, ',' ORDER BY id) "
                             "FROM tarvo_partition_ledger"),
              "compact:done:12,compact:done:12");
  }
  // Nothing more to merge: a second run changes nothing.
  const e2e::CommandResult again = compact(config);
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_EQ(occurrences(again.output, "Merged"), 0u) << again.output;

  // A late file of the day, after the merged rows: attached beside them, then
  // merged in the background.
  put("inst-a-late.csv", hour_file("inst-a", 20));
  TarvoProcess tarvo(config, log_path(++runs_));
  ASSERT_TRUE(tarvo.wait_for_log("Merged 2 partitions (13 files, 2600 records)")) << tarvo.log();
  tarvo.signal(SIGTERM);
  ASSERT_EQ(tarvo.wait_exit(), 0) << tarvo.log();
  EXPECT_EQ(bounds_of("inst-a")[0], day_bound("inst-a", "2024-01-01 20:03:19.000001"));
  EXPECT_EQ(bounds_of("inst-a").size(), 3u);
  EXPECT_EQ(all_rows_once(), "5400 5400 0 0");
  EXPECT_EQ(heap_problems(), "0");
  EXPECT_EQ(misplaced_ledger_rows(), "0");
}

// Killed once the merged table is loaded, before the swap: the old
// partitions still hold every row, and the next start drops the half-done
// table and merges again.
TEST_F(Compaction, KilledBeforeTheSwapLeavesEveryRowOnce) {
  for (int hour = 0; hour < 4; ++hour) put(fmt::format("a-{}.csv", hour), hour_file("inst-a", hour));
  upload_all(configure(0, conninfo_, false, e2e::data_dir(), "compact_period: off\ngroup_rows: 0\n"));
  const std::string config = configure(0, conninfo_);

  const e2e::CommandResult killed = compact(config, "TARVO_TEST_EXIT_BEFORE_SWAP=1");
  ASSERT_EQ(killed.status, 87) << killed.output;
  EXPECT_NE(stray_chunks(), "");
  EXPECT_EQ(bounds_of("inst-a").size(), 4u);
  EXPECT_EQ(all_rows_once(), "800 800 0 0");

  // The daemon's first pass drops the half-done table; its background work merges.
  TarvoProcess tarvo(config, log_path(++runs_));
  ASSERT_TRUE(tarvo.wait_for_log("Merged 4 partitions")) << tarvo.log();
  tarvo.signal(SIGTERM);
  ASSERT_EQ(tarvo.wait_exit(), 0) << tarvo.log();
  EXPECT_EQ(occurrences(tarvo.log(), "of a merge that never finished"), 1u) << tarvo.log();
  EXPECT_EQ(bounds_of("inst-a").size(), 1u);
  EXPECT_EQ(stray_chunks(), "");
  EXPECT_EQ(all_rows_once(), "800 800 0 0");
  EXPECT_EQ(heap_problems(), "0");
  e2e::Connection db(conninfo_);
  EXPECT_EQ(db.query_value("SELECT string_agg(status, ',' ORDER BY id) FROM tarvo_partition_ledger"),
            "abandoned,done");
}

// SIGKILL, then SIGTERM, while the daemon merges, at whatever step it is in:
// a stop ends it within seconds (status 0; the statements of a merge in hand
// may still finish), and either way every row stays exactly once; the next
// run merges whatever is left.
TEST_F(Compaction, StoppedOrKilledWhileMergingLeavesEveryRowOnce) {
  for (int hour = 0; hour < 24; ++hour) put(fmt::format("a-{:02}.csv", hour), metrics_csv("inst-a", 2000, hour * 3600));
  upload_all(configure(0, conninfo_, false, e2e::data_dir(), "compact_period: off\ngroup_rows: 0\n"));
  const std::string config = configure(0, conninfo_);
  for (const auto& [sig, status] : {std::pair{SIGKILL, 128 + SIGKILL}, std::pair{SIGTERM, 0}}) {
    SCOPED_TRACE(sig);
    TarvoProcess tarvo(config, log_path(++runs_));
    ASSERT_TRUE(tarvo.wait_for_log("Merging 24 partitions")) << tarvo.log();
    tarvo.signal(sig);
    EXPECT_EQ(tarvo.wait_exit(std::chrono::seconds(10)), status) << tarvo.log();
    EXPECT_EQ(all_rows_once(), "48000 48000 0 0");
  }
  const e2e::CommandResult r = compact(config);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(bounds_of("inst-a").size(), 1u);
  EXPECT_EQ(stray_chunks(), "");
  EXPECT_EQ(all_rows_once(), "48000 48000 0 0");
  EXPECT_EQ(heap_problems(), "0");
}

// A file gone from tarvo_swap, or changed there (same size, other bytes):
// that period stays as it is, with one WARN line; the other period merges.
TEST_F(Compaction, APeriodWhoseFilesAreNotAsUploadedStaysAsItIs) {
  for (int hour = 0; hour < 3; ++hour) {
    for (const char* instance : {"gone", "changed", "fine"}) {
      put(fmt::format("{}-{}.csv", instance, hour), hour_file(instance, hour));
    }
  }
  upload_all(configure(0, conninfo_, false, e2e::data_dir(), "compact_period: off\ngroup_rows: 0\n"));
  const std::string rows = all_rows_once();
  fs::remove(in_swap("gone-1.csv"));
  std::string text = read_file(in_swap("changed-2.csv"));
  text[text.rfind(".25") + 1] = '3';  // a value of the last row: .25 -> .35
  write_file(in_swap("changed-2.csv"), text);

  const e2e::CommandResult r = compact(configure(0, conninfo_));
  ASSERT_EQ(r.status, 1) << r.output;
  EXPECT_EQ(occurrences(r.output, "stay as they are"), 2u) << r.output;
  EXPECT_EQ(occurrences(r.output, "The partitions cannot be merged: 2 periods stay as they were"), 1u) << r.output;
  EXPECT_EQ(occurrences(r.output, "\"gone-1.csv\" (ledger row"), 1u) << r.output;
  EXPECT_EQ(occurrences(r.output, "\"changed-2.csv\" in tarvo_swap is not the file uploaded"), 1u) << r.output;
  EXPECT_EQ(bounds_of("gone").size(), 3u);
  EXPECT_EQ(bounds_of("changed").size(), 3u);
  EXPECT_EQ(bounds_of("fine").size(), 1u);
  EXPECT_EQ(stray_chunks(), "");
  write_file(in_swap("changed-2.csv"), hour_file("changed", 2));
  write_file(in_swap("gone-1.csv"), hour_file("gone", 1));
  EXPECT_EQ(all_rows_once(), rows);
}

// Retention in the daemon's background: the partition wholly older than the
// cutoff goes, the one the cutoff cuts stays, and so do newer ones and an
// old partition that is not Tarvo's. `tarvo compact` meanwhile is refused.
TEST_F(Compaction, RetentionDropsOnlyWholeOldPartitionsOfTarvos) {
  put("old.csv", hour_file("inst-a", 0));          // 00:00:00 .. 00:03:19
  put("cut.csv", hour_file("inst-a", 0, 1700));    // 00:28:20 .. 00:31:39
  put("newer.csv", hour_file("inst-a", 1));
  upload_all(configure(0, conninfo_, false, e2e::data_dir(), "compact_period: off\ngroup_rows: 0\n"));
  e2e::Connection db(conninfo_);
  ASSERT_TRUE(db.exec("CREATE TABLE not_tarvos PARTITION OF metric_archive FOR VALUES FROM ('inst-z', '2000-01-01') "
                      "TO ('inst-z', '2000-01-02')"));
  // The cutoff falls in 00:30:00 .. 00:30:59 of 2024-01-01.
  const std::string minutes =
      db.query_value("SELECT floor(extract(epoch FROM localtimestamp - timestamp '2024-01-01 00:30:00') / 60)::bigint")
          .value_or("0");
  const std::string config =
      configure(0, conninfo_, false, e2e::data_dir(), "compact_period: off\ngroup_rows: 0\nretention: " + minutes + "m\n");

  TarvoProcess tarvo(config, log_path(++runs_));
  ASSERT_TRUE(tarvo.wait_for_log("past retention")) << tarvo.log();
  const e2e::CommandResult refused = compact(config);
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_EQ(occurrences(refused.output, "is in use by process " + std::to_string(tarvo.pid())), 1u) << refused.output;
  tarvo.signal(SIGTERM);
  ASSERT_EQ(tarvo.wait_exit(), 0) << tarvo.log();
  EXPECT_EQ(occurrences(tarvo.log(), "past retention"), 1u) << tarvo.log();

  EXPECT_EQ(bounds_of("inst-a"),
            (std::vector<std::string>{"FOR VALUES FROM ('inst-a', '2024-01-01 00:28:20') TO ('inst-a', "
                                          "'2024-01-01 00:31:39.000001')",
                                      "FOR VALUES FROM ('inst-a', '2024-01-01 01:00:00') TO ('inst-a', "
                                      "'2024-01-01 01:03:19.000001')"}));
  EXPECT_EQ(bounds_of("inst-z").size(), 1u);
  EXPECT_EQ(ledger(), "cut.csv:attached,newer.csv:attached,old.csv:expired");
  EXPECT_EQ(db.query_value("SELECT string_agg(action || ':' || status || ':' || records, ',') FROM "
                           "tarvo_partition_ledger"),
            "retain:done:200");
  EXPECT_EQ(compare_with_copy({in_swap("cut.csv"), in_swap("newer.csv")}), "400 400 0 0");
}

}  // namespace
