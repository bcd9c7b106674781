/*
 * Builds a one-shot health report on the daemon and prints it as aligned text or as one JSON
 * object. Control runs from the configuration through gathering to one of the two renderers, with
 * a single Report carrying the data. Local facts come first (the lock, then the file listings),
 * because the lock file's time is the cutoff for counting new error files. The server is asked
 * after that, and its failure becomes a field of the report, while a failed directory listing ends
 * the call. Problems are derived last from the filled fields, and once a report exists, that list
 * alone decides the status line, the JSON "ok" and the exit code.
 */
#include "app/status.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "base/settings.h"
#include "compact/compact.h"
#include "directory/csv_directory.h"
#include "directory/dir_lock.h"
#include "pelk/file_text.h"
#include "server/ludra_client.h"
#include "server/schema.h"

namespace tarvo::status {
namespace {

namespace fs = std::filesystem;

// One row: the last attach, the attaches of the last hour and day, the last
// failure. Texts are '' and numbers -1 where there is none.
constexpr std::string_view kLedgerSql =
    "SELECT coalesce(a.file_name, ''), coalesce(a.at, ''), coalesce(a.age, -1), coalesce(a.records, -1), "
    "h.files, h.rows, d.files, d.rows, coalesce(f.file_name, ''), coalesce(f.at, ''), coalesce(f.error, '') "
    "FROM (SELECT 1) one "
    "LEFT JOIN LATERAL (SELECT file_name, "
    "to_char(finished_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') AS at, "
    "extract(epoch FROM clock_timestamp() - finished_at)::bigint AS age, records "
    "FROM tarvo_upload_ledger WHERE status = 'attached' AND finished_at IS NOT NULL "
    "ORDER BY finished_at DESC LIMIT 1) a ON true "
    "CROSS JOIN LATERAL (SELECT count(*) AS files, coalesce(sum(records), 0)::bigint AS rows FROM tarvo_upload_ledger "
    "WHERE status = 'attached' AND finished_at > clock_timestamp() - interval '1 hour') h "
    "CROSS JOIN LATERAL (SELECT count(*) AS files, coalesce(sum(records), 0)::bigint AS rows FROM tarvo_upload_ledger "
    "WHERE status = 'attached' AND finished_at > clock_timestamp() - interval '1 day') d "
    "LEFT JOIN LATERAL (SELECT file_name, "
    "to_char(finished_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') AS at, error "
    "FROM tarvo_upload_ledger WHERE status = 'failed' ORDER BY id DESC LIMIT 1) f ON true";

// Reads the ledger row of kLedgerSql into the report.
std::expected<void, TarvoError> read_ledger(LudraClient& client, Report& report) {
  // The query yields one row even on an empty ledger: it starts from a one-row subselect, the
  // outer joins are ON true, and the two counts are aggregates.
  auto row = client.query_one(std::string(kLedgerSql));
  if (!row) return fail(row);
  std::vector<std::string> texts;
  // Column numbers follow the SELECT list of kLedgerSql, so a change there must be made here too.
  // Afterwards texts holds the attach's file and time at 0 and 1, and the failure's file, time and
  // error at 2 to 4.
  for (std::size_t column : {0, 1, 8, 9, 10}) {
    auto text = get_string(*row, column);
    if (!text) return fail(text);
    texts.push_back(std::move(*text));
  }
  std::vector<std::int64_t> numbers;
  // In order: the attach's age and records, then files and rows of the last hour, then files and
  // rows of the last day.
  for (std::size_t column : {2, 3, 4, 5, 6, 7}) {
    auto number = get_i64(*row, column);
    if (!number) return fail(number);
    numbers.push_back(*number);
  }
  // An empty name is how the query says there was no attach. When there is one, its row count can
  // still be -1, if the ledger has no records value for it.
  if (!texts[0].empty()) {
    report.last_attach = Report::Attach{.file = texts[0], .at = texts[1], .age_seconds = numbers[0], .rows = numbers[1]};
  }
  report.last_hour = {.files = numbers[2], .rows = numbers[3]};
  report.last_day = {.files = numbers[4], .rows = numbers[5]};
  // The failure's time may be an empty string: unlike the attach, the query does not ask for a
  // finished_at here.
  if (!texts[2].empty()) report.last_failure = Report::Failure{.file = texts[2], .at = texts[3], .error = texts[4]};
  return {};
}

// Fills the report step by step and stops at the first error, so fields read before a failure stay
// set. The caller turns the error into server_error.
std::expected<void, TarvoError> read_server(const YamlConfig& config, Report& report) {
  auto client = LudraClient::connect(config.ludra_connection);
  if (!client) return fail(client);
  if (auto r = read_ledger(*client, report); !r) return r;
  auto partitions = partition_count(*client);
  if (!partitions) return fail(partitions);
  report.partitions = *partitions;
  const compact::Schedule schedule{.period_minutes = config.compact_period,
                                   .retention = config.retention,
                                   .delay_minutes = config.compact_delay_minutes()};
  auto left = compact::work_left(*client, schedule);
  if (!left) return fail(left);
  report.periods_to_merge = left->periods;
  report.partitions_past_retention = left->expired;
  return {};
}

std::string plural(std::uint64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// The unit changes only at two of the next one, so the whole-number division never shows a lone "1
// min" or "1 h": 119 gives "119 s", 120 gives "2 min", 7199 gives "119 min", 7200 gives "2 h".
std::string age_text(std::int64_t seconds) {
  if (seconds < 120) return fmt::format("{} s", seconds);
  if (seconds < 2 * 3600) return fmt::format("{} min", seconds / 60);
  if (seconds < 2 * 86400) return fmt::format("{} h", seconds / 3600);
  return fmt::format("{} d", seconds / 86400);
}

// Gives the same form as the ledger query's to_char, so times from the lock file and from the
// server read alike. A four-digit year takes 20 characters plus the terminator.
std::string utc_text(std::int64_t unix_seconds) {
  const std::time_t t = unix_seconds;
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// Needs every other field filled first. Periods to merge and partitions past retention are shown
// in the report but never count as a problem.
void find_problems(Report& report) {
  if (!report.running) report.problems.push_back("Tarvo is not running");
  if (report.server_error) report.problems.push_back("the server cannot be asked: " + *report.server_error);
  // Strictly greater: a file that has waited exactly the limit is still on time.
  if (report.oldest_waiting_seconds && *report.oldest_waiting_seconds > report.waiting_limit_seconds) {
    report.problems.push_back(fmt::format("a file has waited {} (more than max_rotation_age plus a scan interval, {})",
                                          age_text(*report.oldest_waiting_seconds),
                                          age_text(report.waiting_limit_seconds)));
  }
  if (report.error_files_since_start > 0) {
    report.problems.push_back(plural(report.error_files_since_start, "file", "files") +
                              " in tarvo_error since the last start");
  }
}

}  // namespace

std::string json_text(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

namespace {

template <class T>
std::string json_or_null(const std::optional<T>& value) {
  if (!value) return "null";
  // Must be if constexpr: std::to_string has no overload for a string, so the other branch would
  // not compile for that type.
  if constexpr (std::is_same_v<T, std::string>) {
    return json_text(*value);
  } else {
    return std::to_string(*value);
  }
}

}  // namespace

LockState lock_state(const fs::path& lock_file, const fs::path& csv_directory, const std::string& proc_locks) {
  LockState state;
  struct stat file {};
  // A missing lock file is no error: the lock may be on the directory itself, which is matched
  // separately below.
  const bool has_file = ::stat(lock_file.c_str(), &file) == 0;
  if (has_file) {
    // Set whether or not the lock is held, which lets the text report say when a stopped daemon
    // last started.
    state.since = file.st_mtim.tv_sec;
    if (auto text = pelk::read_file_text(lock_file.string())) {
      // A holder of 0 means the text named no process. The pid is then taken from the matching
      // lock line, if that has one.
      if (const pid_t pid = lock_holder(*text)) state.pid = pid;
    }
  }
  struct stat dir {};
  const bool has_dir = ::stat(csv_directory.c_str(), &dir) == 0;
  // Builds the device and inode as /proc/locks prints them, the device numbers in hex and the
  // inode in decimal: major 0, minor 42, inode 1234 gives "00:2a:1234".
  const auto names = [](const struct stat& st) {
    return fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev), st.st_ino);
  };
  // "1: FLOCK  ADVISORY  WRITE 4321 00:2a:1234 0 EOF"; waiters have "->" after the number.
  std::istringstream lines(proc_locks);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string number, kind, advisory, mode, inode;
    long pid = 0;
    // For a waiter the second field is "->", so it fails the FLOCK test and does not count as
    // holding the lock. Other lock kinds and short lines are skipped the same way.
    if (!(fields >> number >> kind) || kind != "FLOCK" || !(fields >> advisory >> mode >> pid >> inode)) continue;
    if ((has_file && inode == names(file)) || (has_dir && inode == names(dir))) {
      state.held = true;
      if (!state.pid && pid > 0) state.pid = static_cast<pid_t>(pid);
    }
  }
  // The lock file can still name a process that has ended; without a held lock that pid means
  // nothing and is dropped.
  if (!state.held) state.pid.reset();
  return state;
}

std::expected<Report, TarvoError> gather(const YamlConfig& config) {
  Report report{.csv_directory = config.csv_directory};
  const fs::path csv = config.csv_directory;
  // If /proc/locks cannot be read, the empty text matches nothing and the lock counts as not held.
  const std::string proc_locks = pelk::read_file_text("/proc/locks").value_or("");
  const LockState lock = lock_state(lock_file_path(csv), csv, proc_locks);
  report.running = lock.held;
  report.pid = lock.pid;
  report.started = lock.since;

  const auto now = std::chrono::system_clock::now();
  auto waiting = directory::waiting_files(csv);
  if (!waiting) return std::unexpected(std::move(waiting.error()));
  report.waiting = waiting->count;
  if (waiting->oldest) {
    report.oldest_waiting_seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *waiting->oldest).count();
  }
  // The rotation age is in minutes and the scan interval in seconds: 5 and 10 give 310. Widening
  // before the multiplication keeps the product in 64 bits.
  report.waiting_limit_seconds = static_cast<std::int64_t>(config.max_rotation_age) * 60 + config.scan_interval;

