// pelk: loads one CSV file into a table.
//
//   pelk load --config PELK.yml [--input FILE.csv] --connection CONNINFO [--replace] [--data-dir DIR]
//   pelk load --config PELK.yml [--input FILE.csv] --output DIR [--stats]
//
// The first form loads into an existing table of a running server, in one
// transaction (table_load.h); the second only writes the relation files of
// the OIDs in the configuration into DIR. Both read standard input without
// --input. Notices of the load are printed as warnings on standard error; a
// failed load prints its error report there and exits with status 1.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "pelk/config.h"
#include "pelk/error.h"
#include "pelk/loader.h"
#include "table_load.h"
#include "tarvo/version.h"

namespace {

struct Options {
  std::string config;
  std::optional<std::string> input;
  std::string output;
  bool stats = false;
  std::optional<std::string> connection;
  bool replace = false;
  std::optional<std::string> data_dir;
};

void print_stats(const pelk::LoadStats& stats, std::chrono::steady_clock::duration total) {
  using std::chrono::duration;
  fmt::print(stderr,
             "pelk: {} records in {} chunks ({} hand-overs), {} pages in {} files; {:.3f} s in all, of which "
             "{:.3f} s flushing to stable storage\n",
             stats.records, stats.chunks, stats.handovers, stats.pages, stats.files, duration<double>(total).count(),
             duration<double>(stats.sync_time).count());
}

int run_load(const Options& options) {
  auto config = pelk::read_config_file(options.config);
  if (!config) {
    fmt::print(stderr, "pelk: error: {}\n", pelk::error_report(config.error()));
    return 1;
  }
  std::optional<std::filesystem::path> input;
  if (options.input) input = *options.input;
  pelk::DelayedMessages messages;
  pelk::LoadStats stats;
  const auto start = std::chrono::steady_clock::now();
  auto loaded = pelk::load(*config, input, options.output, messages, stats);
  const auto total = std::chrono::steady_clock::now() - start;
  for (const std::string& text : messages.take()) fmt::print(stderr, "pelk: warning: {}\n", text);
  if (!loaded) {
    fmt::print(stderr, "pelk: error: {}\n", pelk::error_report(loaded.error()));
    return 1;
  }
  if (options.stats) print_stats(stats, total);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Pelk loads a CSV file into the relation files of a table", "pelk");
  app.set_version_flag("-V,--version", std::string(tarvo::kVersion) + ", commit " + tarvo::kCommit, "Print version");
  app.set_help_flag("-h,--help", "Print help");
  app.require_subcommand(1);

  Options options;
  CLI::App* load = app.add_subcommand("load", "Load one CSV file (standard input without --input)");
  load->set_help_flag("-h,--help", "Print help");
  load->add_option("-c,--config", options.config, "Pelk configuration file")->required()->type_name("<PELK.yml>");
  load->add_option("-i,--input", options.input, "CSV file to load")->type_name("<FILE.csv>");
  CLI::Option* connection =
      load->add_option("-d,--connection", options.connection,
                       "Load into the existing table table.name of this server, in one transaction")
          ->type_name("<CONNINFO>");
  CLI::Option* output =
      load->add_option("-o,--output", options.output, "Only write the relation files of the configured OIDs into DIR")
          ->type_name("<DIR>")
          ->excludes(connection);
  load->add_flag("--replace", options.replace, "Replace the rows of a table that holds some")->needs(connection);
  load->add_option("--data-dir", options.data_dir, "The server's data directory (default: asked from the server)")
      ->type_name("<DIR>")
      ->needs(connection);
  load->add_flag("--stats", options.stats, "Print the figures of the load on standard error");
  load->callback([connection, output] {
    if (connection->count() == 0 && output->count() == 0) {
      throw CLI::RequiredError("--connection or --output");
    }
  });

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 1;
  }
  if (options.connection) {
    return pelk::tool::run_table_load({.config = options.config, .input = options.input,
                                       .connection = *options.connection, .replace = options.replace,
                                       .data_dir = options.data_dir, .stats = options.stats});
  }
  return run_load(options);
}
