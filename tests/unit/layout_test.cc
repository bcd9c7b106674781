// The rooms of src/ and the direction of their includes: app -> upload,
// compact -> directory, server -> base -> pelk. A room includes its own
// headers and those of rooms below it, never one beside it (upload and
// compact, directory and server) or above it; Pelk includes no room at all.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Height of each room; "tarvo/" is the generated version header, "pelk/" the
// library's public headers.
const std::map<std::string, int> kHeight = {
    {"app", 4}, {"upload", 3}, {"compact", 3}, {"directory", 2}, {"server", 2}, {"base", 1}, {"tarvo", 0}, {"pelk", 0},
};

// Whether a file of room `from` may include a header of room `to`.
bool may_include(const std::string& from, const std::string& to) {
  if (from == to) return true;
  const auto f = kHeight.find(from);
  const auto t = kHeight.find(to);
  if (f == kHeight.end() || t == kHeight.end()) return false;
  return t->second < f->second;
}

// The room a quoted include names ("server/fault.h" -> "server"), if any.
std::optional<std::string> room_of(const std::string& include) {
  const auto slash = include.find('/');
  if (slash == std::string::npos) return std::nullopt;
  return include.substr(0, slash);
}

// "src/compact/compact.cc -> upload/upload.h" for every include of a source
// file under `dir` (relative to the tree's root) that runs against the rule.
// `room` fixes the including room (Pelk's files); otherwise it is the first
// folder under `dir`.
std::set<std::string> violations(const fs::path& root, const std::string& dir,
                                  const std::optional<std::string>& room = std::nullopt) {
  static const std::regex kInclude(R"(^\s*#\s*include\s+"([^"]+)\")");
  std::set<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root / dir)) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".h" && ext != ".cc")) continue;
    const fs::path relative = fs::relative(entry.path(), root);
    const std::string from = room ? *room : fs::relative(entry.path(), root / dir).begin()->string();
    std::ifstream in(entry.path());
    std::smatch match;
    for (std::string line; std::getline(in, line);) {
      if (!std::regex_search(line, match, kInclude)) continue;
      const std::string include = match[1];
      const std::optional<std::string> to = room_of(include);
      if (!to || kHeight.count(*to) == 0) continue;  // a file beside it, or none of the rooms
      if (!may_include(from, *to)) found.insert(relative.string() + " -> " + include);
    }
  }
  return found;
}

TEST(Layout, TheRuleItself) {
  struct Case {
    std::string from;
    std::string to;
    bool allowed;
  };
  const Case cases[] = {
      {"app", "upload", true},       {"app", "compact", true},     {"upload", "directory", true},
      {"compact", "server", true},   {"server", "base", true},     {"base", "pelk", true},
      {"directory", "directory", true}, {"app", "pelk", true},
      {"upload", "compact", false},  {"compact", "upload", false}, {"directory", "server", false},
      {"server", "directory", false}, {"server", "upload", false}, {"base", "server", false},
      {"pelk", "base", false},       {"upload", "app", false},
  };
  for (const Case& c : cases) EXPECT_EQ(may_include(c.from, c.to), c.allowed) << c.from << " -> " << c.to;
}

// Includes that run against the rule today, each to be mended where the
// chunk's vocabulary moves to server/chunk: compaction uses the upload's
// chunk steps, and the schema collects the ledgers' statements from the
// rooms that own them. Nothing may be added here; a mended one is taken
// out (the test says so).
const std::set<std::string> kKnownViolations = {
    "src/compact/compact.cc -> upload/upload.h",
    // double_char, until the chunk's vocabulary moves into server/.
    "src/server/archive_columns.cc -> upload/upload.h",
    "src/server/schema.cc -> compact/compact.h",
    "src/server/schema.cc -> upload/upload.h",
};

TEST(Layout, IncludesRunDownward) {
  const fs::path root = TARVO_SOURCE_DIR;
  std::set<std::string> found = violations(root, "src");
  for (const std::string& v : violations(root, "pelk/src", "pelk")) found.insert(v);
  for (const std::string& v : violations(root, "pelk/include", "pelk")) found.insert(v);
  for (const std::string& v : found) {
    EXPECT_TRUE(kKnownViolations.count(v)) << "an include runs upward or sideways: " << v;
  }
  for (const std::string& v : kKnownViolations) {
    EXPECT_TRUE(found.count(v)) << "mended, take it off kKnownViolations: " << v;
  }
}

}  // namespace
