// An archive spread over two nodes, each a server with its own `tarvo load`
// that takes one range of instance ids, and a coordinator whose
// metric_archive is partitioned by instance_id into postgres_fdw foreign
// tables (sql/ludra_archive_coordinator.sql). Whatever the nodes hold, the
// coordinator must answer the same as the nodes together: after uploads,
// after a node was down, after compaction and retention on a node, and
// after an instance range moved from one node to the other.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cluster.h"
#include "tarvo_daemon.h"

namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::string>;

const std::string kTarvo = TARVO_BINARY_DIR "/src/tarvo";
constexpr int kRows = 300;  // per file, one a second

// Every row of `sql` as "v1|v2|...", sorted.
Rows sorted_rows(const std::string& conninfo, const std::string& sql) {
  e2e::Connection db(conninfo);
  Rows out;
  for (const auto& row : db.query(sql)) {
    std::string line;
    for (const auto& value : row) line += value.value_or("NULL") + "|";
    out.push_back(std::move(line));
  }
  std::ranges::sort(out);
  return out;
}

// The questions the coordinator must answer as the nodes together do.
const std::array<std::string, 3> kQuestions = {
    "SELECT instance_id, count(*) FROM metric_archive GROUP BY instance_id",
    "SELECT instance_id, metric_dt, metric_name, value, md5(note) FROM metric_archive "
    "WHERE metric_dt >= '2024-01-01 00:02:00' AND metric_dt < '2024-01-02 00:01:00'",
    "SELECT instance_id, count(*), count(note), sum(value), min(metric_dt), max(metric_dt) FROM "
    "metric_archive "
    "GROUP BY instance_id",
};

// A node: its own cluster, CSV directory and Tarvo configuration.
struct Node {
  std::string name;
  e2e::OwnCluster cluster;
  std::string work;
  std::string csv;

  std::string conninfo() const { return cluster.conninfo(); }
  // The Tarvo configuration taking `instances` (YAML flow mapping), and more;
  // no compaction unless asked for, so that only `tarvo compact` merges, and
  // a chunk per file, so that there is something to merge.
  std::string configure(const std::string& instances,
                        const std::string& more = "compact_period: off\n") const {
    return e2e::write_tarvo_config(work, csv, 0, conninfo(), false, cluster.settings().data_dir,
                                   "instances: " + instances + "\ngroup_rows: 0\n" + more);
  }
  // Writes the files, runs `tarvo load` over its first pass and stops it;
  // returns its log.
  std::string upload(const std::string& config,
                     const std::vector<std::pair<std::string, std::string>>& files) const {
    for (const auto& [file, text] : files) e2e::write_file(csv + "/" + file, text);
    e2e::TarvoProcess tarvo(config, work + "/tarvo.log");
    EXPECT_TRUE(tarvo.wait_for_watch()) << tarvo.log();
    tarvo.signal(SIGTERM);
    EXPECT_EQ(tarvo.wait_exit(), 0) << tarvo.log();
    const std::string log = tarvo.log();
    fs::remove(work + "/tarvo.log");
    return log;
  }
};

