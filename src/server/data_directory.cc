/*
 * Asks the connected server for its version, backend process and data directory, then holds the
 * configured directory against these answers, first through local checks and then, if the server
 * reveals its path, by comparing the two directories.
 */
#include "server/data_directory.h"

#include <cstdlib>

#include <fmt/format.h>

#include "pelk/data_directory.h"
#include "pelk/log.h"

namespace tarvo {
namespace {

// pg_settings shows data_directory only to roles that may read it (a
// superuser, pg_read_all_settings): '' for the others.
constexpr std::string_view kServerSql =
    "SELECT (current_setting('server_version_num')::int / 10000)::text, pg_backend_pid()::text, "
    "coalesce((SELECT setting FROM pg_settings WHERE name = 'data_directory'), '')";


}  // namespace

std::expected<void, TarvoError> prove_data_directory(LudraClient& client, const std::string& data_directory) {
  auto row = client.query_one(std::string(kServerSql));
  if (!row) return fail(row);
  auto version = get_string(*row, 0);
  if (!version) return fail(version);
  auto pid = get_string(*row, 1);
  if (!pid) return fail(pid);
  auto shown = get_string(*row, 2);
  if (!shown) return fail(shown);
  // Integer division by 10000 in the query leaves the major version: 160004 gives 16.
  const pelk::ServerProcess server{.major_version = std::atoi(version->c_str()), .backend_pid = std::atoi(pid->c_str())};
  if (auto checked = pelk::check_data_directory(data_directory, server, "Tarvo"); !checked) {
    // An error number of 0 means the check failed without a system error, so no source is
    // attached.
    const int e = checked.error().errnum;
    return std::unexpected(TarvoError(err::WrongDataDirectory{
        .detail = std::move(checked.error().text), .source = e != 0 ? pelk::box(pelk::IoError(e)) : nullptr}));
  }
  // An empty path means this role may not see the setting; the result then rests on the local
  // checks above.
  if (!shown->empty() && !pelk::same_directory(data_directory, *shown)) {
    return std::unexpected(TarvoError(err::WrongDataDirectory{
        .detail = fmt::format("{} is not the directory the server runs on, {}", tarvo::quoted(data_directory),
                              tarvo::quoted(*shown))}));
  }
  pelk::log::logf(pelk::log::Level::Debug, "tarvo", "The data directory {} is the server's{}",
                  tarvo::quoted(data_directory), shown->empty() ? " (the server does not show its own to this role)" : "");
  return {};
}


}  // namespace tarvo
