// The upload driver against a real server: the client and its getters, the
// schema statements, the chunk's TOAST look-up, and the server-side attach
// function on chunks whose relation files were written directly while the
// server ran (as the loader does).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "cluster.h"
#include "ludra_client.h"
#include "pelk/log.h"
#include "pelk/page.h"
#include "pelk/toast.h"
#include "schema.h"
#include "upload.h"

namespace {

using pelk::FieldDescription;
using pelk::PgKind;
using pelk::PgType;
using tarvo::LudraClient;

std::mutex g_mutex;
std::vector<std::string> g_lines;
void capture(pelk::log::Level level, std::string_view target, std::string_view message) {
  std::lock_guard lock(g_mutex);
  g_lines.push_back(std::string(pelk::log::level_name(level)) + " [" + std::string(target) + "] " +
                    std::string(message));
}

// A database of its own per test, dropped at the end, with the server-side
// functions installed.
class Driver : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    ASSERT_TRUE(pelk::log::install(&capture, pelk::log::Level::Debug));
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    db_name_ = "driver_" + name;
    for (char& c : db_name_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    e2e::Connection admin;
    ASSERT_TRUE(admin.exec("DROP DATABASE IF EXISTS " + db_name_ + " WITH (FORCE)"));
    ASSERT_TRUE(admin.exec("CREATE DATABASE " + db_name_));
    conninfo_ = e2e::conninfo() + " dbname=" + db_name_;
    e2e::Connection own(conninfo_);
    ASSERT_TRUE(own.exec("CREATE EXTENSION amcheck"));
    const e2e::CommandResult r = e2e::run_command("psql -X -q -v ON_ERROR_STOP=1 -d " + db_name_ + " -f " +
                                                  TARVO_SOURCE_DIR "/sql/ludra_attach_pelk_data.sql");
    ASSERT_EQ(r.status, 0) << r.output;
  }
  void TearDown() override {
    pelk::log::uninstall_for_tests();
    e2e::Connection admin;
    EXPECT_TRUE(admin.exec("DROP DATABASE IF EXISTS " + db_name_ + " WITH (FORCE)"));
  }
  LudraClient client() {
    auto c = LudraClient::connect(conninfo_);
    EXPECT_TRUE(c.has_value()) << (c ? "" : tarvo::error_report(c.error()));
    return std::move(*c);
  }
  bool has_line(const std::string& line) const { return std::find(g_lines.begin(), g_lines.end(), line) != g_lines.end(); }

  std::string db_name_;
  std::string conninfo_;
};

std::string report(const tarvo::TarvoError& e) { return tarvo::error_report(e); }

TEST_F(Driver, ConnectFailure) {
  auto c = LudraClient::connect("host=/nonexistent-socket-dir port=1");
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().is<tarvo::err::DbConnect>());
  EXPECT_EQ(report(c.error()).rfind("Unable to connect to database\nCaused by:\n  -> ", 0), 0u) << report(c.error());
  EXPECT_FALSE(LudraClient::connect("not a conninfo").has_value());
}

