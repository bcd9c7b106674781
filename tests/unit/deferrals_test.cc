/*
 * Checks how long a failed file waits before its next attempt, and that attempts are counted per
 * name and file identity.
 */
#include "upload/deferrals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

namespace {

TEST(Deferrals, WaitsDoubleUpToTheLongest) {
  using std::chrono::seconds;
  // From the second attempt on, the wait is 30 seconds doubled each time: the eighth waits 30 * 64
  // = 1,920, and the ninth would be 3,840 but stops at 3,600. The huge attempt number must not
  // overflow the doubling.
  const std::vector<std::pair<unsigned, seconds>> cases = {
      {1, seconds(0)},   {2, seconds(30)},    {3, seconds(60)},     {4, seconds(120)},
      {8, seconds(1920)}, {9, seconds(3600)}, {10, seconds(3600)}, {4'000'000'000u, seconds(3600)},
  };
  for (const auto& [attempt, wait] : cases) EXPECT_EQ(tarvo::Deferrals::wait_after(attempt), wait) << attempt;
}

TEST(Deferrals, AttemptsOfOneUnchangedFile) {
  tarvo::Deferrals deferrals;
  const pelk::FileIdentity first{.device = 1, .inode = 2, .size = 10, .mtime_seconds = 5, .mtime_nanos = 0};
  pelk::FileIdentity changed = first;
  changed.size = 11;
  // Asking for the attempt number does not count as one; only failed() moves it on.
  EXPECT_EQ(deferrals.attempt("a.csv", first), 1u);
  deferrals.failed("a.csv", first, 1);  // tried again by the next pass
  EXPECT_EQ(deferrals.attempt("a.csv", first), 2u);
  EXPECT_EQ(deferrals.attempt("a.csv", changed), 1u);  // a changed file starts afresh
  deferrals.failed("a.csv", first, 2);                 // waits kFirst
  EXPECT_EQ(deferrals.attempt("a.csv", first), std::nullopt);
  EXPECT_EQ(deferrals.attempt("b.csv", first), 1u);
  deferrals.forget("a.csv");
  EXPECT_EQ(deferrals.attempt("a.csv", first), 1u);
}

}  // namespace
