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
#include "scan.h"

namespace {

namespace fs = std::filesystem;

using test_support::capture;
using test_support::g_lines;

class DirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    ASSERT_TRUE(pelk::log::install(&capture, pelk::log::Level::Debug));
    char tmpl[] = "/tmp/tarvo_scan_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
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
    const struct timespec times[2] = {now, {.tv_sec = now.tv_sec - age.count(), .tv_nsec = now.tv_nsec}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  fs::path dir_;
};

using SwapFile = DirectoryTest;

TEST_F(SwapFile, CreatesTheDirectoryAndKeepsEveryFileOfTheSameName) {
  const fs::path swap = dir_ / "nested" / "tarvo_swap";
  tarvo::swap_file(file("a.csv", {}, "first"), swap, false);
  tarvo::swap_file(file("a.csv", {}, "second"), swap, false);
  tarvo::swap_file(file("a.csv", {}, "third"), swap, false);
  EXPECT_EQ(read(swap / "a.csv"), "first");
  EXPECT_EQ(read(swap / "a.csv.1"), "second");
  EXPECT_EQ(read(swap / "a.csv.2"), "third");
  EXPECT_FALSE(fs::exists(dir_ / "a.csv"));

  tarvo::swap_file(file("b\".csv"), dir_ / "tarvo_error", true);
  EXPECT_TRUE(fs::exists(dir_ / "tarvo_error" / "b\".csv"));
  const std::string swap_text = fmt::format("\"{}\"", swap.string());
  const std::string error_text = fmt::format("\"{}\"", (dir_ / "tarvo_error").string());
  const std::string trying = "DEBUG [tarvo] Trying to swap away a processed file: `\"a.csv\"` to dir `" + swap_text + "`";
  const auto kept = [&](const char* as) {
    return "WARN [tarvo] \"a.csv\" is already in " + swap_text + ": kept both, this one as \"" + as + "\"";
  };
  EXPECT_EQ(g_lines, (std::vector<std::string>{
                         trying, trying, kept("a.csv.1"), trying, kept("a.csv.2"),
                         "ERROR [tarvo] Trying to swap away a faulty file: `\"b\\\".csv\"` to dir `" + error_text + "`",
                     }));
}

TEST_F(SwapFile, FailuresAreLoggedWithTheMessageOnly) {
  // A regular file where the directory should be.
  file("tarvo_swap");
  const fs::path a = file("a.csv");
  tarvo::swap_file(a, dir_ / "tarvo_swap", false);
  EXPECT_TRUE(fs::exists(a));
  // The file is gone already.
  tarvo::swap_file(dir_ / "missing.csv", dir_ / "tarvo_error", true);
  ASSERT_EQ(g_lines.size(), 3u);
  EXPECT_EQ(g_lines[0], "ERROR [tarvo] Failed to swap away file: Unable to create a swap directory");
  EXPECT_EQ(g_lines[2], "ERROR [tarvo] Failed to swap away file: Unable to swap a succsefully processsed data file");
}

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
  const tarvo::FileHandler handle = [&](const fs::path& path) {
    handled.push_back(path.filename().string());
    fs::rename(path, dir_ / "moved" / path.filename());
  };
  const std::vector<std::string> names = {"young.csv", "young.csv", "missing.csv", "sub", ".named.tmp"};
  ASSERT_TRUE(tarvo::scan_directory(dir_, names, 60, handle).has_value());
  EXPECT_EQ(handled, (std::vector<std::string>{"young.csv", "C.csv", "a.csv", "b.csv", "just_old_enough.csv"}));
  const auto quoted = [this](const char* name) { return fmt::format("\"{}\"", (dir_ / name).string()); };
  EXPECT_EQ(g_lines, (std::vector<std::string>{
                         "WARN [tarvo] " + quoted("link.csv") + " is not a file, skipping",
                         "WARN [tarvo] " + quoted("moved") + " is not a file, skipping",
                         "WARN [tarvo] " + quoted("sub") + " is not a file, skipping",
                     }));
}

TEST_F(ScanDirectory, AgeZeroTakesEveryFileButThoseInTheFuture) {
  file("now.csv");
  file("future.csv", std::chrono::seconds(-2));
  std::vector<std::string> handled;
  auto r = tarvo::scan_directory(dir_, {}, 0, [&](const fs::path& p) { handled.push_back(p.filename().string()); });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(handled, std::vector<std::string>{"now.csv"});
}

