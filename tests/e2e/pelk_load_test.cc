// The server judges `pelk load`: tables loaded into their relation files hold
// exactly the rows COPY reads from the same CSV, pass amcheck with TOAST
// checks and pg_checksums, and large-object rows read back as the original
// bytes, LZ4-compressed pieces included.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cluster.h"
#include "lob.h"
#include "page_generator/writer.h"
#include "pelk/page.h"
#include "tarvo_daemon.h"

namespace {

namespace fs = std::filesystem;

const std::string kPelk = std::string(TARVO_BINARY_DIR) + "/pelk/pelk";

// One description feeds three texts that must agree: the CSV (`value`), the CREATE TABLE
// (`sql_type`) and the loader's configuration (`pelk_type`). The two type names differ where the
// loader has a name of its own for the same storage, such as smallserial for a smallint column.
struct Column {
  std::string name;
  std::string sql_type;
  std::string pelk_type;
  bool nullable = false;
  // The CSV text of the value in row i (already quoted where needed); nullopt for NULL.
  std::function<std::optional<std::string>(int)> value;
};

// Adds the outer quotes and escapes nothing: a caller whose text holds quotes has to escape them
// first.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Text that needs quoting and escaping: delimiter, quotes, a line break, UTF-8.
std::string awkward_text(int i) {
  // Inside the field a quote is written as backslash and quote, not doubled. That is why the COPY
  // commands that read this text say ESCAPE '\'.
  return quoted("r" + std::to_string(i) + ", \\\"q\\\" \xc5\xbc\xc3\xb3\xc5\x82w \xe2\x82\xac\nline2");
}

// The same arguments give the same text, so a test can compute the expected value again instead of
// keeping it. filler(1, 12) is "7919-7920-79": numbers counting up from i * 7919, cut at n bytes.
// It holds no comma, quote or line break and may stand unquoted in a CSV.
std::string filler(int i, std::size_t n) {
  std::string s;
  for (int k = 0; s.size() < n; ++k) s += std::to_string(i * 7919 + k) + "-";
  s.resize(n);
  return s;
}

// Every column kind; the even columns are nullable and NULL in every fifth row.
std::vector<Column> every_kind_columns() {
  // The formulas have to stay valid for every row number used, up to 29999 in the standby test:
  // smallint values are kept in range, and 100000000000 + i always has the twelve digits a uuid
  // ends with. Some values need conversion on the way in: 7.555 in numeric(10,2) becomes 7.56, and
  // char(5) is padded with blanks.
  std::vector<Column> c = {
      {"b", "boolean", "bool", false, [](int i) { return std::string(i % 3 ? "t" : "no"); }},
      {"i", "integer", "integer", true, [](int i) { return std::to_string(i * 37 - 5000); }},
      {"vc", "varchar", "varchar", false, [](int i) { return i % 4 ? awkward_text(i) : quoted(""); }},
      {"si", "smallint", "smallint", true, [](int i) { return std::to_string(i % 2 ? 32767 : -i); }},
      {"bi", "bigint", "bigint", false, [](int i) { return std::to_string(9000000000000000000LL - i); }},
      {"r", "real", "real", true, [](int i) { return i % 7 ? std::to_string(i) + ".125e-3" : "NaN"; }},
      {"dp", "double precision", "double precision", false,
       [](int i) { return i % 11 ? "-" + std::to_string(i) + ".000123456789" : "Infinity"; }},
      {"n", "numeric", "numeric", true,
       [](int i) { return i % 9 ? std::to_string(i) + "123456789012345678901234567890.000100" : "NaN"; }},
      {"np", "numeric(10,2)", "numeric(10,2)", false, [](int i) { return std::to_string(i) + ".555"; }},
      {"o", "oid", "oid", true, [](int i) { return std::to_string(4294967295u - i); }},
      {"ss", "smallint", "smallserial", false, [](int i) { return std::to_string(i % 30000); }},
      {"s", "integer", "serial", true, [](int i) { return std::to_string(i); }},
      {"bs", "bigint", "bigserial", false, [](int i) { return std::to_string(i * 1000003LL); }},
      {"vn", "varchar(20)", "varchar(20)", true, [](int i) { return "\xc3\xa4" + std::to_string(i); }},
      {"cn", "char(5)", "char(5)", false, [](int i) { return std::to_string(i % 1000); }},
      {"t", "text", "text", true,
       [](int i) -> std::optional<std::string> {
         // Rows 3, 53, 103 and so on: two in every hundred, which makes 30 values in 1500 rows.
         // The tests count TOAST values from this, so changing the modulus changes their expected
         // numbers.
         if (i % 50 == 3) return filler(i, 12000 + i);  // TOAST
         if (i % 50 == 4) return filler(i, 3000);         // wide, stays in line
         // A quoted empty field is an empty string, whereas an unquoted one would be NULL; the
         // column has to keep the two apart.
         return i % 6 ? quoted("") : "plain" + std::to_string(i);
       }},
      {"d", "date", "date", false, [](int i) { return i % 13 ? "2024-02-" + std::to_string(1 + i % 28) : "epoch"; }},
      {"ts", "timestamp", "timestamp", true,
       [](int i) { return "2023-12-31 23:59:" + std::to_string(10 + i % 50) + "." + std::to_string(100000 + i); }},
      {"tm", "time", "time", false, [](int i) { return std::to_string(10 + i % 14) + ":30:15"; }},
      {"tz", "time with time zone", "time with time zone", true,
       [](int i) { return "10:0" + std::to_string(i % 10) + ":00+0" + std::to_string(i % 9) + ":30"; }},
      {"u", "uuid", "uuid", false, [](int i) { return "a0eebc99-9c0b-4ef8-bb6d-" + std::to_string(100000000000 + i); }},
      {"by", "bytea", "bytea", true, [](int i) { return "bytes " + std::to_string(i); }},
      {"x", "xml", "xml", false,
       [](int i) -> std::optional<std::string> {
         // Row 9 of every fifty is long. 9 % 5 is 4, so the NULLs set below (rows with i % 5 == 1)
         // do not hit these rows, and 1500 rows give 30 long xml values.
         return i % 50 == 9 ? "<big>" + filler(i, 20000) + "</big>" : "<a n='" + std::to_string(i) + "'>x</a>";
       }},
  };
  for (std::size_t k = 0; k < c.size(); k += 2) {
    // The old function is copied and captured by value. A lambda that called c[k].value instead
    // would call itself once it had been assigned there.
    auto inner = c[k].value;
    c[k].nullable = true;
    c[k].value = [inner](int i) -> std::optional<std::string> {
      // Rows 1, 6, 11 and so on are NULL in all the wrapped columns together.
      if (i % 5 == 1) return std::nullopt;
      return inner(i);
    };
  }
  return c;
}

// The metrics shape: narrow rows, many pages.
std::vector<Column> metric_columns() {
  // The offsets of 10 give each time field two digits without padding. Row 125 reads 10:12:35.250:
  // hour 10 + 0, minute 10 + 2, second 10 + 25. Times may repeat between rows, so the comparisons
  // have to count duplicates.
  return {
      {"instance_id", "text", "text", false, [](int) { return std::string("db-1"); }},
      {"metric_dt", "timestamp", "timestamp", false,
       [](int i) { return "2024-01-01 " + std::to_string(10 + i / 3600 % 10) + ":" + std::to_string(10 + i / 60 % 50) + ":" + std::to_string(10 + i % 50) + ".250"; }},
      {"metric_name", "text", "text", false, [](int i) { return "cpu." + std::to_string(i % 10); }},
      {"value", "double precision", "double precision", false, [](int i) { return std::to_string(i * 0.37); }},
      {"count", "bigint", "bigint", false, [](int i) { return std::to_string(i * 99991LL); }},
      {"tag", "text", "text", true,
       [](int i) -> std::optional<std::string> {
         // Of every four rows one is NULL, one is the empty string and two carry a tag.
         if (i % 4 == 0) return std::nullopt;
         return i % 4 == 1 ? quoted("") : "tag" + std::to_string(i % 17);
       }},
  };
}

std::string csv_text(const std::vector<Column>& columns, int rows) {
  std::string out;
  for (std::size_t k = 0; k < columns.size(); ++k) out += (k ? "," : "") + columns[k].name;
  out += "\n";
  for (int i = 0; i < rows; ++i) {
    for (std::size_t k = 0; k < columns.size(); ++k) {
      if (k) out += ",";
      // NULL writes nothing between the commas, and an empty string has to arrive from `value`
      // already quoted.
      if (auto v = columns[k].value(i)) out += *v;
    }
    out += "\n";
  }
  return out;
}

std::string create_table(const std::string& table, const std::vector<Column>& columns) {
  std::string sql = "CREATE TABLE " + table + " (";
  for (std::size_t k = 0; k < columns.size(); ++k) {
    // `nullable` is honoured here and in table_config. If the two disagreed, the loader would
    // write rows for a table shape the server does not have.
    sql += (k ? ", " : "") + columns[k].name + " " + columns[k].sql_type + (columns[k].nullable ? "" : " NOT NULL");
  }
  return sql + ")";
}

// A configuration without `output`: what `pelk load --connection` needs.
std::string table_config(const std::vector<Column>& columns, const std::string& table, int threads, int chunk_size) {
  // Page checksums are switched on because the suite runs pg_checksums over the files afterwards.
  std::string yml = "general:\n  threads: " + std::to_string(threads) + "\n  chunk_size: " +
                    std::to_string(chunk_size) + "\n  checksum: true\n";
  yml += "data_source:\n  csv:\n    delimiter: \",\"\n";
  yml += "table:\n  name: " + table + "\n  fields:\n";
  for (const Column& c : columns) {
    // The single quotes keep a type such as "numeric(10,2) [nullable]" one YAML string.
    yml += "    " + c.name + ": '" + c.pelk_type + (c.nullable ? " [nullable]" : "") + "'\n";
  }
  return yml;
}

std::string pelk_config(const std::vector<Column>& columns, const std::string& table, const std::string& oid,
                        const std::string& toast_oid, int threads, int chunk_size) {
  std::string yml = table_config(columns, table, threads, chunk_size);
  yml += "output:\n  oid: " + oid + "\n";
  // reltoastrelid is 0 for a table without a TOAST relation; the key is then left out.
  if (!toast_oid.empty() && toast_oid != "0") yml += "  toast_oid: " + toast_oid + "\n";
  return yml;
}

// The stream is a temporary that is closed at the end of the statement, so the text is in the file
// before any command starts to read it.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Where the loader has to write. `oid` comes from the file name, not from pg_class.oid: the two
// are the same for a freshly created table but part once TRUNCATE or a rewrite gives it a new
// file. `toast_oid` is the catalog's oid, "0" if there is none.
struct Relation {
  std::string dir;   // directory of the relation file
  std::string oid;   // its file name
  std::string toast_oid;
};

Relation relation_of(e2e::Connection& db, const std::string& table) {
  // Asks the catalog alone and does not read the table, so the server gets no page of it into its
  // buffers before the loader has written the file. A failed query gives "?", a path that leads
  // nowhere.
  const std::string path = db.query_value("SELECT pg_relation_filepath('" + table + "')").value_or("?");
  const fs::path full = fs::path(e2e::data_dir()) / path;
  const std::string toast =
      db.query_value("SELECT reltoastrelid FROM pg_class WHERE oid = '" + table + "'::regclass").value_or("0");
  return {full.parent_path().string(), full.filename().string(), toast};
}

// Rows of `a` missing from `b` and of `b` missing from `a`, compared by their
// text form: exact for every type (floats print exactly, numerics with their
// display scale), and defined for xml, which has no equality.
std::string difference_count(e2e::Connection& db, const std::string& a, const std::string& b) {
  // EXCEPT ALL subtracts row by row and keeps duplicates, and it is run both ways. With {x, x}
  // against {x, y} each side has one row left over, which makes 2; a plain EXCEPT would miss the
  // doubled x. A failed query returns "?", which no test takes for "0".
  const auto except = [&](const std::string& x, const std::string& y) {
    return "(SELECT count(*) FROM (SELECT whole_row::text FROM " + x + " whole_row EXCEPT ALL SELECT whole_row::text "
           "FROM " + y + " whole_row) d)";
  };
  return db.query_value("SELECT " + except(a, b) + " + " + except(b, a)).value_or("?");
}

void expect_amcheck_clean(e2e::Connection& db, const std::string& table) {
  const auto problems =
      db.query("SELECT blkno, offnum, attnum, msg FROM verify_heapam('" + table + "', check_toast => true)");
  // problems[0] is evaluated only when the expectation fails, so an empty result is not indexed.
  // Column 3 is the message.
  EXPECT_TRUE(problems.empty()) << problems.size() << " problems, first: " << problems[0][3].value_or("");
}

void expect_checksums_clean() {
  // pg_checksums refuses to work on a running cluster. Callers should hold no connection across
  // this call, since the server goes down under it.
  e2e::ServerStopped stopped;
  const e2e::CommandResult r = e2e::run_command("pg_checksums --check -D \"$PGDATA\"");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("Bad checksums:  0"), std::string::npos) << r.output;
}

