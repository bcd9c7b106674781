/*
 * Runs the directory scan and the count of waiting files against real files in a temporary
 * directory. The fixture makes that directory for each test and routes log lines into the shared
 * g_lines. Tests create entries with chosen ages, hold the directory open as a CsvDirectory, and
 * compare the names passed to the handler, and the warnings, with what they expect.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "log_capture.h"
#include "pelk/log.h"
#include "pelk/input_file.h"
#include "app/scan.h"
#include "directory/csv_directory.h"

namespace {

namespace fs = std::filesystem;

using test_support::capture;
using test_support::g_lines;

class DirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // g_lines is shared by the tests in this program, so lines from an earlier one must go before
    // logging starts.
    g_lines.clear();
    // At Debug level the capture takes in the lower levels too, so an empty g_lines later means
    // that nothing was logged even there.
    ASSERT_TRUE(pelk::log::install(&capture, pelk::log::Level::Debug));
    char tmpl[] = "/tmp/tarvo_scan_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The next SetUp asserts that install succeeds, so the capture has to be taken out again after
    // each test.
    pelk::log::uninstall_for_tests();
    fs::remove_all(dir_);
  }
  // A file whose modification time lies `age` before now (negative: after).
  fs::path file(const std::string& name, std::chrono::seconds age = std::chrono::seconds(0),
                const std::string& content = "x") {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Access time first, modification time second. The system sets the inode's change time to the
    // present whatever is asked for here, which the test of waiting files relies on.
    const struct timespec times[2] = {now, {.tv_sec = now.tv_sec - age.count(), .tv_nsec = now.tv_nsec}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  tarvo::directory::CsvDirectory held() const {
    auto dir = tarvo::directory::CsvDirectory::open(dir_);
    // ASSERT_TRUE can't be used here, as it needs a function returning void.
    EXPECT_TRUE(dir.has_value()) << tarvo::error_report(dir.error());
    return std::move(*dir);
  }
  fs::path dir_;
};

using ScanDirectory = DirectoryTest;

TEST_F(ScanDirectory, NamedFilesFirstThenOldEnoughRegularFilesInByteOrder) {
  using std::chrono::hours;
  using std::chrono::seconds;
  file("b.csv", hours(2));
  file("a.csv", hours(2));
  file("C.csv", hours(2));
  file("young.csv", seconds(10));
  file("just_old_enough.csv", seconds(3600));
  file("future.csv", seconds(-3600));
  fs::create_symlink(dir_ / "a.csv", dir_ / "link.csv");
  fs::create_directory(dir_ / "sub");
  fs::create_directory(dir_ / "moved");
  // Hidden names (temporary names of producers) are never handled nor warned about.
  file(".a.csv.tmp", hours(2));
  file(".named.tmp", hours(2));
  fs::create_directory(dir_ / ".hidden-dir");

  std::vector<std::string> handled;
  // Like the real handler, moves each file away, so a repeated name finds it gone.
  const tarvo::FileHandler handle = [&](const std::string& name) {
    handled.push_back(name);
    fs::rename(dir_ / name, dir_ / "moved" / name);
  };
  // The second young.csv and missing.csv are absent when their turn comes and are skipped without
  // a warning; .named.tmp is skipped the same way for being hidden.
  const std::vector<std::string> names = {"young.csv", "young.csv", "missing.csv", "sub", ".named.tmp", "link.csv"};
  auto dir = held();
  ASSERT_TRUE(tarvo::scan_directory(dir, names, 60, handle).has_value());
  EXPECT_EQ(handled, (std::vector<std::string>{"young.csv", "C.csv", "a.csv", "b.csv", "just_old_enough.csv"}));
  const auto quoted = [this](const char* name) { return fmt::format("\"{}\"", (dir_ / name).string()); };
  // One line for each entry, though sub and link.csv are both named and listed. The lines follow
  // byte order, not the order of names, where sub comes before link.csv.
  EXPECT_EQ(g_lines, (std::vector<std::string>{
                         "WARN [tarvo] " + quoted("link.csv") + " is not a file, skipping",
                         "WARN [tarvo] " + quoted("moved") + " is not a file, skipping",
                         "WARN [tarvo] " + quoted("sub") + " is not a file, skipping",
                     }));

  // Once per entry, not per pass: a later scan says nothing of the same
  // entries, and speaks again of one only once it changed.
  g_lines.clear();
  ASSERT_TRUE(tarvo::scan_directory(dir, {}, 60, handle).has_value());
  EXPECT_EQ(g_lines, std::vector<std::string>{});
  fs::remove(dir_ / "sub");
  // The same name now belongs to a different entry, so it is reported again. The link's target
  // doesn't exist, and that makes no difference to the warning.
  fs::create_symlink("elsewhere", dir_ / "sub");
  ASSERT_TRUE(tarvo::scan_directory(dir, {}, 60, handle).has_value());
  EXPECT_EQ(g_lines, std::vector<std::string>{"WARN [tarvo] " + quoted("sub") + " is not a file, skipping"});
}

TEST_F(ScanDirectory, AgeZeroTakesEveryFileButThoseInTheFuture) {
  file("now.csv");
  file("future.csv", std::chrono::seconds(-2));
  std::vector<std::string> handled;
  auto dir = held();
  auto r = tarvo::scan_directory(dir, {}, 0, [&](const std::string& name) { handled.push_back(name); });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(handled, std::vector<std::string>{"now.csv"});
}

// The last argument is the stop check. It turns true once b.csv has been handled, so a.csv, old
// enough to be picked up from the listing, is never reached.
TEST_F(ScanDirectory, StopsBetweenFiles) {
  file("a.csv", std::chrono::hours(1));
  file("b.csv", std::chrono::hours(1));
  std::vector<std::string> handled;
  auto dir = held();
  auto r = tarvo::scan_directory(
      dir, {"b.csv"}, 0, [&](const std::string& name) { handled.push_back(name); },
      [&] { return !handled.empty(); });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(handled, std::vector<std::string>{"b.csv"});
}

// A missing directory already fails in open, before there is anything to scan, and the report
// carries the system's reason as the cause.
TEST_F(ScanDirectory, UnlistableDirectory) {
  auto r = tarvo::directory::CsvDirectory::open(dir_ / "absent");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(tarvo::error_report(r.error()), "Unable to examine directory \"" + (dir_ / "absent").string() +
                                                "\"\nCaused by:\n  -> No such file or directory");
}

// On file systems whose listings carry no entry types the type is asked for
// separately; an entry gone by then is skipped, not an error.
TEST_F(ScanDirectory, EntryKindWithoutTypesFromTheListing) {
  file("a.csv");
  fs::create_directory(dir_ / "sub");
  fs::create_symlink(dir_ / "a.csv", dir_ / "link.csv");
  using tarvo::directory::EntryKind;
  struct Case {
    const char* name;
    unsigned char type;
    EntryKind kind;
  };
  // DT_UNKNOWN makes kind() look at the entry itself. A type given by the listing is used as it
  // stands: vanished.csv with DT_REG counts as regular although no such file exists, so a regular
  // result doesn't promise that the file is still there.
  const Case cases[] = {
      {"a.csv", DT_UNKNOWN, EntryKind::kRegular},   {"sub", DT_UNKNOWN, EntryKind::kOther},
      {"link.csv", DT_UNKNOWN, EntryKind::kOther},  {"vanished.csv", DT_UNKNOWN, EntryKind::kGone},
      {"vanished.csv", DT_REG, EntryKind::kRegular}, {"vanished", DT_DIR, EntryKind::kOther},
  };
  auto dir = held();
  for (const Case& c : cases) {
    auto kind = dir.kind({c.name, c.type});
    ASSERT_TRUE(kind.has_value()) << c.name << ": " << tarvo::error_report(kind.error());
    EXPECT_EQ(*kind, c.kind) << c.name;
  }
  EXPECT_TRUE(g_lines.empty());
}

}  // namespace

namespace {

using WaitingFiles = DirectoryTest;

TEST_F(WaitingFiles, CountsRegularFilesOnlyWithTheOldestAndThoseChangedSince) {
  using std::chrono::seconds;
  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(tarvo::directory::waiting_files(dir_)->count, 0u);
  EXPECT_FALSE(tarvo::directory::waiting_files(dir_)->oldest);
  file("a.csv", seconds(30));
  file("b.csv", seconds(300));
  // At 9000 seconds this would be the oldest entry if hidden names counted; the 300 expected below
  // shows that they don't.
  file(".hidden.part", seconds(9000));
  fs::create_directory(dir_ / "tarvo_swap");
  fs::create_symlink(dir_ / "b.csv", dir_ / "link.csv");
  ::mkfifo((dir_ / "pipe").c_str(), 0644);

  const auto waiting = tarvo::directory::waiting_files(dir_, now - seconds(60));
  ASSERT_TRUE(waiting.has_value());
  EXPECT_EQ(waiting->count, 2u);
  ASSERT_TRUE(waiting->oldest);
  // `now` was read before the files were written, so the difference falls just short of 300
  // seconds and the cast cuts it to 299; hence the tolerance.
  EXPECT_NEAR(std::chrono::duration_cast<seconds>(now - *waiting->oldest).count(), 300, 2);
  EXPECT_EQ(waiting->changed, 2u);  // both written just now, whatever their modification time says
  // With a starting point 60 seconds ahead, neither file has changed since.
  EXPECT_EQ(tarvo::directory::waiting_files(dir_, now + seconds(60))->changed, 0u);
  // A directory that can't be read is an error, distinct from the count of 0 for an empty one.
  EXPECT_FALSE(tarvo::directory::waiting_files(dir_ / "missing").has_value());
}

}  // namespace
