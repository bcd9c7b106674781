#include "app/cli.h"

#include <ostream>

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
  app.add_option(names, target, help)
      ->type_name(placeholder)
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

// A subcommand with the options of LoadOptions. The options of both
// subcommands write into `options`: only one subcommand is parsed.
CLI::App* add_command(CLI::App& app, const std::string& name, const std::string& about, LoadOptions& options) {
  CLI::App* command = app.add_subcommand(name, about);
  command->set_version_flag("-V,--version", "tarvo " + name + " " + std::string(kVersion), "Print version");
  command->set_help_flag("-h,--help", "Print help");
  add_path_option(*command, "-c,--config", options.config, "<CONFIG>", "Configuration file path");
  add_path_option(*command, "-p,--pelk-config", options.pelk_config, "<PELK_CONFIG>",
                  "Pelk configuration file path");
  add_path_option(*command, "-D,--ludra-data", options.ludra_data, "<LUDRA_DATA>", "Ludra data directory");
  command->add_flag("-v,--verbose", options.verbose, "Print verbose output")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  return command;
}

}  // namespace

std::expected<LoadOptions, CliExit> parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                                       std::ostream& err) {
  CLI::App app(description(), "tarvo");
  app.set_version_flag("-V,--version", "tarvo " + version_text(), "Print version");
  app.set_help_flag("-h,--help", "Print help");
  app.require_subcommand(0, 1);

  LoadOptions options;
  CLI::App* load = add_command(
      app, "load", "Upload the CSV directory's files, then watch it for new ones until stopped (the daemon)", options);
  CLI::App* compact = add_command(
      app, "compact", "Merge the partitions of closed periods and drop those past retention, then exit", options);

  CLI::App* status = app.add_subcommand(
      "status", "Report whether Tarvo runs and keeps up; exit status 0 when it does, 1 otherwise");
  status->set_version_flag("-V,--version", "tarvo status " + std::string(kVersion), "Print version");
  status->set_help_flag("-h,--help", "Print help");
  add_path_option(*status, "-c,--config", options.config, "<CONFIG>", "Configuration file path");
  status->add_flag("--json", options.json, "Print the report as JSON")->multi_option_policy(CLI::MultiOptionPolicy::Throw);

  CLI::App* check = app.add_subcommand(
      "check", "Tell, without a server, whether Tarvo would upload each file; exit status 0 when every one would be");
  check->footer(
      "Reads both configuration files as `tarvo load` does and each file as the daemon would (no links, no FIFOs), "
      "and makes every decision the daemon makes before a chunk is drawn. Rows dated past future_tolerance are "
      "judged by this machine's clock and time zone (the daemon asks the server's).");
  check->set_version_flag("-V,--version", "tarvo check " + std::string(kVersion), "Print version");
  check->set_help_flag("-h,--help", "Print help");
  add_path_option(*check, "-c,--config", options.config, "<CONFIG>", "Configuration file path");
  add_path_option(*check, "-p,--pelk-config", options.pelk_config, "<PELK_CONFIG>", "Pelk configuration file path");
  check->add_flag("--json", options.json, "Print one JSON object per file")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  check->add_option("FILE", options.files, "The CSV files to check")->required()->type_name("<FILE>");

  std::vector<std::string> help_topics;
  CLI::App* help = app.add_subcommand("help", "Print this help or the help of the given subcommand");
  help->add_option("subcommand", help_topics, "The subcommand whose help to print");
  help->set_help_flag();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e, out, err);
    return std::unexpected(CliExit{status == 0 ? 0 : 1});
  }
  if (help->parsed()) {
    // App::help() would describe the selected `help` subcommand itself.
    const std::string top_help = app.get_formatter()->make_help(&app, "tarvo", CLI::AppFormatMode::Normal);
    if (help_topics.empty()) {
      out << top_help;
    } else if (help_topics.size() == 1 && help_topics.front() == "load") {
      out << load->help("tarvo");
    } else if (help_topics.size() == 1 && help_topics.front() == "compact") {
      out << compact->help("tarvo");
    } else if (help_topics.size() == 1 && help_topics.front() == "status") {
      out << status->help("tarvo");
    } else if (help_topics.size() == 1 && help_topics.front() == "check") {
      out << check->help("tarvo");
    } else {
      err << "No such subcommand: " << help_topics.front() << "\n\n" << top_help;
      return std::unexpected(CliExit{1});
    }
    return std::unexpected(CliExit{0});
  }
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
