#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "server/ludra_client.h"
#include "upload/upload.h"

namespace {

using namespace std::chrono;
using tarvo::Timestamp;

TEST(DoubleChar, DoublesOnlyTheGivenCharacter) {
  struct Case {
    std::string text;
    char c;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", '"', ""},           {"plain", '"', "plain"},      {"a\"b", '"', "a\"\"b"},
      {"\"\"", '"', "\"\"\"\""}, {"O'Zodad", '\'', "O''Zodad"}, {"O'Zo\"dad'", '\'', "O''Zo\"dad''"},
  };
  for (const auto& c : cases) EXPECT_EQ(tarvo::double_char(c.text, c.c), c.expected) << c.text;
}

Timestamp at(year_month_day date, std::int64_t seconds_of_day, std::uint32_t nanos = 0) {
  return Timestamp{.seconds = sys_days(date).time_since_epoch().count() * 86400 + seconds_of_day, .nanos = nanos};
}

// The exclusive upper bound: one microsecond past the latest time, carried
// into the next second, day and year.
TEST(UpperBoundAfter, OneMicrosecondLater) {
  struct Case {
    Timestamp latest;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {at(2024y / January / 1, 1, 200'000'000), "2024-01-01 00:00:01.200001"},
      {at(2024y / January / 1, 1), "2024-01-01 00:00:01.000001"},
      {at(2024y / December / 31, 86399, 999'999'000), "2025-01-01 00:00:00"},
      {at(1969y / December / 31, 86399, 999'999'000), "1970-01-01 00:00:00"},
      {*tarvo::timestamp_from_pg_micros(-1), "2000-01-01 00:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(tarvo::render_timestamp(tarvo::upper_bound_after(c.latest)), c.expected);
}

TEST(SplitRelationFilepath, DirectoryAndFileNumber) {
  struct Case {
    std::string path;
    std::string directory;
    std::uint32_t number;
  };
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

TEST(AttachStatements, Texts) {
  const auto ident = [](std::string_view s) { return fmt::format("\"{}\"", tarvo::double_char(s, '"')); };
  const auto lit = [](std::string_view s) { return fmt::format("'{}'", tarvo::double_char(s, '\'')); };
  EXPECT_EQ(tarvo::time_range_sql(ident("metric_archive_7")),
            "select min(metric_dt), max(metric_dt) from \"metric_archive_7\"");
  EXPECT_EQ(tarvo::attach_partition_sql(ident("metric_archive_7"), lit("O'Zodad"), lit("2024-01-31 00:00:00"),
                                        lit("2024-02-01 00:00:00.500")),
            "ALTER TABLE metric_archive ATTACH PARTITION \"metric_archive_7\" FOR VALUES FROM "
            "('O''Zodad','2024-01-31 00:00:00') TO ('O''Zodad','2024-02-01 00:00:00.500')");
  const std::vector<std::string> columns = {"blob", "we\"ird", "back\\slash"};
  EXPECT_EQ(tarvo::text_array_literal(columns), R"({"blob","we\"ird","back\\slash"})");
  EXPECT_EQ(tarvo::text_array_literal({}), "{}");
}

// The range from the validation's summary is used only when it describes
// one instance, the one the attach names, with a time range the server holds;
// the loader's own facts must then be the validation's.
TEST(ValidatedRange, OnlyForOneInstanceWithFiniteTimes) {
  const std::int64_t day = 8796LL * 86400 * 1'000'000;  // 2024-01-31 in microseconds since 2000-01-01
  pelk::csv::FileSummary summary{.records = 2, .instance = "db-1", .earliest = day, .latest = day + 500'000};
  auto range = tarvo::validated_range(summary, "db-1");
  ASSERT_TRUE(range);
  EXPECT_EQ(tarvo::render_timestamp(range->earliest), "2024-01-31 00:00:00");
  EXPECT_EQ(tarvo::render_timestamp(range->latest), "2024-01-31 00:00:00.500");
  EXPECT_TRUE(tarvo::same_rows(summary, summary, "db-1"));

  struct Case {
    std::string what;
    pelk::csv::FileSummary summary;
    std::string loaded_report;  // same_rows of the first summary against this one
  };
  const std::vector<Case> cases = {
      {"two instances", {.instance = "db-1", .one_instance = false, .earliest = day, .latest = day},
       "The loader read other rows than the validation: the validation read one instance_id, \"db-1\", the loader "
       "several"},
      {"another instance", {.instance = "db-2", .earliest = day, .latest = day + 500'000},
       "The loader read other rows than the validation: the validation read one instance_id, \"db-1\", the loader "
       "another: \"db-2\""},
      {"no time", {.instance = "db-1"},
       "The loader read other rows than the validation: the validation read metric_dt from 2024-01-31 00:00:00 to "
       "2024-01-31 00:00:00.500, the loader from none to none"},
      {"infinity", {.instance = "db-1", .earliest = day, .latest = std::numeric_limits<std::int64_t>::max()},
       "The loader read other rows than the validation: the validation read metric_dt from 2024-01-31 00:00:00 to "
       "2024-01-31 00:00:00.500, the loader from 2024-01-31 00:00:00 to timestamp is infinity"},
  };
  for (const auto& c : cases) {
    if (c.what != "another instance") {
      EXPECT_FALSE(tarvo::validated_range(c.summary, "db-1")) << c.what;
    }
    auto same = tarvo::same_rows(summary, c.summary, "db-1");
    ASSERT_FALSE(same) << c.what;
    EXPECT_EQ(tarvo::error_report(same.error()), c.loaded_report) << c.what;
  }
  // The attach names the instance the loader read first: another text, no range.
  EXPECT_FALSE(tarvo::validated_range(summary, "db-2"));
}

TEST(TimingLine, StepsTotalAndRowsPerSecond) {
  tarvo::UploadTimes t{.validation = 700ms, .chunk = 10ms, .load = 1200ms, .flush = 100ms, .attach_function = 1500ms,
                       .attach = 3ms, .move = 1ms, .rows = 4'000'000, .logged_ahead = 40960};
  EXPECT_EQ(tarvo::timing_line("m.csv", t),
            "Upload times of \"m.csv\": validation 0.700 s, chunk 0.010 s, load 1.200 s, flush 0.100 s, time range "
            "0.000 s, attach function 1.500 s, ATTACH 0.003 s, move 0.001 s; total 3.514 s, 4000000 rows, "
            "1138304 rows/s; 40960 pages WAL-logged during the load");
}

}  // namespace
