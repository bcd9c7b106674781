// The `tarvo` command line and startup, mostly through the built program: exit
// statuses, which stream gets what, and the startup log lines.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/cli.h"
#include "app/startup.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// The status is the exit code, or 128 plus the signal number if the program was killed. The
// initial -1 is neither, so an unfilled result cannot pass for a real one.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Reads the file from its start through a stream of its own; an empty file gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the built program with exactly the given arguments and environment.
RunResult run_tarvo(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  // TARVO_BINARY_DIR is a macro holding a string, and the program must already be built below it.
  const std::string program = std::string(TARVO_BINARY_DIR) + "/src/tarvo";
  // These must be writable arrays, since mkstemp replaces the X's in place; afterwards they hold
  // the real names used for reading and unlinking.
  char out_path[] = "/tmp/cli_test_out.XXXXXX";
  char err_path[] = "/tmp/cli_test_err.XXXXXX";
  const int out_fd = ::mkstemp(out_path);
  const int err_fd = ::mkstemp(err_path);
  // The pointers borrow from program and args, which outlive the child's execve. Both arrays need
  // a closing null pointer, and they are built before the fork so that the child has nothing to
  // allocate.
  std::vector<const char*> argv{program.c_str()};
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  // The child gets this list instead of the test's own environment, so a variable such as PGDATA
  // set on the machine cannot change a result.
  std::vector<const char*> envp;
  for (const auto& e : env) envp.push_back(e.c_str());
  envp.push_back(nullptr);

  RunResult r;
  const pid_t pid = ::fork();
  // If execve fails the child leaves with 127, through _exit so that it neither flushes stdio
  // buffers copied from the parent nor runs its exit handlers.
  if (pid == 0) {
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    ::execve(program.c_str(), const_cast<char* const*>(argv.data()), const_cast<char* const*>(envp.data()));
    ::_exit(127);
  }
  // Output goes to files rather than pipes, so the child cannot block on a full pipe while the
  // parent waits here.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // For example, a child ended by SIGABRT, signal 6, gives 134, which does not match the 0 or 1
  // the tests expect.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // The child shared the offset of out_fd and moved it to the end, so the file is opened again by
  // name to read from the beginning.
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  ::close(out_fd);
  ::close(err_fd);
  ::unlink(out_path);
  ::unlink(err_path);
  return r;
}

// Names no data directory; tests that need one add it through with_env or the arguments.
const std::vector<std::string> kBaseEnv = {"PATH=/usr/bin:/bin", "TZ=UTC"};

// Takes the list by value and puts the base entries in front, leaving kBaseEnv unchanged.
std::vector<std::string> with_env(std::vector<std::string> extra) {
  extra.insert(extra.begin(), kBaseEnv.begin(), kBaseEnv.end());
  return extra;
}

// Matches a log line's leading stamp of eight digits, an underscore and six digits, in square
// brackets.
constexpr std::string_view kTimestamp = R"(\[[0-9]{8}_[0-9]{6}\])";

