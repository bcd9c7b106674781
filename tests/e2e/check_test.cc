// `tarvo check` against the daemon: one table of files (good, an invalid
// value, two instances, an instance outside `instances`, rows dated too far
// ahead, a link, a FIFO, a 1 GiB sparse file) judged by `tarvo check`
// without a server and then handed to `tarvo load`: every verdict is what
// the daemon does with the file, with the daemon's own text.
#include <sys/stat.h>

#include <ctime>

#include "daemon.h"

namespace {

using namespace daemon_test;

const std::string kTarvo = TARVO_BINARY_DIR "/src/tarvo";

// Rows of `instance` from `days` days after the local time now, one a second.
std::string dated_csv(const std::string& instance, int days, int rows) {
  std::string out = kHeader;
  const std::time_t start = std::time(nullptr) + days * 86400;
  for (int i = 0; i < rows; ++i) {
    const std::time_t t = start + i;
    struct tm local {};
    ::localtime_r(&t, &local);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
    out += instance + "," + when + ",m0," + std::to_string(i) + ".5,n\n";
  }
  return out;
}

class Check : public Daemon {};

TEST_F(Check, VerdictsAreWhatTheDaemonDoes) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> make;
    const char* outcome;  // "upload" (tarvo_swap), "error" (tarvo_error), "skip" (stays)
    const char* says;     // in the verdict and in the daemon's log
  };
  const std::string outside = tmp_.path() + "/outside.csv";
  write_file(outside, metrics_csv("inst-a", 10, 0));
  const std::vector<Case> cases = {
      {"good.csv", [](const std::string& p) { write_file(p, metrics_csv("inst-a", 50, 0)); }, "upload",
       "would be uploaded as instance \"inst-a\", 50 rows, from 2024-01-01 00:00:00 to 2024-01-01 00:00:49"},
      {"invalid-value.csv",
       [](const std::string& p) { write_file(p, kHeader + "inst-a,2024-01-01 00:00:00,m0,1.5,n\ninst-a,2024-01-01 00:00:01,m0,one,n\n"); },
       "error", "Failed csv validation"},
      {"two-instances.csv",
       [](const std::string& p) { write_file(p, metrics_csv("inst-a", 5, 0) + metrics_csv("inst-b", 5, 10).substr(kHeader.size())); },
       "error", "Failed csv upload: The CSV file holds the rows of more than one instance_id"},
      {"outside-instances.csv", [](const std::string& p) { write_file(p, metrics_csv("zz-1", 5, 0)); }, "error",
       "Failed csv upload: Instance \"zz-1\" is not one of this node's instances"},
      {"ahead.csv", [](const std::string& p) { write_file(p, dated_csv("inst-a", 3, 5)); }, "error",
       "Failed csv upload: The CSV file holds rows dated up to"},
      {"link.csv", [&](const std::string& p) { fs::create_symlink(outside, p); }, "skip", "is not a file, skipping"},
      {"fifo.csv", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, "skip",
       "is not a file, skipping"},
      {"sparse.csv",
       [](const std::string& p) {
         write_file(p, "");
         // Only NUL bytes: the first one ends the file, in either judge.
         fs::resize_file(p, std::uintmax_t{1} << 30);
       },
       "error", "Failed csv "},
  };
  std::string args;
  std::string small;  // all but the sparse file, for the JSON run
  for (const Case& c : cases) {
    c.make(in_csv(c.name));
    args += " " + in_csv(c.name);
    if (c.name != "sparse.csv") small += " " + in_csv(c.name);
  }
  const std::string config = Daemon::configure(0, conninfo_, false, e2e::data_dir(), "instances: {to: m}\n");

  const e2e::CommandResult judged = e2e::run_command(kTarvo + " check -c " + config + args + " 2>/dev/null");
  EXPECT_EQ(judged.status, 1) << judged.output;
  const e2e::CommandResult json = e2e::run_command(kTarvo + " check --json -c " + config + small + " 2>/dev/null");
  EXPECT_EQ(json.status, 1) << json.output;
  const e2e::CommandResult good = e2e::run_command(kTarvo + " check -c " + config + " " + in_csv("good.csv"));
  EXPECT_EQ(good.status, 0) << good.output;

  TarvoProcess tarvo(config, log_path());
  ASSERT_TRUE(eventually([&] { return fs::exists(in_error("sparse.csv")); }, std::chrono::seconds(30))) << tarvo.log();
  ASSERT_TRUE(tarvo.wait_for_watch()) << tarvo.log();
  tarvo.signal(SIGTERM);
  EXPECT_EQ(tarvo.wait_exit(), 0);
  const std::string log = tarvo.log();

  for (const Case& c : cases) {
    const std::string verdict = [&] {
      const auto at = judged.output.find("\"" + in_csv(c.name) + "\": ");
      return at == std::string::npos ? std::string() : judged.output.substr(at, judged.output.find('\n', at) - at);
    }();
    EXPECT_NE(verdict.find(c.says), std::string::npos) << c.name << ": " << verdict;
    EXPECT_TRUE(c.name == "sparse.csv" || json.output.find(fmt::format("\"file\":\"{}\",\"uploaded\":{},\"outcome\":\"{}\"", in_csv(c.name),
                                           std::string(c.outcome) == "upload", c.outcome)) != std::string::npos)
        << c.name << "\n" << json.output;
    const std::string daemon = fs::exists(in_swap(c.name)) ? "upload" : fs::exists(in_error(c.name)) ? "error"
                               : fs::symlink_status(in_csv(c.name)).type() != fs::file_type::not_found ? "skip"
                                                                                                     : "gone";
    EXPECT_EQ(daemon, c.outcome) << c.name << "\n" << log;
    // The verdict's reason, in the daemon's words.
    const std::string reason = verdict.substr(verdict.find(": would ") + 2);
    const std::string said = reason.substr(reason.find(": ") + 2);
    if (std::string(c.outcome) != "upload") {
      EXPECT_NE(log.find(said.substr(0, said.find(" ("))), std::string::npos) << c.name << ": " << said << "\n" << log;
    }
  }
}

}  // namespace
