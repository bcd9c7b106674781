#include "directory/swap_retention.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <string>

#include "directory/csv_directory.h"

namespace tarvo::directory {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

std::expected<std::size_t, TarvoError> remove_older_than(int dir_fd, std::chrono::minutes age) {
  const auto failed = [](int errnum) {
    return std::unexpected(TarvoError(err::ExamineDirectory{.path = "tarvo_swap", .source = pelk::box(pelk::IoError(errnum))}));
  };
  // A listing of its own: the held descriptor's offset is not disturbed.
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  std::unique_ptr<DIR, DirCloser> listing(::fdopendir(fd));
  if (!listing) {
    const int errnum = errno;
    ::close(fd);
    return failed(errnum);
  }
  const std::time_t cutoff = std::time(nullptr) - std::chrono::duration_cast<std::chrono::seconds>(age).count();
  std::size_t removed = 0;
  errno = 0;
  while (const struct dirent* entry = ::readdir(listing.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || hidden(name)) continue;
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // The change time, which Tarvo's move into the directory set and a
    // producer cannot set back (the modification time is the producer's).
    if (!S_ISREG(st.st_mode) || st.st_ctime >= cutoff) continue;
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0) ++removed;
    errno = 0;
  }
  if (errno != 0) return failed(errno);
  return removed;
}

}  // namespace tarvo::directory
