#pragma once
// Running the real `tarvo load` in an end-to-end test: the child process with
// its log, the two configuration files, and the metrics CSV files it uploads.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

[[nodiscard]] std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);

// Polls `done` every 5 ms for at most `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));

[[nodiscard]] std::size_t occurrences(const std::string& text, const std::string& part);

// `tarvo load -v -c CONFIG` as a child process (of this, the cluster's OS
// user), standard output and error appended to a log file. Killed and reaped
// on destruction if still running.
class TarvoProcess {
 public:
  // `env`: variables set for the child only (NAME, value); "{pid}" in a value
  // becomes the child's process id.
  // Run by root, the program runs as the cluster's OS user (`postgres`), with
  // `extra_groups` beside that user's own group.
  TarvoProcess(const std::string& config, std::string log_path,
               const std::vector<std::pair<std::string, std::string>>& env = {},
               const std::vector<gid_t>& extra_groups = {});
  ~TarvoProcess();
  TarvoProcess(const TarvoProcess&) = delete;
  TarvoProcess& operator=(const TarvoProcess&) = delete;

  [[nodiscard]] std::string log() const { return read_file(log_); }
  // Waits until the log holds `text` at least `count` times.
  bool wait_for_log(const std::string& text, std::size_t count = 1);
  // Waits until the first pass is over (the watch exists before it): a file
  // closed from now on sends an event and is not seen by the first scan.
  bool wait_for_watch();
  void signal(int sig) const;
  [[nodiscard]] pid_t pid() const { return pid_; }
  // The exit status (128 + signal when killed), or nullopt after the limit.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:

  std::string log_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Writes the Pelk configuration (DIR/pelk.yml, the table of metrics_csv(),
// `note` as a large-object column when `lob`) and the Tarvo configuration
// (DIR/tarvo.yml, ending with `more_yaml`); returns the path of the latter.
std::string write_tarvo_config(const std::string& dir, const std::string& csv_directory,
                               std::uint32_t max_rotation_age, const std::string& connection, bool lob,
                               const std::string& data_dir, const std::string& more_yaml = "");

inline const std::string kMetricsHeader = "instance_id,metric_dt,metric_name,value,note\n";

// `rows` rows of one instance, one second apart from `first` (seconds since
// 2024-01-01 00:00:00), the last one `last_fraction` later. Notes: NULL, an
// empty text, quoted commas and quotes, UTF-8, and every 97th one too long for
// a page (stored in TOAST).
std::string metrics_csv(const std::string& instance, int rows, std::int64_t first,
                        const std::string& last_fraction = "");

}  // namespace e2e
