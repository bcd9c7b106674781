// The upload driver against a real server: the client and its getters, the
// schema statements, the chunk's TOAST look-up, the server-side attach
// function on chunks whose relation files were written directly while the
// server ran (as the loader does), and the real `tarvo load` process on a CSV
// directory, judged from the server.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cluster.h"
#include "daemon.h"
#include "log_capture.h"
#include "server/ludra_client.h"
#include "notify_socket.h"
#include "pelk/log.h"
#include "pelk/page.h"
#include "pelk/toast.h"
#include "relation_file.h"
#include "server/schema.h"
#include "tarvo_daemon.h"
#include "upload/upload.h"

namespace {

using pelk::FieldDescription;
using pelk::PgKind;
using pelk::PgType;
using tarvo::LudraClient;

using test_support::capture;
using test_support::g_lines;
using namespace daemon_test;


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

  // A statement in the background: the next one waits for it; its failure is
  // a warning and fails nothing else, and the end of the connection waits too.
  db.execute_in_background("SELECT 1/0");
  ASSERT_TRUE(db.execute("INSERT INTO t (k) VALUES (8)"));
  EXPECT_TRUE(std::any_of(g_lines.begin(), g_lines.end(), [](const std::string& l) {
    return l.starts_with("WARN [tarvo::ludra_client] A statement run in the background failed: Ludra unable to "
                         "execute query\nSELECT 1/0\nCaused by:\n  -> ") &&
           l.find("division by zero") != std::string::npos;
  })) << testing::PrintToString(g_lines);
  {
    LudraClient other = client();
    other.execute_in_background("INSERT INTO t (k) SELECT 9 FROM pg_sleep(0.3)");
  }
  EXPECT_EQ(tarvo::get_i64(db.query_one("SELECT count(*) FROM t WHERE k IN (8, 9)").value(), 0).value(), 2);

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
  auto target = tarvo::point_loader_at(db, *chunk);
  ASSERT_TRUE(target.has_value()) << report(target.error());
  const std::string path = check.query_value("SELECT pg_relation_filepath('" + *chunk + "'::regclass)").value();
  EXPECT_TRUE(has_line("DEBUG [tarvo] Got relation filepath " + path));
  EXPECT_EQ(target->relation.directory + "/" + std::to_string(target->relation.file_number), path);
  ASSERT_TRUE(target->toast_oid.has_value());
  EXPECT_EQ(std::to_string(*target->toast_oid),
            check.query_value("SELECT reltoastrelid FROM pg_class WHERE oid = '" + *chunk + "'::regclass"));
  EXPECT_EQ(target->written_files(),
            (std::vector<std::string>{path, target->relation.directory + "/" + std::to_string(*target->toast_oid)}));

  // Fixed-width columns only: no TOAST relation.
  const std::vector<FieldDescription> narrow = {{.name = "instance_id", .type = PgType::simple(PgKind::BigInt)}};
  auto plain = tarvo::create_chunk(db, narrow, {});
  ASSERT_TRUE(plain);
  auto none = tarvo::point_loader_at(db, *plain);
  ASSERT_TRUE(none.has_value()) << report(none.error());
  EXPECT_FALSE(none->toast_oid.has_value());

  // A rewritten table's TOAST file is no longer named after its OID.
  ASSERT_TRUE(db.execute("TRUNCATE \"" + *chunk + "\""));
  auto moved = tarvo::point_loader_at(db, *chunk);
  ASSERT_FALSE(moved.has_value());
  EXPECT_TRUE(moved.error().is<tarvo::err::ToastRelation>()) << report(moved.error());
}

using e2e::write_relation;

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
  const tarvo::ChunkTarget target = tarvo::point_loader_at(db, *chunk).value();
  const tarvo::RelationFilepath& relation = target.relation;
  const std::uint32_t toast = target.toast_oid.value();

  // The values view these texts, which must outlive the rows.
  const std::string instance = "O'Zodad";
  std::vector<std::string> notes;
  for (int i = 0; i < 100; ++i) notes.push_back(i == 7 ? std::string(10000, 'b') : fmt::format("n{}", i));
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
            "FOR VALUES FROM ('O''Zodad', '2024-01-31 00:00:00') TO ('O''Zodad', '2024-01-31 23:59:59.500001')");
  EXPECT_EQ(check.query_value("SELECT count(*) || ' ' || sum(length(note)) FROM metric_archive"), "101 10143");
  EXPECT_EQ(check.query_value("SELECT note = repeat('b', 10000) FROM metric_archive WHERE value = 3.5"), "t");
  // Statistics come from ANALYZE after the upload, or from the next pass
  // when that was cut short.
  const std::string reltuples = "SELECT reltuples FROM pg_class WHERE relname = '" + *chunk + "'";
  EXPECT_EQ(check.query_value(reltuples), "-1");
  tarvo::analyze_unanalyzed_chunks(db);
  EXPECT_EQ(check.query_value(reltuples), "101");
  EXPECT_TRUE(has_line("INFO [tarvo] Analyzed chunk " + *chunk + ", which its upload left without statistics"));
  tarvo::analyze_unanalyzed_chunks(db);
  EXPECT_EQ(std::count_if(g_lines.begin(), g_lines.end(),
                          [](const std::string& l) { return l.starts_with("INFO [tarvo] Analyzed"); }),
            1)
      << "analyzed once";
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

