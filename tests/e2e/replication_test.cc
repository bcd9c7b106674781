// Directly loaded chunks beyond the primary's own files. The real `tarvo load`
// uploads files with TOAST values and large objects into a primary that runs
// with production settings (durable, wal_level replica, WAL archived); a hot
// standby, a point-in-time restore from the archive, and the primary itself
// after an immediate stop must then hold exactly the rows the primary held,
// as read back by each server. Also the attach function's WAL-logging itself:
// every page under wal_level replica, nothing (and a notice) under minimal,
// and only for the owner of the table.
#include <libpq-fe.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cluster.h"
#include "tarvo_daemon.h"

namespace {

namespace fs = std::filesystem;
using Files = std::vector<std::pair<std::string, std::string>>;  // name, text

constexpr int kRowsPerFile = 3000;

// "a b x y": a rows on one side, b on the other, x of the first not in the
// second and y of the second not in the first, counted with repeats (EXCEPT
// ALL both ways).
std::string except_all_both_ways(std::vector<std::string> a, std::vector<std::string> b) {
  std::ranges::sort(a);
  std::ranges::sort(b);
  std::vector<std::string> a_only, b_only;
  std::ranges::set_difference(a, b, std::back_inserter(a_only));
  std::ranges::set_difference(b, a, std::back_inserter(b_only));
  return std::to_string(a.size()) + " " + std::to_string(b.size()) + " " + std::to_string(a_only.size()) + " " +
         std::to_string(b_only.size());
}

// Every row of metric_archive as text, TOAST values and large objects
// (`lob`: the note column holds large-object OIDs) read back by the server.
std::vector<std::string> archive_rows(const std::string& conninfo, bool lob) {
  e2e::Connection db(conninfo);
  const std::string note = lob ? "convert_from(lo_get(note), 'UTF8')" : "note";
  std::vector<std::string> rows;
  for (const auto& row : db.query("SELECT r::text FROM (SELECT instance_id, metric_dt, metric_name, value, " + note +
                                  " FROM metric_archive) r")) {
    rows.push_back(row[0].value_or("NULL"));
  }
  return rows;
}

using e2e::heap_problems;

// One primary for the suite, with durable defaults (fsync and
// full_page_writes on) and its WAL archived.
class Replication : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    archive_ = std::make_unique<e2e::TempDir>();
    primary_ = std::make_unique<e2e::OwnCluster>();
    const std::string settings = "archive_mode = on\narchive_command = 'test ! -f " + archive_->path() +
                                 "/%f && cp %p " + archive_->path() + "/%f'";
    primary_ok_ = primary_->start("PG_CLUSTER_DURABLE=1 PG_CLUSTER_SETTINGS=" + e2e::shell_quote(settings));
  }
  static void TearDownTestSuite() {
    primary_.reset();
    archive_.reset();
  }
  void SetUp() override { ASSERT_TRUE(primary_ok_); }

  static e2e::OwnCluster& primary() { return *primary_; }
  static const std::string& archive_path() { return archive_->path(); }

  // A database of the primary with amcheck, named after the test.
  static std::string create_database(const std::string& suffix) {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name() + ("_" + suffix);
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    e2e::Connection admin(primary().conninfo());
    admin.exec("CREATE DATABASE " + name);
    e2e::Connection db(primary().conninfo(name));
    db.exec("CREATE EXTENSION amcheck");
    return name;
  }

  // Lets `tarvo load` upload `files` into `database` of the primary (the note
  // column as large objects when `lob`); returns the CSV directory.
  std::string upload(const std::string& database, bool lob, const Files& files) {
    const std::string work = tmp_.path() + "/" + database;
    const std::string csv = work + "/csv";
    fs::create_directories(csv);
    for (const auto& [name, text] : files) e2e::write_file(csv + "/" + name, text);
    const std::string config =
        e2e::write_tarvo_config(work, csv, 0, primary().conninfo(database), lob, primary().settings().data_dir);
    e2e::TarvoProcess tarvo(config, work + "/tarvo.log");
    EXPECT_TRUE(tarvo.wait_for_watch());
    tarvo.signal(SIGTERM);
    EXPECT_EQ(tarvo.wait_exit(), 0);
    for (const auto& [name, text] : files) {
      EXPECT_TRUE(fs::exists(csv + "/tarvo_swap/" + name)) << name << " not uploaded:\n" << tarvo.log();
    }
    last_log_ = tarvo.log();
    return csv;
  }

  // Waits until `standby` has replayed the primary's WAL up to its end now.
  static void wait_for_replay(e2e::OwnCluster& standby) {
    e2e::Connection on_primary(primary().conninfo());
    const std::string end = on_primary.query_value("SELECT pg_current_wal_lsn()").value_or("");
    e2e::Connection on_standby(standby.conninfo());
    EXPECT_TRUE(e2e::eventually(
        [&] { return on_standby.query_value("SELECT pg_last_wal_replay_lsn() >= '" + end + "'") == "t"; },
        std::chrono::seconds(60)))
        << "the standby did not replay up to " << end;
  }

  static Files two_files() {
    return {{"a.csv", e2e::metrics_csv("inst-a", kRowsPerFile, 0)},
            {"b.csv", e2e::metrics_csv("inst-b", kRowsPerFile, 86400)}};
  }

  e2e::TempDir tmp_;
  std::string last_log_;  // of the last upload()

 private:
  static inline std::unique_ptr<e2e::TempDir> archive_;
  static inline std::unique_ptr<e2e::OwnCluster> primary_;
  static inline bool primary_ok_ = false;
};

