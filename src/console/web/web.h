// The console's web server: the router with its middleware (access log,
// recovery, cross-origin headers, session), the templates and static files,
// the port settlement and serving over http or https.
#pragma once

#include <string>

#include "base/http/router.h"
#include "base/status.h"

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

// Builds the router, settles the port (an invalid port becomes 8866; a taken
// one is searched upward on a first run, else the process ends with status
// 1), stores it in gCurWebPort and serves; never comes back. Run it on a
// thread of its own.
[[noreturn]] void StartWebServer(RouteTable routes);

}  // namespace web
