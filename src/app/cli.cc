/*
 * Turns the arguments of the program into a LoadOptions, or into the exit status when nothing is
 * left to run. parse_command_line builds the subcommands with the helpers above it, each option
 * bound to a field of one shared LoadOptions, and parsing writes straight into those fields.
 * Afterwards it asks which subcommand was parsed and sets the command from that. Help, version and
 * errors print to the given streams and come back as a CliExit, so the caller does the exiting.
 */
#include "app/cli.h"

#include <ostream>
#include <span>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "tarvo/version.h"

namespace tarvo {
namespace {

std::string description() {
  return std::string("Tarvo uploads metrics data to Ludra\nReport bugs to <") + kSupportEmail + ">.";
}

std::string version_text() { return std::string(kVersion) + ", commit " + kCommit; }

// Adds a value option that may be given at most once.
void add_path_option(CLI::App& app, const std::string& names, std::optional<std::string>& target,
                     const std::string& placeholder, const std::string& help) {
  // The option keeps a reference to target, which is written during parsing and stays empty when
  // the option is absent.
  app.add_option(names, target, help)
      ->type_name(placeholder)
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

// A subcommand with a version and a help flag of its own.
CLI::App* add_subcommand(CLI::App& app, const std::string& name, const std::string& about) {
  CLI::App* command = app.add_subcommand(name, about);
  // A subcommand prints its own name with the version alone; the commit appears in the version
  // text of the top level.
  command->set_version_flag("-V,--version", "tarvo " + name + " " + std::string(kVersion), "Print version");
  command->set_help_flag("-h,--help", "Print help");
  return command;
}

// A subcommand with the options of LoadOptions. The options of both
// subcommands write into `options`: only one subcommand is parsed.
CLI::App* add_command(CLI::App& app, const std::string& name, const std::string& about, LoadOptions& options) {
  CLI::App* command = add_subcommand(app, name, about);
  add_path_option(*command, "-c,--config", options.config, "<CONFIG>", "Configuration file path");
  add_path_option(*command, "-p,--pelk-config", options.pelk_config, "<PELK_CONFIG>",
                  "Pelk configuration file path");
  add_path_option(*command, "-D,--ludra-data", options.ludra_data, "<LUDRA_DATA>", "Ludra data directory");
  // Throw makes a repeated -v a parse error instead of letting the last one win.
  command->add_flag("-v,--verbose", options.verbose, "Print verbose output")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  return command;
}

// Registers no Pelk or data directory option, so those fields of options stay empty for this
// subcommand.
CLI::App* add_status_command(CLI::App& app, LoadOptions& options) {
  CLI::App* status =
      add_subcommand(app, "status", "Report whether Tarvo runs and keeps up; exit status 0 when it does, 1 otherwise");
  add_path_option(*status, "-c,--config", options.config, "<CONFIG>", "Configuration file path");
  status->add_flag("--json", options.json, "Print the report as JSON")->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  return status;
}

CLI::App* add_check_command(CLI::App& app, LoadOptions& options) {
  CLI::App* check = add_subcommand(
      app, "check", "Tell, without a server, whether Tarvo would upload each file; exit status 0 when every one would be");
  check->footer(
      "Reads both configuration files as `tarvo load` does and each file as the daemon would (no links, no FIFOs), "
      "and makes every decision the daemon makes before a chunk is drawn. Rows dated past future_tolerance are "
      "judged by this machine's clock and time zone (the daemon asks the server's).");
  add_path_option(*check, "-c,--config", options.config, "<CONFIG>", "Configuration file path");
  add_path_option(*check, "-p,--pelk-config", options.pelk_config, "<PELK_CONFIG>", "Pelk configuration file path");
  check->add_flag("--json", options.json, "Print one JSON object per file")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  // Takes one or more names into the vector; giving none is a parse error, which ends with status
  // 1.
  check->add_option("FILE", options.files, "The CSV files to check")->required()->type_name("<FILE>");
  return check;
}

// `tarvo help [SUBCOMMAND]`: the top help, or a subcommand's among
// `commands`. The exit status.
int print_help(CLI::App& app, const std::vector<std::string>& topics, std::span<CLI::App* const> commands,
               std::ostream& out, std::ostream& err) {
  // App::help() would describe the selected `help` subcommand itself.
  const std::string top_help = app.get_formatter()->make_help(&app, "tarvo", CLI::AppFormatMode::Normal);
  if (topics.empty()) {
    out << top_help;
    return 0;
  }
  // The pointers belong to app, so app must outlive this call. Names are compared exactly, and a
  // match prints that subcommand's help with "tarvo" in front of its name.
  for (CLI::App* command : commands) {
    if (topics.size() == 1 && topics.front() == command->get_name()) {
      out << command->help("tarvo");
      return 0;
    }
  }
  err << "No such subcommand: " << topics.front() << "\n\n" << top_help;
  return 1;
}

}  // namespace

std::expected<LoadOptions, CliExit> parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                                       std::ostream& err) {
  CLI::App app(description(), "tarvo");
  app.set_version_flag("-V,--version", "tarvo " + version_text(), "Print version");
  app.set_help_flag("-h,--help", "Print help");
  // Zero subcommands are accepted by the parser so that a bare `tarvo` reaches the last branch
  // below, which prints the help to err, instead of raising a parse error.
  app.require_subcommand(0, 1);

  // Must stay alive and in place until parsing is done, since the options registered below hold
  // references to its fields.
  LoadOptions options;
  CLI::App* load = add_command(
      app, "load", "Upload the CSV directory's files, then watch it for new ones until stopped (the daemon)", options);
  CLI::App* compact = add_command(
      app, "compact", "Merge the partitions of closed periods and drop those past retention, then exit", options);
  CLI::App* status = add_status_command(app, options);
  CLI::App* check = add_check_command(app, options);
  std::vector<std::string> help_topics;
  CLI::App* help = app.add_subcommand("help", "Print this help or the help of the given subcommand");
  help->add_option("subcommand", help_topics, "The subcommand whose help to print");
  // A subcommand inherits the help flag of its parent; calling this without arguments removes it
  // from `help`.
  help->set_help_flag();

  try {
    // Requests for help and version also leave parse as exceptions derived from ParseError, with
    // exit code 0, so they take the same path as real errors.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Prints the help or version text to out, or the error to err, and returns the library's own
    // code. Codes other than 0 become 1, so that a usage error has one status whatever its kind.
    const int status_code = app.exit(e, out, err);
    return std::unexpected(CliExit{status_code == 0 ? 0 : 1});
  }
  // Comes before the other checks because `help` yields no options to run with, just an exit
  // status.
  if (help->parsed()) {
    CLI::App* const commands[] = {load, compact, status, check};
    return std::unexpected(CliExit{print_help(app, help_topics, commands, out, err)});
  }
  // At most one subcommand was parsed, so the order of these tests does not matter. `load` needs
  // no assignment because kLoad is the default; the last branch is reached when none was given.
  if (compact->parsed()) {
    options.command = LoadOptions::Command::kCompact;
  } else if (status->parsed()) {
    options.command = LoadOptions::Command::kStatus;
  } else if (check->parsed()) {
    options.command = LoadOptions::Command::kCheck;
  } else if (!load->parsed()) {
    err << app.help();
    return std::unexpected(CliExit{1});
  }
  return options;
}

}  // namespace tarvo
