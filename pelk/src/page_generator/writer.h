#pragma once
// The relation file writer: takes finished pages from its channel and writes
// them, in arrival order, into the segment files of one relation.
//
// Segment j of relation `oid` is the file "<oid>" for j = 0 and "<oid>.<j>"
// after that, directly in the directory; it holds blocks j*segment_size up to
// (j+1)*segment_size - 1. Block numbers count pages from 0 across segments.
// Before a page is written its tuples get their own identifiers (block, line
// pointer) and, with checksums on, its checksum for that block. A file exists
// only for a segment that received a page; an existing file is truncated.
//
// A segment that is full is forced to stable storage and closed before the
// next one is opened, so a writer holds one descriptor whatever the number of
// segments. The last segment stays open and unsynced: the loader forces it
// and the directory to stable storage with sync_files() once every thread of
// the load succeeded.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "page_generator/channel.h"
#include "pelk/errors.h"
#include "pelk/page.h"

namespace pelk::page_generator {

using PageSender = Sender<page::RawPage>;
using PageReceiver = Receiver<page::RawPage>;

struct WriterSettings {
  std::filesystem::path directory;
  std::size_t segment_size = 131072;  // pages per segment file; at least 1
  std::uint32_t oid = 0;              // the relation's file number
  bool checksums = true;
  // When set, the number of blocks written so far, stored (release) after
  // every write; a reader that loads it may read those blocks from the files.
  std::atomic<std::uint64_t>* written = nullptr;
};

// An open file descriptor, closed on destruction.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  ~FileHandle();
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The segment files one writer produced; only the last is still open.
struct WrittenFiles {
  struct File {
    std::string path;
    FileHandle handle;  // closed (not valid) once the segment was full and synced
  };
  std::vector<File> files;
  std::uint64_t pages = 0;
};

// The file name of segment `segment` of relation `oid`: "16384", "16384.1", ...
[[nodiscard]] std::string segment_file_name(std::uint32_t oid, std::uint64_t segment);

// Runs until the channel ends (success) or the first failure: CreateFile,
// WritePage, PageInitialize, or SyncFile when a full segment is closed.
// Dropping `pages` on return makes later sends on the channel fail.
[[nodiscard]] std::expected<WrittenFiles, Error> run_writer(const WriterSettings& settings, PageReceiver pages);

// Forces the contents of the files still open and then the directory entries
// in `directory` to stable storage. Fails with SyncFile naming the file or
// directory.
[[nodiscard]] std::expected<void, Error> sync_files(std::vector<WrittenFiles::File>& files,
                                                    const std::filesystem::path& directory);

}  // namespace pelk::page_generator
