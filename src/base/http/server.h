// The one HTTP server of the system (console, WebDAV, relay directory):
// HTTP/1.x over plain TCP or TLS on one code path, any method name,
// Expect: 100-continue, bounded headers, SO_REUSEADDR. Each request's handler
// runs once on a worker pool as a plain synchronous function (see request.h)
// and never waits on the client: the connection's coroutine reads small
// bodies before it, writes file answers after it and hands streamed bodies
// to it piece by piece. A slow or stalled client costs a socket and a
// buffer: a request head must be complete within seconds, transfers slower
// than a minimum rate after a grace period are dropped, each client address
// has a cap of open connections and of requests in progress, the server a
// cap of open connections with room kept above it for the loopback
// administrator (the admission of base/io/admission.h, where connections that
// wait for a request give way under pressure), and the bodies held in
// memory by every server of the process share one budget, by sender.
// Start() and Stop() may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/core/status.h"
#include "base/http/request.h"
#include "base/io/asio.hpp"
#include "base/io/dial.h"
#include "base/io/task_group.h"
#include "base/io/thread_pool.h"

namespace nv::base::http {

using Handler = std::function<void(Request&, Response&)>;

// Who sends a request's body, as ServerOptions::sender tells it.
enum class Sender { kKnown, kStranger, kRefused };

// The build's defaults of the limits below (CMake cache variables
// NV_HTTP_MIN_RATE, NV_HTTP_RATE_GRACE_MS, NV_HTTP_MAX_CONNECTIONS,
// NV_HTTP_MAX_CLIENT_REQUESTS, NV_HTTP_BODY_IN_MEMORY,
// NV_HTTP_MAX_CLIENT_CONNECTIONS, NV_HTTP_LOOPBACK_RESERVE,
// NV_HTTP_HEAD_TIMEOUT_MS, NV_HTTP_BODY_BUDGET, NV_HTTP_HELD_BODY_MIN_RATE).
struct ServerDefaults {
  uint64_t min_rate;
  std::chrono::milliseconds rate_grace;
  size_t max_connections;
  size_t max_client_requests;
  size_t body_in_memory;
  size_t max_client_connections;
  size_t loopback_reserve;
  std::chrono::milliseconds head_timeout;
  uint64_t body_budget;
  uint64_t held_body_min_rate;
};
const ServerDefaults& BuildDefaults();

// Bytes of request bodies that every server of the process holds in memory
// now; at most BuildDefaults().body_budget. Any thread.
uint64_t HeldBodyBytes();

struct ServerOptions {
  std::string address = "0.0.0.0";  // "0.0.0.0" or "::" listen on every interface
  uint16_t port = 0;                 // 0: a free port (port() tells which)
  std::shared_ptr<asio::ssl::context> tls;  // null: plain HTTP
  size_t header_limit = 64 << 10;           // request line + headers, 64 KiB (browsers with big cookies)
  // A kept-alive connection waiting for its next request, and any single
  // read or write that makes no progress at all.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(30);
  // A request head, a request body or an answer that moves slower than
  // min_rate (bytes per second, averaged over the time spent waiting on the
  // client) once `rate_grace` has passed drops its connection. 0: no rule.
  uint64_t min_rate = BuildDefaults().min_rate;
  std::chrono::milliseconds rate_grace = BuildDefaults().rate_grace;
  // A request head, the TLS handshake of a new connection included, must be
  // complete this long after the connection opened or after the first byte
  // of a later request on it; silent and trickling clients are dropped.
  std::chrono::milliseconds head_timeout = BuildDefaults().head_timeout;
  // The bounds of base/io/admission.h. Open connections; past it only the
  // loopback administrator (a socket peer of 127.0.0.1 or ::1 that this
  // process did not dial) is still taken, up to `loopback_reserve` more, and
  // past that accepting waits until one closes or waits for its next
  // request. From 7/8 of it each new connection closes the longest-waiting
  // one of the address holding the most, and the keep-alive shrinks.
  size_t max_connections = BuildDefaults().max_connections;
  size_t loopback_reserve = BuildDefaults().loopback_reserve;
  // Open connections per client address; one past it closes the address's
  // longest-waiting connection, or is closed at once when none waits.
  // Connections that this process dialled itself (its proxies and tunnels,
  // bounded by their own listeners) count only towards max_connections.
  size_t max_client_connections = BuildDefaults().max_client_connections;
  // The console's listener: it may use the descriptors kept for it, so
  // that it answers whatever the other listeners' peers hold.
  bool console = false;
  // Requests in progress per client address; past it the answer is 429.
  size_t max_client_requests = BuildDefaults().max_client_requests;
  // Bodies of a declared length up to this are read before the handler
  // runs (Request::Body, PostForm); larger or longer chunked ones stream
  // (Request::ReceiveBody, SpoolBody). A body that would take the process
  // past its budget of held bodies is answered 503 and its connection closed.
  size_t body_in_memory = BuildDefaults().body_in_memory;
  // A body read before its handler (held in memory) that moves slower than
  // this once `rate_grace` has passed drops its connection (with min_rate
  // above 0 only).
  uint64_t held_body_min_rate = BuildDefaults().held_body_min_rate;
  // Asked once a request's head is in, before any byte of its body is read:
  // who sends it. kRefused (a route that needs a login, asked without a
  // valid session): the body is not held, the handler runs at once (and
  // answers its refusal), and past the answer a small rest of the body is
  // skipped, a larger one closes the connection.
  // kStranger (no session): the body counts in the strangers' shares of the
  // budget, 1/8 per address and 1/2 for all of them (of which 1/16 is kept
  // for bodies up to 64 KiB), where any other address has 1/4. Null: every
  // sender is known.
  std::function<Sender(Request&)> sender;
  FormLimits form = DefaultFormLimits();
  ThreadPool* pool = nullptr;  // null: base::HandlerPool()
  // Tells whether a request's handler only computes (no disk, no waiting,
  // no lock held for long): such a handler runs on the connection's own
  // thread, without the trip to the pool and back. Null: none does.
  std::function<bool(const Request&)> quick;
  // Called with the text of an exception that escaped a handler (the request
  // was answered 500 or its connection closed). Default: ReportUnexpected.
  std::function<void(std::string_view)> on_handler_exception;
  // Lines for the program log: the connection caps reached, accept failures.
  // Default: standard error.
  std::function<void(std::string_view)> on_notice;
};

class Server {
 public:
  // The listener runs on `ioc`; given base::IoContext(), the connections
  // take the network threads' contexts in turn (base::NextIoContext()).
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

  // Open connections and connections dropped by the rate rule so far.
  size_t connections() const;
  uint64_t dropped_slow() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

// A TLS server context from PEM files (certificate chain, private key).
// Fails with {1, "open <file>: <reason>"} or the TLS library's text.
Result<std::shared_ptr<asio::ssl::context>> MakeServerTlsContext(const std::string& cert_file,
                                                                 const std::string& key_file);

// The own-dial registry lives with the dial helper (base/io/dial.h).
using nv::base::IsOwnDial;
using nv::base::OwnDialGuard;
using nv::base::RegisterOwnDial;
using nv::base::UnregisterOwnDial;

}  // namespace nv::base::http
