// An operator's mistakes and habits against the real `tarvo load`: a data
// directory that is not the server's, a monitoring session idle in a
// transaction that read the ledger, the attach function missing for a while,
// a statement timeout that repeats, and the log of an idle daemon. None of
// them loses a row, sends a good file to "tarvo_error" or holds uploads up
// longer than the fault lasts.
#include <fcntl.h>
#include <sys/stat.h>

#include <thread>

#include "daemon.h"
#include "server/chunk.h"
#include "server/data_directory.h"
#include "server/schema.h"

namespace {

using namespace daemon_test;

class Operator : public Daemon {
 protected:
  std::string configure(const std::string& data_dir = e2e::data_dir(), const std::string& more_yaml = "") {
    return Daemon::configure(0, conninfo_, false, data_dir, more_yaml);
  }
  void expect_no_error_directory() const {
    EXPECT_TRUE(!fs::exists(csv_ + "/tarvo_error") || fs::is_empty(csv_ + "/tarvo_error")) << "tarvo_error holds a file";
  }
  bool swapped(const std::string& name, std::chrono::seconds limit = 30s) {
    return eventually([&] { return fs::exists(in_swap(name)); }, limit);
  }
  // A directory that passes for the server's on a first look, as a copy
  // of an old cluster does: PG_VERSION, and a postmaster.pid naming the
  // running server (copied from it), owned by the server's user.
  std::string decoy_data_directory() {
    const std::string decoy = tmp_.path() + "/decoy";
    fs::create_directories(decoy + "/base");
    fs::copy_file(e2e::data_dir() + "/PG_VERSION", decoy + "/PG_VERSION");
    fs::copy_file(e2e::data_dir() + "/postmaster.pid", decoy + "/postmaster.pid");
    const auto oid = e2e::Connection(conninfo_).query_value("SELECT oid FROM pg_database WHERE datname = current_database()");
    fs::create_directories(decoy + "/base/" + oid.value_or("0"));
    return decoy;
  }
};

// ludra_data names a copy of the server's directory: no page is written and
// nothing is attached; one ERROR line says what to fix; the file stays. With
// the right directory the same file loads completely.
TEST_F(Operator, WrongDataDirectoryLosesNoRow) {
  put("a.csv", metrics_csv("inst-a", 500, 0));
  const std::string decoy = decoy_data_directory();
  {
    TarvoProcess tarvo(configure(decoy), log_path(1));
    ASSERT_TRUE(tarvo.wait_for_log("[tarvo][ERROR] Uploads wait for a configuration fix (the data directory is not "
                                   "the server's): "));
    ASSERT_TRUE(tarvo.wait_for_log("Uploads still wait for a configuration fix", 2)) << tarvo.log();
    tarvo.signal(SIGTERM);
    EXPECT_EQ(tarvo.wait_exit(), 0);
    const std::string log = tarvo.log();
    EXPECT_EQ(occurrences(log, "[ERROR]"), 1u) << log;
    EXPECT_NE(log.find("is not the directory the server runs on"), std::string::npos) << log;
  }
  EXPECT_TRUE(fs::exists(in_csv("a.csv")));
  expect_no_error_directory();
  // Proven before anything is written: not even the schema was created.
  EXPECT_EQ(e2e::Connection(conninfo_).query_value(
                "SELECT count(*) FROM pg_class WHERE relname IN ('metric_archive', 'tarvo_upload_ledger') "
                "OR relname ~ '^metric_archive_'"),
            "0");
  EXPECT_TRUE(fs::is_empty(decoy + "/base/" + e2e::Connection(conninfo_).query_value(
                               "SELECT oid FROM pg_database WHERE datname = current_database()").value_or("0")));

  TarvoProcess tarvo(configure(), log_path(2));
  ASSERT_TRUE(swapped("a.csv")) << tarvo.log();
  tarvo.signal(SIGTERM);
  EXPECT_EQ(tarvo.wait_exit(), 0);
  EXPECT_EQ(ledger(), "a.csv:attached");
  EXPECT_EQ(compare_with_copy({in_swap("a.csv")}), "500 500 0 0");
}

// The second line of defence, for a role the server does not show its
// data_directory to: pages written where the server does not read them are
// found by their block counts before ATTACH.
TEST_F(Operator, BlockCountsAreCheckedAgainstTheServer) {
  auto db = client();
  ASSERT_TRUE(db.execute("CREATE TABLE counted(a int, t text)"));
  ASSERT_TRUE(db.execute("INSERT INTO counted SELECT g, repeat('x', 3000) || g FROM generate_series(1, 200) g"));
  ASSERT_TRUE(db.execute("CHECKPOINT"));
  auto blocks = e2e::Connection(conninfo_).query_value(
      "SELECT pg_relation_size('counted') / 8192 || ' ' || pg_relation_size(reltoastrelid) / 8192 FROM pg_class "
      "WHERE relname = 'counted'");
  ASSERT_TRUE(blocks);
  const auto blank = blocks->find(' ');
  const pelk::BlockCounts right{.table = std::stoull(blocks->substr(0, blank)),
                                .toast = std::stoull(blocks->substr(blank + 1))};
  EXPECT_TRUE(tarvo::check_server_blocks(db, "counted", right));
  for (const pelk::BlockCounts wrong : {pelk::BlockCounts{right.table + 1, right.toast},
                                        pelk::BlockCounts{right.table, right.toast + 3}}) {
    auto checked = tarvo::check_server_blocks(db, "counted", wrong);
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().is<tarvo::err::UnseenBlocks>()) << tarvo::error_report(checked.error());
  }
}

