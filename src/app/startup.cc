/*
 * Takes the program from its command line to an exit status. run parses the options and installs
 * the logger, then branches: status and check finish without a data directory, while compaction
 * and the upload service first go through prepare, which merges options, configuration files and
 * environment into one Startup. Both of those set up the stop signals, then open and lock the CSV
 * directory before they work on it. Errors travel upwards as values and are logged in
 * report_termination, so the functions in between only pass them on.
 */
#include "app/startup.h"

#include <cstdlib>
#include <iostream>

#include "compact/compact.h"
#include "app/check.h"
#include "app/config.h"
#include "directory/dir_lock.h"
#include "base/log.h"
#include "base/notify.h"
#include "base/stop.h"
#include "pelk/config.h"
#include "pelk/csv.h"
#include "pelk/log.h"
#include "app/scan.h"
#include "upload/upload.h"
#include "app/watch.h"
#include "base/metrics.h"
#include "app/metrics_endpoint.h"
#include "app/status.h"

namespace tarvo {
namespace {

using pelk::log::Level;

// The value of an environment variable that is set and valid UTF-8, else the
// reason it cannot be used.
std::expected<std::string, pelk::TextError> env_text(const EnvLookup& env, const char* name) {
  const char* value = env(name);
  if (value == nullptr) return std::unexpected(pelk::TextError("NotPresent", "environment variable not found"));
  if (!pelk::csv::valid_utf8(value)) {
    return std::unexpected(pelk::TextError("NotUnicode", "environment variable was not valid unicode"));
  }
  // Copied, because the buffer behind getenv may change when the environment is modified later.
  return std::string(value);
}

// The command line wins over the configuration file. There is no default path, unlike for Tarvo's
// own file, so naming it in neither place is an error.
std::expected<std::string, TarvoError> pelk_config_path(const LoadOptions& options, const YamlConfig& file) {
  if (options.pelk_config) return *options.pelk_config;
  if (file.pelk_config) return *file.pelk_config;
  return std::unexpected(TarvoError(err::PelkConfigNotSpecified{}));
}

// Runs the upload driver with the settings: takes the CSV directory's lock,
// starts watching it, tells the service manager that Tarvo runs, then the
// first pass and the watch loop. Returns success only when a stop signal
// ended it, else the error that ends the program.
std::expected<void, TarvoError> serve(Startup& startup) {
  // Comes before anything that may start a thread, since a thread inherits the signal mask of its
  // creator. The locals below are destroyed in reverse order, so the lock object outlives the
  // watch and the endpoint, and the deadline still covers their teardown.
  if (auto r = install_stop_signals(); !r) return r;
  const StopDeadline deadline(stop_budget::kProcessDeadline);
  warn_dialect_differences(startup.settings.pelk);
  auto dir = directory::CsvDirectory::open(startup.settings.csv_directory);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto lock = DirectoryLock::acquire(*dir);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (!lock->holds_lock_file()) {
    pelk::log::logf(Level::Warn, "tarvo",
                    "The lock file in the CSV directory {} cannot be written (a read-only directory?): the "
                    "directory is locked without it",
                    tarvo::quoted(startup.settings.csv_directory));
  }
  // After the stop signals are blocked: the endpoint's threads inherit the mask.
  std::optional<MetricsEndpoint> endpoint;
  // Without a configured address no endpoint is started. With one, failing to serve it ends the
  // program rather than letting it run without metrics. The optional stands outside this block so
  // that the endpoint lives until serve returns.
  if (startup.metrics_listen) {
    auto started = MetricsEndpoint::start(*startup.metrics_listen, metrics::registry());
    if (!started) return std::unexpected(std::move(started.error()));
    endpoint.emplace(std::move(*started));
    pelk::log::logf(Level::Info, "tarvo", "Serving metrics on http://{}/metrics", to_string(*startup.metrics_listen));
  }
  // Watching before the first pass: a file closed while it runs is not missed.
  auto watch = DirectoryWatch::create(startup.settings.csv_directory);
  if (!watch) return std::unexpected(std::move(watch.error()));
  const notify::Watchdog watchdog;
  // Sent only after the lock, the endpoint and the watch have all succeeded: a start that fails on
  // one of them is not announced as ready.
  notify::ready();
  return run_watch_loop(*watch, startup.settings, *dir, startup.scan_interval);
}

// `tarvo compact`: one compaction and retention run under the CSV
// directory's lock.
std::expected<void, TarvoError> compact_once(Startup& startup) {
  // The same opening steps as in serve, with the same lock, but no endpoint, watch or readiness
  // message. `lock` is not used again, yet it must stay a local of this function so that it is
  // held until run_once returns.
  if (auto r = install_stop_signals(); !r) return r;
  const StopDeadline deadline(stop_budget::kProcessDeadline);
  auto dir = directory::CsvDirectory::open(startup.settings.csv_directory);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto lock = DirectoryLock::acquire(*dir);
  if (!lock) return std::unexpected(std::move(lock.error()));
  return compact::run_once(startup.settings);
}

}  // namespace

std::expected<std::string, TarvoError> resolve_data_directory(const std::optional<std::string>& option,
                                                             const std::optional<std::string>& from_file,
                                                             const EnvLookup& env) {
  // Presence decides, not content: an option given as an empty string still wins over the file and
  // the environment.
  if (option) return *option;
  if (from_file) return *from_file;
  // A failed lookup of LUDRA_DATA is dropped without a message. If it is set to invalid UTF-8 and
  // PGDATA is /srv/db, the result is /srv/db; if PGDATA is unusable too, the error tells only
  // PGDATA's reason.
  if (auto ludra = env_text(env, "LUDRA_DATA")) return *ludra;
  auto pgdata = env_text(env, "PGDATA");
  if (!pgdata) return std::unexpected(TarvoError(err::DataDirectoryNotFound{pelk::box(std::move(pgdata.error()))}));
  return *pgdata;
}

namespace {

// Both configuration files, logging their paths at DEBUG.
struct ConfigFiles {
  YamlConfig file;
  pelk::Config pelk;
};
// Tarvo's file has to be read first, since it may name the Pelk file. Each path is logged before
// its file is opened, so the log shows it even when reading fails.
std::expected<ConfigFiles, TarvoError> read_config_files(const LoadOptions& options) {
  const std::string config_path = options.config.value_or(std::string(kDefaultConfigPath));
  pelk::log::logf(Level::Debug, "tarvo::config", "Tarvo config path: {}", tarvo::quoted(config_path));
  auto file = read_tarvo_config(config_path);
  if (!file) return std::unexpected(std::move(file.error()));

  auto pelk_path = pelk_config_path(options, *file);
  if (!pelk_path) return std::unexpected(std::move(pelk_path.error()));
  pelk::log::logf(Level::Debug, "tarvo::config", "Pelk config path: {}", tarvo::quoted(*pelk_path));
  auto pelk_config = pelk::read_config_file(*pelk_path);
  // Pelk reports errors of its own type; wrapping them as the cause of ReadPelk makes them a
  // TarvoError like the rest.
  if (!pelk_config) return std::unexpected(TarvoError(err::ReadPelk{pelk::box(std::move(pelk_config.error()))}));
  return ConfigFiles{std::move(*file), std::move(*pelk_config)};
}

// `tarvo check`: the settings that judge a file, without a data directory.
int check_files(const LoadOptions& options) {
  auto read = read_config_files(options);
  if (!read) return report_termination(read.error());
  // Only the fields named here are taken from the configuration; the others keep their defaults. A
  // new setting that affects how a file is judged must be added here as well as in prepare, or
  // check and upload would disagree.
  const UploadSettings settings{.pelk = std::move(read->pelk), .csv_directory = read->file.csv_directory,
                                .future_tolerance = read->file.future_tolerance, .instances = read->file.instances};
  return check::run(options.files, settings, options.json);
}

}  // namespace

std::expected<Startup, TarvoError> prepare(const LoadOptions& options, const EnvLookup& env) {
  auto read = read_config_files(options);
  if (!read) return std::unexpected(std::move(read.error()));
  // Points into `read`, so it is valid only within this function. Moving `read->pelk` out below
  // does not disturb it, as that is a separate member.
  const YamlConfig* file = &read->file;

  auto data_directory = resolve_data_directory(options.ludra_data, file->ludra_data, env);
  if (!data_directory) return std::unexpected(std::move(data_directory.error()));

  // Designated initializers must follow the order in which UploadSettings declares its fields, so
  // a new one has to be inserted at its place. A swap_retention of 0 in the file becomes nullopt,
  // while 30 becomes an optional holding 30.
  Startup startup{.settings = {.pelk = std::move(read->pelk),
                               .csv_directory = file->csv_directory,
                               .ludra_connection = file->ludra_connection,
                               .data_directory = std::move(*data_directory),
                               .max_rotation_age = file->max_rotation_age,
                               .compact_period = file->compact_period,
                               .retention = file->retention,
                               .future_tolerance = file->future_tolerance,
                               .instances = file->instances,
                               .group_rows = file->group_rows,

                               .compact_delay = file->compact_delay_minutes(),
                               .swap_retention = file->swap_retention != 0 ? std::optional(file->swap_retention)
                                                                           : std::nullopt,
                               .refuse_late_files = file->refuse_late_files,
                               .upload_connections = file->upload_connections}};
  if (file->instances) {
    pelk::log::logf(Level::Info, "tarvo::config", "This server takes the instances {}",
                    file->instances->describe());
  }
  // The file holds a plain number, which gets its unit here: 60 becomes 60 seconds.
  startup.scan_interval = std::chrono::seconds(file->scan_interval);
  startup.metrics_listen = file->metrics_listen;
  return startup;
}

int report_termination(const TarvoError& error) {
  pelk::log::write(Level::Error, "tarvo", "Terminating with error:\n" + error_report(error));
  return 1;
}

int run(int argc, const char* const* argv) {
  auto options = parse_command_line(argc, argv, std::cout, std::cerr);
  // No logger is installed yet, so nothing is logged here: the parser was given both output
  // streams, and its status is returned as it is.
  if (!options) return options.error().status;
  // Without a logger there is nowhere to report to: the status alone tells.
  if (!log::install(options->verbose)) return 1;
  // Status and check branch off before prepare, so neither fails for want of a data directory.
  // Status gets only the path of the configuration file, with the same default as in
  // read_config_files.
  if (options->command == LoadOptions::Command::kStatus) {
    return status::run(options->config.value_or(std::string(kDefaultConfigPath)), options->json);
  }
  if (options->command == LoadOptions::Command::kCheck) return check_files(*options);
  auto startup = prepare(*options, [](const char* name) -> const char* { return std::getenv(name); });
  if (!startup) return report_termination(startup.error());
  // Any command other than the three tested by name runs the service. When an error is reported
  // below, serve or compact_once has already returned and its locals, the directory lock among
  // them, are destroyed.
  auto done = options->command == LoadOptions::Command::kCompact ? compact_once(*startup) : serve(*startup);
  if (!done) return report_termination(done.error());
  return 0;
}

}  // namespace tarvo
