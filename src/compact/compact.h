#pragma once
// Compaction and retention of the archive's partitions.
//
// Compaction: the partitions of one instance whose rows all lie in one
// period (`compact_period`, aligned to multiples of the period since
// 1970-01-01 00:00:00 of metric_dt's own clock) that closed at least
// `compact_delay` ago are replaced by one merged partition. The merge reads
// what the partitions hold now, through the server: every row updated,
// deleted or inserted by SQL is kept as it is. In one transaction:
//   1. the partitions are locked in SHARE mode: writers wait, readers go on;
//   2. COPY ((SELECT ... ORDER BY metric_dt) UNION ALL ...) TO STDOUT in
//      the server's binary form, one branch per partition in the order of
//      their bounds (the partitions' ranges never overlap, so the rows come
//      in time order without one sort of them all; with a late chunk, which
//      overlaps them, the union is sorted as a whole), is read by the
//      loader (pelk/copy_binary.h), which checks the order, straight into
//      the merged table's pages, WAL-logged as they are written (a second
//      connection, opened while the server plans the COPY), the rest by
//      ludra_attach_pelk_data on that connection (the extension knows per
//      session which pages it logged: each page goes to the WAL once);
//   3. the server is seen to hold the merged table's pages;
//   4. under the instance's lock (ledger::lock_instance, which every upload
//      of the instance takes for its ATTACH), the partitions of the instance
//      that overlap the merged bound are read again: one attached since the
//      merge was planned puts the merge off (ChangedMeanwhile) and the next
//      search, a second later, plans it again with that partition;
//   5. under ACCESS EXCLUSIVE on metric_archive and the partitions, the
//      partitions are dropped (one statement), the merged table attached,
//      the ledgers updated (one statement each), and the transaction commits.
// Then the merged partition is analysed on a connection of its own: beside
// the next merge's swap (the server's work there leaves a processor free),
// or when a step finds nothing more to do; the end of a run of steps waits
// for it (a partition left unanalysed by a stop is analysed by the next
// upload pass).
// Readers see either the old partitions or the merged one; the files in
// tarvo_swap play no part.
//
// Every lock is tried for at most 200 ms at a time (SAVEPOINT, SET LOCAL
// lock_timeout, LOCK; ROLLBACK TO SAVEPOINT on a timeout keeps the locks
// taken before) with a back-off between tries: a reader that arrives while a
// merge waits for the archive waits at most that long. After 60 s of tries
// the merge gives up (LockWait), says so in one WARN line and is tried again
// at the next search.
//
// The merged partition's bound is the replaced partitions' bounds together,
// not the whole period, so a file of the same period whose rows lie before
// or after it still gets a partition of its own beside it. Such chunks are
// merged in at most once more per period and day (the daemon; `tarvo
// compact` merges them at once). A partition that crosses the period's edge
// is never part of a period and stays.
//
// Late chunks: an upload whose rows overlap partitions of its instance
// leaves its loaded, WAL-logged chunk `late` in the ledger (ledger.h); the
// next step merges it with the Tarvo partitions it overlaps, by the same
// machinery, so that the archive then holds the old rows and the new.
//
// Retention: Tarvo's partitions whose upper bound lies at least `retention`
// before now are dropped, one per transaction, with their ledger rows.
// "Now" for both is the server's LOCALTIMESTAMP (metric_dt has no time zone).
//
// Only partitions the upload ledger records as Tarvo's are ever merged or
// dropped.
//
// Crash safety: the merged table is created with a `started` row of
// `tarvo_partition_ledger` in one transaction; a later start drops it when
// that row's connection is gone (drop_abandoned_merges), as abandoned chunks
// are. The replaced partitions stay attached until the swap commits.
//
// Threads: a Maintenance and the connections it is given or opens belong to
// one thread: the compaction thread in the daemon (Background), the main
// thread for `tarvo compact` (run_once). Background's constructor,
// destructor and schema_ready are the main thread's; its thread reads only
// the settings (immutable), schema_ready's flag, ledger::late_marked() and
// the stop signals, and writes only the metrics (metrics.h).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "server/ludra_client.h"
#include "base/settings.h"

