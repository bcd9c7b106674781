// Every example of docs/reading-csv.md, read both ways: as Tarvo reads a file
// (the validation, then `pelk load` in the dialect of the packaged sample
// configuration) and by the server's COPY ... (FORMAT csv, HEADER true). The
// table here is the document's table; a row that no longer holds fails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cluster.h"
#include "pelk/config.h"
#include "pelk/csv.h"
#include "pelk/input_file.h"
#include "tarvo_daemon.h"

namespace {

const std::string kPelk = std::string(TARVO_BINARY_DIR) + "/pelk/pelk";

struct Case {
  const char* what;
  const char* pelk_type;  // the column's type in the table description (nullable)
  const char* sql_type;
  std::string data;       // the file after its header line "v\n"
  const char* pelk;       // the rows Pelk stores, in order, or "refused"
  const char* copy;       // the rows COPY stores, or "error: " and a part of its message
};

// The rows of `table`, each text form in single quotes (nothing escaped),
// joined by "|", NULL for NULL.
std::string rows_of(e2e::Connection& db, const std::string& table) {
  return db
      .query_value("SELECT coalesce(string_agg(coalesce('''' || v::text || '''', 'NULL'), '|' ORDER BY ctid), '') "
                   "FROM " + table)
      .value_or("?");
}

class ReadingCsv : public ::testing::Test {
 protected:
  std::string pelk_reads(const Case& c, const std::string& csv) {
    // The dialect of the packaged sample configuration: the validation's.
    const std::string config = "general:\n  threads: 1\n  chunk_size: 100\ninput:\n  delimiter: ','\n"
                               "  double_quote: true\n  escape: \"\\x1f\"\n  comment: \"\\x1e\"\n"
                               "output:\n  oid: 0\ntable:\n  name: rc_pelk\n  fields:\n    v: '" +
                               std::string(c.pelk_type) + " [nullable]'\n";
    e2e::write_file(tmp_.path() + "/pelk.yml", config);
    auto parsed = pelk::parse_config(config);
    if (!parsed) return "bad configuration";
    auto file = pelk::InputFile::open(csv);
    if (!file) return "unreadable";
    pelk::csv::FileSummary summary;
    if (!pelk::csv::validate(*file, parsed->table.fields, {}, summary, *parsed)) return "refused";
    db_.exec("DROP TABLE IF EXISTS rc_pelk; CREATE TABLE rc_pelk (v " + std::string(c.sql_type) + ")");
    const e2e::CommandResult r = e2e::run_command(kPelk + " load -c " + tmp_.path() + "/pelk.yml -i " + csv +
                                                  " --connection " + e2e::shell_quote(e2e::conninfo()) + " 2>&1");
    if (r.status != 0) return "refused by the load: " + r.output;
    return rows_of(db_, "rc_pelk");
  }
  std::string copy_reads(const Case& c, const std::string& csv) {
    db_.exec("DROP TABLE IF EXISTS rc_copy; CREATE TABLE rc_copy (v " + std::string(c.sql_type) + ")");
    const e2e::CommandResult r = e2e::run_command(
        "psql -X -q -v ON_ERROR_STOP=1 -c " +
        e2e::shell_quote("COPY rc_copy FROM '" + csv + "' WITH (FORMAT csv, HEADER true)") + " 2>&1");
    if (r.status != 0) return "error: " + r.output;
    return rows_of(db_, "rc_copy");
  }

