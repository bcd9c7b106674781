#pragma once
// Program entry: the command line, logging, both configuration files, the data
// directory, and the termination report. The upload driver takes over with the
// resulting settings.
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "app/cli.h"
#include "base/error.h"
#include "base/settings.h"
#include "app/metrics_endpoint.h"

namespace tarvo {

// Everything startup hands to the upload driver.
struct Startup {
  UploadSettings settings;
  std::chrono::seconds scan_interval{0};  // longest time between two full passes
  std::optional<ListenAddress> metrics_listen;  // where to serve the metrics, if anywhere
};

// Reads an environment variable like std::getenv (nullptr when unset).
using EnvLookup = std::function<const char*(const char*)>;

// The data directory: the option, else the configuration file's value, else
// LUDRA_DATA when set and valid UTF-8, else PGDATA, which must be set and valid
// UTF-8. Fails with `DataDirectoryNotFound`, caused by the PGDATA lookup error.
[[nodiscard]] std::expected<std::string, TarvoError> resolve_data_directory(
    const std::optional<std::string>& option, const std::optional<std::string>& from_file, const EnvLookup& env);

// Reads both configuration files and settles the data directory. Logs the two
// configuration paths at DEBUG; the logger must be installed.
[[nodiscard]] std::expected<Startup, TarvoError> prepare(const LoadOptions& options, const EnvLookup& env);

// Logs "Terminating with error:" and the error with its causes at ERROR,
// target `tarvo`. Returns the exit status, 1.
[[nodiscard]] int report_termination(const TarvoError& error);

// The whole program; returns the exit status.
[[nodiscard]] int run(int argc, const char* const* argv);

}  // namespace tarvo
