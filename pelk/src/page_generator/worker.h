#pragma once
// The page worker: turns batches of CSV records into filled heap pages of the
// main, TOAST and large-object relations and hands full pages to their
// writers. One runs per worker thread of a load.
#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <vector>

#include "lob.h"
#include "page_generator/channel.h"
#include "page_generator/record_chunk.h"
#include "page_generator/writer.h"
#include "pelk/errors.h"
#include "pelk/loader.h"
#include "pelk/types.h"

namespace pelk::page_generator {

// Hands out the TOAST value ids of a load: each toasted row reserves a block
// of consecutive ids. Thread-safe.
class ValueIdCounter {
 public:
  // The first id of a block of `count` ids.
  [[nodiscard]] std::uint32_t reserve(std::uint32_t count) {
    std::lock_guard lock(mutex_);
    const std::uint32_t first = next_;
    next_ += count;
    return first;
  }

 private:
  std::mutex mutex_;
  std::uint32_t next_ = 0;
};

struct WorkerSettings {
  std::vector<FieldDescription> columns;
  std::vector<bool> lob_columns;  // one flag per column
  std::optional<std::uint32_t> toast_oid;
  std::size_t toast_threshold = 128;
  std::optional<std::size_t> lob_bytes_limit;
  csv::SummaryColumns summarise;  // columns whose facts go into WorkerLinks::rows
  bool parse_only = false;        // check that the records parse; build no pages
  bool validate = false;          // check records as a validation does (LoadStats::validate)
  bool binary = false;            // the records' fields are binary send forms (pelk/copy_binary.h)
};

// What the workers of a load share. The handles are the worker's own copies.
struct WorkerLinks {
  Receiver<Handover> chunks;
  BatchPool* pool = nullptr;
  ValueIdCounter* value_ids = nullptr;
  lob::FreeOidList* free_oids = nullptr;  // nullptr when no list is configured
  PageSender main_pages;
  PageSender toast_pages;
  PageSender lob_pages;
  DelayedMessages* messages = nullptr;
  csv::FileSummary* rows = nullptr;  // this worker's own: facts of its records
  // With WorkerSettings::validate: this worker's own checks, one per input
  // file (grown as files come), and the load's flag that a problem was seen.
  std::vector<csv::FileCheck>* checks = nullptr;
  std::atomic<bool>* problem_seen = nullptr;
};

// Runs until the chunk queue ends (then hands over its non-empty pages and
// succeeds) or until the first error, which drops its current pages.
[[nodiscard]] std::expected<void, Error> run_worker(const WorkerSettings& settings, WorkerLinks links);

}  // namespace pelk::page_generator
