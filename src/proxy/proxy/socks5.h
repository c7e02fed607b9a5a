// The SOCKS5 proxy (RFC 1928, CONNECT only) with the user-name and password
// method of RFC 1929 when both are configured. Every connection runs on a
// strand of its own: the greeting, the sub-negotiation and the request each
// under a deadline, the target dialled through base::Dial (so this process's
// own servers know the connection as relayed), then the byte relay under an
// idle deadline. A request that cannot be served (a command other than
// CONNECT, an address type other than IPv4 and host names, a target that
// cannot be dialled) gets no failure reply: the connection closes.
// Start/StopAccepting/StopAll may be called from any thread
// except a network thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/core/status.h"
#include "proxy/proxy/listener.h"

namespace proxy {

inline constexpr uint8_t kSocksVersion = 5;
inline constexpr uint8_t kAuthVersion = 1;
inline constexpr uint8_t kMethodNone = 0x00;
inline constexpr uint8_t kMethodUserPass = 0x02;
inline constexpr uint8_t kMethodRefused = 0xFF;

struct ProxyTimeouts {
  // A new connection's whole handshake (SOCKS5: greeting, password and
  // request) or its first request head (HTTP), however it trickles.
  std::chrono::steady_clock::duration head = std::chrono::seconds(10);
  std::chrono::steady_clock::duration step = std::chrono::seconds(30);   // each handshake read or write
  std::chrono::steady_clock::duration dial = std::chrono::seconds(60);   // resolve and connect the target
  std::chrono::steady_clock::duration idle = std::chrono::seconds(NV_PROXY_IDLE_SECONDS);  // both relay directions silent
};

struct Socks5Options {
  std::string address = "0.0.0.0";
  uint16_t port = 0;
  // Both non-empty: clients must choose the user-name and password method.
  std::string username;
  std::string password;
  ProxyTimeouts timeouts;
};

class Socks5Server {
 public:
  // Binds at once; a busy port or a bad address answers
  // {1, "listen tcp <addr>:<port>: <reason>"}. A running server stops accepting
  // first; its connections run on.
  base::Status Start(const Socks5Options& options);
  void StopAccepting() { listener_.StopAccepting(); }
  void StopAll() { listener_.StopAll(); }
  bool accepting() const { return listener_.accepting(); }
  uint16_t port() const { return listener_.port(); }
  int sessions() const { return listener_.sessions(); }

 private:
  Listener listener_;
};

}  // namespace proxy