TEST_F(Driver, ClientStatementsAndGetters) {
  LudraClient db = client();
  ASSERT_TRUE(db.execute("CREATE TABLE t (i bigint, s text, v varchar(5), n name, c char(3), ts timestamp, k int4)"));
  const std::vector<std::string> params = {"-42", "h\xc3\xa9llo", "ab", "nm", "x", "2024-01-31 23:59:59.5"};
  ASSERT_TRUE(db.execute("INSERT INTO t VALUES ($1::BIGINT, $2, $3, $4, $5, $6::TIMESTAMP, 7)", params));
  auto row = db.query_one("SELECT i, s, v, n, c, ts, k FROM t");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(tarvo::get_i64(*row, 0).value(), -42);
  EXPECT_EQ(tarvo::get_string(*row, 1).value(), "h\xc3\xa9llo");
  EXPECT_EQ(tarvo::get_string(*row, 2).value(), "ab");
  EXPECT_EQ(tarvo::get_string(*row, 3).value(), "nm");
  EXPECT_EQ(tarvo::get_string(*row, 4).value(), "x  ");
  EXPECT_EQ(tarvo::render_timestamp(tarvo::get_timestamp(*row, 5).value()), "2024-01-31 23:59:59.500");

  // Wrong type (no conversion), out of range: RowValue with the column number.
  const auto error_of = [](auto r) -> std::optional<tarvo::TarvoError> {
    if (r) return std::nullopt;
    return std::move(r.error());
  };
  const std::vector<std::pair<std::size_t, std::optional<tarvo::TarvoError>>> failures = {
      {1, error_of(tarvo::get_i64(*row, 1))},       {6, error_of(tarvo::get_i64(*row, 6))},
      {0, error_of(tarvo::get_timestamp(*row, 0))}, {5, error_of(tarvo::get_string(*row, 5))},
      {7, error_of(tarvo::get_string(*row, 7))},
  };
  for (const auto& [column, failure] : failures) {
    ASSERT_TRUE(failure.has_value()) << column;
    const std::string text = report(*failure);
    EXPECT_EQ(text.rfind("Ludra unable to get value of field #" + std::to_string(column) + " in query\nCaused by:", 0),
              0u)
        << text;
  }
  EXPECT_TRUE(has_line("DEBUG [tarvo::ludra_client] Requesting value #6 from DB row"));

  // NULL: min and max over an empty table.
  ASSERT_TRUE(db.execute("CREATE TABLE e (metric_dt timestamp)"));
  auto empty = db.query_one("select min(metric_dt), max(metric_dt) from \"e\"");
  ASSERT_TRUE(empty.has_value());
  auto min = tarvo::get_timestamp(*empty, 0);
  ASSERT_FALSE(min.has_value());
  EXPECT_EQ(min.error().get_if<tarvo::err::RowValue>()->column, 0u);

  // Row counts other than one, server errors and unsendable parameters.
  struct Case {
    std::string sql;
    std::vector<std::string> params;
    std::string cause_part;
  };
  const std::vector<Case> cases = {
      {"SELECT i FROM t WHERE false", {}, "0 rows"},
      {"SELECT 1 FROM generate_series(1, 2)", {}, "2 rows"},
      {"SELEC 1", {}, "syntax error"},
      {"SELECT $1::TEXT", {std::string("a\0b", 3)}, "NUL byte"},
  };
  for (const auto& c : cases) {
    auto r = db.query_one(c.sql, c.params);
    ASSERT_FALSE(r.has_value()) << c.sql;
    const std::string text = report(r.error());
    EXPECT_EQ(text.rfind("Ludra unable to execute query\n" + c.sql + "\nCaused by:\n  -> ", 0), 0u) << text;
    EXPECT_NE(text.find(c.cause_part), std::string::npos) << text;
  }
}

TEST_F(Driver, NoticesAndQuoting) {
  LudraClient db = client();
  ASSERT_TRUE(db.execute("DO $$BEGIN RAISE NOTICE 'hello %', 1; END$$"));
  EXPECT_TRUE(has_line("INFO [tarvo::ludra_client] NOTICE:  hello 1")) << testing::PrintToString(g_lines);

  EXPECT_EQ(db.escape_literal("O'Zodad").value(), "'O''Zodad'");
  EXPECT_EQ(db.escape_literal("2024-02-01 00:00:00.500").value(), "'2024-02-01 00:00:00.500'");
  EXPECT_EQ(db.escape_identifier("metric_archive_7").value(), "\"metric_archive_7\"");
  EXPECT_EQ(db.escape_identifier("a\"b").value(), "\"a\"\"b\"");
  auto nul = db.escape_literal(std::string("in\0st", 5));
  ASSERT_FALSE(nul.has_value());
  EXPECT_TRUE(nul.error().is<tarvo::err::UnsendableValue>());
}

std::vector<FieldDescription> metric_fields() {
  return {{.name = "instance_id", .type = PgType::simple(PgKind::Text)},
          {.name = "metric_dt", .type = PgType::simple(PgKind::Timestamp)},
          {.name = "value", .type = PgType::simple(PgKind::DoublePrecision), .not_null = false},
          {.name = "note", .type = PgType::simple(PgKind::Text), .not_null = false}};
}

