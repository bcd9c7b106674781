/*
 * Runs the CSV directory against a real temporary tree: opening it creates or checks the
 * tarvo_swap and tarvo_error subdirectories, files are opened by name, and finished ones are moved
 * into one of the two. The fixture gives each of its tests a new tree and collects log lines in
 * the shared g_lines, which some tests compare in full. Several tests open the directory first and
 * then change the tree behind it, because the handle must keep to the directories and file
 * identities it already holds. Name shortening and the removal of old files are tested by direct
 * calls.
 */
#include "directory/csv_directory.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "pelk/log.h"
#include "directory/swap_retention.h"
#include "upload/pending_moves.h"

namespace {

namespace fs = std::filesystem;
using tarvo::directory::CsvDirectory;
using tarvo::directory::Moved;
using tarvo::directory::OpenFailure;
using tarvo::directory::Target;
using test_support::capture;
using test_support::g_lines;

// Gives each test its own empty directory and an empty log. Tests set up the tree through `dir_`
// and call held() at the point where the directory is to be opened, which may be before or after
// files are put there.
class CsvDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The captured lines are shared by all tests, so those of an earlier one must go before lines
    // are counted or compared.
    g_lines.clear();
    // Debug level is needed because a move into tarvo_swap announces itself with a DEBUG line.
    ASSERT_TRUE(pelk::log::install(&capture, pelk::log::Level::Debug));
    // mkdtemp writes the unique name over the Xs, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tarvo_dir_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    pelk::log::uninstall_for_tests();
    fs::remove_all(dir_);
  }
  // Creates the file or cuts an existing one to the new content. The temporary stream closes at
  // the end of its statement, so the bytes are written before the path is returned.
  fs::path file(const std::string& name, const std::string& content = "x") const {
    std::ofstream(dir_ / name, std::ios::binary) << content;
    return dir_ / name;
  }
  // Returns an empty string for a file that cannot be opened, so comparing with non-empty content
  // also proves that the file exists.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Uses EXPECT because ASSERT cannot return from a function with a result. The message with
  // dir.error() is evaluated only when the expectation fails.
  CsvDirectory held() const {
    auto dir = CsvDirectory::open(dir_);
    EXPECT_TRUE(dir.has_value()) << tarvo::error_report(dir.error());
    return std::move(*dir);
  }
  fs::path dir_;
};

TEST_F(CsvDirectoryTest, CreatesItsSubdirectoriesAsItsOwn) {
  // A setgid CSV directory shared with producers: the group must not reach in.
  ASSERT_EQ(::chmod(dir_.c_str(), 02777), 0);
  if (::geteuid() == 0) {
    // Only root may give the directory to group 65534. With the setgid bit, new subdirectories
    // would inherit that group, which the st_gid check below then catches. A user id of -1 leaves
    // the owner as it is.
    ASSERT_EQ(::chown(dir_.c_str(), static_cast<uid_t>(-1), 65534), 0);
  }
  auto dir = held();
  for (const char* name : {"tarvo_swap", "tarvo_error"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / name).c_str(), &st), 0);
    // The mask 07777 includes the setgid bit, so a subdirectory that inherited it would show 02750
    // and fail.
    EXPECT_EQ(st.st_mode & 07777, 0750u) << name;
    EXPECT_EQ(st.st_uid, ::geteuid()) << name;
    EXPECT_EQ(st.st_gid, ::getegid()) << name;
  }
  EXPECT_TRUE(CsvDirectory::open(dir_).has_value());  // what exists and is Tarvo's is taken as it is
}

