#pragma once
// Compaction and retention of the archive's partitions.
//
// Compaction: the partitions of one instance whose rows all lie in one
// closed period (`compact_period`, aligned to multiples of the period since
// 1970-01-01 00:00:00 of metric_dt's own clock) are replaced by one merged
// partition. The merged table is built by loading the period's files again
// from "tarvo_swap" with the loader (every file's digest must be the one the
// ledger recorded), WAL-logged by ludra_attach_pelk_data, checked (rows equal
// the replaced partitions' rows), and swapped in by one transaction: DROP
// TABLE of the replaced partitions (which detaches them), ATTACH PARTITION of
// the merged table, and the ledgers. Readers see either the old partitions
// or the merged one.
//
// The merged partition's bound is tight: from the earliest row to one
// microsecond past the latest, not the whole period, so a late file of the
// same period whose rows lie before or after it still gets a partition of its
// own beside it (and is merged in by the next compaction). A partition that
// crosses the period's edge is never part of a period and stays.
//
// Retention: Tarvo's partitions whose upper bound lies at least `retention`
// before now are dropped, one per transaction, with their ledger rows.
// "Now" for both is the server's LOCALTIMESTAMP (metric_dt has no time zone);
// a period is closed once its end lies before it.
//
// Only partitions the upload ledger records as Tarvo's are ever merged or
// dropped. Every step is one instance-period or one partition, so a daemon
// can interleave them with its uploads and stop between them.
//
// Crash safety: the merged table is created with a `started` row of
// `tarvo_partition_ledger` in one transaction; a later start drops it when
// that row's connection is gone (drop_abandoned_merges), as abandoned chunks
// are. The replaced partitions stay attached until the swap commits.
//
// Thread use: the main thread, on a connection of its own.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "server/ludra_client.h"
#include "base/settings.h"

namespace tarvo::compact {

inline constexpr std::string_view kPartitionLedger = "tarvo_partition_ledger";

// The statements that make sure the partition ledger exists and the upload
// ledger has its `loaded_into` column (run with the schema statements).
[[nodiscard]] std::span<const std::string_view> create_statements();

// One instance's partitions of one closed period, as the upload ledger knows
// them.
struct Period {
  std::string instance;
  std::string start;  // rendered timestamp: the period's first instant
  struct File {
    std::int64_t ledger_id = 0;
    std::string partition;  // where its rows are now
    std::string name;       // its name in tarvo_swap (or NAME.n: same size and digest)
    std::uint64_t size = 0;
    std::string digest;
    std::uint64_t records = 0;
  };
  std::vector<File> files;  // in order of their rows' time
  Timestamp lower;          // the earliest row
  Timestamp upper;          // exclusive: one microsecond past the latest row
};

// The first closed period (oldest first, then by instance) that has at least
// two partitions, or one partition plus a merged one, not in `skip`
// ("instance\nstart"), and is not already past `retention`. nullopt when none.
[[nodiscard]] std::expected<std::optional<Period>, TarvoError> next_period(
    LudraClient& client, std::uint32_t period_minutes, const std::optional<std::uint32_t>& retention,
    const std::set<std::string>& skip);

// Merges `period` into one partition. Fails when a file is missing or
// changed in `swap_dir` (FileChanged; nothing was created), or with the
// failing step's error; the merged table is then dropped (or left to
// drop_abandoned_merges when the connection is gone) and the old partitions
// stay. Returns the merged partition's name.
[[nodiscard]] std::expected<std::string, TarvoError> merge_period(LudraClient& client, UploadSettings& settings,
                                                                  const std::filesystem::path& swap_dir,
                                                                  const Period& period);

// Drops the merged tables of compactions whose connection is gone, logging
// each at WARN. Failures are logged.
void drop_abandoned_merges(LudraClient& client);

// Drops the oldest of Tarvo's partitions whose whole range lies `retention`
// minutes before now, with its ledger rows, in one transaction; logged at
// INFO. Returns its name, or nullopt when there is none.
[[nodiscard]] std::expected<std::optional<std::string>, TarvoError> drop_expired_partition(
    LudraClient& client, std::uint32_t retention);

// What compaction and retention have left to do now: closed periods with
// partitions to merge, and partitions past retention.
struct WorkLeft {
  std::int64_t periods = 0;
  std::int64_t expired = 0;
};
[[nodiscard]] std::expected<WorkLeft, TarvoError> work_left(LudraClient& client, std::uint32_t period_minutes,
                                                            const std::optional<std::uint32_t>& retention);

// The daemon's background work between passes: one step at a time, each one
// merge or one drop. A search that finds nothing is repeated only after
// `search_interval`.
class Maintenance {
 public:
  explicit Maintenance(std::chrono::seconds search_interval) : search_interval_(search_interval) {}

  // Whether a step may find work now.
  [[nodiscard]] bool due() const;
  // One step on a connection of its own. Returns whether it did something.
  // A period that fails is logged at WARN and not tried again by this
  // process. Fails with what ends the step: the connection, a statement of
  // the search, a stop (Cancelled); the next search then waits
  // `search_interval`.
  [[nodiscard]] std::expected<bool, TarvoError> step(UploadSettings& settings, const std::filesystem::path& swap_dir);
  // One step on `client`.
  [[nodiscard]] std::expected<bool, TarvoError> step(LudraClient& client, UploadSettings& settings,
                                                     const std::filesystem::path& swap_dir);
  // Periods that were due but stay as they were: failed, or put off by a
  // passing fault.
  [[nodiscard]] std::size_t periods_left() const { return failed_.size() + put_off_; }

 private:
  [[nodiscard]] std::expected<bool, TarvoError> try_step(LudraClient& client, UploadSettings& settings,
                                                         const std::filesystem::path& swap_dir);

  std::chrono::seconds search_interval_;
  std::optional<std::chrono::steady_clock::time_point> idle_until_;
  std::set<std::string> failed_;  // "instance\nstart" of periods that failed
  std::size_t put_off_ = 0;       // merges put off by a passing fault
  bool warned_lob_ = false;
};

// `tarvo compact`: with the CSV directory's lock held, merges every closed
// period and drops every partition past retention, then returns. Ends early,
// with success, on a stop. Fails (Unmergeable) when a period stays as it was,
// after the WARN lines that say why.
[[nodiscard]] std::expected<void, TarvoError> run_once(UploadSettings& settings, const std::filesystem::path& swap_dir);

}  // namespace tarvo::compact
