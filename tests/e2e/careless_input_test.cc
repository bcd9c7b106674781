// Careless and hostile input, as a producer delivers it into the CSV
// directory of the real `tarvo load`: each case ends where it should (the
// swap or error directory, or left alone), says so in the log once, costs
// memory bounded by the record limit, and puts the rows it should (and only
// those) into the archive.
#include <sys/resource.h>
#include <sys/socket.h>

#include <gmock/gmock.h>

#include "daemon.h"
#include "http_client.h"
#include "pelk/csv.h"

namespace {

using namespace daemon_test;
using ::testing::HasSubstr;
using ::testing::Not;

// Peak resident memory of a process, in MiB (VmHWM).
std::uint64_t peak_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) / 1024;
  }
  return 0;
}

class CarelessInput : public Daemon {
 protected:
  // Written under a dot name and renamed into place, as producers deliver.
  void deliver(const std::string& name, const std::function<void(const std::string&)>& write) const {
    const std::string tmp = in_csv(".incoming");
    write(tmp);
    ASSERT_EQ(::rename(tmp.c_str(), in_csv(name).c_str()), 0) << name;
  }
  void deliver_text(const std::string& name, const std::string& text) const {
    deliver(name, [&text](const std::string& path) { write_file(path, text); });
  }
  std::string rows_of(const std::string& instance) {
    e2e::Connection db(conninfo_);
    return db.query_value("SELECT count(*) FROM metric_archive WHERE instance_id = '" + instance + "'").value_or("?");
  }
};

enum class Ends { kSwap, kError };