TEST_F(Driver, SchemaTwiceAndChunks) {
  LudraClient db = client();
  const auto fields = metric_fields();
  ASSERT_TRUE(tarvo::create_schema(db, fields, {}));
  ASSERT_TRUE(tarvo::create_schema(db, fields, {}));
  e2e::Connection check(conninfo_);
  EXPECT_EQ(check.query_value("SELECT partstrat::text || ' ' || partnatts FROM pg_partitioned_table "
                              "WHERE partrelid = 'metric_archive'::regclass"),
            "r 2");
  auto first = tarvo::create_chunk(db, fields, {});
  auto second = tarvo::create_chunk(db, fields, {});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, "metric_archive_1");
  EXPECT_EQ(*second, "metric_archive_2");
  EXPECT_EQ(check.query_value("SELECT string_agg(attname || ':' || format_type(atttypid, atttypmod) || ':' || "
                              "attnotnull, ',' ORDER BY attnum) FROM pg_attribute "
                              "WHERE attrelid = 'metric_archive_2'::regclass AND attnum > 0"),
            "instance_id:text:true,metric_dt:timestamp without time zone:true,value:double precision:false,"
            "note:text:false");

  // Large-object columns are declared oid, in the archive and in the chunks.
  ASSERT_TRUE(db.execute("DROP TABLE metric_archive"));
  const std::vector<std::string> lobs = {"note"};
  ASSERT_TRUE(tarvo::create_schema(db, fields, lobs));
  auto third = tarvo::create_chunk(db, fields, lobs);
  ASSERT_TRUE(third);
  for (const std::string table : {"metric_archive", "metric_archive_3"}) {
    EXPECT_EQ(check.query_value("SELECT format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid = '" +
                                table + "'::regclass AND attname = 'note'"),
              "oid");
  }

  // Without the partition key columns the archive statement fails with its text.
  ASSERT_TRUE(db.execute("DROP TABLE metric_archive"));
  const std::vector<FieldDescription> keyless = {{.name = "value", .type = PgType::simple(PgKind::BigInt)}};
  auto bad = tarvo::create_schema(db, keyless, {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(report(bad.error()).rfind("Ludra unable to execute query\nCREATE TABLE IF NOT EXISTS metric_archive("
                                      "\"value\" bigint NOT NULL) PARTITION BY RANGE (instance_id, metric_dt)\n"
                                      "Caused by:\n  -> ",
                                      0),
            0u)
      << report(bad.error());
}

TEST_F(Driver, ChunkToastRelation) {
  LudraClient db = client();
  e2e::Connection check(conninfo_);
  ASSERT_TRUE(db.execute(std::string(tarvo::kCreateSequenceSql)));
  auto chunk = tarvo::create_chunk(db, metric_fields(), {});
  ASSERT_TRUE(chunk);
  auto path = tarvo::get_relation_filepath(db, *chunk);
  ASSERT_TRUE(path);
  EXPECT_TRUE(has_line("DEBUG [tarvo] Got relation filepath " + *path));
  auto relation = tarvo::split_relation_filepath(*path);
  ASSERT_TRUE(relation);
  auto toast = tarvo::chunk_toast_relation(db, *chunk, relation->directory);
  ASSERT_TRUE(toast.has_value()) << report(toast.error());
  EXPECT_EQ(std::to_string(toast->value()),
            check.query_value("SELECT reltoastrelid FROM pg_class WHERE oid = '" + *chunk + "'::regclass"));

  // Fixed-width columns only: no TOAST relation.
  const std::vector<FieldDescription> narrow = {{.name = "instance_id", .type = PgType::simple(PgKind::BigInt)}};
  auto plain = tarvo::create_chunk(db, narrow, {});
  ASSERT_TRUE(plain);
  auto none = tarvo::chunk_toast_relation(db, *plain, relation->directory);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // A rewritten table's TOAST file is no longer named after its OID.
  ASSERT_TRUE(db.execute("TRUNCATE \"" + *chunk + "\""));
  auto moved = tarvo::chunk_toast_relation(db, *chunk, relation->directory);
  ASSERT_FALSE(moved.has_value());
  EXPECT_TRUE(moved.error().is<tarvo::err::ToastRelation>()) << report(moved.error());
}

// Writes the pages as blocks 0, 1, ... of a relation file, as the loader does
// (the server keeps running).
void write_relation(const std::string& path, std::vector<pelk::page::RawPage>& pages) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0) << path;
  for (std::uint32_t block = 0; block < pages.size(); ++block) {
    pages[block].stamp_tuple_ids(block);
    ASSERT_TRUE(pages[block].compute_checksum(block).has_value());
    ASSERT_EQ(::write(fd, pages[block].bytes().data(), pelk::page::kBlockSize),
              static_cast<ssize_t>(pelk::page::kBlockSize));
  }
  ASSERT_EQ(::fsync(fd), 0);
  ::close(fd);
}