// ---------------------------------------------------------------------------
// The `tarvo load` process.


TEST_F(Daemon, UploadsClosedFilesAtOnceAndOldFilesInByteOrder) {
  const std::string config = configure(1, conninfo_);
  // Old enough for the first scan: uploaded in byte order, capitals first.
  put("b.csv", metrics_csv("inst-b", 400, 0), 120s);
  put("a.csv", metrics_csv("O'Zodad", 300, 86400 * 31 - 300, ".5"), 120s);  // ends 2024-01-31 23:59:59.5
  put("C.csv", metrics_csv("inst-C", 50, 3600), 120s);
  // Too young, and never closed while watched: stays.
  put("young.csv", metrics_csv("inst-young", 5, 0));
  // A link to an old file: never uploaded.
  const std::string outside = tmp_.path() + "/outside.csv";
  write_file(outside, metrics_csv("inst-link", 5, 0));
  age_file(outside, 120s);
  fs::create_symlink(outside, in_csv("link.csv"));

  TarvoProcess tarvo(config, log_path());
  ASSERT_TRUE(tarvo.wait_for_watch());
  // Closed after writing while watched: uploaded at once, however young.
  put("event.csv", metrics_csv("inst-event", 20, 7200));
  ASSERT_TRUE(tarvo.wait_for_log("Trying to swap away a processed file: `\"event.csv\"`"));
  // The same file once more: its content is attached already, so it is not
  // loaded again and joins the first one in the swap directory.
  put("event.csv", read_file(in_swap("event.csv")));
  ASSERT_TRUE(tarvo.wait_for_log("Trying to swap away a processed file: `\"event.csv\"`", 2));
  tarvo.signal(SIGTERM);
  EXPECT_EQ(tarvo.wait_exit(), 0);

  const std::string log = tarvo.log();
  const auto processing = [&](const std::string& name) {
    return position(log, "[tarvo][INFO] Processing file \"" + in_csv(name) + "\"");
  };
  EXPECT_LT(processing("C.csv"), processing("a.csv"));
  EXPECT_LT(processing("a.csv"), processing("b.csv"));
  EXPECT_LT(processing("b.csv"), processing("event.csv"));
  EXPECT_LT(position(log, "[tarvo][WARN] \"" + in_csv("link.csv") + "\" is not a file, skipping"), processing("event.csv"));
  EXPECT_NE(log.find("[tarvo][INFO] Received SIGTERM, Tarvo stops"), std::string::npos) << log;
  EXPECT_NE(log.find("[tarvo][INFO] \"" + in_csv("event.csv") +
                     "\" holds rows already attached in chunk metric_archive_4: not loaded again"),
            std::string::npos)
      << log;
  EXPECT_EQ(read_file(in_swap("event.csv.1")), read_file(in_swap("event.csv")));
  EXPECT_EQ(log.find("young.csv"), std::string::npos) << log;
  for (const char* name : {"C.csv", "a.csv", "b.csv", "event.csv"}) EXPECT_TRUE(fs::exists(in_swap(name))) << name;
  for (const char* name : {"young.csv", "link.csv"}) EXPECT_TRUE(fs::exists(in_csv(name))) << name;

  const Partitions expected = {
      {"metric_archive_1",
       "FOR VALUES FROM ('inst-C', '2024-01-01 01:00:00') TO ('inst-C', '2024-01-01 01:00:49.000001')"},
      {"metric_archive_2",
       "FOR VALUES FROM ('O''Zodad', '2024-01-31 23:55:00') TO ('O''Zodad', '2024-01-31 23:59:59.500001')"},
      {"metric_archive_3",
       "FOR VALUES FROM ('inst-b', '2024-01-01 00:00:00') TO ('inst-b', '2024-01-01 00:06:39.000001')"},
      {"metric_archive_4",
       "FOR VALUES FROM ('inst-event', '2024-01-01 02:00:00') TO ('inst-event', '2024-01-01 02:00:19.000001')"},
  };
  EXPECT_EQ(partitions(), expected);
  EXPECT_EQ(compare_with_copy({in_swap("C.csv"), in_swap("a.csv"), in_swap("b.csv"), in_swap("event.csv")}),
            "770 770 0 0");
  // Every chunk holds TOAST values of its own; each reads back (above) and
  // passes amcheck with TOAST checks.
  e2e::Connection db(conninfo_);
  EXPECT_EQ(db.query_value("SELECT string_agg(tableoid::regclass::text, ',' ORDER BY tableoid::regclass::text) "
                           "FROM metric_archive WHERE length(note) > 9000"),
            "metric_archive_1,metric_archive_2,metric_archive_2,metric_archive_3,metric_archive_3,metric_archive_4");
  for (const auto& row : expected) {
    EXPECT_EQ(db.query_value("SELECT count(*) FROM verify_heapam('" + *row[0] + "', check_toast => true)"), "0");
  }
}

