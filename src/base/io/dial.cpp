#include "base/io/dial.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "base/io/net.h"

namespace nv::base {
namespace {

using boost::system::error_code;

// Each dial as its two ends: the kernel may give one local port to dials of
// different targets, so the local end alone does not name a dial.
using DialEnds = std::pair<tcp::endpoint, tcp::endpoint>;  // local, remote

std::mutex own_dial_mu;
std::multiset<DialEnds>& OwnDials() {  // guarded by own_dial_mu
  static auto* dials = new std::multiset<DialEnds>();
  return *dials;
}

}  // namespace

void KeepAlive(tcp::socket& socket, std::chrono::steady_clock::duration idle) { KeepAlive(socket.native_handle(), idle); }

void KeepAlive(int fd, std::chrono::steady_clock::duration idle) {
  const int on = 1;
  const int first =
      static_cast<int>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(idle).count()));
  const int every = std::max(1, first / 6);
  const int probes = 6;
  const unsigned int unacked = static_cast<unsigned int>(first + every * probes) * 1000u;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &first, sizeof first);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &every, sizeof every);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacked, sizeof unacked);
}

tcp::endpoint NormaliseEndpoint(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return tcp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()), ep.port());
  return ep;
}

void RegisterOwnDial(const tcp::endpoint& local, const tcp::endpoint& remote) {
  std::lock_guard lock(own_dial_mu);
  OwnDials().insert({NormaliseEndpoint(local), NormaliseEndpoint(remote)});
}

void UnregisterOwnDial(const tcp::endpoint& local, const tcp::endpoint& remote) {
  std::lock_guard lock(own_dial_mu);
  auto& dials = OwnDials();
  auto it = dials.find({NormaliseEndpoint(local), NormaliseEndpoint(remote)});
  if (it != dials.end()) dials.erase(it);
}

bool IsOwnDial(const tcp::endpoint& peer, const tcp::endpoint& local) {
  std::lock_guard lock(own_dial_mu);
  return OwnDials().count({NormaliseEndpoint(peer), NormaliseEndpoint(local)}) > 0;
}

bool IsOwnDialSocket(const tcp::endpoint& peer, int fd) {
  if (fd < 0) return false;
  const tcp::endpoint from = NormaliseEndpoint(peer);
  {
    std::lock_guard lock(own_dial_mu);
    // The dials are ordered by their local end first, and the IPv4
    // any-address with port 0 comes before every other remote end.
    auto it = OwnDials().lower_bound({from, tcp::endpoint()});
    if (it == OwnDials().end() || it->first != from) return false;
  }
  tcp::endpoint local;
  socklen_t len = static_cast<socklen_t>(local.capacity());
  if (::getsockname(fd, local.data(), &len) != 0) return false;
  local.resize(len);
  return IsOwnDial(peer, local);
}

bool IsLoopbackPeer(const tcp::endpoint& peer) {
  const auto a = NormaliseEndpoint(peer).address();
  return (a.is_v4() && a.to_v4() == asio::ip::address_v4::loopback()) ||
         (a.is_v6() && a.to_v6() == asio::ip::address_v6::loopback());
}

bool IsLoopbackAdmin(const tcp::endpoint& peer, const tcp::endpoint& local) {
  return IsLoopbackPeer(peer) && !IsOwnDial(peer, local);
}

namespace {

// Starts a connect on a non-blocking socket and, when the handshake is
// already over by the time connect(2) returns (loopback: the peer's answer
// is handled before the call returns, just after it has said EINPROGRESS),
// learns so from a second connect(2), which answers 0 once the connection
// is up and the refusal once it is refused. No wait in the reactor then,
// nor the poll and SO_ERROR read that follow one. `pending` says that the
// handshake goes on: wait for writability, then read SO_ERROR.
error_code StartConnect(int fd, const tcp::endpoint& endpoint, bool& pending) {
  pending = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    int r;
    do {
      r = ::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size()));
    } while (r != 0 && errno == EINTR && attempt == 1);
    if (r == 0 || (attempt == 1 && errno == EISCONN)) return {};
    if (errno != EINPROGRESS && errno != EALREADY && errno != EINTR) {
      return error_code(errno, asio::error::get_system_category());
    }
  }
  pending = true;
  return {};
}

