// nginx as a reverse proxy that ends TLS in front of a plain console, the
// usual way to put a console on the internet: https on its own port of
// 127.0.0.1 with a self-signed certificate, plain http to the console, the
// browser's Host passed on unchanged, bodies streamed both ways. Needs nginx
// and openssl (scripts/common.sh installs both with the test packages).
// Header-only.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "e2e_harness.h"

namespace e2e {

// A self-signed certificate for 127.0.0.1 and localhost, in PEM; true when made.
inline bool MakeSelfSigned(const fs::path& cert, const fs::path& key) {
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
                          " -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
                          Quote(key.string()) + " -out " + Quote(cert.string()) + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

class TlsProxy {
 public:
  TlsProxy() = default;
  TlsProxy(const TlsProxy&) = delete;
  TlsProxy& operator=(const TlsProxy&) = delete;
  ~TlsProxy() { KillGroup(pid_); }

  // Runs nginx from `dir` (made if missing) on a free port, in front of
  // 127.0.0.1:`console`; false when it did not come up.
  bool Start(const fs::path& dir, int console) {
    fs::create_directories(dir / "logs");
    dir_ = dir;
    const std::string t = dir.string();
    if (!MakeSelfSigned(dir / "cert.pem", dir / "key.pem")) return false;
    port_ = FreePort();
    // Workers as root, so they can write below the test's private folder.
    WriteText(dir / "nginx.conf",
              "user root root; daemon off; worker_processes 1;\n"
              "pid " + t + "/nginx.pid; error_log " + t + "/logs/error.log;\nevents { worker_connections 256; }\n" +
                  "http { access_log " + t + "/logs/access.log; client_max_body_size 0;\n" +
                  "  client_body_temp_path " + t + "/body; proxy_temp_path " + t + "/p;\n" +
                  "  fastcgi_temp_path " + t + "/f; uwsgi_temp_path " + t + "/u; scgi_temp_path " + t + "/s;\n" +
                  "  server { listen 127.0.0.1:" + std::to_string(port_) + " ssl;\n" +
                  "    ssl_certificate " + t + "/cert.pem; ssl_certificate_key " + t + "/key.pem;\n" +
                  "    location / { proxy_pass http://127.0.0.1:" + std::to_string(console) + ";\n" +
                  "      proxy_http_version 1.1; proxy_set_header Host $http_host;\n" +
                  "      proxy_set_header X-Forwarded-Proto https;\n" +
                  "      proxy_request_buffering off; proxy_buffering off; proxy_read_timeout 600s; } } }\n");
    pid_ = Spawn(t, t + "/out.txt", {"nginx", "-p", t, "-e", t + "/logs/error.log", "-c", t + "/nginx.conf"});
    return WaitUntil([&] { return Reachable(port_); });
  }
  int port() const { return port_; }
  std::string Url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  std::string Cert() const { return (dir_ / "cert.pem").string(); }
  std::string Errors() const { return ReadText(dir_ / "logs" / "error.log"); }

 private:
  fs::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace e2e
