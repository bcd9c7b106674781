#pragma once
// InputFile: one input file opened once and read by every pass over it (the
// validation, the caller's own look at the first record, the load), so that
// all of them see the same file even when its path is replaced meanwhile.
//
// Each reader of an InputFile reads at its own offset (positional reads), so
// passes never disturb each other. The file stays open until the InputFile is
// destroyed; readers over it must not outlive it.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>

#include "pelk/error.h"

namespace pelk {

// What tells one state of a file from another: which file it is (device,
// inode) and what it holds as far as the file system shows (size,
// modification time to the nanosecond).
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_seconds = 0;
  std::int64_t mtime_nanos = 0;

  [[nodiscard]] bool same_file(const FileIdentity& other) const {
    return device == other.device && inode == other.inode;
  }
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

class InputFile {
 public:
  // Opens `path` read-only and takes its identity at once. Fails with the
  // operating system's error.
  [[nodiscard]] static std::expected<InputFile, IoError> open(const std::filesystem::path& path);
  // Takes over `fd`, a file the caller opened itself (for example relative to
  // a directory descriptor, without following links), and takes its identity.
  // `path` is what log lines and errors show. The descriptor is closed on
  // failure too.
  [[nodiscard]] static std::expected<InputFile, IoError> adopt(int fd, std::filesystem::path path);

  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // The identity taken right after opening.
  [[nodiscard]] const FileIdentity& opened() const { return opened_; }
  // The open file's identity now (fstat): a size or time other than
  // opened()'s means the file was written in place since.
  [[nodiscard]] std::expected<FileIdentity, IoError> now() const;

 private:
  InputFile(int fd, std::filesystem::path path, const FileIdentity& opened)
      : fd_(fd), path_(std::move(path)), opened_(opened) {}

  int fd_ = -1;
  std::filesystem::path path_;
  FileIdentity opened_;
};

// The identity of the file `path` names now (following symbolic links, as
// opening it does). Fails with the operating system's error (ENOENT when the
// path is gone).
[[nodiscard]] std::expected<FileIdentity, IoError> identity_at(const std::filesystem::path& path);

}  // namespace pelk
