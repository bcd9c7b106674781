#pragma once
// One daemon per CSV directory: an exclusive advisory lock (flock) on the
// file ".tarvo.lock" inside the directory, held for the life of the process,
// with the holder's process id written into the file.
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

class DirectoryLock {
 public:
  // Takes the lock without waiting. DirectoryInUse (with the holder's process
  // id as written in the file) when another process holds it; DirectoryLock
  // when the file cannot be opened, locked or written.
  [[nodiscard]] static std::expected<DirectoryLock, TarvoError> acquire(
      const std::filesystem::path& directory);

  DirectoryLock(DirectoryLock&& other) noexcept;
  DirectoryLock& operator=(DirectoryLock&&) = delete;
  ~DirectoryLock();  // closing the file releases the lock

 private:
  explicit DirectoryLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The process id written in a lock file's text ("1234\n"), or 0 when the text
// holds none.
[[nodiscard]] pid_t lock_holder(std::string_view text);

}  // namespace tarvo
