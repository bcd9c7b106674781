/*
 * Starts the real program as a child process and supplies what it needs: a log file, two YAML
 * files and CSV input. The child is steered from outside only, by signals, and observed through
 * its log text and its exit status, both polled with eventually(). A test typically writes the
 * configuration and the CSV files, constructs the process, waits for log lines, signals it and
 * collects the status. That status is cached once the child is reaped, and the destructor relies
 * on the cache to decide whether there is still a process to kill.
 */
#include "tarvo_daemon.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// TARVO_TEST_BINARY runs the tests with another build of tarvo (scripts/test
// runs some with the ThreadSanitizer build).
const std::string kTarvo = std::getenv("TARVO_TEST_BINARY") != nullptr ? std::string(std::getenv("TARVO_TEST_BINARY"))
                                                                        : std::string(TARVO_BINARY_DIR) + "/src/tarvo";

}  // namespace

// A file that cannot be opened reads as an empty text, so polling a log that the child has not
// created yet simply finds nothing.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The condition is tested before the clock, so it runs at least once even with a zero limit. A
// slow condition can overrun the limit, because the time is looked at only between calls.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The search resumes one character after each hit, so overlapping hits count: "aa" occurs twice in
// "aaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TarvoProcess::TarvoProcess(const std::string& config, std::string log_path,
                           const std::vector<std::pair<std::string, std::string>>& env,
                           const std::vector<gid_t>& extra_groups)
    : log_(std::move(log_path)) {
  pid_ = ::fork();
  if (pid_ == 0) {
    for (const auto& [name, text] : env) {
      std::string value = text;
      // Only the first "{pid}" of a value is replaced. The id is taken after the fork, and exec
      // keeps it, so it is the id of the running program.
      if (const auto at = value.find("{pid}"); at != std::string::npos) value.replace(at, 5, std::to_string(::getpid()));
      ::setenv(name.c_str(), value.c_str(), 1);
    }
    // Opened before the switch of user below, so root's rights apply to the log's directory. The
    // descriptors close at exec, while their dup2 copies on 0, 1 and 2 stay open.
    const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // _exit leaves the child without running the exit handlers or flushing the stdio buffers it
    // inherited from the test process.
    if (fd < 0 || null < 0 || ::dup2(null, 0) < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(127);
    if (::geteuid() == 0) {
      const struct passwd* pw = ::getpwnam("postgres");
      if (pw == nullptr) ::_exit(126);
      std::vector<gid_t> groups = extra_groups;
      groups.push_back(pw->pw_gid);
      // The order matters: once setuid has given up root, the process may no longer change its
      // groups.
      if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) {
        ::_exit(126);
      }
    }
    ::execl(kTarvo.c_str(), "tarvo", "load", "-v", "-c", config.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  EXPECT_GT(pid_, 0);
}

TarvoProcess::~TarvoProcess() {
  // A reaped child is left alone, since its id may belong to another process by now. After a
  // failed fork pid_ is -1, and kill(-1) would signal every process it may reach.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    (void)wait_exit();
  }
}

bool TarvoProcess::wait_for_log(const std::string& text, std::size_t count) {
  const bool found = eventually([&] { return occurrences(log(), text) >= count; });
  EXPECT_TRUE(found) << "no " << testing::PrintToString(text) << " in the log:\n" << log();
  return found;
}

// The log is appended to, so a log path reused from an earlier run would satisfy this at once.
bool TarvoProcess::wait_for_watch() { return wait_for_log("[tarvo][DEBUG] Pass over;"); }

void TarvoProcess::signal(int sig) const { ::kill(pid_, sig); }

std::optional<int> TarvoProcess::wait_exit(std::chrono::milliseconds limit) {
  eventually(
      [&] {
        int raw = 0;
        // Once the status is known waitpid is not called again, so repeated calls return the same
        // answer. A child killed by SIGKILL (9) yields 137.
        if (!status_ && ::waitpid(pid_, &raw, WNOHANG) == pid_) {
          status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        }
        return status_.has_value();
      },
      limit);
  return status_;
}

std::string write_tarvo_config(const std::string& dir, const std::string& csv_directory,
                               std::uint32_t max_rotation_age, const std::string& connection, bool lob,
                               const std::string& data_dir, const std::string& more_yaml) {
  const std::string pelk = dir + "/pelk.yml";
  write_file(pelk, std::string("general:\n  threads: 2\n  chunk_size: 100\n") +
                       "data_source:\n  csv:\n    delimiter: \",\"\n    double_quote: true\ninput:\n  delimiter: \",\"\n  double_quote: true\n" +
                       "output:\n  oid: 0\n" + (lob ? "  lob_columns: [note]\n" : "") +
                       "table:\n  name: metric_archive\n  fields:\n    instance_id: text\n"
                       "    metric_dt: timestamp\n    metric_name: text\n"
                       "    value: 'double precision [nullable]'\n    note: 'text [nullable]'\n");
  const std::string tarvo = dir + "/tarvo.yml";
  write_file(tarvo, "max_rotation_age: " + std::to_string(max_rotation_age) + "\ncsv_directory: " + csv_directory +
                        "\nludra_connection: '" + connection + "'\npelk_config: " + pelk +
                        "\nludra_data: " + data_dir + "\n" + more_yaml);
  return tarvo;
}

std::string metrics_csv(const std::string& instance, int rows, std::int64_t first, const std::string& last_fraction) {
  std::string out = kMetricsHeader;
  for (int i = 0; i < rows; ++i) {
    const std::int64_t t = first + i;
    // Days 0 to 30 fall in January and day 31 becomes February 1 (31 - 30), so the times must end
    // by February 29, which is day 59.
    const std::int64_t day = t / 86400, sec = t % 86400;
    std::string note;
    switch (i % 5) {
      case 0: note = ""; break;
      case 1: note = "\"\""; break;
      case 2: note = "\"a, \"\"quoted\"\" n\xc3\xb3te " + std::to_string(i) + "\""; break;
      // The long note needs i % 5 to be 3 or 4 as well: row 3 gets 9003 times 'd', while row 100
      // (100 % 97 is 3) takes case 0 and stays NULL.
      default: note = i % 97 == 3 ? std::string(9000 + i, static_cast<char>('a' + i % 26)) : "n" + std::to_string(i);
    }
    // A quarter is exact in binary, so the values survive a round trip through double precision
    // unchanged.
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

}  // namespace e2e
