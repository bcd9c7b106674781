// Tarvo's own actors against each other under crashes: small files of many
// instances arriving in waves, out of each instance's time order (late
// files into partitions already attached or merged), uploaded on three
// lanes while the compaction thread merges, with Tarvo killed (-9) and the
// server stopped immediately every few seconds. At the end every row is in
// the archive exactly once (EXCEPT ALL against COPY, both ways), every file
// has one ledger row that holds its rows, no chunk is left behind, and
// amcheck finds nothing.
#include <signal.h>

#include <map>
#include <random>
#include <set>

#include "daemon.h"
#include "digest.h"

namespace {

using namespace daemon_test;

constexpr int kInstances = 30;
constexpr int kHours = 8;  // files per instance in time order, one per hour
constexpr int kRows = 30;  // per file

class Chaos : public Daemon {
 protected:
  // Tarvo until the directory holds only its own two directories and the
  // ledger nothing in flight (no started or late row), then stopped.
  void settle(const std::string& config) {
    TarvoProcess tarvo(config, log_path(++runs_));
    ASSERT_TRUE(tarvo.wait_for_watch()) << tarvo.log();
    e2e::Connection db(conninfo_);
    const bool settled = eventually(
        [&] {
          put(".poke", "");
          std::this_thread::sleep_for(300ms);
          return names_in_csv() == std::vector<std::string>{".poke"} &&
                 db.query_value("SELECT count(*) FROM tarvo_upload_ledger WHERE status IN ('started', 'late')") ==
                     "0";
        },
        60s);
    tarvo.signal(SIGTERM);
    EXPECT_EQ(tarvo.wait_exit(), 0) << tarvo.log();
    ASSERT_TRUE(settled) << tarvo.log() << testing::PrintToString(names_in_csv());
    fs::remove(in_csv(".poke"));
  }
  std::vector<std::string> names_in_csv() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(csv_)) {
      if (!entry.is_directory()) names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // Writes a file beside the CSV directory and renames it in, as a producer does.
  void deliver(const std::string& name, const std::string& text) {
    write_file(tmp_.path() + "/" + name, text);
    fs::rename(tmp_.path() + "/" + name, in_csv(name));
    write_file(expected_ + "/" + name, text);
  }
  // Stops the server at once (no checkpoint: crash recovery at the start).
  static void crash_server() {
    const e2e::CommandResult r = e2e::run_command("pg_ctl stop -m immediate -D " + e2e::data_dir() + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    e2e::start_server();
  }

  std::string expected_;
  int runs_ = 0;
};

// Waves of files: wave w holds, for every instance, the hour files of that
// wave and files between hours delivered earlier (late: inside a span the
// instance's earlier groups or merges already cover).
TEST_F(Chaos, KillsAndServerCrashesAmongLanesAndMergesKeepEveryRowOnce) {
  expected_ = tmp_.path() + "/expected";
  ASSERT_TRUE(fs::create_directory(expected_));
  const std::string config =
      configure(0, conninfo_, false, e2e::data_dir(),
                "upload_connections: 3\ngroup_rows: 200\nscan_interval: 1\n");
  std::vector<std::vector<std::pair<std::string, std::string>>> waves(4);
  for (int i = 0; i < kInstances; ++i) {
    const std::string instance = fmt::format("chaos-{:02}", i);
    for (int h = 0; h < kHours; ++h) {
      // Even hours first, the odd ones (between them) in later waves.
      const int wave = h % 2 == 0 ? h / 4 : 1 + (h + i) % 3;
      waves[static_cast<std::size_t>(wave)].emplace_back(fmt::format("{}-{:02}.csv", instance, h),
                                                         metrics_csv(instance, kRows, h * 3600 + 60 * i));
    }
    // A file spanning two hours already delivered on both sides.
    waves[3].emplace_back(fmt::format("{}-span.csv", instance),
                          metrics_csv(instance, kRows, 2 * 3600 + 1800 + 60 * i));
  }

  std::mt19937 random(36);
  const auto started = std::chrono::steady_clock::now();
  for (std::size_t w = 0; w < waves.size(); ++w) {
    std::shuffle(waves[w].begin(), waves[w].end(), random);
    std::optional<TarvoProcess> tarvo;
    tarvo.emplace(config, log_path(++runs_));
    ASSERT_TRUE(tarvo->wait_for_watch()) << tarvo->log();
    for (const auto& [name, text] : waves[w]) deliver(name, text);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200 + 400 * static_cast<int>(w)));
    if (w % 2 == 0) {
      tarvo->signal(SIGKILL);
      EXPECT_EQ(tarvo->wait_exit(), 128 + SIGKILL);
      tarvo.reset();
      crash_server();
    } else {
      crash_server();
      std::this_thread::sleep_for(800ms);
      tarvo->signal(SIGKILL);
      EXPECT_EQ(tarvo->wait_exit(), 128 + SIGKILL);
    }
  }
  settle(config);
  RecordProperty("seconds", static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(
                                                 std::chrono::steady_clock::now() - started)
                                                 .count()));

  std::vector<std::string> files;
  std::set<std::string> digests;
  for (const auto& entry : fs::directory_iterator(expected_)) {
    files.push_back(entry.path().string());
    digests.insert(test_support::xxh3_128_hex(read_file(entry.path().string())));
  }
  const std::size_t rows = files.size() * kRows;
  EXPECT_EQ(compare_with_copy(files), fmt::format("{} {} 0 0", rows, rows));
  EXPECT_EQ(stray_chunks(), "");
  EXPECT_EQ(e2e::heap_problems(conninfo_), "0");
  EXPECT_TRUE(fs::is_empty(csv_ + "/tarvo_error"));

  // Every content once among the rows that hold rows in the archive, and in a
  // partition that exists.
  e2e::Connection db(conninfo_);
  std::map<std::string, int> holding;
  for (const auto& row : db.query("SELECT digest FROM tarvo_upload_ledger WHERE status = 'attached' AND "
                                  "EXISTS (SELECT 1 FROM pg_inherits i WHERE i.inhrelid = to_regclass(chunk) "
                                  "AND i.inhparent = 'metric_archive'::regclass)")) {
    ++holding[row[0].value_or("?")];
  }
  EXPECT_EQ(holding.size(), digests.size());
  for (const std::string& digest : digests) EXPECT_EQ(holding[digest], 1) << digest;
  EXPECT_EQ(db.query_value("SELECT count(*) FROM tarvo_upload_ledger WHERE status IN ('started', 'late', 'failed')"),
            "0");
  // The actors did meet: merges (of days and of late chunks) ran.
  const auto merges = db.query_value("SELECT count(*) FROM tarvo_partition_ledger WHERE action = 'compact' "
                                     "AND status = 'done'");
  EXPECT_NE(merges, "0");
  RecordProperty("merges", merges.value_or("?"));
}