TEST_F(CsvDirectoryTest, RefusesSubdirectoriesThatAreNotItsOwn) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string reason;
  };
  // The target of the symbolic link case. It has to be empty at the end, which shows that nothing
  // was created through the link.
  const fs::path elsewhere = dir_ / ".elsewhere";
  fs::create_directory(elsewhere);
  const std::vector<Case> cases = {
      {"link", [&](const fs::path& p) { fs::create_directory_symlink(elsewhere, p); },
       "it is a symbolic link"},
      {"file", [](const fs::path& p) { std::ofstream(p) << "x"; }, "it is not a directory"},
      {"writable",
       [](const fs::path& p) {
         // The mode given at creation is cut by the umask, so chmod sets the exact 0777 that the
         // message is expected to print.
         fs::create_directory(p);
         ::chmod(p.c_str(), 0777);
       },
       "it may be written by group or others (mode 0777)"},
      {"foreign",
       [](const fs::path& p) {
         // The mode is an acceptable 0750, so the foreign owner is the only reason left to refuse
         // the directory.
         fs::create_directory(p);
         ::chmod(p.c_str(), 0750);
         if (::chown(p.c_str(), 65534, 65534) != 0) return;
       },
       fmt::format("it belongs to user 65534, not to Tarvo's user {}", ::geteuid())},
  };
  for (const Case& c : cases) {
    if (std::string(c.what) == "foreign" && ::geteuid() != 0) continue;  // needs chown
    for (const char* name : {"tarvo_swap", "tarvo_error"}) {
      // Both are removed each time, because an earlier round leaves its bad entry, and opening may
      // have created the other subdirectory. For a link, remove_all deletes the link and not its
      // target, so `elsewhere` survives.
      fs::remove_all(dir_ / "tarvo_swap");
      fs::remove_all(dir_ / "tarvo_error");
      c.make(dir_ / name);
      auto dir = CsvDirectory::open(dir_);
      ASSERT_FALSE(dir.has_value()) << c.what << " " << name;
      EXPECT_EQ(tarvo::error_report(dir.error()),
                "The directory \"" + (dir_ / name).string() + "\" cannot be used: " + c.reason)
          << c.what;
    }
  }
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(CsvDirectoryTest, OpensOnlyRegularFilesNeverThroughALinkNorBlocking) {
  file("a.csv", "rows");
  fs::create_symlink(dir_ / "a.csv", dir_ / "link.csv");
  // Opening a FIFO for reading normally waits for a writer, and there is none here: an open that
  // blocks would hang this test.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.csv").c_str(), 0600), 0);
  fs::create_directory(dir_ / "sub.csv");
  auto dir = held();
  struct Case {
    const char* name;
    std::optional<OpenFailure::Kind> failure;
  };
  // "link.csv" points to the readable "a.csv", so its kNotAFile is about the link itself and not
  // about what it leads to.
  const Case cases[] = {{"a.csv", std::nullopt},
                        {"link.csv", OpenFailure::Kind::kNotAFile},
                        {"fifo.csv", OpenFailure::Kind::kNotAFile},
                        {"sub.csv", OpenFailure::Kind::kNotAFile},
                        {"gone.csv", OpenFailure::Kind::kGone}};
  for (const Case& c : cases) {
    auto opened = dir.open_file(c.name);
    EXPECT_EQ(opened.has_value(), !c.failure) << c.name;
    // The error is read only where there is one. If success and failure do not match the case, the
    // expectation above has already reported it.
    if (!opened && c.failure) {
      EXPECT_EQ(opened.error().kind, *c.failure) << c.name;
    }
    if (opened) {
      EXPECT_EQ(opened->path(), dir_ / c.name);
    }
  }
}

TEST_F(CsvDirectoryTest, MovesKeepEveryFileOfTheSameName) {
  auto dir = held();
  const fs::path swap = dir_ / "tarvo_swap";
  // Each round creates "a.csv" anew, since the move before took it away. The first keeps its plain
  // name in tarvo_swap and later ones get ".1" and ".2", so no earlier file is overwritten.
  for (const char* content : {"first", "second", "third"}) {
    file("a.csv", content);
    EXPECT_EQ(tarvo::move_out(dir, "a.csv", Target::kSwap, std::nullopt), Moved::kMoved);
  }
  EXPECT_EQ(read(swap / "a.csv"), "first");
  EXPECT_EQ(read(swap / "a.csv.1"), "second");
  EXPECT_EQ(read(swap / "a.csv.2"), "third");
  EXPECT_FALSE(fs::exists(dir_ / "a.csv"));

  // The quote in the name shows that log lines escape names: it appears as \" in the expected
  // text.
  file("b\".csv");
  EXPECT_EQ(tarvo::move_out(dir, "b\".csv", Target::kError, std::nullopt), Moved::kMoved);
  EXPECT_TRUE(fs::exists(dir_ / "tarvo_error" / "b\".csv"));
  // A file that is not there gives kGone, yet the attempt is still logged, because that line is
  // written before the outcome is known.
  EXPECT_EQ(tarvo::move_out(dir, "missing.csv", Target::kError, std::nullopt), Moved::kGone);
  const std::string swap_text = fmt::format("\"{}\"", swap.string());
  const std::string error_text = fmt::format("\"{}\"", (dir_ / "tarvo_error").string());
  const std::string trying =
      "DEBUG [tarvo] Trying to swap away a processed file: `\"a.csv\"` to dir `" + swap_text + "`";
  const auto kept = [&](const char* as) {
    return "WARN [tarvo] \"a.csv\" is already in " + swap_text + ": kept both, this one as \"" + as + "\"";
  };
  // Compares the whole log in order. The warning about a kept duplicate comes after its own move's
  // line, and the first move has none. Moves to tarvo_swap are logged at DEBUG, those to
  // tarvo_error at ERROR.
  EXPECT_EQ(
      g_lines,
      (std::vector<std::string>{
          trying,
          trying,
          kept("a.csv.1"),
          trying,
          kept("a.csv.2"),
          "ERROR [tarvo] Trying to swap away a faulty file: `\"b\\\".csv\"` to dir `" + error_text + "`",
          "ERROR [tarvo] Trying to swap away a faulty file: `\"missing.csv\"` to dir `" + error_text + "`",
      }));
}

