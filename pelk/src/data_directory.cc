/*
 * Decides whether a directory on this machine is the data directory of the PostgreSQL server
 * behind a connection, and whether a relation file can be written. check_data_directory tests
 * ownership, then the files, and stops at the first failure. The link to the connection is the
 * backend's pid: its parent, read from /proc, has to be the pid recorded in postmaster.pid.
 * Failures carry a message for the user and an errno value, 0 where none applies.
 */
#include "pelk/data_directory.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "pelk/error.h"

namespace pelk {
namespace {

std::string user_name(uid_t uid) {
  // getpwuid may return a static buffer that its next call overwrites, so the name is formatted
  // into a string at once.
  const passwd* pw = ::getpwuid(uid);
  return pw ? fmt::format("{} (uid {})", pw->pw_name, uid) : fmt::format("uid {}", uid);
}

std::unexpected<DataDirectoryProblem> fail(std::string text, int errnum = 0) {
  return std::unexpected(DataDirectoryProblem{.text = std::move(text), .errnum = errnum});
}

// The first lines of a small text file; nullopt when it cannot be read.
std::optional<std::vector<std::string>> read_lines(const std::filesystem::path& path, std::size_t count) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::vector<std::string> lines;
  std::string line;
  while (lines.size() < count && std::getline(in, line)) lines.push_back(line);
  // A short file gives fewer lines and an empty one none, so callers check the size as well as
  // nullopt.
  return lines;
}

// The parent process of `pid`, from /proc; nullopt when there is no such
// process here.
std::optional<long> parent_of(int pid) {
  auto lines = read_lines(fmt::format("/proc/{}/stat", pid), 1);
  if (!lines || lines->empty()) return std::nullopt;
  // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
  const std::string& stat = lines->front();
  // The last ')' ends comm even when comm holds one itself: "812 (a) b) S 640" leaves " S 640", so
  // the parent is 640.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  char state = 0;
  long ppid = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) return std::nullopt;
  return ppid;
}

std::expected<void, DataDirectoryProblem> check_owner(const std::filesystem::path& dir, std::string_view program) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    const int e = errno;
    return fail(fmt::format("The data directory {} cannot be found on this machine: {} must run on the server's "
                            "machine, with the server's own data directory",
                            debug_quote(dir.string()), program),
                e);
  }
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} is not a directory", debug_quote(dir.string())));
  // The owner has to be the effective user exactly, so root is turned away too unless it owns the
  // directory.
  if (st.st_uid != ::geteuid()) {
    const passwd* pw = ::getpwuid(st.st_uid);
    // Copied before user_name calls getpwuid again, which may overwrite what pw points to.
    const std::string owner_login = pw ? pw->pw_name : std::to_string(st.st_uid);
    const std::string owner = user_name(st.st_uid);
    return fail(fmt::format("{} runs as {}, but the data directory {} belongs to {}: run {} as the server's OS "
                            "user ({})",
                            program, user_name(::geteuid()), debug_quote(dir.string()), owner, program, owner_login));
  }
  return {};
}

std::expected<void, DataDirectoryProblem> check_server_files(const std::filesystem::path& dir, const ServerProcess& server,
                                                                std::string_view program) {
  const std::string shown = debug_quote(dir.string());
  auto version = read_lines(dir / "PG_VERSION", 1);
  if (!version || version->empty()) {
    return fail(fmt::format("{} has no readable PG_VERSION: it is not a data directory", shown), errno);
  }
  if (version->front() != std::to_string(server.major_version)) {
    return fail(fmt::format("{} holds a data directory of version {}, the server is version {}: it is not the "
                            "server's data directory",
                            shown, version->front(), server.major_version));
  }
  auto pid_file = read_lines(dir / "postmaster.pid", 2);
  if (!pid_file || pid_file->size() < 2) {
    return fail(fmt::format("{} has no postmaster.pid: no server runs on it", shown), errno);
  }
  // The postmaster forks the backends, so backend 812 with parent 640 needs "640" as the first
  // line of postmaster.pid. A remote server's backend pid may exist here by chance; comparing the
  // parent guards against that.
  const auto parent = parent_of(server.backend_pid);
  if (!parent) {
    return fail(fmt::format("The server process of this connection (pid {}) is not on this machine: {} must run "
                            "on the server's machine",
                            server.backend_pid, program));
  }
  if (pid_file->front() != std::to_string(*parent)) {
    return fail(fmt::format("{} belongs to the server with pid {}, but this connection is served by the server "
                            "with pid {}: it is not the connected server's data directory",
                            shown, pid_file->front(), *parent));
  }
  return {};
}

}  // namespace

std::expected<void, DataDirectoryProblem> check_data_directory(const std::filesystem::path& dir, const ServerProcess& server,
                                                               std::string_view program) {
  // Ownership goes first: another user may be unable to read the files, which would then be
  // reported as no data directory.
  if (auto owner = check_owner(dir, program); !owner) return owner;
  return check_server_files(dir, server, program);
}

// Device and inode identify a directory however its path is spelled, symbolic links included.
// False also when either path cannot be examined.
bool same_directory(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::expected<void, DataDirectoryProblem> check_relation_file(const std::filesystem::path& file,
                                                              std::string_view program) {
  struct stat st {};
  const bool found = ::stat(file.c_str(), &st) == 0;
  if (!found || !S_ISREG(st.st_mode)) {
    const int e = found ? 0 : errno;
    return fail(fmt::format("The relation file {} is missing on this machine", debug_quote(file.string())), e);
  }
  // AT_EACCESS tests with the effective ids, as opening the file would; the default is the real
  // ids.
  if (::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) != 0) {
    const int e = errno;
    return fail(fmt::format("{} may not write the relation file {}", program, debug_quote(file.string())), e);
  }
  return {};
}

}  // namespace pelk
