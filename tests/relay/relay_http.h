// A small blocking HTTP/1.1 client for the directory tests: one request per
// connection, the answer read to its end.
#pragma once

#include <string>
#include <string_view>

#include <strings.h>

#include "base/io/asio.hpp"

namespace brServer::testing {

using nv::base::tcp;

struct Answer {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
  std::string Header(std::string_view name) const {
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
      size_t eol = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, eol - pos - 2);
      size_t colon = line.find(':');
      if (colon == name.size() && strncasecmp(line.c_str(), name.data(), name.size()) == 0) {
        size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        return line.substr(v);
      }
      pos = eol;
    }
    return {};
  }
};

// Sends `method target` with `extra` header lines ("Name: value\r\n" each)
// and `body`; an empty `content_type` with a body means a URL-encoded form.
inline Answer Fetch(uint16_t port, std::string_view method, std::string_view target, std::string_view body = {},
                    std::string_view extra = {}, std::string_view content_type = {}) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: directory\r\n";
  if (!body.empty() || method == "POST") {
    req += "Content-Type: " +
           std::string(content_type.empty() ? "application/x-www-form-urlencoded" : content_type) + "\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += std::string(extra) + "Connection: close\r\n\r\n" + std::string(body);
  asio::write(s, asio::buffer(req));
  std::string got;
  char buf[65536];
  for (;;) {
    boost::system::error_code ec;
    size_t n = s.read_some(asio::buffer(buf), ec);
    got.append(buf, n);
    if (ec) break;
  }
  Answer a;
  const size_t end = got.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  a.head = got.substr(0, end);
  a.body = got.substr(end + 4);
  if (a.head.size() > 12) a.status = std::stoi(a.head.substr(9, 3));
  return a;
}

}  // namespace brServer::testing