  const fs::path error_dir = csv / kErrorDirectoryName;
  std::optional<std::chrono::system_clock::time_point> since;
  if (lock.since) since = std::chrono::system_clock::time_point(std::chrono::seconds(*lock.since));
  // With an error code exists does not throw; a failed check reads as no directory, and both error
  // counts stay 0.
  std::error_code ec;
  if (fs::exists(error_dir, ec)) {
    // A file's status changes when it is moved in: newer than the lock file,
    // it came in after the last start.
    auto errors = directory::waiting_files(error_dir, since.value_or(std::chrono::system_clock::time_point{}));
    if (!errors) return std::unexpected(std::move(errors.error()));
    report.error_files = errors->count;
    report.error_files_since_start = errors->changed;
  }

  // Comes before find_problems, which reads server_error.
  if (auto r = read_server(config, report); !r) report.server_error = r.error().message();
  find_problems(report);
  return report;
}

// Text as a terminal shows it safely, the way the log quotes names: control
// bytes, C1 controls and invalid UTF-8 escaped (a producer's file name must
// not drive the operator's terminal); quotes and backslashes as they are.
std::string terminal_text(std::string_view text) {
  std::string out;
  for (std::size_t from = 0;;) {
    // The text is cut at quotes and backslashes, which are copied unchanged, and only the runs
    // between them are escaped. For a"b the runs are a and b. The min turns "not found" into the
    // end of the text, which is also what ends the loop, even after a final quote.
    const std::size_t at = std::min(text.find_first_of("\"\\", from), text.size());
    const std::string run = tarvo::quoted(text.substr(from, at - from));
    // Drops the first and last character, the quotes that quoted puts around the run.
    out.append(run, 1, run.size() - 2);
    if (at == text.size()) return out;
    out += text[at];
    from = at + 1;
  }
}