TEST(CommandLine, ExitStatusesAndStreams) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out_regex;  // whole standard output
    const char* err_regex;  // whole standard error
  };
  // The same help text serves two outcomes: asked for, it goes to standard output with status 0;
  // with no arguments at all, it goes to standard error with status 1.
  const char* const kHelp =
      "Tarvo uploads metrics data to Ludra\nReport bugs to <[^<>@]+@[^<>]+>\\.\nUsage: tarvo .*load.*help.*";
  // An empty pattern demands an empty stream, so each row also checks that nothing leaks to the
  // other stream. Short and long spellings count as one option: -c followed by --config is refused
  // as a repeat, and the message uses the long name even where -c was typed.
  const Case cases[] = {
      {{}, 1, "", kHelp},
      {{"--help"}, 0, kHelp, ""},
      {{"-h"}, 0, kHelp, ""},
      {{"help"}, 0, kHelp, ""},
      {{"--version"}, 0, "tarvo 1\\.5\\.3, commit [0-9a-f]{40}\n", ""},
      {{"-V"}, 0, "tarvo 1\\.5\\.3, commit [0-9a-f]{40}\n", ""},
      {{"load", "--version"}, 0, "tarvo load 1\\.5\\.3\n", ""},
      {{"load", "--help"}, 0, "Upload the CSV directory's files, then watch it.*Usage: tarvo load .*", ""},
      {{"help", "load"}, 0, "Upload the CSV directory's files, then watch it.*Usage: tarvo load .*", ""},
      {{"help", "compact"}, 0, "Merge the partitions of closed periods.*Usage: tarvo compact .*", ""},
      {{"compact", "-c"}, 1, "", ".*--config.*"},
      {{"help", "status"}, 0, "Report whether Tarvo runs and keeps up.*Usage: tarvo status .*--json.*", ""},
      {{"status", "--json", "--json"}, 1, "", ".*--json.*"},
      {{"help", "check"}, 0, "Tell, without a server, whether Tarvo would upload.*Usage: tarvo check .*FILE.*--json.*"
       "this machine's clock.*", ""},
      {{"check"}, 1, "", ".*FILE.*"},
      {{"check", "-D", "d"}, 1, "", ".*-D.*"},
      {{"status", "-p", "p.yml"}, 1, "", ".*-p.*"},
      // A configuration that cannot be read: no report, status 1.
      {{"status", "-c", "/nonexistent/tarvo.yml"}, 1, "",
       "tarvo status: Unable to read configuration file\nCaused by:\n  -> No such file or directory\n"},
      {{"help", "nothing"}, 1, "", "No such subcommand: nothing.*"},
      {{"bogus"}, 1, "", ".*bogus.*"},
      {{"load", "--bogus"}, 1, "", ".*--bogus.*"},
      {{"load", "-c"}, 1, "", ".*--config.*"},
      {{"load", "-c", "a.yml", "--config", "b.yml"}, 1, "", ".*--config.*"},
      {{"load", "-p", "a", "-p", "b"}, 1, "", ".*--pelk-config.*"},
      {{"load", "-D", "a", "--ludra-data=b"}, 1, "", ".*--ludra-data.*"},
      {{"load", "-v", "--verbose"}, 1, "", ".*--verbose.*"},
      {{"load", "extra"}, 1, "", ".*extra.*"},
  };
  for (const Case& c : cases) {
    const RunResult r = run_tarvo(c.args, kBaseEnv);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, c.status) << label << "\nout: " << r.out << "\nerr: " << r.err;
    // regex_match has to cover the whole text. The extended grammar matters because its dot also
    // matches newlines, which the default ECMAScript dot does not, and the help patterns use ".*"
    // across several lines.
    EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out_regex, std::regex::extended))) << label << "\n" << r.out;
    EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err_regex, std::regex::extended))) << label << "\n" << r.err;
  }
}

// Every subcommand of the top help has its one-line description.
TEST(CommandLine, EverySubcommandIsDescribed) {
  const RunResult r = run_tarvo({"--help"}, kBaseEnv);
  // Cutting at the heading keeps the usage line from satisfying the search. If the heading is
  // gone, find returns npos and substr throws, which fails the test.
  const std::string subcommands = r.out.substr(r.out.find("Subcommands:"));
  for (const char* name : {"load", "compact", "status", "check", "help"}) {
    // Wants the name indented by two spaces, then a description on the same line starting with a
    // capital letter.
    EXPECT_TRUE(std::regex_search(subcommands, std::regex(std::string("\n  ") + name + " +[A-Z][^\n]+\n")))
        << name << " in\n" << r.out;
  }
}

TEST(CommandLine, LoadHelpShowsOptionsWithTheirPlaceholders) {
  const RunResult r = run_tarvo({"load", "--help"}, kBaseEnv);
  const char* const lines[] = {"-c,--config <CONFIG>", "-p,--pelk-config <PELK_CONFIG>",
                               "-D,--ludra-data <LUDRA_DATA>", "-v,--verbose",
                               "Configuration file path", "Pelk configuration file path",
                               "Ludra data directory", "Print verbose output"};
  // Substrings leave the order and column layout of the help free to change.
  for (const char* line : lines) EXPECT_THAT(r.out, HasSubstr(line));
}

