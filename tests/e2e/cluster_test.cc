// The fixture itself: the cluster answers through libpq, has what the other
// end-to-end tests rely on, and survives a stop / checksum check / start cycle.
#include "cluster.h"

#include <gtest/gtest.h>

namespace {

TEST(Cluster, AnswersQueriesWithChecksumsAndExtensions) {
  e2e::Connection db;
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(db.query_value("SELECT 6 * 7"), "42");
  EXPECT_EQ(db.query_value("SHOW data_checksums"), "on");
  // The number has the form 150004, so its first two digits are the major version.
  EXPECT_EQ(db.query_value("SHOW server_version_num").value_or("").substr(0, 2), "15");
  EXPECT_EQ(db.query_value("SELECT string_agg(extname, ',' ORDER BY extname) FROM pg_extension "
                           "WHERE extname IN ('amcheck', 'pageinspect')"),
            "amcheck,pageinspect");
  EXPECT_EQ(db.query_value("SELECT current_setting('data_directory')"), e2e::data_dir());
  // SQL NULL has to arrive as nullopt, distinct from an empty string.
  EXPECT_EQ(db.query_value("SELECT NULL::text"), std::nullopt);
}

TEST(Cluster, ChecksumsVerifyOnTheStoppedClusterAndTheServerRestarts) {
  {
    e2e::Connection db;
    ASSERT_TRUE(db.exec("CREATE TABLE e2e_cluster_probe AS SELECT g AS n FROM generate_series(1, 1000) g;"
                        "CHECKPOINT"));
  }
  {
    // pg_checksums refuses a running server; the end of this scope starts it again, before the
    // next connection is made.
    e2e::ServerStopped stopped;
    // The child shell expands PGDATA, which works only because the cluster's settings were
    // exported.
    const e2e::CommandResult r = e2e::run_command("pg_checksums --check -D \"$PGDATA\"");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Bad checksums:  0"), std::string::npos) << r.output;
  }
  e2e::Connection db;
  // 1000 * 1001 / 2 = 500500, so the rows survived the restart.
  EXPECT_EQ(db.query_value("SELECT sum(n) FROM e2e_cluster_probe"), "500500");
  EXPECT_TRUE(db.exec("DROP TABLE e2e_cluster_probe"));
}

TEST(Cluster, CommandsSeeTheCluster) {
  // The status is that of the whole shell line, not of psql; -At leaves just the value and a
  // newline.
  const e2e::CommandResult r = e2e::run_command("psql -X -At -c 'SELECT current_user'; exit 3");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.output, "postgres\n");
}

}  // namespace
