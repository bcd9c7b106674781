/*
 * Feeds YAML text to the Pelk configuration parser and checks the decoded values, the defaults and
 * the exact error messages. Accepted documents are compared field by field; refused ones go
 * through a table that pins the key path, the expectation, and the line and column. The in-memory
 * tests come first, and a fixture with its own temporary directory then covers reading from files,
 * where opening, reading and parsing can fail separately. Error texts are compared whole almost
 * everywhere, so rewording a message or shifting a reported position means updating the tables
 * here.
 */
#include "pelk/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace pelk {
namespace {

// Holds little beyond the required keys. It ends with a newline, so text appended by minimal_with
// starts a new top-level key.
constexpr std::string_view kMinimal = R"(general: {}
output:
  oid: 16384
table:
  name: t
  fields:
    a: int
)";

// A minimal document with `extra` lines appended at the top level.
std::string minimal_with(std::string_view extra) { return std::string(kMinimal) + std::string(extra); }

// The YAML error under a ParseConfig error.
std::string yaml_message(const Error& e) {
  // The check does not stop the caller, so a missing cause is replaced by a marker text: the
  // comparison then fails readably instead of dereferencing null.
  EXPECT_TRUE(e.is<top::ParseConfig>()) << e.diagnostic();
  return e.cause() ? e.cause()->message() : std::string("<no cause>");
}

TEST(PelkConfig, MinimalDocumentTakesEveryDefault) {
  const auto config = parse_config(kMinimal);
  ASSERT_TRUE(config.has_value()) << error_report(config.error());
  EXPECT_EQ(config->general.threads, 4u);
  EXPECT_EQ(config->general.chunk_size, 80u);
  EXPECT_TRUE(config->general.checksum);
  EXPECT_EQ(config->output.segment_size, 131072u);
  EXPECT_EQ(config->output.toast_min_chunk, 128u);
  EXPECT_EQ(config->output.oid, 16384u);
  // Settings with no default stay unset instead of becoming zero, so a caller can tell "not given"
  // from a value.
  EXPECT_FALSE(config->output.toast_max_chunk_size);
  EXPECT_FALSE(config->output.toast_oid);
  EXPECT_FALSE(config->output.lob_oid);
  EXPECT_TRUE(config->output.lob_columns.empty());
  EXPECT_FALSE(config->output.lob_bytes_limit);
  EXPECT_FALSE(config->data_source);
  EXPECT_FALSE(config->input);
  EXPECT_FALSE(config->lob_free_oids);
  EXPECT_FALSE(config->lob_free_oids_vec);
  // Neither data_source nor input is present, and the result is a null pointer rather than a set
  // of defaults; callers must test it before use.
  EXPECT_EQ(loader_csv_settings(*config), nullptr);
  EXPECT_EQ(config->table.name, "t");
  ASSERT_EQ(config->table.fields.size(), 1u);
  // The last member is true for a column that may not be null, which is what a type without the
  // [nullable] suffix gives.
  EXPECT_EQ(config->table.fields[0], (FieldDescription{"a", PgType::simple(PgKind::Integer), true}));
}

