// A table description that changes under an archive with months of rows:
// a nullable column added at its end reaches metric_archive and every
// partition before the first file of the new shape, merges of old and new
// partitions keep every value, files of the old shape are refused; any other
// difference holds every file in the CSV directory with one ERROR line that
// says how to reconcile it, until the description matches again. A session
// that adds the same column at the same moment is no fault.
#include <signal.h>

#include <thread>

#include "daemon.h"

namespace {

using namespace daemon_test;

const std::string kTarvo = TARVO_BINARY_DIR "/src/tarvo";
constexpr int kRows = 120;
constexpr int kDay = 86400;

const std::string kFields =
    "table:\n  name: metric_archive\n  fields:\n    instance_id: text\n    metric_dt: timestamp\n"
    "    metric_name: text\n";

// metrics_csv with a sixth column, region, "r-0" or "r-1".
std::string with_region(const std::string& csv) {
  std::string out;
  std::size_t line = 0;
  for (std::size_t at = 0; at < csv.size(); ++line) {
    const std::size_t end = csv.find('\n', at);
    out += csv.substr(at, end - at) + (line == 0 ? ",region" : ",r-" + std::to_string(line % 2)) + "\n";
    at = end + 1;
  }
  return out;
}

class SchemaChange : public Daemon {
 protected:
  std::string configure() {
    return Daemon::configure(0, conninfo_, false, e2e::data_dir(), "group_rows: 0\ncompact_period: off\n");
  }
  // Rewrites the table description of the Pelk configuration: `value`'s type,
  // and `more` columns after `note`.
  void describe(const std::string& value_type, const std::string& more = "") const {
    const std::string path = tmp_.path() + "/pelk.yml";
    std::string pelk = read_file(path);
    pelk = pelk.substr(0, pelk.find("table:\n")) + kFields + "    value: '" + value_type +
           " [nullable]'\n    note: 'text [nullable]'\n" + more;
    write_file(path, pelk);
  }
  // Lets the daemon take every file in the CSV directory, then stops it.
  std::string run_until_watching(const std::string& config) {
    TarvoProcess tarvo(config, log_path(++runs_));
    EXPECT_TRUE(tarvo.wait_for_watch()) << tarvo.log();
    tarvo.signal(SIGTERM);
    EXPECT_EQ(tarvo.wait_exit(), 0) << tarvo.log();
    return tarvo.log();
  }
  // `tarvo compact` with the daemon's configuration, periods merged.
  e2e::CommandResult compact(const std::string& config) {
    const std::string merging = tmp_.path() + "/compact.yml";
    std::string text = read_file(config);
    text.erase(text.find("compact_period: off\n"), std::string("compact_period: off\n").size());
    write_file(merging, text);
    return e2e::run_command(kTarvo + " compact -c " + merging + " 2>&1");
  }
  std::string query(const std::string& sql) { return e2e::Connection(conninfo_).query_value(sql).value_or("NULL"); }
  // Every row of the archive, as one digest.
  std::string digest() { return query("SELECT md5(string_agg(r::text, '|' ORDER BY r::text)) FROM metric_archive r"); }
  std::size_t partitions_of_day(int day) {
    const Partitions all = partitions();
    return std::count_if(all.begin(), all.end(), [&](const e2e::Connection::Row& p) {
      return p[1].value_or("").find(fmt::format("FROM ('inst-a', '2024-01-0{} ", day)) != std::string::npos;
    });
  }
  int runs_ = 0;
};

// Months of partitions in short: day 1 merged into one partition, day 2 one
// partition of the old shape. `region` is added at the end of the
// description: the restart adds it before the first file, the new files
// load with it, the old rows read NULL, an old-shape file is refused by its
// field count, and a merge of an old and a new partition keeps every value.
// Then `value` retyped: nothing leaves the CSV directory, one ERROR line
// names the column and both types; put back, the file loads.
TEST_F(SchemaChange, AddedColumnLoadsRetypedOneHoldsFiles) {
  const std::string config = configure();
  for (int hour = 0; hour < 3; ++hour) put(fmt::format("a-d1-{}.csv", hour), metrics_csv("inst-a", kRows, hour * 3600));
  put("a-d2-0.csv", metrics_csv("inst-a", kRows, kDay));
  run_until_watching(config);
  const e2e::CommandResult merged = compact(config);
  ASSERT_EQ(merged.status, 0) << merged.output;
  ASSERT_EQ(partitions_of_day(1), 1u);
  ASSERT_EQ(partitions_of_day(2), 1u);

  describe("double precision", "    region: 'text [nullable]'\n");
  put("a-d2-1.csv", with_region(metrics_csv("inst-a", kRows, kDay + 3600)));
  put("a-d2-2.csv", with_region(metrics_csv("inst-a", kRows, kDay + 7200)));
  put("old-shape.csv", metrics_csv("inst-a", kRows, kDay + 10800));
  const std::string log = run_until_watching(config);
  EXPECT_EQ(occurrences(log, "[tarvo][INFO] Adding column \"region\" text to metric_archive"), 1u) << log;
  EXPECT_LT(position(log, "Adding column \"region\""), position(log, "a-d2-1.csv")) << log;
  EXPECT_TRUE(fs::exists(in_swap("a-d2-1.csv")) && fs::exists(in_swap("a-d2-2.csv"))) << log;
  EXPECT_TRUE(fs::exists(in_error("old-shape.csv"))) << log;
  EXPECT_EQ(query("SELECT count(*) FILTER (WHERE region IS NULL) || ' ' || count(*) FILTER (WHERE region = 'r-1') "
                  "|| ' ' || count(*) FILTER (WHERE region = 'r-0') FROM metric_archive"),
            fmt::format("{} {} {}", 4 * kRows, kRows, kRows));

  const std::string before = digest();
  const e2e::CommandResult again = compact(config);
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_EQ(occurrences(again.output, "Merged 3 partitions"), 1u) << again.output;
  EXPECT_EQ(partitions_of_day(2), 1u);
  EXPECT_EQ(digest(), before);
  EXPECT_EQ(e2e::heap_problems(conninfo_), "0");

  describe("bigint", "    region: 'text [nullable]'\n");
  put("a-d3.csv", with_region(metrics_csv("inst-a", kRows, 2 * kDay)));
  {
    TarvoProcess tarvo(config, log_path(++runs_));
    ASSERT_TRUE(tarvo.wait_for_log("Uploads still wait for a configuration fix")) << tarvo.log();
    tarvo.signal(SIGTERM);
    EXPECT_EQ(tarvo.wait_exit(), 0);
    const std::string held = tarvo.log();
    EXPECT_EQ(occurrences(held, "[ERROR]"), 1u) << held;
    EXPECT_NE(held.find("[tarvo][ERROR] Uploads wait for a configuration fix (the table description differs from "
                        "metric_archive): column \"value\" is double precision in metric_archive but bigint in the "
                        "table description"),
              std::string::npos)
        << held;
    EXPECT_EQ(held.find("ALTER TABLE metric_archive ADD"), std::string::npos) << held;
  }
  EXPECT_TRUE(fs::exists(in_csv("a-d3.csv")));
  EXPECT_EQ(query("SELECT format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid = "
                  "'metric_archive'::regclass AND attname = 'value'"),
            "double precision");

  describe("double precision", "    region: 'text [nullable]'\n");
  run_until_watching(config);
  EXPECT_TRUE(fs::exists(in_swap("a-d3.csv")));
  EXPECT_EQ(query("SELECT count(*) FROM metric_archive"), std::to_string(7 * kRows));
  EXPECT_EQ(stray_chunks(), "");
}

// Another session adds the same column while Tarvo is about to: Tarvo's
// ALTER waits behind it (its blockers named), then finds the column there
// and goes on.
TEST_F(SchemaChange, SameColumnAddedMeanwhile) {
  const std::string config = configure();
  put("a-0.csv", metrics_csv("inst-a", kRows, 0));
  run_until_watching(config);

  describe("double precision", "    region: 'text [nullable]'\n");
  put("a-1.csv", with_region(metrics_csv("inst-a", kRows, 3600)));
  e2e::Connection other(conninfo_);
  ASSERT_TRUE(other.exec("BEGIN; ALTER TABLE metric_archive ADD COLUMN region text"));
  TarvoProcess tarvo(config, log_path(++runs_));
  e2e::Connection watch(conninfo_);
  ASSERT_TRUE(eventually([&] {
    return watch.query_value("SELECT count(*) FROM pg_locks WHERE NOT granted AND relation = "
                             "'metric_archive'::regclass") == "1";
  }));
  ASSERT_TRUE(tarvo.wait_for_log("for locks held by pid")) << tarvo.log();
  ASSERT_TRUE(other.exec("COMMIT"));
  ASSERT_TRUE(eventually([&] { return fs::exists(in_swap("a-1.csv")); })) << tarvo.log();
  tarvo.signal(SIGTERM);
  EXPECT_EQ(tarvo.wait_exit(), 0);
  const std::string log = tarvo.log();
  EXPECT_EQ(occurrences(log, "[ERROR]"), 0u) << log;
  EXPECT_EQ(occurrences(log, "Adding column \"region\""), 1u) << log;
  EXPECT_EQ(query("SELECT count(*) FILTER (WHERE region IS NULL) || ' ' || count(*) FROM metric_archive"),
            fmt::format("{} {}", kRows, 2 * kRows));
}

}  // namespace