struct TableCase {
  std::string name;
  std::vector<Column> columns;
  int rows;
  int threads;
  int chunk_size;
};

TEST(PelkLoad, TablesReadBackLikeCopyOfTheSameCsv) {
  const TableCase cases[] = {
      {"pelk_e2e_kinds", every_kind_columns(), 1500, 3, 17},
      {"pelk_e2e_metrics", metric_columns(), 60000, 4, 80},
  };
  e2e::TempDir tmp;
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ref = c.name + "_copy";
    const std::string csv_path = tmp.path() + "/" + c.name + ".csv";
    const std::string cfg_path = tmp.path() + "/" + c.name + ".yml";
    write_file(csv_path, csv_text(c.columns, c.rows));
    Relation rel;
    {
      // A fresh table that nobody has read: the server holds no buffer of it.
      e2e::Connection db;
      // Clears what an interrupted earlier run may have left behind.
      ASSERT_TRUE(db.exec("DROP TABLE IF EXISTS " + c.name + ", " + ref));
      ASSERT_TRUE(db.exec(create_table(c.name, c.columns) + "; " + create_table(ref, c.columns)));
      // The server process itself opens this path, so the file has to be readable for it. The
      // reference table gets the same bytes the loader is given next.
      ASSERT_TRUE(db.exec("COPY " + ref + " FROM '" + csv_path + "' WITH (FORMAT csv, HEADER true, ESCAPE '\\')"));
      rel = relation_of(db, c.name);
    }
    // The configuration can be written only now: it names the relation file, which exists since
    // the CREATE TABLE above.
    write_file(cfg_path, pelk_config(c.columns, c.name, rel.oid, rel.toast_oid, c.threads, c.chunk_size));
    const e2e::CommandResult loaded = e2e::run_command(kPelk + " load --config " + cfg_path + " --input " + csv_path +
                                                       " --output " + rel.dir + " 2>&1");
    ASSERT_EQ(loaded.status, 0) << loaded.output;
    EXPECT_EQ(loaded.output, "") << "no notices expected";

    e2e::Connection db;
    // The loader was given the heap and the TOAST table but no index. Long values are fetched
    // through the TOAST index, which knows nothing of the new chunks until it is rebuilt, so this
    // comes before any query that reads them.
    ASSERT_TRUE(db.exec("REINDEX TABLE " + c.name));  // the TOAST index
    // The first read of the heap finds nothing to prune, so it writes no
    // full-page images (with data checksums and full_page_writes, which the
    // test cluster turns off, a pruned page goes to the WAL whole).
    ASSERT_TRUE(db.exec("ALTER SYSTEM SET full_page_writes = on") && db.exec("SELECT pg_reload_conf()"));
    // pg_reload_conf only signals the server. The session sees the new value a little later, and
    // measuring before that would prove nothing.
    ASSERT_TRUE(e2e::eventually([&] { return db.query_value("SHOW full_page_writes") == "on"; }));
    // With full_page_writes, the first change to a page after a checkpoint logs the page whole.
    // Starting from a checkpoint, every page that the count below modified would therefore show in
    // the WAL position.
    ASSERT_TRUE(db.exec("CHECKPOINT"));
    const std::string before = db.query_value("SELECT pg_current_wal_insert_lsn()").value_or("");
    EXPECT_EQ(db.query_value("SELECT count(*) FROM " + c.name), std::to_string(c.rows));
    // A few catalog pages may go to the WAL as the server sets hint bits of
    // the new table's catalog rows; the table has hundreds of pages.
    EXPECT_EQ(db.query_value("SELECT pg_wal_lsn_diff(pg_current_wal_insert_lsn(), '" + before + "') < 4 * 8192"), "t");
    ASSERT_TRUE(db.exec("ALTER SYSTEM RESET full_page_writes") && db.exec("SELECT pg_reload_conf()"));
    EXPECT_EQ(db.query_value("SELECT count(*) FROM " + ref), std::to_string(c.rows));
    EXPECT_EQ(difference_count(db, c.name, ref), "0");
    expect_amcheck_clean(db, c.name);
  }
  {
    e2e::Connection db;
    const std::string toast_table =
        "pg_toast.pg_toast_" + db.query_value("SELECT 'pelk_e2e_kinds'::regclass::oid").value_or("?");
    // Rows with i % 50 == 3 have a long text and rows with i % 50 == 9 a long xml value: 30 + 30
    // in 1500 rows.
    EXPECT_EQ(db.query_value("SELECT count(DISTINCT chunk_id) FROM " + toast_table), "60")
        << "the long text and xml values are stored out of line";
  }
  // Every connection above was closed with its block, because this check stops the server. The one
  // that drops the tables is opened afterwards.
  expect_checksums_clean();
  e2e::Connection db;
  for (const TableCase& c : cases) EXPECT_TRUE(db.exec("DROP TABLE " + c.name + ", " + c.name + "_copy"));
}

