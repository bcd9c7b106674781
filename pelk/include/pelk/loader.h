#pragma once
// The direct loader: one call turns a CSV input into the relation files of a
// table (and of its TOAST and large-object relations).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pelk/config.h"
#include "pelk/copy_binary.h"
#include "pelk/csv.h"
#include "pelk/errors.h"
#include "pelk/input_file.h"

namespace pelk {

// The load's shared list of warning texts. Owned by the caller; workers only
// append (the lock is held for the append alone).
class DelayedMessages {
 public:
  void push(std::string text) {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(text));
  }
  [[nodiscard]] std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(messages_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> messages_;
};

// Loads `input` (standard input when absent) into `output_dir`, as configured.
// Blocks until every thread it started has finished. Before it returns success,
// every segment file written and the directory entries of new files are on
// stable storage.
//
// The records travel in chunks of `chunk_size`; the workers queue holds at
// most `threads` hand-overs, each a run of consecutive chunks for one worker
// that closes at about 4096 records or 512 KiB of fields (and never splits a
// chunk), so that a small chunk_size does not cost a thread hand-over every
// chunk_size records.
[[nodiscard]] std::expected<void, Error> load(const Config& config,
                                              const std::optional<std::filesystem::path>& input,
                                              const std::filesystem::path& output_dir, DelayedMessages& messages);

// How many blocks a running load has written so far into the table's file
// and into its TOAST relation's. Every block below a count is in its segment
// file (in the page cache, not yet forced to disk) and final: the loader
// writes each block once, in block order. The writer threads update the
// counts; any thread may read them while the load runs.
struct BlockCounts {
  std::uint64_t table = 0;
  std::uint64_t toast = 0;
};
struct WrittenBlocks {
  // New blocks, table and TOAST relation together, worth one call of the
  // server's ludra_log_pelk_pages_upto while the load runs.
  static constexpr std::uint64_t kLogAheadBlocks = 256;

  std::atomic<std::uint64_t> table{0};
  std::atomic<std::uint64_t> toast{0};

  // The counts written so far when at least kLogAheadBlocks of them are new
  // since `logged` (what the server was last asked to log), else nothing.
  [[nodiscard]] std::optional<BlockCounts> due(const BlockCounts& logged) const {
    const BlockCounts now{.table = table.load(std::memory_order_acquire),
                          .toast = toast.load(std::memory_order_acquire)};
    if ((now.table - logged.table) + (now.toast - logged.toast) < kLogAheadBlocks) return std::nullopt;
    return now;
  }
};

// Files a load wrote and left to be forced to stable storage (LoadStats::sync
// off). Move-only; owns the descriptors it holds. sync() may run on any
// thread, once.
struct PendingSyncFiles;
class PendingSync {
 public:
  PendingSync();
  explicit PendingSync(std::unique_ptr<PendingSyncFiles> files);
  PendingSync(PendingSync&&) noexcept;
  PendingSync& operator=(PendingSync&&) noexcept;
  ~PendingSync();

  // Forces the files and their directory entries to stable storage; nothing
  // to do when empty. Fails with DirectLoader (SyncFile naming the file or
  // directory). Afterwards the object is empty.
  [[nodiscard]] std::expected<void, Error> sync();
  [[nodiscard]] bool empty() const { return files_ == nullptr; }

