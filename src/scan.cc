#include "scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "ludra_client.h"
#include "pelk/log.h"
#include "schema.h"
#include "watch.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "tarvo";

Cause io_cause(int errnum) { return pelk::box(pelk::IoError(errnum)); }

// Flushes a directory's entries (a rename inside it) to stable storage.
int sync_directory(const fs::path& dir) {
  struct Fd {
    int fd;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  } const handle{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (handle.fd < 0) return errno;
  return ::fsync(handle.fd) == 0 ? 0 : errno;
}

std::expected<void, TarvoError> move_file(const fs::path& path, const fs::path& target_dir, bool faulty) {
  std::error_code ec;
  fs::create_directories(target_dir, ec);
  if (ec) return std::unexpected(TarvoError(err::CreateSwapDirectory{io_cause(ec.value())}));
  const fs::path name = path.filename();
  pelk::log::write(faulty ? pelk::log::Level::Error : pelk::log::Level::Debug, kTarget,
                   fmt::format("Trying to swap away a {} file: `{}` to dir `{}`", faulty ? "faulty" : "processed",
                               tarvo::quoted(name.string()), tarvo::quoted(target_dir.string())));
  if (::rename(path.c_str(), (target_dir / name).c_str()) != 0) {
    return std::unexpected(TarvoError(err::SwapFile{io_cause(errno)}));
  }
  // Once both directories are flushed the move survives a crash: the file
  // cannot reappear in the CSV directory and be uploaded a second time.
  fs::path source_dir = path.parent_path();
  if (source_dir.empty()) source_dir = ".";
  for (const fs::path& dir : {target_dir, source_dir}) {
    if (const int errnum = sync_directory(dir); errnum != 0) {
      return std::unexpected(TarvoError(err::SwapFile{io_cause(errnum)}));
    }
  }
  return {};
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

struct Entry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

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
  if (reference.tv_nsec < mtime.tv_nsec) secs -= 1;
  return secs;
}

}  // namespace

void swap_file(const fs::path& path, const fs::path& target_dir, bool faulty) {
  if (auto r = move_file(path, target_dir, faulty); !r) {
    pelk::log::write(pelk::log::Level::Error, kTarget, "Failed to swap away file: " + r.error().message());
  }
}

std::expected<void, TarvoError> scan_directory(const fs::path& csv_directory, const std::vector<std::string>& names,
                                               std::uint32_t max_rotation_age, const FileHandler& handle,
                                               const StopCheck& stop) {
  auto stopping = [&stop] { return stop && stop(); };
  std::unique_ptr<DIR, DirCloser> dir(::opendir(csv_directory.c_str()));
  if (!dir) return examine_error(csv_directory, errno);
  struct timespec reference {};
  ::clock_gettime(CLOCK_REALTIME, &reference);

  for (const std::string& name : names) {
    if (stopping()) return {};
    const fs::path path = csv_directory / name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;  // already moved, or never there
    if (S_ISREG(st.st_mode)) handle(path);
  }

  std::vector<Entry> entries;
  for (;;) {
    errno = 0;
    const struct dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return examine_error(csv_directory, errno);
      break;
    }
    const std::string_view name = e->d_name;
    if (name.starts_with('.')) continue;  // ".", "..", the lock file, producers' temporary files
    entries.push_back({std::string(name), e->d_type});
  }
  // One directory: comparing full paths is comparing names byte by byte.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });

  const std::int64_t min_age = static_cast<std::int64_t>(max_rotation_age) * 60;
  for (const Entry& entry : entries) {
    if (stopping()) return {};
    const fs::path path = csv_directory / entry.name;
    bool regular = entry.type == DT_REG;
    if (entry.type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir.get()), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return examine_error(csv_directory, errno);
      }
      regular = S_ISREG(st.st_mode);
    }
    if (!regular) {
      pelk::log::write(pelk::log::Level::Warn, kTarget, tarvo::quoted(path.string()) + " is not a file, skipping");
      continue;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;  // FileMetadata: dropped
    const auto age = age_seconds(st.st_mtim, reference);
    if (!age) continue;  // FileAge: dropped
    if (*age >= min_age) handle(path);
  }
  return {};
}

std::expected<void, TarvoError> process_directory(UploadSettings& settings, const std::vector<std::string>& names,
                                                  const fs::path& swap_dir, const fs::path& error_dir) {
  auto client = LudraClient::connect(settings.ludra_connection);
  if (!client) return std::unexpected(std::move(client.error()));
  // The table description as it stands at the start of the pass.
  const std::vector<pelk::FieldDescription> fields = settings.pelk.table.fields;
  if (auto r = create_schema(*client, fields, settings.pelk.output.lob_columns); !r) return r;
  return scan_directory(
      settings.csv_directory, names, settings.max_rotation_age,
      [&](const fs::path& path) { process_file(path, fields, *client, settings, swap_dir, error_dir); },
      [] { return stop_requested(); });
}

}  // namespace tarvo