// The standby and the restored backup read back the same rows (TOAST values
// and large objects included) as the primary, and amcheck finds nothing.
TEST_F(Replication, StandbyAndPointInTimeRestoreHoldTheLoadedRows) {
  const std::string text_db = create_database("text");
  const std::string lob_db = create_database("lob");
  e2e::OwnCluster standby;
  ASSERT_TRUE(standby.start_standby_of(primary(), "PG_CLUSTER_DURABLE=1"));
  e2e::OwnCluster restored;
  ASSERT_TRUE(restored.back_up(primary()));

  upload(text_db, false, two_files());
  upload(lob_db, true, two_files());

  wait_for_replay(standby);
  e2e::Connection on_primary(primary().conninfo());

  // Everything up to the end of the uploads into the archive, then restored.
  const std::string last = on_primary.query_value("SELECT pg_walfile_name(pg_switch_wal())").value_or("");
  EXPECT_TRUE(e2e::eventually(
      [&] { return on_primary.query_value("SELECT last_archived_wal >= '" + last + "' FROM pg_stat_archiver") == "t"; },
      std::chrono::seconds(60)))
      << "the WAL up to " << last << " was not archived";
  ASSERT_TRUE(restored.recover(archive_path()));

  const std::string all = std::to_string(2 * kRowsPerFile);
  for (const auto& [db, lob] : {std::pair{text_db, false}, std::pair{lob_db, true}}) {
    const std::vector<std::string> rows = archive_rows(primary().conninfo(db), lob);
    EXPECT_EQ(except_all_both_ways(rows, archive_rows(standby.conninfo(db), lob)), all + " " + all + " 0 0")
        << db << " on the standby";
    EXPECT_EQ(except_all_both_ways(rows, archive_rows(restored.conninfo(db), lob)), all + " " + all + " 0 0")
        << db << " restored";
    EXPECT_EQ(heap_problems(standby.conninfo(db)), "0") << db;
    EXPECT_EQ(heap_problems(restored.conninfo(db)), "0") << db;
  }
  // Both chunks hold TOAST values, and their TOAST relations reached the standby.
  e2e::Connection text_on_standby(standby.conninfo(text_db));
  EXPECT_EQ(text_on_standby.query_value("SELECT count(*) || ' ' || bool_and(pg_relation_size(c.reltoastrelid) > 0) "
                                        "FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid "
                                        "WHERE i.inhparent = 'metric_archive'::regclass"),
            "2 true");
}

