/*
 * Holds the CSV directory and its two target directories open and works relative to those
 * descriptors, so a renamed path does not redirect later moves. open prepares the targets, list
 * and kind find candidates, open_input yields a regular file, and move renames it into a target
 * and checks that it is still the file that was read. With syncs deferred, move only sets flags,
 * and sync_moves must run before the moves are sure to survive a crash. Files moved to swap are
 * remembered until appended_since_moved checks whether they have grown.
 */
#include "directory/csv_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "pelk/log.h"

namespace tarvo::directory {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "tarvo";
// Bounds the numbered names rename_into tries, so that endless duplicates end in EEXIST.
constexpr unsigned kMaxSuffix = 100000;

const char* name_of(Target target) {
  return target == Target::kSwap ? kSwapDirectoryName : kErrorDirectoryName;
}

// Carries the size as well as device and inode, because appended_since_moved compares sizes of the
// same file.
pelk::FileIdentity identity_of(const struct stat& st) {
  return {.device = st.st_dev,
          .inode = st.st_ino,
          .size = static_cast<std::uint64_t>(st.st_size),
          .mtime_seconds = st.st_mtim.tv_sec,
          .mtime_nanos = st.st_mtim.tv_nsec};
}

// Closes its descriptor when the scope ends, which the early error returns rely on. Copying is
// off, since two owners would close the same number twice.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

std::unexpected<TarvoError> unsafe(const fs::path& path, std::string reason) {
  return std::unexpected(
      TarvoError(err::UnsafeDirectory{.path = path.string(), .reason = std::move(reason)}));
}

// What is wrong with a directory Tarvo is to keep files in, or "" when it is
// Tarvo's own: owned by this user, written by nobody else.
std::string fault_of(const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return "it is not a directory";
  if (st.st_uid != ::geteuid()) {
    return fmt::format("it belongs to user {}, not to Tarvo's user {}", st.st_uid, ::geteuid());
  }
  // One of the two bits is enough: mode 0770 is refused, while 0750 and 0755 pass.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fmt::format("it may be written by group or others (mode {:04o})", st.st_mode & 07777);
  }
  return "";
}

// Returns 0 or the errno value, taken at once so that a later call cannot overwrite it.
int sync_fd(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

}  // namespace

// Gives the n-th name to try for a file: a.csv for n = 0, a.csv.2 for n = 2. A result longer than
// name_max bytes is made to fit by cutting the name, not the suffix, so different numbers still
// give different names. With a 255-byte ASCII name, a limit of 255 and n = 10, 252 bytes are kept
// before ".10".
std::string suffixed_name(const std::string& name, unsigned n, std::size_t name_max) {
  if (n == 0) return name;
  const std::string suffix = fmt::format(".{}", n);
  if (name.size() + suffix.size() <= name_max) return name + suffix;
  // When keep is above zero it is smaller than name.size(), so name[keep] below is the first byte
  // cut off and a valid index.
  std::size_t keep = name_max > suffix.size() ? name_max - suffix.size() : 0;
  // Never end inside a UTF-8 sequence: back up to the byte that starts one.
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return name.substr(0, keep) + suffix;
}

std::expected<CsvDirectory, TarvoError> CsvDirectory::open(const fs::path& csv_directory) {
  const int fd = ::open(csv_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(
        TarvoError(err::ExamineDirectory{.path = csv_directory.string(), .source = io_cause(errno)}));
  }
  // From here dir owns fd, so a failed prepare closes everything opened so far.
  CsvDirectory dir(fd, csv_directory);
  // At startup a target that may not be created for lack of write permission is no error: its
  // descriptor stays -1 and move prepares it again.
  for (Target target : {Target::kSwap, Target::kError}) {
    if (auto ready = dir.prepare(target, true); !ready) return std::unexpected(std::move(ready.error()));
  }
  return dir;
}

