/*
 * Checks the SQL text made for archive tables, the reading of an object's name out of a schema
 * statement, and the comparison of the archive's columns with a table description. Field
 * descriptions go through generate_create_table and archive_table_sql to exact expected texts;
 * ArchiveColumn lists stand for both sides of compare_columns, what the archive has and what the
 * description asks for. The inputs are strings and vectors held in memory, so no server is needed.
 * The one piece of shared state is the captured log, g_lines, which has to be cleared and its sink
 * installed before the call whose line is checked.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "log_capture.h"
#include "pelk/log.h"
#include "server/chunk.h"
#include "server/ledger.h"
#include "server/archive_columns.h"
#include "server/schema.h"

namespace {

using pelk::FieldDescription;
using pelk::PgKind;
using pelk::PgType;

// A field is NOT NULL unless the case passes false, the opposite default of col() further down.
FieldDescription field(std::string name, PgType type, bool not_null = true) {
  return FieldDescription{.name = std::move(name), .type = std::move(type), .not_null = not_null};
}

// instance_id and metric_dt are the columns that the chunk bound and the partition key name, so
// tests of either need them here. value is nullable so that the expected texts cover a column
// without NOT NULL.
std::vector<FieldDescription> metrics_fields() {
  return {field("instance_id", PgType::simple(PgKind::Text)), field("metric_dt", PgType::simple(PgKind::Timestamp)),
          field("value", PgType::simple(PgKind::DoublePrecision), false)};
}

// The whole text is compared, down to the closing ";\n". Identifiers are quoted with each inner
// quote doubled: a"b gives "a""b", and the two quotes of c""d become four, so a pair in the input
// isn't taken for one that is already escaped.
TEST(GenerateCreateTable, Texts) {
  struct Case {
    std::string name;
    std::vector<FieldDescription> fields;
    // Names of the columns to be written as oid whatever type the field has. NOT NULL is kept, as
    // doc shows, and a name that matches no field, such as absent, adds nothing.
    std::vector<std::string> lob_columns;
    std::string expected;
  };
  // An empty name with no fields still yields a complete statement. The empty name is in real use:
  // the text that archive_table_sql logs below is a CREATE TABLE with the name "".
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
  // The three parts are finished SQL literals, with their outer quotes and with inner quotes
  // doubled, because they appear unchanged in the constraint. The lower end is inclusive and the
  // upper exclusive: a row at 23:59:59.500000 meets this check, one at 23:59:59.500001 does not.
  const tarvo::ChunkBound bound{.instance = "'O''Zodad'", .lower = "'2024-01-31 00:00:00'",
                                .upper = "'2024-01-31 23:59:59.500001'"};
  // The constraint is named after the table, with _bound added inside the identifier's quotes, and
  // stands within the parentheses as one more element after the last column.
  EXPECT_EQ(tarvo::generate_create_table("metric_archive_7", metrics_fields(), {},
                                         tarvo::chunk_bound_constraint("metric_archive_7", bound)),
            "CREATE TABLE \"metric_archive_7\"(\"instance_id\" text NOT NULL, \"metric_dt\" timestamp NOT NULL, "
            "\"value\" double precision, CONSTRAINT \"metric_archive_7_bound\" CHECK (instance_id = 'O''Zodad' AND "
            "metric_dt >= '2024-01-31 00:00:00' AND metric_dt < '2024-01-31 23:59:59.500001'));\n");
}

TEST(GenerateCreateTable, AppendsToTheBuffer) {
  std::string out = "-- ";
  // This overload writes to the end of the caller's string, so what the buffer held before the
  // call has to survive.
  tarvo::generate_create_table(out, "x", {}, {});
  EXPECT_EQ(out, "-- CREATE TABLE \"x\"();\n");
}

using test_support::capture;
using test_support::g_lines;

// The column list of the archive is taken from a generated CREATE TABLE and put between the
// archive's own head and its PARTITION BY clause. The result has neither the quoted empty name nor
// the final semicolon of the generated text.
TEST(ArchiveTableSql, ColumnsBetweenFirstAndLastParenthesis) {
  // The captured lines are global to the test program; without this the count of one below would
  // include lines left by other tests.
  g_lines.clear();
  // Debug is the level of the line checked below, so a higher threshold would leave g_lines empty.
  ASSERT_TRUE(pelk::log::install(&capture, pelk::log::Level::Debug));
  auto fields = metrics_fields();
  // A last column whose type ends in a parenthesis of its own: a cut at the first closing one
  // would end the list at "numeric(12,3" and lose the rest.
  fields.push_back(field("amount", PgType::numeric(12, 3), false));
  const std::string sql = tarvo::archive_table_sql(fields, {});
  // Comes before the checks because a failing ASSERT returns from the test at once and would leave
  // the capture installed for the tests after it.
  pelk::log::uninstall_for_tests();
  EXPECT_EQ(sql,
            "CREATE TABLE IF NOT EXISTS metric_archive(\"instance_id\" text NOT NULL, \"metric_dt\" timestamp NOT "
            "NULL, \"value\" double precision, \"amount\" numeric(12,3)) PARTITION BY RANGE (instance_id, metric_dt)");
  ASSERT_EQ(g_lines.size(), 1u);
  // The log shows the intermediate statement, before its columns are moved under the archive's
  // name.
  EXPECT_EQ(g_lines[0],
            "DEBUG [tarvo] SQL to create the archive:\nCREATE TABLE \"\"(\"instance_id\" text NOT NULL, \"metric_dt\" "
            "timestamp NOT NULL, \"value\" double precision, \"amount\" numeric(12,3));\n");
}

}  // namespace

// Every schema statement names what it creates, so that the catalogue can be
// asked first: a statement whose object went unrecognised would run (and
// lock) at every pass.
TEST(Schema, EveryStatementNamesWhatItCreates) {
  // The second member is empty unless the statement adds a column. For an index the relation is
  // the index itself, i and not its table t; for ADD COLUMN it is the table altered. The
  // lower-case "sequence" shows that keywords match in either case.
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
  // The real statements of the ledger, those that create it followed by those for merges, so a new
  // one in a form that schema_object cannot read fails here.
  std::vector<std::string_view> all(tarvo::ledger::create_statements().begin(), tarvo::ledger::create_statements().end());
  all.insert(all.end(), tarvo::ledger::merge_statements().begin(), tarvo::ledger::merge_statements().end());
  for (std::string_view sql : all) {
    const tarvo::SchemaObject found = tarvo::schema_object(sql);
    EXPECT_FALSE(found.relation.empty()) << sql;
    // Holds in both directions: an ALTER TABLE has to name a column, and a statement of another
    // kind must not.
    EXPECT_EQ(sql.starts_with("ALTER TABLE"), !found.column.empty()) << sql;
  }
}

namespace {

using tarvo::ArchiveColumn;

// Nullable unless told otherwise, unlike field(). The type is text in the catalogue's spelling,
// such as "double precision".
ArchiveColumn col(std::string name, std::string type, bool not_null = false) {
  return {.name = std::move(name), .type = std::move(type), .not_null = not_null};
}

// metric_archive as the catalogue shows the metrics table.
std::vector<ArchiveColumn> archive_now() {
  // The cases below edit this list by index from 0, while the messages count columns from 1: d[2]
  // is metric_name, column 3; d[3] is value, column 4; d[4] is note, column 5. A column added or
  // moved here shifts them all.
  return {col("instance_id", "text", true), col("metric_dt", "timestamp without time zone", true),
          col("metric_name", "text", true), col("value", "double precision"), col("note", "text")};
}

// Each kind of change to the description against archive_now(): what is
// added, and the texts of the differences (each names the column and what
// reconciles it).
TEST(CompareColumns, EachChangeOfTheDescription) {
  struct Case {
    const char* what;
    // Edits a copy of archive_now() in place, so each description starts out equal to the archive
    // and differs by this change alone.
    std::function<void(std::vector<ArchiveColumn>&)> change;
    std::vector<std::string> additions;
    std::vector<std::string> differences;  // a distinctive part of each, in order
  };
  // A renamed column is recognised by its position and gives one difference, not a removal and an
  // addition. The rotation turns metric_name, value, note into value, note, metric_name: the first
  // goes from 3 to 5, and the two that slid up by one are not reported. In the last case note is
  // erased and put back at the end, then value is erased and region appended. That leaves one
  // difference, yet region is still listed among the additions, so a caller has to look at the
  // differences before it acts on them.
  const std::vector<Case> cases = {
      {"unchanged", [](auto&) {}, {}, {}},
      {"two nullable columns at the end",
       [](auto& d) { d.push_back(col("region", "text")), d.push_back(col("rack", "integer")); },
       {"region", "rack"}, {}},
      {"new at the end but NOT NULL", [](auto& d) { d.push_back(col("region", "text", true)); }, {},
       {"column \"region\" is new at the end of the table description but NOT NULL"}},
      {"new in the middle", [](auto& d) { d.insert(d.begin() + 3, col("region", "text")); }, {},
       {"column \"region\" is new in the table description but not at its end: move it after the last column of "
        "metric_archive (\"note\")"}},
      {"retyped",
       [](auto& d) { d[3].type = "bigint"; }, {},
       {"column \"value\" is double precision in metric_archive but bigint in the table description: put double "
        "precision back in the description, or change the archive with ALTER TABLE metric_archive ALTER COLUMN "
        "\"value\" TYPE bigint"}},
      {"made NOT NULL", [](auto& d) { d[4].not_null = true; }, {},
       {"column \"note\" is nullable in metric_archive but NOT NULL in the table description"}},
      {"made nullable", [](auto& d) { d[2].not_null = false; }, {},
       {"ALTER TABLE metric_archive ALTER COLUMN \"metric_name\" DROP NOT NULL"}},
      {"renamed", [](auto& d) { d[2].name = "metric"; }, {},
       {"column 3 is \"metric_name\" in metric_archive but \"metric\" in the table description: rename it back in "
        "the description, or run ALTER TABLE metric_archive RENAME COLUMN \"metric_name\" TO \"metric\""}},
      {"removed", [](auto& d) { d.erase(d.begin() + 3); }, {},
       {"column \"value\" (4 double precision) of metric_archive is missing from the table description"}},
      {"removed at the end", [](auto& d) { d.pop_back(); }, {},
       {"column \"note\" (5 text) of metric_archive is missing"}},
      // One column moved is one difference, not one per column it passed.
      {"moved to the end", [](auto& d) { std::rotate(d.begin() + 2, d.begin() + 3, d.end()); }, {},
       {"column \"metric_name\" is column 3 of metric_archive but column 5 of the table description"}},
      {"two swapped", [](auto& d) { std::swap(d[3], d[4]); }, {},
       {"column \"value\" is column 4 of metric_archive but column 5"}},
      // Another difference holds the additions back: nothing is changed.
      {"removed and added", [](auto& d) { d.erase(d.begin() + 4), d.push_back(col("note", "text")),
                                            d.erase(d.begin() + 3), d.push_back(col("region", "text")); },
       {"region"}, {"column \"value\" (4 double precision) of metric_archive is missing"}},
  };
  for (const Case& c : cases) {
    std::vector<ArchiveColumn> described = archive_now();
    c.change(described);
    const tarvo::ColumnChanges changes = tarvo::compare_columns(archive_now(), described);
    std::vector<std::string> added;
    for (const ArchiveColumn& a : changes.additions) added.push_back(a.name);
    EXPECT_EQ(added, c.additions) << c.what;
    // Has to be an ASSERT: the loop below indexes both lists by the expected count and would read
    // past the end of a shorter one.
    ASSERT_EQ(changes.differences.size(), c.differences.size()) << c.what << ": " << ::testing::PrintToString(changes.differences);
    for (std::size_t i = 0; i < c.differences.size(); ++i) {
      // A substring is enough, so the rest of a message may be reworded without touching the
      // table.
      EXPECT_NE(changes.differences[i].find(c.differences[i]), std::string::npos) << c.what << ": " << changes.differences[i];
    }
  }
}

// The described types as the server's catalogue renders them.
TEST(CompareColumns, DescribedColumnsInTheServersTypeNames) {
  // These spellings have to agree with the catalogue's to the letter, since compare_columns
  // reports a type that differs as text. varchar(32) is "character varying(32)" there, and
  // bigserial is a shorthand whose column has type bigint.
  const std::vector<FieldDescription> fields = {
      field("a", PgType::simple(PgKind::Bool)), field("b", PgType::varchar_n(32), false),
      field("c", PgType::char_n(1)), field("d", PgType::numeric(10, 0)), field("e", PgType::simple(PgKind::Timestamp)),
      field("f", PgType::simple(PgKind::BigSerial)), field("g", PgType::simple(PgKind::Bytea))};
  // Makes g an oid in the result although it is described as bytea.
  const std::vector<std::string> lob = {"g"};
  const std::vector<ArchiveColumn> expected = {
      col("a", "boolean", true), col("b", "character varying(32)"), col("c", "character(1)", true),
      col("d", "numeric(10,0)", true), col("e", "timestamp without time zone", true), col("f", "bigint", true),
      col("g", "oid", true)};
  EXPECT_EQ(tarvo::described_columns(fields, lob), expected);
}

TEST(CompareColumns, CatalogueText) {
  // Each column is a name and a type, both preceded by their length and a colon, then t or f for
  // NOT NULL, with nothing between columns. The lengths let a name hold colons and quotes: the 6
  // covers a:"b"c in full.
  const auto parsed = tarvo::parse_archive_columns("11:instance_id4:textt6:a:\"b\"c6:bigintf");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (std::vector<ArchiveColumn>{col("instance_id", "text", true), col("a:\"b\"c", "bigint")}));
  // Empty text is a valid answer with no columns, distinct from the failures that follow.
  EXPECT_EQ(tarvo::parse_archive_columns(""), std::vector<ArchiveColumn>{});
  // In order: the flag is missing, the length runs past the end, the length is not a number, the
  // flag is neither t nor f, and a second column breaks off after its first digit.
  for (const char* bad : {"11:instance_id4:text", "2:a", "x:a1:bt", "1:a1:bx", "1:a1:bt1"}) {
    EXPECT_FALSE(tarvo::parse_archive_columns(bad)) << bad;
  }
  // The name is quoted with its inner quote doubled, while the type goes in as it is. IF NOT
  // EXISTS lets the statement be repeated without an error.
  EXPECT_EQ(tarvo::add_column_sql(col("re\"gion", "character varying(8)")),
            "ALTER TABLE metric_archive ADD COLUMN IF NOT EXISTS \"re\"\"gion\" character varying(8)");
}

}  // namespace
