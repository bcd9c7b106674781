#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "pelk/csv.h"
#include "pelk/log.h"

namespace {

using namespace pelk;
using namespace pelk::csv;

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
  for (const Case& c : cases) {
    g_lines.clear();
    g_targets.clear();
    auto result = validate(write(c.csv), c.columns);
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

}  // namespace
