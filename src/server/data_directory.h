#pragma once
// Proof that the pages Tarvo writes are the ones the server reads: the
// configured data directory is the connected server's (checked on every
// connection, before anything is written; a loaded chunk's block counts are
// checked before ATTACH by check_server_blocks, chunk.h). Failures are
// WrongDataDirectory: a configuration fault (fault.h), the files stay.
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "server/ludra_client.h"

namespace tarvo {

// The checks of pelk/data_directory.h (PG_VERSION the server's major
// version, postmaster.pid naming the postmaster of this connection's backend,
// the directory owned by this process's user) and, when the server shows its
// data_directory setting to this role, the same directory as that one.
[[nodiscard]] std::expected<void, TarvoError> prove_data_directory(LudraClient& client,
                                                                   const std::string& data_directory);

}  // namespace tarvo