class Sharded : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = std::make_unique<e2e::TempDir>();
    for (auto* node : {&a_, &b_}) {
      *node = std::make_unique<Node>();
      (*node)->name = node == &a_ ? "a" : "b";
      (*node)->work = tmp_->path() + "/" + (*node)->name;
      (*node)->csv = (*node)->work + "/csv";
      fs::create_directories((*node)->csv);
      if (!(*node)->cluster.start()) return;
    }
    coordinator_ = std::make_unique<e2e::OwnCluster>();
    if (!coordinator_->start()) return;
    // Node a takes the ids below "m", b the rest; "é" (0xc3 0xa9) sorts after
    // every ASCII letter, on b's side. Hours 0 and 1 of 2024-01-01 and hour 0
    // of 2024-01-02, so that compaction has a closed day of two files.
    const auto day_files = [](const std::string& instance) {
      return std::vector<std::pair<std::string, std::string>>{
          {instance + "-0.csv", e2e::metrics_csv(instance, kRows, 0)},
          {instance + "-1.csv", e2e::metrics_csv(instance, kRows, 3600)},
          {instance + "-24.csv", e2e::metrics_csv(instance, kRows, 86400)}};
    };
    auto a_files = day_files("db-1");
    a_files.push_back({"k.csv", e2e::metrics_csv("k-1", kRows, 600)});
    auto b_files = day_files("web-1");
    b_files.push_back({"e.csv", e2e::metrics_csv("\xc3\xa9-1", kRows, 1200)});
    a_->upload(a_->configure("{to: m}"), a_files);
    b_->upload(b_->configure("{from: m}"), b_files);

    const e2e::CommandResult installed =
        e2e::run_command("psql -X -q -v ON_ERROR_STOP=1 '" + coordinator_->conninfo() +
                         "' -f " TARVO_SOURCE_DIR "/sql/ludra_archive_coordinator.sql 2>&1");
    EXPECT_EQ(installed.status, 0) << installed.output;
    set_ranges("m", false);
    ready_ = installed.status == 0;
  }
  static void TearDownTestSuite() {
    coordinator_.reset();
    a_.reset();
    b_.reset();
    tmp_.reset();
  }
  void SetUp() override { ASSERT_TRUE(ready_); }

  // On the coordinator, in one transaction: node a takes the ids below
  // `split`, b the rest (`replacing` the nodes there are).
  static void set_ranges(const std::string& split, bool replacing) {
    e2e::Connection db(coordinator_->conninfo());
    std::string sql = "BEGIN;";
    if (replacing) sql += "SELECT ludra_archive_remove_node('a'); SELECT ludra_archive_remove_node('b');";
    for (const auto* node : {a_.get(), b_.get()}) {
      const bool low = node == a_.get();
      sql += "SELECT ludra_archive_add_node('" + node->name + "', '" + node->cluster.settings().host + "', " +
             node->cluster.settings().port + ", 'postgres', " + (low ? "NULL" : "'" + split + "'") + ", " +
             (low ? "'" + split + "'" : "NULL") + ");";
    }
    EXPECT_TRUE(db.exec(sql + "COMMIT"));
  }

  // Each question asked of the coordinator, against the union of the nodes'
  // answers (each instance lives on one node, so the groups do not meet).
  static void expect_coordinator_equals_nodes(const std::string& when) {
    SCOPED_TRACE(when);
    for (const std::string& question : kQuestions) {
      Rows nodes = sorted_rows(a_->conninfo(), question);
      const Rows on_b = sorted_rows(b_->conninfo(), question);
      nodes.insert(nodes.end(), on_b.begin(), on_b.end());
      std::ranges::sort(nodes);
      EXPECT_FALSE(nodes.empty()) << question;
      EXPECT_EQ(sorted_rows(coordinator_->conninfo(), question), nodes) << question;
    }
  }
  static std::string on_coordinator(const std::string& sql) {
    e2e::Connection db(coordinator_->conninfo());
    return db.query_value(sql).value_or("NULL");
  }
  static std::string plan(const std::string& query) {
    e2e::Connection db(coordinator_->conninfo());
    std::string text;
    for (const auto& row : db.query("EXPLAIN (VERBOSE, COSTS OFF) " + query))
      text += row[0].value_or("") + "\n";
    return text;
  }

  static inline std::unique_ptr<e2e::TempDir> tmp_;
  static inline std::unique_ptr<Node> a_, b_;
  static inline std::unique_ptr<e2e::OwnCluster> coordinator_;
  static inline bool ready_ = false;
};

// Counts per instance, a time-range query and an aggregate; the aggregate
// runs on both nodes at once and comes back aggregated.
TEST_F(Sharded, CoordinatorAnswersAsTheNodesTogether) {
  expect_coordinator_equals_nodes("after the uploads");
  EXPECT_EQ(on_coordinator("SELECT count(*) FROM metric_archive"), std::to_string(8 * kRows));
  EXPECT_EQ(on_coordinator(
                "SELECT string_agg(node || ' ' || range || ' ' || reachable, ', ') FROM ludra_archive_nodes"),
            "a FROM (MINVALUE) TO ('m') true, b FROM ('m') TO (MAXVALUE) true");
  const std::string grouped = plan(kQuestions[2]);
  EXPECT_EQ(e2e::occurrences(grouped, "Async Foreign Scan"), 2u) << grouped;
  EXPECT_EQ(e2e::occurrences(grouped, "GROUP BY 1"), 2u) << grouped;
}

