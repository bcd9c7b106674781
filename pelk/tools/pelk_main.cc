// pelk: loads one CSV file into the relation files of the configured table.
//
//   pelk load --config PELK.yml [--input FILE.csv] --output DIR [--stats]
//
// Reads standard input without --input. Notices of the load are printed as
// warnings on standard error; a failed load prints its error report there
// and exits with status 1.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "pelk/config.h"
#include "pelk/error.h"
#include "pelk/loader.h"
#include "tarvo/version.h"

namespace {

struct Options {
  std::string config;
  std::optional<std::string> input;
  std::string output;
  bool stats = false;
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
  load->add_option("-o,--output", options.output, "Directory of the relation files")->required()->type_name("<DIR>");
  load->add_flag("--stats", options.stats, "Print the figures of the load on standard error");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 1;
  }
  return run_load(options);
}
