// Upload groups: which waiting files share one chunk.
#include "upload/handled.h"
#include "upload/pass_uploads.h"

#include <algorithm>
#include <map>

namespace tarvo {

// Turns the waiting files into plain candidates, groups their indexes with the overload below and
// maps each index back to its file. Every entry must already have its plan, which is dereferenced
// unchecked. The returned pointers own nothing and are valid only while the entries of `waiting`
// live.
std::vector<std::vector<Handled*>> upload_groups(const std::vector<std::unique_ptr<Handled>>& waiting,
                                                 std::uint64_t group_rows) {
  std::vector<GroupCandidate> candidates;
  candidates.reserve(waiting.size());
  for (const auto& h : waiting) {
    candidates.push_back({.instance_id = h->plan->instance_id, .range = h->plan->range, .records = h->summary.records});
  }
  std::vector<std::vector<Handled*>> groups;
  for (const std::vector<std::size_t>& group : upload_groups(candidates, group_rows)) {
    groups.emplace_back();
    for (const std::size_t i : group) groups.back().push_back(waiting[i].get());
  }
  return groups;
}

std::vector<std::vector<std::size_t>> upload_groups(std::span<const GroupCandidate> files, std::uint64_t group_rows) {
  const auto groupable = [group_rows](const GroupCandidate& f) {
    // A limit of 0 turns grouping off. A file without a range cannot be placed in time, and one
    // larger than the limit fits no group, so each of these gets a group of its own.
    return group_rows > 0 && f.range && f.records <= group_rows;
  };
  std::map<std::string, std::vector<std::size_t>> by_instance;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (groupable(files[i])) by_instance[files[i].instance_id].push_back(i);
  }
  std::vector<std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!groupable(files[i])) {
      groups.push_back({i});
      continue;
    }
    // All groups of an instance come out at the place of its first groupable file, so a later file
    // can move ahead of other instances' files.
    auto at = by_instance.find(files[i].instance_id);
    if (at == by_instance.end()) continue;  // its instance's groups are out already
    std::vector<std::size_t>& members = at->second;
    // Time order lets one comparison with the group's latest time detect an overlap. Files with
    // the same earliest time keep their waiting order.
    std::stable_sort(members.begin(), members.end(), [&files](std::size_t a, std::size_t b) {
      return files[a].range->earliest < files[b].range->earliest;
    });
    std::uint64_t rows = 0;
    Timestamp latest;
    // With a limit of 100, files covering times 1-5, 6-9 and 10-12 with 40, 50 and 30 records give
    // two groups: the second file joins at 90 rows, the third would make 120 and opens a new
    // group. A file starting exactly at the group's latest time counts as overlapping.
    for (const std::size_t m : members) {
      const TimeRange& range = *files[m].range;
      // Rows that overlap the group's are never joined to it: alone, the file
      // meets the overlap as it would have without groups.
      if (rows == 0 || range.earliest <= latest || rows + files[m].records > group_rows) {
        groups.push_back({});
        rows = 0;
        latest = range.latest;
      }
      groups.back().push_back(m);
      rows += files[m].records;
      latest = std::max(latest, range.latest);
    }
    by_instance.erase(at);
  }
  return groups;
}

}  // namespace tarvo
