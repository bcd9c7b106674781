#include "server/log_ahead.h"

#include <atomic>
#include <chrono>

#include "server/fault.h"
#include "pelk/log.h"
#include "base/stop.h"

namespace tarvo {
namespace {

// How often the thread looks at the loader's counts.
constexpr std::chrono::milliseconds kPoll{10};

// Set once the server was found without the function: not tried again.
std::atomic<bool> g_unsupported = false;

}  // namespace

LogAhead::LogAhead(LudraClient& client, std::string chunk, const pelk::WrittenBlocks& written)
    : client_(client), chunk_(std::move(chunk)), written_(written) {
  if (g_unsupported.load()) return;
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

LogAhead::~LogAhead() = default;  // the jthread asks the thread to stop and joins it

std::expected<std::uint64_t, TarvoError> LogAhead::stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  if (failure_) return std::unexpected(std::move(*failure_));
  return logged_.table + logged_.toast;
}

void LogAhead::run(const std::stop_token& stop) {
  while (sleep_unless_stopped(stop, kPoll)) {
    if (!log_written()) return;
  }
}

bool LogAhead::log_written() {
  const std::optional<pelk::BlockCounts> due = written_.due(logged_);
  if (!due) return true;
  // A stop signal ends the upload at its next statement; nothing more here.
  if (stop_requested()) return false;
  const std::string params[] = {chunk_, std::to_string(due->table), std::to_string(due->toast)};
  auto logged = client_.execute(
      "SELECT ludra_log_pelk_pages_upto($1::VARCHAR::REGCLASS, $2::BIGINT, $3::BIGINT)", params);
  if (!logged) {
    if (has_sqlstate(logged.error(), sqlstate::kInvalidParameterValue)) {
      // The server has fewer blocks than the loader wrote: not its files.
      failure_ = TarvoError(err::UnseenBlocks{.detail = error_report(logged.error())});
    } else if (!missing_function(logged.error())) {
      failure_ = std::move(logged.error());
    } else if (!g_unsupported.exchange(true)) {
      pelk::log::write(pelk::log::Level::Warn, "tarvo",
                       "The server has no ludra_log_pelk_pages_upto (the extension ludra_pelk is older than 1.1): "
                       "pages are WAL-logged after each load, which takes longer; run ludra_attach_pelk_data.sql "
                       "again to update it, then restart Tarvo");
    }
    return false;
  }
  logged_ = *due;
  return true;
}

}  // namespace tarvo