using pelk::PgValue;
using pelk::ValueKind;
using pelk::tuple::Value;
Value text(const std::string& s) { return PgValue{.kind = ValueKind::Text, .payload = pelk::TextPayload{.bytes = s}}; }
Value timestamp(std::int64_t micros) { return PgValue{.kind = ValueKind::Timestamp, .payload = micros}; }
Value float8(double v) { return PgValue{.kind = ValueKind::DoublePrecision, .payload = v}; }

// A chunk whose rows (one of them toasted) were written straight into its
// files: the attach function makes the TOAST value readable, the statistics
// right, and the chunk attaches with the bounds of its time range.
TEST_F(Driver, AttachDirectlyWrittenChunk) {
  LudraClient db = client();
  const auto fields = metric_fields();
  ASSERT_TRUE(tarvo::create_schema(db, fields, {}));
  auto chunk = tarvo::create_chunk(db, fields, {});
  ASSERT_TRUE(chunk);
  auto relation = tarvo::split_relation_filepath(tarvo::get_relation_filepath(db, *chunk).value()).value();
  auto toast = tarvo::chunk_toast_relation(db, *chunk, relation.directory).value().value();

  // The values view these texts, which must outlive the rows.
  const std::string instance = "O'Zodad";
  std::vector<std::string> notes;
  for (int i = 0; i < 100; ++i) notes.push_back(i == 7 ? std::string(10000, 'b') : "n" + std::to_string(i));
  const std::int64_t day = 8796LL * 86400 * 1'000'000;  // 2024-01-31 in microseconds since 2000-01-01
  std::vector<std::vector<Value>> rows;
  for (int i = 0; i < 100; ++i) {
    rows.push_back({text(instance), timestamp(day + i * 1'000'000LL), float8(i * 0.5),
                    i % 2 || i == 7 ? text(notes[i]) : Value{}});
  }
  rows.push_back({text(instance), timestamp(day + 86399'500'000LL), float8(-1), Value{}});
  std::vector<pelk::page::RawPage> main, toast_pages;
  main.push_back(pelk::page::RawPage::new_page());
  toast_pages.push_back(pelk::page::RawPage::new_page());
  std::array<Value, pelk::toast::kChunkAttributeCount> chunk_row;
  std::vector<std::byte> scratch;
  for (const auto& row : rows) {
    if (main.back().add_tuple(row, 4)) continue;
    ASSERT_TRUE(main.back().add_tuple_toasted(row, 4, {.threshold = 128, .first_value_id = 0, .toast_relid = toast}));
    const auto data = pelk::toast::moved_data(*row[3], scratch);
    for (std::uint32_t seq = 0; seq < pelk::toast::chunk_count(data.size()); ++seq) {
      pelk::toast::fill_chunk_row(data, 0, seq, chunk_row);
      if (!toast_pages.back().add_tuple(chunk_row, 3)) {
        toast_pages.push_back(pelk::page::RawPage::new_page());
        ASSERT_TRUE(toast_pages.back().add_tuple(chunk_row, 3));
      }
    }
  }
  const std::string dir = e2e::data_dir() + "/" + relation.directory + "/";
  write_relation(dir + std::to_string(relation.file_number), main);
  write_relation(dir + std::to_string(toast), toast_pages);

  ASSERT_TRUE(tarvo::attach_chunk(db, *chunk, "O'Zodad")) << g_lines.back();
  e2e::Connection check(conninfo_);
  EXPECT_EQ(check.query_value("SELECT pg_get_expr(relpartbound, oid) FROM pg_class WHERE relname = '" + *chunk + "'"),
            "FOR VALUES FROM ('O''Zodad', '2024-01-31 00:00:00') TO ('O''Zodad', '2024-02-01 00:00:00.5')");
  EXPECT_EQ(check.query_value("SELECT count(*) || ' ' || sum(length(note)) FROM metric_archive"), "101 10143");
  EXPECT_EQ(check.query_value("SELECT note = repeat('b', 10000) FROM metric_archive WHERE value = 3.5"), "t");
  EXPECT_EQ(check.query_value("SELECT reltuples FROM pg_class WHERE relname = '" + *chunk + "'"), "101");
  EXPECT_EQ(check.query_value("SELECT count(*) FROM verify_heapam('" + *chunk + "', check_toast => true)"), "0");
  EXPECT_TRUE(has_line("DEBUG [tarvo::ludra_client] Requesting value #1 from DB row"));

  // An instance id that cannot be sent fails before any statement.
  auto nul = tarvo::attach_chunk(db, *chunk, std::string("a\0b", 3));
  ASSERT_FALSE(nul.has_value());
  EXPECT_TRUE(nul.error().is<tarvo::err::UnsendableValue>());
}

