/*
 * Serves a metrics registry over HTTP and turns listen addresses into text and back. start
 * resolves and binds the socket itself, so that a failure comes back with the system's reason,
 * then hands the socket to a libmicrohttpd daemon. The daemon's threads call answer for requests
 * and Deadlines::notify as connections come and go, while a sweeper thread shuts down connections
 * that have been open too long. The table of open connections is the state these threads share,
 * under one mutex. The daemon must stop before that table is destroyed.
 */
#include "app/metrics_endpoint.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <microhttpd.h>

namespace tarvo {
namespace {

constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Owns one descriptor and closes it on destruction; -1 means it owns none. A move or release
// leaves -1 behind, so a descriptor is not closed twice.
struct Fd {
  int fd = -1;
  explicit Fd(int owned) : fd(owned) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

std::unexpected<TarvoError> listen_error(const ListenAddress& address, Cause cause) {
  return std::unexpected(TarvoError(err::MetricsListen{.address = to_string(address), .source = std::move(cause)}));
}

// A listening socket on the first address the host resolves to.
std::expected<Fd, TarvoError> listen_on(const ListenAddress& address) {
  // The zeroed hints leave the address family open, so both IPv4 and IPv6 hosts resolve.
  // AI_NUMERICSERV fits because the port is passed as digits and needs no service lookup.
  struct addrinfo hints {};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  struct addrinfo* found = nullptr;
  const std::string port = std::to_string(address.port);
  if (const int rc = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    // Copied at once, since building the error could overwrite errno. It holds the reason only
    // when rc is EAI_SYSTEM; other codes have their own text from gai_strerror.
    const int errnum = errno;
    return listen_error(address, rc == EAI_SYSTEM ? pelk::box(pelk::IoError(errnum))
                                                  : pelk::box(pelk::TextError("AddressInfo", ::gai_strerror(rc))));
  }
  const std::unique_ptr<struct addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  Fd socket{::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol)};
  if (socket.fd < 0) return listen_error(address, pelk::box(pelk::IoError(errno)));
  // A restart finds the port free while connections of the last run linger.
  const int on = 1;
  ::setsockopt(socket.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // listen runs only if bind succeeded, so errno belongs to whichever call failed. It is read
  // before the return destroys `socket`, whose close could change it.
  if (::bind(socket.fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(socket.fd, 64) != 0) {
    return listen_error(address, pelk::box(pelk::IoError(errno)));
  }
  return socket;
}

MHD_Result reply(MHD_Connection* connection, unsigned status, std::string_view body,
                 std::string_view content_type = "text/plain; charset=utf-8") {
  // The body must be copied: libmicrohttpd sends it after this function has returned, when the
  // string from registry.render() is already gone.
  MHD_Response* response =
      MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, std::string(content_type).c_str());
  if (status == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  // Gives up only this function's reference; a queued response is kept by the connection until it
  // has been sent.
  MHD_destroy_response(response);
  return queued;
}

// Called by the endpoint's threads for every request; answers at once,
// before any request body (which is never read).
MHD_Result answer(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                  const char*, size_t*, void**) {
  const auto& registry = *static_cast<const metrics::Registry*>(cls);
  const std::string_view verb = method;
  // The method is judged before the path, so a POST to an unknown path gets 405, not 404. HEAD
  // takes the same way as GET, and libmicrohttpd leaves the body out.
  if (verb != MHD_HTTP_METHOD_GET && verb != MHD_HTTP_METHOD_HEAD) {
    return reply(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "Method not allowed\n");
  }
  if (std::string_view(url) != "/metrics") return reply(connection, MHD_HTTP_NOT_FOUND, "Not found: try /metrics\n");
  return reply(connection, MHD_HTTP_OK, registry.render(), kContentType);
}

}  // namespace

// The connections open now and when each opened; a thread of its own shuts
// down those open for longer than kRequestDeadline. The daemon's threads
// add and remove connections (through `notify`); a connection is removed
// before the daemon closes its socket, so a descriptor shut down here is
// always the connection's own.
class MetricsEndpoint::Deadlines {
 public:
  Deadlines() : sweeper_([this](const std::stop_token& stop) { sweep(stop); }) {}

  static void notify(void* cls, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) {
    auto& self = *static_cast<Deadlines*>(cls);
    const std::lock_guard lock(self.mutex_);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      self.open_.erase(connection);
      return;
    }
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info != nullptr) self.open_[connection] = {info->connect_fd, std::chrono::steady_clock::now(), false};
  }

 private:
  // `fd` is borrowed: the daemon closes it. `shut` keeps later sweeps from shutting down the same
  // connection again while it waits to be removed.
  struct Open {
    int fd;
    std::chrono::steady_clock::time_point since;
    bool shut;
  };