TEST(PelkLoad, StandardInputAndNotices) {
  e2e::TempDir tmp;
  const std::vector<Column> columns = metric_columns();
  Relation rel;
  {
    e2e::Connection db;
    ASSERT_TRUE(db.exec("DROP TABLE IF EXISTS pelk_e2e_stdin; " + create_table("pelk_e2e_stdin", columns)));
    rel = relation_of(db, "pelk_e2e_stdin");
  }
  const std::string cfg = tmp.path() + "/c.yml";
  write_file(cfg, pelk_config(columns, "pelk_e2e_stdin", rel.oid, rel.toast_oid, 2, 10));
  write_file(tmp.path() + "/in.csv", csv_text(columns, 100));
  // Without an input option the loader reads standard input. The rows are short and are merely
  // counted, so no index has to be rebuilt first.
  auto r = e2e::run_command(kPelk + " load -c " + cfg + " -o " + rel.dir + " < " + tmp.path() + "/in.csv");
  ASSERT_EQ(r.status, 0) << r.output;
  e2e::Connection db;
  EXPECT_EQ(db.query_value("SELECT count(*) FROM pelk_e2e_stdin"), "100");

  // Three good rows come before the broken one. The output directory is the scratch directory, so
  // the failing load does not touch the table's own file.
  write_file(tmp.path() + "/bad.csv", csv_text(columns, 3) + "db-1,not a time,x,1,2,\n");
  r = e2e::run_command(kPelk + " load -c " + cfg + " -o " + tmp.path() + " -i " + tmp.path() + "/bad.csv");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("pelk: error: Direct loader terminated with error\nCaused by:\n"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("Failed to parse row"), std::string::npos) << r.output;
  EXPECT_TRUE(db.exec("DROP TABLE pelk_e2e_stdin"));
}

std::string gzip(const std::string& data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // Room for the worst case, so that a single deflate call with Z_FINISH can complete; total_out
  // then gives the real length.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up give an index of 8 to 15 rather than
  // a negative one. "a" becomes "61". In this form decode() can take any bytes inside an SQL text.
  for (unsigned char c : s) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

// Large-object rows through the loader (plain pieces from CSV) and through the
// library (gzip values, whose pieces are stored LZ4-compressed).
TEST(PelkLoad, LargeObjectRowsReadBackAsTheOriginalBytes) {
  e2e::TempDir tmp;
  Relation main_rel, lob_rel;
  {
    e2e::Connection db;
    ASSERT_TRUE(db.exec("DROP TABLE IF EXISTS pelk_e2e_docs, pelk_e2e_lob, pelk_e2e_lob2"));
    ASSERT_TRUE(db.exec("CREATE TABLE pelk_e2e_docs (id integer NOT NULL, doc oid)"));
    for (const char* t : {"pelk_e2e_lob", "pelk_e2e_lob2"}) {
      ASSERT_TRUE(db.exec(std::string("CREATE TABLE ") + t +
                          " (loid oid NOT NULL, pageno integer NOT NULL, data bytea NOT NULL)"));
    }
    main_rel = relation_of(db, "pelk_e2e_docs");
    lob_rel = relation_of(db, "pelk_e2e_lob");
  }
  // Sizes around the piece length of 2048 bytes: several pieces, exactly one, none, less than one,
  // many, and a single byte.
  const std::vector<std::size_t> lengths = {5000, 2048, 0, 10, 100000, 1};
  std::string csv = "id,doc\n";
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    // A length of 0 is written as a quoted empty string: a value that gets an oid but has no
    // pieces. The row 99 added below is NULL and gets neither.
    csv += std::to_string(i) + "," + (lengths[i] ? filler(static_cast<int>(i), lengths[i]) : "\"\"") + "\n";
  }
  csv += "99,\n";  // NULL: no large object
  write_file(tmp.path() + "/docs.csv", csv);
  std::string yml = "general:\n  threads: 2\n  chunk_size: 2\ndata_source:\n  csv:\n    delimiter: \",\"\n";
  yml += "output:\n  oid: " + main_rel.oid + "\n  lob_oid: " + lob_rel.oid + "\n  lob_columns: [doc]\n";
  // The first range has fewer oids than the file has values, so the loader must move on to the
  // second. Both ends count: six values take 70000 to 70002 and then 80000 to 80002.
  yml += "lob_free_oids_vec:\n  oids:\n    - {start: 70000, end: 70002}\n    - {start: 80000, end: 80010}\n";
  yml += "table:\n  name: pelk_e2e_docs\n  fields:\n    id: integer\n    doc: 'text [nullable]'\n";
  write_file(tmp.path() + "/docs.yml", yml);
  const auto r = e2e::run_command(kPelk + " load -c " + tmp.path() + "/docs.yml -i " + tmp.path() +
                                  "/docs.csv -o " + main_rel.dir + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.output;

  e2e::Connection db;
  EXPECT_EQ(db.query_value("SELECT string_agg(doc::text, ',' ORDER BY doc) FROM pelk_e2e_docs"),
            "70000,70001,70002,80000,80001,80002");
  EXPECT_EQ(db.query_value("SELECT count(*) FROM pelk_e2e_docs WHERE doc IS NULL"), "1");
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string expected = lengths[i] ? filler(static_cast<int>(i), lengths[i]) : "";
    // The LEFT JOIN keeps the row of the empty object, which has no pieces; count, length and
    // digest then come out as 0, 0 and the md5 of nothing. The pieces are joined in pageno order,
    // as the digest depends on it.
    const auto rows = db.query(
        "SELECT count(l.*), coalesce(sum(length(l.data)), 0), coalesce(md5(string_agg(l.data, ''::bytea ORDER BY "
        "l.pageno)), md5('')) FROM pelk_e2e_docs d LEFT JOIN pelk_e2e_lob l ON l.loid = d.doc WHERE d.id = " +
        std::to_string(i));
    ASSERT_EQ(rows.size(), 1u);
    // Rounds up to whole pieces: 5000 bytes make 3, 2048 make 1, 0 make none and 100000 make 49.
    EXPECT_EQ(rows[0][0], std::to_string((lengths[i] + 2047) / 2048));
    EXPECT_EQ(rows[0][1], std::to_string(lengths[i]));
    EXPECT_EQ(rows[0][2], db.query_value("SELECT md5(decode('" + hex(expected) + "', 'hex'))"));
  }
  expect_amcheck_clean(db, "pelk_e2e_lob");

  // gzip values through the library: compressible pieces become LZ4 datums.
  lob_rel = relation_of(db, "pelk_e2e_lob2");
  // Pieces 0 and 1 are all "a", and piece 2 has 1904 of them before the digits begin. Pieces 3 and
  // 4 hold digits alone.
  const std::string repetitive = std::string(6000, 'a') + filler(3, 3000);
  std::string noise(5000, '\0');
  // The fixed seed makes the bytes the same in every run.
  std::mt19937 rng(5);
  for (char& ch : noise) ch = static_cast<char>(rng());
  const std::string& random = noise;
  {
    pelk::lob::FreeOidList list({{500, 600}});
    pelk::DelayedMessages messages;
    auto [tx, rx] = pelk::page_generator::make_channel<pelk::page::RawPage>(100);
    {
      // The sending end moves into the store, which ends with this block. The writer runs after
      // that and takes the pages out of the channel, all in one thread.
      pelk::lob::Store store({.list = &list, .pages = std::move(tx), .messages = &messages});
      for (const std::string* content : {&repetitive, &random}) {
        // The row carries gzip data, but the digests below are taken of the original content: the
        // store unpacks a value before it cuts it into pieces.
        const std::string packed = gzip(*content);
        std::vector<pelk::tuple::Value> row = {
            pelk::PgValue{.kind = pelk::ValueKind::Bytea, .payload = pelk::TextPayload{.bytes = packed}}};
        ASSERT_TRUE(store.store(row, {true}));
      }
      ASSERT_TRUE(store.finish());
    }
    EXPECT_TRUE(messages.take().empty());
    const pelk::page_generator::WriterSettings settings{
        .directory = lob_rel.dir, .oid = static_cast<std::uint32_t>(std::stoul(lob_rel.oid))};
    auto written = pelk::page_generator::run_writer(settings, std::move(rx));
    ASSERT_TRUE(written) << pelk::error_report(written.error());
  }
  // 9000 bytes: 4 pieces of 2048 and one of 808; the runs of 'a' compress.
  EXPECT_EQ(db.query_value("SELECT string_agg(length(data)::text, ',' ORDER BY pageno) FROM pelk_e2e_lob2 "
                           "WHERE loid = 500"),
            "2048,2048,2048,2048,808");
  // Just the first five characters are compared, "0,1,2". Whether the digit pieces 3 and 4 get
  // smaller too is left open.
  EXPECT_EQ(db.query_value("SELECT string_agg(pageno::text, ',' ORDER BY pageno) FROM pelk_e2e_lob2 "
                           "WHERE loid = 500 AND pg_column_compression(data) = 'lz4'").value_or("").substr(0, 5),
            "0,1,2");
  EXPECT_EQ(db.query_value("SELECT count(*) FROM pelk_e2e_lob2 WHERE loid = 501"), "3");
  // pg_column_compression is NULL for a value stored uncompressed, and count() skips NULLs.
  EXPECT_EQ(db.query_value("SELECT count(pg_column_compression(data)) FROM pelk_e2e_lob2 WHERE loid = 501"), "0")
      << "random bytes do not compress";
  for (const auto& [oid, content] : {std::pair{"500", &repetitive}, std::pair{"501", &random}}) {
    EXPECT_EQ(db.query_value(std::string("SELECT md5(string_agg(data, ''::bytea ORDER BY pageno)) FROM pelk_e2e_lob2 "
                                         "WHERE loid = ") + oid),
              db.query_value("SELECT md5(decode('" + hex(*content) + "', 'hex'))"));
  }
  expect_amcheck_clean(db, "pelk_e2e_lob2");
  EXPECT_TRUE(db.exec("DROP TABLE pelk_e2e_docs, pelk_e2e_lob, pelk_e2e_lob2"));
}

