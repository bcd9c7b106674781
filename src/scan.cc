/*
 * Runs one upload pass over a directory and moves handled files out of it without overwriting
 * others. process_directory connects, tidies up on the server and gives scan_directory a callback
 * that runs process_file on each chosen path. That callback returns nothing, so an error that ends
 * the pass travels through `ended`, which the stop check reads before the next file. Moves go down
 * a chain: swap_file logs, try_swap_file creates the directory and flushes, rename_keeping_both
 * looks for a free name, and rename_noreplace makes each attempt.
 */
#include "scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "compact.h"
#include "ledger.h"
#include "metrics.h"
#include "ludra_client.h"
#include "pelk/log.h"
#include "process_file.h"
#include "schema.h"
#include "upload.h"
#include "watch.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "tarvo";

Cause io_cause(int errnum) { return pelk::box(pelk::IoError(errnum)); }

// Flushes a directory's entries (a rename inside it) to stable storage.
int sync_directory(const fs::path& dir) {
  // Closes the descriptor on every return path; a failed open leaves -1, which must not reach
  // close.
  struct Fd {
    int fd;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  } const handle{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (handle.fd < 0) return errno;
  // The return value is computed before `handle` is destroyed, so close cannot disturb the errno
  // reported here.
  return ::fsync(handle.fd) == 0 ? 0 : errno;
}

// Renames without ever replacing `to`: the kernel's RENAME_NOREPLACE, or
// where the file system lacks it, a hard link and an unlink. 0 or an errno
// value (EEXIST when `to` exists).
int rename_noreplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // These two mean that the flag or the call itself is not supported; any other error, EEXIST
  // included, is the real answer.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // link also fails with EEXIST when `to` exists, so the fallback keeps the promise not to
  // replace. Until the unlink below, the file has both names.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) {
    // Saved first, because the second unlink may overwrite errno. Taking the new name away again
    // leaves the file under its old name only.
    const int errnum = errno;
    ::unlink(to.c_str());
    return errnum;
  }
  return 0;
}

// Moves `path` to `target_dir` under its own name, or NAME.n when taken.
// Returns the name used.
std::expected<std::string, TarvoError> rename_keeping_both(const fs::path& path, const fs::path& target_dir) {
  constexpr unsigned kMaxSuffix = 100000;
  const std::string name = path.filename().string();
  // Trying the rename itself, instead of looking for a free name first, leaves no gap in which
  // another process could take the name. With a.csv and a.csv.1 present, n = 0 and n = 1 give
  // EEXIST and n = 2 returns "a.csv.2".
  for (unsigned n = 0; n <= kMaxSuffix; ++n) {
    const std::string target = n == 0 ? name : fmt::format("{}.{}", name, n);
    const int errnum = rename_noreplace(path, target_dir / target);
    if (errnum == 0) return target;
    if (errnum != EEXIST) return std::unexpected(TarvoError(err::SwapFile{io_cause(errnum)}));
  }
  return std::unexpected(TarvoError(err::SwapFile{io_cause(EEXIST)}));
}

std::expected<void, TarvoError> make_target_directory(const fs::path& target_dir) {
  std::error_code ec;
  // A directory that already exists is not an error here, so this can run before every move.
  fs::create_directories(target_dir, ec);
  if (ec) return std::unexpected(TarvoError(err::CreateSwapDirectory{io_cause(ec.value())}));
  return {};
}

}  // namespace

std::expected<void, TarvoError> try_swap_file(const fs::path& path, const fs::path& target_dir) {
  if (auto made = make_target_directory(target_dir); !made) return made;
  const fs::path name = path.filename();
  auto moved = rename_keeping_both(path, target_dir);
  if (!moved) return std::unexpected(std::move(moved.error()));
  if (*moved != name.string()) {
    pelk::log::write(pelk::log::Level::Warn, kTarget,
                     fmt::format("{} is already in {}: kept both, this one as {}", tarvo::quoted(name.string()),
                                 tarvo::quoted(target_dir.string()), tarvo::quoted(*moved)));
  }
  // Once both directories are flushed the move survives a crash: the file
  // cannot reappear in the CSV directory and be uploaded a second time.
  fs::path source_dir = path.parent_path();
  // A bare file name has an empty parent path, which open would reject; "." is the directory the
  // relative rename worked in.
  if (source_dir.empty()) source_dir = ".";
  // The target comes first, so the new name is flushed before the removal of the old one is.
  for (const fs::path& dir : {target_dir, source_dir}) {
    if (const int errnum = sync_directory(dir); errnum != 0) {
      return std::unexpected(TarvoError(err::SwapFile{io_cause(errnum)}));
    }
  }
  return {};
}

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// A copy of what readdir reported, needed because a later readdir call may overwrite its buffer.
struct Entry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// Takes errno by value, so building the path string cannot change it. The bare std::unexpected
// lets functions with different result types return it directly.
std::unexpected<TarvoError> examine_error(const fs::path& dir, int errnum) {
  return std::unexpected(TarvoError(err::ExamineDirectory{.path = dir.string(), .source = io_cause(errnum)}));
}

