#pragma once
// The HTTP endpoint of `metrics_listen`: GET /metrics answers with the
// registry's figures (metrics.h); any other path is 404, any other method
// 405. Served by libmicrohttpd on threads of its own (a small pool polling
// with epoll), so neither a scrape nor a slow or hostile client ever waits
// on the main thread, nor the main thread on them: the threads only read the
// registry's atomics. A connection idle for kIdleTimeout is closed, and one
// open for kRequestDeadline is shut down whatever it sends (a client that
// trickles a byte a second never goes idle); at most kMaxConnections are
// served at once, at most kMaxPerAddress of one client address (further ones
// are refused): slow clients of one address cannot take every connection
// from the scraper, nor keep theirs for long.
//
// Start it after install_stop_signals() (stop.h): its threads inherit the
// blocked stop signals. Stopped (its threads joined) on destruction.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/metrics.h"

struct MHD_Daemon;

namespace tarvo {

// `metrics_listen` as written: HOST:PORT, where HOST is a name, an IPv4
// address or an IPv6 address in brackets ([::1]:9560), and PORT 1..65535.
struct ListenAddress {
  std::string host;  // without brackets
  std::uint16_t port = 0;
  friend bool operator==(const ListenAddress&, const ListenAddress&) = default;
};
// "HOST:PORT", brackets around an IPv6 host.
[[nodiscard]] std::string to_string(const ListenAddress& address);
// The address, or what is wrong with the text (for the configuration
// error's message).
[[nodiscard]] std::expected<ListenAddress, std::string> parse_listen_address(std::string_view text);

class MetricsEndpoint {
 public:
  static constexpr unsigned kIdleTimeout = 10;     // seconds
  static constexpr unsigned kMaxConnections = 32;  // at once
  static constexpr unsigned kMaxPerAddress = 4;    // at once, of one client address
  static constexpr unsigned kThreads = 2;
  static constexpr std::chrono::seconds kRequestDeadline{3};  // a connection's whole life

  // Resolves the host, binds, listens and starts the threads. MetricsListen
  // (the address and the system's reason: a host that does not resolve, a
  // port in use, a port below 1024 for a user without the right) otherwise.
  [[nodiscard]] static std::expected<MetricsEndpoint, TarvoError> start(const ListenAddress& address,
                                                                        const metrics::Registry& registry);
  MetricsEndpoint(MetricsEndpoint&&) noexcept;
  MetricsEndpoint& operator=(MetricsEndpoint&&) = delete;
  ~MetricsEndpoint();

 private:
  struct DaemonStopper {
    void operator()(MHD_Daemon* daemon) const;
  };
  class Deadlines;
  MetricsEndpoint(std::unique_ptr<Deadlines> deadlines, std::unique_ptr<MHD_Daemon, DaemonStopper> daemon);
  // The daemon, whose threads report connections to `deadlines_`, stops
  // first (members are destroyed in reverse order).
  std::unique_ptr<Deadlines> deadlines_;
  std::unique_ptr<MHD_Daemon, DaemonStopper> daemon_;
};

}  // namespace tarvo