// Leaves -1 in the source's descriptors, so that its destructor does not close what now belongs to
// this object.
CsvDirectory::CsvDirectory(CsvDirectory&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      swap_fd_(std::exchange(other.swap_fd_, -1)),
      error_fd_(std::exchange(other.error_fd_, -1)),
      path_(std::move(other.path_)),
      warned_swap_(other.warned_swap_),
      warned_error_(other.warned_error_) {}

CsvDirectory::~CsvDirectory() {
  for (int fd : {fd_, swap_fd_, error_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

fs::path CsvDirectory::target_path(Target target) const { return path_ / name_of(target); }

// Creates the target directory if need be, opens it and keeps the descriptor; once it is held,
// later calls return at once. The checks run on the opened descriptor and not on the name, so a
// directory put under the name in between cannot be held unchecked.
std::expected<void, TarvoError> CsvDirectory::prepare(Target target, bool at_startup) {
  int& held = target == Target::kSwap ? swap_fd_ : error_fd_;
  if (held >= 0) return {};
  const char* name = name_of(target);
  const fs::path path = target_path(target);
  // For a directory that already exists created stays false: its group and mode are then judged
  // below but not changed.
  const bool created = ::mkdirat(fd_, name, 0750) == 0;
  if (!created && errno != EEXIST) {
    // A CSV directory Tarvo may only read: the files stay where they are
    // (their moves are tried again later) until it may write there.
    if (at_startup && (errno == EACCES || errno == EPERM || errno == EROFS)) return {};
    return std::unexpected(TarvoError(err::CreateSwapDirectory{io_cause(errno)}));
  }
  Fd dir(::openat(fd_, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd < 0) {
    // Saved first, because the fstatat below may overwrite errno.
    const int errnum = errno;
    struct stat st {};
    // Looked at before ENOTDIR, since opening a symbolic link with these flags may give that error
    // too and the reason would be less exact.
    if (::fstatat(fd_, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return unsafe(path, "it is a symbolic link");
    }
    if (errnum == ENOTDIR) return unsafe(path, "it is not a directory");
    return std::unexpected(TarvoError(err::CreateSwapDirectory{io_cause(errnum)}));
  }
  if (created) {
    // The group of a setgid CSV directory would let producers in: the
    // directory takes Tarvo's own group, and the mode drops the setgid bit.
    if (::fchown(dir.fd, static_cast<uid_t>(-1), ::getegid()) != 0 || ::fchmod(dir.fd, 0750) != 0) {
      return std::unexpected(TarvoError(err::CreateSwapDirectory{io_cause(errno)}));
    }
    // Flushes the parent, so that the new directory's own entry is on disk before files are moved
    // into it.
    if (const int errnum = sync_fd(fd_); errnum != 0) {
      return std::unexpected(TarvoError(err::CreateSwapDirectory{io_cause(errnum)}));
    }
  }
  struct stat st {};
  if (::fstat(dir.fd, &st) != 0)
    return std::unexpected(TarvoError(err::CreateSwapDirectory{io_cause(errno)}));
  if (std::string fault = fault_of(st); !fault.empty()) return unsafe(path, std::move(fault));
  // Reached only after the checks have passed. On an earlier return dir closes the descriptor and
  // held stays -1, so the next call starts afresh.
  held = dir.release();
  return {};
}

namespace {

// The cast drops whatever is finer than the tick of system_clock.
std::chrono::system_clock::time_point wall_time(const struct timespec& t) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

}  // namespace

// Counts the regular files whose names do not start with a dot and finds the oldest modification
// time, which stays unset when there are none. shown serves only the error text; the listing goes
// through dir_fd.
std::expected<WaitingFiles, TarvoError> waiting_files(int dir_fd, const std::filesystem::path& shown,
                                                     std::optional<std::chrono::system_clock::time_point> changed_since) {
  const auto failed = [&shown](int errnum) {
    return std::unexpected(TarvoError(err::ExamineDirectory{.path = shown.string(), .source = io_cause(errnum)}));
  };
  // A descriptor of its own: a listing has an offset.
  Fd fd(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.fd < 0) return failed(errno);
  std::unique_ptr<DIR, DirCloser> listing(::fdopendir(fd.fd));
  if (!listing) return failed(errno);
  // The listing owns the descriptor now and closedir will close it. Releasing it earlier would
  // leak it when fdopendir fails.
  fd.release();
  WaitingFiles found;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared before the call
    // tells the two apart.
    errno = 0;
    const struct dirent* e = ::readdir(listing.get());
    if (e == nullptr) {
      if (errno != 0) return failed(errno);
      return found;
    }
    // DT_UNKNOWN is let through because some file systems report no type; the stat below decides
    // then.
    if (e->d_name[0] == '.' || (e->d_type != DT_REG && e->d_type != DT_UNKNOWN)) continue;
    struct stat st {};
    // A file that vanished after it was listed is passed over and does not fail the count.
    if (::fstatat(::dirfd(listing.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    ++found.count;
    const auto modified = wall_time(st.st_mtim);
    if (!found.oldest || modified < *found.oldest) found.oldest = modified;
    // Uses the status change time, which a writer cannot set back as it can the modification time:
    // a file copied in with an old date still counts as changed.
    if (changed_since && wall_time(st.st_ctim) >= *changed_since) ++found.changed;
  }
}

// The descriptor opened here is needed only until the other overload returns, as that one opens
// its own for the listing.
std::expected<WaitingFiles, TarvoError> waiting_files(const std::filesystem::path& dir,
                                                     std::optional<std::chrono::system_clock::time_point> changed_since) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.fd < 0) {
    return std::unexpected(TarvoError(err::ExamineDirectory{.path = dir.string(), .source = io_cause(errno)}));
  }
  return waiting_files(fd.fd, dir, changed_since);
}

// Returns the entries unfiltered except for "." and "..": dot files and the target directories are
// in the result too.
std::expected<std::vector<Entry>, TarvoError> CsvDirectory::list() const {
  const auto failed = [this](int errnum) {
    return std::unexpected(
        TarvoError(err::ExamineDirectory{.path = path_.string(), .source = io_cause(errnum)}));
  };
  // A descriptor of its own: a listing has an offset, the held one must not.
  Fd fd(::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.fd < 0) return failed(errno);
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd.fd));
  if (!dir) return failed(errno);
  fd.release();
  std::vector<Entry> entries;
  for (;;) {
    errno = 0;
    const struct dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return failed(errno);
      return entries;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({std::string(name), e->d_type});
  }
}

// Answers from the type in the listing and asks the file system only for DT_UNKNOWN, so kGone can
// come only from that path. The answer may be out of date by the time the file is opened;
// open_input checks again.
std::expected<EntryKind, TarvoError> CsvDirectory::kind(const Entry& entry) const {
  if (entry.type == DT_REG) return EntryKind::kRegular;
  if (entry.type != DT_UNKNOWN) return EntryKind::kOther;
  struct stat st {};
  if (::fstatat(fd_, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return EntryKind::kGone;
    return std::unexpected(
        TarvoError(err::ExamineDirectory{.path = path_.string(), .source = io_cause(errno)}));
  }
  return S_ISREG(st.st_mode) ? EntryKind::kRegular : EntryKind::kOther;
}

// Describes a symbolic link itself, not the file it points to.
std::expected<pelk::FileIdentity, pelk::IoError> CsvDirectory::identity(const std::string& name) const {
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(pelk::IoError::last());
  return identity_of(st);
}

std::expected<pelk::InputFile, OpenFailure> CsvDirectory::open_file(const std::string& name) const {
  return open_input(fd_, name, path_of(name));
}

std::expected<pelk::InputFile, OpenFailure> open_input(int dir_fd, const std::string& name,
                                                       const std::filesystem::path& shown) {
  const auto failure = [](int errnum) {
    if (errnum == ENOENT) return std::unexpected(OpenFailure{OpenFailure::Kind::kGone});
    // ELOOP: a symbolic link; ENXIO: a socket, or a FIFO without a writer.
    if (errnum == ELOOP || errnum == ENXIO) return std::unexpected(OpenFailure{OpenFailure::Kind::kNotAFile});
    return std::unexpected(OpenFailure{OpenFailure::Kind::kError, pelk::IoError(errnum)});
  };
  // Only what is a regular file now is opened at all (opening a device may
  // act on it); the open itself can neither follow a link nor block, and the
  // descriptor is judged again, since the name may have changed in between.
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failure(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(OpenFailure{OpenFailure::Kind::kNotAFile});
  // O_NOCTTY keeps a terminal that took the name since the check from becoming the controlling
  // one.
  Fd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.fd < 0) return failure(errno);
  if (::fstat(fd.fd, &st) != 0) return failure(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(OpenFailure{OpenFailure::Kind::kNotAFile});
  // Ownership passes to adopt here, so fd must no longer close the descriptor.
  auto file = pelk::InputFile::adopt(fd.release(), shown);
  if (!file) return std::unexpected(OpenFailure{OpenFailure::Kind::kError, file.error()});
  return std::move(*file);
}

std::expected<std::string, int> CsvDirectory::rename_into(const std::string& name, Target target) {
  const int to = target_fd(target);
  const long limit = ::fpathconf(to, _PC_NAME_MAX);
  // fpathconf gives -1 on failure or when there is no fixed limit; 255 stands in then.
  const std::size_t name_max = limit > 0 ? static_cast<std::size_t>(limit) : 255;
  for (unsigned n = 0; n <= kMaxSuffix; ++n) {
    const std::string candidate = suffixed_name(name, n, name_max);
    if (::renameat2(fd_, name.c_str(), to, candidate.c_str(), RENAME_NOREPLACE) == 0) return candidate;
    int errnum = errno;
    if (errnum == EINVAL || errnum == ENOSYS) {
      // A file system without RENAME_NOREPLACE: a hard link never replaces either.
      if (::linkat(fd_, name.c_str(), to, candidate.c_str(), 0) == 0) {
        // Between the link and this call the file has both names. If the old one cannot be
        // removed, the new one is taken back, and errno is saved before that second unlink can
        // change it.
        if (::unlinkat(fd_, name.c_str(), 0) == 0) return candidate;
        errnum = errno;
        ::unlinkat(to, candidate.c_str(), 0);
      } else {
        errnum = errno;
      }
    }
    if (errnum != EEXIST) return std::unexpected(errnum);
  }
  return std::unexpected(EEXIST);
}

// Renames first and compares afterwards, so no gap is left between the check and the move. Without
// read there is no comparison and the file is not remembered for appended_since_moved. used is set
// only together with kMoved. An error from the final flush comes after the rename, so the file is
// then already in the target.
std::expected<Moved, TarvoError> CsvDirectory::move(const std::string& name, Target target,
                                                    const std::optional<pelk::FileIdentity>& read,
                                                    std::string* used) {
  if (auto ready = prepare(target, false); !ready) return std::unexpected(std::move(ready.error()));
  auto moved = rename_into(name, target);
  if (!moved) {
    // ENOENT also when the held directory was removed meanwhile: only a
    // missing source is "gone".
    struct stat st {};
    if (moved.error() == ENOENT && ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno == ENOENT) {
      return Moved::kGone;
    }
    return std::unexpected(TarvoError(err::SwapFile{io_cause(moved.error())}));
  }
  const int to = target_fd(target);
  // Comes before the file is remembered or the suffix is logged, since a file that was put back is
  // no longer in the target.
  if (read && put_back_if_replaced(name, target, *moved, *read)) return Moved::kReplaced;
  if (read && target == Target::kSwap) moved_to_swap_.push_back({*moved, *read});
  if (*moved != name) {
    pelk::log::write(pelk::log::Level::Warn, kTarget,
                     fmt::format("{} is already in {}: kept both, this one as {}", tarvo::quoted(name),
                                 tarvo::quoted(target_path(target).string()), tarvo::quoted(*moved)));
  }
  // Lets one sync_moves cover many moves; until it has run, a crash may undo them.
  if (defer_syncs_) {
    (target == Target::kSwap ? unsynced_swap_ : unsynced_error_) = true;
    if (used != nullptr) *used = *moved;
    return Moved::kMoved;
  }
  // Once both directories are flushed the move survives a crash: the file
  // cannot reappear in the CSV directory and be uploaded a second time.
  for (int fd : {to, fd_}) {
    // The target is flushed first, so the new entry is on disk before the removal of the old one
    // is forced out.
    if (const int errnum = sync_fd(fd); errnum != 0)
      return std::unexpected(TarvoError(err::SwapFile{io_cause(errnum)}));
  }
  if (used != nullptr) *used = *moved;
  return Moved::kMoved;
}

// Returns true when the moved file is not the one that was read, after trying to give it its old
// name back. The result is also true when that rename fails: the file then stays in the target,
// the log says where, and move still reports kReplaced.
bool CsvDirectory::put_back_if_replaced(const std::string& name, Target target, const std::string& moved,
                                        const pelk::FileIdentity& read) {
  // Proven on the moved file itself: a file renamed over the name after
  // the last look would otherwise be filed away without being read.
  const int to = target_fd(target);
  struct stat st {};
  if (::fstatat(to, moved.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || identity_of(st).same_file(read)) return false;
  // RENAME_NOREPLACE matters here because a producer may have written yet another file under the
  // name, which must not be overwritten.
  if (::renameat2(to, moved.c_str(), fd_, name.c_str(), RENAME_NOREPLACE) != 0) {
    pelk::log::write(pelk::log::Level::Error, kTarget,
                     fmt::format("{} was replaced just before its move, and the new file cannot be put back: "
                                 "it is in {} as {} ({})",
                                 tarvo::quoted(path_of(name).string()), tarvo::quoted(target_path(target).string()),
                                 tarvo::quoted(moved), pelk::IoError::last().message()));
  }
  return true;
}

std::expected<void, TarvoError> CsvDirectory::sync_moves() {
  // Read before the exchanges below clear the flags. The CSV directory is flushed once, after the
  // targets, whichever of them received files.
  const bool any = unsynced_swap_ || unsynced_error_;
  std::vector<int> fds;
  if (std::exchange(unsynced_swap_, false)) fds.push_back(swap_fd_);
  if (std::exchange(unsynced_error_, false)) fds.push_back(error_fd_);
  if (any) fds.push_back(fd_);
  for (int fd : fds) {
    if (const int errnum = sync_fd(fd); errnum != 0) {
      return std::unexpected(TarvoError(err::SwapFile{io_cause(errnum)}));
    }
  }
  return {};
}

// Compares device and inode of each held directory with what its name leads to now; a missing name
// counts as a difference. It only logs, and once per target, as the warned flag is not reset here.
void CsvDirectory::check_names() {
  for (Target target : {Target::kSwap, Target::kError}) {
    const int held = target_fd(target);
    bool& warned = target == Target::kSwap ? warned_swap_ : warned_error_;
    // A target not prepared yet has no descriptor to compare.
    if (held < 0 || warned) continue;
    struct stat now {
    }, ours{};
    if (::fstat(held, &ours) != 0) continue;
    const bool same = ::fstatat(fd_, name_of(target), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                      now.st_dev == ours.st_dev && now.st_ino == ours.st_ino;
    if (same) continue;
    warned = true;
    pelk::log::write(
        pelk::log::Level::Warn, kTarget,
        fmt::format("{} no longer names the directory Tarvo created there (someone renamed or replaced "
                    "it): files still go to the directory held open since the start, wherever it is now",
                    tarvo::quoted(target_path(target).string())));
  }
}

// Returns true when a name is first seen and again when its device, inode, mode or change time
// differs from the last sighting. A FIFO left untouched is thus reported once, and its replacement
// once more. The two target directories are expected and give false.
bool CsvDirectory::due_not_a_file_warning(const std::string& name) {
  if (name == kSwapDirectoryName || name == kErrorDirectoryName) return false;
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;  // gone: nothing to say
  const Sighting now{st.st_dev, st.st_ino, st.st_mode,
                     std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec};
  // try_emplace leaves an existing sighting as it was, so the old one can still be compared with
  // the new.
  const auto [at, added] = not_files_.try_emplace(name, now);
  if (added) return true;
  if (at->second == now) return false;
  at->second = now;
  return true;
}

// Drops the sightings of names that are not in the listing, which keeps the map from growing and
// makes a name that returns count as new.
void CsvDirectory::forget_unlisted(const std::vector<Entry>& listed) {
  if (not_files_.empty()) return;
  // The views point into listed, which outlives this set.
  std::unordered_set<std::string_view> names;
  for (const Entry& e : listed) names.insert(e.name);
  std::erase_if(not_files_, [&names](const auto& kept) { return !names.contains(kept.first); });
}

// Finds files that grew after they were read: a rename keeps the inode, so a producer that still
// has the file open goes on writing to it in swap. A file read at 100 bytes that now has 130 is
// reported with 30.
std::vector<Appended> CsvDirectory::appended_since_moved() {
  std::vector<Appended> found;
  const int swap = target_fd(Target::kSwap);
  for (const MovedFile& file : moved_to_swap_) {
    struct stat st {};
    // A file that has since left swap, or cannot be examined, is passed over.
    if (swap < 0 || ::fstatat(swap, file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const pelk::FileIdentity now = identity_of(st);
    if (now.same_file(file.read) && now.size > file.read.size) {
      found.push_back({target_path(Target::kSwap) / file.name, now.size - file.read.size});
    }
  }
  // Each moved file is looked at once; later growth is not reported.
  moved_to_swap_.clear();
  return found;
}

}  // namespace tarvo::directory
