#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "log_capture.h"
#include "pelk/log.h"
#include "server/chunk.h"
#include "server/ledger.h"
#include "server/schema.h"

namespace {

using pelk::FieldDescription;
using pelk::PgKind;
using pelk::PgType;

FieldDescription field(std::string name, PgType type, bool not_null = true) {
  return FieldDescription{.name = std::move(name), .type = std::move(type), .not_null = not_null};
}

std::vector<FieldDescription> metrics_fields() {
  return {field("instance_id", PgType::simple(PgKind::Text)), field("metric_dt", PgType::simple(PgKind::Timestamp)),
          field("value", PgType::simple(PgKind::DoublePrecision), false)};
}

TEST(GenerateCreateTable, Texts) {
  struct Case {
    std::string name;
    std::vector<FieldDescription> fields;
    std::vector<std::string> lob_columns;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"metric_archive_7", metrics_fields(), {},
       "CREATE TABLE \"metric_archive_7\"(\"instance_id\" text NOT NULL, \"metric_dt\" timestamp NOT NULL, "
       "\"value\" double precision);\n"},
      {"", {}, {}, "CREATE TABLE \"\"();\n"},
      {"a\"b", {field("c\"\"d", PgType::simple(PgKind::BigInt))}, {}, "CREATE TABLE \"a\"\"b\"(\"c\"\"\"\"d\" bigint NOT NULL);\n"},
      {"t", {field("n", PgType::numeric(10, 2)), field("s", PgType::varchar_n(32), false)}, {},
       "CREATE TABLE \"t\"(\"n\" numeric(10,2) NOT NULL, \"s\" varchar(32));\n"},
      // Large-object columns hold the object's identifier.
      {"t", {field("id", PgType::simple(PgKind::Text)), field("blob", PgType::simple(PgKind::Bytea), false),
             field("doc", PgType::simple(PgKind::Text))},
       {"blob", "doc", "absent"},
       "CREATE TABLE \"t\"(\"id\" text NOT NULL, \"blob\" oid, \"doc\" oid NOT NULL);\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tarvo::generate_create_table(c.name, c.fields, c.lob_columns), c.expected) << c.name;
  }
}

// The chunk's bound as a table constraint after the columns.
TEST(GenerateCreateTable, ChunkBoundConstraint) {
  const tarvo::ChunkBound bound{.instance = "'O''Zodad'", .lower = "'2024-01-31 00:00:00'",
                                .upper = "'2024-01-31 23:59:59.500001'"};
  EXPECT_EQ(tarvo::generate_create_table("metric_archive_7", metrics_fields(), {},
                                         tarvo::chunk_bound_constraint("metric_archive_7", bound)),
            "CREATE TABLE \"metric_archive_7\"(\"instance_id\" text NOT NULL, \"metric_dt\" timestamp NOT NULL, "
            "\"value\" double precision, CONSTRAINT \"metric_archive_7_bound\" CHECK (instance_id = 'O''Zodad' AND "
            "metric_dt >= '2024-01-31 00:00:00' AND metric_dt < '2024-01-31 23:59:59.500001'));\n");
}

TEST(GenerateCreateTable, AppendsToTheBuffer) {
  std::string out = "-- ";
  tarvo::generate_create_table(out, "x", {}, {});
  EXPECT_EQ(out, "-- CREATE TABLE \"x\"();\n");
}

using test_support::capture;
using test_support::g_lines;

TEST(ArchiveTableSql, ColumnsBetweenFirstAndLastParenthesis) {
  g_lines.clear();
  ASSERT_TRUE(pelk::log::install(&capture, pelk::log::Level::Debug));
  auto fields = metrics_fields();
  fields.push_back(field("amount", PgType::numeric(12, 3), false));
  const std::string sql = tarvo::archive_table_sql(fields, {});
  pelk::log::uninstall_for_tests();
  EXPECT_EQ(sql,
            "CREATE TABLE IF NOT EXISTS metric_archive(\"instance_id\" text NOT NULL, \"metric_dt\" timestamp NOT "
            "NULL, \"value\" double precision, \"amount\" numeric(12,3)) PARTITION BY RANGE (instance_id, metric_dt)");
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0],
            "DEBUG [tarvo] SQL to create the archive:\nCREATE TABLE \"\"(\"instance_id\" text NOT NULL, \"metric_dt\" "
            "timestamp NOT NULL, \"value\" double precision, \"amount\" numeric(12,3));\n");
}

}  // namespace

// Every schema statement names what it creates, so that the catalogue can be
// asked first: a statement whose object went unrecognised would run (and
// lock) at every pass.
TEST(Schema, EveryStatementNamesWhatItCreates) {
  const std::vector<std::pair<std::string, tarvo::SchemaObject>> cases = {
      {"CREATE sequence IF NOT EXISTS seq_metric_chunk START WITH 1", {"seq_metric_chunk", ""}},
      {"CREATE TABLE IF NOT EXISTS metric_archive(\"a\" text) PARTITION BY RANGE (a)", {"metric_archive", ""}},
      {"CREATE INDEX IF NOT EXISTS i ON t (a) WHERE b", {"i", ""}},
      {"ALTER TABLE tarvo_upload_ledger ADD COLUMN IF NOT EXISTS attempt integer", {"tarvo_upload_ledger", "attempt"}},
  };
  for (const auto& [sql, object] : cases) {
    const tarvo::SchemaObject found = tarvo::schema_object(sql);
    EXPECT_EQ(found.relation, object.relation) << sql;
    EXPECT_EQ(found.column, object.column) << sql;
  }
  std::vector<std::string_view> all(tarvo::ledger::create_statements().begin(), tarvo::ledger::create_statements().end());
  all.insert(all.end(), tarvo::ledger::merge_statements().begin(), tarvo::ledger::merge_statements().end());
  for (std::string_view sql : all) {
    const tarvo::SchemaObject found = tarvo::schema_object(sql);
    EXPECT_FALSE(found.relation.empty()) << sql;
    EXPECT_EQ(sql.starts_with("ALTER TABLE"), !found.column.empty()) << sql;
  }
}
