/*
 * Checks how upload_groups splits the files of a pass into groups, each a list of indexes into the
 * input. A group holds files of one instance whose time ranges don't overlap, in time order, with
 * at most group_rows records unless a single file exceeds that by itself.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "upload/pass_uploads.h"

namespace {

// A file of `instance` whose rows lie from second `from` to second `to`
// (nullopt: no range known before its load) with `records` records.
tarvo::GroupCandidate file(std::string instance, std::optional<std::pair<int, int>> seconds, std::uint64_t records) {
  // Ranges include both ends, so files meeting at second 9 already overlap.
  tarvo::GroupCandidate c{.instance_id = std::move(instance), .range = std::nullopt, .records = records};
  if (seconds) {
    c.range = tarvo::TimeRange{.earliest = {.seconds = seconds->first, .nanos = 0},
                               .latest = {.seconds = seconds->second, .nanos = 0}};
  }
  return c;
}

// Adding records shows the cap: 40 + 40 = 80 fits in 100 and a third 40 would make 120, while 60 +
// 40 fits exactly. A file of 101 records stands alone without closing the group around it, so
// files 0 and 2 still join.
TEST(UploadGroups, FilesToGroups) {
  using Groups = std::vector<std::vector<std::size_t>>;
  struct Case {
    std::string what;
    std::vector<tarvo::GroupCandidate> files;
    // Zero turns grouping off, and each file becomes its own group.
    std::uint64_t group_rows;
    Groups expected;
  };
  const std::vector<Case> cases = {
      {"no grouping", {file("a", {{0, 9}}, 1), file("a", {{10, 19}}, 1)}, 0, {{0}, {1}}},
      {"one instance in time order, whatever the pass's order",
       {file("a", {{20, 29}}, 1), file("a", {{0, 9}}, 1), file("a", {{10, 19}}, 1)}, 100, {{1, 2, 0}}},
      {"instances apart, in the order the pass came to them",
       {file("b", {{0, 9}}, 1), file("a", {{0, 9}}, 1), file("b", {{10, 19}}, 1)}, 100, {{0, 2}, {1}}},
      {"an overlap starts a group of its own",
       {file("a", {{0, 9}}, 1), file("a", {{5, 14}}, 1), file("a", {{20, 29}}, 1)}, 100, {{0}, {1, 2}}},
      {"touching ranges overlap", {file("a", {{0, 9}}, 1), file("a", {{9, 19}}, 1)}, 100, {{0}, {1}}},
      {"the row cap cuts the group",
       {file("a", {{0, 9}}, 40), file("a", {{10, 19}}, 40), file("a", {{20, 29}}, 40)}, 100, {{0, 1}, {2}}},
      {"exactly the cap fits", {file("a", {{0, 9}}, 60), file("a", {{10, 19}}, 40)}, 100, {{0, 1}}},
      {"a file over the cap alone, in its place",
       {file("a", {{0, 9}}, 1), file("a", {{10, 19}}, 101), file("a", {{20, 29}}, 1)}, 100, {{0, 2}, {1}}},
      {"a file without a range alone",
       {file("a", std::nullopt, 1), file("a", {{0, 9}}, 1), file("a", {{10, 19}}, 1)}, 100, {{0}, {1, 2}}},
  };
  // EXPECT lets the remaining rows run after a mismatch, with c.what naming the one that failed.
  for (const Case& c : cases) EXPECT_EQ(tarvo::upload_groups(c.files, c.group_rows), c.expected) << c.what;
}

}  // namespace
