/*
 * Exercises the log module through its line formatter and through the installed sink. The
 * formatter is called directly with a fixed time, so whole lines can be compared. The sink tests
 * install it, redirect file descriptor 2 into a temporary file, log, and then read the file back.
 * The sink is shared by the whole process, so the fixture removes it before and after each test,
 * and a test must install it before it logs.
 */
#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using tarvo::log::Level;

// Sends standard error into a temporary file while alive.
class CaptureStderr {
 public:
  // Flushes first so that bytes already buffered reach the old target, not the file. The old
  // descriptor is duplicated before dup2 replaces it, as restore() needs that copy. mkstemp writes
  // the real name into path_, which text() and the destructor then use.
  CaptureStderr() {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    fd_ = ::mkstemp(path_);
    ::dup2(fd_, STDERR_FILENO);
  }
  ~CaptureStderr() {
    restore();
    ::close(fd_);
    ::unlink(path_);
  }
  // Ends the capture as well as reading it: after the first call, standard error goes to its old
  // target again. Opening the file by name gives a read position of its own, so reading starts at
  // the first byte.
  std::string text() {
    restore();
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  // Runs once in effect: saved_ becomes -1, so the destructor does nothing here when text() has
  // already restored the descriptor.
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  char path_[32] = "/tmp/log_test.XXXXXX";
  int fd_ = -1;
  int saved_ = -1;
};

// Every test starts and ends without a sink.
class LogSink : public ::testing::Test {
 protected:
  void SetUp() override { pelk::log::uninstall_for_tests(); }
  void TearDown() override { pelk::log::uninstall_for_tests(); }
};

std::tm fixed_time() {
  // Value-initialization zeroes the fields not set below, such as the weekday and the daylight
  // saving flag.
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 1 must print as 202402.
  t.tm_year = 2024 - 1900;
  t.tm_mon = 1;  // February
  t.tm_mday = 9;
  t.tm_hour = 7;
  t.tm_min = 5;
  t.tm_sec = 3;
  return t;
}

TEST(LogFormat, Lines) {
  struct Case {
    Level level;
    std::string_view target;
    std::string_view message;
    std::string_view expected;
  };
  const Case cases[] = {
      {Level::Debug, "tarvo::config", "Tarvo config path: \"/etc/tarvo/config.yml\"",
       "[20240209_070503][tarvo::config][DEBUG] Tarvo config path: \"/etc/tarvo/config.yml\"\n"},
      {Level::Info, "tarvo", "Processing file \"/x\"", "[20240209_070503][tarvo][INFO] Processing file \"/x\"\n"},
      {Level::Warn, "tarvo", "", "[20240209_070503][tarvo][WARN] \n"},
      {Level::Error, "tarvo", "Terminating with error:\nUnable to read configuration file\n\nCaused by:\n  -> x",
       "[20240209_070503][tarvo][ERROR] Terminating with error:\nUnable to read configuration file\n\n"
       "Caused by:\n  -> x\n"},
      {Level::Trace, "pelk::data_source::csv", "t", "[20240209_070503][pelk::data_source::csv][TRACE] t\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tarvo::log::format_line(fixed_time(), c.level, c.target, c.message), c.expected);
  }
  // A five-digit year widens the date part instead of being cut: 12345, 12, 31 gives 123451231.
  std::tm late = fixed_time();
  late.tm_year = 12345 - 1900;
  late.tm_mon = 11;
  late.tm_mday = 31;
  late.tm_hour = 23;
  late.tm_min = 59;
  late.tm_sec = 60;  // a leap second is printed as it comes
  EXPECT_EQ(tarvo::log::format_line(late, Level::Info, "t", "m"), "[123451231_235960][t][INFO] m\n");
}

TEST_F(LogSink, FilterPassesInfoOrDebugNeverTrace) {
  struct Case {
    bool verbose;
    std::string expected_levels;  // the levels that reach standard error
  };
  for (const Case& c : {Case{false, "ERROR WARN INFO "}, Case{true, "ERROR WARN INFO DEBUG "}}) {
    // The sink of the previous round has to go first, since a second install fails.
    pelk::log::uninstall_for_tests();
    ASSERT_TRUE(tarvo::log::install(c.verbose).has_value());
    CaptureStderr capture;
    for (Level l : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
      // The message is the level's own name, so the two groups of the regex below must be equal on
      // every line.
      pelk::log::logf(l, "tarvo", "{}", pelk::log::level_name(l));
    }
    std::string seen;
    const std::regex line_re(R"(\[\d{8}_\d{6}\]\[tarvo\]\[([A-Z]+)\] ([A-Z]+)\n)");
    const std::string text = capture.text();
    for (std::sregex_iterator it(text.begin(), text.end(), line_re), end; it != end; ++it) {
      EXPECT_EQ((*it)[1], (*it)[2]);
      seen += (*it)[1].str() + " ";
    }
    EXPECT_EQ(seen, c.expected_levels) << text;
  }
}

TEST_F(LogSink, SecondInstallFailsWithLogInit) {
  ASSERT_TRUE(tarvo::log::install(false).has_value());
  const auto again = tarvo::log::install(true);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is<tarvo::err::LogInit>());
  EXPECT_EQ(again.error().message(), "Failed to initialize log");
  EXPECT_NE(again.error().cause(), nullptr);
  // Debug would be enabled here if the failed verbose install had changed the filter.
  EXPECT_FALSE(pelk::log::enabled(Level::Debug));  // the first installation stands
}

TEST_F(LogSink, TimestampIsLocalTimeOfTheTzSetting) {
  const char* old = std::getenv("TZ");
  // Copied because the setenv call below may invalidate the pointer that getenv returned.
  const std::string saved = old != nullptr ? old : "";
  // A zone 14 hours east of UTC, given in POSIX form so no zone files are needed.
  ::setenv("TZ", "<+14>-14", 1);
  ASSERT_TRUE(tarvo::log::install(false).has_value());
  // The clock may move to the next second during the write, so a line stamped with the second
  // before or after it is accepted.
  const std::time_t before = std::time(nullptr);
  std::string text;
  {
    CaptureStderr capture;
    pelk::log::write(Level::Info, "tarvo", "tick");
    text = capture.text();
  }
  const std::time_t after = std::time(nullptr);
  // An unset TZ and an empty one mean different things, so the variable is removed again if it was
  // not there.
  if (old != nullptr) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  // Works out the zone's wall time without using TZ: 14 * 3600 = 50400 seconds are added and the
  // result is broken down as UTC.
  auto expected = [](std::time_t t) {
    t += 14 * 3600;
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    return tarvo::log::format_line(utc, Level::Info, "tarvo", "tick");
  };
  EXPECT_TRUE(text == expected(before) || text == expected(after)) << text;
}

// Lines written by many threads at once arrive whole and in one piece each.
using ThreadedLogSink = LogSink;
TEST_F(ThreadedLogSink, LinesNeverInterleave) {
  ASSERT_TRUE(tarvo::log::install(false).has_value());
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  const std::string payload(3000, 'x');  // long lines make torn writes likely if unguarded
  std::string text;
  {
    CaptureStderr capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &payload] {
        for (int i = 0; i < kLines; ++i) pelk::log::logf(Level::Info, "tarvo", "{}:{}:{}", t, i, payload);
      });
    }
    // All writers must finish before text() takes the redirection away, or late lines would miss
    // the file.
    for (auto& th : threads) th.join();
    text = capture.text();
  }
  // Each line: a 17-byte timestamp, the fixed prefix, "<thread>:<line>:", the payload.
  const std::regex head_re(R"(\[\d{8}_\d{6}\]\[tarvo\]\[INFO\] \d+:\d+:)");
  std::istringstream in(text);
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    // A line shorter than the payload gets 0, which avoids unsigned wraparound. Its head is then
    // empty and cannot match head_re, so it is reported as torn.
    const auto payload_at = line.size() >= payload.size() ? line.size() - payload.size() : 0;
    ASSERT_TRUE(std::regex_match(line.substr(0, payload_at), head_re) && line.substr(payload_at) == payload)
        << "torn line " << count << ": " << line.substr(0, 80);
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