// One table: what is delivered, where it ends, the line the log shows of
// it, and the rows of its instance in the archive.
TEST_F(CarelessInput, EachFileEndsWhereItShould) {
  const std::uint16_t port = test_support::free_port();
  const std::string config = configure(
      0, conninfo_, false, e2e::data_dir(),
      fmt::format("scan_interval: 1\nswap_retention: 1m\nmetrics_listen: 127.0.0.1:{}\n", port));
  TarvoProcess tarvo(config, log_path());
  ASSERT_TRUE(tarvo.wait_for_watch()) << tarvo.log();

  const std::string escape_name = "\x1b[2J\x1b]0;owned\x07.csv";
  const std::string binary_name = "bad\xff.csv";
  const auto rows = [](const std::string& instance, int n, int first) {
    std::string text;
    for (int i = 0; i < n; ++i) text += fmt::format("{},2024-01-01 00:00:{:02},m,{},\n", instance, first + i, i);
    return text;
  };
  // Two rows of `instance`, the file's times set to `seconds` since 1970.
  const auto dated = [&](const std::string& instance, std::time_t seconds) {
    return [&, instance, seconds](const std::string& path) {
      write_file(path, kHeader + rows(instance, 2, 0));
      const struct timespec times[2] = {{.tv_sec = seconds, .tv_nsec = 0}, {.tv_sec = seconds, .tv_nsec = 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
  };
  struct Case {
    std::string what;
    std::string name;
    std::function<void(const std::string&)> write;
    Ends ends;
    std::string logged;    // a line (part) the log holds after the file's handling
    std::string instance;  // whose rows are counted
    std::string rows;
  };
  const std::vector<Case> cases = {
      {"a 1 GiB sparse file after a header", "sparse.csv",
       [&](const std::string& path) {
         write_file(path, kHeader);
         ASSERT_EQ(::truncate(path.c_str(), off_t{1} << 30), 0);
       },
       Ends::kError, "CSV input holds a NUL byte at line 2 (byte offset 45)", "", ""},
      {"a line of 100 MB", "long.csv",
       [&](const std::string& path) { write_file(path, kHeader + "long-1,2024-01-01 00:00:00,m,1," + std::string(100 << 20, 'x') + "\n"); },
       Ends::kError, "CSV record at line 2 is larger than 67108864 bytes", "long-1", "0"},
      {"three rows without a header", "headless.csv",
       [&](const std::string& path) { write_file(path, rows("headless-1", 3, 0)); }, Ends::kError,
       "CSV header line is missing: line 1 reads as a data row of the table", "headless-1", "0"},
      {"one row without a header", "one-row.csv",
       [&](const std::string& path) { write_file(path, rows("headless-2", 1, 0)); }, Ends::kError,
       "CSV header line is missing: line 1 reads as a data row of the table", "headless-2", "0"},
      {"a header with other names", "other-names.csv",
       [&](const std::string& path) { write_file(path, "host,at,name,v,remark\n" + rows("names-1", 3, 0)); },
       Ends::kSwap, "\"" + in_csv("other-names.csv") + "\"", "names-1", "3"},
      {"cut short inside a quoted field", "cut.csv",
       [&](const std::string& path) { write_file(path, kHeader + rows("cut-1", 2, 0) + "cut-1,2024-01-01 00:00:05,m,1,\"half a no"); },
       Ends::kError, "ends inside a quoted field: the file is truncated", "cut-1", "0"},
      {"a name of terminal escapes", escape_name,
       [&](const std::string& path) { write_file(path, kHeader + rows("esc-1", 2, 0)); }, Ends::kSwap,
       "\\u{1b}[2J\\u{1b}]0;owned\\u{7}.csv", "esc-1", "2"},
      {"a name that is not UTF-8", binary_name,
       [&](const std::string& path) { write_file(path, kHeader + rows("bin-1", 2, 0)); }, Ends::kSwap,
       "bad\\xff.csv", "bin-1", "2"},
      {"a file back-dated to 2000 under swap_retention", "old.csv", dated("old-1", 946684800), Ends::kSwap,
       "\"" + in_csv("old.csv") + "\"", "old-1", "2"},
      {"a file dated 2099 under swap_retention", "future.csv", dated("future-1", 4070908800), Ends::kSwap,
       "\"" + in_csv("future.csv") + "\"", "future-1", "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto delivered = std::chrono::steady_clock::now();
    deliver(c.name, c.write);
    const std::string target = c.ends == Ends::kSwap ? in_swap(c.name) : in_error(c.name);
    ASSERT_TRUE(eventually([&] { return fs::exists(target); }, 30s)) << tarvo.log();
    // Bounded cost per byte: even the largest file is done within seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - delivered, 10s);
    EXPECT_THAT(tarvo.log(), HasSubstr(c.logged));
    if (!c.instance.empty()) {
      EXPECT_EQ(rows_of(c.instance), c.rows);
    }
  }
  // Memory within about twice the record limit (64 MiB), whatever the line.
  EXPECT_LT(peak_mib(tarvo.pid()), 400u);

  // 2,000 links: one line each, once, and none for Tarvo's own directories.
  for (int i = 0; i < 2000; ++i) fs::create_symlink("/etc/passwd", in_csv(fmt::format("link-{:04}.csv", i)));
  const std::size_t passes = occurrences(tarvo.log(), "Pass over;");
  ASSERT_TRUE(tarvo.wait_for_log("Pass over;", passes + 3));
  std::string log = tarvo.log();
  EXPECT_EQ(occurrences(log, " is not a file, skipping"), 2000u);
  EXPECT_THAT(log, Not(HasSubstr("tarvo_swap\" is not a file")));
  // The back-dated file is still in tarvo_swap after the retention searches
  // of these passes: retention counts from the move (a minute), not from the
  // producer's modification time (that the one dated 2099 then goes is
  // CsvDirectoryTest.SwapRetentionCountsFromTheMoveNotTheProducersTime).
  EXPECT_TRUE(fs::exists(in_swap("old.csv")));

  // A file appended to after it was taken: one WARN, a counter, and the
  // rows read before in the archive.
  const int appender = ::open(in_csv(".appended").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(appender, 0);
  const std::string first = kHeader + rows("append-1", 9, 0), more = rows("append-1", 31, 9);
  ASSERT_EQ(::write(appender, first.data(), first.size()), static_cast<ssize_t>(first.size()));
  ASSERT_EQ(::rename(in_csv(".appended").c_str(), in_csv("appended.csv").c_str()), 0);
  ASSERT_TRUE(eventually([&] { return fs::exists(in_swap("appended.csv")); }, 30s)) << tarvo.log();
  ASSERT_EQ(::write(appender, more.data(), more.size()), static_cast<ssize_t>(more.size()));
  ::close(appender);
  ASSERT_TRUE(tarvo.wait_for_log(fmt::format("\"{}\" grew by {} bytes after it was uploaded", in_swap("appended.csv"),
                                             more.size())))
      << tarvo.log();
  EXPECT_EQ(rows_of("append-1"), "9");
  EXPECT_THAT(test_support::body_of(test_support::http_request(port, "/metrics")),
              HasSubstr("tarvo_appended_after_upload_total 1\n"));

  // Forty slow clients (of another address) trickle a header line a second:
  // scrapes are answered within 2 s all along, and one slow client of the
  // scraper's own address is cut off at the request deadline.
  std::vector<int> slow;
  for (int i = 0; i < 40; ++i) {
    const int fd = test_support::connect_from("127.0.0.2", port);
    if (fd >= 0) {
      (void)::send(fd, "GET /metr", 9, MSG_NOSIGNAL);
      slow.push_back(fd);
    }
  }
  const int own = test_support::connect_to(port);
  ASSERT_GE(own, 0);
  (void)::send(own, "GET /metr", 9, MSG_NOSIGNAL);
  const auto slow_start = std::chrono::steady_clock::now();
  bool own_cut = false;
  for (int second = 0; second < 6; ++second) {
    for (const int fd : slow) (void)::send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
    if (!own_cut && ::send(own, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL) < 0) own_cut = true;
    const auto asked = std::chrono::steady_clock::now();
    const std::string answer = test_support::http_request(port, "/metrics");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    EXPECT_THAT(answer, HasSubstr("tarvo_files_waiting")) << "second " << second;
    std::this_thread::sleep_for(1s);
  }
  char byte = 0;
  if (!own_cut) own_cut = ::recv(own, &byte, 1, MSG_DONTWAIT) == 0;
  EXPECT_TRUE(own_cut) << "a slow client kept its connection for "
                       << std::chrono::duration<double>(std::chrono::steady_clock::now() - slow_start).count() << " s";
  for (const int fd : slow) ::close(fd);
  ::close(own);

  // What an operator reads stays text: the log and `tarvo status` carry no
  // raw escape and no invalid UTF-8.
  log = tarvo.log();
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  // The first start on an empty database: the compaction thread waited for
  // the schema instead of searching a ledger that did not exist yet.
  EXPECT_THAT(log, Not(HasSubstr("does not exist")));
  EXPECT_TRUE(pelk::csv::valid_utf8(log));
  tarvo.signal(SIGTERM);
  EXPECT_EQ(tarvo.wait_exit(), 0);
}

// 300 files of 100 instances renamed in at once under a descriptor limit of
// 128: a pass holds a bounded number open, so every file is attached and
// none is failed for the process's want of descriptors.
TEST_F(CarelessInput, DescriptorLimitBoundsThePassNotTheFiles) {
  for (int i = 0; i < 300; ++i) {
    put(fmt::format(".f{:03}", i), metrics_csv(fmt::format("fd-{:02}", i % 100), 3, (i / 100) * 10));
  }
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  struct rlimit low = before;
  low.rlim_cur = 128;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // The child inherits the limit; the test's own is put back at once.
  TarvoProcess tarvo(configure(0, conninfo_, false, e2e::data_dir(), "scan_interval: 1\n"), log_path());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_TRUE(tarvo.wait_for_watch()) << tarvo.log();
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(::rename(in_csv(fmt::format(".f{:03}", i)).c_str(), in_csv(fmt::format("f{:03}.csv", i)).c_str()), 0);
  }
  ASSERT_TRUE(eventually(
      [&] {
        std::size_t moved = 0;
        for (const auto& e : fs::directory_iterator(csv_ + "/tarvo_swap")) moved += e.path().extension() == ".csv";
        return moved == 300;
      },
      120s))
      << tarvo.log();
  EXPECT_TRUE(fs::is_empty(csv_ + "/tarvo_error"));
  const std::string log = tarvo.log();
  EXPECT_THAT(log, Not(HasSubstr("Failed to read csv")));
  e2e::Connection db(conninfo_);
  EXPECT_EQ(db.query_value("SELECT count(*) FROM metric_archive").value_or("?"), "900");
  tarvo.signal(SIGTERM);
  EXPECT_EQ(tarvo.wait_exit(), 0);
}

}  // namespace