// Files that fail: a bad field in the first, a middle or the last record
// (found by the load, which drops the chunk it drew), a header only, an empty
// file, two instances, a NUL (refused before any chunk: the validation says why).
// Every file is uploaded on its own (`group_rows: 0`), so validated in its load.
TEST_F(Daemon, FailedFilesGoToTheErrorDirectory) {
  const std::string config = configure(0, conninfo_, false, e2e::data_dir(), "group_rows: 0\n");
  const std::string bad_row = "not a time,m,1,x\n";
  put("0-first.csv", kHeader + "inst-f," + bad_row + metrics_csv("inst-f", 3, 0).substr(kHeader.size()));
  put("1-bad.csv", metrics_csv("inst-bad", 3, 0) + "inst-bad," + bad_row);
  put("5-middle.csv",
      metrics_csv("inst-m", 2, 0) + "inst-m," + bad_row + metrics_csv("inst-m", 2, 10).substr(kHeader.size()));
  put("6-empty.csv", "");
  put("2-header.csv", kHeader);
  put("3-two.csv", metrics_csv("inst-one", 3, 0) + metrics_csv("inst-two", 3, 10).substr(kHeader.size()));
  const char nul_row[] = "a\0b,2024-01-01 00:00:00,m,1,x\n";
  put("4-nul.csv", kHeader + std::string(nul_row, sizeof nul_row - 1));

  TarvoProcess tarvo(config, log_path());
  ASSERT_TRUE(tarvo.wait_for_watch());
  // A second failing file of the same name: both are kept.
  put("2-header.csv", kHeader);
  ASSERT_TRUE(tarvo.wait_for_log("Failed csv upload: Input CSV is empty", 3));
  tarvo.signal(SIGTERM);
  EXPECT_EQ(tarvo.wait_exit(), 0);

  const std::string log = tarvo.log();
  const std::string faulty = "[tarvo][ERROR] Trying to swap away a faulty file: `\"";
  const std::string to_error = "\"` to dir `\"" + csv_ + "/tarvo_error\"`";
  // In file order, each file's problem logged as the validation logs it, then
  // the failure and the move.
  const std::string problem = "[pelk::data_source::csv][ERROR] Line 1, row ";
  const std::string failed = "[tarvo][ERROR] Failed csv validation: Total errors in csv file: '1'\n";
  std::size_t at = 0;
  for (const std::string& line : {problem + "2\nCaused by:\n  -> Failed parsing of field \"metric_dt\"", failed,
                                  faulty + "0-first.csv" + to_error, problem + "5\n", failed,
                                  faulty + "1-bad.csv" + to_error, problem + "4\n", failed,
                                  faulty + "5-middle.csv" + to_error}) {
    at = log.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\nnot in order in\n" << log;
  }
  EXPECT_EQ(occurrences(log, "[pelk::data_source::csv][ERROR]"), 4u) << log;
  for (const std::string& line : std::vector<std::string>{
           "[tarvo][ERROR] Failed csv upload: Input CSV is empty\n",
           faulty + "2-header.csv" + to_error,
           // Rows of two instances: refused before any chunk is drawn.
           "[tarvo][ERROR] Failed csv upload: The CSV file holds the rows of more than one instance_id (the first "
           "record's is \"inst-one\"); a file must hold the rows of one instance\n",
           faulty + "3-two.csv" + to_error,
           // The server's text types cannot hold a NUL: the reader stops at it, no chunk is drawn.
           "[pelk::data_source::csv][ERROR] CSV input holds a NUL byte at line 2",
           faulty + "4-nul.csv" + to_error,
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\nnot in\n" << log;
  }
  for (const char* name :
       {"0-first.csv", "1-bad.csv", "2-header.csv", "2-header.csv.1", "3-two.csv", "4-nul.csv", "5-middle.csv",
        "6-empty.csv"}) {
    EXPECT_TRUE(fs::exists(in_error(name))) << name;
    EXPECT_FALSE(fs::exists(in_csv(name))) << name;
  }
  // The chunks drawn for the files found invalid in their load are gone;
  // the other files got none.
  e2e::Connection db(conninfo_);
  EXPECT_EQ(db.query_value("SELECT count(*) FROM pg_class WHERE relname ~ '^metric_archive_\\d+'"), "0");
  EXPECT_TRUE(partitions().empty());
  EXPECT_EQ(db.query_value("SELECT string_agg(file_name || ':' || status || ':' || coalesce(chunk, '-') || ':' || "
                           "(error IS NOT NULL), ',' ORDER BY id) FROM tarvo_upload_ledger"),
            // The pass refuses what it can before it loads anything.
            "2-header.csv:failed:-:true,3-two.csv:failed:-:true,4-nul.csv:failed:-:true,6-empty.csv:failed:-:true,"
            "0-first.csv:failed:metric_archive_1:true,1-bad.csv:failed:metric_archive_2:true,"
            "5-middle.csv:failed:metric_archive_3:true,2-header.csv:failed:-:true");
  EXPECT_EQ(db.query_value("SELECT count(*) FROM tarvo_upload_ledger WHERE chunk IS NOT NULL AND error = "
                           "'Failed csv validation: Total errors in csv file: ''1'''"),
            "3");
}

// The chunk is created with a constraint that states its bound (from the
// validation's summary), so ATTACH PARTITION does not scan it (the server says
// so at DEBUG1, which the connection asks for here); the bound is the rows'
// own, and a DEBUG line gives the steps' times. Rows equal COPY's.
TEST_F(Daemon, ChunkCarriesItsBoundAndAttachSkipsTheScan) {
  const std::string config = configure(0, conninfo_);
  put("a.csv", metrics_csv("O'Zodad", 300, 86400 * 31 - 300, ".5"));  // ends 2024-01-31 23:59:59.5
  TarvoProcess tarvo(config, log_path(), {{"PGOPTIONS", "-c client_min_messages=debug1"}});
  ASSERT_TRUE(tarvo.wait_for_log("Trying to swap away a processed file: `\"a.csv\"`"));
  e2e::Connection db(conninfo_);
  // Analysed beside the uploads, on a connection of its own.
  EXPECT_TRUE(eventually([&] {
    return db.query_value("SELECT reltuples FROM pg_class WHERE relname = 'metric_archive_1'") == "300";
  })) << "analyzed after the upload";
  tarvo.signal(SIGTERM);
  EXPECT_EQ(tarvo.wait_exit(), 0);

  const std::string log = tarvo.log();
  EXPECT_NE(log.find("partition constraint for table \"metric_archive_1\" is implied by existing constraints"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[tarvo][DEBUG] Upload times of \"a.csv\": validation "), std::string::npos) << log;
  EXPECT_NE(log.find(" s; total "), std::string::npos) << log;
  EXPECT_EQ(partitions(), (Partitions{{"metric_archive_1", "FOR VALUES FROM ('O''Zodad', '2024-01-31 23:55:00') TO "
                                                           "('O''Zodad', '2024-01-31 23:59:59.500001')"}}));
  EXPECT_EQ(db.query_value("SELECT pg_get_constraintdef(oid) FROM pg_constraint "
                           "WHERE conrelid = 'metric_archive_1'::regclass AND contype = 'c'"),
            "CHECK (((instance_id = 'O''Zodad'::text) AND (metric_dt >= '2024-01-31 23:55:00'::timestamp without "
            "time zone) AND (metric_dt < '2024-01-31 23:59:59.500001'::timestamp without time zone)))");
  EXPECT_EQ(db.query_value("SELECT min(metric_dt) || ' ' || max(metric_dt) FROM metric_archive"),
            "2024-01-31 23:55:00 2024-01-31 23:59:59.5");
  EXPECT_EQ(compare_with_copy({in_swap("a.csv")}), "300 300 0 0");
}

// A server side older than this Tarvo (the extension without
// ludra_log_pelk_pages_upto): one WARN line for the process, and every page
// is WAL-logged by the attach function after the load, as before.
TEST_F(Daemon, OlderServerSideIsWarnedAboutOnceAndLogsAfterTheLoad) {
  e2e::Connection db(conninfo_);
  ASSERT_TRUE(db.exec("ALTER EXTENSION ludra_pelk DROP FUNCTION ludra_log_pelk_pages_upto(regclass, bigint, bigint); "
                      "DROP FUNCTION ludra_log_pelk_pages_upto(regclass, bigint, bigint)"));
  // Each file has many more than the 256 blocks after which pages are logged
  // ahead, and takes several of the log-ahead's 10 ms looks to load.
  put("a.csv", metrics_csv("inst-a", 100000, 0));
  put("b.csv", metrics_csv("inst-b", 100000, 0));
  TarvoProcess tarvo(configure(0, conninfo_), log_path());
  ASSERT_TRUE(tarvo.wait_for_log("Trying to swap away a processed file: `\"b.csv\"`"));
  tarvo.signal(SIGTERM);
  EXPECT_EQ(tarvo.wait_exit(), 0);

  const std::string log = tarvo.log();
  EXPECT_EQ(e2e::occurrences(log, "[tarvo][WARN] The server has no ludra_log_pelk_pages_upto (the extension "
                                  "ludra_pelk is older than 1.1)"),
            1u)
      << log;
  EXPECT_EQ(e2e::occurrences(log, " rows/s; 0 pages WAL-logged during the load"), 2u) << log;
  EXPECT_EQ(compare_with_copy({in_swap("a.csv"), in_swap("b.csv")}), "200000 200000 0 0");
}

// A server that cannot be reached is waited for, from the start: one WARN
// line however many attempts, and a stop still ends the wait at once.
// Settings the server refuses end the program.
TEST_F(Daemon, UnreachableServerIsWaitedForRefusedSettingsEndTheProgram) {
  put("a.csv", metrics_csv("inst-a", 3, 0));
  {
    TarvoProcess tarvo(configure(0, "host=127.0.0.1 port=1 connect_timeout=5"), log_path(1));
    ASSERT_TRUE(tarvo.wait_for_log("[tarvo][DEBUG] Uploads still paused", 2));
    const auto sent = std::chrono::steady_clock::now();
    tarvo.signal(SIGTERM);
    EXPECT_EQ(tarvo.wait_exit(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s);
    const std::string log = tarvo.log();
    EXPECT_EQ(occurrences(log, "[tarvo][WARN] Uploads paused (connection to server at \"127.0.0.1\", port 1 failed: "
                               "Connection refused): files stay in the CSV directory; the next attempt in 1 s"),
              1u)
        << log;
    EXPECT_EQ(occurrences(log, "[tarvo][WARN] Uploads paused"), 1u) << log;
  }
  EXPECT_TRUE(fs::exists(in_csv("a.csv")));
  EXPECT_TRUE(fs::is_empty(csv_ + "/tarvo_error"));

  // (A name of its own: the server cuts names to 63 bytes, and this test's
  // database name with a suffix would name the test's own database.)
  TarvoProcess refused(configure(0, conninfo_ + " dbname=tarvo_absent_database"), log_path(2));
  EXPECT_EQ(refused.wait_exit(), 1);
  EXPECT_NE(refused.log().find("[tarvo][ERROR] Terminating with error:\nUnable to connect to database\nCaused by:\n"),
            std::string::npos)
      << refused.log();
  EXPECT_NE(refused.log().find("failed: FATAL:  database \"tarvo_absent_database\" does not exist"),
            std::string::npos)
      << refused.log();
  EXPECT_TRUE(fs::exists(in_csv("a.csv")));
}

// A data directory that does not exist is a configuration fault, not the
// file's: the file stays, and the ERROR line says what to fix.
TEST_F(Daemon, MissingDataDirectoryKeepsTheFile) {
  const std::string config = configure(0, conninfo_, false, tmp_.path() + "/not-the-data-directory");
  put("a.csv", metrics_csv("inst-a", 3, 0));
  TarvoProcess tarvo(config, log_path());
  ASSERT_TRUE(tarvo.wait_for_log("[tarvo][ERROR] Uploads wait for a configuration fix (the data directory is not the "
                                 "server's): set ludra_data"));
  tarvo.signal(SIGTERM);
  EXPECT_EQ(tarvo.wait_exit(), 0);
  EXPECT_NE(tarvo.log().find("/not-the-data-directory\" cannot be found on this machine"), std::string::npos)
      << tarvo.log();
  EXPECT_TRUE(fs::exists(in_csv("a.csv")));
  EXPECT_FALSE(fs::exists(in_error("a.csv")));
}

// SIGTERM while the attach statement waits for a lock held by the test: the
// wait is cancelled at once and Tarvo exits 0 with the file left in the CSV
// directory; the next start uploads it and the file not yet reached, every
// row once.
TEST_F(Daemon, StopCancelsAWaitOnTheServer) {
  const std::string config = configure(0, conninfo_);
  put("big.csv", metrics_csv("inst-big", 100000, 0));
  put("later.csv", metrics_csv("inst-later", 10, 0));
  e2e::Connection locker(conninfo_);
  ASSERT_TRUE(locker.exec("CREATE TABLE metric_archive (instance_id text NOT NULL, metric_dt timestamp NOT NULL, "
                          "metric_name text NOT NULL, value double precision, note text) "
                          "PARTITION BY RANGE (instance_id, metric_dt)"));
  ASSERT_TRUE(locker.exec("BEGIN; LOCK TABLE metric_archive IN ACCESS EXCLUSIVE MODE"));
  {
    TarvoProcess tarvo(config, log_path(1));
    e2e::Connection watcher(conninfo_);
    ASSERT_TRUE(eventually([&] {
      return watcher.query_value("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                                 "query LIKE 'ALTER TABLE metric_archive ATTACH%'") == "1";
    })) << tarvo.log();
    const auto sent = std::chrono::steady_clock::now();
    tarvo.signal(SIGTERM);
    EXPECT_EQ(tarvo.wait_exit(10s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 10s);
    const std::string log = tarvo.log();
    EXPECT_NE(log.find("[tarvo::ludra_client][INFO] Stop requested: cancelling the statement in progress"),
              std::string::npos)
        << log;
    EXPECT_NE(
        log.find("[tarvo][WARN] Upload stopped, the file stays for the next start: Server wait cancelled by "
                 "a stop signal\nALTER TABLE metric_archive ATTACH PARTITION"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("Received SIGTERM, Tarvo stops"), std::string::npos) << log;
    EXPECT_EQ(log.find("later.csv"), std::string::npos) << log;
  }
  EXPECT_TRUE(fs::exists(in_csv("big.csv")));
  EXPECT_TRUE(fs::is_empty(csv_ + "/tarvo_error"));
  ASSERT_TRUE(locker.exec("COMMIT"));

  TarvoProcess again(config, log_path(2));
  ASSERT_TRUE(again.wait_for_watch());
  again.signal(SIGINT);
  EXPECT_EQ(again.wait_exit(), 0);
  EXPECT_NE(again.log().find("Received SIGINT, Tarvo stops"), std::string::npos) << again.log();
  EXPECT_EQ(compare_with_copy({in_swap("big.csv"), in_swap("later.csv")}), "100010 100010 0 0");
}

// A server that answers nothing at all, not even the cancel request (its
// postmaster and Tarvo's backend are stopped with SIGSTOP): Tarvo still exits
// 0 within seconds, and the file stays.
TEST_F(Daemon, StopWhenTheServerAnswersNothing) {
  const std::string config = configure(0, conninfo_);
  put("a.csv", metrics_csv("inst-a", 100, 0));
  e2e::Connection locker(conninfo_);
  ASSERT_TRUE(
      locker.exec("CREATE TABLE metric_archive (instance_id text NOT NULL, metric_dt timestamp NOT NULL, "
                  "metric_name text NOT NULL, value double precision, note text) "
                  "PARTITION BY RANGE (instance_id, metric_dt)"));
  ASSERT_TRUE(locker.exec("BEGIN; LOCK TABLE metric_archive IN ACCESS EXCLUSIVE MODE"));
  TarvoProcess tarvo(config, log_path());
  e2e::Connection watcher(conninfo_);
  std::optional<std::string> backend;
  ASSERT_TRUE(eventually([&] {
    backend = watcher.query_value(
        "SELECT pid FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
        "query LIKE 'ALTER TABLE metric_archive ATTACH%'");
    return backend.has_value();
  })) << tarvo.log();
  const pid_t postmaster = std::stoi(read_file(e2e::data_dir() + "/postmaster.pid"));
  struct Frozen {
    std::vector<pid_t> pids;
    ~Frozen() {
      for (pid_t pid : pids) ::kill(pid, SIGCONT);
    }
  } frozen{{postmaster, static_cast<pid_t>(std::stoi(*backend))}};
  for (pid_t pid : frozen.pids) ASSERT_EQ(::kill(pid, SIGSTOP), 0);

  const auto sent = std::chrono::steady_clock::now();
  tarvo.signal(SIGTERM);
  EXPECT_EQ(tarvo.wait_exit(10s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 10s);
  EXPECT_NE(tarvo.log().find("the server did not answer the cancel request"), std::string::npos)
      << tarvo.log();
  EXPECT_TRUE(fs::exists(in_csv("a.csv")));
  EXPECT_TRUE(fs::is_empty(csv_ + "/tarvo_error"));
}

// A "server" that takes the connection and never answers: the attempt ends
// after connect_timeout (and is tried again later), or at once on a stop.
TEST_F(Daemon, ConnectionAttemptToASilentServer) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length), 0);
  const std::string silent = "host=127.0.0.1 port=" + std::to_string(ntohs(addr.sin_port));
  put("a.csv", metrics_csv("inst-a", 3, 0));

  TarvoProcess timed(configure(0, silent + " connect_timeout=2"), log_path(1));
  ASSERT_TRUE(timed.wait_for_log("[tarvo][WARN] Uploads paused (timeout expired)"));
  timed.signal(SIGTERM);
  EXPECT_EQ(timed.wait_exit(), 0);

  TarvoProcess stopped(configure(0, silent), log_path(2));
  ASSERT_TRUE(stopped.wait_for_log("[tarvo::config][DEBUG] Pelk config path"));
  std::this_thread::sleep_for(500ms);
  const auto sent = std::chrono::steady_clock::now();
  stopped.signal(SIGTERM);
  EXPECT_EQ(stopped.wait_exit(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s);
  EXPECT_NE(stopped.log().find("Received SIGTERM, Tarvo stops"), std::string::npos) << stopped.log();
  EXPECT_TRUE(fs::exists(in_csv("a.csv")));
  ::close(listener);
}

// One daemon per CSV directory: a second one exits 1 naming the first, which
// goes on; the lock file is never taken for a CSV file.
TEST_F(Daemon, SecondDaemonOnTheSameDirectoryExits) {
  const std::string config = configure(0, conninfo_);
  TarvoProcess first(config, log_path(1));
  ASSERT_TRUE(first.wait_for_watch());
  {
    TarvoProcess second(config, log_path(2));
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_NE(second.log().find("[tarvo][ERROR] Terminating with error:\nThe CSV directory \"" + csv_ +
                                "\" is in use by process " + std::to_string(first.pid()) + "\n"),
              std::string::npos)
        << second.log();
  }
  put("a.csv", metrics_csv("inst-a", 10, 0));
  ASSERT_TRUE(first.wait_for_log("Trying to swap away a processed file: `\"a.csv\"`"));
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(), 0);
  EXPECT_EQ(first.log().find(".tarvo.lock"), std::string::npos) << first.log();
  EXPECT_TRUE(fs::exists(in_swap(".tarvo.lock")));

  // The lock went with the process.
  TarvoProcess third(config, log_path(3));
  ASSERT_TRUE(third.wait_for_watch());
  third.signal(SIGTERM);
  EXPECT_EQ(third.wait_exit(), 0);
  EXPECT_EQ(compare_with_copy({in_swap("a.csv")}), "10 10 0 0");
}

// A rename into the directory counts like a close after writing; a file no
// event announces is found by the periodic scan; dot names are never taken.
TEST_F(Daemon, RenamedInAtOncePeriodicScanForTheRest) {
  const std::string config = configure(1, conninfo_, false, e2e::data_dir(), "scan_interval: 1\n");
  put("quiet.csv", metrics_csv("inst-quiet", 20, 0));
  age_file(in_csv("quiet.csv"), -3600s);  // in the future: no scan takes it yet
  TarvoProcess tarvo(config, log_path());
  ASSERT_TRUE(tarvo.wait_for_watch());

  write_file(tmp_.path() + "/moved.csv", metrics_csv("inst-moved", 10, 100));
  fs::rename(tmp_.path() + "/moved.csv", in_csv("moved.csv"));
  ASSERT_TRUE(tarvo.wait_for_log("Trying to swap away a processed file: `\"moved.csv\"`"));
  put(".part.csv", metrics_csv("inst-part", 5, 0), 120s);
  // Changing the times sends no event the watch reports.
  age_file(in_csv("quiet.csv"), 120s);
  ASSERT_TRUE(tarvo.wait_for_log("Trying to swap away a processed file: `\"quiet.csv\"`"));
  tarvo.signal(SIGTERM);
  EXPECT_EQ(tarvo.wait_exit(), 0);
  EXPECT_EQ(tarvo.log().find(".part.csv"), std::string::npos) << tarvo.log();
  EXPECT_TRUE(fs::exists(in_csv(".part.csv")));
  EXPECT_EQ(compare_with_copy({in_swap("moved.csv"), in_swap("quiet.csv")}), "30 30 0 0");
}

// READY, STATUS, the watchdog and STOPPING reach the socket NOTIFY_SOCKET names.
TEST_F(Daemon, ReportsToTheServiceManager) {
  test_support::NotifySocket socket(tmp_.path() + "/notify");
  ASSERT_TRUE(socket.bound());
  const std::string config = configure(0, conninfo_);
  put("a.csv", metrics_csv("inst-a", 25, 0));
  TarvoProcess tarvo(config, log_path(),
                     {{"NOTIFY_SOCKET", socket.path()}, {"WATCHDOG_USEC", "2000000"}, {"WATCHDOG_PID", "{pid}"}});
  std::vector<std::string> messages;
  const auto received = [&](const std::string& part) {
    return std::any_of(messages.begin(), messages.end(),
                       [&](const std::string& m) { return m.find(part) != std::string::npos; });
  };
  const auto receive_until = [&](const std::string& part) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!received(part) && std::chrono::steady_clock::now() < end) {
      if (auto m = socket.next(1s)) messages.push_back(std::move(*m));
    }
    EXPECT_TRUE(received(part)) << part << " not in " << testing::PrintToString(messages) << tarvo.log();
  };
  receive_until("READY=1\nSTATUS=0 files (0 rows) uploaded; server: ");
  receive_until("STATUS=Uploading \"a.csv\"; 0 files (0 rows) uploaded; server: connected");
  receive_until("STATUS=1 files (25 rows) uploaded, last \"a.csv\"; server: idle");
  receive_until("WATCHDOG=1");
  tarvo.signal(SIGTERM);
  receive_until("STOPPING=1\nSTATUS=");
  EXPECT_EQ(tarvo.wait_exit(), 0);
}

TEST_F(Daemon, KillDuringLoadThenRestartKeepsEveryRowOnce) {
  const std::string config = configure(0, conninfo_);
  put("big.csv", metrics_csv("inst-kill", 200000, 0));
  e2e::Connection db(conninfo_);
  {
    TarvoProcess tarvo(config, log_path(1));
    ASSERT_TRUE(tarvo.wait_for_log("Processing file"));
    ASSERT_NO_FATAL_FAILURE(kill_once_chunk_grows(tarvo, db, "metric_archive_1"));
  }
  EXPECT_TRUE(fs::exists(in_csv("big.csv")));
  EXPECT_TRUE(partitions().empty());

  TarvoProcess again(config, log_path(2));
  ASSERT_TRUE(again.wait_for_log("Trying to swap away a processed file: `\"big.csv\"`"));
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait_exit(), 0);
  EXPECT_EQ(partitions(), (Partitions{{"metric_archive_2", "FOR VALUES FROM ('inst-kill', '2024-01-01 00:00:00') TO "
                                                           "('inst-kill', '2024-01-03 07:33:19.000001')"}}));
  // The killed upload's chunk is gone, and the ledger says why.
  EXPECT_NE(again.log().find("[tarvo][WARN] Dropped chunk metric_archive_1 of an upload of \"big.csv\" that never "
                             "finished"),
            std::string::npos)
      << again.log();
  EXPECT_EQ(db.query_value("SELECT string_agg(relname, ',') FROM pg_class WHERE relname ~ '^metric_archive_\\d+$'"),
            "metric_archive_2");
  EXPECT_EQ(db.query_value("SELECT string_agg(chunk || ':' || status, ',' ORDER BY id) FROM tarvo_upload_ledger"),
            "metric_archive_1:abandoned,metric_archive_2:attached");
  EXPECT_EQ(compare_with_copy({in_swap("big.csv")}), "200000 200000 0 0");
}

