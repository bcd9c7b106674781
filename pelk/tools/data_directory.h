#pragma once
// The data-directory checks of pelk/data_directory.h as `pelk load` reports them.
#include <expected>
#include <filesystem>

#include "pelk/data_directory.h"
#include "table_load_error.h"

namespace pelk::tool {

using pelk::ServerProcess;

[[nodiscard]] std::expected<void, LoadError> check_data_directory(const std::filesystem::path& dir,
                                                                  const ServerProcess& server);
[[nodiscard]] std::expected<void, LoadError> check_relation_file(const std::filesystem::path& file);

}  // namespace pelk::tool
