/*
 * Moves record chunks round a cycle: the pool hands out an empty chunk, a hand-over collects
 * filled ones with their totals, and giving them back clears them for the next take.
 */
#include "page_generator/record_chunk.h"

namespace pelk::page_generator {

void RecordChunk::clear() {
  for (std::size_t i = 0; i < size_; ++i) {
    if (slots_[i].bytes().size() > kKeepRecordBytes) {
      slots_[i] = csv::CsvRecord();
    } else {
      slots_[i].clear();
    }
  }
  size_ = 0;
  input = 0;
}

void Handover::add(ChunkPtr chunk) {
  // Both totals are taken before the move below, which leaves chunk null.
  records += chunk->size();
  for (const csv::CsvRecord& record : chunk->records()) bytes += record.bytes().size();
  chunks.push_back(std::move(chunk));
}

BatchPool::BatchPool(std::size_t chunk_size, std::size_t initial) : chunk_size_(chunk_size) {
  std::lock_guard lock(mutex_);
  grow(initial);
}

void BatchPool::grow(std::size_t n) {
  free_.reserve(free_.size() + n);
  for (std::size_t i = 0; i < n; ++i) free_.push_back(std::make_unique<RecordChunk>(chunk_size_));
  created_ += n;
}

ChunkPtr BatchPool::take() {
  std::lock_guard lock(mutex_);
  // With the default sizes, a 65th chunk out at once grows the pool from 64 to 94, leaving 29
  // free.
  if (free_.empty()) grow(kGrowBy);
  ChunkPtr chunk = std::move(free_.back());
  free_.pop_back();
  return chunk;
}

void BatchPool::give(ChunkPtr chunk) {
  chunk->clear();
  std::lock_guard lock(mutex_);
  free_.push_back(std::move(chunk));
}

void BatchPool::give_all(std::vector<ChunkPtr>& chunks) {
  // Cleared before locking, so that freeing large buffers does not hold up a thread in take().
  for (ChunkPtr& chunk : chunks) chunk->clear();
  std::lock_guard lock(mutex_);
  for (ChunkPtr& chunk : chunks) free_.push_back(std::move(chunk));
  // Only null pointers are left in the vector here.
  chunks.clear();
}

std::size_t BatchPool::created() const {
  std::lock_guard lock(mutex_);
  return created_;
}

std::size_t BatchPool::available() const {
  std::lock_guard lock(mutex_);
  return free_.size();
}

}  // namespace pelk::page_generator
