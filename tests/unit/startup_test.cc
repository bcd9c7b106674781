// Startup's own rules, in the process of the test: where the data directory
// comes from. (The command line's and startup's behaviour through the built
// program: cli_test.cc.)
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/startup.h"

namespace {

// The sources are tried in the order option, file, LUDRA_DATA, PGDATA. A LUDRA_DATA that is not
// UTF-8 is passed over like an unset one, so the cause reported concerns PGDATA, the last one
// tried.
TEST(DataDirectory, FirstSourceThatApplies) {
  struct Case {
    std::optional<std::string> option, file;
    std::map<std::string, std::string> env;
    std::string expected;  // the directory, or "!" + the cause's message
  };
  // The refused PGDATA values are, in order, an overlong form, a surrogate, a code point above
  // U+10FFFF and a sequence cut short. The four-byte sequence in the last case is well formed and
  // passes unchanged.
  const Case cases[] = {
      {"/opt", "/file", {{"LUDRA_DATA", "/ludra"}, {"PGDATA", "/pg"}}, "/opt"},
      {std::nullopt, "/file", {{"LUDRA_DATA", "/ludra"}, {"PGDATA", "/pg"}}, "/file"},
      {std::nullopt, std::nullopt, {{"LUDRA_DATA", "/ludra"}, {"PGDATA", "/pg"}}, "/ludra"},
      {std::nullopt, std::nullopt, {{"PGDATA", "/pg"}}, "/pg"},
      {std::nullopt, std::nullopt, {{"LUDRA_DATA", "/l\xff"}, {"PGDATA", "/pg"}}, "/pg"},
      {std::nullopt, std::nullopt, {{"LUDRA_DATA", "/d\xc3\xa4ta"}}, "/d\xc3\xa4ta"},
      {std::nullopt, std::nullopt, {{"LUDRA_DATA", "/l\xff"}}, "!environment variable not found"},
      {std::nullopt, std::nullopt, {}, "!environment variable not found"},
      {std::nullopt, std::nullopt, {{"PGDATA", "/p\xc0\xaf"}}, "!environment variable was not valid unicode"},
      {std::nullopt, std::nullopt, {{"PGDATA", "/\xed\xa0\x80"}}, "!environment variable was not valid unicode"},
      {std::nullopt, std::nullopt, {{"PGDATA", "/\xf4\x90\x80\x80"}}, "!environment variable was not valid unicode"},
      {std::nullopt, std::nullopt, {{"PGDATA", "/\xe2\x82"}}, "!environment variable was not valid unicode"},
      {std::nullopt, std::nullopt, {{"PGDATA", "/\xf0\x9f\x98\x80"}}, "/\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    // Stands in for getenv, with null for an unset variable, so the real environment has no
    // influence. The pointer refers to the case's own map, which outlives the call.
    const auto env = [&c](const char* name) -> const char* {
      const auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    const auto dir = tarvo::resolve_data_directory(c.option, c.file, env);
    if (c.expected.starts_with("!")) {
      // Stops the test here, since dir.error() below may be read only when there is no value.
      ASSERT_FALSE(dir.has_value()) << c.expected;
      EXPECT_TRUE(dir.error().is<tarvo::err::DataDirectoryNotFound>());
      EXPECT_EQ(tarvo::error_report(dir.error()), "Ludra data directory not found\nCaused by:\n  -> " +
                                                      c.expected.substr(1));
    } else {
      EXPECT_EQ(dir, c.expected);
    }
  }
}

}  // namespace