// ---------------------------------------------------------------------------
// `pelk load --connection`: into an existing table, in one transaction.

std::string pelk_into(const std::string& cfg, const std::string& input, const std::string& options = "",
                      const std::string& conninfo = e2e::conninfo()) {
  // The connection string holds blanks and is quoted to stay one argument. `options` goes in
  // unquoted, so that it can carry several.
  return kPelk + " load -c " + cfg + " -i " + input + " --connection " + e2e::shell_quote(conninfo) + " " +
         options + " 2>&1";
}

// Rows (count and a digest of their text forms in order) and the relation
// file: equal before and after means the table is unchanged.
std::string table_state(e2e::Connection& db, const std::string& table) {
  // The file path is part of the state: a table whose rows were rewritten identically into a new
  // file would count as changed. An empty table has "-" for its digest.
  return db
      .query_value("SELECT count(*) || ' ' || coalesce(md5(string_agg(whole_row::text, '|' ORDER BY "
                   "whole_row::text)), '-') || ' ' || pg_relation_filepath('" + table + "') FROM " + table +
                   " whole_row")
      .value_or("?");
}

// The main-fork segment files of the current database, with their sizes.
std::map<std::string, std::uintmax_t> relation_files(e2e::Connection& db) {
  const std::string dir =
      e2e::data_dir() + "/base/" +
      db.query_value("SELECT oid FROM pg_database WHERE datname = current_database()").value_or("?");
  std::map<std::string, std::uintmax_t> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    std::error_code gone;  // the server may remove a file meanwhile
    // This overload reports a vanished file through `gone` instead of throwing, and such a file is
    // skipped.
    const std::uintmax_t size = entry.file_size(gone);
    // Digits and dots alone let "16384" and its segment "16384.1" through, but not "16384_fsm",
    // "16384_vm" or PG_VERSION.
    if (!gone && name.find_first_not_of("0123456789.") == std::string::npos) files[name] = size;
  }
  return files;
}

// Sizes are dropped because files that were there before, such as the catalogs', may grow during a
// test, while the set of names should stay the same.
std::set<std::string> names_of(const std::map<std::string, std::uintmax_t>& files) {
  std::set<std::string> names;
  for (const auto& [name, size] : files) names.insert(name);
  return names;
}

// The files of a rolled-back relation go at the second checkpoint after it.
void checkpoint_twice(e2e::Connection& db) { EXPECT_TRUE(db.exec("CHECKPOINT; CHECKPOINT")); }

// Every B-tree of the table and of its TOAST relation, with every heap tuple
// looked up in it; returns how many were checked.
std::string check_indexes(e2e::Connection& db, const std::string& table) {
  // bt_index_check raises an error on a damaged index, which fails the query and gives "?". A
  // count is returned just when all of them passed.
  return db
      .query_value("SELECT count(*) FROM pg_index i, pg_class c, LATERAL bt_index_check(i.indexrelid, true) "
                   "WHERE c.oid = '" + table + "'::regclass AND i.indrelid IN (c.oid, c.reltoastrelid)")
      .value_or("?");
}