// A file big enough that most of its pages are WAL-logged while the loader
// is still writing them (the rest by the attach function): the standby holds
// every row, TOAST values included.
TEST_F(Replication, StandbyHoldsThePagesLoggedDuringTheLoad) {
  const std::string db_name = create_database("ahead");
  e2e::OwnCluster standby;
  ASSERT_TRUE(standby.start_standby_of(primary(), "PG_CLUSTER_DURABLE=1"));
  constexpr int kRows = 400'000;
  std::string text = e2e::kMetricsHeader;
  for (int i = 0; i < kRows; ++i) {
    const std::string note = i % 1000 == 7 ? std::string(5000, static_cast<char>('a' + i % 26)) : "n" + std::to_string(i);
    text += fmt::format("inst-c,2024-03-{:02} {:02}:{:02}:{:02},m{},{}.5,{}\n", 1 + i / 86400, i / 3600 % 24,
                        i / 60 % 60, i % 60, i % 3, i, note);
  }
  upload(db_name, false, {{"big.csv", text}});
  const std::size_t at = last_log_.find(" pages WAL-logged during the load");
  ASSERT_NE(at, std::string::npos) << last_log_;
  const std::size_t from = last_log_.rfind(' ', at - 1) + 1;
  EXPECT_GT(std::stoi(last_log_.substr(from, at - from)), 1000) << last_log_;

  wait_for_replay(standby);
  const std::string all = std::to_string(kRows);
  EXPECT_EQ(except_all_both_ways(archive_rows(primary().conninfo(db_name), false),
                                 archive_rows(standby.conninfo(db_name), false)),
            all + " " + all + " 0 0");
  EXPECT_EQ(heap_problems(standby.conninfo(db_name)), "0");
}

// Files merged by `tarvo compact`: the standby holds the merged partitions
// with the same rows (TOAST values included) as the primary.
TEST_F(Replication, StandbyHoldsTheMergedPartitions) {
  const std::string db_name = create_database("merged");
  e2e::OwnCluster standby;
  ASSERT_TRUE(standby.start_standby_of(primary(), "PG_CLUSTER_DURABLE=1"));
  Files files;
  for (int hour = 0; hour < 2; ++hour) {
    for (const char* instance : {"inst-a", "inst-b"}) {
      files.emplace_back(std::string(instance) + "-" + std::to_string(hour) + ".csv",
                         e2e::metrics_csv(instance, kRowsPerFile, hour * 3600));
    }
  }
  upload(db_name, false, files);
  const e2e::CommandResult r = e2e::run_command(std::string(TARVO_BINARY_DIR) + "/src/tarvo compact -c " +
                                                tmp_.path() + "/" + db_name + "/tarvo.yml 2>&1");
  ASSERT_EQ(r.status, 0) << r.output;

  wait_for_replay(standby);
  e2e::Connection on_standby(standby.conninfo(db_name));
  EXPECT_EQ(on_standby.query_value("SELECT count(*) FROM pg_inherits WHERE inhparent = 'metric_archive'::regclass"),
            "2");
  const std::string all = std::to_string(4 * kRowsPerFile);
  EXPECT_EQ(except_all_both_ways(archive_rows(primary().conninfo(db_name), false),
                                 archive_rows(standby.conninfo(db_name), false)),
            all + " " + all + " 0 0");
  EXPECT_EQ(heap_problems(standby.conninfo(db_name)), "0");
}

// An immediate stop right after an upload: crash recovery replays the WAL
// over the written files, and every row is still there, pages intact.
TEST_F(Replication, ImmediateStopRightAfterAnUploadLosesNothing) {
  const std::string db_name = create_database("crash");
  const std::string csv = upload(db_name, false, two_files());
  ASSERT_TRUE(primary().restart("immediate"));

  e2e::Connection db(primary().conninfo(db_name));
  db.exec("CREATE TABLE twin (instance_id text, metric_dt timestamp, metric_name text, value double precision, "
          "note text)");
  for (const char* name : {"a.csv", "b.csv"}) {
    db.exec("COPY twin FROM '" + csv + "/tarvo_swap/" + name + "' WITH (FORMAT csv, HEADER true)");
  }
  std::vector<std::string> twin;
  for (const auto& row : db.query("SELECT r::text FROM twin r")) twin.push_back(row[0].value_or("NULL"));
  const std::string all = std::to_string(2 * kRowsPerFile);
  EXPECT_EQ(except_all_both_ways(archive_rows(primary().conninfo(db_name), false), twin), all + " " + all + " 0 0");
  EXPECT_EQ(heap_problems(primary().conninfo(db_name)), "0");
}

