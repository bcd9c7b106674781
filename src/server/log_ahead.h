#pragma once
// WAL-logging of a chunk's pages while the loader is still writing them. A
// thread hands the blocks the loader has finished to the server
// (ludra_log_pelk_pages_upto) over the upload's connection, which is idle
// while the loader runs; the attach function then finds most of the chunk
// logged and logs only the rest. The logging, mostly the server's work,
// overlaps the loader's instead of following it.
//
// It only starts early what the attach function would do anyway: a server
// side without the function (an extension older than 1.1) is warned about
// once per process, and the pages are logged after the load as before.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "server/ludra_client.h"
#include "pelk/loader.h"

namespace tarvo {

class LogAhead {
 public:
  // Starts the thread for the chunk table `chunk`, whose load counts its
  // blocks in `written`. REQUIRES: nothing else uses `client` until stop()
  // has returned; `client` and `written` outlive this object.
  LogAhead(LudraClient& client, std::string chunk, const pelk::WrittenBlocks& written);
  LogAhead(const LogAhead&) = delete;
  LogAhead& operator=(const LogAhead&) = delete;
  ~LogAhead();

  // Ends the thread once the statement in hand is answered. Returns the
  // first failure of a statement (a missing function is none), else the
  // number of blocks logged ahead, table and TOAST relation together.
  [[nodiscard]] std::expected<std::uint64_t, TarvoError> stop();

 private:
  void run(const std::stop_token& stop);
  // Sends the blocks written so far; false once the thread should end.
  bool log_written();

  LudraClient& client_;
  const std::string chunk_;
  const pelk::WrittenBlocks& written_;
  pelk::BlockCounts logged_;  // this thread's own until stop()
  std::optional<TarvoError> failure_;
  std::jthread thread_;  // last: started once the members above exist
};

}  // namespace tarvo
