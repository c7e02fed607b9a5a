// webdav_harness ROOT PORT: one account whose single root is ROOT, no
// authentication, on 127.0.0.1:PORT (0 picks a port; the port is printed),
// served by the system's HTTP layer. Runs until it is killed.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/http/server.h"
#include "base/io/runtime.h"
#include "davserver/webdav/webdav.h"
#include "platform/drive.h"

// Exits with 2 for bad arguments or a missing root and with 1 when the server cannot start.
// Otherwise it does not return.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: webdav_harness ROOT PORT\n");
    return 2;
  }
  char real[PATH_MAX];
  if (!::realpath(argv[1], real)) {
    std::fprintf(stderr, "root %s not found\n", argv[1]);
    return 2;
  }
  // Falls back to the native path when there is no Windows form. The length test leaves the slash
  // of a drive root such as "D:/" in place.
  std::string root = nv::platform::FromNative(real).value_or(real);
  if (root.size() > 3 && root.back() == '/') root.pop_back();
  auto handler = std::make_shared<webdav::Handler>();
  handler->Prefix = "/";
  handler->FileSystem = std::make_shared<webdav::Dir>(root);
  handler->LockSystem = webdav::NewMemLS();
  if (std::getenv("NV_DAV_LOG")) {
    handler->Logger = [](const nv::base::http::Request& r, const webdav::Error& err) {
      std::fprintf(stderr, "%s %s: %s\n", std::string(r.method()).c_str(), r.path().c_str(),
                   err ? err.text().c_str() : "ok");
    };
  }
  namespace http = nv::base::http;
  // The lambda holds a shared pointer, so the handler lives as long as the server may call it.
  http::Server server(nv::base::IoContext(), [handler](http::Request& req, http::Response& res) {
    handler->ServeHTTP(req, res);
  });
  http::ServerOptions opt;
  opt.address = "127.0.0.1";
  opt.port = static_cast<uint16_t>(std::atoi(argv[2]));
  if (nv::base::Status st = server.Start(opt); !st.ok()) {
    std::fprintf(stderr, "%s\n", st.text.c_str());
    return 1;
  }
  // Started after the server is listening, so the error return above happens before these threads
  // exist.
  nv::base::StartIoThreads();
  std::printf("listening on 127.0.0.1:%u\n", server.port());
  // Output to a pipe is buffered, so without the flush a program waiting to read the port would
  // not see it.
  std::fflush(stdout);
  // pause returns once a signal has been handled, hence the loop.
  for (;;) ::pause();
}