 private:
  std::unique_ptr<PendingSyncFiles> files_;
};

// Figures of one load, for the pelk command and for benchmarks.
struct LoadStats {
  std::uint64_t records = 0;  // data records read
  std::uint64_t chunks = 0;     // record chunks handed to the workers
  std::uint64_t handovers = 0;  // hand-overs that carried them (see pelk::load)
  std::uint64_t pages = 0;    // pages written, all relations together
  std::uint64_t files = 0;    // segment files written
  // Time spent forcing the written files to stable storage at the end.
  std::chrono::steady_clock::duration sync_time{};
  // In: force the files still open at the end (a full segment is forced as
  // it is closed) and their directory to stable storage before the load
  // returns. Off, a successful load leaves that to `pending_sync`, so that
  // the caller can overlap it with other work; the rows must not be relied
  // on before it has succeeded.
  bool sync = true;
  PendingSync pending_sync;
  // In: columns whose facts the workers sum up over the records they parse,
  // as a validation pass does (the same field parser, the loader's reading
  // of the records). Out: those facts in `rows` (instance, one_instance,
  // earliest, latest; the other members stay empty). Records dropped as too
  // large count too.
  csv::SummaryColumns summarise;
  csv::FileSummary rows;
  // In: when set, counted as the load writes (see WrittenBlocks).
  WrittenBlocks* written = nullptr;
  // In: when set, asked by the reading thread before every hand-over to the
  // workers; true ends the load (LoadStopped) as soon as the threads have
  // finished what they hold. It must be quick.
  std::function<bool()> stop;
  // Out, for a load of open files: each file's bytes read and their XXH3-128
  // (the digest a validation pass gives), in input order.
  struct Input {
    std::uint64_t bytes = 0;
    std::string digest;
  };
  std::vector<Input> inputs;
  // In: for a load of open files, check every record as a validation pass
  // does (csv::validate): read with the loader's dialect and the validation
  // reader's field count check, every field parsed and summed up for
  // `summarise` as the validation does. A problem does not end the load: it
  // is kept, no further pages are built once one is seen, the input is read
  // to its end so that every problem is counted, and the load fails.
  // Out: one check per input file, in input order (records, bytes, digest,
  // the facts of `summarise`, the problems, and whether the loader's reader
  // read the records the validation reader would have), also filled when
  // the load fails for another reason after reading its input.
  bool validate = false;
  std::vector<csv::FileCheck> checks;
};

// As above, also filling `stats`.
[[nodiscard]] std::expected<void, Error> load(const Config& config,
                                              const std::optional<std::filesystem::path>& input,
                                              const std::filesystem::path& output_dir, DelayedMessages& messages,
                                              LoadStats& stats);

// As above, reading an already open file from its first byte (at an offset of
// its own: other readers of `input` are not disturbed).
[[nodiscard]] std::expected<void, Error> load(const Config& config, const InputFile& input,
                                              const std::filesystem::path& output_dir, DelayedMessages& messages,
                                              LoadStats& stats);

// As above, reading the open files one after another into the one relation,
// as if they were one input whose records are each file's data records (every
// file's header is skipped). Block numbers, tuple ids and TOAST value ids run
// on across the files.
[[nodiscard]] std::expected<void, Error> load(const Config& config, std::span<const InputFile* const> inputs,
                                              const std::filesystem::path& output_dir, DelayedMessages& messages,
                                              LoadStats& stats);

// As above, reading the tuples of a binary COPY stream (pelk/copy_binary.h)
// whose fields are the table's columns in order, their values as the server
// sent them: nothing is parsed from text.
[[nodiscard]] std::expected<void, Error> load(const Config& config, copy_binary::Reader& input,
                                              const std::filesystem::path& output_dir, DelayedMessages& messages,
                                              LoadStats& stats);

// Reads `input` with `dialect` and parses every field of every record for its
// column of `config.table.fields`, spread over the configured worker threads
// as a load does, but builds and writes nothing: a quick check that a file
// is valid. Ends at the first problem without describing it (a validation
// pass reports every problem, in file order). Fills `stats`: records,
// inputs (the file's bytes and digest) and, for `stats.summarise`, rows.
[[nodiscard]] std::expected<void, Error> check(const Config& config, const InputFile& input,
                                               const csv::Dialect& dialect, LoadStats& stats);

// How far a running load has read its input.
struct LoadProgress {
  std::uint64_t records = 0;  // data records handed to the workers
  std::uint64_t bytes = 0;    // input offset of the last of them
};
// Called on the loader's reading thread after every chunk of records handed
// to the workers: it delays the reading, so it must be quick (a clock check,
// now and then a line on a terminal).
using ProgressFn = std::function<void(const LoadProgress&)>;

// As above, also reporting progress to `progress` (when it is not empty).
[[nodiscard]] std::expected<void, Error> load(const Config& config,
                                              const std::optional<std::filesystem::path>& input,
                                              const std::filesystem::path& output_dir, DelayedMessages& messages,
                                              LoadStats& stats, const ProgressFn& progress);

}  // namespace pelk
