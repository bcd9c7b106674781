#include "directory/dir_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

class DirectoryLock : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarvo_lock_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  [[nodiscard]] fs::path lock_path() const { return dir_ / "tarvo_swap" / tarvo::kLockFileName; }
  [[nodiscard]] tarvo::directory::CsvDirectory held() const {
    auto dir = tarvo::directory::CsvDirectory::open(dir_);
    EXPECT_TRUE(dir.has_value());
    return std::move(*dir);
  }
  [[nodiscard]] std::string lock_text() const {
    std::ifstream in(lock_path());
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  fs::path dir_;
};

// flock locks belong to the open file, so a second open in the same process
// meets the first one's lock as another daemon would.
TEST_F(DirectoryLock, OneHolderAtATimeNamedByItsProcessId) {
  const auto dir = held();
  {
    auto first = tarvo::DirectoryLock::acquire(dir);
    ASSERT_TRUE(first.has_value()) << tarvo::error_report(first.error());
    EXPECT_EQ(lock_text(), std::to_string(::getpid()) + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(lock_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    auto second = tarvo::DirectoryLock::acquire(held());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(
        tarvo::error_report(second.error()),
        "The CSV directory \"" + dir_.string() + "\" is in use by process " + std::to_string(::getpid()));
  }
  // Released with the first holder; a stale id in the file is overwritten.
  std::ofstream(lock_path()) << "99999999\n";
  auto again = tarvo::DirectoryLock::acquire(dir);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(lock_text(), std::to_string(::getpid()) + "\n");
  EXPECT_TRUE(fs::exists(lock_path()));
}

// Nobody else can create files in "tarvo_swap"; a lock file there that is not
// Tarvo's (or a link) is refused rather than used.
TEST_F(DirectoryLock, RefusesALockFileThatIsNotItsOwn) {
  const auto dir = held();
  fs::create_symlink("/etc/passwd", lock_path());
  auto linked = tarvo::DirectoryLock::acquire(dir);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(tarvo::error_report(linked.error()), "Unable to lock the CSV directory \"" + dir_.string() +
                                                     "\"\nCaused by:\n  -> Too many levels of symbolic links");
  if (::geteuid() != 0) return;
  fs::remove(lock_path());
  std::ofstream(lock_path()) << "1\n";
  ASSERT_EQ(::chown(lock_path().c_str(), 65534, 65534), 0);
  auto foreign = tarvo::DirectoryLock::acquire(dir);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(tarvo::error_report(foreign.error()),
            "Unable to lock the CSV directory \"" + dir_.string() + "\"\nCaused by:\n  -> the lock file \"" +
                lock_path().string() + "\" belongs to user 65534, not to Tarvo's user 0");
}

TEST(LockHolder, ReadsTheProcessIdOrNothing) {
  struct Case {
    std::string_view text;
    pid_t expected;
  };
  const Case cases[] = {{"1234\n", 1234}, {"1234", 1234}, {"", 0},   {"\n", 0},
                        {"12x\n", 0},     {"-5\n", 0},    {"0\n", 0}};
  for (const auto& c : cases) EXPECT_EQ(tarvo::lock_holder(c.text), c.expected) << c.text;
}

}  // namespace