TEST(SuffixedName, CutShortSoTheSuffixFits) {
  struct Case {
    std::string name;
    unsigned n;
    std::size_t max;
    std::string expected;
  };
  const std::string long_name(255, 'a');
  // The suffix takes its bytes from the end of the name: 253 + 2 and 252 + 3 both give 255. With a
  // limit of 6, ".1" leaves 4 bytes, which would end inside the multi-byte character, so the whole
  // character goes. With 7 it leaves 5, enough for "ab" and all 3 bytes of the "€", and only the
  // "d" is lost.
  const Case cases[] = {
      {"a.csv", 0, 255, "a.csv"},
      {"a.csv", 1, 255, "a.csv.1"},
      {long_name, 0, 255, long_name},
      {long_name, 1, 255, std::string(253, 'a') + ".1"},
      {long_name, 12, 255, std::string(252, 'a') + ".12"},
      {"abc\xC3\xA9", 1, 6, "abc.1"},  // never half of "é"
      {"ab\xE2\x82\xAC"
       "d",
       1, 6, "ab.1"},  // nor of "€"
      {"ab\xE2\x82\xAC"
       "d",
       1, 7, "ab\xE2\x82\xAC.1"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tarvo::directory::suffixed_name(c.name, c.n, c.max), c.expected) << c.name;
}

TEST_F(CsvDirectoryTest, CollidingLongNamesAreMovedUnderAShortenedName) {
  auto dir = held();
  // 255 bytes is the usual limit for a file name on Linux, so simply adding ".1" would make a name
  // the file system refuses.
  const std::string name(255, 'n');
  file(name, "first");
  ASSERT_EQ(dir.move(name, Target::kSwap, std::nullopt), Moved::kMoved);
  file(name, "second");
  std::string used;
  // The last argument receives the name the file was actually given, which here is not the one
  // asked for.
  ASSERT_EQ(dir.move(name, Target::kSwap, std::nullopt, &used), Moved::kMoved);
  EXPECT_EQ(used, std::string(253, 'n') + ".1");
  EXPECT_EQ(read(dir_ / "tarvo_swap" / used), "second");
}

// A file renamed over the name after its last look is not filed away unread:
// the move is checked on the moved file and undone.
TEST_F(CsvDirectoryTest, AMoveIsProvenOnTheMovedFile) {
  auto dir = held();
  file("a.csv", "read");
  // Taken before the replacement, as a reader would do when it opens the file; the move below
  // compares against it.
  auto read_identity = dir.identity("a.csv");
  ASSERT_TRUE(read_identity.has_value());
  // Written under another name and renamed over "a.csv", so the name now leads to a different
  // file. Writing to "a.csv" directly would have changed the same file in place.
  file(".new", "never read");
  fs::rename(dir_ / ".new", dir_ / "a.csv");
  EXPECT_EQ(dir.move("a.csv", Target::kSwap, *read_identity), Moved::kReplaced);
  EXPECT_EQ(read(dir_ / "a.csv"), "never read");
  EXPECT_TRUE(fs::is_empty(dir_ / "tarvo_swap"));
}

// A file written to after it was read and moved into tarvo_swap is named
// once, at the next look, with the bytes that were not read; a file moved
// unread, one moved into tarvo_error and one that did not grow are not.
TEST_F(CsvDirectoryTest, FilesGrownAfterTheirMoveAreNamedOnce) {
  auto dir = held();
  for (const char* name : {"grown.csv", "same.csv", "faulty.csv", "unread.csv"}) file(name, "12345");
  // Hides the fixture's read() within this test: it returns the file's identity at this moment,
  // which stands for having read the file up to its present size.
  const auto read = [&](const char* name) { return std::optional(dir.identity(name).value()); };
  ASSERT_EQ(dir.move("grown.csv", Target::kSwap, read("grown.csv")), Moved::kMoved);
  ASSERT_EQ(dir.move("same.csv", Target::kSwap, read("same.csv")), Moved::kMoved);
  ASSERT_EQ(dir.move("faulty.csv", Target::kError, read("faulty.csv")), Moved::kMoved);
  ASSERT_EQ(dir.move("unread.csv", Target::kSwap, std::nullopt), Moved::kMoved);
  // Appends 3 bytes to the moved files in place. "same.csv" is left out as the one that was read
  // and did not grow.
  for (const char* moved : {"tarvo_swap/grown.csv", "tarvo_error/faulty.csv", "tarvo_swap/unread.csv"}) {
    std::ofstream(dir_ / moved, std::ios::binary | std::ios::app) << "678";
  }
  const auto grown = dir.appended_since_moved();
  ASSERT_EQ(grown.size(), 1u);
  EXPECT_EQ(grown[0].path, dir_ / "tarvo_swap" / "grown.csv");
  // The size is now 8 and was 5 when the identity was taken, which leaves 3 bytes unread.
  EXPECT_EQ(grown[0].bytes, 3u);
  EXPECT_TRUE(dir.appended_since_moved().empty());
}

// Someone renames "tarvo_swap" away and puts a link in its place: moves still
// go into the directory held open, and one line says so.
TEST_F(CsvDirectoryTest, MovesGoToTheHeldDirectoriesWhateverTheirNamesBecome) {
  // Has to come before the renames: the handle then holds the original tarvo_swap open, and a
  // rename changes its name but not the directory itself.
  auto dir = held();
  const fs::path outside = dir_ / ".outside";
  fs::create_directory(outside);
  fs::rename(dir_ / "tarvo_swap", dir_ / ".renamed");
  fs::create_directory_symlink(outside, dir_ / "tarvo_swap");
  file("a.csv");
  // Called twice to show that the changed name is reported once and not at every check.
  dir.check_names();
  dir.check_names();
  EXPECT_EQ(dir.move("a.csv", Target::kSwap, std::nullopt), Moved::kMoved);
  EXPECT_TRUE(fs::exists(dir_ / ".renamed" / "a.csv"));
  EXPECT_TRUE(fs::is_empty(outside));
  // The single line also shows that dir.move() itself logs nothing here; the lines about attempts
  // seen in other tests come with tarvo::move_out.
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0],
            "WARN [tarvo] \"" + (dir_ / "tarvo_swap").string() +
                "\" no longer names the directory Tarvo created there (someone renamed or replaced it): "
                "files still go to the directory held open since the start, wherever it is now");
}