// Each named step of an upload (of a group of two files, and of a late file
// whose rows go into the partition they lie in) and of a merge (of a late
// file that reaches past the partition), with Tarvo ended there at once (as
// kill -9 ends it) or held there while the server stops immediately, then a
// restart: every row of every file delivered so far is in the archive once.
TEST_F(Chaos, EveryCrashPointOfAnUploadAndAMergeKeepsEveryRowOnce) {
  expected_ = tmp_.path() + "/expected";
  ASSERT_TRUE(fs::create_directory(expected_));
  const std::string config = configure(0, conninfo_, false, e2e::data_dir(), "compact_period: off\n");
  const std::string hold = tmp_.path() + "/hold";
  std::size_t rows = 0;
  int n = 0;
  enum class Upload { kGroup, kInsertedLate, kMergedLate };
  std::vector<std::pair<const char*, Upload>> points;
  for (const char* step : {"chunk created", "loaded", "attach sent", "attached"}) {
    points.emplace_back(step, Upload::kGroup);
    points.emplace_back(step, Upload::kInsertedLate);
  }
  for (const char* step : {"merge loaded", "swap sent", "swapped"}) points.emplace_back(step, Upload::kMergedLate);
  for (const auto& [step, upload] : points) {
    const bool late = upload != Upload::kGroup;
    for (const bool server : {false, true}) {
      const std::string instance = fmt::format("crash-{:02}", n++);
      const std::string label = fmt::format("{} at \"{}\" of {}", server ? "server stopped" : "Tarvo killed", step,
                                            upload == Upload::kGroup          ? "a group"
                                            : upload == Upload::kInsertedLate ? "a late file inserted"
                                                                              : "a late file merged");
      SCOPED_TRACE(label);
      const auto file = [&](const std::string& name, std::initializer_list<std::int64_t> starts) {
        std::string text = e2e::kMetricsHeader;
        for (const std::int64_t start : starts) text += metrics_csv(instance, 5, start).substr(kHeader.size());
        deliver(instance + "-" + name, text);
        rows += 5 * starts.size();
      };
      if (late) {
        file("00.csv", {0});  // one partition of 00:00 .. 10:00
        file("10.csv", {10 * 3600});
        settle(config);
      }
      std::vector<std::pair<std::string, std::string>> env;
      if (server) {
        write_file(hold, "");
        env.emplace_back("TARVO_TEST_HOLD_AT", std::string(step) + "=" + hold);
      } else {
        env.emplace_back("TARVO_TEST_CRASH_AT", step);
      }
      {
        TarvoProcess tarvo(config, log_path(++runs_), env);
        ASSERT_TRUE(tarvo.wait_for_watch()) << tarvo.log();
        if (upload == Upload::kInsertedLate) {
          file("late.csv", {300, 8 * 3600});  // inside the partition
        } else if (upload == Upload::kMergedLate) {
          file("late.csv", {300, 11 * 3600});  // inside it and past it
        } else {
          file("a.csv", {0});  // a group of two files
          file("b.csv", {3600});
        }
        if (server) {
          ASSERT_TRUE(eventually([&] { return fs::exists(hold + ".reached"); })) << tarvo.log();
          crash_server();
          fs::remove(hold);
          fs::remove(hold + ".reached");
          std::this_thread::sleep_for(1s);
          tarvo.signal(SIGKILL);
          (void)tarvo.wait_exit();
        } else {
          EXPECT_EQ(tarvo.wait_exit(), 86) << tarvo.log();
        }
      }
      settle(config);
      std::vector<std::string> files;
      for (const auto& entry : fs::directory_iterator(expected_)) files.push_back(entry.path().string());
      EXPECT_EQ(compare_with_copy(files), fmt::format("{} {} 0 0", rows, rows));
      EXPECT_EQ(stray_chunks(), "");
    }
  }
  EXPECT_EQ(e2e::heap_problems(conninfo_), "0");
  e2e::Connection db(conninfo_);
  EXPECT_EQ(db.query_value("SELECT count(*) FROM tarvo_upload_ledger WHERE status = 'attached'"),
            db.query_value("SELECT count(DISTINCT digest) FROM tarvo_upload_ledger WHERE status = 'attached'"));
}

