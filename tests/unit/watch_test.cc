/*
 * Tests how a directory is watched through inotify and how stop signals end the watch. Event
 * parsing and the choice whether names start a pass are tested on plain data, the watch itself on
 * a fresh temporary directory. Signals are tried in forked children that report by exit code,
 * since they change state of the whole process.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/watch.h"

namespace {

namespace fs = std::filesystem;

// Lays out one event as the kernel does: the fixed struct, then len bytes holding the name and its
// zero padding. A name must be shorter than padded_len, so that at least one zero ends it.
void append_event(std::vector<char>& buffer, const std::string& name, std::uint32_t padded_len) {
  struct inotify_event event {};
  event.wd = 1;
  event.mask = IN_CLOSE_WRITE;
  event.len = padded_len;
  const std::size_t at = buffer.size();
  // Grows with zeros, which become the padding after the name.
  buffer.resize(at + sizeof event + padded_len, '\0');
  std::memcpy(buffer.data() + at, &event, sizeof event);
  std::memcpy(buffer.data() + at + sizeof event, name.data(), name.size());
}

// The same name padded once to 16 and once to 32 bytes shows that the step to the next event must
// come from len, not from the name.
TEST(EventNames, InOrderWithRepeatsAndWithoutNamelessEvents) {
  std::vector<char> buffer;
  append_event(buffer, "b.csv", 16);
  append_event(buffer, "", 0);
  append_event(buffer, "a.csv", 16);
  append_event(buffer, "b.csv", 32);
  EXPECT_EQ(tarvo::event_names(buffer.data(), buffer.size()),
            (std::vector<std::string>{"b.csv", "a.csv", "b.csv"}));
}

class DirectoryWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/tarvo_watch_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// The watch is created before the files, as inotify reports nothing that happened earlier.
TEST_F(DirectoryWatch, ReportsFilesClosedAfterWritingAndRenamedIn) {
  auto watch = tarvo::DirectoryWatch::create(dir_);
  ASSERT_TRUE(watch.has_value());
  fs::create_directory(dir_ / "sub");
  std::ofstream(dir_ / "sub" / "moved.csv") << "x";
  fs::rename(dir_ / "sub" / "moved.csv", dir_ / "moved.csv");   // renamed in
  { std::ifstream(dir_ / "moved.csv").get(); }                  // closed without writing
  std::ofstream(dir_ / "written.csv") << "x";
  std::ofstream(dir_ / "sub" / "deeper.csv") << "x";  // not in the watched directory
  std::vector<std::string> names;
  // The two events may arrive in one wake or in two, so names are collected until both are there.
  // A wait that runs into its 5 seconds fails the kind check, so the loop cannot hang.
  while (names.size() < 2) {
    auto wake = watch->wait(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    ASSERT_TRUE(wake.has_value());
    ASSERT_EQ(wake->kind, tarvo::DirectoryWatch::Wake::Kind::kEvents);
    names.insert(names.end(), wake->names.begin(), wake->names.end());
  }
  // The order matters too: an event for the file that was merely read would stand between these
  // two names.
  EXPECT_EQ(names, (std::vector<std::string>{"moved.csv", "written.csv"}));

  // Nothing more: the deadline ends the wait.
  const auto start = std::chrono::steady_clock::now();
  // Also catches a late event, for example from the file in the subdirectory, which would end this
  // wait with names instead of a timeout.
  auto idle = watch->wait(start + std::chrono::milliseconds(50));
  ASSERT_TRUE(idle.has_value());
  EXPECT_EQ(idle->kind, tarvo::DirectoryWatch::Wake::Kind::kTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

// One name without a leading dot is enough to start a pass, wherever it stands in the list.
TEST(StartsPass, UnlessEveryNameIsHidden) {
  using Names = std::vector<std::string>;
  EXPECT_TRUE(tarvo::starts_pass(Names{}));  // a queue overflow carries no name
  EXPECT_TRUE(tarvo::starts_pass(Names{"a.csv"}));
  EXPECT_TRUE(tarvo::starts_pass(Names{".tarvo.lock", "a.csv"}));
  EXPECT_FALSE(tarvo::starts_pass(Names{".tarvo.lock"}));
  EXPECT_FALSE(tarvo::starts_pass(Names{".a.csv.part", ".tarvo.lock"}));
}

TEST_F(DirectoryWatch, MissingDirectory) {
  auto watch = tarvo::DirectoryWatch::create(dir_ / "absent");
  ASSERT_FALSE(watch.has_value());
  EXPECT_EQ(tarvo::error_report(watch.error()),
            "Unable to watch the CSV directory\nCaused by:\n  -> No such file or directory");
}

// The stop signals change the process's signal mask, so they are tried in a
// child process. Exit codes: 0 success, others name the failed step.
int child_stop(const fs::path& dir, bool idle_watch) {
  // Must come before the signals are sent; with the default action they would kill the child.
  if (!tarvo::install_stop_signals()) return 10;
  if (tarvo::stop_requested()) return 11;
  auto watch = tarvo::DirectoryWatch::create(dir);
  if (!watch) return 12;
  if (idle_watch) {
    // Sent before the wait begins, so the wait, which has no deadline, must notice a signal that
    // has already arrived.
    if (::kill(::getpid(), SIGTERM) != 0) return 13;
    auto wake = watch->wait();
    if (!wake || wake->kind != tarvo::DirectoryWatch::Wake::Kind::kStop) return 14;
    return tarvo::stop_requested() && tarvo::stop_signal_name() == "SIGTERM" ? 0 : 15;
  }
  if (::kill(::getpid(), SIGINT) != 0) return 16;
  if (!tarvo::stop_requested()) return 17;
  // Stopped before the first pass: the server is never asked.
  tarvo::UploadSettings settings;
  settings.csv_directory = dir.string();
  // Nothing can answer at this address, so a success from the loop does not rest on a server.
  settings.ludra_connection = "host=/nonexistent port=1";
  auto held = tarvo::directory::CsvDirectory::open(dir);
  if (!held) return 19;
  return tarvo::run_watch_loop(*watch, settings, *held, std::chrono::seconds(1)).has_value() ? 0 : 18;
}

// Each case gets its own child, because a stop requested in the first would still be set in the
// second.
TEST_F(DirectoryWatch, StopSignals) {
  for (bool idle_watch : {true, false}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Leaves by _exit, so the child runs neither the fixture's TearDown, which would remove the
    // parent's directory, nor the rest of the test program.
    if (pid == 0) ::_exit(child_stop(dir_, idle_watch));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Tells a child killed by a signal from one that returned a code; the exit code is meaningful
    // only in the second case.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "idle watch: " << idle_watch;
  }
}

}  // namespace
