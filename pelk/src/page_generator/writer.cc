#include "page_generator/writer.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace pelk::page_generator {
namespace {

// Pages taken from the channel and written with one system call at most.
constexpr std::size_t kPagesPerWrite = 64;
static_assert(kPagesPerWrite <= IOV_MAX);

// Written bytes after which the kernel is asked to start writing them back,
// so that the final fsync finds little left to do.
constexpr std::uint64_t kWritebackBytes = 8 << 20;

// Writes every byte of `iov` at the end of `fd`, going on after interrupted
// calls and short writes. A call that writes nothing is an error (ENOSPC).
std::expected<void, IoError> write_all(int fd, std::span<iovec> iov) {
  std::size_t first = 0;
  while (first < iov.size()) {
    const ssize_t n = ::writev(fd, iov.data() + first, static_cast<int>(iov.size() - first));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    if (n == 0) return std::unexpected(IoError(ENOSPC));
    auto left = static_cast<std::size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return {};
}

std::expected<void, IoError> sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
  return {};
}

class SegmentWriter {
 public:
  explicit SegmentWriter(const WriterSettings& settings) : settings_(settings) {}

  // Stamps and writes `pages` as the next blocks of the relation.
  std::expected<void, Error> write(std::vector<page::RawPage>& pages) {
    std::size_t done = 0;
    while (done < pages.size()) {
      if (auto opened = ensure_segment(); !opened) return std::unexpected(opened.error());
      const std::size_t room = settings_.segment_size - in_segment_;
      const std::size_t n = std::min(room, pages.size() - done);
      // A page that cannot be prepared ends the run after the pages before it
      // are written.
      iov_.clear();
      std::expected<void, Error> prepared;
      for (std::size_t i = done; i < done + n && prepared; ++i) {
        prepared = prepare(pages[i], block_ + (i - done));
        if (!prepared) break;
        auto bytes = pages[i].bytes();
        iov_.push_back({const_cast<std::byte*>(bytes.data()), bytes.size()});
      }
      if (auto written = flush(); !written) return written;
      if (!prepared) return prepared;
      done += n;
    }
    return {};
  }

  WrittenFiles finish() { return std::move(out_); }

 private:
  std::expected<void, Error> ensure_segment() {
    if (!out_.files.empty() && in_segment_ < settings_.segment_size) return {};
    if (!out_.files.empty()) {
      if (auto closed = close_segment(out_.files.back()); !closed) return closed;
    }
    const std::uint64_t segment = out_.files.size();
    std::string path = (settings_.directory / segment_file_name(settings_.oid, segment)).string();
    int fd;
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(CreateFile{.path = std::move(path), .source = box(IoError::last())});
    out_.files.push_back({std::move(path), FileHandle(fd)});
    in_segment_ = 0;
    written_back_ = 0;
    return {};
  }

  // A full segment gets no more pages: it is forced to stable storage and its
  // descriptor given back, so that a relation of many segments holds one
  // open file at a time.
  static std::expected<void, Error> close_segment(WrittenFiles::File& file) {
    if (auto synced = sync_fd(file.handle.get()); !synced) {
      return std::unexpected(SyncFile{.path = file.path, .source = box(synced.error())});
    }
    file.handle = FileHandle();
    return {};
  }

  // Writes the pages gathered in iov_ to the current segment.
  std::expected<void, Error> flush() {
    if (iov_.empty()) return {};
    WrittenFiles::File& file = out_.files.back();
    if (auto written = write_all(file.handle.get(), iov_); !written) {
      return std::unexpected(WritePage{.path = file.path, .source = box(written.error())});
    }
    block_ += iov_.size();
    in_segment_ += iov_.size();
    out_.pages += iov_.size();
    if (settings_.written != nullptr) settings_.written->store(block_, std::memory_order_release);
    start_writeback(file.handle.get());
    return {};
  }

  // Starts (does not wait for) the write-back of the segment's pages written
  // since the last call, once there are kWritebackBytes of them. Only an
  // optimisation: a failure here is found again by the final fsync.
  void start_writeback(int fd) {
    const std::uint64_t end = std::uint64_t{in_segment_} * page::kBlockSize;
    if (end - written_back_ < kWritebackBytes) return;
    (void)::sync_file_range(fd, static_cast<off_t>(written_back_), static_cast<off_t>(end - written_back_),
                            SYNC_FILE_RANGE_WRITE);
    written_back_ = end;
  }

  std::expected<void, Error> prepare(page::RawPage& page, std::uint64_t block) const {
    const auto block32 = static_cast<std::uint32_t>(block);
    page.stamp_tuple_ids(block32);
    if (!settings_.checksums) return {};
    if (auto sum = page.compute_checksum(block32); !sum) {
      const page::Error cause = page::ChecksumCalculation{box(sum.error())};
      return std::unexpected(PageInitialize{box(cause)});
    }
    return {};
  }

  const WriterSettings& settings_;
  WrittenFiles out_;
  std::uint64_t block_ = 0;
  std::size_t in_segment_ = 0;
  std::uint64_t written_back_ = 0;  // bytes of the current segment
  std::vector<iovec> iov_;
};

}  // namespace

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

std::string segment_file_name(std::uint32_t oid, std::uint64_t segment) {
  std::string name = std::to_string(oid);
  if (segment > 0) name += "." + std::to_string(segment);
  return name;
}

std::expected<WrittenFiles, Error> run_writer(const WriterSettings& settings, PageReceiver pages) {
  SegmentWriter writer(settings);
  std::vector<page::RawPage> batch;
  batch.reserve(kPagesPerWrite);
  while (pages.receive_some(batch, kPagesPerWrite) > 0) {
    if (auto written = writer.write(batch); !written) return std::unexpected(written.error());
    batch.clear();
  }
  return writer.finish();
}

std::expected<void, Error> sync_files(std::vector<WrittenFiles::File>& files,
                                      const std::filesystem::path& directory) {
  if (files.empty()) return {};
  for (WrittenFiles::File& file : files) {
    if (!file.handle.valid()) continue;  // a full segment, synced when it was closed
    if (auto synced = sync_fd(file.handle.get()); !synced) {
      return std::unexpected(SyncFile{.path = file.path, .source = box(synced.error())});
    }
  }
  // New segment files exist only once their directory entries are durable.
  const std::string dir = directory.empty() ? std::string(".") : directory.string();
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(SyncFile{.path = dir, .source = box(IoError::last())});
  const FileHandle handle(fd);
  if (auto synced = sync_fd(handle.get()); !synced) {
    return std::unexpected(SyncFile{.path = dir, .source = box(synced.error())});
  }
  return {};
}

}  // namespace pelk::page_generator
