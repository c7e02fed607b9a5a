// Serves a WebDAV handler over plain HTTP/1.1 with Beast, one thread per
// connection, for the test program and the benchmarks. It stands where the
// service's HTTP server will stand: the handler sees only the seam of
// davserver/webdav/http.h.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "davserver/webdav/http.h"

namespace davtest {

using ServeFn = std::function<void(webdav::ResponseWriter&, webdav::Request&)>;

// Listens on 127.0.0.1:port (0 picks one) and serves until the process ends;
// `onListening` gets the bound port once the socket accepts.
int RunServer(uint16_t port, const ServeFn& serve, const std::function<void(uint16_t)>& onListening);

}  // namespace davtest