// The logging itself, on a table filled through SQL: every page of the
// table and of its TOAST relation under wal_level replica (the shared
// cluster), for the table's owner only; nothing, and a notice saying so,
// under wal_level minimal.
TEST(PageLogging, EveryPageForTheOwnerOnlyAndNothingUnderMinimal) {
  const std::string fill =
      "DROP TABLE IF EXISTS logged; CREATE TABLE logged (a int, b text); "
      "ALTER TABLE logged ALTER b SET STORAGE EXTERNAL; "
      "INSERT INTO logged SELECT g, repeat(chr(65 + g % 26), 3000) FROM generate_series(1, 300) g";
  const std::string pages = "SELECT (pg_relation_size('logged') + pg_relation_size(reltoastrelid)) / 8192 "
                            "FROM pg_class WHERE oid = 'logged'::regclass";
  {
    e2e::Connection db;
    ASSERT_TRUE(db.exec(fill));
    const auto expected = db.query_value(pages);
    ASSERT_GT(std::stoi(expected.value_or("0")), 150);
    const std::string before = db.query_value("SELECT pg_current_wal_insert_lsn()").value_or("");
    EXPECT_EQ(db.query_value("SELECT ludra_log_pelk_pages('logged')"), expected);
    // A full-page image per page, the hole between pd_lower and pd_upper left out.
    EXPECT_EQ(db.query_value("SELECT pg_wal_lsn_diff(pg_current_wal_insert_lsn(), '" + before + "') > " +
                             *expected + " * 4096"),
              "t");

    ASSERT_TRUE(db.exec("DROP ROLE IF EXISTS stranger; CREATE ROLE stranger; SET ROLE stranger"));
    PGresult* res = PQexec(db.raw(), "SELECT ludra_log_pelk_pages('logged')");
    EXPECT_EQ(PQresultStatus(res), PGRES_FATAL_ERROR);
    EXPECT_STREQ(PQresultErrorMessage(res), "ERROR:  must be owner of table logged\n");
    PQclear(res);
    EXPECT_TRUE(db.exec("RESET ROLE; DROP ROLE stranger"));

    // The pages are read from the file, past the buffer pool: a damaged one
    // is refused as a read through the buffer pool would refuse it.
    ASSERT_TRUE(db.exec("CHECKPOINT"));
    const std::string file = db.query_value("SELECT current_setting('data_directory') || '/' || "
                                            "pg_relation_filepath('logged')")
                                 .value_or("");
    {
      std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
      ASSERT_TRUE(f) << file;
      f.seekp(8192 + 8000);
      f.put('\x5a');
    }
    res = PQexec(db.raw(), "SELECT ludra_log_pelk_pages('logged')");
    EXPECT_EQ(PQresultStatus(res), PGRES_FATAL_ERROR);
    EXPECT_STREQ(PQresultErrorMessage(res), "ERROR:  invalid page in block 1 of relation \"logged\"\n");
    PQclear(res);
    EXPECT_TRUE(db.exec("DROP TABLE logged"));
  }

  e2e::OwnCluster minimal;
  ASSERT_TRUE(minimal.start("PG_CLUSTER_SETTINGS=" + e2e::shell_quote("wal_level = minimal\nmax_wal_senders = 0")));
  e2e::Connection db(minimal.conninfo());
  ASSERT_TRUE(db.exec(fill));
  std::string notices;
  PQsetNoticeProcessor(
      db.raw(), [](void* out, const char* text) { *static_cast<std::string*>(out) += text; }, &notices);
  EXPECT_EQ(db.query_value("SELECT ludra_log_pelk_pages_upto('logged', 1, 1)"), "0");  // quietly
  EXPECT_EQ(db.query_value("SELECT ludra_log_pelk_pages('logged')"), "0");
  EXPECT_EQ(notices,
            "NOTICE:  wal_level is minimal: the directly written pages are not WAL-logged\n"
            "DETAIL:  The loader's fsync makes them durable; a standby or a WAL archive needs wal_level replica.\n");
  EXPECT_TRUE(db.exec("SELECT ludra_attach_pelk_data('logged')"));
  EXPECT_EQ(db.query_value("SELECT count(*) FROM logged"), "300");
}

}  // namespace

