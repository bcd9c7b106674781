/*
 * Takes an flock that does not wait and turns each failure into a typed error. acquire chooses
 * what to lock, checks the open file, locks it and only then writes the process id, which a
 * process that lost the race reads back through read_holder and lock_holder. The descriptor passes
 * from a local Fd to the returned DirectoryLock, and closing it gives the lock up.
 */
#include "directory/dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace tarvo {
namespace {

// Closes the descriptor on each early return of acquire, so a failure after flock also gives the
// lock up.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

std::unexpected<TarvoError> lock_error(const std::filesystem::path& directory, int errnum) {
  return std::unexpected(
      TarvoError(err::DirectoryLock{.path = directory.string(), .source = pelk::box(pelk::IoError(errnum))}));
}

// The holder writes its id right after taking the lock; a starting daemon
// that lost the race may read the file before that, so it looks a few times.
pid_t read_holder(int fd) {
  using namespace std::chrono_literals;
  // Twenty looks 10 ms apart: after about 200 ms without a readable id the answer is 0, holder
  // unknown.
  for (int attempt = 0; attempt < 20; ++attempt) {
    char buffer[32];
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      if (const pid_t pid = lock_holder(std::string_view(buffer, static_cast<std::size_t>(n)))) return pid;
    }
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

}  // namespace

std::filesystem::path lock_file_path(const std::filesystem::path& csv_directory) {
  return csv_directory / kSwapDirectoryName / kLockFileName;
}

pid_t lock_holder(std::string_view text) {
  long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "1234\n" and "1234" give 1234; "12x", "-5", " 12", an empty text and a number too large for
  // long give 0. What follows the first line feed is ignored.
  if (ec != std::errc() || end == text.data() || value <= 0 ||
      (end != text.data() + text.size() && *end != '\n')) {
    return 0;
  }
  return static_cast<pid_t>(value);
}

std::expected<DirectoryLock, TarvoError> DirectoryLock::acquire(const directory::CsvDirectory& directory) {
  const std::filesystem::path& shown = directory.path();
  const int swap_fd = directory.target_fd(directory::Target::kSwap);
  Fd file;
  if (swap_fd >= 0) {
    file.fd = ::openat(swap_fd, kLockFileName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  } else {
    // Opening "." makes a new open file description, to which flock ties the lock; a dup of the
    // held descriptor would share its lock with the original.
    file.fd = ::openat(directory.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (file.fd < 0) return lock_error(shown, errno);
  const bool writable = swap_fd >= 0;
  if (writable) {
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return lock_error(shown, errno);
    // O_CREAT leaves an existing file as it is, owner and mode included, so the open descriptor is
    // judged before it is locked.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      return std::unexpected(TarvoError(err::DirectoryLock{
          .path = shown.string(),
          .source = pelk::box(pelk::TextError(
              "LockFileOwner", fmt::format("the lock file {} belongs to user {}, not to Tarvo's user {}",
                                           tarvo::quoted((directory.target_path(directory::Target::kSwap) /
                                                          kLockFileName).string()),
                                           st.st_uid, ::geteuid())))}));
    }
  }
  while (::flock(file.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return lock_error(shown, errno);
    return std::unexpected(
        TarvoError(err::DirectoryInUse{.path = shown.string(), .pid = writable ? read_holder(file.fd) : 0}));
  }
  if (!writable) return DirectoryLock(file.release(), false);
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Emptied before the write: a reader that comes in between gets no bytes and looks again,
  // instead of taking the previous holder's id.
  if (::ftruncate(file.fd, 0) != 0) return lock_error(shown, errno);
  // A short write is a failure too, and returning here closes the file and so drops the lock.
  if (::pwrite(file.fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    return lock_error(shown, errno == 0 ? EIO : errno);
  }
  return DirectoryLock(file.release(), true);
}

// The source is left with -1, so one destructor alone closes the descriptor.
DirectoryLock::DirectoryLock(DirectoryLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), writes_pid_(other.writes_pid_) {}

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tarvo
