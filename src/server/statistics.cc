#include "server/statistics.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/stop.h"
#include "pelk/log.h"

namespace tarvo::statistics {
namespace {

using pelk::log::Level;
constexpr std::string_view kTarget = "tarvo";

// What the Analyzer's thread and the uploads share.
struct Queue {
  std::mutex mutex;
  std::condition_variable_any changed;
  bool running = false;
  std::deque<std::string> chunks;
  std::string in_hand;  // being analysed, empty otherwise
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

void Analyzer::run(const std::stop_token& stop) {
  Queue& q = queue();
  std::optional<LudraClient> client;
  for (;;) {
    std::unique_lock lock(q.mutex);
    q.in_hand.clear();
    // Between chunks the thread holds no connection.
    if (q.chunks.empty()) client.reset();
    if (!q.changed.wait(lock, stop, [&q] { return !q.chunks.empty(); })) return;
    q.in_hand = std::move(q.chunks.front());
    q.chunks.pop_front();
    const std::string chunk = q.in_hand;
    lock.unlock();
    if (stop_requested()) return;
    if (!client || !client->usable()) {
      auto connected = LudraClient::connect(conninfo_);
      if (!connected) {
        if (!stop_requested()) {
          pelk::log::write(Level::Warn, kTarget,
                           fmt::format("Chunk {} is analysed by a later pass: {}", chunk,
                                       error_report(connected.error())));
        }
        continue;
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
}

bool analyze_later(const std::string& chunk) {
  Queue& q = queue();
  {
    const std::scoped_lock lock(q.mutex);
    if (!q.running) return false;
    q.chunks.push_back(chunk);
  }
  q.changed.notify_one();
  return true;
}

std::vector<std::string> pending_analysis() {
  Queue& q = queue();
  const std::scoped_lock lock(q.mutex);
  std::vector<std::string> pending(q.chunks.begin(), q.chunks.end());
  if (!q.in_hand.empty()) pending.push_back(q.in_hand);
  return pending;
}

std::expected<std::string, TarvoError> analyze_sql(const LudraClient& client, std::string_view table) {
  auto name = client.escape_identifier(table);
  if (!name) return std::unexpected(std::move(name.error()));
  return "ANALYZE " + *name;
}

}  // namespace tarvo::statistics