// Whole seconds from `mtime` to `reference`, or nullopt when the file lies in
// the future (FileAge, dropped without a log line).
std::optional<std::int64_t> age_seconds(const struct timespec& mtime, const struct timespec& reference) {
  if (mtime.tv_sec > reference.tv_sec || (mtime.tv_sec == reference.tv_sec && mtime.tv_nsec > reference.tv_nsec)) {
    return std::nullopt;
  }
  std::int64_t secs = reference.tv_sec - mtime.tv_sec;
  // Borrows a second when the nanoseconds run backwards: from 10.9 s to 15.2 s the seconds differ
  // by 5, but only 4 whole seconds have passed.
  if (reference.tv_nsec < mtime.tv_nsec) secs -= 1;
  return secs;
}

}  // namespace

bool swap_file(const fs::path& path, const fs::path& target_dir, bool faulty) {
  const auto failed = [](const TarvoError& error) {
    pelk::log::write(pelk::log::Level::Error, kTarget, "Failed to swap away file: " + error.message());
    return false;
  };
  // Done ahead of try_swap_file, which repeats it, so that a directory that cannot be created logs
  // the failure without a "Trying" line before it.
  if (auto made = make_target_directory(target_dir); !made) return failed(made.error());
  pelk::log::write(faulty ? pelk::log::Level::Error : pelk::log::Level::Debug, kTarget,
                   fmt::format("Trying to swap away a {} file: `{}` to dir `{}`", faulty ? "faulty" : "processed",
                               tarvo::quoted(path.filename().string()), tarvo::quoted(target_dir.string())));
  auto moved = try_swap_file(path, target_dir);
  return moved ? true : failed(moved.error());
}

std::expected<EntryKind, TarvoError> entry_kind(int dir_fd, const fs::path& dir, const std::string& name,
                                                unsigned char d_type) {
  if (d_type == DT_REG) return EntryKind::kRegular;
  // A listed symbolic link ends here as kOther; only an unreported type costs a system call.
  if (d_type != DT_UNKNOWN) return EntryKind::kOther;
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return EntryKind::kGone;
    return examine_error(dir, errno);
  }
  return S_ISREG(st.st_mode) ? EntryKind::kRegular : EntryKind::kOther;
}

namespace {

std::chrono::system_clock::time_point wall_time(const struct timespec& t) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(t.tv_sec) +
                                                                      std::chrono::nanoseconds(t.tv_nsec)));
}

}  // namespace

