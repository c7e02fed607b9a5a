// The one HTTP server of the system (console, WebDAV, relay directory):
// HTTP/1.x over plain TCP or TLS on one code path, any method name,
// Expect: 100-continue, streamed request and response bodies, bounded headers,
// SO_REUSEADDR, idle deadlines. Each request's handler runs on a worker pool
// as a plain synchronous function (see request.h); the sockets stay on the
// connection's strand. Start() and Stop() may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/asio.hpp"
#include "base/dial.h"
#include "base/http/request.h"
#include "base/status.h"
#include "base/task_group.h"

namespace nv::base::http {

using Handler = std::function<void(Request&, Response&)>;

struct ServerOptions {
  std::string address = "0.0.0.0";  // "0.0.0.0" or "::" listen on every interface
  uint16_t port = 0;                 // 0: a free port (port() tells which)
  std::shared_ptr<asio::ssl::context> tls;  // null: plain HTTP
  size_t header_limit = 64 << 10;           // request line + headers, 64 KiB (browsers with big cookies)
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);   // per read or write
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(30);
  asio::thread_pool* pool = nullptr;  // null: base::HandlerPool()
  // Called with the text of an exception that escaped a handler (the request
  // was answered 500 or its connection closed). Default: ReportUnexpected.
  std::function<void(std::string_view)> on_handler_exception;
};

class Server {
 public:
  Server(asio::io_context& ioc, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens at once, then accepts in the background. Fails with
  // {1, "listen tcp <addr>:<port>: <system error>"} (a busy port, a bad address).
  Status Start(const ServerOptions& options);
  uint16_t port() const { return port_; }
  // Closes the listener and every connection and waits for their tasks
  // (handlers running on the pool finish first). Never from a handler.
  awaitable<void> Stop();
  void StopBlocking();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

// A TLS server context from PEM files (certificate chain, private key).
// Fails with {1, "open <file>: <reason>"} or the TLS library's text.
Result<std::shared_ptr<asio::ssl::context>> MakeServerTlsContext(const std::string& cert_file,
                                                                 const std::string& key_file);

// The own-dial registry lives with the dial helper (base/dial.h).
using nv::base::IsOwnDial;
using nv::base::OwnDialGuard;
using nv::base::RegisterOwnDial;
using nv::base::UnregisterOwnDial;

}  // namespace nv::base::http
