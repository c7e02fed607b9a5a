// webdav_harness ROOT PORT: one account whose single root is ROOT, no
// authentication, on 127.0.0.1:PORT (0 picks a port; the port is printed).
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "beast_adapter.h"
#include "davserver/webdav/webdav.h"
#include "platform/drive.h"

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
  std::string root = nv::platform::FromNative(real).value_or(real);
  if (root.size() > 3 && root.back() == '/') root.pop_back();
  auto handler = std::make_shared<webdav::Handler>();
  handler->Prefix = "/";
  handler->FileSystem = std::make_shared<webdav::Dir>(root);
  handler->LockSystem = webdav::NewMemLS();
  if (std::getenv("NV_DAV_LOG")) {
    handler->Logger = [](const webdav::Request& r, const webdav::Error& err) {
      std::fprintf(stderr, "%s %s: %s\n", r.method.c_str(), r.path.c_str(), err ? err.text().c_str() : "ok");
    };
  }
  auto serve = [handler](webdav::ResponseWriter& w, webdav::Request& r) { handler->ServeHTTP(w, r); };
  return davtest::RunServer(static_cast<uint16_t>(std::atoi(argv[2])), serve, [](uint16_t port) {
    std::printf("listening on 127.0.0.1:%u\n", port);
    std::fflush(stdout);
  });
}