TEST_F(Driver, AttachEmptyChunk) {
  LudraClient db = client();
  const auto fields = metric_fields();
  ASSERT_TRUE(tarvo::create_schema(db, fields, {}));
  auto chunk = tarvo::create_chunk(db, fields, {});
  ASSERT_TRUE(chunk);
  const std::string params[] = {*chunk};
  EXPECT_TRUE(db.execute("select ludra_attach_pelk_data($1::VARCHAR::REGCLASS)", params));
  // The time range of an empty chunk is NULL: the attach stops there.
  auto r = tarvo::attach_chunk(db, *chunk, "i");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().get_if<tarvo::err::RowValue>()->column, 0u);
}

// Pieces written into a chunk's own large-object relation become real large
// objects: one per OID the chunk holds, empty when it has no piece; pieces of
// OIDs no row holds are left out; an OID that is already taken fails the call.
TEST_F(Driver, AttachLargeObjects) {
  LudraClient db = client();
  e2e::Connection check(conninfo_);
  const auto fields = metric_fields();
  const std::vector<std::string> lobs = {"note"};
  ASSERT_TRUE(tarvo::create_schema(db, fields, lobs));
  auto chunk = tarvo::create_chunk(db, fields, lobs);
  ASSERT_TRUE(chunk);
  const std::string pieces = *chunk + "_lob";
  ASSERT_TRUE(check.exec("CREATE TABLE " + pieces + "(loid oid NOT NULL, pageno int4 NOT NULL, data bytea NOT NULL);"
                         "INSERT INTO " + *chunk + " VALUES ('i', '2024-01-01', 1, 900001), ('i', '2024-01-01', 2, "
                         "900002), ('i', '2024-01-01', 3, NULL);"
                         "INSERT INTO " + pieces + " VALUES (900001, 1, 'second'), (900001, 0, repeat('a', 2048)::"
                         "bytea), (900003, 0, 'orphan')"));
  const std::string params[] = {*chunk, pieces, tarvo::text_array_literal(lobs)};
  const std::string sql =
      "select ludra_attach_pelk_data($1::VARCHAR::REGCLASS, $2::VARCHAR::REGCLASS, $3::TEXT[])";
  auto r = db.execute(sql, params);
  ASSERT_TRUE(r.has_value()) << report(r.error());
  EXPECT_EQ(check.query_value("SELECT length(lo_get(900001)) || ' ' || "
                              "encode(substr(lo_get(900001), 2047, 8), 'escape') || ' ' || length(lo_get(900002))"),
            "2054 aasecond 0");
  EXPECT_EQ(check.query_value("SELECT count(*) FROM pg_largeobject_metadata WHERE oid = 900003"), "0");
  EXPECT_EQ(check.query_value("SELECT to_regclass('" + pieces + "') IS NULL"), "t");

  // The same OIDs again: the large objects exist already, nothing is changed.
  auto again = tarvo::create_chunk(db, fields, lobs);
  ASSERT_TRUE(check.exec("CREATE TABLE " + pieces + "2(loid oid, pageno int4, data bytea);"
                         "INSERT INTO " + *again + " VALUES ('i', '2024-01-01', 1, 900001);"
                         "INSERT INTO " + pieces + "2 VALUES (900001, 0, 'x')"));
  const std::string params2[] = {*again, pieces + "2", tarvo::text_array_literal(lobs)};
  auto clash = db.execute(sql, params2);
  ASSERT_FALSE(clash.has_value());
  EXPECT_NE(report(clash.error()).find("already exists"), std::string::npos) << report(clash.error());
  EXPECT_EQ(check.query_value("SELECT length(lo_get(900001))"), "2054");
}

}  // namespace
