#include "dir_lock.h"

#include <gtest/gtest.h>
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
  [[nodiscard]] std::string lock_text() const {
    std::ifstream in(dir_ / tarvo::kLockFileName);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  fs::path dir_;
};

// flock locks belong to the open file, so a second open in the same process
// meets the first one's lock as another daemon would.
TEST_F(DirectoryLock, OneHolderAtATimeNamedByItsProcessId) {
  {
    auto first = tarvo::DirectoryLock::acquire(dir_);
    ASSERT_TRUE(first.has_value()) << tarvo::error_report(first.error());
    EXPECT_EQ(lock_text(), std::to_string(::getpid()) + "\n");
    auto second = tarvo::DirectoryLock::acquire(dir_);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(
        tarvo::error_report(second.error()),
        "The CSV directory \"" + dir_.string() + "\" is in use by process " + std::to_string(::getpid()));
  }
  // Released with the first holder; a stale id in the file is overwritten.
  std::ofstream(dir_ / tarvo::kLockFileName) << "99999999\n";
  auto again = tarvo::DirectoryLock::acquire(dir_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(lock_text(), std::to_string(::getpid()) + "\n");
  EXPECT_TRUE(fs::exists(dir_ / tarvo::kLockFileName));
}

TEST_F(DirectoryLock, MissingDirectory) {
  auto lock = tarvo::DirectoryLock::acquire(dir_ / "absent");
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(tarvo::error_report(lock.error()), "Unable to lock the CSV directory \"" +
                                                   (dir_ / "absent").string() +
                                                   "\"\nCaused by:\n  -> No such file or directory");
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
