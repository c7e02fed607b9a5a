// Where a console request comes from, as a browser tells it. A page of
// another origin may make the browser send requests to the console (forms,
// images, fetch); those must neither ride on the loopback login nor change
// anything. Scripts and curl send none of these headers and pass. Pure
// functions of the request; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/http/request.h"

namespace web {

namespace http = nv::base::http;

// An origin: the scheme ("http" or "https"), the host name and the port (the
// scheme's default port when none is named). The console's own origins are
// both schemes followed by the request's Host header, whatever the
// connection's scheme.
struct Origin {
  std::string scheme;
  std::string host;  // lower case; an IPv6 address keeps its brackets
  int port = 0;
  bool operator==(const Origin&) const = default;
};

// Parses "scheme://host[:port]" and the origin part of a URL (what stands
// before its path, query or fragment); nullopt for anything else ("null"
// included). Only http and https have origins here.
std::optional<Origin> ParseOrigin(std::string_view url);

// True when the request names another origin than its own: an "Origin"
// header (also "null"), or a "Referer" of another origin (neither
// "http://" nor "https://" followed by the Host), or
// "Sec-Fetch-Site" "cross-site" or "same-site" (another port of the same
// host is another origin). A request without any of them is not.
bool FromOtherOrigin(const http::Request& req);

// True when the Host header names this machine: a loopback address,
// "localhost", or an address of one of its interfaces (with any port). A
// page that a foreign name resolved to this machine (DNS rebinding) names
// its own host; so does a request without a Host header (false).
bool HostNamesThisMachine(const http::Request& req);

// Every method but GET, HEAD and OPTIONS may change something.
bool ChangesState(std::string_view method);

}  // namespace web