namespace tarvo::compact {

inline constexpr std::string_view kPartitionLedger = "tarvo_partition_ledger";

// What one merge replaces: one instance's partitions of one period, or a
// late chunk with the partitions it overlaps.
struct Period {
  std::string instance;
  std::string start;  // rendered timestamp: the period's first instant ('' for a late chunk)
  struct File {
    std::int64_t ledger_id = 0;
    std::string partition;  // the table that holds its rows now
  };
  std::vector<File> files;  // in order of their rows' time
  Timestamp lower;          // the earliest bound
  Timestamp upper;          // exclusive: the latest bound
  std::string late_chunk;   // the late chunk among the tables, or ''
  std::int64_t late_id = 0;  // its ledger row
};

// When periods are due.
struct Schedule {
  std::uint32_t period_minutes = 0;
  std::optional<std::uint32_t> retention;  // periods past it are left to retention
  std::uint32_t delay_minutes = 0;         // compact_delay
  bool spaced = true;  // a period merged before waits a day since its last merge

  [[nodiscard]] static Schedule of(const UploadSettings& settings, bool spaced);
};

// The first due period (oldest first, then by instance) that has at least
// two partitions, or one partition plus a merged one, not in `skip`
// ("instance\nstart"). nullopt when none.
[[nodiscard]] std::expected<std::optional<Period>, TarvoError> next_period(LudraClient& client,
                                                                         const Schedule& schedule,
                                                                         const std::set<std::string>& skip);

// The oldest late chunk not in `skip` with the partitions it overlaps;
// nullopt when none.
[[nodiscard]] std::expected<std::optional<Period>, TarvoError> next_late(LudraClient& client,
                                                                       const std::set<std::string>& skip = {});

// Merges `period` into one partition (see above). Fails with the failing
// step's error; the merged table is then dropped (or left to
// drop_abandoned_merges when the connection is gone) and the old partitions
// stay. Returns the merged partition's name (not analysed yet).
// `before_swap`, when set, runs once the merged table is loaded, before the
// archive is locked for the swap.
[[nodiscard]] std::expected<std::string, TarvoError> merge_period(LudraClient& client, const UploadSettings& settings,
                                                                  const Period& period,
                                                                  const std::function<void()>& before_swap = {});

// Drops the merged tables of compactions whose connection is gone, logging
// each at WARN. Failures are logged.
void drop_abandoned_merges(LudraClient& client);

// Drops the oldest of Tarvo's partitions whose whole range lies `retention`
// minutes before now, with its ledger rows, in one transaction; logged at
// INFO. Returns its name, or nullopt when there is none.
[[nodiscard]] std::expected<std::optional<std::string>, TarvoError> drop_expired_partition(
    LudraClient& client, std::uint32_t retention);

// What compaction and retention have left to do now: due periods with
// partitions to merge, late chunks, and partitions past retention.
struct WorkLeft {
  std::int64_t periods = 0;
  std::int64_t expired = 0;
};
[[nodiscard]] std::expected<WorkLeft, TarvoError> work_left(LudraClient& client, const Schedule& schedule);

// One step at a time, each one merge or one drop. A search that finds
// nothing is repeated only after `search_interval`.
class Maintenance {
 public:
  // `swap_fd`: the held descriptor of tarvo_swap for swap_retention (-1: none).
  Maintenance(std::chrono::seconds search_interval, bool spaced, int swap_fd = -1)
      : search_interval_(search_interval), spaced_(spaced), swap_fd_(swap_fd) {}

