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
#include "ludra_client.h"
#include "pelk/log.h"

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

inline const std::string kTarvo = std::string(TARVO_BINARY_DIR) + "/src/tarvo";

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Polls `done` every 5 ms for at most `limit`.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

inline std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// `tarvo load -v -c CONFIG` as a child process (of this, the cluster's OS
// user), standard output and error appended to a log file. Killed and reaped
// on destruction if still running.
class TarvoProcess {
 public:
  // `env`: variables set for the child only (NAME, value).
  TarvoProcess(const std::string& config, std::string log_path,
               const std::vector<std::pair<std::string, std::string>>& env = {})
      : log_(std::move(log_path)) {
    pid_ = ::fork();
    if (pid_ == 0) {
      for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0 || null < 0 || ::dup2(null, 0) < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(127);
      ::execl(kTarvo.c_str(), "tarvo", "load", "-v", "-c", config.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    EXPECT_GT(pid_, 0);
  }
  ~TarvoProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      (void)wait_exit();
    }
  }
  TarvoProcess(const TarvoProcess&) = delete;
  TarvoProcess& operator=(const TarvoProcess&) = delete;

  [[nodiscard]] std::string log() const { return read_file(log_); }
  // Waits until the log holds `text` at least `count` times.
  bool wait_for_log(const std::string& text, std::size_t count = 1) {
    const bool found = eventually([&] { return occurrences(log(), text) >= count; });
    EXPECT_TRUE(found) << "no " << testing::PrintToString(text) << " in the log:\n" << log();
    return found;
  }
  // Waits until the process watches a directory (an inotify watch is added):
  // the first pass is over, and a file closed from now on sends an event.
  bool wait_for_watch() {
    const bool found = eventually([&] { return watching(); });
    EXPECT_TRUE(found) << "no watch; log:\n" << log();
    return found;
  }
  void signal(int sig) const { ::kill(pid_, sig); }
  // The exit status (128 + signal when killed), or nullopt after the limit.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 30s) {
    eventually(
        [&] {
          int raw = 0;
          if (!status_ && ::waitpid(pid_, &raw, WNOHANG) == pid_) {
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
          }
          return status_.has_value();
        },
        limit);
    return status_;
  }

 private:
  [[nodiscard]] bool watching() const {
    const std::string fds = "/proc/" + std::to_string(pid_) + "/fd";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fds, ec)) {
      if (fs::read_symlink(entry.path(), ec).string() != "anon_inode:inotify") continue;
      const std::string info = read_file("/proc/" + std::to_string(pid_) + "/fdinfo/" + entry.path().filename().string());
      if (info.find("inotify wd:") != std::string::npos) return true;
    }
    return false;
  }

  std::string log_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// `rows` rows of one instance, one second apart from `first` (seconds since
// 2024-01-01 00:00:00), the last one `last_fraction` later. Notes: NULL, an
// empty text, quoted commas and quotes, UTF-8, and every 97th one too long for
// a page (stored in TOAST).
inline std::string metrics_csv(const std::string& instance, int rows, std::int64_t first, const std::string& last_fraction = "") {
  std::string out = "instance_id,metric_dt,metric_name,value,note\n";
  for (int i = 0; i < rows; ++i) {
    const std::int64_t t = first + i;
    const std::int64_t day = t / 86400, sec = t % 86400;
    std::string note;
    switch (i % 5) {
      case 0: note = ""; break;
      case 1: note = "\"\""; break;
      case 2: note = "\"a, \"\"quoted\"\" n\xc3\xb3te " + std::to_string(i) + "\""; break;
      default: note = i % 97 == 3 ? std::string(9000 + i, static_cast<char>('a' + i % 26)) : "n" + std::to_string(i);
    }
    const std::string value = i % 7 == 0 ? "" : std::to_string(i) + ".25";
    char when[64];
    std::snprintf(when, sizeof when, "2024-%02d-%02d %02d:%02d:%02d%s", day < 31 ? 1 : 2,
                  static_cast<int>(day < 31 ? day + 1 : day - 30), static_cast<int>(sec / 3600),
                  static_cast<int>(sec / 60 % 60), static_cast<int>(sec % 60),
                  i + 1 == rows ? last_fraction.c_str() : "");
    out += instance + "," + when + ",m" +
           std::to_string(i % 3) + "," + value + "," + note + "\n";
  }
  return out;
}

inline const std::string kHeader = "instance_id,metric_dt,metric_name,value,note\n";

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
                        const std::string& data_dir = e2e::data_dir()) {
    const std::string pelk = tmp_.path() + "/pelk.yml";
    write_file(pelk, std::string("general:\n  threads: 2\n  chunk_size: 100\n") +
                         "data_source:\n  csv:\n    delimiter: \",\"\n    double_quote: true\ninput:\n  delimiter: \",\"\n  double_quote: true\n" +
                         "output:\n  oid: 0\n" + (lob ? "  lob_columns: [note]\n" : "") +
                         "table:\n  name: metric_archive\n  fields:\n    instance_id: text\n"
                         "    metric_dt: timestamp\n    metric_name: text\n"
                         "    value: 'double precision [nullable]'\n    note: 'text [nullable]'\n");
    const std::string tarvo = tmp_.path() + "/tarvo.yml";
    write_file(tarvo, "max_rotation_age: " + std::to_string(max_rotation_age) + "\ncsv_directory: " + csv_ +
                          "\nludra_connection: '" + connection + "'\npelk_config: " + pelk +
                          "\nludra_data: " + data_dir + "\n");
    return tarvo;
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

  // (chunk, partition bound) of every partition of metric_archive.
  std::vector<e2e::Connection::Row> partitions() {
    e2e::Connection db(conninfo_);
    return db.query("SELECT c.relname::text, pg_get_expr(c.relpartbound, c.oid) FROM pg_inherits i "
                    "JOIN pg_class c ON c.oid = i.inhrelid WHERE i.inhparent = 'metric_archive'::regclass ORDER BY 1");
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
