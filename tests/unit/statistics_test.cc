#include "server/statistics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

namespace {

using tarvo::statistics::analyze_later;
using tarvo::statistics::Analyzer;
using tarvo::statistics::pending_analysis;
using tarvo::statistics::UploadsRunning;

bool drained_within(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pending_analysis().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pending_analysis().empty();
}

// The queue without a server: chunks handed over while an Analyzer runs are
// pending until its thread has tried them (here its connection fails), none
// are taken without one, and the destructor ends the thread with chunks
// still queued.
TEST(ThreadedAnalyzer, QueuesOnlyWhileItRuns) {
  EXPECT_FALSE(analyze_later("metric_archive_1"));
  EXPECT_TRUE(pending_analysis().empty());
  {
    std::optional<Analyzer> analyzer(std::in_place, "host=/nonexistent-tarvo-test port=1 connect_timeout=1");
    EXPECT_TRUE(analyze_later("metric_archive_1"));
    EXPECT_TRUE(analyze_later("metric_archive_2"));
    EXPECT_TRUE(drained_within(std::chrono::seconds(20)));
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(analyze_later("metric_archive_x"));
    analyzer.reset();
  }
  EXPECT_TRUE(pending_analysis().empty());
  EXPECT_FALSE(analyze_later("metric_archive_3"));
}

// Chunks queued while passes run wait for the last of them to end.
TEST(ThreadedAnalyzer, WaitsForThePasses) {
  const Analyzer analyzer("host=/nonexistent-tarvo-test port=1 connect_timeout=1");
  {
    std::optional<UploadsRunning> first(std::in_place);
    const UploadsRunning second;
    EXPECT_TRUE(analyze_later("metric_archive_1"));
    first.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(pending_analysis(), std::vector<std::string>{"metric_archive_1"});
  }
  EXPECT_TRUE(drained_within(std::chrono::seconds(20)));
}

}  // namespace
