// The HTTP proxy: plain HTTP on its socket, CONNECT as a raw tunnel, every
// other method (to an http or https URL) forwarded by this process itself
// with one round trip, over TLS with the target's certificate checked for
// https, both bodies streamed piece by piece in their own framing (sized or chunked), and
// Basic proxy credentials when both a user name and a password are set. The
// console calls it the "https proxy". Every connection runs on a strand of
// its own; targets are dialled through base::Dial, so this process's own
// servers know such a connection as relayed. Start/StopAccepting/StopAll may
// be called from any thread except a network thread; SetCredentials from any.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/core/status.h"
#include "proxy/proxy/listener.h"
#include "proxy/proxy/socks5.h"

namespace proxy {

struct HttpProxyOptions {
  std::string address = "0.0.0.0";
  uint16_t port = 0;
  size_t header_limit = 64 << 10;  // request line and headers, also of the target's answer
  ProxyTimeouts timeouts;          // step: the first request line; idle: bodies, tunnels, waits between requests
  // Checks the certificates of https targets; null: the system's trusted roots.
  std::shared_ptr<asio::ssl::context> tls_client;
};

// "Basic " and the padded standard Base64 of "user:password".
std::string ProxyAuthHeader(std::string_view username, std::string_view password);

class HttpProxyServer {
 public:
  HttpProxyServer();
  // Binds at once; fails with {1, "listen tcp <addr>:<port>: <reason>"}. A
  // running server stops accepting first; its connections run on.
  base::Status Start(const HttpProxyOptions& options);
  // Both non-empty: every request must carry the matching Proxy-Authorization
  // value; otherwise none is asked. Requests already running keep the pair
  // they began with; the next one sees the new pair whole.
  void SetCredentials(const std::string& username, const std::string& password);
  void StopAccepting() { listener_.StopAccepting(); }
  void StopAll() { listener_.StopAll(); }
  bool accepting() const { return listener_.accepting(); }
  uint16_t port() const { return listener_.port(); }
  int sessions() const { return listener_.sessions(); }

  struct Credentials {
    bool on = false;
    std::string header;
  };
  struct Shared {
    std::mutex mu;
    std::shared_ptr<const Credentials> creds = std::make_shared<Credentials>();  // guarded by mu
    std::shared_ptr<const Credentials> Get() {
      std::lock_guard lock(mu);
      return creds;
    }
  };

 private:
  std::shared_ptr<Shared> shared_;
  Listener listener_;
};

}  // namespace proxy
