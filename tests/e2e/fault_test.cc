// Faults that are not a file's own, injected into the real `tarvo load`: the
// server restarted during a pass, stopped for a while, a backend terminated
// during a load, a full disk under the chunks' tablespace, a read-only CSV
// directory. Each ends with every good row in the archive once, no file in
// "tarvo_error" for a fault that was not its own, and no chunk left behind.
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/vfs.h>

#include <cstdlib>

#include "daemon.h"
#include "server/ledger.h"
#include "notify_socket.h"

namespace {

using namespace daemon_test;

constexpr long kTmpfsMagic = 0x01021994;

class Faults : public Daemon {
 protected:
  // Points the test at a cluster of its own, which it may stop and restart.
  void use_own_cluster() {
    ASSERT_TRUE(own_.start());
    conninfo_ = own_.conninfo();
    data_dir_ = own_.settings().data_dir;
  }
  std::string configure(const std::string& more_yaml = "") {
    return Daemon::configure(0, conninfo_, false, data_dir_, more_yaml);
  }
  void expect_no_error_directory() const {
    EXPECT_TRUE(!fs::exists(csv_ + "/tarvo_error") || fs::is_empty(csv_ + "/tarvo_error")) << "tarvo_error holds a file";
  }
  // Waits until every name is in the swap directory.
  bool swapped(const std::vector<std::string>& names, std::chrono::seconds limit = 60s) {
    return eventually(
        [&] { return std::all_of(names.begin(), names.end(), [&](const auto& n) { return fs::exists(in_swap(n)); }); },
        limit);
  }
  std::vector<std::string> in_swap_all(const std::vector<std::string>& names) const {
    std::vector<std::string> out;
    for (const auto& n : names) out.push_back(in_swap(n));
    return out;
  }