TEST(CommandLine, ValuesAreTakenAsTyped) {
  // Calls the parser in-process. The count passed below must equal the array length, so change
  // both together. The row mixes an empty value, a value with spaces, and one attached directly to
  // its short option.
  const char* argv[] = {"tarvo", "load", "--config", "", "-p", " spaced path ", "-D/data", "-v"};
  std::ostringstream out, err;
  const auto options = tarvo::parse_command_line(8, argv, out, err);
  ASSERT_TRUE(options.has_value()) << err.str();
  EXPECT_EQ(options->config, "");
  EXPECT_EQ(options->pelk_config, " spaced path ");
  EXPECT_EQ(options->ludra_data, "/data");
  EXPECT_TRUE(options->verbose);
  const char* bare[] = {"tarvo", "load"};
  const auto defaults = tarvo::parse_command_line(2, bare, out, err);
  ASSERT_TRUE(defaults.has_value());
  // The three paths are optionals, so this tests whether they were set, not whether they are
  // empty: an empty --config, as above, would count as given.
  EXPECT_FALSE(defaults->config || defaults->pelk_config || defaults->ludra_data || defaults->verbose);
  EXPECT_EQ(defaults->command, tarvo::LoadOptions::Command::kLoad);
  const char* compact[] = {"tarvo", "compact", "-c", "c.yml", "-D", "/data"};
  const auto once = tarvo::parse_command_line(6, compact, out, err);
  ASSERT_TRUE(once.has_value()) << err.str();
  EXPECT_EQ(once->command, tarvo::LoadOptions::Command::kCompact);
  EXPECT_EQ(once->config, "c.yml");
  EXPECT_EQ(once->ludra_data, "/data");
  const char* status[] = {"tarvo", "status", "--json", "-c", "c.yml"};
  const auto report = tarvo::parse_command_line(5, status, out, err);
  ASSERT_TRUE(report.has_value()) << err.str();
  EXPECT_EQ(report->command, tarvo::LoadOptions::Command::kStatus);
  EXPECT_TRUE(report->json);
  EXPECT_EQ(report->config, "c.yml");
}

// Configuration files in a fresh temporary directory.
class Startup : public ::testing::Test {
 protected:
  // The directory must exist before write is called, because write builds its paths from dir_.
  void SetUp() override {
    char tmpl[] = "/tmp/cli_test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    write("pelk.yml",
          "general: {}\noutput:\n  oid: 16384\ntable:\n  name: metric\n  fields:\n    instance_id: bigint\n");
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The temporary stream closes at the end of its statement, so the text is on disk before the
  // path is returned. Writing the same name again replaces the file.
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  // A Tarvo configuration with the given extra lines.
  std::string tarvo_config(const std::string& extra) {
    // Each call overwrites the same config.yml, so only the latest configuration exists. The extra
    // text is appended at the top level and must be complete lines. The csv directory is named
    // here but not created.
    return write("config.yml", "max_rotation_age: 5\ncsv_directory: " + dir_ +
                                   "/csv\nludra_connection: host=/nowhere unknown_option=1\n" + extra);
  }
  std::string dir_;
};

// The pattern covers all of standard error, so an additional log line before or after the report
// would fail it.
TEST_F(Startup, MissingConfigurationFileEndsWithTheTerminationReport) {
  const RunResult r = run_tarvo({"load", "-c", "/nonexistent.yml"}, kBaseEnv);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, MatchesRegex(std::string(kTimestamp) +
                                  R"(\[tarvo\]\[ERROR\] Terminating with error:)"
                                  "\nUnable to read configuration file\nCaused by:\n  -> No such file or directory\n"));
}

TEST_F(Startup, VerboseShowsTheDefaultConfigPathFirst) {
  // Without -c the program reads this fixed path, so a machine that has the file would give
  // another result.
  if (fs::exists("/etc/tarvo/config.yml")) GTEST_SKIP() << "/etc/tarvo/config.yml exists here";
  const RunResult quiet = run_tarvo({"load"}, kBaseEnv);
  EXPECT_EQ(quiet.status, 1);
  EXPECT_THAT(quiet.err, StartsWith("["));
  EXPECT_THAT(quiet.err, Not(HasSubstr("DEBUG")));
  const RunResult r = run_tarvo({"load", "--verbose"}, kBaseEnv);
  EXPECT_EQ(r.status, 1);
  // The path line has to come before the failure, so that the log shows which file was tried.
  EXPECT_THAT(r.err, MatchesRegex(std::string(kTimestamp) +
                                  R"(\[tarvo::config\]\[DEBUG\] Tarvo config path: "/etc/tarvo/config\.yml")"
                                  "\n.*Unable to read configuration file.*"));
}