// For a caller that asks the server for the file numbers, `output` and its
// `oid` may be left out; everything else decodes as before.
TEST(PelkConfig, OutputAndOidOptionalWhenTheServerGivesThem) {
  // Relaxes one rule only: an OID left out becomes 0. An OID that is written is still used, as the
  // last case shows with 16384.
  const ParseOptions from_server{.oid_required = false};
  const struct {
    std::string_view text;
    std::uint32_t oid;
    std::size_t toast_min_chunk;
  } cases[] = {
      {"general: {}\ntable: {name: t, fields: {a: int}}\n", 0, 128},
      {"general: {}\noutput: {toast_min_chunk: 300}\ntable: {name: t, fields: {a: int}}\n", 0, 300},
      {kMinimal, 16384, 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto config = parse_config(c.text, from_server);
    ASSERT_TRUE(config.has_value()) << error_report(config.error());
    EXPECT_EQ(config->output.oid, c.oid);
    EXPECT_EQ(config->output.toast_min_chunk, c.toast_min_chunk);
    EXPECT_EQ(config->output.segment_size, 131072u);
  }
  // The same texts under the default options, to show that the leniency has to be asked for. The
  // first lacks only the oid, the second the whole output section.
  const auto strict = parse_config(cases[1].text);
  ASSERT_FALSE(strict.has_value());
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // reported line and column open.
  EXPECT_EQ(yaml_message(strict.error()).rfind("output: missing field `oid`", 0), 0u) << yaml_message(strict.error());
  EXPECT_FALSE(parse_config(cases[0].text).has_value());
}

TEST(PelkConfig, FullDocumentKeepsEveryValueAndSkipsUnknownKeys) {
  // Nearly every value differs from its default, so a key that was dropped or stored in the wrong
  // field would show. The unknown keys colour, later and something_else sit at different levels,
  // one with nested content, and have to be skipped without disturbing what follows them.
  const auto config = parse_config(R"(
general: {threads: 2, chunk_size: 10, checksum: false, colour: blue}
input: {delimiter: ",", double_quote: true, escape: '"', comment: "!", max_record_bytes: 4096}
output:
  segment_size: 4
  toast_max_chunk_size: 1996
  toast_min_chunk: 64
  oid: 16384
  toast_oid: 16387
  lob_oid: 2613
  lob_columns: [body, blob]
  lob_bytes_limit: 1000000
  later: {nested: [1, 2, {x: y}]}
table:
  name: metric
  fields:
    id: bigint
    body: text [nullable]
    price: numeric(10,2) [nullable]
lob_free_oids: /var/lib/oids.yml
lob_free_oids_vec:
  oids:
    - {start: 30000, end: 30999}
    - [7, 6]
something_else: ~
)");
  ASSERT_TRUE(config.has_value()) << error_report(config.error());
  EXPECT_EQ(config->general.threads, 2u);
  EXPECT_EQ(config->general.chunk_size, 10u);
  EXPECT_FALSE(config->general.checksum);
  ASSERT_TRUE(config->input);
  EXPECT_EQ(config->input->delimiter, ',');
  EXPECT_TRUE(config->input->double_quote);
  EXPECT_EQ(config->input->escape, '"');
  EXPECT_EQ(config->input->comment, '!');
  EXPECT_EQ(config->input->max_record_bytes, 4096u);
  EXPECT_EQ(config->output.segment_size, 4u);
  EXPECT_EQ(config->output.toast_max_chunk_size, 1996u);
  EXPECT_EQ(config->output.toast_min_chunk, 64u);
  EXPECT_EQ(config->output.toast_oid, 16387u);
  EXPECT_EQ(config->output.lob_oid, 2613u);
  EXPECT_EQ(config->output.lob_columns, (std::vector<std::string>{"body", "blob"}));
  EXPECT_EQ(config->output.lob_bytes_limit, 1000000u);
  // The [nullable] suffix turns the last member to false and is not part of the type:
  // "numeric(10,2) [nullable]" decodes as numeric with 10 and 2.
  EXPECT_EQ(config->table.fields,
            (std::vector<FieldDescription>{{"id", PgType::simple(PgKind::BigInt), true},
                                           {"body", PgType::simple(PgKind::Text), false},
                                           {"price", PgType::numeric(10, 2), false}}));
  EXPECT_EQ(config->lob_free_oids, "/var/lib/oids.yml");
  ASSERT_TRUE(config->lob_free_oids_vec);
  // A range may be a mapping or a pair. The parser keeps 7 to 6 as written, so code that uses the
  // ranges cannot assume that start is at most end.
  EXPECT_EQ(config->lob_free_oids_vec->oids, (std::vector<OidRange>{{30000, 30999}, {7, 6}}));
}

TEST(PelkConfig, ColumnsKeepDocumentOrderAndRepeatedNames) {
  // Columns are a list, not a map: sorting them or merging equal names would change the table's
  // layout. That differs from the record keys, where a repeated name is an error. The quoted text
  // after date is stored as that column's format.
  const auto config = parse_config(R"(general: {}
output: {oid: 1}
table:
  name: t
  fields:
    z: text
    a: int
    z: date "%d.%m.%Y"
)");
  ASSERT_TRUE(config.has_value()) << error_report(config.error());
  EXPECT_EQ(config->table.fields,
            (std::vector<FieldDescription>{{"z", PgType::simple(PgKind::Text), true},
                                           {"a", PgType::simple(PgKind::Integer), true},
                                           {"z", PgType::dated(PgKind::Date, "%d.%m.%Y"), true}}));
}

TEST(PelkConfig, CsvSettingsDefaultsAndPrecedence) {
  struct Case {
    std::string_view extra;
    std::optional<char> loader_delimiter;  // nullopt: no settings
  };
  // data_source.csv wins over input as a whole, and the two are not merged. In the last row the
  // empty csv section yields its own default ';' even though input asks for '|'.
  const Case cases[] = {
      {"", std::nullopt},
      {"input: {}\n", ';'},
      {"input: {delimiter: '|'}\n", '|'},
      {"data_source: {csv: {delimiter: ','}}\n", ','},
      {"data_source: {csv: {delimiter: ','}}\ninput: {delimiter: '|'}\n", ','},
      {"input: {delimiter: '|'}\ndata_source: {csv: {}}\n", ';'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    const auto config = parse_config(minimal_with(c.extra));
    ASSERT_TRUE(config.has_value()) << error_report(config.error());
    const CsvDataSource* csv = loader_csv_settings(*config);
    // Null must coincide with the rows that expect no settings. Being fatal, this also protects
    // the dereference of the expected delimiter below.
    ASSERT_EQ(csv != nullptr, c.loader_delimiter.has_value());
    if (csv) {
      EXPECT_EQ(csv->delimiter, *c.loader_delimiter);
    }
  }
  // An empty mapping still creates the section, filled with defaults, unlike leaving the key out.
  const auto empty_input = parse_config(minimal_with("input: {}\n"));
  ASSERT_TRUE(empty_input.has_value());
  EXPECT_EQ(empty_input->input->delimiter, ';');
  EXPECT_FALSE(empty_input->input->double_quote);
  EXPECT_EQ(empty_input->input->escape, '\\');
  EXPECT_EQ(empty_input->input->comment, '#');
  // 64 shifted left by 20 is 67108864 bytes, or 64 MiB.
  EXPECT_EQ(empty_input->input->max_record_bytes, std::size_t{64} << 20);
}

TEST(PelkConfig, RecordsDecodeFromSequences) {
  // Defaulted fields may be left off the end; optional ones without a default
  // must be written as null.
  const auto config = parse_config(R"(
- [8]
- ~
- [";", true]
- [~, ~, ~, 99, ~, ~, ~, ~]
- [t, {a: bool}]
- ~
- oids: [[1, 2]]
)");
  ASSERT_TRUE(config.has_value()) << error_report(config.error());
  EXPECT_EQ(config->general.threads, 8u);
  // The sequence [8] fills the first field, threads, and the rest take their defaults.
  EXPECT_EQ(config->general.chunk_size, 80u);
  EXPECT_TRUE(config->input->double_quote);
  EXPECT_EQ(config->input->escape, '\\');
  EXPECT_EQ(config->output.segment_size, 131072u);
  // Values go by position, so oid is the fourth element of the output record. Inserting a field
  // before it would change the meaning of configurations written this way.
  EXPECT_EQ(config->output.oid, 99u);
  EXPECT_EQ(config->table.fields.size(), 1u);
  EXPECT_EQ(config->lob_free_oids_vec->oids, (std::vector<OidRange>{{1, 2}}));
}

TEST(PelkConfig, NullOptionalFieldsTakeTheirDefaults) {
  // Null works like an absent key for fields that have a default or are optional. It does not work
  // for a required section: "general: ~" is among the refused documents below.
  const auto config = parse_config(R"(general: {threads: ~, checksum: null}
input: {delimiter: ~}
output: {oid: 5, segment_size: ~, toast_oid: ~, lob_columns: ~}
table: {name: t, fields: {a: int}}
data_source: ~
)");
  ASSERT_TRUE(config.has_value()) << error_report(config.error());
  EXPECT_EQ(config->general.threads, 4u);
  EXPECT_TRUE(config->general.checksum);
  EXPECT_EQ(config->input->delimiter, ';');
  EXPECT_EQ(config->output.segment_size, 131072u);
  EXPECT_FALSE(config->output.toast_oid);
  EXPECT_FALSE(config->data_source);
}

// One document that must fail, with the message expected for it.
struct Refused {
  std::string text;
  std::string message;  // the YAML error's whole message
};

TEST(PelkConfig, RefusedDocumentsNameTheKeyAndExpectation) {
  // Each piece is exactly one line, so the line number in a message can be counted from the pieces
  // joined before the faulty one.
  const std::string t = "table: {name: t, fields: {a: int}}\n";
  const std::string o = "output: {oid: 1}\n";
  const std::string g = "general: {}\n";
  // Positions follow a pattern: a missing field points at the start of the record that lacks it, a
  // duplicate or unknown field at the offending key, and a bad value at the value. In "output:
  // {oid: 1, oid: 2}" the second key begins at column 18. A number of the right kind but out of
  // range is an "invalid value", as 4294967296 is for a u32; another kind of node is an "invalid
  // type". A plain yes is a string here, not a boolean.
  const Refused cases[] = {
      // Missing, duplicate and mistyped keys.
      {o + t, "missing field `general` at line 1 column 1"},
      {g + "output: {segment_size: 8}\n" + t, "output: missing field `oid` at line 2 column 9"},
      {g + o + "table: {name: t}\n", "table: missing field `fields` at line 3 column 8"},
      {g + g + o + t, "duplicate field `general` at line 2 column 1"},
      {g + "output: {oid: 1, oid: 2}\n" + t, "output: duplicate field `oid` at line 2 column 18"},
      {"general: 5\n" + o + t,
       "general: invalid type: integer `5`, expected struct GeneralConfig at line 1 column 10"},
      {"general: ~\n" + o + t,
       "general: invalid type: unit value, expected struct GeneralConfig at line 1 column 10"},
      {"general: {threads: -1}\n" + o + t,
       "general.threads: invalid value: integer `-1`, expected usize at line 1 column 20"},
      {"general: {threads: '4'}\n" + o + t,
       "general.threads: invalid type: string \"4\", expected usize at line 1 column 20"},
      {"general: {chunk_size: 1.5}\n" + o + t,
       "general.chunk_size: invalid type: floating point `1.5`, expected usize at line 1 column 23"},
      {"general: {checksum: yes}\n" + o + t,
       "general.checksum: invalid type: string \"yes\", expected a boolean at line 1 column 21"},
      {g + "output: {oid: 4294967296}\n" + t,
       "output.oid: invalid value: integer `4294967296`, expected u32 at line 2 column 15"},
      {g + "output: {oid: x}\n" + t,
       "output.oid: invalid type: string \"x\", expected u32 at line 2 column 15"},
      {g + "output: {oid: 1, lob_columns: a}\n" + t,
       "output.lob_columns: invalid type: string \"a\", expected a sequence at line 2 column 31"},
      {g + "output: {oid: 1, lob_columns: [a, [b]]}\n" + t,
       "output.lob_columns[1]: invalid type: sequence, expected a string at line 2 column 35"},
      // segment_size must be nonzero.
      {g + "output: {oid: 1, segment_size: 0}\n" + t,
       "output.segment_size: invalid value: integer `0`, expected a nonzero usize at line 2 column 32"},
      {g + o + t + "input: {max_record_bytes: 0}\n",
       "input.max_record_bytes: invalid value: integer `0`, expected a nonzero usize at line 4 column 27"},
      // Character fields.
      {g + o + t + "input: {delimiter: ',,'}\n",
       "input.delimiter: invalid type: string \",,\", expected a character at line 4 column 20"},
      {g + o + t + "input: {delimiter: ''}\n",
       "input.delimiter: invalid type: string \"\", expected a character at line 4 column 20"},
      {g + o + t + "input: {delimiter: é}\n",
       "input.delimiter: Only ASCII characters are allowed at line 4 column 20"},
      {g + o + t + "input: {escape: \"\\u00e9\"}\n",
       "input.escape: Only ASCII characters are allowed at line 4 column 17"},
      {g + o + t + "data_source: {csv: {comment: ü}}\n",
       "data_source.csv.comment: Only ASCII characters are allowed at line 4 column 30"},
      // Records of the wrong kind or too short as sequences.
      {"[{}]", "invalid length 1, expected struct Config with 7 elements at line 1 column 1"},
      {"[{}, ~, ~, {oid: 1}, [t, {a: int}], ~, ~, ~]",
       "invalid length 8, expected struct Config with 7 elements at line 1 column 1"},
      {g + "output: [1]\n" + t,
       "output: invalid length 1, expected struct OutputConfig with 8 elements at line 2 column 9"},
      {g + o + "table: [t]\n",
       "table: invalid length 1, expected struct TableConfig with 2 elements at line 3 column 8"},
      {g + o + t + "data_source: []\n",
       "data_source: invalid length 0, expected struct DataSourceConfig with 1 element at line 4 column 14"},
      {g + o + t + "data_source: {}\n", "data_source: missing field `csv` at line 4 column 14"},
      {g + o + t + "data_source: 1\n",
       "data_source: invalid type: integer `1`, expected struct DataSourceConfig at line 4 column 14"},
      {g + o + t + "input: x\n",
       "input: invalid type: string \"x\", expected struct CsvDataSource at line 4 column 8"},
      {g + o + t + "lob_free_oids_vec: []\n",
       "lob_free_oids_vec: invalid length 0, expected struct FreeOidsGenerator with 1 element at line 4 "
       "column 20"},
      {g + o + t + "lob_free_oids_vec: 7\n",
       "lob_free_oids_vec: invalid type: integer `7`, expected struct FreeOidsGenerator at line 4 column 20"},
      // Free OID ranges: a mapping of exactly start and end, or a 2-sequence.
      {g + o + t + "lob_free_oids_vec: {oids: [{start: 1, end: 2, step: 1}]}\n",
       "lob_free_oids_vec.oids[0]: unknown field `step`, expected `start` or `end` at line 4 column 47"},
      {g + o + t + "lob_free_oids_vec: {oids: [{start: 1}]}\n",
       "lob_free_oids_vec.oids[0]: missing field `end` at line 4 column 28"},
      {g + o + t + "lob_free_oids_vec: {oids: [5]}\n",
       "lob_free_oids_vec.oids[0]: invalid type: integer `5`, expected struct OidRange at line 4 column 28"},
      {g + o + t + "lob_free_oids_vec: {oids: [[1, 2, 3]]}\n",
       "lob_free_oids_vec.oids[0]: invalid length 3, expected struct OidRange with 2 elements at line 4 "
       "column 28"},
      // The table description.
      {g + o + "table: {name: t, fields: [a]}\n",
       "table.fields: invalid type: sequence, expected a map at line 3 column 26"},
      {g + o + "table: {name: t, fields: {a: int, b: inty}}\n",
       "table.fields.b: Cannot parse: \"inty\" at line 3 column 38"},
      {g + o + "table: {name: t, fields: {a: [int]}}\n",
       "table.fields.a: invalid type: sequence, expected a string at line 3 column 30"},
      // The document as a whole.
      {"5", "invalid type: integer `5`, expected struct Config at line 1 column 1"},
      {"", "EOF while parsing a value"},
      {g + o + t + "---\n" + g,
       "deserializing from YAML containing more than one document is not supported at line 4 column 1"},
      {g + "output: b: c\n", "illegal map value at line 2 column 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto config = parse_config(c.text);
    ASSERT_FALSE(config.has_value());
    // The message is compared whole, including the dotted path in front, which is absent when the
    // error concerns the document itself.
    EXPECT_EQ(yaml_message(config.error()), c.message);
  }
}

TEST(PelkConfig, ParseConfigRepeatsTheWholeText) {
  const auto config = parse_config("general: {}\n");
  ASSERT_FALSE(config.has_value());
  // The text is quoted unaltered, so its final newline pushes the closing quote to the next line.
  // Both output and table are missing, and output is the one reported.
  EXPECT_EQ(error_report(config.error()),
            "Failed to read configuration file: 'general: {}\n'\nCaused by:\n"
            "  -> missing field `output` at line 1 column 1");
}

class PelkConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name make the directory unique, so tests running in parallel
    // processes do not remove each other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("pelk_config_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  // Runs after a failed assertion too, so no files are left behind.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(std::string_view name, std::string_view text) {
    const auto path = dir_ / name;
    // The unnamed stream closes at the semicolon, so the file is complete before its path is
    // handed to the reader.
    std::ofstream(path) << text;
    return path.string();
  }
  std::filesystem::path dir_;
};

TEST_F(PelkConfigFiles, ReadsAFileAndReportsUnreadableOnes) {
  const auto ok = read_config_file(write("pelk.yml", kMinimal));
  ASSERT_TRUE(ok.has_value()) << error_report(ok.error());
  EXPECT_EQ(ok->output.oid, 16384u);

  const std::string missing = (dir_ / "missing.yml").string();
  const auto absent = read_config_file(missing);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(error_report(absent.error()),
            "Read config \"" + missing + "\"\nCaused by:\n  -> No such file or directory");

  // A directory is reported under the same heading as a missing file, with the system's own reason
  // as the cause.
  const auto directory = read_config_file(dir_.string());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(error_report(directory.error()),
            "Read config \"" + dir_.string() + "\"\nCaused by:\n  -> Is a directory");

  const auto bad = read_config_file(write("bad.yml", "general: {}\n"));
  ASSERT_FALSE(bad.has_value());
  // A file that can be read but not decoded gives the plain ParseConfig error, without a "Read
  // config" layer around it.
  EXPECT_TRUE(bad.error().is<top::ParseConfig>());
}

TEST_F(PelkConfigFiles, FreeOidsFileStepsReportTheirOwnVariant) {
  const auto ok =
      read_free_oids_file(write("oids.yml", "oids:\n  - start: 30000\n    end: 30999\n  - [100, 102]\n"));
  ASSERT_TRUE(ok.has_value()) << error_report(ok.error());
  EXPECT_EQ(ok->oids, (std::vector<OidRange>{{30000, 30999}, {100, 102}}));

  struct Case {
    std::string path;
    std::string report;
  };
  const std::string missing = (dir_ / "none.yml").string();
  // Three steps give three headings. Failing to open says "Could not open"; failing to read and
  // failing to decode differ only in the capital of "Free" versus "free", so keep that difference
  // when editing. An empty file counts as a decoding error, not as an empty list, and a second
  // document is refused at its "---" line.
  const Case cases[] = {
      {missing, "Could not open Free LOB Oids file\nCaused by:\n  -> No such file or directory"},
      {dir_.string(), "Could not read Free LOB Oids config\nCaused by:\n  -> Is a directory"},
      {write("empty.yml", ""),
       "Could not read free LOB Oids config\nCaused by:\n  -> EOF while parsing a value"},
      {write("two.yml", "oids: []\n---\noids: []\n"),
       "Could not read free LOB Oids config\nCaused by:\n  -> deserializing from YAML containing more than "
       "one "
       "document is not supported at line 2 column 1"},
      {write("wrong.yml", "oids: [{start: 1, finish: 2}]\n"),
       "Could not read free LOB Oids config\nCaused by:\n  -> oids[0]: unknown field `finish`, expected "
       "`start` or "
       "`end` at line 1 column 19"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto r = read_free_oids_file(c.path);
    // Fatal, because error() on a result that holds a value must not be called.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(error_report(r.error()), c.report);
  }
}

}  // namespace
}  // namespace pelk
