// The console's web server: the router with its middleware (access log,
// recovery, cross-origin headers, session), the templates and static files,
// the port settlement and serving over http or https.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/core/status.h"
#include "base/http/router.h"
#include "base/http/server.h"
#include "core/nvInit/services.h"

namespace web {

namespace http = nv::base::http;

// Binds every console route to its handler. The program supplies it, since
// only the program knows every subsystem.
using RouteTable = void (*)(http::Router& router);

// The request handler of the console around `router`: access log, recovery
// (HTTP 500, empty body), cross-origin answers, the refusal of requests that
// change state from a page of another origin ({"errCode": 1, "errMsg":
// "cross-origin request refused"}, nothing runs), then the router.
http::Handler ConsoleHandler(const http::Router& router);

// Session store, templates (compiled-in, or the disk override when
// <exe>/static/images is a folder), static and favicon routes, the route
// table `routes` and the no-route reply. A template that does not parse
// fails.
nv::base::Status BuildRouter(http::Router& router, RouteTable routes);

// The console server as a service, registered as "console". The router is
// built once, by the first BuildOnce or Start, and only read afterwards.
// Start serves the configured port and protocol (webPort, webProtocol) at
// once: on every interface, IPv6 as well where the host has it (IPv4
// clients then arrive as mapped addresses), else IPv4 alone. Stop closes the
// listener and every connection and waits for the handlers; never call it
// from a console handler.
class ConsoleService : public nvInit::Service {
 public:
  explicit ConsoleService(RouteTable routes) : routes_(routes) {}
  std::string_view Name() const override { return "console"; }
  nv::base::Status Start() override;
  void Stop() override;
  bool Running() const override;
  // "http :8866" or "https :8866" while running.
  std::string StatusText() const override;

  nv::base::Status BuildOnce();
  // The bound port while running, else 0.
  uint16_t port() const;

 private:
  RouteTable routes_;
  std::mutex start_mu_;  // one Start or Stop at a time
  mutable std::mutex mu_;
  std::unique_ptr<http::Router> router_;   // guarded by mu_; set once
  nv::base::Status built_;                 // guarded by mu_
  std::unique_ptr<http::Server> server_;   // guarded by mu_
  std::string protocol_;                   // guarded by mu_
};

// The console's start-up: builds the router (a template that does not parse
// ends the process with status 1), settles the port (an invalid port becomes
// 8866; a taken one is searched upward on a first run, else the process ends
// with status 1), stores it in gCurWebPort and starts `console`. A
// failed start writes the user-log entry, waits a second and ends the
// process with status 0. Returns once the console serves.
void StartWebServer(ConsoleService& console);

}  // namespace web
