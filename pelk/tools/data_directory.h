#pragma once
// Whether this process can write the relation files of the server it is
// connected to: it must run on the server's machine, as the OS user that owns
// the data directory (files it creates must be the server's to rewrite, and
// the server refuses to run as root).
#include <expected>
#include <filesystem>

#include "table_load_error.h"

namespace pelk::tool {

struct ServerProcess {
  int major_version = 0;  // server_version_num / 10000
  int backend_pid = 0;    // pg_backend_pid() of this connection
};

// Checks that `dir` exists here, belongs to this process's effective user,
// holds the server's major version in PG_VERSION, and that its
// postmaster.pid names the parent of the connection's server process (so it
// is the running server's own directory, on this machine).
[[nodiscard]] std::expected<void, LoadError> check_data_directory(const std::filesystem::path& dir,
                                                                  const ServerProcess& server);

// The relation file the server created exists and this process may write it.
[[nodiscard]] std::expected<void, LoadError> check_relation_file(const std::filesystem::path& file);

}  // namespace pelk::tool
