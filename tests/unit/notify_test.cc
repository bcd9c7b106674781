#include "base/notify.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "notify_socket.h"

namespace {

TEST(NotifyStatus, Text) {
  using tarvo::notify::Status;
  struct Case {
    Status status;
    std::string expected;
  };
  const Case cases[] = {
      {Status{}, "0 files (0 rows) uploaded; server: not connected yet"},
      {Status{.files = 2, .rows = 3400, .last_file = "b.csv", .connection = "idle"},
       "2 files (3400 rows) uploaded, last \"b.csv\"; server: idle"},
      {Status{
           .files = 2, .rows = 3400, .last_file = "b.csv", .in_hand = "c\"d.csv", .connection = "connected"},
       "Uploading \"c\\\"d.csv\"; 2 files (3400 rows) uploaded, last \"b.csv\"; server: connected"},
  };
  for (const auto& c : cases) EXPECT_EQ(tarvo::notify::status_text(c.status), c.expected);
}

// The test's stand-in for the service manager, named by NOTIFY_SOCKET while
// it lives.
class NotifySocket : public test_support::NotifySocket {
 public:
  NotifySocket() : test_support::NotifySocket("/tmp/tarvo_notify_" + std::to_string(::getpid())) {
    EXPECT_TRUE(bound());
    ::setenv("NOTIFY_SOCKET", path().c_str(), 1);
  }
  ~NotifySocket() { ::unsetenv("NOTIFY_SOCKET"); }
};

using namespace std::chrono_literals;

TEST(Notify, ReadyStatusAndFilesInHand) {
  NotifySocket socket;
  tarvo::notify::ready();
  const auto ready = socket.next(5s);
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->rfind("READY=1\nSTATUS=", 0), 0u) << *ready;
  { tarvo::notify::FileInHand file(std::filesystem::path("/spool/a.csv")); }
  EXPECT_NE(socket.next(5s).value_or("").find("Uploading \"a.csv\""), std::string::npos);
  EXPECT_NE(socket.next(5s).value_or("").find("STATUS=0 files (0 rows) uploaded;"), std::string::npos);
  tarvo::notify::file_uploaded(std::filesystem::path("/spool/a.csv"), 7);
  EXPECT_NE(socket.next(5s).value_or("").find("1 files (7 rows) uploaded, last \"a.csv\""), std::string::npos);
  // Off the main thread (an extra lane) it counts nothing: the pass counts
  // the lanes' files where it collects them.
  std::thread([] { tarvo::notify::file_uploaded(std::filesystem::path("c.csv"), 5); }).join();
  { tarvo::notify::FileInHand failed(std::filesystem::path("b.csv")); }
  (void)socket.next(5s);
  EXPECT_NE(socket.next(5s).value_or("").find("1 files (7 rows) uploaded, last \"a.csv\""), std::string::npos);
}

// Pings while the main thread beats; withheld once it has been silent for a
// whole interval.
TEST(ThreadedNotify, WatchdogFollowsTheHeartbeat) {
  NotifySocket socket;
  ::setenv("WATCHDOG_USEC", "1000000", 1);
  ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
  {
    const tarvo::notify::Watchdog watchdog;
    ASSERT_TRUE(watchdog.enabled());
    EXPECT_EQ(socket.next(5s), "WATCHDOG=1");
    // No heartbeat from here on: after at most one interval the pings stop.
    while (socket.next(1500ms)) {
    }
    EXPECT_EQ(socket.next(1200ms), std::nullopt);
    tarvo::notify::heartbeat();
    EXPECT_EQ(socket.next(2s), "WATCHDOG=1");
  }
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
  EXPECT_FALSE(tarvo::notify::Watchdog().enabled());
}

}  // namespace