TEST_F(ScanDirectory, StopsBetweenFiles) {
  file("a.csv", std::chrono::hours(1));
  file("b.csv", std::chrono::hours(1));
  std::vector<std::string> handled;
  auto r = tarvo::scan_directory(
      dir_, {"b.csv"}, 0, [&](const fs::path& p) { handled.push_back(p.filename().string()); },
      [&] { return !handled.empty(); });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(handled, std::vector<std::string>{"b.csv"});
}

TEST_F(ScanDirectory, UnlistableDirectory) {
  auto r = tarvo::scan_directory(dir_ / "absent", {}, 0, [](const fs::path&) { FAIL(); });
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
  const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  struct Case {
    const char* name;
    unsigned char type;
    tarvo::EntryKind kind;
  };
  const Case cases[] = {
      {"a.csv", DT_UNKNOWN, tarvo::EntryKind::kRegular},   {"sub", DT_UNKNOWN, tarvo::EntryKind::kOther},
      {"link.csv", DT_UNKNOWN, tarvo::EntryKind::kOther},  {"vanished.csv", DT_UNKNOWN, tarvo::EntryKind::kGone},
      {"vanished.csv", DT_REG, tarvo::EntryKind::kRegular}, {"vanished", DT_DIR, tarvo::EntryKind::kOther},
  };
  for (const Case& c : cases) {
    auto kind = tarvo::entry_kind(fd, dir_, c.name, c.type);
    ASSERT_TRUE(kind.has_value()) << c.name << ": " << tarvo::error_report(kind.error());
    EXPECT_EQ(*kind, c.kind) << c.name;
  }
  ::close(fd);
  EXPECT_TRUE(g_lines.empty());
}

// A file whose move failed is not handled again: a later pass only tries the
// move, quietly, until it works; a file changed meanwhile is handled anew.
TEST_F(SwapFile, PendingMovesRetryOnlyTheMove) {
  const fs::path blocker = dir_ / "blocked";
  std::ofstream(blocker) << "a file where the directory should be";
  const fs::path target = blocker / "tarvo_swap";
  const fs::path a = file("a.csv", {}, "rows");
  const fs::path b = file("b.csv", {}, "rows");
  tarvo::PendingMoves pending;
  for (const fs::path& p : {a, b}) {
    auto identity = pelk::identity_at(p);
    ASSERT_TRUE(identity.has_value());
    pending.add(p, *identity, target);
  }
  EXPECT_FALSE(pending.retry(dir_ / "other.csv"));
  g_lines.clear();
  EXPECT_TRUE(pending.retry(a));
  EXPECT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines.front().rfind("DEBUG [tarvo] \"" + a.string() + "\" still cannot be moved: ", 0), 0u) << g_lines.front();

  std::ofstream(b, std::ios::app) << " and more";
  EXPECT_FALSE(pending.retry(b));  // written since: handled anew, and forgotten
  EXPECT_EQ(pending.size(), 1u);

  fs::remove(blocker);
  EXPECT_TRUE(pending.retry(a));
  EXPECT_TRUE(fs::exists(target / "a.csv"));
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(pending.size(), 0u);
  EXPECT_FALSE(pending.retry(a));
}

}  // namespace

namespace {

using WaitingFiles = DirectoryTest;

TEST_F(WaitingFiles, CountsRegularFilesOnlyWithTheOldestAndThoseChangedSince) {
  using std::chrono::seconds;
  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(tarvo::waiting_files(dir_)->count, 0u);
  EXPECT_FALSE(tarvo::waiting_files(dir_)->oldest);
  file("a.csv", seconds(30));
  file("b.csv", seconds(300));
  file(".hidden.part", seconds(9000));
  fs::create_directory(dir_ / "tarvo_swap");
  fs::create_symlink(dir_ / "b.csv", dir_ / "link.csv");
  ::mkfifo((dir_ / "pipe").c_str(), 0644);

  const auto waiting = tarvo::waiting_files(dir_, now - seconds(60));
  ASSERT_TRUE(waiting.has_value());
  EXPECT_EQ(waiting->count, 2u);
  ASSERT_TRUE(waiting->oldest);
  EXPECT_NEAR(std::chrono::duration_cast<seconds>(now - *waiting->oldest).count(), 300, 2);
  EXPECT_EQ(waiting->changed, 2u);  // both written just now, whatever their modification time says
  EXPECT_EQ(tarvo::waiting_files(dir_, now + seconds(60))->changed, 0u);
  EXPECT_FALSE(tarvo::waiting_files(dir_ / "missing").has_value());
}

}  // namespace
