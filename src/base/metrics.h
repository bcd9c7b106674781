#pragma once
// The daemon's figures for monitoring, in the Prometheus text exposition
// format (served by metrics_endpoint.h).
//
// Writers: the main thread (one call per file handled, including the files
// the extra upload lanes uploaded, which the main thread counts when it
// settles them; per pass; the server's state) and the compaction thread (one
// call per merge or drop, and the partition count after it); nothing per
// row. Readers: the endpoint's threads, which render a snapshot. Every
// figure is one relaxed atomic: a writer never waits for a reader, and a
// scrape never sees a torn number; figures written by one
// call may show up in a scrape one by one. The histogram's count is the sum
// of its buckets as read, so the two always agree.
//
// Gauges that need the CSV directory or the server (files waiting,
// partitions) are set by a writer: files waiting by the main thread after
// every pass, partitions by the main thread after a pass and by the
// compaction thread after a merge or drop (the last one set shows); a reader
// never touches either. The age of the oldest waiting file is rendered from its
// modification time, so it grows between passes.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::metrics {

// What became of a file (the counter tarvo_files_total{outcome}).
enum class Outcome { kAttached, kFailed, kDeferred, kDuplicate };
inline constexpr std::size_t kOutcomes = 4;

// The steps of an upload whose time is summed (tarvo_upload_step_seconds_total{step}).
enum class Step { kValidation, kChunk, kLoad, kFlush, kTimeRange, kAttachFunction, kAttach, kMove };
inline constexpr std::size_t kSteps = 8;

// Upper bounds (seconds) of the whole-upload histogram's buckets, +Inf aside.
inline constexpr std::array<double, 11> kUploadBuckets = {0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300};

using Duration = std::chrono::nanoseconds;
using WallClock = std::chrono::system_clock;

class Registry {
 public:
  // One file handled, whatever its outcome.
  void file(Outcome outcome);
  // An attached file's rows and CSV bytes, the time its upload took from
  // opening it to its move, and when it was attached.
  void attached(std::uint64_t rows, std::uint64_t bytes, Duration whole, WallClock::time_point when);
  void step(Step step, Duration time);

  // The time of the last attach as the ledger knows it, before this process
  // attached anything (a later attach of this process wins).
  void last_attach_before_start(WallClock::time_point when);

  // A pass reached the server (up), or ended in an outage (down). The first
  // down after an up, or at start, counts one outage.
  void server_up();
  void server_down();

  // The CSV directory after a pass: regular files not yet handled, and the
  // modification time of the oldest (none when no file waits).
  void waiting(std::uint64_t files, std::optional<WallClock::time_point> oldest);
  // A file of tarvo_swap found larger than what was loaded from it.
  void appended_after_upload();
  void partitions(std::int64_t count);
  void merged();
  void dropped();

  // Every figure in the text exposition format (version 0.0.4), ages as of
  // `now`.
  [[nodiscard]] std::string render(WallClock::time_point now = WallClock::now()) const;

 private:
  using Counter = std::atomic<std::uint64_t>;
  std::array<Counter, kOutcomes> files_{};
  Counter rows_{0};
  Counter bytes_{0};
  std::array<Counter, kUploadBuckets.size() + 1> upload_buckets_{};  // not cumulative; the last is +Inf
  Counter upload_nanos_{0};
  std::array<Counter, kSteps> step_nanos_{};
  std::atomic<std::int64_t> last_attach_nanos_{0};  // since the epoch; 0: none known
  std::atomic<int> server_up_{-1};                  // -1: no pass has ended yet
  Counter outages_{0};
  Counter waiting_{0};
  std::atomic<std::uint64_t> appended_{0};
  std::atomic<std::int64_t> oldest_waiting_nanos_{0};  // modification time; 0: none waits
  std::atomic<std::int64_t> partitions_{0};
  Counter merges_{0};
  Counter drops_{0};
};

// The daemon's one registry.
[[nodiscard]] Registry& registry();

// The value of a label as the exposition format writes it between quotes:
// backslash, double quote and line feed escaped.
[[nodiscard]] std::string label_value(std::string_view text);

}  // namespace tarvo::metrics
