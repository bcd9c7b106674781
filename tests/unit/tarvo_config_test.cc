/*
 * Checks how a YAML text becomes a YamlConfig or an error, first through parse_tarvo_config on
 * strings and then through read_tarvo_config on paths. Accepted documents are compared as whole
 * structs, so a key left out is checked for its default too. Refused ones are compared by their
 * full report, including the line and column, which makes the wording part of what is tested. A
 * document may be a mapping or a sequence whose elements follow the order of the struct's fields.
 * The last test alone touches the disk, in a directory named after the process id.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/config.h"

namespace tarvo {
namespace {

// Sets the first five fields, each to a value of its own, so that two of them swapped would show.
// It ends in a line break, so text appended to it starts a new key at column 1; ReadingAFile
// relies on its 5.
constexpr std::string_view kFull = R"(max_rotation_age: 5
csv_directory: /var/spool/metrics
ludra_connection: host=/run/ludra port=5432 dbname=metrics
pelk_config: /etc/tarvo/pelk.yml
ludra_data: /var/lib/ludra
)";

TEST(TarvoConfig, DecodesAllKeysAndSkipsOthers) {
  // An unknown key at the top level is passed over together with its nested value. Within
  // instances an unknown key is an error, as RefusedDocumentsReportTheYamlErrorAsCause shows.
  const auto config = parse_tarvo_config(std::string(kFull) + "colour:\n  nested: {a: [1, 2]}\n");
  ASSERT_TRUE(config.has_value()) << error_report(config.error());
  // The members not listed take the struct's own defaults, so this also checks that parsing leaves
  // those in place for absent keys.
  EXPECT_EQ(*config, (YamlConfig{5, "/var/spool/metrics", "host=/run/ludra port=5432 dbname=metrics",
                                 "/etc/tarvo/pelk.yml", "/var/lib/ludra"}));
}

// Each optional key is tried with a value, and most of them also as null, which has to give the
// same result as leaving the key out. The numeric limits that are still accepted are here; the
// first values beyond them are in the test of refused documents.
TEST(TarvoConfig, OptionalKeysAndLimits) {
  struct Case {
    std::string_view text;
    // Filled by position: max_rotation_age, csv_directory, ludra_connection, pelk_config,
    // ludra_data, scan_interval, compact_period, retention, future_tolerance, instances,
    // metrics_listen, group_rows, compact_delay, swap_retention, late_files, upload_connections.
    // The sequence form of the document uses the same order, so a new field belongs at the end;
    // put in the middle it would change the meaning of these literals and of existing documents.
    YamlConfig expected;
  };
  // Periods are held in minutes: 6h is 360, 2h is 120, 2w is 2 * 7 * 1440 = 20160. For
  // compact_delay an absent key and off differ, the first leaving it empty and the second giving
  // 0. Likewise `instances: {}` gives a range open at both ends, while null gives no range. The
  // brackets of [::1]:80 are not part of the stored host, and late_files is a flag that is true
  // for refuse. The cases for instances write the default of future_tolerance as 1440 where later
  // ones use kDefaultFutureTolerance, so a new default has to be changed there as well.
  const Case cases[] = {
      {"max_rotation_age: 0\ncsv_directory: d\nludra_connection: c\n", {0, "d", "c", {}, {}}},
      {"max_rotation_age: 4294967295\ncsv_directory: d\nludra_connection: c\npelk_config: ~\nludra_data: "
       "null\n",
       {4294967295u, "d", "c", {}, {}}},
      {"[7, d, c, ~, /data]", {7, "d", "c", {}, "/data"}},
      // scan_interval: seconds, 60 when absent or null.
      {"max_rotation_age: 0\ncsv_directory: d\nludra_connection: c\nscan_interval: 1\n",
       {0, "d", "c", {}, {}, 1}},
      {"max_rotation_age: 0\ncsv_directory: d\nludra_connection: c\nscan_interval: ~\n",
       {0, "d", "c", {}, {}, 60}},
      {"max_rotation_age: 0\ncsv_directory: d\nludra_connection: c\nscan_interval: 86400\n",
       {0, "d", "c", {}, {}, 86400}},
      {"[7, d, c, ~, /data, 15]", {7, "d", "c", {}, "/data", 15}},
      // compact_period: a day when absent or null, `off` is 0; retention: none when absent.
      {"max_rotation_age: 0\ncsv_directory: d\nludra_connection: c\ncompact_period: 6h\nretention: 90d\n",
       {0, "d", "c", {}, {}, 60, 360, 90 * 1440}},
      {"max_rotation_age: 0\ncsv_directory: d\nludra_connection: c\ncompact_period: off\nretention: 30m\n",
       {0, "d", "c", {}, {}, 60, 0, 30}},
      {"max_rotation_age: 0\ncsv_directory: d\nludra_connection: c\ncompact_period: ~\nretention: ~\n",
       {0, "d", "c", {}, {}, 60, 1440, {}}},
      {"[7, d, c, ~, ~, 15, 2w, 1d]", {7, "d", "c", {}, {}, 15, 2 * 7 * 1440, 1440}},
      // instances: either end may be left out; every value is text as written.
      {"max_rotation_age: 0\ncsv_directory: d\nludra_connection: c\ninstances: {from: a, to: m}\n",
       {0, "d", "c", {}, {}, 60, 1440, {}, 1440, InstanceRange{"a", "m"}}},
      {"max_rotation_age: 0\ncsv_directory: d\nludra_connection: c\ninstances:\n  to: 'n\u00e9'\n",
       {0, "d", "c", {}, {}, 60, 1440, {}, 1440, InstanceRange{{}, "n\xc3\xa9"}}},
      {"max_rotation_age: 0\ncsv_directory: d\nludra_connection: c\ninstances: {from: 10, to: ~}\n",
       {0, "d", "c", {}, {}, 60, 1440, {}, 1440, InstanceRange{"10", {}}}},
      {"max_rotation_age: 0\ncsv_directory: d\nludra_connection: c\ninstances: {}\n",
       {0, "d", "c", {}, {}, 60, 1440, {}, 1440, InstanceRange{}}},
      {"max_rotation_age: 0\ncsv_directory: d\nludra_connection: c\ninstances: ~\n", {0, "d", "c", {}, {}}},
      {"[7, d, c, ~, ~, 15, 2w, 1d, 1d, [a, ~]]",
       {7, "d", "c", {}, {}, 15, 2 * 7 * 1440, 1440, 1440, InstanceRange{"a", {}}}},
      // metrics_listen: no endpoint when absent or null.
      {"max_rotation_age: 0\ncsv_directory: d\nludra_connection: c\nmetrics_listen: 127.0.0.1:9560\n",
       {0, "d", "c", {}, {}, 60, 1440, {}, kDefaultFutureTolerance, {}, ListenAddress{"127.0.0.1", 9560}}},
      {"[7, d, c, ~, ~, 15, 2w, ~, ~, ~, '[::1]:80']",
       {7, "d", "c", {}, {}, 15, 2 * 7 * 1440, {}, kDefaultFutureTolerance, {}, ListenAddress{"::1", 80}}},
      {"max_rotation_age: 0\ncsv_directory: d\nludra_connection: c\nmetrics_listen: ~\n", {0, "d", "c", {}, {}}},
      // group_rows: kDefaultGroupRows when absent or null, 0 for no groups.
      {"max_rotation_age: 0\ncsv_directory: d\nludra_connection: c\ngroup_rows: 0\n",
       {0, "d", "c", {}, {}, 60, 1440, {}, kDefaultFutureTolerance, {}, {}, 0}},
      {"max_rotation_age: 0\ncsv_directory: d\nludra_connection: c\ngroup_rows: ~\n",
       {0, "d", "c", {}, {}, 60, 1440, {}, kDefaultFutureTolerance, {}, {}, kDefaultGroupRows}},
      // compact_delay: none (max_rotation_age + 1 h) when absent; swap_retention: `keep` is 0;
      // late_files: merge or refuse.
      {"max_rotation_age: 0\ncsv_directory: d\nludra_connection: c\ncompact_delay: 2h\nswap_retention: 30d\n"
       "late_files: refuse\n",
       {0, "d", "c", {}, {}, 60, 1440, {}, kDefaultFutureTolerance, {}, {}, kDefaultGroupRows, 120, 30 * 1440, true}},
      {"[7, d, c, ~, ~, 15, 2w, ~, ~, ~, ~, ~, 'off', keep, merge]",
       {7, "d", "c", {}, {}, 15, 2 * 7 * 1440, {}, kDefaultFutureTolerance, {}, {}, kDefaultGroupRows, 0, 0, false}},
      // upload_connections: kDefaultUploadConnections when absent.
      {"[7, d, c, ~, ~, 15, 2w, ~, ~, ~, ~, ~, 'off', keep, merge, 4]",
       {7, "d", "c", {}, {}, 15, 2 * 7 * 1440, {}, kDefaultFutureTolerance, {}, {}, kDefaultGroupRows, 0, 0, false,
        4}},
  };
  for (const auto& c : cases) {
    // Adds the document to a failure's output; the line number would be the same for each case.
    SCOPED_TRACE(c.text);
    const auto config = parse_tarvo_config(c.text);
    // Ends the test at the first document refused, with the parser's report, because *config may
    // not be read without a value.
    ASSERT_TRUE(config.has_value()) << error_report(config.error());
    EXPECT_EQ(*config, c.expected);
  }
}

// The position is part of each expectation. A missing field is reported at the start of the
// document, a duplicate at its second key, and a bad value where the value begins:
// "max_rotation_age: " is 18 characters long, hence column 19. Editing a document's text can
// therefore change its expected cause.
TEST(TarvoConfig, RefusedDocumentsReportTheYamlErrorAsCause) {
  struct Case {
    std::string_view text;
    // The report's text after the arrow, in full; the loop adds the two lines before it.
    std::string_view cause;
  };
  // The length of a sequence is checked as well as its contents: [1, d, c] has the three required
  // values and is still refused, though five elements pass in the test above. A period that is
  // well formed but out of range, such as 0m or 3661d, gets the limits 1m to 3660d in its message,
  // while a malformed one, such as 1 day or a bare 7, does not. The words allowed in place of a
  // period depend on the key: off for compact_period and future_tolerance, keep for
  // swap_retention, none for retention. scan_interval is a plain count of seconds, so 1m is a type
  // error there.
  const Case cases[] = {
      {"ludra_connection: c\n", "missing field `max_rotation_age` at line 1 column 1"},
      {"max_rotation_age: 1\nludra_connection: c\n", "missing field `csv_directory` at line 1 column 1"},
      {"max_rotation_age: 1\ncsv_directory: d\n", "missing field `ludra_connection` at line 1 column 1"},
      {"max_rotation_age: 4294967296\ncsv_directory: d\nludra_connection: c\n",
       "max_rotation_age: invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
      {"max_rotation_age: -1\ncsv_directory: d\nludra_connection: c\n",
       "max_rotation_age: invalid value: integer `-1`, expected u32 at line 1 column 19"},
      {"max_rotation_age: ten\ncsv_directory: d\nludra_connection: c\n",
       "max_rotation_age: invalid type: string \"ten\", expected u32 at line 1 column 19"},
      {"max_rotation_age: 1\ncsv_directory: d\ncsv_directory: e\nludra_connection: c\n",
       "duplicate field `csv_directory` at line 3 column 1"},
      {"max_rotation_age: 1\ncsv_directory: [d]\nludra_connection: c\n",
       "csv_directory: invalid type: sequence, expected a string at line 2 column 16"},
      {"[1, d, c]", "invalid length 3, expected struct YamlConfig with 16 elements at line 1 column 1"},
      {"[1, d, c, ~, ~, 5, 1d, ~, 1d, ~, ~, 7, ~, ~, ~, 2, x]",
       "invalid length 17, expected struct YamlConfig with 16 elements at line 1 column 1"},
      // upload_connections: 1 to 16.
      {"max_rotation_age: 1\ncsv_directory: d\nludra_connection: c\nupload_connections: 0\n",
       "upload_connections: invalid value: integer `0`, expected 1 to 16 at line 4 column 21"},
      {"max_rotation_age: 1\ncsv_directory: d\nludra_connection: c\nupload_connections: 17\n",
       "upload_connections: invalid value: integer `17`, expected 1 to 16 at line 4 column 21"},
      {"max_rotation_age: 1\ncsv_directory: d\nludra_connection: c\nlate_files: sometimes\n",
       "late_files: invalid value: string \"sometimes\", expected merge or refuse at line 4 column 13"},
      {"max_rotation_age: 1\ncsv_directory: d\nludra_connection: c\nswap_retention: off\n",
       "swap_retention: invalid value: string \"off\", expected a period such as 30m, 6h, 1d or 2w, or keep at "
       "line 4 column 17"},
      {"max_rotation_age: 1\ncsv_directory: d\nludra_connection: c\nfuture_tolerance: 1x\n",
       "future_tolerance: invalid value: string \"1x\", expected a period such as 30m, 6h, 1d or 2w, or off at line 4 "
       "column 19"},
            // An empty range, a misspelt end (which would silently open the range), a NUL byte.
      {"max_rotation_age: 1\ncsv_directory: d\nludra_connection: c\ninstances: {from: m, to: a}\n",
       "instances: invalid value: instances from \"m\" (inclusive) to \"a\" (exclusive), expected a range "
       "with "
       "`from` below `to` at line 4 column 12"},
      {"max_rotation_age: 1\ncsv_directory: d\nludra_connection: c\ninstances: {from: a, to: a}\n",
       "instances: invalid value: instances from \"a\" (inclusive) to \"a\" (exclusive), expected a range "
       "with "
       "`from` below `to` at line 4 column 12"},
      {"max_rotation_age: 1\ncsv_directory: d\nludra_connection: c\ninstances: {to: ''}\n",
       "instances: invalid value: instances below \"\", expected a range with `from` below `to` at line 4 "
       "column 12"},
      {"max_rotation_age: 1\ncsv_directory: d\nludra_connection: c\ninstances: {from: a, upto: m}\n",
       "instances: unknown field `upto`, expected `from` or `to` at line 4 column 22"},
      {"max_rotation_age: 1\ncsv_directory: d\nludra_connection: c\ninstances: {from: \"a\\0\"}\n",
       "instances: invalid value: instances from \"a\\0\" (inclusive) up, expected instance ids without NUL "
       "bytes "
       "at line 4 column 12"},
      {"max_rotation_age: 1\ncsv_directory: d\nludra_connection: c\ninstances: a-m\n",
       "instances: invalid type: string \"a-m\", expected struct InstanceRange at line 4 column 12"},
      {"max_rotation_age: 1\ncsv_directory: d\nludra_connection: c\ninstances: {from: [a]}\n",
       "instances.from: invalid type: sequence, expected a string at line 4 column 19"},
      {"max_rotation_age: 1\ncsv_directory: d\nludra_connection: c\nmetrics_listen: 9560\n",
       "metrics_listen: invalid value: string \"9560\", expected HOST:PORT, such as 127.0.0.1:9560 or [::1]:9560, "
       "with a port from 1 to 65535 at line 4 column 17"},
      {"max_rotation_age: 1\ncsv_directory: d\nludra_connection: c\ncompact_period: 0m\n",
       "compact_period: invalid value: string \"0m\", expected a period such as 30m, 6h, 1d or 2w, or off "
       "from 1m "
       "to 3660d at line 4 column 17"},
      {"max_rotation_age: 1\ncsv_directory: d\nludra_connection: c\ncompact_period: 1 day\n",
       "compact_period: invalid value: string \"1 day\", expected a period such as 30m, 6h, 1d or 2w, or off "
       "at "
       "line 4 column 17"},
      {"max_rotation_age: 1\ncsv_directory: d\nludra_connection: c\nretention: off\n",
       "retention: invalid value: string \"off\", expected a period such as 30m, 6h, 1d or 2w at line 4 "
       "column 12"},
      {"max_rotation_age: 1\ncsv_directory: d\nludra_connection: c\nretention: 3661d\n",
       "retention: invalid value: string \"3661d\", expected a period such as 30m, 6h, 1d or 2w from 1m to "
       "3660d "
       "at line 4 column 12"},
      {"max_rotation_age: 1\ncsv_directory: d\nludra_connection: c\nretention: 7\n",
       "retention: invalid value: string \"7\", expected a period such as 30m, 6h, 1d or 2w at line 4 column "
       "12"},
      {"max_rotation_age: 1\ncsv_directory: d\nludra_connection: c\nscan_interval: 0\n",
       "scan_interval: invalid value: integer `0`, expected seconds from 1 to 86400 at line 4 column 16"},
      {"max_rotation_age: 1\ncsv_directory: d\nludra_connection: c\nscan_interval: 86401\n",
       "scan_interval: invalid value: integer `86401`, expected seconds from 1 to 86400 at line 4 column 16"},
      {"max_rotation_age: 1\ncsv_directory: d\nludra_connection: c\nscan_interval: 1m\n",
       "scan_interval: invalid type: string \"1m\", expected u32 at line 4 column 16"},
      {"max_rotation_age: 1\ncsv_directory: d\nludra_connection: c\nscan_interval: 1\nscan_interval: 2\n",
       "duplicate field `scan_interval` at line 5 column 1"},
      {"just text", "invalid type: string \"just text\", expected struct YamlConfig at line 1 column 1"},
      {"", "EOF while parsing a value"},
      {"max_rotation_age: 1\n  csv_directory: d\n", "illegal map value at line 2 column 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto config = parse_tarvo_config(c.text);
    // config.error() below needs this to hold, so an accepted document ends the test here.
    ASSERT_FALSE(config.has_value());
    // The first line is the same whether the YAML itself is broken or a value in it is refused;
    // the cause alone tells them apart.
    EXPECT_EQ(error_report(config.error()),
              "Configuration file is invalid\nCaused by:\n  -> " + std::string(c.cause));
  }
}

TEST(TarvoConfig, ReadingAFile) {
  // The process id keeps test programs that run at the same time out of each other's files.
  const auto dir =
      std::filesystem::temp_directory_path() / ("tarvo_config_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = (dir / "config.yml").string();
  // The temporary stream is flushed and closed at the end of this statement, so the read that
  // follows sees the whole text.
  std::ofstream(file) << kFull;

  const auto ok = read_tarvo_config(file);
  ASSERT_TRUE(ok.has_value()) << error_report(ok.error());
  // One field is enough here, as the decoding of this same text is checked in full by
  // DecodesAllKeysAndSkipsOthers.
  EXPECT_EQ(ok->max_rotation_age, 5u);

  const auto missing = read_tarvo_config((dir / "missing.yml").string());
  ASSERT_FALSE(missing.has_value());
  // A file that cannot be opened has an error type of its own, which lets a caller tell it from a
  // document that was read and refused.
  EXPECT_TRUE(missing.error().is<err::ReadConfig>());
  EXPECT_EQ(error_report(missing.error()),
            "Unable to read configuration file\nCaused by:\n  -> No such file or directory");

  // Opens, but cannot be read to the end.
  const auto directory = read_tarvo_config(dir.string());
  // On Linux a directory can be opened for reading and fails at the first read. That failure is
  // reported as an invalid configuration, with the system's message as its cause, and not as the
  // unreadable file above.
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(error_report(directory.error()),
            "Configuration file is invalid\nCaused by:\n  -> Is a directory");

  // Reached only when no ASSERT above has failed; otherwise the directory stays behind in the
  // temporary path.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarvo
