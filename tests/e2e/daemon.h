#pragma once
// The fixtures of the end-to-end tests of the upload driver: a database of
// its own per test (Driver), and the real `tarvo load` process on a scratch
// CSV directory, judged from the server and the directories (Daemon).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cluster.h"
#include "log_capture.h"
#include "server/ludra_client.h"
#include "pelk/log.h"
#include "tarvo_daemon.h"

namespace daemon_test {

using tarvo::LudraClient;
using test_support::capture;
using test_support::g_lines;

// A database of its own per test, dropped at the end, with the server-side
// functions installed.
class Driver : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    ASSERT_TRUE(pelk::log::install(&capture, pelk::log::Level::Debug));
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    db_name_ = "driver_" + name;
    for (char& c : db_name_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    e2e::Connection admin;
    ASSERT_TRUE(admin.exec("DROP DATABASE IF EXISTS " + db_name_ + " WITH (FORCE)"));
    ASSERT_TRUE(admin.exec("CREATE DATABASE " + db_name_));
    conninfo_ = e2e::conninfo() + " dbname=" + db_name_;
    e2e::Connection own(conninfo_);
    ASSERT_TRUE(own.exec("CREATE EXTENSION amcheck"));
    const e2e::CommandResult r = e2e::run_command("psql -X -q -v ON_ERROR_STOP=1 -d " + db_name_ + " -f " +
                                                  TARVO_SOURCE_DIR "/sql/ludra_attach_pelk_data.sql");
    ASSERT_EQ(r.status, 0) << r.output;
  }
  void TearDown() override {
    pelk::log::uninstall_for_tests();
    e2e::Connection admin;
    EXPECT_TRUE(admin.exec("DROP DATABASE IF EXISTS " + db_name_ + " WITH (FORCE)"));
  }
  LudraClient client() {
    auto c = LudraClient::connect(conninfo_);
    EXPECT_TRUE(c.has_value()) << (c ? "" : tarvo::error_report(c.error()));
    return std::move(*c);
  }
  bool has_line(const std::string& line) const { return std::find(g_lines.begin(), g_lines.end(), line) != g_lines.end(); }

  std::string db_name_;
  std::string conninfo_;
};

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using e2e::eventually;
using e2e::metrics_csv;
using e2e::occurrences;
using e2e::read_file;
using e2e::TarvoProcess;
using e2e::write_file;

inline const std::string& kHeader = e2e::kMetricsHeader;

// A CSV directory in a scratch directory, the two configuration files, and
// the server's judgement of what `tarvo load` did with them.
class Daemon : public Driver {
 protected:
  void SetUp() override {
    Driver::SetUp();
    csv_ = tmp_.path() + "/csv";
    ASSERT_TRUE(fs::create_directory(csv_));
  }

  // Writes both configuration files; returns the Tarvo one.
  std::string configure(std::uint32_t max_rotation_age, const std::string& connection, bool lob = false,
                        const std::string& data_dir = e2e::data_dir(), const std::string& more_yaml = "") {
    return e2e::write_tarvo_config(tmp_.path(), csv_, max_rotation_age, connection, lob, data_dir, more_yaml);
  }

  // Writes a file into the CSV directory, its modification time `age` ago.
  void put(const std::string& name, const std::string& text, std::chrono::seconds age = 0s) const {
    write_file(csv_ + "/" + name, text);
    if (age > 0s) age_file(csv_ + "/" + name, age);
  }
  static void age_file(const std::string& path, std::chrono::seconds age) {
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= age.count();
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  [[nodiscard]] std::string in_csv(const std::string& name) const { return csv_ + "/" + name; }
  [[nodiscard]] std::string in_swap(const std::string& name) const { return csv_ + "/tarvo_swap/" + name; }
  [[nodiscard]] std::string in_error(const std::string& name) const { return csv_ + "/tarvo_error/" + name; }
  [[nodiscard]] std::string log_path(int run = 1) const { return tmp_.path() + "/tarvo-" + std::to_string(run) + ".log"; }

  // "archive rows, COPY rows, archive rows not in COPY, COPY rows not in the
  // archive", the rows of `archive` (a query over metric_archive) compared
  // with the same files loaded by COPY into a twin table.
  std::string compare_with_copy(const std::vector<std::string>& files,
                                const std::string& archive = "SELECT * FROM metric_archive") {
    e2e::Connection db(conninfo_);
    db.exec("DROP TABLE IF EXISTS twin; CREATE TABLE twin (instance_id text, metric_dt timestamp, "
            "metric_name text, value double precision, note text)");
    for (const std::string& f : files) db.exec("COPY twin FROM '" + f + "' WITH (FORMAT csv, HEADER true)");
    const auto except = [](const std::string& x, const std::string& y) {
      return "(SELECT count(*) FROM (SELECT r::text FROM (" + x + ") r EXCEPT ALL SELECT r::text FROM (" + y +
             ") r) d)";
    };
    const std::string twin = "SELECT * FROM twin";
    return db
        .query_value("SELECT (SELECT count(*) FROM (" + archive + ") a) || ' ' || (SELECT count(*) FROM twin) || ' ' || " +
                     except(archive, twin) + " || ' ' || " + except(twin, archive))
        .value_or("?");
  }

  // Kills Tarvo as soon as the relation file of `chunk` grows, then waits
  // until the server has ended Tarvo's session.
  void kill_once_chunk_grows(TarvoProcess& tarvo, e2e::Connection& db, const std::string& chunk) {
    ASSERT_TRUE(eventually([&] {
      const auto path = db.query_value("SELECT pg_relation_filepath(to_regclass('" + chunk + "'))");
      std::error_code ec;
      return path && fs::file_size(e2e::data_dir() + "/" + *path, ec) > 0 && !ec;
    }));
    tarvo.signal(SIGKILL);
    EXPECT_EQ(tarvo.wait_exit(), 128 + SIGKILL);
    ASSERT_TRUE(eventually([&] {
      return db.query_value("SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend' AND "
                            "datname = current_database() AND pid <> pg_backend_pid()") == "0";
    }));
  }

  // (chunk, partition bound) of every partition of metric_archive.
  std::vector<e2e::Connection::Row> partitions() {
    e2e::Connection db(conninfo_);
    return db.query("SELECT c.relname::text, pg_get_expr(c.relpartbound, c.oid) FROM pg_inherits i "
                    "JOIN pg_class c ON c.oid = i.inhrelid WHERE i.inhparent = 'metric_archive'::regclass ORDER BY 1");
  }

  // "name:status" of every ledger row, in order.
  std::string ledger() {
    e2e::Connection db(conninfo_);
    return db
        .query_value("SELECT coalesce(string_agg(file_name || ':' || status, ',' ORDER BY id), '') "
                     "FROM tarvo_upload_ledger")
        .value_or("?");
  }
  // Chunk tables that are not partitions of the archive (left behind).
  std::string stray_chunks() {
    e2e::Connection db(conninfo_);
    return db
        .query_value("SELECT coalesce(string_agg(relname, ','), '') FROM pg_class WHERE relname ~ "
                     "'^metric_archive_\\d+' AND NOT relispartition")
        .value_or("?");
  }

  e2e::TempDir tmp_;
  std::string csv_;
};

using Partitions = std::vector<e2e::Connection::Row>;

inline std::size_t position(const std::string& log, const std::string& text) {
  const auto at = log.find(text);
  EXPECT_NE(at, std::string::npos) << "no " << testing::PrintToString(text) << " in\n" << log;
  return at;
}

}  // namespace daemon_test
