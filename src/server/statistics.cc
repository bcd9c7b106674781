#include "server/statistics.h"

#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/stop.h"
#include "pelk/log.h"

namespace tarvo::statistics {
namespace {

using pelk::log::Level;
constexpr std::string_view kTarget = "tarvo";

using Clock = std::chrono::steady_clock;

// How long a chunk waits for the passes to end before it is analysed
// beside them all the same.
constexpr std::chrono::seconds kLongestWait{30};

struct Queued {
  std::string chunk;
  Clock::time_point since;
};

// What the Analyzer's thread and the uploads share.
struct Queue {
  std::mutex mutex;
  std::condition_variable_any changed;
  bool running = false;
  unsigned passes = 0;  // passes running (UploadsRunning)
  std::deque<Queued> chunks;
  std::string in_hand;  // being analysed, empty otherwise

  // REQUIRES: mutex held.
  [[nodiscard]] bool due(Clock::time_point now) const {
    return !chunks.empty() && (passes == 0 || now - chunks.front().since >= kLongestWait);
  }
};

Queue& queue() {
  static Queue q;
  return q;
}

}  // namespace

Analyzer::Analyzer(std::string conninfo)
    : conninfo_(std::move(conninfo)), thread_([this](const std::stop_token& stop) { run(stop); }) {
  const std::scoped_lock lock(queue().mutex);
  queue().running = true;
}

Analyzer::~Analyzer() {
  Queue& q = queue();
  {
    const std::scoped_lock lock(q.mutex);
    q.running = false;
  }
  thread_.request_stop();
  thread_.join();
  const std::scoped_lock lock(q.mutex);
  q.chunks.clear();  // left to the next pass's search for chunks without statistics
}

namespace {

// The ANALYZE of `chunk` on `client`, connected first when it is not
// usable. Any failure leaves the chunk to a later pass.
void analyze_one(std::optional<LudraClient>& client, const std::string& conninfo, const std::string& chunk) {
  if (!client || !client->usable()) {
    auto connected = LudraClient::connect(conninfo);
    if (!connected) {
      if (!stop_requested()) {
        pelk::log::write(Level::Warn, kTarget,
                         fmt::format("Chunk {} is analysed by a later pass: {}", chunk, error_report(connected.error())));
      }
      return;
    }
    client.emplace(std::move(*connected));
  }
  auto sql = analyze_sql(*client, chunk);
  auto analyzed = sql ? client->execute(*sql) : std::expected<void, TarvoError>(std::unexpected(sql.error()));
  // A chunk merged or dropped meanwhile needs no statistics; any other
  // failure leaves the chunk to a later pass.
  if (!analyzed && !stop_requested()) {
    pelk::log::write(Level::Debug, kTarget,
                     fmt::format("ANALYZE of chunk {} failed, a later pass tries again if the chunk is still "
                                 "there: {}",
                                 chunk, error_report(analyzed.error())));
  }
}

}  // namespace

void Analyzer::run(const std::stop_token& stop) {
  Queue& q = queue();
  std::optional<LudraClient> client;
  for (;;) {
    std::unique_lock lock(q.mutex);
    q.in_hand.clear();
    // Between chunks the thread holds no connection.
    if (q.chunks.empty()) client.reset();
    // While a pass runs, the chunks wait for its end (or until they have
    // waited too long): ANALYZE takes the server more CPU than the upload
    // of a small chunk, and uploads come first.
    while (!q.due(Clock::now())) {
      if (stop.stop_requested()) return;
      if (q.chunks.empty()) {
        q.changed.wait(lock, stop, [&q] { return !q.chunks.empty(); });
      } else {
        q.changed.wait_until(lock, stop, q.chunks.front().since + kLongestWait,
                             [&q] { return q.due(Clock::now()); });
      }
    }
    q.in_hand = std::move(q.chunks.front().chunk);
    q.chunks.pop_front();
    const std::string chunk = q.in_hand;
    lock.unlock();
    if (stop_requested()) return;
    analyze_one(client, conninfo_, chunk);
  }
}

bool analyze_later(const std::string& chunk) {
  Queue& q = queue();
  {
    const std::scoped_lock lock(q.mutex);
    if (!q.running) return false;
    q.chunks.push_back({.chunk = chunk, .since = Clock::now()});
  }
  q.changed.notify_one();
  return true;
}

UploadsRunning::UploadsRunning() {
  const std::scoped_lock lock(queue().mutex);
  ++queue().passes;
}

UploadsRunning::~UploadsRunning() {
  Queue& q = queue();
  {
    const std::scoped_lock lock(q.mutex);
    --q.passes;
  }
  q.changed.notify_one();
}

std::vector<std::string> pending_analysis() {
  Queue& q = queue();
  const std::scoped_lock lock(q.mutex);
  std::vector<std::string> pending;
  for (const Queued& queued : q.chunks) pending.push_back(queued.chunk);
  if (!q.in_hand.empty()) pending.push_back(q.in_hand);
  return pending;
}

std::expected<std::string, TarvoError> analyze_sql(const LudraClient& client, std::string_view table) {
  auto name = client.escape_identifier(table);
  if (!name) return std::unexpected(std::move(name.error()));
  return "ANALYZE " + *name;
}

}  // namespace tarvo::statistics
