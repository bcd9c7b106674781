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
#include "pelk/log.h"

namespace {

using namespace pelk;
using namespace pelk::csv;
using test_support::xxh3_128_hex;

std::mutex g_mutex;
std::vector<std::string> g_lines;  // "LEVEL message"
std::vector<std::string> g_targets;

void capture(log::Level level, std::string_view target, std::string_view message) {
  std::lock_guard lock(g_mutex);
  g_lines.push_back(std::string(log::level_name(level)) + " " + std::string(message));
  g_targets.emplace_back(target);
}

class CsvValidation : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    g_targets.clear();
    ASSERT_TRUE(log::install(&capture, log::Level::Debug));
    dir_ = std::filesystem::temp_directory_path() / ("csv_validation_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    log::uninstall_for_tests();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path write(const std::string& bytes) {
    const auto path = dir_ / "input.csv";
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::filesystem::path dir_;
};

FieldDescription column(std::string name, PgKind kind, bool not_null = true) {
  return FieldDescription{.name = std::move(name), .type = PgType::simple(kind), .not_null = not_null};
}

struct Case {
  const char* name;
  std::string csv;
  std::vector<FieldDescription> columns;
  std::uint32_t problems;  // 0: valid
  std::vector<std::string> logged;
};

TEST_F(CsvValidation, Cases) {
  const std::vector<FieldDescription> ints = {column("a", PgKind::Integer), column("b", PgKind::Integer),
                                              column("c", PgKind::Integer)};
  const std::vector<FieldDescription> text_v = {column("k", PgKind::Integer),
                                                column("t", PgKind::Text, false), column("v", PgKind::Text)};
  const std::string bad_int = "\n  -> not a decimal integer";
  const std::vector<Case> cases = {
      {"header only", "a,b,c\n", ints, 0, {"INFO CSV file is valid."}},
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
  };
  // The same results, and the same lines, from the pass on the worker
  // threads (tiny chunks spread the records over them).
  Config threaded;
  threaded.general.threads = 3;
  threaded.general.chunk_size = 1;
  for (const bool on_threads : {false, true}) {
    for (const Case& c : cases) {
      g_lines.clear();
      g_targets.clear();
      std::expected<void, ValidateError> result;
      if (on_threads) {
        auto file = InputFile::open(write(c.csv));
        ASSERT_TRUE(file) << c.name;
        FileSummary summary;
        result = validate(*file, c.columns, {}, summary, threaded);
      } else {
        result = validate(write(c.csv), c.columns);
      }
      if (c.problems == 0) {
        EXPECT_TRUE(result) << c.name;
      } else {
        ASSERT_FALSE(result) << c.name;
        ASSERT_TRUE(std::holds_alternative<ValidationError>(result.error())) << c.name;
        EXPECT_EQ(std::get<ValidationError>(result.error()).count(), c.problems) << c.name;
      }
      EXPECT_EQ(g_lines, c.logged) << c.name;
      for (const std::string& target : g_targets) EXPECT_EQ(target, "pelk::data_source::csv") << c.name;
    }
  }
}

TEST_F(CsvValidation, OpenFailureIsTheIoErrorAndLogsNothing) {
  auto result = validate(dir_ / "missing.csv", {});
  ASSERT_FALSE(result);
  ASSERT_TRUE(std::holds_alternative<IoError>(result.error()));
  EXPECT_EQ(std::get<IoError>(result.error()).message(), "No such file or directory");
  EXPECT_TRUE(g_lines.empty());
}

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
  struct Case {
    const char* name;
    std::string csv;
    bool valid;
    std::uint64_t records;
    std::optional<std::string> instance;
    bool one_instance;
    std::optional<std::int64_t> earliest, latest;  // microseconds since 2000-01-01
  };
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
    Config threaded;
    threaded.general.chunk_size = 1;
    for (const bool on_threads : {false, true}) {
      FileSummary summary;
      EXPECT_EQ((on_threads ? validate(*file, columns, summarise, summary, threaded)
                            : validate(*file, columns, summarise, summary))
                    .has_value(),
                c.valid)
          << c.name;
      EXPECT_EQ(summary.records, c.records) << c.name;
      EXPECT_EQ(summary.bytes, c.csv.size()) << c.name;
      EXPECT_EQ(summary.digest, xxh3_128_hex(c.csv)) << c.name;
      EXPECT_EQ(summary.instance, c.instance) << c.name;
      EXPECT_EQ(summary.one_instance, c.one_instance) << c.name;
      EXPECT_EQ(summary.earliest, c.earliest) << c.name;
      EXPECT_EQ(summary.latest, c.latest) << c.name;
    }
  }
}

// Readers of one open file each read from the start at an offset of their
// own, and keep reading the file that was opened when its path is replaced.
TEST_F(CsvValidation, ReadersOfOneOpenFileAreIndependent) {
  std::string csv = "a\n";
  for (int i = 0; i < 50000; ++i) csv += std::to_string(i) + "\n";  // several read buffers
  const auto path = write(csv);
  auto file = InputFile::open(path);
  ASSERT_TRUE(file);
  std::ofstream(dir_ / "new.csv") << "a\nreplaced\n";
  std::filesystem::rename(dir_ / "new.csv", path);

  Reader first = Reader::over(*file, validation_dialect());
  Reader second = Reader::over(*file, validation_dialect());
  std::string seen;
  second.observe_input(
      [&](std::span<const unsigned char> bytes) { seen.append(bytes.begin(), bytes.end()); });
  CsvRecord a, b;
  for (int i = 0; i < 50000; ++i) {
    ASSERT_TRUE(first.read(a).value_or(false)) << i;
    if (i % 2 == 0) {
      ASSERT_TRUE(second.read(b).value_or(false)) << i;
    }
    ASSERT_EQ(a.field(0), std::to_string(i));
  }
  EXPECT_FALSE(first.read(a).value_or(true));
  while (second.read(b).value_or(false)) {
  }
  EXPECT_EQ(b.field(0), "49999");
  EXPECT_EQ(seen, csv);
  EXPECT_EQ(file->now().value(), file->opened());
  EXPECT_FALSE(pelk::identity_at(path).value().same_file(file->opened()));
}

TEST(DialectDifferences, NamesEveryDifferenceThatChangesARecord) {
  const Dialect loader = loader_dialect(CsvDataSource{});
  EXPECT_EQ(
      dialect_differences(loader, "loader", validation_dialect(), "validation"),
      (std::vector<std::string>{
          "the loader splits fields at \";\", the validation at \",\"",
          "the validation reads two quotes inside a quoted field as one, the loader does not",
          "the loader takes as an escape inside quoted fields the byte \"\\\\\", the validation has none",
          "the loader skips as comments the lines that start with \"#\", the validation has none",
      }));
  EXPECT_TRUE(dialect_differences(validation_dialect(), "a", validation_dialect(), "b").empty());
  // The field count check changes whether a record is an error, not what it holds.
  Dialect counted = validation_dialect();
  counted.check_field_count = false;
  EXPECT_TRUE(dialect_differences(counted, "a", validation_dialect(), "b").empty());
}

}  // namespace