  e2e::OwnCluster own_;
  std::string data_dir_ = e2e::data_dir();
};

// pg_ctl restart while a pass uploads its files one after the other: the
// upload in hand loses its connection, the pass ends, the reconnection waits
// out the restart, and the next pass drops the cut-off chunk and uploads the
// rest.
TEST_F(Faults, ServerRestartInTheMiddleOfAPass) {
  use_own_cluster();
  const std::vector<std::string> names = {"a.csv", "b.csv", "c.csv", "d.csv"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    put(names[i], metrics_csv("inst-" + names[i], 60000, 0));
  }
  TarvoProcess tarvo(configure(), log_path());
  ASSERT_TRUE(tarvo.wait_for_log("Processing file \"" + in_csv("b.csv") + "\""));
  ASSERT_TRUE(own_.restart("fast"));
  ASSERT_TRUE(swapped(names)) << tarvo.log();
  ASSERT_TRUE(tarvo.wait_for_log("[tarvo][INFO] Uploads resume after "));
  tarvo.signal(SIGTERM);
  EXPECT_EQ(tarvo.wait_exit(), 0);

  const std::string log = tarvo.log();
  EXPECT_GE(occurrences(log, "[tarvo][WARN] Uploads paused ("), 1u) << log;
  EXPECT_EQ(log.find("Failed csv upload"), std::string::npos) << log;
  EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
  expect_no_error_directory();
  EXPECT_EQ(stray_chunks(), "");
  EXPECT_EQ(compare_with_copy(in_swap_all(names)), "240000 240000 0 0");
}

// The server stopped for some seconds while a file waits: one WARN line for
// the whole outage, the STATUS line says so, and once the server is back the
// file is uploaded without anyone's help.
TEST_F(Faults, ServerStoppedForSecondsThenStartedAgain) {
  use_own_cluster();
  test_support::NotifySocket socket(tmp_.path() + "/notify");
  ASSERT_TRUE(socket.bound());
  put("a.csv", metrics_csv("inst-a", 100, 0));
  TarvoProcess tarvo(configure(), log_path(), {{"NOTIFY_SOCKET", socket.path()}});
  ASSERT_TRUE(swapped({"a.csv"})) << tarvo.log();
  ASSERT_TRUE(tarvo.wait_for_watch());
  ASSERT_TRUE(own_.stop());
  put("b.csv", metrics_csv("inst-b", 100, 1000));
  ASSERT_TRUE(tarvo.wait_for_log("[tarvo][WARN] Uploads paused ("));
  std::vector<std::string> statuses;
  const auto end = std::chrono::steady_clock::now() + 12s;
  while (std::chrono::steady_clock::now() < end) {
    if (auto m = socket.next(1s)) statuses.push_back(std::move(*m));
  }
  EXPECT_TRUE(fs::exists(in_csv("b.csv")));
  EXPECT_TRUE(std::any_of(statuses.begin(), statuses.end(), [](const std::string& m) {
    return m.find("; server: uploads paused (connection to server on socket ") != std::string::npos;
  })) << testing::PrintToString(statuses);
  ASSERT_TRUE(own_.start_again());
  ASSERT_TRUE(swapped({"b.csv"}, 90s)) << tarvo.log();
  tarvo.signal(SIGTERM);
  EXPECT_EQ(tarvo.wait_exit(), 0);

  const std::string log = tarvo.log();
  // Attempts after 1, 2, 4 and 8 s at least; one WARN line for all of them.
  EXPECT_GE(occurrences(log, "[tarvo][DEBUG] Uploads still paused ("), 3u) << log;
  // (A last attempt while the server starts may add a line for SQLSTATE 57P03.)
  EXPECT_EQ(occurrences(log, "[tarvo][WARN] Uploads paused (connection to server on socket "), 1u) << log;
  EXPECT_EQ(occurrences(log, "[tarvo][INFO] Uploads resume after "), 1u) << log;
  expect_no_error_directory();
  EXPECT_EQ(stray_chunks(), "");
  EXPECT_EQ(ledger(), "a.csv:attached,b.csv:attached");
  EXPECT_EQ(compare_with_copy(in_swap_all({"a.csv", "b.csv"})), "200 200 0 0");
}

// pg_terminate_backend while the loader writes the chunk: the upload finds
// its connection gone at the next statement, the next pass drops the
// abandoned chunk and uploads the file into a new one.
TEST_F(Faults, BackendTerminatedDuringALoad) {
  put("big.csv", metrics_csv("inst-big", 200000, 0));
  e2e::Connection db(conninfo_);
  TarvoProcess tarvo(configure(), log_path());
  ASSERT_TRUE(eventually([&] {
    const auto path = db.query_value("SELECT pg_relation_filepath(to_regclass('metric_archive_1'))");
    std::error_code ec;
    return path && fs::file_size(e2e::data_dir() + "/" + *path, ec) > 0 && !ec;
  })) << tarvo.log();
  EXPECT_EQ(db.query_value("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = "
                           "current_database() AND backend_type = 'client backend' AND pid <> pg_backend_pid()"),
            "1");
  ASSERT_TRUE(swapped({"big.csv"})) << tarvo.log();
  tarvo.signal(SIGTERM);
  EXPECT_EQ(tarvo.wait_exit(), 0);

  const std::string log = tarvo.log();
  EXPECT_NE(log.find("[tarvo][WARN] Uploads paused (SQLSTATE 57P01)"), std::string::npos) << log;
  EXPECT_NE(log.find("[tarvo][WARN] Dropped chunk metric_archive_1 of an upload of \"big.csv\" that never finished"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
  expect_no_error_directory();
  EXPECT_EQ(stray_chunks(), "");
  EXPECT_EQ(db.query_value("SELECT string_agg(chunk || ':' || status, ',' ORDER BY id) FROM tarvo_upload_ledger"),
            "metric_archive_1:abandoned,metric_archive_2:attached");
  EXPECT_EQ(compare_with_copy({in_swap("big.csv")}), "200000 200000 0 0");
}

// The chunks' tablespace on a small tmpfs, nearly filled by a ballast file: a
// small file fits, a larger one fails with ENOSPC, stays (its chunk dropped)
// and is uploaded once the ballast is gone.
TEST_F(Faults, FullDiskUnderTheChunksTablespace) {
  const char* mount = E2E_SMALL_TMPFS;
  struct statfs fs_info {};
  if (::statfs(mount, &fs_info) != 0 || fs_info.f_type != kTmpfsMagic ||
      ::access(mount, W_OK) != 0) {
    GTEST_SKIP() << "no small tmpfs writable at " << mount
                 << ": the ctest fixture small_tmpfs mounts one when ctest runs as root "
                    "(by hand: tests/e2e/small-tmpfs mount " << mount << ")";
  }
  const std::string location = std::string(mount) + "/" + db_name_;
  ASSERT_TRUE(fs::create_directory(location));
  const std::string ballast = std::string(mount) + "/ballast";
  struct Cleanup {
    std::string location, ballast, name;
    ~Cleanup() {
      std::error_code ec;
      fs::remove(ballast, ec);
      // The database (and its chunks) goes first; Driver::TearDown drops it again harmlessly.
      e2e::Connection admin;
      admin.exec("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
      admin.exec("DROP TABLESPACE IF EXISTS " + name);
      fs::remove_all(location, ec);
    }
  } cleanup{location, ballast, db_name_};
  {
    e2e::Connection admin;
    ASSERT_TRUE(admin.exec("CREATE TABLESPACE " + db_name_ + " LOCATION '" + location + "'"));
    ASSERT_TRUE(admin.exec("ALTER DATABASE " + db_name_ + " SET default_tablespace = " + db_name_));
  }
  {
    // The archive and the ledger stay in the default tablespace; only the chunks go to the small one.
    e2e::Connection db(conninfo_);
    ASSERT_TRUE(db.exec("SET default_tablespace = ''; CREATE TABLE metric_archive (instance_id text NOT NULL, "
                        "metric_dt timestamp NOT NULL, metric_name text NOT NULL, value double precision, note text) "
                        "PARTITION BY RANGE (instance_id, metric_dt)"));
    for (std::string_view sql : tarvo::ledger::create_statements()) ASSERT_TRUE(db.exec(std::string(sql)));
  }
  // Leave about 1 MB free.
  {
    std::ofstream out(ballast, std::ios::binary);
    const std::string block(1 << 20, 'x');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) out.flush();
  }
  ASSERT_EQ(::truncate(ballast.c_str(), static_cast<off_t>(fs::file_size(ballast) - (1 << 20))), 0);

  put("a.csv", metrics_csv("inst-a", 100, 0));
  put("b.csv", metrics_csv("inst-b", 30000, 0));
  TarvoProcess tarvo(configure(), log_path());
  ASSERT_TRUE(swapped({"a.csv"})) << tarvo.log();
  ASSERT_TRUE(tarvo.wait_for_log("[tarvo][WARN] Uploads paused (No space left on device)"));
  ASSERT_TRUE(tarvo.wait_for_log("[tarvo][DEBUG] Uploads still paused (No space left on device)"));
  EXPECT_TRUE(fs::exists(in_csv("b.csv")));
  EXPECT_EQ(stray_chunks(), "");
  fs::remove(ballast);
  ASSERT_TRUE(swapped({"b.csv"})) << tarvo.log();
  tarvo.signal(SIGTERM);
  EXPECT_EQ(tarvo.wait_exit(), 0);
  {
    e2e::Connection admin;
    ASSERT_TRUE(admin.exec("ALTER DATABASE " + db_name_ + " RESET default_tablespace"));
  }

  const std::string log = tarvo.log();
  EXPECT_EQ(occurrences(log, "[tarvo][WARN] Uploads paused ("), 1u) << log;
  EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
  expect_no_error_directory();
  EXPECT_EQ(stray_chunks(), "");
  e2e::Connection db(conninfo_);
  EXPECT_EQ(db.query_value("SELECT count(*) FROM pg_class c JOIN pg_tablespace t ON t.oid = c.reltablespace "
                           "WHERE t.spcname = current_database() AND c.relname ~ '^metric_archive_\\d+$'"),
            "2");
  // Deferred rows for the failed attempts, then the two uploads.
  EXPECT_EQ(db.query_value("SELECT string_agg(DISTINCT file_name || ':' || status, ',' ORDER BY file_name || ':' || status) "
                           "FROM tarvo_upload_ledger"),
            "a.csv:attached,b.csv:attached,b.csv:deferred");
  EXPECT_EQ(compare_with_copy(in_swap_all({"a.csv", "b.csv"})), "30100 30100 0 0");
}

// A CSV directory Tarvo may only read: the lock falls back to the directory,
// each file is handled once (its failed move logged once, never loaded
// again by the passes that follow), and the moves happen once the directory
// can be written again.
TEST_F(Faults, ReadOnlyCsvDirectory) {
  put("a.csv", metrics_csv("inst-a", 50, 0));
  put("bad.csv", kHeader + "inst-bad,not a time,m,1,x\n");
  ASSERT_EQ(::chmod(csv_.c_str(), 0555), 0);
  struct Writable {
    std::string dir;
    ~Writable() { ::chmod(dir.c_str(), 0755); }
  } writable{csv_};
  if (::access(csv_.c_str(), W_OK) == 0) GTEST_SKIP() << "the directory stays writable for this user (root?)";

  const std::string config = configure("scan_interval: 1\n");
  TarvoProcess tarvo(config, log_path(1));
  ASSERT_TRUE(tarvo.wait_for_log("[tarvo][DEBUG] Pass over;", 4));
  {
    TarvoProcess second(config, log_path(2));
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_NE(second.log().find("The CSV directory \"" + csv_ + "\" is in use by another process"),
              std::string::npos)
        << second.log();
  }
  std::string log = tarvo.log();
  EXPECT_NE(log.find("[tarvo][WARN] The lock file in the CSV directory \"" + csv_ + "\" cannot be written"),
            std::string::npos)
      << log;
  for (const char* name : {"a.csv", "bad.csv"}) {
    EXPECT_EQ(occurrences(log, "Processing file \"" + in_csv(name) + "\""), std::string(name) == "a.csv" ? 1u : 0u)
        << log;
    EXPECT_EQ(occurrences(log, "[tarvo][WARN] \"" + in_csv(name) + "\" stays in the CSV directory"), 1u) << log;
  }
  EXPECT_EQ(occurrences(log, "[tarvo][ERROR] Failed to swap away file: Unable to create a swap directory"), 2u) << log;
  EXPECT_EQ(occurrences(log, "Failed csv validation"), 1u) << log;
  // A pass validates every file before it uploads the valid ones.
  EXPECT_EQ(ledger(), "bad.csv:failed,a.csv:attached");

  ASSERT_EQ(::chmod(csv_.c_str(), 0755), 0);
  ASSERT_TRUE(tarvo.wait_for_log("\" moved to \"" + csv_ + "/tarvo_error\" at last"));
  ASSERT_TRUE(swapped({"a.csv"}, 10s)) << tarvo.log();
  tarvo.signal(SIGTERM);
  EXPECT_EQ(tarvo.wait_exit(), 0);
  EXPECT_TRUE(fs::exists(in_error("bad.csv")));
  EXPECT_EQ(ledger(), "bad.csv:failed,a.csv:attached");
  EXPECT_EQ(stray_chunks(), "");
  EXPECT_EQ(compare_with_copy({in_swap("a.csv")}), "50 50 0 0");
}

}  // namespace