  e2e::TempDir tmp_;
  e2e::Connection db_;
};

TEST_F(ReadingCsv, EveryRowOfTheDocument) {
  const std::vector<Case> cases = {
      // Empty fields.
      {"quoted empty, text", "text", "text", "\"\"\n", "''", "''"},
      {"quoted empty, varchar", "varchar", "varchar", "\"\"\n", "''", "''"},
      {"quoted empty, varchar(n)", "varchar(5)", "varchar(5)", "\"\"\n", "NULL", "''"},
      // char(n) pads with blanks, which its text form leaves out.
      {"quoted empty, char(n)", "char(3)", "char(3)", "\"\"\n", "NULL", "''"},
      {"quoted empty, bytea", "bytea", "bytea", "\"\"\n", "NULL", "'\\x'"},
      {"quoted empty, xml", "xml", "xml", "\"\"\n", "NULL", "''"},
      {"quoted empty, integer", "integer", "integer", "\"\"\n", "NULL", "error: invalid input syntax for type integer"},
      {"empty line between records", "text", "text", "a\n\nb\n", "'a'|'b'", "'a'|NULL|'b'"},
      // Numbers.
      {"float beyond the range", "double precision", "double precision", "1e400\n", "refused",
       "error: is out of range for type double precision"},
      {"float that rounds to zero", "double precision", "double precision", "1e-400\n", "refused",
       "error: is out of range for type double precision"},
      {"float words", "double precision", "double precision", "Infinity\n-inf\nNaN\n", "'Infinity'|'-Infinity'|'NaN'",
       "'Infinity'|'-Infinity'|'NaN'"},
      {"blanks around a number", "integer", "integer", "\" 42\"\n", "refused", "'42'"},
      {"numeric Infinity", "numeric", "numeric", "Infinity\n", "refused", "'Infinity'"},
      {"numeric rounded to its scale", "numeric(5,2)", "numeric(5,2)", "1.005\n", "'1.01'", "'1.01'"},
      // Texts.
      {"varchar(n) longer by blanks", "varchar(3)", "varchar(3)", "abc  \n", "refused", "'abc'"},
      {"varchar(n) longer", "varchar(3)", "varchar(3)", "abcd\n", "refused",
       "error: value too long for type character varying(3)"},
      {"quote inside an unquoted field", "text", "text", "ab\"c\"d\n", "'ab\"c\"d'", "'abcd'"},
      {"doubled quote inside quotes", "text", "text", "\"a\"\"b\"\n", "'a\"b'", "'a\"b'"},
      {"line end inside quotes", "text", "text", "\"a\nb\"\n", "'a\nb'", "'a\nb'"},
      {"\\. on a line of its own", "text", "text", "a\n\\.\nb\n", "'a'|'\\.'|'b'", "'a'"},
      {"# at the start of a line", "text", "text", "# note\n", "'# note'", "'# note'"},
      {"backslash inside quotes", "text", "text", "\"a\\\"\"b\"\n", "'a\\\"b'", "'a\\\"b'"},
      {"bytea text", "bytea", "bytea", "\\x41\n", "'\\x5c783431'", "'\\x41'"},
      // Booleans, dates and times.
      {"bool in the fixed list", "bool", "bool", "yes\nOFF\n", "'true'|'false'", "'true'|'false'"},
      {"bool outside the fixed list", "bool", "bool", "Yes\n", "refused", "'true'"},
      {"timestamp in another format than the column's", "timestamp", "timestamp", "2024-01-31T10:00:00\n", "refused",
       "'2024-01-31 10:00:00'"},
      // Line ends.
      {"mixed line ends", "text", "text", "a\r\nb\n", "'a'|'b'", "error: unquoted carriage return found in data"},
  };
  for (const Case& c : cases) {
    const std::string csv = tmp_.path() + "/in.csv";
    e2e::write_file(csv, "v\n" + c.data);
    EXPECT_EQ(pelk_reads(c, csv), c.pelk) << c.what;
    const std::string copy = copy_reads(c, csv);
    const std::string expected = c.copy;
    if (expected.starts_with("error: ")) {
      EXPECT_TRUE(copy.starts_with("error: ") && copy.find(expected.substr(7)) != std::string::npos)
          << c.what << ": " << copy;
    } else {
      EXPECT_EQ(copy, expected) << c.what;
    }
  }
  db_.exec("DROP TABLE IF EXISTS rc_pelk, rc_copy");
}

}  // namespace