// The outcome of a handshake that was waited for.
error_code ConnectResult(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  return err == 0 ? error_code() : error_code(err, asio::error::get_system_category());
}

}  // namespace

awaitable<Result<DialedSocket>> Dial(asio::any_io_executor ex, std::string host, uint16_t port,
                                     DialOptions options) {
  const std::string where = "dial tcp " + host + ":" + std::to_string(port) + ": ";
  // One deadline bounds resolve and connect together; it closes what is
  // pending. It is set at the first wait: a literal address whose connect
  // is over at once (loopback) never waits and needs none. The socket (and
  // a resolver) are shared with its expiry, which may run after this frame
  // is gone.
  auto socket = std::make_shared<tcp::socket>(ex);
  std::shared_ptr<tcp::resolver> resolver;
  std::shared_ptr<bool> expired;
  std::optional<Deadline> limit;
  auto arm = [&] {
    if (limit) return;
    if (options.on_wait) std::exchange(options.on_wait, nullptr)();
    expired = std::make_shared<bool>(false);
    limit.emplace(ex, options.timeout, [resolver, socket, expired] {
      *expired = true;
      if (resolver) resolver->cancel();
      error_code ignored;
      socket->close(ignored);
    });
  };

  error_code ec;
  // An address literal is its own endpoint: asking the resolver, whose
  // lookups run on a thread of their own, would cost two hand-offs per dial.
  std::vector<tcp::endpoint> endpoints;
  const asio::ip::address literal = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, port);
  } else {
    ec = {};
    resolver = std::make_shared<tcp::resolver>(ex);
    arm();
    auto results =
        co_await resolver->async_resolve(host, std::to_string(port), asio::redirect_error(use_awaitable, ec));
    if (*expired) co_return Status::Fail(where + "i/o timeout");
    if (ec) co_return Status::Fail(where + ec.message());
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  error_code last = asio::error::host_not_found;
  tcp::endpoint remote;  // the endpoint that answered: what getpeername(2) would say
  for (const tcp::endpoint& endpoint : endpoints) {
    if (socket->is_open()) socket->close(ec);
    const auto protocol = endpoint.protocol();
    socket->open(protocol, ec);
    // Non-blocking from the start, as asio would make it at its first
    // operation anyway; TCP_NODELAY before the handshake, so the first
    // bytes already go without delay.
    if (!ec) socket->native_non_blocking(true, ec);
    if (!ec && options.no_delay) {
      error_code ignored;  // a socket without it still works
      socket->set_option(tcp::no_delay(true), ignored);
    }
    if (!ec && options.reuse_local) {
      socket->set_option(asio::socket_base::reuse_address(true), ec);
      using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
      if (!ec) socket->set_option(ReusePort(true), ec);
    }
    if (!ec && (options.local_port != 0 || options.reuse_local)) {
      auto any = protocol == tcp::v4() ? asio::ip::address(asio::ip::address_v4::any())
                                       : asio::ip::address(asio::ip::address_v6::any());
      socket->bind(tcp::endpoint(any, options.local_port), ec);
    }
    if (ec) {
      last = ec;
      continue;
    }
    bool pending = false;
    ec = StartConnect(socket->native_handle(), endpoint, pending);
    if (!ec && pending) {
      arm();
      co_await socket->async_wait(tcp::socket::wait_write, asio::redirect_error(use_awaitable, ec));
      if (*expired) co_return Status::Fail(where + "i/o timeout");
      if (!ec) ec = ConnectResult(socket->native_handle());
    }
    if (!ec) {
      last = {};
      remote = endpoint;
      break;
    }
    last = ec;
  }
  if (last) co_return Status::Fail(where + last.message());

  tcp::endpoint local = socket->local_endpoint(ec);
  if (ec) co_return Status::Fail(where + ec.message());
  if (options.keep_alive) socket->set_option(asio::socket_base::keep_alive(true), ec);
  DialedSocket out{std::move(*socket), OwnDialGuard(local, remote), remote};
  co_return out;
}

}  // namespace nv::base