TEST_F(Daemon, LargeObjectColumnsBecomeServerLargeObjects) {
  const std::string config = configure(0, conninfo_, /*lob=*/true);
  put("a.csv", metrics_csv("inst-a", 200, 0));
  put("b.csv", metrics_csv("inst-b", 200, 0));
  TarvoProcess tarvo(config, log_path());
  ASSERT_TRUE(tarvo.wait_for_watch());
  tarvo.signal(SIGTERM);
  EXPECT_EQ(tarvo.wait_exit(), 0);
  ASSERT_EQ(partitions().size(), 2u) << tarvo.log();

  e2e::Connection db(conninfo_);
  EXPECT_EQ(db.query_value("SELECT format_type(atttypid, atttypmod) FROM pg_attribute "
                           "WHERE attrelid = 'metric_archive'::regclass AND attname = 'note'"),
            "oid");
  EXPECT_EQ(compare_with_copy({in_swap("a.csv"), in_swap("b.csv")},
                              "SELECT instance_id, metric_dt, metric_name, value, "
                              "convert_from(lo_get(note), 'UTF8') FROM metric_archive"),
            "400 400 0 0");
  // One large object per value, empty texts as empty large objects; the
  // chunks' piece relations are gone.
  EXPECT_EQ(db.query_value("SELECT count(DISTINCT note) || ' ' || count(note) || ' ' || "
                           "count(*) FILTER (WHERE length(lo_get(note)) = 0) || ' ' || "
                           "(SELECT count(*) FROM pg_largeobject_metadata) FROM metric_archive"),
            "320 320 80 320");
  EXPECT_EQ(db.query_value("SELECT count(*) FROM pg_class WHERE relname LIKE 'metric_archive_%_lob'"), "0");
}

}  // namespace
