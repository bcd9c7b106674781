// What an operator's monitoring sees of the real `tarvo load`: its metrics
// endpoint (checked by promtool) and `tarvo status`, against the files it was
// given, running, with a file in tarvo_error, and stopped.
#include <cstdio>

#include <gmock/gmock.h>

#include "daemon.h"
#include "http_client.h"

namespace {

using namespace daemon_test;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// `status` stays -1 when the command did not exit by itself, for instance when a signal ended it,
// so it differs from every real exit code (0 to 255). `output` holds standard output and standard
// error mixed.
struct Ran {
  int status = -1;
  std::string output;
};

// Runs `command`, with `input` on its standard input when given.
Ran run(const std::string& command, const std::optional<std::string>& input = std::nullopt) {
  std::string redirect;
  // Declared outside the `if` so that the directory outlives the whole command: the input file has
  // to be there until pclose has returned.
  e2e::TempDir scratch;
  if (input) {
    write_file(scratch.path() + "/input", *input);
    redirect = " < " + scratch.path() + "/input";
  }
  Ran ran;
  FILE* pipe = ::popen((command + redirect + " 2>&1").c_str(), "r");
  char buffer[4096];
  // The pipe is read to its end before pclose. Waiting first could hang, since a command that
  // fills the pipe blocks until someone reads. append() takes the byte count, so NUL bytes
  // survive.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) ran.output.append(buffer, n);
  const int status = ::pclose(pipe);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

class Monitoring : public Daemon {
 protected:
  // `options` is glued straight onto the path, so it has to begin with a space, as " --json" does.
  // The whole result goes to last_, where a test finds the exit code; the next call overwrites it.
  std::string status(const std::string& config, const std::string& options = "") {
    last_ = run(std::string(TARVO_BINARY_DIR) + "/src/tarvo status -c " + config + options);
    return last_.output;
  }
  // The scrape's body once `line` is in it.
  std::string scrape_with(std::uint16_t port, const std::string& line) {
    // Holds the latest scrape, also when the wait runs out: the caller's own expectations then
    // fail and show what the endpoint really said.
    std::string body;
    eventually([&] {
      body = test_support::body_of(test_support::http_request(port, "/metrics"));
      return body.find(line) != std::string::npos;
    });
    return body;
  }
  Ran last_;
};

TEST_F(Monitoring, ScrapeAndStatusShowTwoGoodFilesAndOneBad) {
  const std::uint16_t port = test_support::free_port();
  const std::string config =
      configure(0, conninfo_, false, e2e::data_dir(), fmt::format("scan_interval: 1\nmetrics_listen: 127.0.0.1:{}\n", port));
  const std::string good1 = metrics_csv("mon-1", 40, 0), good2 = metrics_csv("mon-2", 25, 0);
  put("good-1.csv", good1);
  put("good-2.csv", good2);
  put("bad.csv", kHeader + "mon-3,not a time,m,1.5,\n");

  TarvoProcess tarvo(config, log_path());
  tarvo.wait_for_log(fmt::format("Serving metrics on http://127.0.0.1:{}/metrics", port));
  ASSERT_TRUE(tarvo.wait_for_watch());
  ASSERT_TRUE(fs::exists(in_swap("good-1.csv")) && fs::exists(in_swap("good-2.csv")) && fs::exists(in_error("bad.csv")));

  // All the figures below are read from this one body, so they describe a single moment.
  const std::string body = scrape_with(port, "tarvo_partitions 2\n");
  // The newline at the end of a line pins the whole value: "2\n" does not match 20. The build line
  // has none because more text follows the version. 65 rows are 40 + 25, and the bytes are those
  // of the two good files, without bad.csv.
  for (const std::string& line : {
           std::string("tarvo_files_total{outcome=\"attached\"} 2\n"),
           std::string("tarvo_files_total{outcome=\"failed\"} 1\n"),
           std::string("tarvo_files_total{outcome=\"deferred\"} 0\n"),
           std::string("tarvo_files_total{outcome=\"duplicate\"} 0\n"),
           std::string("tarvo_rows_total 65\n"),
           fmt::format("tarvo_bytes_total {}\n", good1.size() + good2.size()),
           std::string("tarvo_upload_duration_seconds_count 2\n"),
           std::string("tarvo_files_waiting 0\n"),
           std::string("tarvo_oldest_waiting_seconds 0\n"),
           std::string("tarvo_server_up 1\n"),
           std::string("tarvo_outages_total 0\n"),
           std::string("tarvo_build_info{version=\"1.5.3\""),
       }) {
    EXPECT_THAT(body, HasSubstr(line));
  }
  const Ran lint = run("promtool check metrics", body);
  EXPECT_EQ(lint.status, 0) << lint.output;
  EXPECT_EQ(lint.output, "");

  // Running, with a file in tarvo_error since the start: not keeping up.
  const std::string report = status(config);
  EXPECT_EQ(last_.status, 1) << report;
  EXPECT_THAT(report, HasSubstr(fmt::format("running (pid {}), started ", tarvo.pid())));
  EXPECT_THAT(report, HasSubstr("Attached:      2 files, 65 rows in the last hour; 2 files, 65 rows in the last day"));
  EXPECT_THAT(report, HasSubstr("Waiting:       0 files\n"));
  EXPECT_THAT(report, HasSubstr("tarvo_error:   1 file, 1 since the last start"));
  EXPECT_THAT(report, HasSubstr("Last failure:  bad.csv at "));
  EXPECT_THAT(report, HasSubstr("Partitions:    2;"));
  EXPECT_THAT(report, HasSubstr("Problem:       1 file in tarvo_error since the last start"));
  const std::string json = status(config, " --json");
  EXPECT_EQ(last_.status, 1);
  // StartsWith also fixes the order of the first keys: ok, problems, running, pid.
  EXPECT_THAT(json, StartsWith("{\"ok\":false,\"problems\":[\"1 file in tarvo_error since the last start\"],"
                               "\"running\":true,\"pid\":" + std::to_string(tarvo.pid()) + ","));
  EXPECT_THAT(json, HasSubstr("\"attached\":{\"last_hour\":{\"files\":2,\"rows\":65}"));

  // The operator deals with the file: keeping up.
  fs::remove(in_error("bad.csv"));
  EXPECT_THAT(status(config), HasSubstr("Status:        OK, keeping up"));
  EXPECT_EQ(last_.status, 0) << last_.output;

  // Garbage and 1,000 scrapes while a file arrives: it is uploaded, and the
  // endpoint still answers.
  std::thread scraper([&] {
    (void)test_support::send_raw(port, std::string_view("\x16\x03\x01\x02\x00garbage\r\n\r\n", 16));
    (void)test_support::send_raw(port, "GET /metrics HTTP/1.1\r\nContent-Length: -5\r\n\r\n");
    // This connection sends 9 bytes of a request and stays open through the whole loop, so each
    // scrape has to be answered while another client is still unfinished. MSG_NOSIGNAL keeps a
    // closed peer from killing the test with SIGPIPE.
    const int slow = test_support::connect_to(port);
    (void)::send(slow, "GET /metr", 9, MSG_NOSIGNAL);
    for (int i = 0; i < 1000; ++i) {
      if (!test_support::http_request(port, "/metrics").starts_with("HTTP/1.1 200")) ADD_FAILURE() << "scrape " << i;
    }
    ::close(slow);
  });
  put("good-3.csv", metrics_csv("mon-4", 10, 0));
  // No ASSERT may stand between the thread's start and this join: it would return early, and
  // destroying a joinable std::thread terminates the program.
  scraper.join();
  EXPECT_TRUE(eventually([&] { return fs::exists(in_swap("good-3.csv")); }));
  scrape_with(port, "tarvo_files_total{outcome=\"attached\"} 3\n");

  // Stopped: not running, whatever else.
  tarvo.signal(SIGTERM);
  // The exit is awaited first, so that the status below describes a stopped daemon. It still
  // reports the uploads: 40 + 25 + 10 = 75 rows.
  ASSERT_EQ(tarvo.wait_exit(), 0);
  EXPECT_THAT(status(config), HasSubstr("Tarvo:         not running, last started "));
  EXPECT_EQ(last_.status, 1);
  EXPECT_THAT(last_.output, HasSubstr("Problem:       Tarvo is not running"));
  EXPECT_THAT(last_.output, HasSubstr("3 files, 75 rows in the last hour"));
  EXPECT_EQ(test_support::http_request(port, "/metrics"), "");
}

TEST_F(Monitoring, BusyPortEndsTheStartWithAClearError) {
  const std::uint16_t port = test_support::free_port();
  // The test itself holds the port, on the same loopback address as in the configuration. It has
  // to be bound and listening before the daemon starts, or the daemon could take it.
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  ASSERT_EQ(::bind(taken, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  TarvoProcess tarvo(configure(0, conninfo_, false, e2e::data_dir(), fmt::format("metrics_listen: 127.0.0.1:{}\n", port)),
                     log_path());
  EXPECT_EQ(tarvo.wait_exit(), 1);
  EXPECT_THAT(tarvo.log(), HasSubstr(fmt::format("Unable to serve metrics on \"127.0.0.1:{}\"\nCaused by:\n  -> "
                                                 "Address already in use",
                                                 port)));
  ::close(taken);
}

}  // namespace
