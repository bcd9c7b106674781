/*
 * Opens files for sequential reading and records their identity (device, inode, size, modification
 * time). Opening by path and taking over a descriptor both go through adopt(). Later, now() asks
 * the open descriptor again, while identity_at() asks whatever the path names at that moment, so
 * the two can differ once a file has been replaced.
 */
#include "pelk/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace pelk {
namespace {

FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{.device = st.st_dev,
                      .inode = st.st_ino,
                      .size = static_cast<std::uint64_t>(st.st_size),
                      .mtime_seconds = st.st_mtim.tv_sec,
                      .mtime_nanos = st.st_mtim.tv_nsec};
}

}  // namespace

std::expected<InputFile, IoError> InputFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last());
  return adopt(fd, path);
}

// Owns fd from the call on: it is closed here when fstat fails, so the caller must not close it
// either way.
std::expected<InputFile, IoError> InputFile::adopt(int fd, std::filesystem::path path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Captured before close(), which may itself set errno.
    const IoError error = IoError::last();
    ::close(fd);
    return std::unexpected(error);
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return InputFile(fd, std::move(path), identity_of(st));
}

// The source is left with -1, so its destructor does not close the descriptor a second time.
InputFile::InputFile(InputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), opened_(other.opened_) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    opened_ = other.opened_;
  }
  return *this;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<FileIdentity, IoError> InputFile::now() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(IoError::last());
  return identity_of(st);
}

std::expected<FileIdentity, IoError> identity_at(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(IoError::last());
  return identity_of(st);
}

}  // namespace pelk