TEST_F(Startup, ConfigurationErrors) {
  struct Case {
    std::string config_extra;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string report;  // the termination report, after "Terminating with error:\n"
  };
  // PGDATA is given throughout, so a missing data directory cannot be what ends these runs. A YAML
  // null for pelk_config counts the same as leaving the key out.
  const Case cases[] = {
      {"", {}, {"PGDATA=/pg"}, "Pelk config not specified"},
      {"pelk_config: ~\n", {}, {"PGDATA=/pg"}, "Pelk config not specified"},
      {"pelk_config: " + dir_ + "/missing.yml\n",
       {},
       {"PGDATA=/pg"},
       "Unable to read Pelk\nCaused by:\n  -> Read config \"" + dir_ +
           "/missing.yml\"\n  -> No such file or directory"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"load", "-c", tarvo_config(c.config_extra)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = run_tarvo(args, with_env(c.env));
    EXPECT_EQ(r.status, 1) << c.report << "\n" << r.err;
    const auto pos = r.err.find("[tarvo][ERROR] Terminating with error:\n");
    ASSERT_NE(pos, std::string::npos) << r.err;
    // Comparing from the marker to the end skips the timestamp but still demands that nothing
    // follows the report.
    EXPECT_EQ(r.err.substr(pos), "[tarvo][ERROR] Terminating with error:\n" + c.report + "\n");
  }
}

TEST_F(Startup, PelkConfigOptionOverridesTheFile) {
  // from-file.yml is never written, so falling back to the file's value would end in an "Unable to
  // read Pelk" report instead of reaching the connection.
  const std::string config = tarvo_config("pelk_config: " + dir_ + "/from-file.yml\n");
  const std::string option = dir_ + "/pelk.yml";
  fs::create_directory(dir_ + "/csv");
  const RunResult r = run_tarvo({"load", "-v", "-c", config, "--pelk-config", option}, with_env({"PGDATA=/pg"}));
  // Startup went through; the first pass then finds a connection string that
  // can never work (an unreachable server would be waited for).
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Terminating with error:\nUnable to connect to database\n"));
  EXPECT_THAT(r.err, HasSubstr("[tarvo::config][DEBUG] Tarvo config path: \"" + config + "\"\n"));
  EXPECT_THAT(r.err, HasSubstr("[tarvo::config][DEBUG] Pelk config path: \"" + option + "\"\n"));
  EXPECT_THAT(r.err, Not(HasSubstr("from-file.yml")));
}

// Each source reaches the process; which one wins is
// DataDirectory.FirstSourceThatApplies (startup_test.cc).
TEST_F(Startup, DataDirectoryFromEachSource) {
  struct Case {
    std::string config_extra;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string report;  // the termination report, or its first line
  };
  const std::string pelk_line = "pelk_config: " + dir_ + "/pelk.yml\n";
  // With a data directory, startup goes through to the first pass, which finds
  // a connection string that can never work.
  const std::string passed = "Unable to connect to database";
  // Each passing row offers just one source: the option, the file's key, LUDRA_DATA or PGDATA. In
  // the last row the byte 0xff cannot occur in UTF-8, so the variable is set but refused, with its
  // own cause.
  const Case cases[] = {
      {pelk_line, {"-D", "/opt"}, {}, passed},
      {pelk_line + "ludra_data: /file\n", {}, {}, passed},
      {pelk_line, {}, {"LUDRA_DATA=/ludra"}, passed},
      {pelk_line, {}, {"PGDATA=/pg"}, passed},
      {pelk_line, {}, {"PGDATA=/p\xff"},
       "Ludra data directory not found\nCaused by:\n  -> environment variable was not valid unicode"},
  };
  fs::create_directory(dir_ + "/csv");
  for (const Case& c : cases) {
    std::vector<std::string> args{"load", "-c", tarvo_config(c.config_extra)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = run_tarvo(args, with_env(c.env));
    EXPECT_EQ(r.status, 1) << c.config_extra << "\n" << r.err;
    // Only the report's first line is fixed for the passing rows; the causes under the connection
    // error are left open.
    EXPECT_THAT(r.err, HasSubstr("Terminating with error:\n" + c.report + "\n")) << c.config_extra;
  }
}

TEST_F(Startup, SettingsComeFromTheFileAndNothingIsCreated) {
  const std::string config = tarvo_config("pelk_config: " + dir_ + "/pelk.yml\n");
  const tarvo::LoadOptions options{.config = config, .ludra_data = "/data"};
  // The second argument stands in for the environment lookup and finds nothing, so the data
  // directory can come only from the options and the test's own environment has no effect.
  const auto started = tarvo::prepare(options, [](const char*) -> const char* { return nullptr; });
  ASSERT_TRUE(started.has_value()) << tarvo::error_report(started.error());
  EXPECT_EQ(started->settings.csv_directory, dir_ + "/csv");
  EXPECT_EQ(started->settings.ludra_connection, "host=/nowhere unknown_option=1");
  EXPECT_EQ(started->settings.data_directory, "/data");
  EXPECT_EQ(started->settings.max_rotation_age, 5u);
  // prepare succeeds although the csv directory is missing, and it must not make one.
  EXPECT_FALSE(fs::exists(dir_ + "/csv"));
}

}  // namespace
