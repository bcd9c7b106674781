/*
 * Parses the command line with CLI11 and decides whether the program goes on. Only a parsed `load`
 * returns options; help, version and errors print to the given streams and return a CliExit with
 * the status to end with. The `help` subcommand is answered by hand after the parse.
 */
#include "cli.h"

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
  // A repeated option is a parse error instead of the last value winning; an option not given
  // leaves its target empty.
  app.add_option(names, target, help)
      ->type_name(placeholder)
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

}  // namespace

std::expected<LoadOptions, CliExit> parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                                       std::ostream& err) {
  CLI::App app(description(), "tarvo");
  app.set_version_flag("-V,--version", "tarvo " + version_text(), "Print version");
  app.set_help_flag("-h,--help", "Print help");
  // Zero subcommands pass the parse, so that a bare `tarvo` reaches the check at the end, which
  // prints the help to `err` and gives status 1.
  app.require_subcommand(0, 1);

  // CLI11 keeps references to these fields and fills them during parse(), so this object must
  // outlive that call.
  LoadOptions options;
  CLI::App* load = app.add_subcommand("load", "");
  load->set_version_flag("-V,--version", "tarvo load " + std::string(kVersion), "Print version");
  load->set_help_flag("-h,--help", "Print help");
  add_path_option(*load, "-c,--config", options.config, "<CONFIG>", "Configuration file path");
  add_path_option(*load, "-p,--pelk-config", options.pelk_config, "<PELK_CONFIG>",
                  "Pelk configuration file path");
  add_path_option(*load, "-D,--ludra-data", options.ludra_data, "<LUDRA_DATA>", "Ludra data directory");
  load->add_flag("-v,--verbose", options.verbose, "Print verbose output")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);

  std::vector<std::string> help_topics;
  CLI::App* help = app.add_subcommand("help", "Print this help or the help of the given subcommand");
  help->add_option("subcommand", help_topics, "The subcommand whose help to print");
  // Called without a name, this removes the help flag the subcommand inherited from `app`.
  help->set_help_flag();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 also throws for the help and version flags; exit() prints the text and returns 0 for
    // those. Its various error codes all become 1.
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
    } else {
      err << "No such subcommand: " << help_topics.front() << "\n\n" << top_help;
      return std::unexpected(CliExit{1});
    }
    return std::unexpected(CliExit{0});
  }
  if (!load->parsed()) {
    err << app.help();
    return std::unexpected(CliExit{1});
  }
  return options;
}

}  // namespace tarvo