// A late group is attached (late) and Tarvo dies before moving its files.
// After the restart the merge of that chunk is held before its commit while
// the same two files arrive again: they are duplicates (their content is in
// the archive, in the late chunk), and once the merge commits every row is
// there once, each content with one ledger row that holds it.
TEST_F(Chaos, ALateMergeHeldBeforeItsCommitWhileItsFilesArriveAgain) {
  expected_ = tmp_.path() + "/expected";
  ASSERT_TRUE(fs::create_directory(expected_));
  const std::string config = configure(0, conninfo_, false, e2e::data_dir(), "compact_period: off\n");
  deliver("r-00.csv", metrics_csv("inst-r", 20, 0));
  deliver("r-10.csv", metrics_csv("inst-r", 20, 10 * 3600));
  settle(config);
  // b reaches past the partition of 00:00 .. 10:00: the group is merged.
  const std::string a = metrics_csv("inst-r", 20, 300), b = metrics_csv("inst-r", 20, 11 * 3600);
  {
    TarvoProcess tarvo(config, log_path(++runs_), {{"TARVO_TEST_CRASH_AT", "attached"}});
    ASSERT_TRUE(tarvo.wait_for_watch()) << tarvo.log();
    deliver("r-late-a.csv", a);
    deliver("r-late-b.csv", b);
    EXPECT_EQ(tarvo.wait_exit(), 86) << tarvo.log();
  }
  e2e::Connection db(conninfo_);
  ASSERT_EQ(db.query_value("SELECT count(*) FROM tarvo_upload_ledger WHERE status = 'late'"), "2");
  // The files wait beside the directory until the merge is held.
  for (const char* name : {"r-late-a.csv", "r-late-b.csv"}) fs::rename(in_csv(name), tmp_.path() + "/" + name);

  const std::string hold = tmp_.path() + "/hold";
  write_file(hold, "");
  TarvoProcess tarvo(config, log_path(++runs_), {{"TARVO_TEST_HOLD_AT", "swap sent=" + hold}});
  ASSERT_TRUE(eventually([&] { return fs::exists(hold + ".reached"); })) << tarvo.log();
  for (const char* name : {"r-late-a.csv", "r-late-b.csv"}) fs::rename(tmp_.path() + "/" + name, in_csv(name));
  ASSERT_TRUE(eventually([&] { return fs::exists(in_swap("r-late-a.csv")) && fs::exists(in_swap("r-late-b.csv")); }))
      << tarvo.log();
  fs::remove(hold);
  ASSERT_TRUE(tarvo.wait_for_log("Merged 2 partitions")) << tarvo.log();
  tarvo.signal(SIGTERM);
  EXPECT_EQ(tarvo.wait_exit(), 0) << tarvo.log();

  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(expected_)) files.push_back(entry.path().string());
  EXPECT_EQ(compare_with_copy(files), "80 80 0 0");
  EXPECT_EQ(stray_chunks(), "");
  EXPECT_EQ(db.query_value("SELECT count(*) || ' ' || count(DISTINCT digest) FROM tarvo_upload_ledger "
                           "WHERE status = 'attached'"),
            "4 4");
  EXPECT_EQ(db.query_value("SELECT count(*) FROM tarvo_upload_ledger WHERE status = 'duplicate'"), "2");
}

}  // namespace
