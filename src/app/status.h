#pragma once
// `tarvo status`: how a daemon is doing, from its lock, the CSV directory and
// the ledger, for people (a short report) or scripts (JSON).
//
// Tarvo keeps up when it runs (its lock is held), the server answers, no file
// has waited in the CSV directory longer than max_rotation_age plus one scan
// interval, and no file has come into tarvo_error since it last started.
// Otherwise the report's `problems` say why, and the exit status is 1.
//
// Reads only: the lock file is never locked (a daemon starting meanwhile
// must not find it taken), whether it is held comes from /proc/locks.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.h"
#include "base/error.h"

namespace tarvo::status {

struct Report {
  std::string csv_directory;
  bool running = false;
  std::optional<pid_t> pid;                   // the holder of the lock
  std::optional<std::int64_t> started;        // Unix time the daemon last took the lock
  std::optional<std::string> server_error;    // the server could not be asked
  struct Attach {
    std::string file;
    std::string at;  // UTC, ISO 8601
    std::int64_t age_seconds = 0;
    std::int64_t rows = 0;
  };
  std::optional<Attach> last_attach;
  struct Count {
    std::int64_t files = 0;
    std::int64_t rows = 0;
  };
  Count last_hour, last_day;
  std::uint64_t waiting = 0;
  std::optional<std::int64_t> oldest_waiting_seconds;
  std::int64_t waiting_limit_seconds = 0;  // max_rotation_age plus one scan interval
  std::uint64_t error_files = 0;
  std::uint64_t error_files_since_start = 0;
  struct Failure {
    std::string file;
    std::string at;
    std::string error;
  };
  std::optional<Failure> last_failure;
  std::int64_t partitions = 0;
  std::int64_t periods_to_merge = 0;
  std::int64_t partitions_past_retention = 0;
  std::vector<std::string> problems;  // empty: running and keeping up
};

// Whether the lock at `lock_file` (the daemon's, or on `csv_directory` itself
// when the lock file could not be written) is held, by which process, and
// since when, from the file and `proc_locks` (the text of /proc/locks).
struct LockState {
  bool held = false;
  std::optional<pid_t> pid;
  std::optional<std::int64_t> since;  // the lock file's modification time
};
[[nodiscard]] LockState lock_state(const std::filesystem::path& lock_file, const std::filesystem::path& csv_directory,
                                   const std::string& proc_locks);

// Gathers the report for the configuration `config`. The server's
// unavailability is part of the report, not an error; ExamineDirectory when
// the CSV directory cannot be listed.
[[nodiscard]] std::expected<Report, TarvoError> gather(const YamlConfig& config);

// A JSON string literal of `text` (its bytes as they are, control characters
// escaped).
[[nodiscard]] std::string json_text(std::string_view text);

// The report for people, and as one JSON object.
[[nodiscard]] std::string render_text(const Report& report);
[[nodiscard]] std::string render_json(const Report& report);

// `tarvo status`: reads the configuration, prints the report to standard
// output; 0 when Tarvo runs and keeps up, 1 otherwise (a configuration that
// cannot be read is logged as any startup error).
[[nodiscard]] int run(const std::string& config_path, bool json);

}  // namespace tarvo::status
