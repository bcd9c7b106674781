/*
 * Runs small CSV files, written to a temporary directory, through the validation and compares its
 * result, its log lines and its file summary with what is expected. The same input goes in several
 * ways, such as a pass on the calling thread, a pass with three workers and the checks made during
 * a load, and they have to agree. Log output reaches the tests through a capture function that
 * appends to global vectors, so a test that makes several runs and compares the lines clears them
 * between runs. Further tests hold the scan made before a load against the validation's summary,
 * and cover missing headers, the record size limit, independent readers of one open file and the
 * wording of dialect differences.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "digest.h"
#include "pelk/csv.h"
#include "pelk/loader.h"
#include "pelk/log.h"

namespace {

using namespace pelk;
using namespace pelk::csv;
using test_support::xxh3_128_hex;

// Held while capture appends to both vectors, since messages may come from worker threads. The
// tests read the vectors without it, after the call that logs has returned.
std::mutex g_mutex;
std::vector<std::string> g_lines;  // "LEVEL message"
// Gets one entry for each one in g_lines, but some tests clear g_lines alone, so the indexes of
// the two match only after both were cleared together.
std::vector<std::string> g_targets;

// Installed as a plain function pointer, which can carry no state, hence the globals. The views
// are copied into strings because the caller's buffers need not outlive the call.
void capture(log::Level level, std::string_view target, std::string_view message) {
  std::lock_guard lock(g_mutex);
  g_lines.push_back(std::string(log::level_name(level)) + " " + std::string(message));
  g_targets.emplace_back(target);
}

// Gives each test an installed log capture, empty vectors and a directory of its own, and takes
// the capture and the directory away again afterwards.
class CsvValidation : public ::testing::Test {
 protected:
  void SetUp() override {
    // The vectors are globals and outlive the fixture object, so lines left by the previous test
    // would otherwise show up in this one.
    g_lines.clear();
    g_targets.clear();
    ASSERT_TRUE(log::install(&capture, log::Level::Debug));
    // The process id keeps test processes that run side by side out of each other's files. Tests
    // within one process share the name, which works because TearDown removes the directory.
    dir_ = std::filesystem::temp_directory_path() / ("csv_validation_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    log::uninstall_for_tests();
    std::filesystem::remove_all(dir_);
  }
  // Reuses one path, so a second call truncates and replaces the earlier input. The stream is a
  // temporary that is destroyed at the end of its statement, which flushes and closes the file
  // before the path is returned. Binary mode keeps line ends and other bytes as given.
  std::filesystem::path write(const std::string& bytes) {
    const auto path = dir_ / "input.csv";
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::filesystem::path dir_;
};

// Columns are not-null unless the caller passes false, so an empty unquoted field counts as a
// problem by default.
FieldDescription column(std::string name, PgKind kind, bool not_null = true) {
  return FieldDescription{.name = std::move(name), .type = PgType::simple(kind), .not_null = not_null};
}

// One input with its expected outcome, checked in each of the three modes.
struct Case {
  const char* name;
  std::string csv;
  std::vector<FieldDescription> columns;
  std::uint32_t problems;  // 0: valid
  // Compared whole and in order, so a message too many or out of place fails the case as well. A
  // valid file logs one INFO line.
  std::vector<std::string> logged;
};

// How a file is validated: the pass on the caller's thread, the pass on
// worker threads, or the checks of a load (tiny chunks spread the records
// over three workers).
enum class Mode { kSerial, kThreaded, kInLoad };

// The delimiter and the doubled quotes are set because the defaults differ from the validation's
// dialect. The escape and comment bytes keep their defaults, so an input with a backslash or a
// line starting with "#" could read differently here than in the serial pass. The fields are
// copied out of the span, so the config does not depend on the caller's vector.
Config three_workers(std::span<const FieldDescription> columns) {
  Config config;
  config.general.threads = 3;
  config.general.chunk_size = 1;
  config.data_source = DataSourceConfig{.csv = {.delimiter = ',', .double_quote = true}};
  config.output.oid = 16384;
  config.table.name = "t";
  config.table.fields.assign(columns.begin(), columns.end());
  return config;
}

// A validating load of `file` into `out`; its check of the file logged as
// the validation logs it.
std::expected<void, ValidateError> validate_in_load(const InputFile& file, std::span<const FieldDescription> columns,
                                                    const SummaryColumns& summarise, FileSummary& summary,
                                                    const std::filesystem::path& out) {
  std::filesystem::create_directories(out);
  // Carries requests in and results out: validate and summarise are set before the load, and
  // checks is read after it.
  LoadStats stats;
  stats.validate = true;
  stats.summarise = summarise;
  DelayedMessages messages;
  auto loaded = load(three_workers(columns), file, out, messages, stats);
  // One file must give one check that ran to its end and read the file as the validation would.
  // Otherwise the summary and the problems cannot be compared, so the helper records a failure and
  // returns an error with a count of 0.
  if (stats.checks.size() != 1 || !stats.checks[0].complete || !stats.checks[0].read_as_validation) {
    ADD_FAILURE() << "no complete check of the file";
    return std::unexpected(ValidateError(ValidationError(0)));
  }
  const FileCheck& check = stats.checks[0];
  summary = check.summary;
  // Puts the collected problems into g_lines, where the callers compare them with the lines of a
  // plain validation. With no problems this gives the INFO line that the valid cases expect.
  check.problems.log();
  // The load has to succeed exactly when its check found nothing, so a load that goes through
  // despite a problem fails here.
  EXPECT_EQ(loaded.has_value(), check.problems.count() == 0);
  if (check.problems.count() != 0) return std::unexpected(ValidateError(ValidationError(check.problems.count())));
  return {};
}

TEST_F(CsvValidation, Cases) {
  const std::vector<FieldDescription> ints = {column("a", PgKind::Integer), column("b", PgKind::Integer),
                                              column("c", PgKind::Integer)};
  // The middle column is nullable and the last is not, so the cases can tell an unquoted empty
  // field, which is NULL, from a quoted one, which is an empty text.
  const std::vector<FieldDescription> text_v = {column("k", PgKind::Integer),
                                                column("t", PgKind::Text, false), column("v", PgKind::Text)};
  const std::string bad_int = "\n  -> not a decimal integer";
  // Byte offsets count from the start of the file, header included. With data lines one field
  // short, the header takes 6 bytes, "1,2" with its line end 4 and "1,2,3" 6, so record 3 starts
  // at 6 + 4 + 6 = 16. The NUL case passes its length of 25, since a string built from the literal
  // alone would end at the NUL, at offset 15, and lose the bytes after it.
  const std::vector<Case> cases = {
      {"header only", "a,b,c\n", ints, 0, {"INFO CSV file is valid."}},
      {"bad fields in the first and a middle record",
       "a,b,c\nx,2,3\n1,2,3\n1,2,3\n4,y,6\n1,2,3\n",
       ints,
       2,
       {"ERROR Line 0, row 2\nCaused by:\n  -> Failed parsing of field \"a\"\n  -> Cannot to parse \"x\" as "
        "integer" +
            bad_int,
        "ERROR Line 1, row 5\nCaused by:\n  -> Failed parsing of field \"b\"\n  -> Cannot to parse \"y\" as "
        "integer" +
            bad_int}},
      {"empty file", "", ints, 0, {"INFO CSV file is valid."}},
      {"quoted empty in a nullable text, BOM, CRLF",
       "\xEF\xBB\xBFk,t,v\r\n1,\"\",x\r\n2,,\"\"\r\n",
       text_v,
       0,
       {"INFO CSV file is valid."}},
      {"unquoted empty in a not-null column",
       "k,t,v\n1,a,b\n2,a,b\n3,a,b\n4,a,\n",
       text_v,
       1,
       {"ERROR Line 2, row 5\nCaused by:\n  -> Unexpected NULL. Column name: 'v'"}},
      {"data lines one field short of the header",
       "a,b,c\n1,2\n1,2,3\n4,5\n",
       ints,
       2,
       {"ERROR CSV record at line 2 has 2 field(s), but the header has 3 (record 1, byte offset 6)",
        "ERROR CSV record at line 4 has 2 field(s), but the header has 3 (record 3, byte offset 16)"}},
      {"semicolon file against three columns",
       "a;b;c\n1;2;3\n",
       ints,
       2,
       {"ERROR Source (\"1\") and tuple (\"3\") lengths mismatch.",
        "ERROR Line 0, row 2\nCaused by:\n  -> Failed parsing of field \"a\"\n  -> Cannot to parse \"1;2;3\" "
        "as "
        "integer" +
            bad_int}},
      {"a wrong count and two bad fields count 3",
       "a,b,c,d\nx,y,3,4\n",
       ints,
       3,
       {"ERROR Source (\"4\") and tuple (\"3\") lengths mismatch.",
        "ERROR Line 0, row 2\nCaused by:\n  -> Failed parsing of field \"a\"\n  -> Cannot to parse \"x\" as "
        "integer" +
            bad_int,
        "ERROR Line 1, row 2\nCaused by:\n  -> Failed parsing of field \"b\"\n  -> Cannot to parse \"y\" as "
        "integer" +
            bad_int}},
      {"invalid UTF-8 in a data line, reading goes on",
       "a,b,c\n1,\xFF,3\n1,x,3\n",
       ints,
       2,
       {"ERROR CSV record at line 2 is not valid UTF-8 (column 1; record 1, byte offset 6)",
        "ERROR Line 1, row 3\nCaused by:\n  -> Failed parsing of field \"b\"\n  -> Cannot to parse \"x\" as "
        "integer" +
            bad_int}},
      {"invalid UTF-8 in the header is not checked",
       "a,\xFF,c\n1,2,3\n",
       ints,
       0,
       {"INFO CSV file is valid."}},
      {"cut short inside a quoted field",
       "a,b,c\n1,2,3\n4,5,\"6",
       ints,
       1,
       {"ERROR CSV record at line 3 ends inside a quoted field: the file is truncated (record 2, byte offset 12)"}},
      {"a NUL byte ends the file where it stands",
       std::string("a,b,c\n1,2,3\n4,5\0,6\n7,8,9\n", 25),
       ints,
       1,
       {"ERROR CSV input holds a NUL byte at line 3 (byte offset 15)"}},
  };
  // The same results, and the same lines, whichever way the file is checked.
  for (const Mode mode : {Mode::kSerial, Mode::kThreaded, Mode::kInLoad}) {
    for (const Case& c : cases) {
      // Cleared per case and mode, as the comparison below takes the whole vector.
      g_lines.clear();
      g_targets.clear();
      std::expected<void, ValidateError> result;
      auto file = InputFile::open(write(c.csv));
      // A fatal assertion leaves the whole test, so later cases and modes do not run after it. The
      // case name tells which input failed.
      ASSERT_TRUE(file) << c.name;
      FileSummary summary;
      if (mode == Mode::kThreaded) {
        result = validate(*file, c.columns, {}, summary, three_workers(c.columns));
      } else if (mode == Mode::kInLoad) {
        result = validate_in_load(*file, c.columns, {}, summary, dir_ / "out");
      } else {
        // Takes the overload that opens the path itself and fills no summary, so that entry point
        // is covered along with the ones that take an open file.
        result = validate(write(c.csv), c.columns);
      }
      if (c.problems == 0) {
        EXPECT_TRUE(result) << c.name;
      } else {
        ASSERT_FALSE(result) << c.name;
        ASSERT_TRUE(std::holds_alternative<ValidationError>(result.error())) << c.name;
        EXPECT_EQ(std::get<ValidationError>(result.error()).count(), c.problems) << c.name;
      }
      // Holds for the three workers too: their problems have to come out in file order, not in the
      // order in which they were found.
      EXPECT_EQ(g_lines, c.logged) << c.name;
      for (const std::string& target : g_targets) EXPECT_EQ(target, "pelk::data_source::csv") << c.name;
    }
  }
}

// Past the first hundred problems only a count is logged; the problems shown
// are the first in file order, whichever worker found them, read errors
// among them.
TEST_F(CsvValidation, ManyProblemsShowTheFirstHundredInFileOrder) {
  // Two columns, so a line holding just "1" is one field short and "x,1" has one bad integer.
  // Either way a bad line adds exactly one problem.
  const std::vector<FieldDescription> ints = {column("a", PgKind::Integer), column("b", PgKind::Integer)};
  std::string csv = "a,b\n";
  int problems = 0;
  for (int i = 0; i < 300; ++i) {
    csv += i % 7 == 3 ? "1\n" : i % 2 ? "x,1\n" : "1,2\n";
    // Mirrors the choice above. Of 300 lines, 43 have i % 7 == 3, 150 are odd and 22 are both, so
    // 43 + 150 - 22 = 171 problems are expected, and the closing line speaks of 71 more.
    problems += i % 7 == 3 || i % 2;
  }
  auto file = InputFile::open(write(csv));
  ASSERT_TRUE(file);
  FileSummary summary;
  ASSERT_FALSE(validate(*file, ints, {}, summary));
  const std::vector<std::string> serial = g_lines;
  // A hundred problems, then the line with the count of the rest.
  ASSERT_EQ(serial.size(), 101u);
  EXPECT_EQ(serial.back(),
            fmt::format("ERROR ... and {} more problems in this file, not shown one by one", problems - 100));
  // Leaves just the load's lines for the comparison. They must equal the serial ones, so the cut
  // at a hundred may not depend on which worker got there first.
  g_lines.clear();
  ASSERT_FALSE(validate_in_load(*file, ints, {}, summary, dir_ / "out"));
  EXPECT_EQ(g_lines, serial);
}

// A file that cannot be opened gives the other alternative of ValidateError, carrying the system's
// message, and not a problem count.
TEST_F(CsvValidation, OpenFailureIsTheIoErrorAndLogsNothing) {
  auto result = validate(dir_ / "missing.csv", {});
  ASSERT_FALSE(result);
  ASSERT_TRUE(std::holds_alternative<IoError>(result.error()));
  EXPECT_EQ(std::get<IoError>(result.error()).message(), "No such file or directory");
  EXPECT_TRUE(g_lines.empty());
}

// Here opening works and the first read fails, so the error is a ValidationError with a count of
// 1. std::get throws if the result holds an IoError instead, which also fails the test.
TEST_F(CsvValidation, ReadFailureEndsThePassCountedOnce) {
  auto result = validate(dir_, {});  // a directory opens, but cannot be read
  ASSERT_FALSE(result);
  EXPECT_EQ(std::get<ValidationError>(result.error()).message(), "Total errors in csv file: '1'");
  EXPECT_EQ(g_lines, (std::vector<std::string>{
                         "ERROR Failed to read CSV input at line 1\nCaused by:\n  -> Is a directory"}));
}

// A number, the instance and a nullable time, summed up as columns 1 and 2.
std::vector<FieldDescription> summarised_columns() {
  return {column("n", PgKind::Integer), column("instance_id", PgKind::Text),
          FieldDescription{.name = "metric_dt",
                           .type = PgType::dated(PgKind::Timestamp, std::string(kDefaultTimestampFormat)),
                           .not_null = false}};
}

// The summary of the file read: records, bytes, digest, the instance column's
// first value and whether it is the only one, the time column's range.
TEST_F(CsvValidation, SummaryOfTheFileRead) {
  const std::vector<FieldDescription> columns = summarised_columns();
  const SummaryColumns summarise{.instance = 1, .time = 2};
  // Hides the Case of the enclosing namespace within this test.
  struct Case {
    const char* name;
    std::string csv;
    bool valid;
    std::uint64_t records;
    std::optional<std::string> instance;
    // Stays true while no second value was seen, so also for a file without records.
    bool one_instance;
    std::optional<std::int64_t> earliest, latest;  // microseconds since 2000-01-01
  };
  // In the second case the times are 1 s, NULL, 0.5 s and 2.25 s, so the range runs from 500000 to
  // 2250000 and the NULL is passed over. Its last record has no line end and still counts. In the
  // third, "a" in quotes equals a without them, and b counts as a second instance though its time
  // is NULL. In the last, the record with the bad integer counts, while the one short of a field
  // does not, which leaves 1.
  const std::vector<Case> cases = {
      {"header only", "n,instance_id,metric_dt\n", true, 0, std::nullopt, true, std::nullopt, std::nullopt},
      {"times out of order, a NULL time",
       "\xEF\xBB\xBFn,instance_id,metric_dt\r\n1,db-1,2000-01-01 00:00:01\r\n2,db-1,\r\n"
       "3,db-1,2000-01-01 00:00:00.5\r\n4,db-1,2000-01-01 00:00:02.25",
       true, 3 + 1, "db-1", true, 500'000, 2'250'000},
      {"a second instance",
       "n,instance_id,metric_dt\n1,a,2000-01-01 00:00:00\n2,\"a\",2000-01-01 00:00:00\n3,b,\n", true, 3, "a",
       false, 0, 0},
      {"invalid records still count", "n,instance_id,metric_dt\nx,a,\n1,a\n", false, 1, "a", true,
       std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto path = write(c.csv);
    auto file = InputFile::open(path);
    ASSERT_TRUE(file) << c.name;
    // The three modes share one open file, so each pass has to start at the beginning wherever the
    // one before it stopped.
    for (const Mode mode : {Mode::kSerial, Mode::kThreaded, Mode::kInLoad}) {
      FileSummary summary;
      const auto result = mode == Mode::kSerial     ? validate(*file, columns, summarise, summary)
                          : mode == Mode::kThreaded ? validate(*file, columns, summarise, summary, three_workers(columns))
                                                    : validate_in_load(*file, columns, summarise, summary, dir_ / "out");
      EXPECT_EQ(result.has_value(), c.valid) << c.name;
      EXPECT_EQ(summary.records, c.records) << c.name;
      // Bytes and digest cover the file as stored, with the byte order mark, the header and the
      // line ends.
      EXPECT_EQ(summary.bytes, c.csv.size()) << c.name;
      EXPECT_EQ(summary.digest, xxh3_128_hex(c.csv)) << c.name;
      EXPECT_EQ(summary.instance, c.instance) << c.name;
      EXPECT_EQ(summary.one_instance, c.one_instance) << c.name;
      EXPECT_EQ(summary.earliest, c.earliest) << c.name;
      EXPECT_EQ(summary.latest, c.latest) << c.name;
    }
  }
}

// The look before a load gives what the validation sums up, for every file it
// answers for: records split as the reader splits them (quoted fields with
// line ends and doubled quotes, CR, CRLF, empty lines, input
// past its read buffer), times in the usual form and in others.
TEST_F(CsvValidation, ScanSumsUpAsTheValidation) {
  const std::vector<FieldDescription> columns = summarised_columns();
  const SummaryColumns summarise{.instance = 1, .time = 2};
  // Each record's note holds a delimiter, doubled quotes and a line end inside its quotes, and
  // goes on with an x after the closing quote. A split at plain line ends would therefore count
  // too many records.
  std::string big = "n,instance_id,metric_dt,note\n";
  for (int i = 0; i < 40000; ++i) {
    // The day stays within 1 to 28, so each date exists in February. The fraction is not padded
    // and has one to three digits: i = 61 gives 2001-02-06 13:01:07.61, while i = 5 ends in .5,
    // which is half a second.
    big += fmt::format("{},db-1,2001-02-{:02} {:02}:{:02}:{:02}.{},\"a,\"\"b\"\"\nc{}\"x\r\n", i, 1 + i % 28,
                       i % 24, i % 60, (i * 7) % 60, i % 1000, i);
  }
  const std::vector<FieldDescription> with_note = {columns[0], columns[1], columns[2],
                                                   column("note", PgKind::Text, false)};
  struct Case {
    const char* name;
    std::string csv;
    // Whether the scan is expected to return a summary. False means it leaves the file to the
    // validation.
    bool answers;
  };
  // No expected sums are written out, because the validation's summary is the reference. The
  // refused files include one that is valid, with a quoted instance, so no answer does not mean a
  // bad file. The length 55 in the NUL case is 29 bytes of header, 24 of the record, the NUL and
  // the line end.
  const std::vector<Case> cases = {
      {"past the read buffer", big, true},
      {"other forms of time, a NULL, CR ends, empty lines",
       "n,instance_id,metric_dt,note\r1,a,2000-01-01 24:00:00,\r\n\n2,a,,\r\n3,a,1999-12-31 23:59:59.5,\n"
       "4,a,1999-12-31 23:59:59.9999995,\"\"\n5,a,2000-01-01 00:00:00.250001,x",
       true},
      {"a second instance", "n,instance_id,metric_dt,note\n1,a,2000-01-01 00:00:00,\n2,b,2000-01-01 00:00:00,\n",
       true},
      {"one second in several fractions, the latest in other forms of it",
       "n,instance_id,metric_dt,note\n1,a,2000-02-28 23:59:59.5,\n2,a,2000-02-28 23:59:59.25,\n"
       "3,a,2000-02-28 23:59:59.3,\n4,a,2000-02-28 23:59:59.500000,\n5,a,2000-02-28 23:59:59.999999,\n"
       "6,a,2000-02-28 23:59:59.9999996,\n7,a,2000-02-28 24:00:00,\n",
       true},
      {"quotes past the fields looked at: inside a field, opening sections over lines",
       "n,instance_id,metric_dt,note\n1,a,2000-01-01 00:00:00,x\"y\n2,a,2000-01-01 00:00:01,\"p\nq\"r\"s\n"
       "3,a,2000-01-01 00:00:02,\"\"\r\n4,a,2000-01-01 00:00:03,\"u,\"\"\nv\"\n",
       true},
      {"the extremes from other forms", "n,instance_id,metric_dt,note\n1,a,2000-01-01 00:00:00.5,\n"
       "2,a,2000-01-01 00:00:00.4999995,\n3,a,2000-1-1 00:00:01,\n",
       true},
      {"header only", "n,instance_id,metric_dt,note\n", true},
      {"empty", "", true},
      {"a quoted instance", "n,instance_id,metric_dt,note\n1,\"a\",2000-01-01 00:00:00,\n", false},
      // What the validation finds at fault before it parses a field: it
      // reports it.
      {"no header line", "1,a,2000-01-01 00:00:00,\n2,a,2000-01-01 00:00:01,\n", false},
      {"cut short inside a quoted field", "n,instance_id,metric_dt,note\n1,a,2000-01-01 00:00:00,\"x", false},
      {"a NUL byte", std::string("n,instance_id,metric_dt,note\n1,a,2000-01-01 00:00:00,\0\n", 55), false},
  };
  for (const Case& c : cases) {
    auto file = InputFile::open(write(c.csv));
    ASSERT_TRUE(file) << c.name;
    // Uses the loader's dialect while the comparison below uses the validation's. Delimiter and
    // doubled quotes are set to match, and the inputs hold no backslash and no line starting with
    // "#".
    const auto scanned = scan(*file, loader_dialect({.delimiter = ',', .double_quote = true}), with_note, summarise);
    ASSERT_EQ(scanned.has_value(), c.answers) << c.name;
    // A refused file has no summary to compare.
    if (!scanned) continue;
    FileSummary validated;
    ASSERT_TRUE(validate(*file, with_note, summarise, validated)) << c.name;
    EXPECT_EQ(scanned->records, validated.records) << c.name;
    EXPECT_EQ(scanned->bytes, validated.bytes) << c.name;
    EXPECT_EQ(scanned->digest, validated.digest) << c.name;
    EXPECT_EQ(scanned->instance, validated.instance) << c.name;
    EXPECT_EQ(scanned->one_instance, validated.one_instance) << c.name;
    EXPECT_EQ(scanned->earliest, validated.earliest) << c.name;
    EXPECT_EQ(scanned->latest, validated.latest) << c.name;
  }
}

// A first line that reads as a data row (as many fields as columns, a time
// that parses) is a missing header, whichever way the file is validated; a
// header with other names, or a first line of other fields, is not. A file
// of one such line is not empty: it is headless.
TEST_F(CsvValidation, FirstLineThatReadsAsDataIsAMissingHeader) {
  // The recognition rests on the time column: a first line with three fields counts as data when
  // its third one parses as a timestamp.
  const std::vector<FieldDescription> columns = summarised_columns();
  const SummaryColumns summarise{.instance = 1, .time = 2};
  const std::string missing = "ERROR CSV header line is missing: line 1 reads as a data row of the table";
  struct Case {
    const char* name;
    std::string csv;
    std::vector<std::string> logged;
  };
  // The missing header stands alone in the log, however many rows follow. In the last case the
  // first line has four fields for three columns, so it is taken as a header, and the one data row
  // after it gives the length mismatch.
  const std::vector<Case> cases = {
      {"three rows, no header", "1,db-1,2001-01-01 00:00:00\n2,db-1,2001-01-01 00:00:01\n3,db-1,2001-01-01 00:00:02\n",
       {missing}},
      {"one row, no header", "1,db-1,2001-01-01 00:00:00\n", {missing}},
      {"a header of other names", "id,host,at\n1,db-1,2001-01-01 00:00:00\n", {"INFO CSV file is valid."}},
      {"a header whose time field is no time", "1,db-1,when\n1,db-1,2001-01-01 00:00:00\n", {"INFO CSV file is valid."}},
      {"a first line of another field count", "1,db-1,2001-01-01 00:00:00,x\n1,db-1,2001-01-01 00:00:00,x\n",
       {"ERROR Source (\"4\") and tuple (\"3\") lengths mismatch."}},
  };
  for (const bool threaded : {false, true}) {
    for (const Case& c : cases) {
      g_lines.clear();
      auto file = InputFile::open(write(c.csv));
      ASSERT_TRUE(file) << c.name;
      FileSummary summary;
      const auto result = threaded ? validate(*file, columns, summarise, summary, three_workers(columns))
                                   : validate(*file, columns, summarise, summary);
      // The expected level doubles as the expected result: an INFO line means a valid file.
      EXPECT_EQ(result.has_value(), c.logged.front().starts_with("INFO")) << c.name;
      EXPECT_EQ(g_lines, c.logged) << c.name << (threaded ? " (threaded)" : "");
      const bool headless = c.logged.front() == missing;
      // The check is also called on its own and has to agree with the validation's message for the
      // same file.
      EXPECT_EQ(first_line_reads_as_data(*file, validation_dialect(), columns, summarise), headless) << c.name;
    }
  }
}

// A record over the configured limit: the look gives no answer (and reads
// no further than about the limit), the validation reports it.
TEST_F(CsvValidation, RecordOverTheLimitFailsTheFile) {
  const std::vector<FieldDescription> columns = summarised_columns();
  const SummaryColumns summarise{.instance = 1, .time = 2};
  const std::string csv = "n,instance_id,metric_dt\n1,a,2000-01-01 00:00:00\n2,a," + std::string(5000, 'x') +
                          "\n3,a,2000-01-01 00:00:00\n";
  auto file = InputFile::open(write(csv));
  ASSERT_TRUE(file);
  const CsvDataSource settings{.delimiter = ',', .double_quote = true, .max_record_bytes = 1000};
  EXPECT_FALSE(scan(*file, loader_dialect(settings), columns, summarise));
  Config config = three_workers(columns);
  // Replaces the CSV settings as a whole, so scan and validation work with the same limit.
  config.data_source->csv = settings;
  FileSummary summary;
  const auto result = validate(*file, columns, summarise, summary, config);
  ASSERT_FALSE(result);
  // The overlong record counts once. Its time field would not parse either, but that is not
  // reported on top.
  EXPECT_EQ(std::get<ValidationError>(result.error()).count(), 1u);
  EXPECT_EQ(g_lines, (std::vector<std::string>{
                         "ERROR CSV record at line 3 is larger than 1000 bytes (record 2, byte offset 48)"}));
}

// Readers of one open file each read from the start at an offset of their
// own, and keep reading the file that was opened when its path is replaced.
TEST_F(CsvValidation, ReadersOfOneOpenFileAreIndependent) {
  // The numbers 0 to 49999 with their line ends make about 289 KB, and the value expected in each
  // record follows from its position.
  std::string csv = "a\n";
  for (int i = 0; i < 50000; ++i) csv += std::to_string(i) + "\n";  // several read buffers
  const auto path = write(csv);
  auto file = InputFile::open(path);
  ASSERT_TRUE(file);
  // The new file is written next to the old one and then renamed over it, so the path names
  // another file while the open one keeps its content. Writing to the path directly would truncate
  // the file under test.
  std::ofstream(dir_ / "new.csv") << "a\nreplaced\n";
  std::filesystem::rename(dir_ / "new.csv", path);

  Reader first = Reader::over(*file, validation_dialect());
  Reader second = Reader::over(*file, validation_dialect());
  std::string seen;
  // Set before the first read, so the observer gets the bytes from the start of the file, the
  // header among them.
  second.observe_input(
      [&](std::span<const unsigned char> bytes) { seen.append(bytes.begin(), bytes.end()); });
  CsvRecord a, b;
  // The second reader moves at half the pace and ends this loop 25000 records behind. With a
  // shared file position, the two would take buffers from each other and the values would no
  // longer match.
  for (int i = 0; i < 50000; ++i) {
    // An error and an early end both turn into false here. The first record returned is the one
    // after the header, as the value 0 at i = 0 shows.
    ASSERT_TRUE(first.read(a).value_or(false)) << i;
    if (i % 2 == 0) {
      ASSERT_TRUE(second.read(b).value_or(false)) << i;
    }
    ASSERT_EQ(a.field(0), std::to_string(i));
  }
  // The fallback is true this time, so a read error fails the check and just a proper end of input
  // passes.
  EXPECT_FALSE(first.read(a).value_or(true));
  // Reads the remaining 25000 records of the slower reader.
  while (second.read(b).value_or(false)) {
  }
  // The read that meets the end leaves the last record in place.
  EXPECT_EQ(b.field(0), "49999");
  EXPECT_EQ(seen, csv);
  // The open file still has the identity it had when it was opened, while the path now leads to a
  // different file.
  EXPECT_EQ(file->now().value(), file->opened());
  EXPECT_FALSE(pelk::identity_at(path).value().same_file(file->opened()));
}

// Needs no files and no log capture, so it does without the fixture.
TEST(DialectDifferences, NamesEveryDifferenceThatChangesARecord) {
  // Default settings differ from the validation's dialect in four points, and the messages have to
  // come in this order with the given names filled in.
  const Dialect loader = loader_dialect(CsvDataSource{});
  EXPECT_EQ(
      dialect_differences(loader, "loader", validation_dialect(), "validation"),
      (std::vector<std::string>{
          "the loader splits fields at \";\", the validation at \",\"",
          "the validation reads two quotes inside a quoted field as one, the loader does not",
          "the loader takes as an escape inside quoted fields the byte \"\\\\\", the validation has none",
          "the loader skips as comments the lines that start with \"#\", the validation has none",
      }));
  // A dialect compared with itself gives an empty list, whatever names are passed.
  EXPECT_TRUE(dialect_differences(validation_dialect(), "a", validation_dialect(), "b").empty());
  // The field count check changes whether a record is an error, not what it holds.
  Dialect counted = validation_dialect();
  counted.check_field_count = false;
  EXPECT_TRUE(dialect_differences(counted, "a", validation_dialect(), "b").empty());
}

}  // namespace