TEST(PelkTableLoad, LoadsLikeCopyIntoATwinAndReplaces) {
  const std::vector<Column> columns = every_kind_columns();
  const std::string t = "pelk_tl_kinds";
  e2e::TempDir tmp;
  const std::string cfg = tmp.path() + "/t.yml";
  write_file(cfg, table_config(columns, t, 3, 17));
  e2e::Connection db;
  ASSERT_TRUE(db.exec("DROP TABLE IF EXISTS " + t + ", " + t + "_copy"));
  ASSERT_TRUE(db.exec(create_table(t, columns) + "; " + create_table(t + "_copy", columns)));
  ASSERT_TRUE(db.exec("CREATE UNIQUE INDEX ON " + t + " (bi); CREATE INDEX ON " + t + " (vc, d)"));

  // The first load goes into an empty table and needs no option. The second is smaller and
  // replaces the first, so any old row left behind would show in the counts.
  for (const int rows : {1500, 700}) {
    SCOPED_TRACE(rows);
    const std::string csv = tmp.path() + "/" + std::to_string(rows) + ".csv";
    write_file(csv, csv_text(columns, rows));
    ASSERT_TRUE(db.exec("TRUNCATE " + t + "_copy; COPY " + t + "_copy FROM '" + csv +
                        "' WITH (FORMAT csv, HEADER true, ESCAPE '\\')"));
    const e2e::CommandResult r = e2e::run_command(pelk_into(cfg, csv, rows == 700 ? "--replace" : ""));
    ASSERT_EQ(r.status, 0) << r.output;
    // rfind with position 0 tests the beginning of the output without searching further.
    EXPECT_EQ(r.output.rfind("pelk: loaded " + std::to_string(rows) + " rows into public." + t + ": ", 0), 0u)
        << r.output;
    EXPECT_EQ(db.query_value("SELECT count(*) FROM " + t), std::to_string(rows));
    EXPECT_EQ(difference_count(db, t, t + "_copy"), "0");
    expect_amcheck_clean(db, t);
    // The two indexes created above and the one of the TOAST relation.
    EXPECT_EQ(check_indexes(db, t), "3");
    EXPECT_EQ(db.query_value("SELECT reltuples FROM pg_class WHERE oid = '" + t + "'::regclass"),
              std::to_string(rows))
        << "analyzed";
    // Without sequential scans the planner turns to the index on bi, so the lookup tests the
    // entries that the load built. Row 3 is a row whose bi is not NULL.
    EXPECT_TRUE(db.exec("SET enable_seqscan = off"));
    EXPECT_EQ(db.query_value("SELECT count(*) FROM " + t + " WHERE bi = 9000000000000000000 - 3"), "1")
        << "the index finds the rows";
    EXPECT_TRUE(db.exec("RESET enable_seqscan"));
    const std::string toast =
        "pg_toast.pg_toast_" + db.query_value("SELECT '" + t + "'::regclass::oid").value_or("?");
    // Two long values in every fifty rows: 60 after the first load and 28 after the second. Chunks
    // left from the replaced rows would raise the number.
    EXPECT_EQ(db.query_value("SELECT count(DISTINCT chunk_id) FROM " + toast), std::to_string(rows / 50 * 2));
  }
  EXPECT_TRUE(db.exec("DROP TABLE " + t + ", " + t + "_copy"));
}

// Every refusal and every failure leaves the table's rows and files as they
// were, and no file of the failed loads stays behind.
TEST(PelkTableLoad, RefusalsAndFailuresLeaveTheTableAsItWas) {
  const std::vector<Column> columns = metric_columns();
  const std::string t = "pelk_tl_guard";
  e2e::TempDir tmp;
  e2e::Connection db;
  ASSERT_TRUE(db.exec("DROP TABLE IF EXISTS " + t + " CASCADE"));
  // count is i * 99991: row 500 has 49995500 and passes, row 501 has 50095491 and does not. Rows
  // 501 to 2999 of good.csv make the 2499 violations expected below, while the 50 old rows all
  // pass.
  ASSERT_TRUE(db.exec(create_table(t, columns) + "; ALTER TABLE " + t + " ADD CHECK (count < 50000000)"));
  ASSERT_TRUE(db.exec("CREATE INDEX ON " + t + " (metric_dt); CREATE VIEW pelk_tl_view AS SELECT * FROM " + t));
  // The role may truncate the table but does not own it, which separates the ownership check from
  // a plain lack of privilege.
  ASSERT_TRUE(db.exec("DROP ROLE IF EXISTS pelk_tl_other; CREATE ROLE pelk_tl_other LOGIN; "
                      "GRANT TRUNCATE ON " + t + " TO pelk_tl_other"));
  const std::string other = e2e::conninfo() + " user=pelk_tl_other";
  const std::string good = tmp.path() + "/good.csv", bad = tmp.path() + "/bad.csv";
  write_file(tmp.path() + "/old.csv", csv_text(columns, 50));
  write_file(good, csv_text(columns, 3000));
  // The broken record comes after 3000 good ones, so the load fails with its work nearly done.
  write_file(bad, csv_text(columns, 3000) + "db-1,not a time,x,1,2,\n");
  ASSERT_TRUE(db.exec("COPY " + t + " FROM '" + tmp.path() + "/old.csv' WITH (FORMAT csv, HEADER true)"));
  int files = 0;
  const auto config = [&](const std::string& table, const std::vector<Column>& cols) {
    // Each call takes a new number: all the configurations are written while the case table is
    // built, before the first load runs, and must not overwrite one another.
    const std::string path = tmp.path() + "/" + std::to_string(++files) + ".yml";
    write_file(path, table_config(cols, table, 2, 80));
    return path;
  };
  // The indexes count from 0 and the messages from 1, so [1], [2] and [5] are reported as columns
  // 2, 3 and 6. The added column has neither an SQL type nor a value function, because this list
  // goes into a configuration alone.
  std::vector<Column> mismatched = columns;
  mismatched[1].pelk_type = "date";
  mismatched[2].name = "metric";
  mismatched[5].nullable = false;
  mismatched.push_back({"extra", "", "varchar(8)", true, {}});

  // `message` is compared as a prefix, which leaves the causes after it free. `conninfo` stands
  // last so that its default serves the cases that do not name one.
  const struct {
    std::string what, cfg, csv, options, message, conninfo = e2e::conninfo();
  } cases[] = {
      {"rows without --replace", config(t, columns), good, "",
       "pelk: error: public.pelk_tl_guard holds rows; give --replace to replace them (the table is unchanged)\n"},
      {"description", config(t, mismatched), good, "--replace",
       "pelk: error: Table public.pelk_tl_guard does not match the table description:\n"
       "  column 2 \"metric_dt\": timestamp without time zone in the table, date in the description\n"
       "  column 3: named \"metric_name\" in the table, \"metric\" in the description\n"
       "  column 6 \"tag\": nullable in the table, NOT NULL in the description\n"
       "  column 7 \"extra\" (character varying(8)): in the description only\n"},
      {"bad last record", config(t, columns), bad, "--replace",
       "pelk: error: Loading into public.pelk_tl_guard failed; the transaction was rolled back and the table is as "
       "it was\nCaused by:\n  -> Direct loader terminated with error\n"},
      {"check constraint", config(t, columns), good, "--replace",
       "pelk: error: 2499 loaded row(s) violate check constraint pelk_tl_guard_count_check of public.pelk_tl_guard; "
       "the transaction was rolled back and the table is as it was\n"},
      {"view", config("pelk_tl_view", columns), good, "--replace",
       "pelk: error: public.pelk_tl_view is not an ordinary table: it is a view\n"},
      {"not the owner", config(t, columns), good, "--replace --data-dir " + e2e::data_dir(),
       "pelk: error: pelk connects as pelk_tl_other, but public.pelk_tl_guard belongs to postgres: connect as its "
       "owner\n",
       other},
      {"data directory not shown", config(t, columns), good, "",
       "pelk: error: The server does not show its data directory to this role (that takes a superuser or a member "
       "of pg_read_all_settings): give it with --data-dir\nCaused by:\n",
       other},
      {"missing", config("pelk_tl_none", columns), good, "",
       "pelk: error: Table \"pelk_tl_none\" does not exist (table.name is read as SQL reads a name: unquoted letters "
       "fold to lower case, and schema.table names the schema)\n"},
  };
  // Files of tables dropped earlier may still await removal. They have to go before the list is
  // taken, or their later disappearance would look like a change.
  checkpoint_twice(db);
  const auto files_before = names_of(relation_files(db));
  const std::string before = table_state(db, t);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const e2e::CommandResult r = e2e::run_command(pelk_into(c.cfg, c.csv, c.options, c.conninfo));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output.substr(0, c.message.size()), c.message);
    EXPECT_EQ(table_state(db, t), before);
  }
  checkpoint_twice(db);
  EXPECT_EQ(names_of(relation_files(db)), files_before);
  EXPECT_TRUE(db.exec("DROP TABLE " + t + " CASCADE; DROP ROLE pelk_tl_other"));
}

