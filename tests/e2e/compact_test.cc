// Compaction and retention against the real `tarvo`: small files of a day
// merged into one partition per instance and day (rows judged against COPY
// of the same files, pages by amcheck), a file after the merged rows merged
// in later, rows changed by SQL kept with tarvo_swap emptied, readers that
// never queue long behind a merge, late files merged with the partitions
// they overlap, a process that dies before the swap, the merged table's
// pages in the WAL once each, and retention that drops only whole old
// partitions of Tarvo's.
#include <signal.h>

#include <future>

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
  // One chunk per file (no upload groups): the partitions to merge.
  std::string configure(std::uint32_t max_rotation_age, const std::string& connection, bool lob = false,
                        const std::string& data_dir = e2e::data_dir(), const std::string& more_yaml = "") {
    return Daemon::configure(max_rotation_age, connection, lob, data_dir, more_yaml + "group_rows: 0\n");
  }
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
  // Partitions of 00:00 and 10:00 of `instance` (files PREFIX-00.csv and
  // PREFIX-10.csv), uploaded with compaction off: that configuration.
  std::string two_partitions(const std::string& prefix, const std::string& instance) {
    put(prefix + "-00.csv", hour_file(instance, 0));
    put(prefix + "-10.csv", hour_file(instance, 10));
    const std::string config = configure(0, conninfo_, false, e2e::data_dir(), "compact_period: off\n");
    upload_all(config);
    return config;
  }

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
// partition with the bound of its rows (once it ended compact_delay ago);
// the other two stay. A late file of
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
  upload_all(configure(0, conninfo_, false, e2e::data_dir(), "compact_period: off\n"));
  ASSERT_EQ(bounds_of("inst-a").size(), 14u);
  const std::string before = all_rows_once();
  ASSERT_EQ(before, "5200 5200 0 0");

  // Not yet: the day ended less than compact_delay ago.
  const e2e::CommandResult early =
      compact(configure(0, conninfo_, false, e2e::data_dir(), "compact_delay: 3000d\n"));
  ASSERT_EQ(early.status, 0) << early.output;
  EXPECT_EQ(occurrences(early.output, "Merged"), 0u) << early.output;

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

  // A file of the day after the merged rows: attached beside them; the
  // daemon merges a period again only a day after its last merge, `tarvo
  // compact` at once.
  put("inst-a-late.csv", hour_file("inst-a", 20));
  upload_all(config);
  EXPECT_EQ(bounds_of("inst-a").size(), 4u);
  const e2e::CommandResult later = compact(config);
  ASSERT_EQ(later.status, 0) << later.output;
  EXPECT_EQ(occurrences(later.output, "Merged 2 partitions (13 files, 2600 records)"), 1u) << later.output;
  EXPECT_EQ(bounds_of("inst-a")[0], day_bound("inst-a", "2024-01-01 20:03:19.000001"));
  EXPECT_EQ(bounds_of("inst-a").size(), 3u);
  EXPECT_EQ(all_rows_once(), "5400 5400 0 0");
  EXPECT_EQ(heap_problems(), "0");
  EXPECT_EQ(misplaced_ledger_rows(), "0");
}

// Killed once the merged table is loaded, before the swap: the old
// partitions still hold every row, and the next start drops the half-done
// table and merges again.
// The merge logs its pages ahead on a connection of its own while the
// loader writes them; the attach function must then log only the rest: each
// page of the merged table goes to the WAL once, as a full-page image. The
// files are large enough for the load to last several rounds of logging.
TEST_F(Compaction, EachPageOfTheMergedTableGoesToTheWalOnce) {
  put("inst-a-0.csv", metrics_csv("inst-a", 50000, 0));
  put("inst-a-1.csv", metrics_csv("inst-a", 30000, 14 * 3600));
  upload_all(configure(0, conninfo_, false, e2e::data_dir(), "compact_period: off\n"));
  e2e::Connection db(conninfo_);
  const std::string start = db.query_value("SELECT pg_current_wal_insert_lsn()").value_or("");
  const e2e::CommandResult r = compact(configure(0, conninfo_));
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_EQ(occurrences(r.output, "Merged 2 partitions"), 1u) << r.output;
  const std::string end = db.query_value("SELECT pg_current_wal_insert_lsn()").value_or("");

  const std::string merged = "FROM pg_inherits WHERE inhparent = 'metric_archive'::regclass";
  const std::string node = db.query_value("SELECT pg_relation_filenode(inhrelid) " + merged).value_or("");
  const std::string blocks = db.query_value("SELECT pg_relation_size(inhrelid) / 8192 " + merged).value_or("0");
  ASSERT_GT(std::stoi(blocks), 500);
  // "<blocks> <times>": how many blocks went to the WAL how many times.
  const e2e::CommandResult images = e2e::run_command(
      e2e::cluster().bin_dir + "/pg_waldump -p " + e2e::data_dir() + "/pg_wal -s " + start + " -e " + end +
      " -r XLOG 2>/dev/null | grep -oE 'rel [0-9]+/[0-9]+/" + node +
      " blk [0-9]+ FPW' | sort | uniq -c | awk '{ print $1 }' | sort | uniq -c | awk '{ print $1, $2 }'");
  EXPECT_EQ(images.output, blocks + " 1\n");
  EXPECT_EQ(all_rows_once(), "80000 80000 0 0");
}