// Retention counts from the move into the directory (the change time, which
// a rename sets), whatever modification time a producer gave the file.
TEST_F(CsvDirectoryTest, SwapRetentionCountsFromTheMoveNotTheProducersTime) {
  struct Dated {
    const char* name;
    std::time_t mtime;
  };
  const Dated files[] = {{"back-dated.csv", 946684800 /* 2000-01-01 */},
                         {"future-dated.csv", 4102444800 /* 2100-01-01 */},
                         {"now.csv", std::time(nullptr)}};
  for (const Dated& f : files) {
    // Sets access and modification time alike. The change time cannot be set this way: the call
    // itself moves it to now, just as a rename into the directory would.
    const struct timespec times[2] = {{.tv_sec = f.mtime, .tv_nsec = 0}, {.tv_sec = f.mtime, .tv_nsec = 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file(f.name).c_str(), times, 0), 0) << f.name;
  }
  fs::create_directory(dir_ / "sub");
  // Points to "now.csv", which is removed below. The link then leads nowhere, so the check at the
  // end asks whether it is a symlink, as fs::exists would follow it and say no.
  fs::create_symlink(dir_ / "now.csv", dir_ / "link.csv");
  file(".hidden");
  const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  // Moved just now: a minute's retention keeps them all, the back-dated one too.
  auto removed = tarvo::directory::remove_older_than(fd, std::chrono::minutes(1));
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, 0u);
  // Once their change time has passed, no retention keeps them, the one
  // dated 2100 neither; what is not a regular file, or is hidden, stays.
  ::sleep(1);
  // With zero minutes the cutoff is the present moment, and the second of sleep puts every change
  // time before it.
  removed = tarvo::directory::remove_older_than(fd, std::chrono::minutes(0));
  ::close(fd);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, 3u);
  for (const Dated& f : files) EXPECT_FALSE(fs::exists(dir_ / f.name)) << f.name;
  EXPECT_TRUE(fs::is_directory(dir_ / "sub"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.csv"));
  EXPECT_TRUE(fs::exists(dir_ / ".hidden"));
}

}  // namespace
