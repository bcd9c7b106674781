/*
 * Checks the text-building and parsing helpers behind loading a chunk, without a server. Inputs
 * are literal strings, timestamps and bounds, and the results are compared as complete strings, so
 * a change of spacing or quoting in a generated statement fails here. Tables of cases drive the
 * checks: EXPECT lets the remaining rows run, while ASSERT guards a dereference and ends the test
 * at the first bad row. The last test moves on to configuration, deriving two copies from one base
 * and one target that changes in between.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "server/chunk.h"
#include "server/ludra_client.h"

namespace {

TEST(DoubleChar, DoublesOnlyTheGivenCharacter) {
  struct Case {
    std::string text;
    char c;
    std::string expected;
  };
  // Only the requested quote is doubled and the other kind passes through: with the single quote
  // chosen, O'Zo"dad' gains two characters and its double quote stays single. Two adjacent quotes
  // become four, so existing pairs are not taken as already escaped.
  const std::vector<Case> cases = {
      {"", '"', ""},           {"plain", '"', "plain"},      {"a\"b", '"', "a\"\"b"},
      {"\"\"", '"', "\"\"\"\""}, {"O'Zodad", '\'', "O''Zodad"}, {"O'Zo\"dad'", '\'', "O''Zo\"dad''"},
  };
  for (const auto& c : cases) EXPECT_EQ(tarvo::double_char(c.text, c.c), c.expected) << c.text;
}

// The exclusive upper bound: one microsecond past the latest time, carried
// into the next second, day and year.
TEST(UpperBoundAfter, OneMicrosecondLater) {
  constexpr std::int64_t kDay = 86'400'000'000;  // microseconds
  // 24 years of 365 days plus the 6 leap days of 2000 to 2020 give 8766 days.
  constexpr std::int64_t k2024 = 8766 * kDay;    // 2024-01-01, in microseconds since 2000-01-01
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {k2024 + 1'200'000, "2024-01-01 00:00:01.200001"},
      {k2024 + 1'000'000, "2024-01-01 00:00:01.000001"},
      {k2024 + 366 * kDay - 1, "2025-01-01 00:00:00"},
      {-10957 * kDay - 1, "1970-01-01 00:00:00"},
      {-1, "2000-01-01 00:00:00"},
  };
  for (const auto& [micros, expected] : cases) {
    auto latest = tarvo::timestamp_from_pg_micros(micros);
    ASSERT_TRUE(latest) << micros;
    // The third case is 2024-12-31 23:59:59.999999; adding one microsecond carries through to
    // 2025-01-01. The expected text has no fraction when the microseconds come out as zero.
    EXPECT_EQ(tarvo::render_timestamp(tarvo::upper_bound_after(*latest)), expected) << micros;
  }
}

TEST(SplitRelationFilepath, DirectoryAndFileNumber) {
  struct Case {
    std::string path;
    std::string directory;
    std::uint32_t number;
  };
  // The number is the last path component, read as an unsigned 32-bit value, so 4294967295 still
  // fits. A leading plus is accepted, a bare name gives an empty directory, and a trailing slash
  // is ignored: base/5/ splits into base and 5.
  const std::vector<Case> cases = {
      {"base/5/700", "base/5", 700},
      {"+7", "", 7},
      {"global/1262", "global", 1262},
      {"pg_tblspc/16385/PG_15_202209061/5/16390", "pg_tblspc/16385/PG_15_202209061/5", 16390},
      {"base/5/4294967295", "base/5", 4294967295u},
      {"base/5/", "base", 5},
  };
  for (const auto& c : cases) {
    auto r = tarvo::split_relation_filepath(c.path);
    ASSERT_TRUE(r.has_value()) << c.path;
    EXPECT_EQ(r->directory, c.directory) << c.path;
    EXPECT_EQ(r->file_number, c.number) << c.path;
  }
}

TEST(SplitRelationFilepath, Failures) {
  struct Case {
    std::string path;
    std::string report;
  };
  // Two kinds of failure are kept apart. A path with no final name, such as one ending in "..", is
  // invalid as a filepath, while a name that is not a number carries the parse error as its cause.
  // 4294967296 is one past the 32-bit maximum.
  const std::vector<Case> cases = {
      {"", "Relation filepath is invalid"},
      {"/", "Relation filepath is invalid"},
      {"base/..", "Relation filepath is invalid"},
      {"base/5/70a", "Unable to parse OID\nCaused by:\n  -> invalid digit found in string"},
      {"base/5/-7", "Unable to parse OID\nCaused by:\n  -> invalid digit found in string"},
      {"base/5/+", "Unable to parse OID\nCaused by:\n  -> invalid digit found in string"},
      {"base/5/ 7", "Unable to parse OID\nCaused by:\n  -> invalid digit found in string"},
      {"base/5/4294967296", "Unable to parse OID\nCaused by:\n  -> number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    auto r = tarvo::split_relation_filepath(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(tarvo::error_report(r.error()), c.report) << c.path;
  }
}

// The chunk's constraint (which lets ATTACH skip its scan) and the ATTACH
// are made of one bound: the ATTACH's lower and upper values are the
// constraint's, whatever the literals hold.
TEST(ChunkStatements, ConstraintAndAttachCarryOneBound) {
  // This function and attach_partition_sql take the table name already quoted, but
  // chunk_bound_constraint takes it bare, because it has to add the _bound suffix inside the
  // quotes.
  EXPECT_EQ(tarvo::time_range_sql("\"metric_archive_7\""),
            "select min(metric_dt), max(metric_dt) from \"metric_archive_7\"");
  // The members are finished SQL literals, quotes included, and are pasted into the statements as
  // they stand.
  const std::vector<tarvo::ChunkBound> bounds = {
      {.instance = "'O''Zodad'", .lower = "'2024-01-31 00:00:00'", .upper = "'2024-02-01 00:00:00.000001'"},
      // Literals holding the separators of both statements.
      {.instance = "E'a,b) AND (\\\\'", .lower = "'1999-12-31 23:59:59.999999'", .upper = "'2000-01-01 00:00:00'"},
  };
  for (const tarvo::ChunkBound& b : bounds) {
    EXPECT_EQ(tarvo::chunk_bound_constraint("metric_archive_7", b),
              "CONSTRAINT \"metric_archive_7_bound\" CHECK (instance_id = " + b.instance + " AND metric_dt >= " +
                  b.lower + " AND metric_dt < " + b.upper + ")");
    EXPECT_EQ(tarvo::attach_partition_sql("\"metric_archive_7\"", b),
              "ALTER TABLE metric_archive ATTACH PARTITION \"metric_archive_7\" FOR VALUES FROM (" + b.instance + "," +
                  b.lower + ") TO (" + b.instance + "," + b.upper + ")");
  }
}

// A chunk's target points a copy of the settings' configuration at the
// chunk, and clears what a previous chunk's large objects left.
TEST(ChunkTarget, ConfigFor) {
  pelk::Config base;
  base.table.name = "settings";
  base.output.oid = 1;
  base.output.lob_oid = 99;
  tarvo::ChunkTarget target{.table = "metric_archive_7", .relation = {.directory = "base/5", .file_number = 700},
                            .toast_oid = 703, .lob_oid = {}, .lob_free_oids = {}};
  // The target has no lob_oid yet, so the 99 in the base must disappear rather than be inherited.
  const pelk::Config plain = target.config_for(base);
  EXPECT_EQ(plain.table.name, "metric_archive_7");
  EXPECT_EQ(plain.output.oid, 700u);
  EXPECT_EQ(plain.output.toast_oid, std::optional<std::uint32_t>(703));
  EXPECT_FALSE(plain.output.lob_oid.has_value());
  EXPECT_EQ(base.table.name, "settings");

  // The same target now has large objects, so the next copy must carry both the OID and the free
  // ranges.
  target.lob_oid = 705;
  target.lob_free_oids = pelk::FreeOidsGenerator{};
  target.lob_free_oids->oids.push_back({.start = 16384, .end = 20000});
  const pelk::Config lob = target.config_for(base);
  EXPECT_EQ(lob.output.lob_oid, std::optional<std::uint32_t>(705));
  ASSERT_TRUE(lob.lob_free_oids_vec.has_value());
  ASSERT_EQ(lob.lob_free_oids_vec->oids.size(), 1u);
  EXPECT_EQ(lob.lob_free_oids_vec->oids.front().start, 16384u);
}

}  // namespace