TEST_F(Compaction, KilledBeforeTheSwapLeavesEveryRowOnce) {
  for (int hour = 0; hour < 4; ++hour) put(fmt::format("a-{}.csv", hour), hour_file("inst-a", hour));
  upload_all(configure(0, conninfo_, false, e2e::data_dir(), "compact_period: off\n"));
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
  upload_all(configure(0, conninfo_, false, e2e::data_dir(), "compact_period: off\n"));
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

// Rows updated, deleted and inserted by SQL are merged as the archive holds
// them, with every file gone from tarvo_swap: the archive answers exactly as
// before the merge, and the ledger names the merged partition.
TEST_F(Compaction, RowsChangedBySqlSurviveAMergeWithoutTheFiles) {
  for (int hour = 0; hour < 3; ++hour) put(fmt::format("a-{}.csv", hour), hour_file("inst-a", hour));
  upload_all(configure(0, conninfo_, false, e2e::data_dir(), "compact_period: off\n"));
  e2e::Connection db(conninfo_);
  ASSERT_TRUE(db.exec("UPDATE metric_archive SET value = -1, note = 'changed' WHERE metric_dt = '2024-01-01 01:00:05'; "
                      "DELETE FROM metric_archive WHERE metric_dt = '2024-01-01 02:00:07'; "
                      "INSERT INTO metric_archive VALUES ('inst-a', '2024-01-01 00:01:30.5', 'added', 2.5, NULL); "
                      "CREATE TABLE before AS SELECT * FROM metric_archive"));
  fs::remove_all(csv_ + "/tarvo_swap");
  ASSERT_TRUE(fs::create_directory(csv_ + "/tarvo_swap"));

  const e2e::CommandResult r = compact(configure(0, conninfo_));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(occurrences(r.output, "Merged 3 partitions (3 files, 600 records)"), 1u) << r.output;
  EXPECT_EQ(bounds_of("inst-a").size(), 1u);
  EXPECT_EQ(db.query_value("SELECT (SELECT count(*) FROM (TABLE before EXCEPT ALL TABLE metric_archive) a) || ' ' || "
                           "(SELECT count(*) FROM (TABLE metric_archive EXCEPT ALL TABLE before) b) || ' ' || "
                           "(SELECT count(*) FROM metric_archive)"),
            "0 0 600");
  EXPECT_EQ(db.query_value("SELECT count(DISTINCT chunk) || ' ' || count(*) FILTER (WHERE chunk = (SELECT c.relname "
                           "FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid "
                           "WHERE i.inhparent = 'metric_archive'::regclass)) FROM tarvo_upload_ledger"),
            "1 3");
  EXPECT_EQ(heap_problems(), "0");
  EXPECT_EQ(stray_chunks(), "");
}

// A report holds the archive for seconds: the daemon's merge waits for its
// lock in short tries, a reader that starts meanwhile answers within about
// a second (never behind the merge's request for long), and the merge
// completes once the report ends.
TEST_F(Compaction, ReadersDoNotQueueBehindAMergeThatWaits) {
  for (int hour = 0; hour < 4; ++hour) put(fmt::format("a-{}.csv", hour), hour_file("inst-a", hour));
  upload_all(configure(0, conninfo_, false, e2e::data_dir(), "compact_period: off\n"));
  e2e::Connection report(conninfo_);
  ASSERT_TRUE(report.exec("BEGIN; SELECT count(*) FROM metric_archive"));

  TarvoProcess tarvo(configure(0, conninfo_), log_path(++runs_));
  // Two tries for the archive's lock: the merge waits.
  ASSERT_TRUE(tarvo.wait_for_log("LOCK TABLE ONLY metric_archive", 2)) << tarvo.log();
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    e2e::Connection reader(conninfo_);
    EXPECT_EQ(reader.query_value("SELECT count(*) FROM metric_archive WHERE metric_dt < '2024-01-01 01:00'"), "200");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << "try " << i;
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_EQ(occurrences(tarvo.log(), "Merged"), 0u) << tarvo.log();
  ASSERT_TRUE(report.exec("COMMIT"));
  ASSERT_TRUE(tarvo.wait_for_log("Merged 4 partitions")) << tarvo.log();
  tarvo.signal(SIGTERM);
  ASSERT_EQ(tarvo.wait_exit(), 0) << tarvo.log();
  EXPECT_EQ(bounds_of("inst-a").size(), 1u);
  EXPECT_EQ(all_rows_once(), "800 800 0 0");
}

// After a merge, a file whose rows lie between the merged rows and a fixed
// file moved back from tarvo_error go into the partition they lie in, at
// their upload: every row once, the ledger naming the partition, no chunk
// left. A copy of a file already loaded is not loaded again. With
// `late_files: refuse` such a file goes to tarvo_error.
TEST_F(Compaction, LateFilesGoIntoThePartitionTheyLieIn) {
  for (int hour = 0; hour < 3; ++hour) put(fmt::format("a-{}.csv", hour), hour_file("inst-a", hour));
  std::string fixed = hour_file("inst-a", 0, 1800);  // 00:30:00 .. 00:33:19
  std::string broken = fixed;
  broken.replace(broken.find(",1.25,"), 6, ",1.2x,");
  put("fixed.csv", broken);
  upload_all(configure(0, conninfo_, false, e2e::data_dir(), "compact_period: off\n"));
  ASSERT_TRUE(fs::exists(in_error("fixed.csv")));
  const std::string config = configure(0, conninfo_);
  ASSERT_EQ(compact(config).status, 0);
  ASSERT_EQ(bounds_of("inst-a").size(), 1u);

  {
    const std::string refusing = configure(0, conninfo_, false, e2e::data_dir(), "late_files: refuse\n");
    put("late.csv", hour_file("inst-a", 1, 1800));  // 01:30:00 .. 01:33:19
    upload_all(refusing);
    EXPECT_TRUE(fs::exists(in_error("late.csv")));
    EXPECT_EQ(bounds_of("inst-a").size(), 1u);
    fs::rename(in_error("late.csv"), in_csv("late.csv"));
    configure(0, conninfo_);  // the same file again, merging
  }
  write_file(in_error("fixed.csv"), fixed);
  fs::rename(in_error("fixed.csv"), in_csv("fixed.csv"));
  put("copy-of-a-1.csv", hour_file("inst-a", 1));
  TarvoProcess tarvo(config, log_path(++runs_));
  ASSERT_TRUE(tarvo.wait_for_log("they are inserted into it", 2)) << tarvo.log();
  tarvo.signal(SIGTERM);
  ASSERT_EQ(tarvo.wait_exit(), 0) << tarvo.log();
  EXPECT_EQ(bounds_of("inst-a"), std::vector<std::string>{day_bound("inst-a", "2024-01-01 02:03:19.000001")});
  EXPECT_EQ(compare_with_copy({in_swap("a-0.csv"), in_swap("a-1.csv"), in_swap("a-2.csv"), in_swap("fixed.csv"),
                               in_swap("late.csv")}),
            "1000 1000 0 0");
  EXPECT_EQ(heap_problems(), "0");
  EXPECT_EQ(misplaced_ledger_rows(), "0");
  EXPECT_EQ(stray_chunks(), "");
  e2e::Connection db(conninfo_);
  EXPECT_EQ(db.query_value("SELECT string_agg(file_name || ':' || status || ':' || (loaded_into IS NOT NULL), ',' "
                           "ORDER BY file_name) FROM tarvo_upload_ledger WHERE status IN ('attached', 'late', 'duplicate')"),
            "a-0.csv:attached:true,a-1.csv:attached:true,a-2.csv:attached:true,copy-of-a-1.csv:duplicate:false,"
            "fixed.csv:attached:true,late.csv:attached:true");
}

// Retention in the daemon's background: the partition wholly older than the
// cutoff goes, the one the cutoff cuts stays, and so do newer ones and an
// old partition that is not Tarvo's. `tarvo compact` meanwhile is refused.
// swap_retention leaves a file moved seconds ago (whatever its modification
// time says) and a link there.
TEST_F(Compaction, RetentionDropsOnlyWholeOldPartitionsOfTarvos) {
  put("old.csv", hour_file("inst-a", 0));          // 00:00:00 .. 00:03:19
  put("cut.csv", hour_file("inst-a", 0, 1700));    // 00:28:20 .. 00:31:39
  put("newer.csv", hour_file("inst-a", 1));
  upload_all(configure(0, conninfo_, false, e2e::data_dir(), "compact_period: off\n"));
  e2e::Connection db(conninfo_);
  ASSERT_TRUE(db.exec("CREATE TABLE not_tarvos PARTITION OF metric_archive FOR VALUES FROM ('inst-z', '2000-01-01') "
                      "TO ('inst-z', '2000-01-02')"));
  // The cutoff falls in 00:30:00 .. 00:30:59 of 2024-01-01.
  const std::string minutes =
      db.query_value("SELECT floor(extract(epoch FROM localtimestamp - timestamp '2024-01-01 00:30:00') / 60)::bigint")
          .value_or("0");
  const std::string config = configure(0, conninfo_, false, e2e::data_dir(),
                                      "compact_period: off\nretention: " + minutes + "m\nswap_retention: 1m\n");
  age_file(in_swap("old.csv"), 120s);
  fs::create_symlink(in_swap("cut.csv"), in_swap("link.csv"));

  TarvoProcess tarvo(config, log_path(++runs_));
  ASSERT_TRUE(tarvo.wait_for_log("past retention")) << tarvo.log();
  const e2e::CommandResult refused = compact(config);
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_EQ(occurrences(refused.output, "is in use by process " + std::to_string(tarvo.pid())), 1u) << refused.output;
  tarvo.signal(SIGTERM);
  ASSERT_EQ(tarvo.wait_exit(), 0) << tarvo.log();
  EXPECT_EQ(occurrences(tarvo.log(), "past retention"), 1u) << tarvo.log();
  // swap_retention counts from the move, which was seconds ago: a
  // modification time set back by anyone does not make the file go.
  EXPECT_EQ(occurrences(tarvo.log(), "older than swap_retention"), 0u) << tarvo.log();
  EXPECT_TRUE(fs::exists(in_swap("old.csv")));
  EXPECT_TRUE(fs::is_symlink(in_swap("link.csv")));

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

namespace {

// A file whose rows lie at `starts` (seconds since 2024-01-01), five at each.
std::string file_at(const std::string& instance, std::initializer_list<std::int64_t> starts) {
  std::string out = e2e::kMetricsHeader;
  for (const std::int64_t start : starts) out += metrics_csv(instance, 5, start).substr(e2e::kMetricsHeader.size());
  return out;
}

}  // namespace

// Races of the daemon's own actors, each made to happen: one actor is held
// at the step that matters (base/test_hold.h) while the other passes it.
//
// A late chunk's merge, planned with the partitions it overlaps, is held
// before its swap; meanwhile a file of the same instance is attached inside
// the merge's range. The swap, under the instance's lock, sees the new
// partition and plans the merge again, with it: no row is lost, and the late
// file's rows end in the archive.
TEST_F(Compaction, AMergeHeldBeforeItsSwapTakesInAPartitionAttachedMeanwhile) {
  const std::string config = two_partitions("w", "inst-w");
  ASSERT_EQ(bounds_of("inst-w").size(), 2u);
  const std::string hold = csv_ + "/../hold-swap";
  put("../hold-swap", "");
  TarvoProcess tarvo(config, log_path(++runs_), {{"TARVO_TEST_HOLD_BEFORE_SWAP", hold}});
  ASSERT_TRUE(tarvo.wait_for_watch()) << tarvo.log();
  put("w-late.csv", file_at("inst-w", {60, 8 * 3600}));  // 00:01:00 .. and 08:00:00 ..
  ASSERT_TRUE(tarvo.wait_for_log("Test hold TARVO_TEST_HOLD_BEFORE_SWAP")) << tarvo.log();
  put("w-04.csv", hour_file("inst-w", 4));  // inside the merge's range, beside every partition
  ASSERT_TRUE(tarvo.wait_for_log("Trying to swap away a processed file: `\"w-04.csv\"`")) << tarvo.log();
  ASSERT_EQ(bounds_of("inst-w").size(), 3u) << tarvo.log();
  fs::remove(hold);
  ASSERT_TRUE(tarvo.wait_for_log("Merged 3 partitions")) << tarvo.log();
  tarvo.signal(SIGTERM);
  ASSERT_EQ(tarvo.wait_exit(), 0) << tarvo.log();

  EXPECT_EQ(occurrences(tarvo.log(), "Changed meanwhile: partitions attached inside the merge's range"), 1u)
      << tarvo.log();
  EXPECT_EQ(occurrences(tarvo.log(), "cannot be merged"), 0u) << tarvo.log();
  EXPECT_EQ(all_rows_once(), "610 610 0 0");
  EXPECT_EQ(bounds_of("inst-w").size(), 2u);
  EXPECT_EQ(stray_chunks(), "");
  EXPECT_EQ(heap_problems(), "0");
  EXPECT_EQ(misplaced_ledger_rows(), "0");
  e2e::Connection db(conninfo_);
  EXPECT_EQ(db.query_value("SELECT count(*) || ' ' || count(DISTINCT digest) FROM tarvo_upload_ledger "
                           "WHERE status = 'attached'"),
            "4 4");
}

// A late chunk's merge, which has locked the partition of 00:00 against
// writers and read it, is held before its swap; meanwhile a late file that
// lies within that partition arrives. Its upload, which holds the instance's
// lock the swap needs, does not wait for the merge: the file becomes a late
// chunk of its own, merged once the first merge is done. Every row once.
TEST_F(Compaction, ALateFileWithinAPartitionBeingMergedWaitsForNoMerge) {
  const std::string config = two_partitions("x", "inst-x");
  ASSERT_EQ(bounds_of("inst-x").size(), 2u);
  const std::string hold = csv_ + "/../hold-swap";
  put("../hold-swap", "");
  TarvoProcess tarvo(config, log_path(++runs_), {{"TARVO_TEST_HOLD_BEFORE_SWAP", hold}});
  ASSERT_TRUE(tarvo.wait_for_watch()) << tarvo.log();
  put("x-late.csv", file_at("inst-x", {60, 8 * 3600}));  // 00:01:00 .. and 08:00:00 ..: merged
  ASSERT_TRUE(tarvo.wait_for_log("Test hold TARVO_TEST_HOLD_BEFORE_SWAP")) << tarvo.log();
  put("x-in.csv", file_at("inst-x", {120}));  // 00:02:00 ..: within the partition of 00:00
  ASSERT_TRUE(tarvo.wait_for_log("Trying to swap away a processed file: `\"x-in.csv\"`")) << tarvo.log();
  EXPECT_EQ(occurrences(tarvo.log(), "they are inserted into it"), 0u) << tarvo.log();
  fs::remove(hold);
  ASSERT_TRUE(tarvo.wait_for_log("Merged 2 partitions", 2)) << tarvo.log();
  tarvo.signal(SIGTERM);
  ASSERT_EQ(tarvo.wait_exit(), 0) << tarvo.log();

  EXPECT_EQ(occurrences(tarvo.log(), "it is merged with them"), 2u) << tarvo.log();
  EXPECT_EQ(all_rows_once(), "415 415 0 0");
  EXPECT_EQ(bounds_of("inst-x").size(), 2u);
  EXPECT_EQ(stray_chunks(), "");
  EXPECT_EQ(heap_problems(), "0");
  EXPECT_EQ(misplaced_ledger_rows(), "0");
}

// An upload takes its instance's lock before it decides and attaches: held
// there, the lock is seen granted. The same bytes under another name later
// are a duplicate, and the ledger's unique index refuses a second attached
// row of one content whatever a client does.
TEST_F(Compaction, AnUploadAttachesUnderItsInstancesLockAndOnlyOnce) {
  put("v-00.csv", hour_file("inst-v", 0));
  const std::string config = configure(0, conninfo_, false, e2e::data_dir(), "compact_period: off\n");
  upload_all(config);
  const std::string file = hour_file("inst-v", 5);
  const std::string hold = csv_ + "/../hold-attach";
  put("../hold-attach", "");
  {
    TarvoProcess first(config, log_path(++runs_), {{"TARVO_TEST_HOLD_IN_ATTACH", hold}});
    ASSERT_TRUE(first.wait_for_watch()) << first.log();
    put("v-05.csv", file);
    ASSERT_TRUE(first.wait_for_log("Test hold TARVO_TEST_HOLD_IN_ATTACH")) << first.log();
    e2e::Connection db(conninfo_);
    EXPECT_EQ(db.query_value("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted"), "1");
    fs::remove(hold);
    ASSERT_TRUE(first.wait_for_log("Trying to swap away a processed file")) << first.log();
    first.signal(SIGTERM);
    ASSERT_EQ(first.wait_exit(), 0) << first.log();
  }
  // The same bytes again, under another name: a duplicate, never a second
  // attached row.
  put("v-05-again.csv", file);
  upload_all(config);
  e2e::Connection db(conninfo_);
  EXPECT_EQ(db.query_value("SELECT string_agg(status, ',' ORDER BY id) FROM tarvo_upload_ledger "
                           "WHERE file_name LIKE 'v-05%'"),
            "attached,duplicate");
  const e2e::CommandResult refused = e2e::run_command(
      "psql -X -q -d " + db_name_ +
      " -c \"UPDATE tarvo_upload_ledger SET status = 'attached' WHERE file_name = 'v-05-again.csv'\" 2>&1");
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.output.find("tarvo_upload_ledger_once"), std::string::npos) << refused.output;
}

// A merge carries every value as the server holds it: an xml value with its
// declaration, numeric NaN and both infinities set by SQL, non-ASCII text
// read over a connection whose client encoding is LATIN1.
TEST_F(Compaction, AMergeKeepsEveryValueAsTheServerHoldsIt) {
  for (int hour = 0; hour < 2; ++hour) {
    std::string text = "instance_id,metric_dt,metric_name,value,note,x,n\n";
    for (int i = 0; i < 20; ++i) {
      text += fmt::format("inst-x,2024-01-01 0{}:00:{:02},m,{}.5,n{},<a>{}</a>,{}.25\n", hour, i, i, i, i, i);
    }
    put(fmt::format("x-{}.csv", hour), text);
  }
  const std::string config = configure(0, conninfo_, false, e2e::data_dir(), "compact_period: off\n");
  const std::string pelk = tmp_.path() + "/pelk.yml";
  std::string description = read_file(pelk);
  write_file(pelk, description + "    x: 'xml [nullable]'\n    n: 'numeric [nullable]'\n");
  upload_all(config);
  e2e::Connection db(conninfo_);
  ASSERT_TRUE(db.exec("UPDATE metric_archive SET x = E'<?xml version=\"1.0\"?>\\n<r/>', n = 'Infinity' "
                      "WHERE metric_dt = '2024-01-01 00:00:03'; "
                      "UPDATE metric_archive SET n = '-Infinity', note = 'Zürich' WHERE metric_dt = '2024-01-01 01:00:04'; "
                      "UPDATE metric_archive SET n = 'NaN' WHERE metric_dt = '2024-01-01 01:00:05'; "
                      "CREATE TABLE before AS SELECT r::text AS r FROM metric_archive r"));

  // Over a LATIN1 client: the merge reads in the server's encoding anyway.
  const std::string latin1 = configure(0, conninfo_ + " client_encoding=LATIN1");
  write_file(pelk, description + "    x: 'xml [nullable]'\n    n: 'numeric [nullable]'\n");
  const e2e::CommandResult r = compact(latin1);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(occurrences(r.output, "Merged 2 partitions"), 1u) << r.output;
  EXPECT_EQ(bounds_of("inst-x").size(), 1u);
  EXPECT_EQ(db.query_value("SELECT (SELECT count(*) FROM (TABLE before EXCEPT ALL SELECT r::text FROM metric_archive r) a)"
                           " || ' ' || (SELECT count(*) FROM (SELECT r::text FROM metric_archive r EXCEPT ALL "
                           "TABLE before) b) || ' ' || (SELECT count(*) FROM metric_archive)"),
            "0 0 40");
  EXPECT_EQ(db.query_value("SELECT x::text FROM metric_archive WHERE metric_dt = '2024-01-01 00:00:03'"),
            "<?xml version=\"1.0\"?>\n<r/>");
  EXPECT_EQ(db.query_value("SELECT note FROM metric_archive WHERE metric_dt = '2024-01-01 01:00:04'"), "Zürich");
  EXPECT_EQ(heap_problems(), "0");
}
