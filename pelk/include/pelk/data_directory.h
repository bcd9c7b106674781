#pragma once
// Whether this process can write the relation files of the server it is
// connected to: it must run on the server's machine, as the OS user that owns
// the data directory (files it creates must be the server's to rewrite, and
// the server refuses to run as root). Shared by `pelk load` and Tarvo.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace pelk {

struct ServerProcess {
  int major_version = 0;  // server_version_num / 10000
  int backend_pid = 0;    // pg_backend_pid() of this connection
};

// Why a directory is not the server's: a text saying what to fix, and the
// operating system's error number when one explains it (0 otherwise).
struct DataDirectoryProblem {
  std::string text;
  int errnum = 0;
};

// Checks that `dir` exists here, belongs to this process's effective user,
// holds the server's major version in PG_VERSION, and that its
// postmaster.pid names the parent of the connection's server process (so it
// is the running server's own directory, on this machine). `program` names
// this process in the texts ("pelk", "Tarvo").
[[nodiscard]] std::expected<void, DataDirectoryProblem> check_data_directory(const std::filesystem::path& dir,
                                                                             const ServerProcess& server,
                                                                             std::string_view program);

// Whether `a` and `b` name the same directory on this machine (same device
// and inode); false when either cannot be examined.
[[nodiscard]] bool same_directory(const std::filesystem::path& a, const std::filesystem::path& b);

// The relation file the server created exists and this process may write it.
[[nodiscard]] std::expected<void, DataDirectoryProblem> check_relation_file(const std::filesystem::path& file,
                                                                            std::string_view program);

}  // namespace pelk
