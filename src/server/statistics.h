#pragma once
// The planner's statistics of freshly attached chunks, gathered beside the
// uploads.
//
// A chunk written page by page has no statistics until it is analysed, and
// the server's autovacuum never learns of its rows. An upload hands the
// chunk it attached to the Analyzer, whose thread runs its ANALYZE on a
// connection of its own, so that the next upload does not wait for it
// (ANALYZE of a small chunk costs the server more than its whole upload).
// While a pass runs (UploadsRunning), the queued chunks wait for its end, at
// most about 30 s each: the uploads have the CPU first.
// Without a running Analyzer (the upload functions used outside the
// daemon's watch loop) analyze_later refuses, and the upload runs the
// ANALYZE on its own connection.
//
// Nothing is lost when the thread is stopped or its connection fails: a
// chunk left without statistics is analysed by the next pass
// (analyze_unanalyzed_chunks), which leaves the chunks still queued here to
// the thread (pending_analysis).
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/ludra_client.h"

namespace tarvo::statistics {

// One per process at most: the thread that analyses the chunks handed to
// analyze_later, connected with `conninfo` while it has chunks to analyse.
class Analyzer {
 public:
  explicit Analyzer(std::string conninfo);
  ~Analyzer();  // cancels the ANALYZE in hand, drops the queue, joins
  Analyzer(const Analyzer&) = delete;
  Analyzer& operator=(const Analyzer&) = delete;

 private:
  void run(const std::stop_token& stop);

  std::string conninfo_;
  std::jthread thread_;  // last: started once the members above exist
};

// Held by a pass for as long as it uploads: the Analyzer waits meanwhile.
// Any thread.
class UploadsRunning {
 public:
  UploadsRunning();
  ~UploadsRunning();
  UploadsRunning(const UploadsRunning&) = delete;
  UploadsRunning& operator=(const UploadsRunning&) = delete;
};

// Queues `chunk` for the running Analyzer. False when none runs.
[[nodiscard]] bool analyze_later(const std::string& chunk);

// The chunks waiting for the Analyzer or being analysed by it.
[[nodiscard]] std::vector<std::string> pending_analysis();

// "ANALYZE" and the quoted table name; UnsendableValue for a name libpq
// cannot quote.
[[nodiscard]] std::expected<std::string, TarvoError> analyze_sql(const LudraClient& client, std::string_view table);

}  // namespace tarvo::statistics
