// The metrics registry's exposition and the HTTP endpoint that serves it.
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/metrics_endpoint.h"
#include "base/metrics.h"
#include "http_client.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A fixed present passed to render(), so that ages and timestamps come out as exact numbers, such
// as 1799999995 for five seconds earlier.
const metrics::WallClock::time_point kNow{std::chrono::seconds(1'800'000'000)};

// Runs `command` with `input` on its standard input; its exit status and output.
std::pair<int, std::string> run_with_input(const std::string& command, const std::string& input) {
  char path[] = "/tmp/metrics_test.XXXXXX";
  const int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fd);
  std::string output;
  FILE* pipe = ::popen((command + " < " + path + " 2>&1").c_str(), "r");
  std::array<char, 4096> buffer{};
  // Appends by byte count, so output with NUL bytes is kept whole. fread returns 0 at the end of
  // the output or on an error, which ends the loop.
  for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) output.append(buffer.data(), n);
  // pclose waits for the command to finish, so the input file is removed only after its reader is
  // done.
  const int status = ::pclose(pipe);
  ::unlink(path);
  return {WEXITSTATUS(status), output};
}

bool has_promtool() { return std::system("command -v promtool >/dev/null 2>&1") == 0; }

// Puts known figures into a registry. The two attached() calls add up to 1000 + 24 = 1024 rows,
// 52,000 + 1,200 = 53,200 bytes and 0.3 + 4 = 4.3 seconds. They do not count files by outcome; the
// file() calls do that, so an attach needs both.
void fill(metrics::Registry& r) {
  r.file(metrics::Outcome::kAttached);
  r.file(metrics::Outcome::kAttached);
  r.file(metrics::Outcome::kFailed);
  r.file(metrics::Outcome::kDuplicate);
  r.attached(1000, 52'000, 300ms, kNow - 10s);
  r.attached(24, 1'200, 4s, kNow - 5s);  // 4 s: in the 5 s bucket, not in 2.5 s
  r.step(metrics::Step::kLoad, 1500ms);
  r.step(metrics::Step::kValidation, 250ms);
  // The oldest file has waited since 90 seconds before kNow, which renders as an age of 90 and not
  // as a timestamp.
  r.waiting(3, kNow - 90s);
  r.partitions(17);
  r.merged();
  r.dropped();
  r.dropped();
  r.server_up();
}

TEST(Metrics, RendersEveryFigureWithItsValue) {
  metrics::Registry registry;
  fill(registry);
  const std::string text = registry.render(kNow);
  // The newline at the end of a sample pins the whole value, so 17 cannot pass as the start of
  // 170. Buckets are cumulative: the 0.3 s upload counts from 0.5 upwards and the 4 s one from 5,
  // giving 0, 1, 1, 2, 2. Labels without events, such as deferred, must still appear with 0. The
  // build info line is left open after the version's opening quote because that value changes.
  for (const std::string_view line : {
           "# TYPE tarvo_files_total counter",
           "tarvo_files_total{outcome=\"attached\"} 2\n",
           "tarvo_files_total{outcome=\"failed\"} 1\n",
           "tarvo_files_total{outcome=\"deferred\"} 0\n",
           "tarvo_files_total{outcome=\"duplicate\"} 1\n",
           "tarvo_rows_total 1024\n",
           "tarvo_bytes_total 53200\n",
           "# TYPE tarvo_upload_duration_seconds histogram",
           "tarvo_upload_duration_seconds_bucket{le=\"0.25\"} 0\n",
           "tarvo_upload_duration_seconds_bucket{le=\"0.5\"} 1\n",
           "tarvo_upload_duration_seconds_bucket{le=\"2.5\"} 1\n",
           "tarvo_upload_duration_seconds_bucket{le=\"5\"} 2\n",
           "tarvo_upload_duration_seconds_bucket{le=\"+Inf\"} 2\n",
           "tarvo_upload_duration_seconds_sum 4.3\n",
           "tarvo_upload_duration_seconds_count 2\n",
           "tarvo_upload_step_seconds_total{step=\"load\"} 1.5\n",
           "tarvo_upload_step_seconds_total{step=\"validation\"} 0.25\n",
           "tarvo_upload_step_seconds_total{step=\"attach\"} 0\n",
           "tarvo_last_attach_timestamp_seconds 1799999995\n",
           "tarvo_server_up 1\n",
           "tarvo_outages_total 0\n",
           "tarvo_files_waiting 3\n",
           "tarvo_oldest_waiting_seconds 90\n",
           "tarvo_partitions 17\n",
           "tarvo_compaction_merges_total 1\n",
           "tarvo_retention_drops_total 2\n",
           "tarvo_build_info{version=\"",
       }) {
    EXPECT_THAT(text, HasSubstr(std::string(line)));
  }
}

TEST(Metrics, ExpositionPassesPromtool) {
  if (!has_promtool()) GTEST_SKIP() << "promtool (package prometheus) is not installed";
  // The untouched registry is checked as well, since a scrape can come before the first event.
  metrics::Registry empty, filled;
  fill(filled);
  for (const metrics::Registry* r : {&empty, &filled}) {
    const auto [status, output] = run_with_input("promtool check metrics", r->render(kNow));
    EXPECT_EQ(status, 0) << output;
    // Output must be empty too, so a remark from promtool fails the test even when its exit status
    // is 0.
    EXPECT_EQ(output, "");
  }
}

// The packaged alert rules pass promtool, and they and the dashboard name
// only metrics the registry exports.
TEST(Metrics, PackagedRulesAndDashboardUseExportedMetrics) {
  const std::string dir = std::string(TARVO_SOURCE_DIR) + "/packaging/monitoring/";
  metrics::Registry registry;
  // Rendered from an untouched registry on purpose: a metric that appeared only after its first
  // event would be missing here.
  const std::string exported = registry.render(kNow);
  for (const std::string file : {"tarvo-alerts.yml", "tarvo-dashboard.json"}) {
    SCOPED_TRACE(file);
    std::ifstream in(dir + file);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(text.empty());
    const std::regex name(R"(tarvo_[a-z_]+)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), name); it != std::sregex_iterator(); ++it) {
      const std::string metric = it->str();
      if (metric == "tarvo_error" || metric == "tarvo_swap") continue;  // directories named in texts
      // The leading newline ties the name to the start of a sample line, so a mention within a
      // HELP or TYPE comment does not count.
      EXPECT_THAT(exported, HasSubstr("\n" + metric)) << metric;
    }
  }
  // Skips only now, so the name checks above run on machines without promtool as well.
  if (!has_promtool()) GTEST_SKIP() << "promtool (package prometheus) is not installed";
  const auto [status, output] = run_with_input("promtool check rules " + dir + "tarvo-alerts.yml", "");
  EXPECT_EQ(status, 0) << output;
  // The number of rules is pinned, so adding or removing an alert means changing it here.
  EXPECT_THAT(output, HasSubstr("SUCCESS: 5 rules found"));
}

TEST(Metrics, OutagesCountTransitionsAndTheLedgerTimeYieldsToOwnAttaches) {
  // Only a change into the down state counts. The first call makes 1 even though the server was
  // never reported up, the repeat adds nothing, and going down again after server_up() makes 2.
  metrics::Registry r;
  r.server_down();  // the first pass fails: an outage
  r.server_down();  // retries of the same outage
  r.server_up();
  r.server_down();
  EXPECT_THAT(r.render(kNow), HasSubstr("tarvo_outages_total 2\n"));
  EXPECT_THAT(r.render(kNow), HasSubstr("tarvo_server_up 0\n"));

  r.last_attach_before_start(kNow - 100s);
  EXPECT_THAT(r.render(kNow), HasSubstr("tarvo_last_attach_timestamp_seconds 1799999900\n"));
  r.attached(1, 1, 1s, kNow - 1s);
  // This time is older than the attach recorded just above, kNow - 1s, and must not replace it, so
  // the figure stays at 1799999999.
  r.last_attach_before_start(kNow - 50s);
  EXPECT_THAT(r.render(kNow), HasSubstr("tarvo_last_attach_timestamp_seconds 1799999999\n"));
  // With nothing waiting there is no oldest time, and the age is rendered as 0 instead of being
  // left out.
  r.waiting(0, std::nullopt);
  EXPECT_THAT(r.render(kNow), HasSubstr("tarvo_oldest_waiting_seconds 0\n"));
}

TEST(Metrics, ListenAddresses) {
  struct Case {
    std::string_view text;
    std::optional<ListenAddress> expected;
  };
  // Ports run from 1 to 65535, and both neighbours, 0 and 65536, are refused. An IPv6 host needs
  // brackets, because in "::1:9560" the port cannot be told from the address. The brackets are not
  // part of the parsed host.
  const Case cases[] = {
      {"127.0.0.1:9560", ListenAddress{"127.0.0.1", 9560}},
      {"localhost:1", ListenAddress{"localhost", 1}},
      {"[::1]:65535", ListenAddress{"::1", 65535}},
      {"0.0.0.0:9560", ListenAddress{"0.0.0.0", 9560}},
      {"127.0.0.1", std::nullopt},
      {":9560", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:0", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:95x", std::nullopt},
      {"127.0.0.1:-1", std::nullopt},
      {"::1:9560", std::nullopt},
      {"[::1]9560", std::nullopt},
      {"[]:9560", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_listen_address(c.text);
    EXPECT_EQ(parsed.has_value(), c.expected.has_value());
    if (parsed && c.expected) {
      EXPECT_EQ(*parsed, *c.expected);
      // Printing must give back the original text, which includes putting the brackets around an
      // IPv6 host again.
      EXPECT_EQ(to_string(*parsed), c.text);
    }
  }
}

std::string get(std::uint16_t port, std::string_view path, std::string_view method = "GET") {
  return test_support::http_request(port, path, method);
}

TEST(ThreadedMetricsEndpoint, AnswersOnlyGetMetricsAndOutlivesBadClients) {
  metrics::Registry registry;
  fill(registry);
  // The port is picked before the endpoint binds it. The first endpoint then stays alive for the
  // whole test, which is why the second start must fail.
  const ListenAddress address{"127.0.0.1", test_support::free_port()};
  auto endpoint = MetricsEndpoint::start(address, registry);
  ASSERT_TRUE(endpoint.has_value()) << error_report(endpoint.error());

  // A second endpoint on the same port: a clear startup error.
  auto second = MetricsEndpoint::start(address, registry);
  ASSERT_FALSE(second.has_value());
  EXPECT_THAT(error_report(second.error()), HasSubstr("Unable to serve metrics on \"127.0.0.1:"));
  EXPECT_THAT(error_report(second.error()), HasSubstr("Address already in use"));

  const std::string scrape = get(address.port, "/metrics");
  EXPECT_THAT(scrape, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(scrape, HasSubstr("Content-Type: text/plain; version=0.0.4; charset=utf-8"));
  // The empty line that ends the headers is directly followed by the first HELP line, so nothing
  // may come before the exposition in the body.
  EXPECT_THAT(scrape, HasSubstr("\r\n\r\n# HELP tarvo_files_total"));
  EXPECT_THAT(scrape, HasSubstr("tarvo_partitions 17\n"));
  EXPECT_THAT(get(address.port, "/"), StartsWith("HTTP/1.1 404"));
  EXPECT_THAT(get(address.port, "/metrics/x"), StartsWith("HTTP/1.1 404"));
  EXPECT_THAT(get(address.port, "/metrics", "POST"), StartsWith("HTTP/1.1 405"));
  EXPECT_THAT(get(address.port, "/metrics", "DELETE"), HasSubstr("Allow: GET, HEAD"));
  // HEAD must send no body, so no metric name may show up in the answer.
  EXPECT_THAT(get(address.port, "/metrics", "HEAD"), Not(HasSubstr("tarvo_files_total")));

  // Garbage of several kinds; none may take the endpoint down.
  for (const std::string_view garbage : {std::string_view("\x00\x01\x02garbage\r\n\r\n", 15),
                                         std::string_view("GET\r\n\r\n"),
                                         std::string_view("GET /metrics HTTP/9.9\r\n\r\n"),
                                         std::string_view("POST /metrics HTTP/1.1\r\nContent-Length: 99999999\r\n\r\nxx")}) {
    (void)test_support::send_raw(address.port, garbage);
  }
  // A single header of 200,000 bytes. The reply is ignored, as with the garbage above; what counts
  // is that the scrapes further down are still answered.
  const std::string huge_header = "GET /metrics HTTP/1.1\r\nX: " + std::string(200'000, 'a') + "\r\n\r\n";
  (void)test_support::send_raw(address.port, huge_header);

  // Slow clients that trickle a header line now and then, so that they are
  // never idle: forty of another address do not hold up a scrape (one
  // address is served at most kMaxPerAddress connections at once), and those
  // of the scraper's own address keep it out no longer than the request
  // deadline.
  std::vector<int> slow;
  for (int i = 0; i < 40; ++i) {
    const int fd = test_support::connect_from("127.0.0.2", address.port);
    if (fd >= 0) slow.push_back(fd);
  }
  // Takes up every connection the scraper's own address may have, so the scrape below can depend
  // on one of these being ended.
  for (unsigned i = 0; i < MetricsEndpoint::kMaxPerAddress; ++i) slow.push_back(test_support::connect_to(address.port));
  // An unfinished request line, so the server has to keep waiting. MSG_NOSIGNAL matters because
  // the endpoint may already have closed some of these sockets, and writing to one would otherwise
  // kill the test with SIGPIPE.
  for (const int fd : slow) (void)::send(fd, "GET /met", 8, MSG_NOSIGNAL);
  const auto start = std::chrono::steady_clock::now();
  std::string answer;
  // Keeps trying for longer than the limit checked afterwards, 5 s against 2 s past the deadline,
  // so an answer that is merely late fails on its time and not as a missing one.
  while (std::chrono::steady_clock::now() - start < MetricsEndpoint::kRequestDeadline + 5s) {
    // One more byte per round keeps the slow connections active, so a timeout on idleness alone
    // would not end them.
    for (const int fd : slow) (void)::send(fd, "X", 1, MSG_NOSIGNAL);
    answer = get(address.port, "/metrics");
    if (answer.starts_with("HTTP/1.1 200")) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, MetricsEndpoint::kRequestDeadline + 2s);
  for (const int fd : slow) ::close(fd);

  // Many scrapes in a row.
  for (int i = 0; i < 1000; ++i) {
    const std::string again = get(address.port, "/metrics");
    ASSERT_THAT(again, StartsWith("HTTP/1.1 200")) << "scrape " << i;
  }
}

}  // namespace
}  // namespace tarvo
