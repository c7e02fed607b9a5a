// The node's own relay directory service: the HTTP API under "/api/v1" on the
// directory port (plain HTTP), its token check and cross-origin answers, the
// service's start and stop, the expiry loop, and the start at program start.
//
// API answers (JSON, keys sorted; HTTP 200 unless said):
//   missing "token" (form body first, else query): 401 {1, "Token required"};
//   a token other than the configured one: {1, "Invalid Token"};
//   a path or method no route serves: 404 {404, "404, page not exists!"}, no token needed.
// Each route's checks and answers are those of the registry (registry.h) after
// the field checks in the handlers below; values longer than the bounds here
// are refused with field + " is too long(max " + bound + ")".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/status.h"
#include "base/http/router.h"
#include "base/http/server.h"
#include "base/io/asio.hpp"
#include "base/io/task_group.h"
#include "core/nvInit/services.h"
#include "relay/brServer/registry.h"

namespace brServer {

namespace http = nv::base::http;

// Bounds of request values, in bytes (the token is 5 to 15 by rule).
inline constexpr size_t kMaxNameBytes = 64;        // name, pn, sn
inline constexpr size_t kMaxKeyBytes = 64;         // keys, ks
inline constexpr size_t kMaxAddrBytes = 255;       // ipAddr: a host name or an address
inline constexpr size_t kMaxSecondTokenBytes = 64;  // secondToken (the client sends 32 hex digits)
inline constexpr size_t kMaxRemarkBytes = 255;     // remark
inline constexpr size_t kMaxHostInfoBytes = 64;    // platform, os, kernelArch

inline constexpr auto kExpiryPeriod = std::chrono::seconds(10);  // one expiry scan every 10 s
inline constexpr int64_t kDefaultPort = 9900;

// The directory token that requests must carry, read anew for every request.
using TokenSource = std::function<std::string()>;
// BRServer.token of the live configuration (under the configuration lock).
std::string ConfiguredToken();

// The list answer: {"data": rows or null, "errCode": 0, "errMsg": "success",
// "tips": ""}, each row's keys in the order of RetDataList. The source sends
// the view's texts as they are shared (no copy); the body is the same bytes
// in one text.
std::shared_ptr<http::BodySource> ListReplySource(const ListView& view);
std::string ListReplyBody(const ListView& view);

// The request target as the access log writes it: the values of "token",
// "ks" and "keys" in the query shown as "***".
std::string LogTarget(std::string_view target);

// A new router with the six API routes behind the token check, and the
// not-found answer for everything else.
http::Router InitRouter(Registry& registry, TokenSource token);
// The request handler around `router` (base::http::Frame): access log on
// standard output through the program's output queue (with LogTarget),
// recovery (HTTP 500, empty body), cross-origin answers (preflights answered
// here).
http::Handler ApiHandler(std::shared_ptr<const http::Router> router);

// The directory service as the console and the start-up see it. The expiry
// loop is separate from the HTTP server: it runs for the life of the process
// whether or not the server serves, and stopping the server keeps the
// registry. Every method may be called from any thread except where noted.
class BrServerService final : public nvInit::Service {
 public:
  BrServerService(asio::io_context& ioc, std::shared_ptr<Registry> registry, TokenSource token = ConfiguredToken);
  ~BrServerService() override;  // stops server and loop; not from a network thread

  std::string_view Name() const override { return "brServer"; }
  // Serves on the configured port (a running server is stopped first).
  base::Status Start() override;
  void Stop() override { StopBrServer(); }
  bool Running() const override { return running_.load(); }  // gBrServerRunning
  std::string StatusText() const override;

  // Binds every local address at `port` at once and serves; Ok at once when
  // the server runs already. A failed bind logs "listen failed: <text>" and
  // answers {1, <text>}; the service then stays stopped.
  base::Status StartBrServer(int64_t port);
  // Closes the listener and every connection and waits for their requests;
  // true when the service is stopped afterwards. Blocks: not from a network thread.
  bool StopBrServer();
  // The port the server is bound to, 0 while stopped.
  uint16_t port() const;

  // Starts an expiry loop of this service's own (once; later calls do nothing):
  // a scan every `period` (tests; the process runs ExpiryService's).
  void StartHBProcess(std::chrono::milliseconds period = kExpiryPeriod);
  // Ends the loop and waits for it (tests, the destructor).
  void StopHBProcess();

  Registry& registry() { return *registry_; }

 private:
  asio::io_context& ioc_;
  std::shared_ptr<Registry> registry_;
  TokenSource token_;
  std::atomic<bool> running_{false};
  mutable std::mutex srv_mu_;          // guards srv_ and is held only to set or take it
  std::unique_ptr<http::Server> srv_;  // BrServerSrv
  std::mutex start_mu_;  // one start or stop at a time
  std::mutex hb_mu_;
  bool hb_started_ = false;           // guarded by hb_mu_
  nv::base::TaskGroup hb_tasks_;
};

// The process's directory service and registry, made on first use.
std::shared_ptr<BrServerService> Instance();

// The directory port in the configuration and how the start-up settles it:
// outside 1-65535 it becomes 9900 ("port <n> Invalid， set 9900 "); a port
// in use moves to the next free one above ("Try webPort <n>" for each; past
// 65535 the process ends with status 1). A changed port is saved.
nvInit::PortRule BrServerPortRule();
// How the start-up starts the directory: with its switch on, the port
// settled, in the background (off the network threads).
nvInit::BootRule BrServerBootRule();

// The expiry loop of Instance()'s registry as a service of its own
// ("brExpiry", a scan every kExpiryPeriod): it runs whether or not the
// directory serves, from the start-up on.
std::shared_ptr<nvInit::Service> ExpiryService();

}  // namespace brServer
