/*
 * Runs the data-directory and relation-file checks of the pelk library for the command and turns a
 * problem they find into a LoadError.
 */
#include "data_directory.h"

namespace pelk::tool {
namespace {

// The IoError source is attached only when errnum is nonzero; otherwise the text stands alone.
std::expected<void, LoadError> reported(std::expected<void, DataDirectoryProblem> checked) {
  if (checked) return {};
  DataDirectoryProblem& problem = checked.error();
  return std::unexpected(LoadError(DataDirectory{
      .text = std::move(problem.text), .source = problem.errnum != 0 ? box(IoError(problem.errnum)) : nullptr}));
}

}  // namespace

std::expected<void, LoadError> check_data_directory(const std::filesystem::path& dir, const ServerProcess& server) {
  return reported(pelk::check_data_directory(dir, server, "pelk"));
}

std::expected<void, LoadError> check_relation_file(const std::filesystem::path& file) {
  return reported(pelk::check_relation_file(file, "pelk"));
}

}  // namespace pelk::tool
