#pragma once
// RecordChunk: a batch of consecutive CSV records on their way from the
// loader's reader to one page worker, and the pool that recycles batches.
//
// A chunk keeps its record slots between uses: the reader reads straight into
// them, so once their buffers have grown, filling a chunk allocates nothing
// and no record is ever copied.
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "pelk/csv.h"

namespace pelk::page_generator {

class RecordChunk {
 public:
  // Record buffers larger than this are released when the chunk is emptied,
  // so that a few wide rows do not pin memory in every pooled chunk.
  static constexpr std::size_t kKeepRecordBytes = 64 * 1024;

  explicit RecordChunk(std::size_t capacity) { slots_.reserve(capacity); }

  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] std::span<const csv::CsvRecord> records() const { return {slots_.data(), size_}; }

  // The slot the next record is read into; it counts once commit() is called.
  [[nodiscard]] csv::CsvRecord& next_slot() {
    if (size_ == slots_.size()) slots_.emplace_back();
    return slots_[size_];
  }
  void commit() { ++size_; }

  // Empties the chunk (size 0), keeping the slots and their buffers.
  void clear();

  // Which input file of the load the records come from (counted from 0): a
  // chunk never holds records of two files.
  std::size_t input = 0;

 private:
  std::vector<csv::CsvRecord> slots_;
  std::size_t size_ = 0;
};

using ChunkPtr = std::unique_ptr<RecordChunk>;

// What the workers queue carries: consecutive chunks that go to one worker
// together. Passing work between threads costs a sleep and a wake-up of the
// threads involved, which at the size of one chunk (80 records by default)
// would weigh as much as the work itself; a hand-over closes only once it
// holds kRecords records or kBytes bytes of fields, whichever comes first, and
// always ends with a whole chunk. The chunks keep their size and order.
struct Handover {
  static constexpr std::size_t kRecords = 4096;
  static constexpr std::size_t kBytes = 512 * 1024;

  std::vector<ChunkPtr> chunks;
  std::size_t records = 0;
  std::size_t bytes = 0;

  [[nodiscard]] bool empty() const { return chunks.empty(); }
  [[nodiscard]] bool full() const { return records >= kRecords || bytes >= kBytes; }
  // Appends `chunk` and counts its records and field bytes.
  void add(ChunkPtr chunk);
};

// Empty chunks for the loader to fill, shared by the loader and the workers.
// take() never blocks: an empty pool first grows by kGrowBy chunks. A mutex
// guards the free list; the loader takes one chunk at a time, a worker gives
// back a whole hand-over at once.
class BatchPool {
 public:
  static constexpr std::size_t kInitialChunks = 64;
  static constexpr std::size_t kGrowBy = 30;

  explicit BatchPool(std::size_t chunk_size, std::size_t initial = kInitialChunks);
  BatchPool(const BatchPool&) = delete;
  BatchPool& operator=(const BatchPool&) = delete;

  [[nodiscard]] ChunkPtr take();
  // Empties `chunk` and keeps it for reuse.
  void give(ChunkPtr chunk);
  // Empties and keeps every chunk of `chunks`, under one lock; leaves
  // `chunks` empty.
  void give_all(std::vector<ChunkPtr>& chunks);

  [[nodiscard]] std::size_t created() const;  // chunks made so far, for tests
  [[nodiscard]] std::size_t available() const;

 private:
  void grow(std::size_t n);  // REQUIRES: mutex_ held

  const std::size_t chunk_size_;
  mutable std::mutex mutex_;
  std::vector<ChunkPtr> free_;
  std::size_t created_ = 0;
};

}  // namespace pelk::page_generator