  void sweep(const std::stop_token& stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock sleep_lock(mutex);
    // The predicate is constantly false, so a wait ends after 200 ms or as soon as a stop is
    // requested, and stop_requested() decides whether to go on. The local mutex serves only the
    // wait; mutex_ stays free meanwhile, so notify is not held up by a sleeping sweeper.
    while (!wake.wait_for(sleep_lock, stop, std::chrono::milliseconds(200), [] { return false; }) &&
           !stop.stop_requested()) {
      // With a deadline of 3 s, a connection opened at 10.0 is kept at 12.9 (due is 9.9) and shut
      // down at 13.1 (due is 10.1). The steady clock keeps changes of the system time out of this.
      const auto due = std::chrono::steady_clock::now() - kRequestDeadline;
      // Held across the shutdown calls: a daemon thread reporting a closed connection waits in
      // notify, so the descriptor cannot be closed and reused under the sweep.
      const std::lock_guard lock(mutex_);
      for (auto& [connection, open] : open_) {
        if (open.shut || open.since > due) continue;
        ::shutdown(open.fd, SHUT_RDWR);  // the daemon sees the end and closes it
        open.shut = true;
      }
    }
  }

  std::mutex mutex_;
  std::unordered_map<MHD_Connection*, Open> open_;
  // Being last also makes it the first to be destroyed: its destructor requests the stop and joins
  // while the mutex and the table still exist.
  std::jthread sweeper_;  // last: started once the members above exist
};

std::string to_string(const ListenAddress& address) {
  return address.host.find(':') != std::string::npos ? fmt::format("[{}]:{}", address.host, address.port)
                                                     : fmt::format("{}:{}", address.host, address.port);
}

std::expected<ListenAddress, std::string> parse_listen_address(std::string_view text) {
  const std::string expected = "HOST:PORT, such as 127.0.0.1:9560 or [::1]:9560, with a port from 1 to 65535";
  ListenAddress address;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    // Refuses a missing bracket, an empty host "[]" and anything but a colon after the bracket. In
    // "[::1]:9560" the bracket is at 4, so the host is the 3 characters from 1 and the port starts
    // at 6. For "[::1]" the substr starts at the very end and yields an empty view, which is
    // refused too.
    if (close == std::string_view::npos || close == 1 || text.substr(close + 1, 1) != ":") {
      return std::unexpected(expected);
    }
    address.host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    // A second colon means an IPv6 address without brackets: in "::1:9560" nothing tells where the
    // host ends.
    if (colon == std::string_view::npos || colon == 0 || text.substr(0, colon).find(':') != std::string_view::npos) {
      return std::unexpected(expected);
    }
    address.host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars accepts neither a sign nor leading spaces here and stops at the first other
  // character, so "95x" fails the `end` test. 65536 still fits `value` and is caught by the range
  // test; a number too large for unsigned sets `ec`.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
    return std::unexpected(expected);
  }
  address.port = static_cast<std::uint16_t>(value);
  return address;
}

void MetricsEndpoint::DaemonStopper::operator()(MHD_Daemon* daemon) const { MHD_stop_daemon(daemon); }

std::expected<MetricsEndpoint, TarvoError> MetricsEndpoint::start(const ListenAddress& address,
                                                                 const metrics::Registry& registry) {
  auto socket = listen_on(address);
  if (!socket) return std::unexpected(std::move(socket.error()));
  // On the heap, because the daemon keeps this pointer: it must stay valid when the
  // MetricsEndpoint is moved.
  auto deadlines = std::make_unique<Deadlines>();
  // The options are C varargs, which convert nothing to the expected type: hence the size_t cast,
  // and the closing MHD_OPTION_END. The registry is passed by pointer and must outlive the
  // endpoint; answer makes it const again.
  MHD_Daemon* daemon = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL, 0, nullptr, nullptr, &answer,
      const_cast<metrics::Registry*>(&registry), MHD_OPTION_LISTEN_SOCKET, socket->fd, MHD_OPTION_THREAD_POOL_SIZE,
      kThreads, MHD_OPTION_CONNECTION_TIMEOUT, kIdleTimeout, MHD_OPTION_CONNECTION_LIMIT, kMaxConnections,
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, kMaxPerAddress, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      static_cast<size_t>(32 * 1024), MHD_OPTION_NOTIFY_CONNECTION, &Deadlines::notify, deadlines.get(),
      MHD_OPTION_END);
  if (daemon == nullptr) return listen_error(address, pelk::box(pelk::TextError("HttpServer", "libmicrohttpd did not start")));
  // The daemon closes the socket when it stops.
  socket->release();
  return MetricsEndpoint(std::move(deadlines), std::unique_ptr<MHD_Daemon, DaemonStopper>(daemon));
}

MetricsEndpoint::MetricsEndpoint(std::unique_ptr<Deadlines> deadlines, std::unique_ptr<MHD_Daemon, DaemonStopper> daemon)
    : deadlines_(std::move(deadlines)), daemon_(std::move(daemon)) {}

MetricsEndpoint::MetricsEndpoint(MetricsEndpoint&& other) noexcept
    : deadlines_(std::move(other.deadlines_)), daemon_(std::move(other.daemon_)) {}

// Defined here, where Deadlines is a complete type, as its unique_ptr needs in order to delete it.
MetricsEndpoint::~MetricsEndpoint() = default;

}  // namespace tarvo