// A server that drops the connection mid-load, and a pelk killed mid-load:
// the server rolls back, the table keeps its rows and its files, and the new
// files go. The input comes through a pipe that the test holds open, so the
// load is surely under way when the blow falls.
TEST(PelkTableLoad, KillOrLostConnectionMidLoadLeaveTheTableAsItWas) {
  const std::vector<Column> columns = metric_columns();
  const std::string t = "pelk_tl_abort";
  e2e::TempDir tmp;
  const std::string cfg = tmp.path() + "/t.yml";
  write_file(cfg, table_config(columns, t, 2, 80));
  write_file(tmp.path() + "/old.csv", csv_text(columns, 10));
  e2e::Connection db;
  ASSERT_TRUE(db.exec("DROP TABLE IF EXISTS " + t + "; " + create_table(t, columns)));
  ASSERT_TRUE(db.exec("COPY " + t + " FROM '" + tmp.path() + "/old.csv' WITH (FORMAT csv, HEADER true)"));
  checkpoint_twice(db);
  const auto files_before = relation_files(db);
  const std::string before = table_state(db, t);
  const std::string csv = csv_text(columns, 40000);
  // Once pelk is dead, writing to the pipe would kill the test with SIGPIPE; ignored, it is an
  // error return of the write instead.
  signal(SIGPIPE, SIG_IGN);

  for (const std::string how : {"terminate", "kill"}) {
    SCOPED_TRACE(how);
    const std::string fifo = tmp.path() + "/in." + how, pid_file = tmp.path() + "/pid." + how;
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    e2e::CommandResult result;
    std::thread runner([&] {
      // The shell writes its own process id and then becomes pelk through exec, so the file holds
      // pelk's id. The pipe is opened after the echo, hence the id is complete by the time the
      // fopen below returns.
      result = e2e::run_command("echo $$ > " + pid_file + "; exec " + kPelk + " load -c " + cfg +
                                " --replace --connection " +
                                e2e::shell_quote(e2e::conninfo() + " application_name=pelk_tl_abort") + " < " +
                                fifo + " 2>&1");
    });
    // Opening a named pipe for writing blocks until a reader opens it, so the thread with the load
    // has to be running already.
    FILE* in = std::fopen(fifo.c_str(), "w");
    ASSERT_NE(in, nullptr);
    std::fwrite(csv.data(), 1, csv.size(), in);
    // Flushed but not closed: without an end of input the load cannot finish, however fast it is.
    std::fflush(in);
    // Pages of the new files are on disk (a new file of 40 pages or more).
    EXPECT_TRUE(e2e::eventually([&] {
      for (const auto& [name, size] : relation_files(db)) {
        if (!files_before.contains(name) && size >= 40 * 8192) return true;
      }
      return false;
    }));
    if (how == "terminate") {
      // The count also proves that exactly one session carries the name given in the connection
      // string.
      EXPECT_EQ(db.query_value("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                               "WHERE application_name = 'pelk_tl_abort'"),
                "1");
    } else {
      EXPECT_EQ(kill(std::stoi(e2e::read_file(pid_file)), SIGKILL), 0);
    }
    // Joined before the pipe is closed, so pelk has to end because of the blow and not because its
    // input ended.
    runner.join();
    std::fclose(in);
    if (how == "terminate") {
      EXPECT_EQ(result.status, 1);
      EXPECT_NE(result.output.find("pelk: error: the server closed the connection during the load"),
                std::string::npos)
          << result.output;
    } else {
      // A shell reports death by signal as 128 plus its number, here 137.
      EXPECT_EQ(result.status, 128 + SIGKILL) << result.output;
    }
    // The server notices a vanished client in its own time. The rollback is complete once the
    // session is gone, and the state is compared after that.
    EXPECT_TRUE(e2e::eventually([&] {
      return db.query_value("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'pelk_tl_abort'") == "0";
    }));
    EXPECT_EQ(table_state(db, t), before);
  }
  checkpoint_twice(db);
  EXPECT_EQ(names_of(relation_files(db)), names_of(files_before));
  EXPECT_TRUE(db.exec("DROP TABLE " + t));
}

TEST(PelkTableLoad, LargeObjectColumns) {
  e2e::TempDir tmp;
  e2e::Connection db;
  ASSERT_TRUE(db.exec("DROP TABLE IF EXISTS pelk_tl_docs, pelk_tl_docs_copy"));
  ASSERT_TRUE(db.exec("CREATE TABLE pelk_tl_docs (id integer NOT NULL, doc oid); "
                      "CREATE TABLE pelk_tl_docs_copy (id integer NOT NULL, doc text)"));
  std::string csv = "id,doc\n";
  // Rows 0, 7, 14, 21, 28 and 35 have an empty field, hence NULL, which leaves the 34 objects
  // counted below. The others grow with the square of i, from 100 bytes to 152100.
  for (int i = 0; i < 40; ++i) csv += std::to_string(i) + "," + (i % 7 ? filler(i, 100 * i * i) : "") + "\n";
  write_file(tmp.path() + "/docs.csv", csv);
  write_file(tmp.path() + "/docs.yml",
             "general: {threads: 2, chunk_size: 3}\ninput: {delimiter: ','}\noutput: {lob_columns: [doc]}\n"
             "table:\n  name: pelk_tl_docs\n  fields:\n    id: integer\n    doc: 'text [nullable]'\n");
  ASSERT_TRUE(db.exec("COPY pelk_tl_docs_copy FROM '" + tmp.path() + "/docs.csv' WITH (FORMAT csv, HEADER true)"));
  const e2e::CommandResult r = e2e::run_command(pelk_into(tmp.path() + "/docs.yml", tmp.path() + "/docs.csv"));
  ASSERT_EQ(r.status, 0) << r.output;
  // lo_get reads the server's own large objects, so this also shows that the pieces reached them.
  // EXCEPT ALL treats NULLs as equal.
  EXPECT_EQ(db.query_value("SELECT count(*) FROM (SELECT id, convert_from(lo_get(doc), 'UTF8') FROM pelk_tl_docs "
                           "EXCEPT ALL SELECT id, doc FROM pelk_tl_docs_copy) d"),
            "0");
  EXPECT_EQ(db.query_value("SELECT count(*) FROM pelk_tl_docs WHERE doc IS NOT NULL"), "34");
  EXPECT_EQ(db.query_value("SELECT count(*) FROM pg_class WHERE relname LIKE 'pelk_lob_%'"), "0")
      << "the piece table is gone";
  // Dropping a table leaves its large objects in place, so they are unlinked while their oids can
  // still be read.
  EXPECT_TRUE(db.exec("SELECT lo_unlink(doc) FROM pelk_tl_docs WHERE doc IS NOT NULL; "
                      "DROP TABLE pelk_tl_docs, pelk_tl_docs_copy"));
}

// A hot standby fed by streaming replication replays the load and the
// replacement: it holds the primary's rows, TOAST values and index included.
TEST(PelkTableLoad, StandbyHoldsTheLoadedRows) {
  e2e::OwnCluster primary, standby;
  ASSERT_TRUE(primary.start());
  ASSERT_TRUE(standby.start_standby_of(primary));
  const std::vector<Column> columns = every_kind_columns();
  const std::string t = "pelk_tl_streamed";
  e2e::TempDir tmp;
  const std::string cfg = tmp.path() + "/t.yml";
  write_file(cfg, table_config(columns, t, 2, 40));
  e2e::Connection on_primary(primary.conninfo());
  ASSERT_TRUE(on_primary.exec(create_table(t, columns) + "; CREATE INDEX ON " + t + " (bi)"));
  // The second load is big enough for most of its pages to be WAL-logged
  // while pelk writes them.
  for (const int rows : {1000, 30000}) {
    const std::string csv = tmp.path() + "/" + std::to_string(rows) + ".csv";
    write_file(csv, csv_text(columns, rows));
    const e2e::CommandResult r = e2e::run_command(pelk_into(cfg, csv, "--replace", primary.conninfo()));
    ASSERT_EQ(r.status, 0) << r.output;
    // The number stands right before this phrase: from the blank ahead of it the digits are cut
    // out, so "120 WAL-logged meanwhile" gives 120. For the small load the phrase must be there,
    // but its number is not judged.
    const std::size_t at = r.output.find(" WAL-logged meanwhile");
    ASSERT_NE(at, std::string::npos) << r.output;
    const std::size_t from = r.output.rfind(' ', at - 1) + 1;
    if (rows > 1000) {
      EXPECT_GT(std::stoi(r.output.substr(from, at - from)), 0) << r.output;
    }
  }
  // Taken after both loads; once the standby has replayed up to here it has seen them whole, and
  // comparing earlier could fail by mere delay.
  const std::string end = on_primary.query_value("SELECT pg_current_wal_lsn()").value_or("");
  e2e::Connection on_standby(standby.conninfo());
  ASSERT_TRUE(e2e::eventually(
      [&] { return on_standby.query_value("SELECT pg_last_wal_replay_lsn() >= '" + end + "'") == "t"; },
      std::chrono::seconds(60)));
  const std::string rows_sql = "SELECT md5(string_agg(whole_row::text, '|' ORDER BY whole_row::text)) || ' ' || "
                               "count(*) FROM " + t + " whole_row";
  EXPECT_EQ(on_standby.query_value(rows_sql), on_primary.query_value(rows_sql));
  EXPECT_EQ(on_standby.query_value("SELECT count(*) FROM " + t), "30000");
  expect_amcheck_clean(on_standby, t);
  // A setting of the session, which a read-only standby accepts too. The count then goes through
  // the replayed index, which must give the primary's number.
  EXPECT_TRUE(on_standby.exec("SET enable_seqscan = off"));
  const std::string by_index = "SELECT count(*) FROM " + t + " WHERE bi > 0";
  EXPECT_EQ(on_standby.query_value(by_index), on_primary.query_value(by_index)) << "through the index";
}

}  // namespace