std::expected<WaitingFiles, TarvoError> waiting_files(const fs::path& dir,
                                                     std::optional<std::chrono::system_clock::time_point> changed_since) {
  std::unique_ptr<DIR, DirCloser> listing(::opendir(dir.c_str()));
  if (!listing) return examine_error(dir, errno);
  WaitingFiles found;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    const struct dirent* e = ::readdir(listing.get());
    if (e == nullptr) {
      if (errno != 0) return examine_error(dir, errno);
      return found;
    }
    // DT_UNKNOWN must pass this cheap filter, since some file systems report no types; the fstatat
    // below then decides.
    if (e->d_name[0] == '.' || (e->d_type != DT_REG && e->d_type != DT_UNKNOWN)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(listing.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    ++found.count;
    const auto modified = wall_time(st.st_mtim);
    if (!found.oldest || modified < *found.oldest) found.oldest = modified;
    // Uses the status change time because a rename keeps the modification time: an old file moved
    // in just now still counts.
    if (changed_since && wall_time(st.st_ctim) >= *changed_since) ++found.changed;
  }
}

std::expected<void, TarvoError> scan_directory(const fs::path& csv_directory, const std::vector<std::string>& names,
                                               std::uint32_t max_rotation_age, const FileHandler& handle,
                                               const StopCheck& stop) {
  // Calling an empty std::function would throw, so the default `stop` is tested first.
  auto stopping = [&stop] { return stop && stop(); };
  // Opened before any named file is handled, so a directory that cannot be opened fails the scan
  // with nothing done.
  std::unique_ptr<DIR, DirCloser> dir(::opendir(csv_directory.c_str()));
  if (!dir) return examine_error(csv_directory, errno);
  // One reference for the whole scan: a file's age does not depend on how long the files before it
  // took.
  struct timespec reference {};
  ::clock_gettime(CLOCK_REALTIME, &reference);

  const auto hidden = [](std::string_view name) { return !name.empty() && name.front() == '.'; };
  // No record is kept of the names handled here. A file that `handle` leaves in place comes up
  // again in the loop below if it is old enough.
  for (const std::string& name : names) {
    if (stopping()) return {};
    if (hidden(name)) continue;
    const fs::path path = csv_directory / name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;  // already moved, or never there
    if (S_ISREG(st.st_mode)) handle(path);
  }

  // The listing is read to its end before the first of these files is handled, because `handle`
  // may move files and so change the directory being read. It also allows the sort.
  std::vector<Entry> entries;
  for (;;) {
    errno = 0;
    const struct dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return examine_error(csv_directory, errno);
      break;
    }
    const std::string_view name = e->d_name;
    if (hidden(name)) continue;  // also "." and ".."
    entries.push_back({std::string(name), e->d_type});
  }
  // One directory: comparing full paths is comparing names byte by byte.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });

  // Widened before multiplying, since 32 bits would overflow above 71582788 minutes. An age of 5
  // gives 300 seconds; a file 299.9 seconds old counts as 299 and waits.
  const std::int64_t min_age = static_cast<std::int64_t>(max_rotation_age) * 60;
  for (const Entry& entry : entries) {
    if (stopping()) return {};
    const fs::path path = csv_directory / entry.name;
    auto kind = entry_kind(::dirfd(dir.get()), csv_directory, entry.name, entry.type);
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind == EntryKind::kGone) continue;  // moved or removed since the listing
    if (*kind == EntryKind::kOther) {
      pelk::log::write(pelk::log::Level::Warn, kTarget, tarvo::quoted(path.string()) + " is not a file, skipping");
      continue;
    }
    struct stat st {};
    // Also catches a file that vanished although its type was listed, because entry_kind then
    // answers without looking at the disk.
    if (::stat(path.c_str(), &st) != 0) continue;  // FileMetadata: dropped
    const auto age = age_seconds(st.st_mtim, reference);
    // A file written after the scan began is newer than `reference`, has no age and waits for
    // another pass.
    if (!age) continue;  // FileAge: dropped
    if (*age >= min_age) handle(path);
  }
  return {};
}

namespace {

// The figures of the metrics that come from the server: the partitions, and
// at the first pass the last attach as the ledger knows it.
void count_server_figures(LudraClient& client) {
  count_partitions(client);
  static bool asked_ledger = false;
  // The flag is set before the query, so the ledger is asked once per process even if the query
  // fails.
  if (std::exchange(asked_ledger, true)) return;
  if (auto last = ledger::last_attach_time(client); last && *last) {
    metrics::registry().last_attach_before_start(std::chrono::system_clock::time_point(std::chrono::seconds(**last)));
  }
}

}  // namespace

std::expected<void, TarvoError> process_directory(UploadSettings& settings, const std::vector<std::string>& names,
                                                  const fs::path& swap_dir, const fs::path& error_dir,
                                                  PendingMoves& pending) {
  auto client = LudraClient::connect(settings.ludra_connection);
  if (!client) return std::unexpected(std::move(client.error()));
  // The table description as it stands at the start of the pass.
  const std::vector<pelk::FieldDescription> fields = settings.pelk.table.fields;
  if (auto r = create_schema(*client, fields, settings.pelk.output.lob_columns); !r) return r;
  ledger::drop_abandoned(*client);
  compact::drop_abandoned_merges(*client);
  analyze_unanalyzed_chunks(*client);
  pending.prune();
  std::optional<TarvoError> ended;
  auto scanned = scan_directory(
      settings.csv_directory, names, settings.max_rotation_age,
      [&](const fs::path& path) {
        auto r = process_file(path, fields, *client, settings, swap_dir, error_dir, pending);
        if (!r) ended = std::move(r.error());
      },
      [&] { return ended.has_value() || stop_requested(); });
  // Must be looked at before `scanned`: a scan cut short by the stop check reports success.
  if (ended) return std::unexpected(std::move(*ended));
  if (client->usable()) count_server_figures(*client);
  return scanned;
}

}  // namespace tarvo
