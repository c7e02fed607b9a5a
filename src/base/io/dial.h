// The one way this process opens an outbound TCP connection: the tunnel
// client's work connections, the proxies, P2P, relay and sync clients. Every
// connection dialled here is recorded by its local endpoint in the own-dial
// registry for as long as the returned socket lives, so a server of this
// process that sees it as a peer knows it was relayed and never treats it as
// a user sitting at the machine (the loopback login).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "base/core/status.h"
#include "base/io/asio.hpp"

namespace nv::base {

// The registry itself, of each dial's two ends. Thread-safe. IPv4-mapped
// IPv6 endpoints count as IPv4.
void RegisterOwnDial(const tcp::endpoint& local, const tcp::endpoint& remote);
void UnregisterOwnDial(const tcp::endpoint& local, const tcp::endpoint& remote);
// A connection accepted from `peer` at this process's `local` end is one of
// its own dials.
bool IsOwnDial(const tcp::endpoint& peer, const tcp::endpoint& local);
// The same address with an IPv4-mapped IPv6 address turned into IPv4.
tcp::endpoint NormaliseEndpoint(const tcp::endpoint& ep);
// The same for a connection accepted on `fd` (none: -1) from `peer`. The
// socket's local end, a system call, is looked up only when some dial of
// this process left from `peer`'s very address and port: for any other
// peer the answer is known without it.
bool IsOwnDialSocket(const tcp::endpoint& peer, int fd);
// A socket peer of 127.0.0.1 or ::1 that this process did not dial: a user
// sitting at the machine (the loopback login).
bool IsLoopbackAdmin(const tcp::endpoint& peer, const tcp::endpoint& local);
// A peer of 127.0.0.1 or ::1, dialled by this process or not.
bool IsLoopbackPeer(const tcp::endpoint& peer);

// Registers a dial's ends for the guard's lifetime.
class OwnDialGuard {
 public:
  OwnDialGuard() = default;
  OwnDialGuard(const tcp::endpoint& local, const tcp::endpoint& remote)
      : local_(local), remote_(remote), active_(true) {
    RegisterOwnDial(local, remote);
  }
  OwnDialGuard(OwnDialGuard&& o) noexcept
      : local_(o.local_), remote_(o.remote_), active_(std::exchange(o.active_, false)) {}
  OwnDialGuard& operator=(OwnDialGuard&& o) noexcept {
    if (this != &o) {
      if (active_) UnregisterOwnDial(local_, remote_);
      local_ = o.local_;
      remote_ = o.remote_;
      active_ = std::exchange(o.active_, false);
    }
    return *this;
  }
  ~OwnDialGuard() {
    if (active_) UnregisterOwnDial(local_, remote_);
  }

 private:
  tcp::endpoint local_, remote_;
  bool active_ = false;
};

// A connected socket whose local endpoint stays registered while it lives.
// Move it around freely; close or destroy it when the relay ends.
struct DialedSocket {
  tcp::socket socket;
  OwnDialGuard guard;
  tcp::endpoint remote;  // the end it is connected to
};

struct DialOptions {
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(10);  // resolve + connect
  bool no_delay = true;                                                   // TCP_NODELAY
  bool keep_alive = false;                                                // SO_KEEPALIVE
  // Binds the socket to this local port on every local address first (0: the
  // system picks). With reuse_local, SO_REUSEADDR and SO_REUSEPORT let several
  // sockets share it: P2P hole punching dials its peer from the very port
  // whose mapping the rendezvous server saw.
  uint16_t local_port = 0;
  bool reuse_local = false;
  // Runs once, on the dial's coroutine, just before the dial first waits (a
  // name to resolve, a handshake not over when connect(2) returns); never
  // for a dial that needs no wait. A caller with a second dial to make
  // starts it from here, so the two overlap only when one has to wait.
  std::function<void()> on_wait;
};

// TCP keep-alive on a connected socket: the first probe after `idle`
// without traffic, then one every sixth of it; six unanswered probes, or
// data left unacknowledged for as long, end the connection (its reads and
// writes fail with a time-out). Whole seconds, at least one. A peer that
// vanished without a word (its router rebooted, its NAT forgot the
// connection) is noticed within about twice `idle`. Failures leave the socket
// as it was: keep-alive is a safeguard, not a need.
void KeepAlive(tcp::socket& socket, std::chrono::steady_clock::duration idle);
// The same on any TCP socket's descriptor; on a listening socket every
// socket it accepts has it from the start.
void KeepAlive(int fd, std::chrono::steady_clock::duration idle);

// Resolves `host` (a name, an IPv4 or an IPv6 literal) and connects to the
// first endpoint that answers within the time-out. Runs on the caller's
// executor (its strand); never blocks a thread. Fails with
// {1, "dial tcp <host>:<port>: <reason>"} ("i/o timeout" past the deadline).
awaitable<Result<DialedSocket>> Dial(asio::any_io_executor ex, std::string host, uint16_t port,
                                     DialOptions options = {});

}  // namespace nv::base
