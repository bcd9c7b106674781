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
