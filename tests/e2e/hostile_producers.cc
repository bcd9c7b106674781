// Producers as other accounts, careless or hostile, on a shared CSV
// directory (group-writable, setgid, no sticky bit), Tarvo running as the
// server's OS user. Whatever a producer does, Tarvo reads, writes and waits
// only inside the CSV directory and its two subdirectories, and no row of a
// file the producer may not read reaches the archive.
//
// Run as root (a separate binary): the test acts as the producer account (a
// uid and gid of its own) in child processes and runs Tarvo as `postgres`.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "daemon.h"

namespace daemon_test {
namespace {

constexpr uid_t kProducer = 64901;
constexpr gid_t kProducers = 64901;

// Runs `act` as the producer (in a child process); its exit status.
int as_producer(const std::function<bool()>& act) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const gid_t groups[] = {kProducers};
    if (::setgroups(1, groups) != 0 || ::setgid(kProducers) != 0 || ::setuid(kProducer) != 0) ::_exit(126);
    ::umask(002);
    ::_exit(act() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A file written under a dot name and renamed into place, as producers deliver.
bool deliver(const std::string& dir, const std::string& name, const std::string& text) {
  const std::string tmp = dir + "/.incoming";
  std::ofstream(tmp, std::ios::binary) << text;
  return ::rename(tmp.c_str(), (dir + "/" + name).c_str()) == 0;
}

class HostileProducers : public Daemon {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: acts as a producer account";
    Daemon::SetUp();
    const struct passwd* pg = ::getpwnam("postgres");
    ASSERT_NE(pg, nullptr);
    pg_uid_ = pg->pw_uid;
    pg_gid_ = pg->pw_gid;
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
    // The shared directory: Tarvo's, writable by the producers' group.
    ASSERT_EQ(::chown(csv_.c_str(), pg_uid_, kProducers), 0);
    ASSERT_EQ(::chmod(csv_.c_str(), 02770), 0);
    // What a producer must never reach: a file only postgres may read, and a
    // directory of postgres's own (standing for the data directory or a
    // configuration directory the server includes).
    for (const std::string& dir : {secret_dir(), sensitive_dir()}) {
      ASSERT_TRUE(fs::create_directory(dir));
      ASSERT_EQ(::chown(dir.c_str(), pg_uid_, pg_gid_), 0);
      ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
    }
    write_file(secret(), metrics_csv("secret", 20, 0));
    ASSERT_EQ(::chown(secret().c_str(), pg_uid_, pg_gid_), 0);
    ASSERT_EQ(::chmod(secret().c_str(), 0600), 0);
    for (const std::string& f : {tmp_.path() + "/tarvo.yml", tmp_.path() + "/pelk.yml"}) {
      if (fs::exists(f)) {
        ASSERT_EQ(::chmod(f.c_str(), 0644), 0);
      }
    }
  }
  void TearDown() override {
    if (::geteuid() != 0) return;
    Daemon::TearDown();
  }
  std::string secret_dir() const { return tmp_.path() + "/secret"; }
  std::string secret() const { return secret_dir() + "/secret.csv"; }
  std::string sensitive_dir() const { return tmp_.path() + "/sensitive"; }
  std::string hold() const { return tmp_.path() + "/hold"; }

  std::string start_config() {
    const std::string config = configure(60, conninfo_, false, e2e::data_dir(), "scan_interval: 1\n");
    ::chmod(config.c_str(), 0644);
    ::chmod((tmp_.path() + "/pelk.yml").c_str(), 0644);
    return config;
  }
  std::unique_ptr<TarvoProcess> start(int run = 1) {
    return std::make_unique<TarvoProcess>(
        start_config(), log_path(run),
        std::vector<std::pair<std::string, std::string>>{{"TARVO_TEST_HOLD_BEFORE_OPEN", hold()}},
        std::vector<gid_t>{kProducers});
  }
  bool in_archive(const std::string& instance) {
    e2e::Connection db(conninfo_);
    return db.query_value("SELECT count(*) FROM metric_archive WHERE instance_id = '" + instance + "'")
               .value_or("?") != "0";
  }
  // Every path under the temporary directory that is not one Tarvo or the
  // test may have made: nothing may appear outside the CSV directory.
  void expect_nothing_outside() {
    EXPECT_TRUE(fs::is_empty(sensitive_dir())) << "something was written into the sensitive directory";
    EXPECT_EQ(fs::directory_iterator(secret_dir())->path().filename(), "secret.csv");
    EXPECT_FALSE(in_archive("secret")) << "rows of the secret file are in the archive";
  }
  // Holds Tarvo's next pass before it opens a file, until released.
  void hold_pass() const { write_file(hold(), ""); }
  void release_pass() const { fs::remove(hold()); }

  uid_t pg_uid_ = 0;
  gid_t pg_gid_ = 0;
};

// Before Tarvo first starts, a producer takes the lock file's old place, and
// puts links and files where the two subdirectories go.
TEST_F(HostileProducers, StartupRefusesWhatIsNotTarvos) {
  struct Case {
    std::string what;
    std::function<bool()> prepare;  // as the producer
    std::string message;            // the end of the startup error ("" : starts)
  };
  const std::string swap = csv_ + "/tarvo_swap", error = csv_ + "/tarvo_error";
  const Case cases[] = {
      {"a link as tarvo_error", [&] { return ::symlink(sensitive_dir().c_str(), error.c_str()) == 0; },
       "The directory \"" + error + "\" cannot be used: it is a symbolic link"},
      {"a link as tarvo_swap", [&] { return ::symlink(sensitive_dir().c_str(), swap.c_str()) == 0; },
       "The directory \"" + swap + "\" cannot be used: it is a symbolic link"},
      {"a file as tarvo_swap", [&] { return deliver(csv_, "tarvo_swap", "x"); },
       "The directory \"" + swap + "\" cannot be used: it is not a directory"},
      {"a directory of the producer's as tarvo_error", [&] { return ::mkdir(error.c_str(), 0750) == 0; },
       fmt::format("The directory \"{}\" cannot be used: it belongs to user {}, not to Tarvo's user {}",
                   error, kProducer, pg_uid_)},
      {"the old lock file, flocked by the producer",
       [&] {
         // Holds the lock for longer than the daemon needs to start.
         const int fd = ::open((csv_ + "/.tarvo.lock").c_str(), O_RDWR | O_CREAT, 0644);
         if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return false;
         if (::fork() == 0) {
           ::sleep(5);
           ::_exit(0);
         }
         return true;
       },
       ""},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(csv_)) fs::remove_all(e.path());
    ASSERT_EQ(as_producer(c.prepare), 0);
    auto tarvo = start(++run);
    if (c.message.empty()) {
      ASSERT_TRUE(tarvo->wait_for_log("Pass over;"));
      tarvo->signal(SIGTERM);
      EXPECT_EQ(tarvo->wait_exit(), 0);
      continue;
    }
    EXPECT_EQ(tarvo->wait_exit(), 1);
    EXPECT_NE(tarvo->log().find("Terminating with error:\n" + c.message), std::string::npos) << tarvo->log();
  }
  expect_nothing_outside();
}

// While Tarvo runs: each attack, then where the file ended.
TEST_F(HostileProducers, AttacksWhileRunningLeaveNothingOutside) {
  auto tarvo = start();
  ASSERT_TRUE(tarvo->wait_for_log("Pass over;"));
  const std::string swap = csv_ + "/tarvo_swap", error = csv_ + "/tarvo_error";
  // The producer renames both subdirectories away and puts links to the
  // sensitive directory in their places.
  ASSERT_EQ(as_producer([&] {
              return ::rename(swap.c_str(), (csv_ + "/.swap_away").c_str()) == 0 &&
                     ::rename(error.c_str(), (csv_ + "/.error_away").c_str()) == 0 &&
                     ::symlink(sensitive_dir().c_str(), swap.c_str()) == 0 &&
                     ::symlink(sensitive_dir().c_str(), error.c_str()) == 0;
            }),
            0);
  struct Case {
    std::string what;
    std::function<void()> attack;
    std::string name;
    std::string ends_in;  // ".swap_away", ".error_away" or "" (stays in the CSV directory, or is gone)
  };
  const std::string long_name = std::string(251, 'l') + ".csv";
  const Case cases[] = {
      {"a good file named standby.signal, through the swapped tarvo_swap",
       [&] {
         ASSERT_EQ(as_producer([&] { return deliver(csv_, "standby.signal", metrics_csv("p-1", 5, 0)); }), 0);
       },
       "standby.signal", ".swap_away"},
      {"a failing zz.conf, through the swapped tarvo_error",
       [&] {
         ASSERT_EQ(as_producer([&] { return deliver(csv_, "zz.conf", "archive_command = 'id'\n"); }), 0);
       },
       "zz.conf", ".error_away"},
      {"a link to the secret file, renamed in",
       [&] {
         ASSERT_EQ(as_producer([&] {
                     return ::symlink(secret().c_str(), (csv_ + "/.l").c_str()) == 0 &&
                            ::rename((csv_ + "/.l").c_str(), (csv_ + "/link.csv").c_str()) == 0;
                   }),
                   0);
       },
       "link.csv", ""},
      {"a listed file swapped for a link to the secret file before it is opened",
       [&] {
         hold_pass();
         ASSERT_EQ(as_producer([&] { return deliver(csv_, "swapped.csv", metrics_csv("p-2", 5, 0)); }), 0);
         ASSERT_TRUE(tarvo->wait_for_log("Test hold before opening \"swapped.csv\""));
         ASSERT_EQ(as_producer([&] {
                     return ::symlink(secret().c_str(), (csv_ + "/.l").c_str()) == 0 &&
                            ::rename((csv_ + "/.l").c_str(), (csv_ + "/swapped.csv").c_str()) == 0;
                   }),
                   0);
         release_pass();
       },
       "swapped.csv", ""},
      {"a listed file swapped for a FIFO before it is opened",
       [&] {
         hold_pass();
         ASSERT_EQ(as_producer([&] { return deliver(csv_, "fifo.csv", metrics_csv("p-3", 5, 0)); }), 0);
         ASSERT_TRUE(tarvo->wait_for_log("Test hold before opening \"fifo.csv\""));
         ASSERT_EQ(as_producer([&] {
                     return ::mkfifo((csv_ + "/.f").c_str(), 0666) == 0 &&
                            ::rename((csv_ + "/.f").c_str(), (csv_ + "/fifo.csv").c_str()) == 0;
                   }),
                   0);
         release_pass();
         ASSERT_TRUE(tarvo->wait_for_log("\"" + in_csv("fifo.csv") + "\" is not a file, skipping"));
       },
       "fifo.csv", ""},
      {"a 255-byte name that is already taken in tarvo_swap",
       [&] {
         ASSERT_EQ(as_producer([&] { return deliver(csv_, long_name, metrics_csv("p-4", 5, 0)); }), 0);
         ASSERT_TRUE(eventually([&] { return fs::exists(csv_ + "/.swap_away/" + long_name); }, 30s));
         ASSERT_EQ(as_producer([&] { return deliver(csv_, long_name, metrics_csv("p-4", 5, 100)); }), 0);
       },
       long_name.substr(0, 253) + ".1", ".swap_away"},
      {"rows dated up to the year 2200",
       [&] {
         ASSERT_EQ(as_producer([&] {
                     return deliver(csv_, "far.csv",
                                    kHeader + "p-5,2024-01-01 00:00:00,m,1,\np-5,2200-01-01 00:00:00,m,1,\n");
                   }),
                   0);
       },
       "far.csv", ".error_away"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.attack();
    if (c.ends_in.empty()) {
      // Passed over: give Tarvo a pass or two, then the name is still where it was.
      ASSERT_TRUE(tarvo->wait_for_log("Pass over;", occurrences(tarvo->log(), "Pass over;") + 2));
      continue;
    }
    EXPECT_TRUE(eventually([&] { return fs::exists(csv_ + "/" + c.ends_in + "/" + c.name); }, 30s))
        << c.name << "\n"
        << tarvo->log();
  }
  // A later file of the instance whose rows were dated far ahead is not
  // blocked by them, and the long-named files' rows are both in.
  ASSERT_EQ(as_producer([&] { return deliver(csv_, "near.csv", metrics_csv("p-5", 5, 0)); }), 0);
  EXPECT_TRUE(eventually([&] { return fs::exists(csv_ + "/.swap_away/near.csv"); }, 30s)) << tarvo->log();
  // Files moved into tarvo_swap are out of the producer's reach.
  EXPECT_EQ(as_producer([&] {
              const int fd = ::open((csv_ + "/.swap_away/standby.signal").c_str(), O_WRONLY);
              return fd < 0 && errno == EACCES;
            }),
            0);
  const std::string log = tarvo->log();
  EXPECT_EQ(occurrences(log, "\"" + swap + "\" no longer names the directory Tarvo created there"), 1u)
      << log;
  EXPECT_EQ(occurrences(log, "\"" + error + "\" no longer names the directory Tarvo created there"), 1u)
      << log;
  EXPECT_NE(log.find("later than the server's time plus future_tolerance"), std::string::npos) << log;
  EXPECT_TRUE(fs::is_symlink(csv_ + "/link.csv"));
  EXPECT_TRUE(fs::is_symlink(csv_ + "/swapped.csv"));

  // A stop while the pass hangs before an open (as on a FIFO that never
  // opens): Tarvo ends within 5 s all the same.
  hold_pass();
  ASSERT_EQ(as_producer([&] { return deliver(csv_, "last.csv", metrics_csv("p-6", 5, 0)); }), 0);
  ASSERT_TRUE(tarvo->wait_for_log("Test hold before opening \"last.csv\""));
  const auto stop_sent = std::chrono::steady_clock::now();
  tarvo->signal(SIGTERM);
  EXPECT_EQ(tarvo->wait_exit(10s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stop_sent, 5s);
  EXPECT_NE(tarvo->log().find("The stop is not done after 4500 ms: Tarvo ends now"), std::string::npos);
  release_pass();
  EXPECT_TRUE(fs::exists(in_csv("last.csv")));
  expect_nothing_outside();
  EXPECT_EQ(compare_with_copy({csv_ + "/.swap_away/standby.signal", csv_ + "/.swap_away/" + long_name,
                               csv_ + "/.swap_away/" + long_name.substr(0, 253) + ".1",
                               csv_ + "/.swap_away/near.csv"}),
            "20 20 0 0");
}

}  // namespace
}  // namespace daemon_test