  // Whether a step may find work now.
  [[nodiscard]] bool due() const;
  // Makes the next step search at once (a late chunk arrived).
  void search_now() { idle_until_.reset(); }
  // The next search waits `search_interval` (a step could not start).
  void idle() { idle_until_ = std::chrono::steady_clock::now() + search_interval_; }
  // One step on `client`. Returns whether it did something. A period (or a
  // late chunk) whose merge fails stays as it is and is tried again by a
  // search after a back-off: soon when a partition was attached inside its
  // range meanwhile, doubling up to `search_interval` otherwise. A late
  // chunk is never dropped for a failed merge. Fails
  // with what ends the step: the connection, a statement of the search, a
  // stop (Cancelled); the next search then waits `search_interval`.
  [[nodiscard]] std::expected<bool, TarvoError> step(LudraClient& client, const UploadSettings& settings);
  // Periods (and late chunks) that were due but stay as they were for now.
  [[nodiscard]] std::size_t periods_left() const { return waiting().size(); }

 private:
  [[nodiscard]] std::expected<bool, TarvoError> try_step(LudraClient& client, const UploadSettings& settings);
  // The merge of the oldest late chunk, or else of the first due period,
  // when the archive has the described columns.
  [[nodiscard]] std::expected<bool, TarvoError> merge_next(LudraClient& client, const UploadSettings& settings);
  [[nodiscard]] std::expected<bool, TarvoError> merge_step(LudraClient& client, const UploadSettings& settings,
                                                           const Period& period);
  // Puts off the merge of `key` ("instance\nstart" of a period, or a late
  // chunk's name); returns the wait.
  std::chrono::seconds put_off(const std::string& key, bool soon);
  // The keys whose wait has not run out.
  [[nodiscard]] std::set<std::string> waiting() const;
  void retain_swap(const UploadSettings& settings);
  // Starts the ANALYZE of unanalyzed_ on analyzer_ (after the one in hand).
  // Without that connection it runs on `client` in the background, unless
  // `in_transaction`: then it stays pending and false is returned.
  bool analyze_pending(LudraClient& client, const UploadSettings& settings, bool in_transaction);
  // The pending ANALYZE started and every one waited for; analyzer_ closed.
  void end_analyses(LudraClient& client, const UploadSettings& settings);

  std::chrono::seconds search_interval_;
  bool spaced_;
  int swap_fd_;
  std::optional<std::chrono::steady_clock::time_point> idle_until_;
  struct Retry {
    std::chrono::steady_clock::time_point at;
    std::chrono::seconds wait{0};
  };
  std::map<std::string, Retry> put_off_;  // merges that failed, by key (put_off)
  std::size_t failures_ = 0;              // merges that failed for a reason of their own
  bool warned_lob_ = false;
  // The partition merged last, until its ANALYZE starts (beside the next
  // merge's swap, or when a step finds nothing to do or fails), and the
  // connection of the ANALYZE in hand, closed (after it) then.
  std::string unanalyzed_;
  std::optional<LudraClient> analyzer_;
};

// The daemon's compaction and retention beside the uploads: a thread with a
// connection and settings of its own runs Maintenance steps. A stop signal
// cancels its statement in hand (ludra_client.h) and ends it; every step is
// one transaction, so a stop or a kill leaves every row exactly once. An
// upload that marks a chunk late (ledger::late_marked) makes the thread
// search within a second.
class Background {
 public:
  // Starts the thread. `settings` and `swap_fd` (as for Maintenance) are the
  // caller's, kept for the object's life.
  Background(const UploadSettings& settings, std::chrono::seconds search_interval, int swap_fd);
  ~Background();  // ends the thread after its step in hand and joins it
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // The schema exists (the first pass made sure of it): the thread makes no
  // search before this is called. Main thread; idempotent.
  void schema_ready() { schema_ready_.store(true, std::memory_order_release); }

 private:
  void run(const std::stop_token& stop);

  const UploadSettings& settings_;  // the caller's, which outlive the object
  Maintenance maintenance_;
  std::atomic<bool> schema_ready_{false};
  std::jthread thread_;  // last: started once the members above exist
};

// `tarvo compact`: with the CSV directory's lock held, merges every due
// period (a period merged before, at once) and every late chunk, and drops
// every partition past retention, then returns. Ends early, with success,
// on a stop. Fails (Unmergeable) when a period stays as it was, after the
// WARN lines that say why.
[[nodiscard]] std::expected<void, TarvoError> run_once(const UploadSettings& settings);

}  // namespace tarvo::compact