// A monitoring session reads the ledger and stays idle in its transaction:
// a new file still uploads within seconds. A ledger that lacks a column
// (an upgrade) waits for that session: one WARN line names it, and the file
// loads once its transaction ends.
TEST_F(Operator, IdleReaderOfTheLedgerHoldsNoUploadUp) {
  put("a.csv", metrics_csv("inst-a", 100, 0));
  TarvoProcess tarvo(configure(), log_path());
  ASSERT_TRUE(swapped("a.csv")) << tarvo.log();
  ASSERT_TRUE(tarvo.wait_for_watch());
  e2e::Connection reader(conninfo_);
  ASSERT_TRUE(reader.exec("BEGIN; SELECT count(*) FROM tarvo_upload_ledger"));
  put("b.csv", metrics_csv("inst-b", 100, 0));
  ASSERT_TRUE(swapped("b.csv", 10s)) << tarvo.log();

  // An older ledger: the column is added under a short lock timeout.
  ASSERT_TRUE(reader.exec("ROLLBACK"));
  ASSERT_TRUE(e2e::Connection(conninfo_).exec("ALTER TABLE tarvo_upload_ledger DROP COLUMN attempt"));
  ASSERT_TRUE(reader.exec("BEGIN; SELECT count(*) FROM tarvo_upload_ledger"));
  const auto reader_pid = reader.query_value("SELECT pg_backend_pid()");
  put("c.csv", metrics_csv("inst-c", 100, 0));
  ASSERT_TRUE(tarvo.wait_for_log("[tarvo::ludra_client][WARN] A statement has waited ")) << tarvo.log();
  ASSERT_TRUE(tarvo.wait_for_log("[tarvo][WARN] Uploads paused (SQLSTATE 55P03)")) << tarvo.log();
  EXPECT_TRUE(fs::exists(in_csv("c.csv")));
  ASSERT_TRUE(reader.exec("COMMIT"));
  ASSERT_TRUE(swapped("c.csv", 60s)) << tarvo.log();
  tarvo.signal(SIGTERM);
  EXPECT_EQ(tarvo.wait_exit(), 0);

  const std::string log = tarvo.log();
  EXPECT_NE(log.find("for locks held by pid " + reader_pid.value_or("?") + " (idle in transaction"), std::string::npos)
      << log;
  // One per wait (a retry that waits again names the session again).
  EXPECT_GE(occurrences(log, "A statement has waited "), 1u) << log;
  EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
  EXPECT_EQ(ledger(), "a.csv:attached,b.csv:attached,c.csv:attached");
  expect_no_error_directory();
}

// The attach function dropped (the SQL file not yet run after an upgrade):
// the file waits in the CSV directory with one ERROR line, its chunk is
// dropped, and it loads once the function is back.
TEST_F(Operator, MissingAttachFunctionKeepsTheFileWaiting) {
  ASSERT_TRUE(e2e::Connection(conninfo_).exec("DROP FUNCTION ludra_attach_pelk_data(regclass)"));
  put("a.csv", metrics_csv("inst-a", 300, 0));
  TarvoProcess tarvo(configure(), log_path());
  ASSERT_TRUE(tarvo.wait_for_log("[tarvo][ERROR] Uploads wait for a configuration fix (SQLSTATE 42883): ")) << tarvo.log();
  ASSERT_TRUE(tarvo.wait_for_log("Uploads still wait for a configuration fix", 2)) << tarvo.log();
  EXPECT_TRUE(fs::exists(in_csv("a.csv")));
  EXPECT_EQ(stray_chunks(), "");
  const e2e::CommandResult r = e2e::run_command("psql -X -q -v ON_ERROR_STOP=1 -d " + db_name_ + " -f " +
                                                TARVO_SOURCE_DIR "/sql/ludra_attach_pelk_data.sql");
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_TRUE(swapped("a.csv", 90s)) << tarvo.log();
  tarvo.signal(SIGTERM);
  EXPECT_EQ(tarvo.wait_exit(), 0);

  const std::string log = tarvo.log();
  EXPECT_EQ(occurrences(log, "[ERROR]"), 1u) << log;
  EXPECT_EQ(occurrences(log, "[tarvo][INFO] Uploads resume after "), 1u) << log;
  expect_no_error_directory();
  EXPECT_EQ(stray_chunks(), "");
  const std::string rows = ledger();
  EXPECT_TRUE(rows.starts_with("a.csv:deferred,") && rows.ends_with(",a.csv:attached")) << rows;
  EXPECT_EQ(compare_with_copy({in_swap("a.csv")}), "300 300 0 0");
}

