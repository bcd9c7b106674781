/*
 * Reads a whole file into a string through one descriptor, and on failure reports whether the open
 * or a read went wrong, along with the system error.
 */
#include "pelk/file_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace pelk {
namespace {
struct FdGuard {
  int fd;
  ~FdGuard() { ::close(fd); }
};
}  // namespace

std::expected<std::string, FileTextError> read_file_text(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(FileTextError{FileTextError::Step::kOpen, IoError::last()});
  const FdGuard guard{fd};
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // An interrupted read (EINTR) does not come here but loops to read again.
      return std::unexpected(FileTextError{FileTextError::Step::kRead, IoError::last()});
    }
  }
  return text;
}

}  // namespace pelk
