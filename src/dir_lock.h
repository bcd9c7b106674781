#pragma once
// One daemon per CSV directory: an exclusive advisory lock (flock) on the
// file ".tarvo.lock" inside the directory, held for the life of the process,
// with the holder's process id written into the file.
//
// Where the lock file cannot be created or written (a CSV directory Tarvo
// may only read), the lock is taken on the lock file opened read-only when it
// exists, else on the directory itself; no process id is written then, and a
// second daemon is told "in use by another process". Two daemons that both
// fall back to the directory exclude each other the same way.
//
// The lock file is never removed: removing it would let a starting daemon
// lock a new file while an old one still holds the removed one. Its dot name
// keeps it out of every pass.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>

#include "error.h"

namespace tarvo {

inline constexpr const char* kLockFileName = ".tarvo.lock";

// Where the lock file of the CSV directory `csv_directory` lies.
[[nodiscard]] std::filesystem::path lock_file_path(const std::filesystem::path& csv_directory);

class DirectoryLock {
 public:
  // Takes the lock without waiting. DirectoryInUse (with the holder's process
  // id as written in the file) when another process holds it; DirectoryLock
  // when neither the file nor the fallback can be opened or locked, or the
  // file cannot be written.
  [[nodiscard]] static std::expected<DirectoryLock, TarvoError> acquire(
      const std::filesystem::path& directory);

  DirectoryLock(DirectoryLock&& other) noexcept;
  DirectoryLock& operator=(DirectoryLock&&) = delete;
  ~DirectoryLock();  // closing the file releases the lock

  // False when the lock is held through the read-only fallback.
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