// Every ATTACH outlasts the role's statement_timeout (the archive is locked
// by another session): the second failure puts the file off, the attempts
// are counted in the ledger, and no third attempt follows at once.
TEST_F(Operator, RepeatingStatementTimeoutIsSpacedOut) {
  put("a.csv", metrics_csv("inst-a", 100, 0));
  {
    TarvoProcess first(configure(), log_path(1));
    ASSERT_TRUE(swapped("a.csv")) << first.log();
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait_exit(), 0);
  }
  e2e::Connection locker(conninfo_);
  ASSERT_TRUE(locker.exec("BEGIN; LOCK TABLE metric_archive IN SHARE UPDATE EXCLUSIVE MODE"));
  ASSERT_TRUE(e2e::Connection(conninfo_).exec("ALTER DATABASE " + db_name_ + " SET statement_timeout = '1s'"));
  put("b.csv", metrics_csv("inst-b", 100, 0));
  TarvoProcess tarvo(configure(e2e::data_dir(), "scan_interval: 1\n"), log_path(2));
  ASSERT_TRUE(tarvo.wait_for_log("\"b.csv\" failed 2 times in a row for a passing reason: the next attempt in 30 s"))
      << tarvo.log();
  std::this_thread::sleep_for(6s);
  ASSERT_TRUE(locker.exec("COMMIT"));
  EXPECT_EQ(e2e::Connection(conninfo_).query_value(
                "SELECT string_agg(status || ':' || attempt, ',' ORDER BY id) FROM tarvo_upload_ledger "
                "WHERE file_name = 'b.csv'"),
            "deferred:1,deferred:2");
  ASSERT_TRUE(swapped("b.csv", 60s)) << tarvo.log();
  tarvo.signal(SIGTERM);
  EXPECT_EQ(tarvo.wait_exit(), 0);
  EXPECT_EQ(e2e::Connection(conninfo_).query_value(
                "SELECT string_agg(status || ':' || attempt, ',' ORDER BY id) FROM tarvo_upload_ledger "
                "WHERE file_name = 'b.csv'"),
            "deferred:1,deferred:2,attached:3");
  expect_no_error_directory();
  EXPECT_EQ(stray_chunks(), "");
}

// An idle daemon, pass after pass: no notice of existing objects, no
// warning but the two subdirectories', no schema statement at all once the
// schema exists.
TEST_F(Operator, IdleDaemonIsQuiet) {
  put("a.csv", metrics_csv("inst-a", 10, 0));
  TarvoProcess tarvo(configure(e2e::data_dir(), "scan_interval: 1\n"), log_path());
  ASSERT_TRUE(swapped("a.csv")) << tarvo.log();
  ASSERT_TRUE(tarvo.wait_for_log("Pass over; the next full scan within 1 s", 5)) << tarvo.log();
  tarvo.signal(SIGTERM);
  EXPECT_EQ(tarvo.wait_exit(), 0);

  const std::string log = tarvo.log();
  // No warning at all, not even of Tarvo's own subdirectories.
  const std::string idle = log.substr(log.find("Pass over; the next full scan within 1 s"));
  EXPECT_EQ(log.find("is not a file"), std::string::npos) << log;
  EXPECT_EQ(idle.find("already exists"), std::string::npos) << idle;
  EXPECT_EQ(idle.find("Creating "), std::string::npos) << idle;
  EXPECT_EQ(idle.find("Statement: CREATE"), std::string::npos) << idle;
  EXPECT_EQ(idle.find("Statement: ALTER"), std::string::npos) << idle;
  EXPECT_EQ(idle.find("[WARN]"), std::string::npos) << idle;
  EXPECT_EQ(idle.find("NOTICE"), std::string::npos) << idle;
  // --verbose: each statement at DEBUG, a long one cut.
  EXPECT_NE(idle.find("[tarvo::ludra_client][DEBUG] Statement: SELECT (o.n - 1)::bigint FROM unnest("),
            std::string::npos)
      << idle;
  EXPECT_NE(idle.find(" bytes in all)\n"), std::string::npos) << idle;
}

}  // namespace