namespace {

// Pages logged ahead of the attach function, while a load still writes them:
// the session remembers how far it got for that table's relation files, and
// ludra_log_pelk_pages then logs only the rest. What the session remembers
// is forgotten once used, for another table, or for other relation files.
TEST(PageLogging, AheadOfTheLoadThenOnlyTheRest) {
  e2e::Connection db;
  const std::string fill =
      "DROP TABLE IF EXISTS ahead, other; CREATE TABLE other (a int); CREATE TABLE ahead (a int, b text, c text); "
      "ALTER TABLE ahead ALTER b SET STORAGE EXTERNAL; "
      // Full pages: four TOAST chunks of 1996 bytes fill one, and 32 rows
      // of about 250 bytes a table page.
      "INSERT INTO ahead SELECT g, repeat(chr(65 + g % 26), 4 * 1996), repeat('c', 200) "
      "FROM generate_series(1, 640) g";
  ASSERT_TRUE(db.exec(fill));
  const auto size = [&](const std::string& relation) {
    return std::stoi(db.query_value("SELECT pg_relation_size(" + relation + ") / 8192 FROM pg_class "
                                    "WHERE oid = 'ahead'::regclass")
                         .value_or("0"));
  };
  const int table = size("oid");
  const int toast = size("reltoastrelid");
  ASSERT_GT(table, 10);
  ASSERT_GT(toast, 400);
  // Pages that a call wrote to the WAL, from the bytes it wrote (each image
  // is close to a page: the tables' pages are full).
  const auto pages_logged = [&](const std::string& call) {
    const std::string before = db.query_value("SELECT pg_current_wal_insert_lsn()").value_or("");
    EXPECT_TRUE(db.query_value(call).has_value()) << call;
    const auto bytes = db.query_value("SELECT pg_wal_lsn_diff(pg_current_wal_insert_lsn(), '" + before + "')");
    return static_cast<int>(std::stod(bytes.value_or("0")) / 8192 + 0.5);
  };
  const std::string all = "SELECT ludra_log_pelk_pages('ahead')";
  const auto upto = [](int t, int x) {
    return "SELECT ludra_log_pelk_pages_upto('ahead', " + std::to_string(t) + ", " + std::to_string(x) + ")";
  };

  EXPECT_EQ(db.query_value(upto(5, 100)), "105");
  EXPECT_EQ(db.query_value(upto(5, 100)), "0");
  EXPECT_EQ(db.query_value(upto(8, 300)), "203");
  EXPECT_EQ(db.query_value(all), std::to_string(table + toast));  // the blocks the relations have
  // Logged: only the blocks after those, then everything again (used once).
  EXPECT_NEAR(pages_logged(upto(8, 300)), 308, 6);
  EXPECT_NEAR(pages_logged(all), table + toast - 308, 6);
  EXPECT_NEAR(pages_logged(all), table + toast, 6);

  // Forgotten for another table, and for new relation files of the same one.
  EXPECT_EQ(db.query_value(upto(8, 300)), "308");
  ASSERT_TRUE(db.query_value("SELECT ludra_log_pelk_pages_upto('other', 0, 0)").has_value());
  EXPECT_NEAR(pages_logged(all), table + toast, 6);
  EXPECT_EQ(db.query_value(upto(8, 300)), "308");
  ASSERT_TRUE(db.exec("VACUUM FULL ahead"));
  EXPECT_NEAR(pages_logged(all), size("oid") + size("reltoastrelid"), 6);

  // Blocks the relation does not have are refused.
  for (const auto& [call, error] : std::vector<std::pair<std::string, std::string>>{
           {upto(table + 1, 0), "relation \"ahead\" has " + std::to_string(table) + " blocks, not " +
                                    std::to_string(table + 1)},
           {upto(-1, 0), "relation \"ahead\" has " + std::to_string(table) + " blocks, not -1"},
           {"SELECT ludra_log_pelk_pages_upto('other', 0, 1)", "relation \"other\" has no TOAST relation"}}) {
    PGresult* res = PQexec(db.raw(), call.c_str());
    EXPECT_EQ(PQresultStatus(res), PGRES_FATAL_ERROR) << call;
    EXPECT_EQ(std::string(PQresultErrorMessage(res)), "ERROR:  " + error + "\n") << call;
    PQclear(res);
  }
  EXPECT_TRUE(db.exec("DROP TABLE ahead, other"));
}

}  // namespace
