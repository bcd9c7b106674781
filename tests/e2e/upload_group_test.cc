// Upload groups: small files of one instance that are ready in one pass share
// one chunk, each file keeping its ledger row; a faulty file leaves the group
// alone, and a crash leaves every file either attached or in the CSV directory.
#include "daemon.h"

namespace daemon_test {
namespace {

class UploadGroups : public Daemon {
 protected:
  std::string config(std::uint64_t group_rows, std::string_view extra = "") {
    return configure(0, conninfo_, false, e2e::data_dir(), fmt::format("group_rows: {}\n{}", group_rows, extra));
  }
  // "file:status:chunk" of every ledger row, in order.
  std::string ledger_chunks() {
    e2e::Connection db(conninfo_);
    return db
        .query_value("SELECT coalesce(string_agg(file_name || ':' || status || ':' || coalesce(chunk, '-'), ',' "
                     "ORDER BY id), '') FROM tarvo_upload_ledger")
        .value_or("?");
  }
  std::string amcheck(const std::string& chunk) {
    e2e::Connection db(conninfo_);
    return db.query_value("SELECT count(*) FROM verify_heapam('" + chunk + "', check_toast => true)").value_or("?");
  }
};

// One pass finds, of instance inst-a: three consecutive files, a file that
// fails validation (alone: its rows would take the group past group_rows),
// and a file above group_rows; of inst-b, two more and a third that fails
// validation in the group's load, so that the group is uploaded again
// without it. (A file found invalid in its load has drawn a chunk.) Then,
// with late files refused, a group whose bound would cover a partition
// already there fails at ATTACH and its files are uploaded one by one.
TEST_F(UploadGroups, SmallFilesOfOneInstanceShareOneChunk) {
  put("a-1.csv", metrics_csv("inst-a", 100, 0));
  put("a-2.csv", metrics_csv("inst-a", 100, 100));
  put("a-3.csv", metrics_csv("inst-a", 100, 200, ".5"));
  put("a-bad.csv", metrics_csv("inst-a", 10, 300) + "inst-a,not a time,m,1,x\n");
  put("a-big.csv", metrics_csv("inst-a", 400, 1000));
  put("b-1.csv", metrics_csv("inst-b", 50, 0));
  put("b-2.csv", metrics_csv("inst-b", 50, 50));
  put("b-bad.csv", metrics_csv("inst-b", 10, 200) + "inst-b,not a time,m,1,x\n");
  {
    TarvoProcess tarvo(config(300), log_path(1));
    ASSERT_TRUE(tarvo.wait_for_watch());
    tarvo.signal(SIGTERM);
    EXPECT_EQ(tarvo.wait_exit(), 0);
    const std::string log = tarvo.log();
    EXPECT_NE(log.find("[tarvo][DEBUG] 3 files of instance \"inst-a\" share one chunk"), std::string::npos) << log;
    // b-bad's problem, then its failure, then the group without it; the moves
    // come after the uploads.
    std::size_t at = 0;
    for (const std::string line :
         {"[tarvo][DEBUG] 3 files of instance \"inst-b\" share one chunk",
          "[pelk::data_source::csv][ERROR] Line 1, row 12\n",
          "[tarvo][ERROR] Failed csv validation: Total errors in csv file: '1'\n",
          "[tarvo][DEBUG] 2 files of instance \"inst-b\" share one chunk",
          "[tarvo][ERROR] Trying to swap away a faulty file: `\"b-bad.csv\"`"}) {
      at = log.find(line, at);
      ASSERT_NE(at, std::string::npos) << line << "\nnot in order in\n" << log;
    }
    // Once per valid file, also for those uploaded again without b-bad.
    std::size_t valid = 0;
    for (std::size_t i = log.find("CSV file is valid."); i != std::string::npos; i = log.find("CSV file is valid.", i + 1)) {
      ++valid;
    }
    EXPECT_EQ(valid, 6u) << log;
  }
  EXPECT_TRUE(fs::exists(in_error("a-bad.csv")));
  EXPECT_TRUE(fs::exists(in_error("b-bad.csv")));
  for (const char* name : {"a-1.csv", "a-2.csv", "a-3.csv", "a-big.csv", "b-1.csv", "b-2.csv"}) {
    EXPECT_TRUE(fs::exists(in_swap(name))) << name;
  }
  EXPECT_EQ(partitions(),
            (Partitions{{"metric_archive_1",
                         "FOR VALUES FROM ('inst-a', '2024-01-01 00:00:00') TO ('inst-a', '2024-01-01 00:04:59.500001')"},
                        {"metric_archive_3",
                         "FOR VALUES FROM ('inst-a', '2024-01-01 00:16:40') TO ('inst-a', '2024-01-01 00:23:19.000001')"},
                        {"metric_archive_5",
                         "FOR VALUES FROM ('inst-b', '2024-01-01 00:00:00') TO ('inst-b', '2024-01-01 00:01:39.000001')"}}));
  EXPECT_EQ(ledger_chunks(),
            "a-1.csv:attached:metric_archive_1,a-2.csv:attached:metric_archive_1,a-3.csv:attached:metric_archive_1,"
            "a-bad.csv:failed:metric_archive_2,a-big.csv:attached:metric_archive_3,"
            "b-1.csv:deferred:metric_archive_4,b-2.csv:deferred:metric_archive_4,b-bad.csv:deferred:metric_archive_4,"
            "b-bad.csv:failed:-,b-1.csv:attached:metric_archive_5,b-2.csv:attached:metric_archive_5");
  EXPECT_EQ(compare_with_copy({in_swap("a-1.csv"), in_swap("a-2.csv"), in_swap("a-3.csv"), in_swap("a-big.csv"),
                               in_swap("b-1.csv"), in_swap("b-2.csv")}),
            "800 800 0 0");
  EXPECT_EQ(stray_chunks(), "");
  for (const char* chunk : {"metric_archive_1", "metric_archive_3", "metric_archive_5"}) {
    EXPECT_EQ(amcheck(chunk), "0") << chunk;
  }

  // inst-c's middle file first, then the two around it in one pass.
  put("c-2.csv", metrics_csv("inst-c", 10, 10));
  {
    TarvoProcess tarvo(config(300), log_path(2));
    ASSERT_TRUE(tarvo.wait_for_watch());
    tarvo.signal(SIGTERM);
    EXPECT_EQ(tarvo.wait_exit(), 0);
  }
  put("c-1.csv", metrics_csv("inst-c", 10, 0));
  put("c-3.csv", metrics_csv("inst-c", 10, 20));
  TarvoProcess tarvo(config(300, "late_files: refuse\n"), log_path(3));
  ASSERT_TRUE(tarvo.wait_for_watch());
  tarvo.signal(SIGTERM);
  EXPECT_EQ(tarvo.wait_exit(), 0);
  EXPECT_NE(tarvo.log().find("[tarvo][WARN] The upload of 2 files of instance \"inst-c\" as one chunk failed, each "
                             "is uploaded on its own: "),
            std::string::npos)
      << tarvo.log();
  for (const char* name : {"c-1.csv", "c-2.csv", "c-3.csv"}) EXPECT_TRUE(fs::exists(in_swap(name))) << name;
  e2e::Connection db(conninfo_);
  EXPECT_EQ(db.query_value("SELECT string_agg(file_name || ':' || status, ',' ORDER BY id) FROM tarvo_upload_ledger "
                           "WHERE file_name LIKE 'c-%'"),
            "c-2.csv:attached,c-1.csv:deferred,c-3.csv:deferred,c-1.csv:attached,c-3.csv:attached");
  EXPECT_EQ(stray_chunks(), "");
  EXPECT_EQ(compare_with_copy({in_swap("c-1.csv"), in_swap("c-2.csv"), in_swap("c-3.csv")},
                              "SELECT * FROM metric_archive WHERE instance_id = 'inst-c'"),
            "30 30 0 0");
}

// A kill -9 while a group's chunk is being written, and an exit right after
// its ATTACH committed: after a restart every row is in the archive once and
// every file in tarvo_swap.
TEST_F(UploadGroups, CrashDuringAGroupKeepsEveryRowOnce) {
  const std::string conf = config(500000);
  put("k-1.csv", metrics_csv("inst-k", 100000, 0));
  put("k-2.csv", metrics_csv("inst-k", 100000, 100000));
  e2e::Connection db(conninfo_);
  {
    TarvoProcess tarvo(conf, log_path(1));
    ASSERT_TRUE(tarvo.wait_for_log("Processing file", 2));
    ASSERT_NO_FATAL_FAILURE(kill_once_chunk_grows(tarvo, db, "metric_archive_1"));
  }
  EXPECT_TRUE(fs::exists(in_csv("k-1.csv")) && fs::exists(in_csv("k-2.csv")));
  EXPECT_TRUE(partitions().empty());
  {
    TarvoProcess tarvo(conf, log_path(2), {{"TARVO_TEST_CRASH_AT", "attached"}});
    EXPECT_EQ(tarvo.wait_exit(), 86);
  }
  EXPECT_TRUE(fs::exists(in_csv("k-1.csv")) && fs::exists(in_csv("k-2.csv")));
  TarvoProcess tarvo(conf, log_path(3));
  ASSERT_TRUE(tarvo.wait_for_watch());
  tarvo.signal(SIGTERM);
  EXPECT_EQ(tarvo.wait_exit(), 0);
  EXPECT_TRUE(fs::exists(in_swap("k-1.csv")) && fs::exists(in_swap("k-2.csv")));
  EXPECT_EQ(ledger_chunks(),
            "k-1.csv:abandoned:metric_archive_1,k-2.csv:abandoned:metric_archive_1,"
            "k-1.csv:attached:metric_archive_2,k-2.csv:attached:metric_archive_2,"
            "k-1.csv:duplicate:metric_archive_2,k-2.csv:duplicate:metric_archive_2");
  EXPECT_EQ(partitions(), (Partitions{{"metric_archive_2", "FOR VALUES FROM ('inst-k', '2024-01-01 00:00:00') TO "
                                                           "('inst-k', '2024-01-03 07:33:19.000001')"}}));
  EXPECT_EQ(stray_chunks(), "");
  EXPECT_EQ(compare_with_copy({in_swap("k-1.csv"), in_swap("k-2.csv")}), "200000 200000 0 0");
  EXPECT_EQ(amcheck("metric_archive_2"), "0");
}

// A burst of small files of several instances goes on two connections at
// once: the files of each instance still share one chunk, every row is there
// once, each partition passes amcheck; a kill -9 while groups are being
// written on both connections leaves every file attached or still in the CSV
// directory, and a restart brings every row in once.
TEST_F(UploadGroups, InstancesOfABurstUploadOnTwoConnections) {
  const auto put_burst = [&](const std::string& prefix, int rows) {
    std::vector<std::string> files;
    for (const char* inst : {"p", "q", "r", "s", "t"}) {
      for (int f = 0; f < 2; ++f) {
        const std::string name = fmt::format("{}{}-{}.csv", prefix, inst, f);
        put(name, metrics_csv(fmt::format("{}{}", prefix, inst), rows, f * rows));
        files.push_back(in_swap(name));
      }
    }
    return files;
  };
  const std::vector<std::string> small = put_burst("small-", 100);
  {
    TarvoProcess tarvo(config(1000, "upload_connections: 2\n"), log_path(1));
    ASSERT_TRUE(tarvo.wait_for_watch());
    tarvo.signal(SIGTERM);
    EXPECT_EQ(tarvo.wait_exit(), 0);
  }
  for (const std::string& f : small) EXPECT_TRUE(fs::exists(f)) << f;
  e2e::Connection db(conninfo_);
  EXPECT_EQ(db.query_value("SELECT count(DISTINCT backend_pid) || ' ' || count(DISTINCT chunk) || ' ' || count(*) "
                           "FROM tarvo_upload_ledger WHERE status = 'attached'"),
            "2 5 10");
  EXPECT_EQ(partitions().size(), 5u);
  for (const auto& row : partitions()) EXPECT_EQ(amcheck(row[0].value_or("")), "0") << row[0].value_or("");
  EXPECT_EQ(compare_with_copy(small), "1000 1000 0 0");

  // Larger files: each group takes long enough to be killed in.
  const std::vector<std::string> big = put_burst("big-", 50000);
  const std::string conf = config(200000, "upload_connections: 2\n");
  {
    TarvoProcess tarvo(conf, log_path(2));
    ASSERT_TRUE(tarvo.wait_for_log("Processing file", 4));
    ASSERT_NO_FATAL_FAILURE(kill_once_chunk_grows(tarvo, db, "metric_archive_7"));
  }
  TarvoProcess tarvo(conf, log_path(3));
  ASSERT_TRUE(tarvo.wait_for_watch());
  tarvo.signal(SIGTERM);
  EXPECT_EQ(tarvo.wait_exit(), 0);
  for (const std::string& f : big) EXPECT_TRUE(fs::exists(f)) << f;
  EXPECT_EQ(partitions().size(), 10u);
  EXPECT_EQ(stray_chunks(), "");
  EXPECT_EQ(compare_with_copy(big, "SELECT * FROM metric_archive WHERE instance_id LIKE 'big-%'"), "500000 500000 0 0");
}

// Three lanes upload a burst in which some uploads fail before their load
// (a value the table refuses) beside uploads that load and attach: the lanes
// share nothing mutable. scripts/test also runs this test with the
// ThreadSanitizer build of tarvo (TARVO_TEST_BINARY).
TEST_F(UploadGroups, LanesUploadBesideUploadsThatFailBeforeTheirLoad) {
  std::vector<std::string> good;
  for (const char* inst : {"p", "q", "r", "s", "t", "u"}) {
    for (int f = 0; f < 2; ++f) {
      const std::string name = fmt::format("lane-{}-{}.csv", inst, f);
      put(name, metrics_csv(fmt::format("lane-{}", inst), 200, f * 200));
      good.push_back(in_swap(name));
    }
  }
  const std::vector<std::string> bad = {"lane-x.csv", "lane-y.csv", "lane-z.csv"};
  for (const std::string& name : bad) {
    put(name, metrics_csv(name.substr(0, 6), 20, 0) + name.substr(0, 6) + ",not a time,m,1,x\n");
  }
  TarvoProcess tarvo(config(1000, "upload_connections: 3\n"), log_path(1));
  ASSERT_TRUE(tarvo.wait_for_watch()) << tarvo.log();
  tarvo.signal(SIGTERM);
  EXPECT_EQ(tarvo.wait_exit(), 0) << tarvo.log();
  for (const std::string& f : good) EXPECT_TRUE(fs::exists(f)) << f;
  for (const std::string& name : bad) EXPECT_TRUE(fs::exists(in_error(name))) << name;
  EXPECT_EQ(partitions().size(), 6u);
  EXPECT_EQ(stray_chunks(), "");
  EXPECT_EQ(compare_with_copy(good), "2400 2400 0 0");
  e2e::Connection db(conninfo_);
  EXPECT_EQ(db.query_value("SELECT count(DISTINCT backend_pid) > 1 FROM tarvo_upload_ledger WHERE status = 'attached'"),
            "t");
}

}  // namespace
}  // namespace daemon_test