std::string render_text(const Report& r) {
  std::string out;
  // Each value passes through terminal_text here, so new rows should be added with this helper
  // too. The label and its colon are padded to 15 columns; "CSV directory:" takes 14 and leaves
  // one space.
  auto line = [&out](std::string_view label, const std::string& text) {
    out += fmt::format("{:<15}{}\n", fmt::format("{}:", label), terminal_text(text));
  };
  line("Tarvo", r.running ? fmt::format("running{}{}", r.pid ? fmt::format(" (pid {})", *r.pid) : "",
                                        r.started ? ", started " + utc_text(*r.started) : "")
                          : "not running" + (r.started ? ", last started " + utc_text(*r.started) : std::string()));
  line("CSV directory", r.csv_directory);
  if (r.server_error) {
    line("Server", "cannot be asked: " + *r.server_error);
  } else {
    line("Last attach", r.last_attach ? fmt::format("{} at {} ({} ago), {} rows", r.last_attach->file, r.last_attach->at,
                                                    age_text(r.last_attach->age_seconds), r.last_attach->rows)
                                      : std::string("none"));
    line("Attached", fmt::format("{}, {} rows in the last hour; {}, {} rows in the last day",
                                 plural(r.last_hour.files, "file", "files"), r.last_hour.rows,
                                 plural(r.last_day.files, "file", "files"), r.last_day.rows));
  }
  line("Waiting", plural(r.waiting, "file", "files") +
                      (r.oldest_waiting_seconds ? ", the oldest for " + age_text(*r.oldest_waiting_seconds) : ""));
  line("tarvo_error",
       fmt::format("{}, {} since the last start", plural(r.error_files, "file", "files"), r.error_files_since_start));
  // Outside the server branches on purpose of the data: the failure may have been read before a
  // later query failed, and is then still shown.
  if (r.last_failure) {
    line("Last failure", fmt::format("{} at {}: {}", r.last_failure->file, r.last_failure->at, r.last_failure->error));
  }
  if (!r.server_error) {
    line("Partitions", fmt::format("{}; compaction: {} to merge, {} past retention", r.partitions,
                                   plural(static_cast<std::uint64_t>(r.periods_to_merge), "period", "periods"),
                                   plural(static_cast<std::uint64_t>(r.partitions_past_retention), "partition",
                                          "partitions")));
  }
  if (r.problems.empty()) line("Status", "OK, keeping up");
  for (const std::string& problem : r.problems) line("Problem", problem);
  return out;
}

