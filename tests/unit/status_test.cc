// `tarvo status`: how it tells a held lock, and its report as text.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/status.h"
#include "directory/dir_lock.h"

namespace tarvo {
namespace {

// lock_state is given the text of /proc/locks as an argument, so the cases can make up lock tables
// without taking a lock.
TEST(Status, TellsAHeldLockFromProcLocks) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / fmt::format("status_test.{}", ::getpid());
  std::filesystem::create_directories(dir);
  const std::filesystem::path lock = lock_file_path(dir);
  std::filesystem::create_directories(lock.parent_path());
  // This id differs from the 99 and 77 in the lock lines, which shows that the file is preferred
  // as the source of the pid. The temporary stream closes at the end of the statement, before stat
  // reads the modification time.
  std::ofstream(lock) << "4321\n";
  struct stat file {}, directory {};
  ASSERT_EQ(::stat(lock.c_str(), &file), 0);
  ASSERT_EQ(::stat(dir.c_str(), &directory), 0);
  // Spells a file as /proc/locks does: major and minor device numbers in hex, then the inode in
  // decimal.
  const auto inode = [](const struct stat& st) {
    return fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev), st.st_ino);
  };
  struct Case {
    std::string proc_locks;
    bool held;
    std::optional<pid_t> pid;
  };
  // A FLOCK entry on the lock file or on the directory itself counts as held. A POSIX lock on the
  // same inode does not, nor does a line with "->", which is a process still waiting.
  const Case cases[] = {
      {"", false, std::nullopt},
      {fmt::format("1: POSIX  ADVISORY  WRITE 99 {} 0 EOF\n", inode(file)), false, std::nullopt},
      {fmt::format("1: FLOCK  ADVISORY  WRITE 99 {} 0 EOF\n", inode(file)), true, 4321},
      {fmt::format("1: FLOCK  ADVISORY  WRITE 99 00:00:1 0 EOF\n2: FLOCK  ADVISORY  WRITE 77 {} 0 EOF\n",
                   inode(directory)),
       true, 4321},
      {fmt::format("1: FLOCK  ADVISORY  WRITE 99 {} 0 EOF\n1: -> FLOCK  ADVISORY  WRITE 5 {} 0 EOF\n", "08:01:5",
                   inode(file)),
       false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proc_locks);
    const status::LockState state = status::lock_state(lock, dir, c.proc_locks);
    EXPECT_EQ(state.held, c.held);
    EXPECT_EQ(state.pid, c.pid);
    // The file's modification time, given even when the lock is not held.
    EXPECT_EQ(state.since, file.st_mtim.tv_sec);
  }
  // Held, without an id in the file (the read-only fallback): the holder from /proc/locks.
  std::ofstream(lock, std::ios::trunc) << "";
  // Truncating keeps the inode, so the earlier stat result still identifies the file.
  EXPECT_EQ(status::lock_state(lock, dir, fmt::format("1: FLOCK  ADVISORY  WRITE 99 {} 0 EOF\n", inode(file))).pid, 99);
  std::filesystem::remove_all(dir);
}

// A producer's file name cannot drive the operator's terminal: the report
// shows it escaped as the log does, and plain names as they are.
TEST(StatusReport, TextShowsNamesEscaped) {
  status::Report report;
  report.csv_directory = "/var/lib/tarvo/csv";
  report.last_attach = status::Report::Attach{.file = "\x1b[2J\x1b]0;owned\x07.csv", .at = "x", .age_seconds = 1, .rows = 2};
  report.last_failure = status::Report::Failure{.file = "bad\xff.csv", .at = "y", .error = "Failed \"here\"\nCaused by: z"};
  const std::string text = status::render_text(report);
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find('\xff'), std::string::npos) << text;
  EXPECT_NE(text.find("Last attach:   \\u{1b}[2J\\u{1b}]0;owned\\u{7}.csv at x"), std::string::npos) << text;
  // A byte that is not UTF-8 appears as \xff. The line break inside the error becomes a backslash
  // and an n, so the failure stays on one line, while its quotes are left alone.
  EXPECT_NE(text.find("Last failure:  bad\\xff.csv at y: Failed \"here\"\\nCaused by: z\n"), std::string::npos) << text;
  EXPECT_NE(text.find("CSV directory: /var/lib/tarvo/csv\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace tarvo
