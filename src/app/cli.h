#pragma once
// The `tarvo` command line: the subcommands `load` (the daemon) and `compact`
// (one compaction and retention run), each with the same four options,
// `status` (a report on a daemon, with -c and --json), and `check` (files
// judged without a server, with -c, -p, --json and the files).
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace tarvo {

// The values of `tarvo load` or `tarvo compact` (the same options), as
// typed; nothing is checked at parse time.
struct LoadOptions {
  enum class Command { kLoad, kCompact, kStatus, kCheck };
  Command command = Command::kLoad;
  std::optional<std::string> config;       // -c, --config
  std::optional<std::string> pelk_config;  // -p, --pelk-config
  std::optional<std::string> ludra_data;   // -D, --ludra-data
  bool verbose = false;                    // -v, --verbose
  bool json = false;                       // --json (status, check)
  std::vector<std::string> files;          // FILE... (check)
};

// How the program ends when the command line alone decides it: help and
// version (written to `out`, status 0), a missing subcommand (help written to
// `err`, status 1) or a parse error (written to `err`, status 1).
struct CliExit {
  int status = 0;
};

[[nodiscard]] std::expected<LoadOptions, CliExit> parse_command_line(int argc, const char* const* argv,
                                                                     std::ostream& out, std::ostream& err);

}  // namespace tarvo