std::string render_json(const Report& r) {
  std::string problems;
  // The comma is chosen before the append, so the first entry gets none: two problems a and b give
  // "a","b".
  for (const std::string& p : r.problems) problems += (problems.empty() ? "" : ",") + json_text(p);
  const std::string last_attach =
      r.last_attach ? fmt::format(R"({{"file":{},"at":{},"age_seconds":{},"rows":{}}})", json_text(r.last_attach->file),
                                  json_text(r.last_attach->at), r.last_attach->age_seconds, r.last_attach->rows)
                    : "null";
  const std::string last_failure =
      r.last_failure ? fmt::format(R"({{"file":{},"at":{},"error":{}}})", json_text(r.last_failure->file),
                                   json_text(r.last_failure->at), json_text(r.last_failure->error))
                     : "null";
  // The placeholders are filled by position, so a new key needs its argument at the same place in
  // the list. Doubled braces print as single ones. After a server error the server's counts are
  // still printed, as 0 or as far as they were read, so a reader must look at server_error first.
  return fmt::format(
      R"({{"ok":{},"problems":[{}],"running":{},"pid":{},"started":{},"csv_directory":{},"server_error":{},)"
      R"("last_attach":{},"attached":{{"last_hour":{{"files":{},"rows":{}}},"last_day":{{"files":{},"rows":{}}}}},)"
      R"("waiting":{{"files":{},"oldest_seconds":{},"limit_seconds":{}}},)"
      R"("error_directory":{{"files":{},"since_start":{},"last_failure":{}}},)"
      R"("partitions":{},"compaction":{{"periods_to_merge":{},"partitions_past_retention":{}}}}})"
      "\n",
      r.problems.empty(), problems, r.running, json_or_null(r.pid),
      r.started ? json_text(utc_text(*r.started)) : "null", json_text(r.csv_directory), json_or_null(r.server_error),
      last_attach, r.last_hour.files, r.last_hour.rows, r.last_day.files, r.last_day.rows, r.waiting,
      json_or_null(r.oldest_waiting_seconds), r.waiting_limit_seconds, r.error_files, r.error_files_since_start,
      last_failure, r.partitions, r.periods_to_merge, r.partitions_past_retention);
}

int run(const std::string& config_path, bool json) {
  auto config = read_tarvo_config(config_path);
  if (!config) {
    std::cerr << "tarvo status: " << error_report(config.error()) << "\n";
    return 1;
  }
  auto report = gather(*config);
  if (!report) {
    std::cerr << "tarvo status: " << error_report(report.error()) << "\n";
    return 1;
  }
  std::cout << (json ? render_json(*report) : render_text(*report));
  // The exit status is 1 both for a report with problems and for no report at all; only in the
  // first case is there text on standard output.
  return report->problems.empty() ? 0 : 1;
}

}  // namespace tarvo::status