// A one-instance query is pruned to the node whose range holds it, and its
// time condition goes there too; "é-1" belongs to b by byte order.
TEST_F(Sharded, OneInstanceQueryScansOneNode) {
  for (const auto& [instance, node, other] :
       {std::tuple{"db-1", "a", "b"}, {"web-1", "b", "a"}, {"\xc3\xa9-1", "b", "a"}}) {
    const std::string text = plan("SELECT count(*) FROM metric_archive WHERE instance_id = '" +
                                  std::string(instance) + "' AND metric_dt >= '2024-01-01 00:02:00'");
    EXPECT_EQ(e2e::occurrences(text, "Foreign Scan"), 1u) << text;
    EXPECT_GE(e2e::occurrences(text, "metric_archive_node_" + std::string(node)), 1u) << text;
    EXPECT_EQ(e2e::occurrences(text, "metric_archive_node_" + std::string(other)), 0u) << text;
    EXPECT_EQ(e2e::occurrences(text, "metric_dt >= '2024-01-01 00:02:00'"), 1u) << text;
  }
  EXPECT_EQ(on_coordinator("SELECT count(*) FROM metric_archive WHERE instance_id = '\xc3\xa9-1'"),
            std::to_string(kRows));
}

// A file of b's instance dropped on a: one ERROR line naming the instance
// and a's range, the file in tarvo_error, nothing attached.
TEST_F(Sharded, MisroutedFileIsRefusedOnItsNode) {
  e2e::Connection db(a_->conninfo());
  const std::string chunks = db.query_value("SELECT last_value FROM seq_metric_chunk").value_or("?");
  const std::string log =
      a_->upload(a_->configure("{to: m}"), {{"stray.csv", e2e::metrics_csv("web-2", 10, 0)}});
  EXPECT_TRUE(fs::exists(a_->csv + "/tarvo_error/stray.csv")) << log;
  // The refusal, then the move every failed file gets.
  EXPECT_EQ(e2e::occurrences(log, "[ERROR]"), 2u) << log;
  EXPECT_EQ(e2e::occurrences(log, "[ERROR] Trying to swap away a faulty file: `\"stray.csv\"`"), 1u) << log;
  EXPECT_EQ(
      e2e::occurrences(log,
                       "[ERROR] Failed csv upload: Instance \"web-2\" is not one of this node's instances "
                       "(below \"m\")"),
      1u)
      << log;
  EXPECT_EQ(db.query_value("SELECT status FROM tarvo_upload_ledger WHERE file_name = 'stray.csv'"), "failed");
  EXPECT_EQ(db.query_value("SELECT last_value FROM seq_metric_chunk"), chunks);  // no chunk drawn
  EXPECT_EQ(on_coordinator("SELECT count(*) FROM metric_archive WHERE instance_id = 'web-2'"), "0");
  expect_coordinator_equals_nodes("after the refusal");
}

// With a node down, a query that needs it fails with the server's error; one
// pruned to the other node still answers; once the node is back, the same
// session answers again.
TEST_F(Sharded, StoppedNodeFailsCoordinatorQueriesUntilItIsBack) {
  e2e::Connection db(coordinator_->conninfo());
  ASSERT_TRUE(db.exec("SELECT count(*) FROM metric_archive"));  // a cached connection to each node
  ASSERT_TRUE(a_->cluster.stop("fast"));
  PGresult* failed = PQexec(db.raw(), "SELECT instance_id, count(*) FROM metric_archive GROUP BY 1");
  EXPECT_EQ(PQresultStatus(failed), PGRES_FATAL_ERROR);
  const std::string message = PQresultErrorMessage(failed);
  PQclear(failed);
  EXPECT_NE(message.find("ludra_node_a"), std::string::npos) << message;
  EXPECT_EQ(db.query_value("SELECT count(*) FROM metric_archive WHERE instance_id = 'web-1'"),
            std::to_string(3 * kRows));
  EXPECT_EQ(db.query_value("SELECT string_agg(node || ':' || reachable, ',') FROM ludra_archive_nodes"),
            "a:false,b:true");
  ASSERT_TRUE(a_->cluster.start_again());
  EXPECT_EQ(db.query_value("SELECT count(*) FROM metric_archive WHERE instance_id = 'db-1'"),
            std::to_string(3 * kRows));
  expect_coordinator_equals_nodes("after the node came back");
}

