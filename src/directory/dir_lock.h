#pragma once
// One daemon per CSV directory: an exclusive advisory lock (flock) on the
// file ".tarvo.lock" inside "tarvo_swap", held for the life of the process,
// with the holder's process id written into the file.
//
// The lock lives where only Tarvo's user can create files: producers may
// write to the CSV directory, and a lock file there could be taken (flock
// needs only read access) to keep Tarvo from starting. The file is created
// 0600 without following links; one that belongs to another user is refused.
//
// Where "tarvo_swap" does not exist and cannot be made (a CSV directory Tarvo
// may only read), the lock is taken on the CSV directory itself; no process
// id is written then, and a second daemon is told "in use by another process".
//
// The lock file is never removed: removing it would let a starting daemon
// lock a new file while an old one still holds the removed one. Its dot name
// keeps it out of every pass.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>

#include "base/error.h"
#include "directory/csv_directory.h"

namespace tarvo {

inline constexpr const char* kLockFileName = ".tarvo.lock";

// Where the lock file of the CSV directory `csv_directory` lies, for readers
// such as `tarvo status` (the daemon opens it through the descriptor of
// "tarvo_swap" held since startup).
[[nodiscard]] std::filesystem::path lock_file_path(const std::filesystem::path& csv_directory);

class DirectoryLock {
 public:
  // Takes the lock without waiting. DirectoryInUse (with the holder's process
  // id as written in the file) when another process holds it; DirectoryLock
  // when the file cannot be opened, locked or written, or belongs to another
  // user.
  [[nodiscard]] static std::expected<DirectoryLock, TarvoError> acquire(const directory::CsvDirectory& directory);

  DirectoryLock(DirectoryLock&& other) noexcept;
  DirectoryLock& operator=(DirectoryLock&&) = delete;
  ~DirectoryLock();  // closing the file releases the lock

  // False when the lock is held on the CSV directory itself (the fallback).
  [[nodiscard]] bool holds_lock_file() const { return writes_pid_; }

 private:
  DirectoryLock(int fd, bool writes_pid) : fd_(fd), writes_pid_(writes_pid) {}
  int fd_ = -1;
  bool writes_pid_ = false;
};

// The process id written in a lock file's text ("1234\n"), or 0 when the text
// holds none.
[[nodiscard]] pid_t lock_holder(std::string_view text);

}  // namespace tarvo