// `tarvo compact` merges a's closed day; retention on b drops its oldest
// partitions: the coordinator follows both.
TEST_F(Sharded, CompactionAndRetentionOnANodeKeepAnswersEqual) {
  const auto partitions = [](const Node& node) {
    e2e::Connection db(node.conninfo());
    return db.query_value("SELECT count(*) FROM pg_inherits WHERE inhparent = 'metric_archive'::regclass")
        .value_or("?");
  };
  const std::string before = partitions(*a_);
  const e2e::CommandResult compacted = e2e::run_command(
      kTarvo + " compact -v -c " + a_->configure("{to: m}", "compact_period: 1d\n") + " 2>&1");
  ASSERT_EQ(compacted.status, 0) << compacted.output;
  EXPECT_EQ(std::stoi(partitions(*a_)), std::stoi(before) - 1) << compacted.output;  // db-1's first day
  expect_coordinator_equals_nodes("after compaction on a");

  e2e::Connection b(b_->conninfo());
  const std::string minutes =
      b.query_value(
           "SELECT floor(extract(epoch FROM localtimestamp - timestamp '2024-01-01 12:00:00') / 60)::bigint")
          .value_or("0");
  const e2e::CommandResult retained = e2e::run_command(
      kTarvo + " compact -v -c " +
      b_->configure("{from: m}", "compact_period: off\nretention: " + minutes + "m\n") + " 2>&1");
  ASSERT_EQ(retained.status, 0) << retained.output;
  EXPECT_EQ(on_coordinator("SELECT count(*) FROM metric_archive WHERE instance_id = 'web-1'"),
            std::to_string(kRows))
      << retained.output;
  expect_coordinator_equals_nodes("after retention on b");
}

// The range from "g" to "m" moves from a to b, as docs/scale-out.md says:
// b's Tarvo takes the range and uploads the files from a's tarvo_swap, the
// coordinator switches the ranges in one transaction, a drops the instances
// and stops taking them. One-instance answers hold at every step.
TEST_F(Sharded, AnInstanceRangeMovesToTheOtherNode) {
  const std::string k_question =
      "SELECT count(*) || ' ' || sum(value) FROM metric_archive WHERE instance_id = 'k-1'";
  const std::string k_rows = on_coordinator(k_question);
  ASSERT_EQ(k_rows.substr(0, k_rows.find(' ')), std::to_string(kRows));
  b_->upload(b_->configure("{from: g}"), {{"k.csv", e2e::read_file(a_->csv + "/tarvo_swap/k.csv")}});
  EXPECT_EQ(on_coordinator(k_question), k_rows);
  set_ranges("g", true);
  EXPECT_EQ(on_coordinator(k_question), k_rows);
  e2e::Connection a(a_->conninfo());
  ASSERT_TRUE(a.exec(R"sql(
    DO $$
    DECLARE
      p regclass;
      id text;
    BEGIN
      FOR p IN SELECT inhrelid::regclass FROM pg_inherits WHERE inhparent = 'metric_archive'::regclass LOOP
        EXECUTE format('SELECT instance_id FROM %s LIMIT 1', p) INTO id;
        IF id COLLATE "C" >= 'g' AND id COLLATE "C" < 'm' THEN
          EXECUTE format('DROP TABLE %s', p);
        END IF;
      END LOOP;
      UPDATE tarvo_upload_ledger SET status = 'moved'
       WHERE status = 'attached' AND instance_id COLLATE "C" >= 'g' AND instance_id COLLATE "C" < 'm';
    END
    $$)sql"));
  EXPECT_EQ(a.query_value("SELECT count(*) FROM metric_archive WHERE instance_id = 'k-1'"), "0");
  EXPECT_EQ(on_coordinator(k_question), k_rows);
  expect_coordinator_equals_nodes("after the move");
  const std::string log =
      a_->upload(a_->configure("{to: g}"), {{"k-late.csv", e2e::metrics_csv("k-1", 10, 7200)}});
  EXPECT_TRUE(fs::exists(a_->csv + "/tarvo_error/k-late.csv")) << log;
}

}  // namespace
