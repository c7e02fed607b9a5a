/*
 * Runs a blocking HTTP/1.1 server: the accept loop gives each connection its own thread, which
 * parses a request head, offers the rest of the input as a body reader, calls the handler and then
 * decides whether to read another request. Body and Writer share the connection's socket, and the
 * writer also holds the body reader, so that leftover input is consumed before an answer starts. A
 * handler therefore has to read the input it wants before it sends the header.
 */
#include "beast_adapter.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/sendfile.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>

#include "base/asio.hpp"

namespace davtest {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr size_t kDrainLimit = 64 * 1024;  // unread body bytes discarded to keep a connection

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool DecodePath(std::string_view target, std::string* out) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    size_t s = target.find("//") + 2;
    size_t p = target.find('/', s);
    target = p == std::string_view::npos ? std::string_view("/") : target.substr(p);
  }
  target = target.substr(0, target.find_first_of("?#"));
  out->clear();
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') {
      *out += target[i];
      continue;
    }
    if (i + 2 >= target.size()) return false;
    int hi = Hex(target[i + 1]), lo = Hex(target[i + 2]);
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

class Conn;

class Body final : public webdav::BodyReader {
 public:
  Body(tcp::socket& s, beast::flat_buffer& b, http::request_parser<http::buffer_body>& p) : s_(s), b_(b), p_(p) {}
  // Returns the count of bytes put in `out`, 0 at the end of the body, -1 on an error. Beast
  // counts body().size down as it fills the buffer, so the bytes read are n minus what is left.
  long Read(char* out, size_t n) override {
    while (!p_.is_done()) {
      p_.get().body().data = out;
      p_.get().body().size = n;
      beast::error_code ec;
      http::read(s_, b_, p_, ec);
      // A filled buffer is the normal outcome of a partial read, not a failure.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return -1;
      size_t got = n - p_.get().body().size;
      if (got > 0) return static_cast<long>(got);
    }
    return 0;
  }
  // Reads what is left of the body, up to `limit` bytes; true when it ended.
  bool Drain(size_t limit) {
    char buf[8192];
    size_t total = 0;
    // With `<=`, a body of exactly 65536 bytes under the 64 KiB limit gets one more read, which
    // returns 0 and reports the end. The total is checked between reads, so one last block of up
    // to 8192 bytes may pass the limit.
    while (total <= limit) {
      long n = Read(buf, sizeof buf);
      if (n < 0) return false;
      if (n == 0) return true;
      total += static_cast<size_t>(n);
    }
    return false;
  }

 private:
  tcp::socket& s_;
  beast::flat_buffer& b_;
  http::request_parser<http::buffer_body>& p_;
};

class Writer final : public webdav::ResponseWriter {
 public:
  Writer(tcp::socket& s, Body& body, bool head, bool keepAlive) : s_(s), body_(body), head_(head), keep_(keepAlive) {}

  webdav::Headers& Header() override { return h_; }
  bool HeaderSent() const override { return sent_; }

  void WriteHeader(int status) override {
    if (sent_) return;
    sent_ = true;
    status_ = status;
    // An answer given before the whole body was read keeps the connection
    // only when the rest of the body is small.
    if (!body_.Drain(kDrainLimit)) keep_ = false;
    // These answers carry no body: they get no chunked framing, and Write drops their data.
    noBody_ = head_ || status == 204 || status == 304 || (status >= 100 && status < 200);
    if (!noBody_ && !h_.Has("Content-Length")) {
      chunked_ = true;
      h_.Set("Transfer-Encoding", "chunked");
    }
    if (h_.Has("Content-Length") && !noBody_) remaining_ = std::stoll(h_.Get("Content-Length"));
    if (!keep_) h_.Set("Connection", "close");
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(webdav::StatusText(status)) + "\r\n";
    for (const auto& [k, v] : h_.fields()) head += k + ": " + v + "\r\n";
    head += "\r\n";
    Send(head);
  }

  bool Write(std::string_view data) override {
    if (!sent_) WriteHeader(200);
    // A chunk of size 0 would end a chunked body, so empty data is not sent.
    if (noBody_ || data.empty()) return ok_;
    if (chunked_) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      Send(size);
      Send(data);
      Send("\r\n");
    } else {
      remaining_ -= static_cast<int64_t>(data.size());
      Send(data);
    }
    return ok_;
  }

  // False means this call sent no file bytes. True with `*sent` below `len` means the connection
  // failed midway. Chunked answers are refused because raw file bytes would go out without their
  // chunk sizes.
  bool SendFile(int fd, int64_t offset, int64_t len, int64_t* sent) override {
    *sent = 0;
    if (!sent_) WriteHeader(200);
    if (noBody_ || chunked_ || !ok_) return false;
    off_t off = offset;
    while (*sent < len) {
      ssize_t n = ::sendfile(s_.native_handle(), fd, &off, static_cast<size_t>(std::min<int64_t>(len - *sent, 1 << 30)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && *sent == 0 && (errno == EINVAL || errno == ENOSYS)) return false;  // not for this file
      // Zero means the file ended before `len`. The header is already out, so the connection is
      // given up.
      if (n <= 0) {
        ok_ = false;
        return true;
      }
      *sent += n;
      remaining_ -= n;
    }
    return true;
  }

  // Ends the answer; false when the connection cannot carry another request.
  bool Finish() {
    if (!sent_) {
      if (!head_) h_.Set("Content-Length", "0");
      WriteHeader(status_);
    }
    if (chunked_) Send("0\r\n\r\n");
    if (!chunked_ && !noBody_ && remaining_ != 0) keep_ = false;  // a short body cannot be framed
    return ok_ && keep_;
  }

 private:
  void Send(std::string_view data) {
    if (!ok_) return;
    beast::error_code ec;
    asio::write(s_, asio::buffer(data.data(), data.size()), ec);
    if (ec) ok_ = false;
  }

  tcp::socket& s_;
  Body& body_;
  webdav::Headers h_;
  bool head_, keep_;
  bool sent_ = false, chunked_ = false, noBody_ = false, ok_ = true;
  int status_ = 200;
  // Bytes of the declared Content-Length still owed; anything but 0 at Finish closes the
  // connection.
  int64_t remaining_ = 0;
};

void Session(tcp::socket s, const ServeFn& serve) {
  beast::error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  // Lives across requests, since a read may already have taken in the start of the next one.
  beast::flat_buffer buf;
  // Beast reads no more than the buffer's free room: keep it large so a body
  // arrives in big reads.
  buf.reserve(256 * 1024);
  for (;;) {
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    http::read_header(s, buf, parser, ec);
    if (ec) { if (std::getenv("NV_DAV_LOG")) std::fprintf(stderr, "read_header: %s\n", ec.message().c_str()); return; }
    auto& msg = parser.get();
    webdav::Request r;
    r.method = std::string(msg.method_string());
    r.host = std::string(msg[http::field::host]);
    for (const auto& f : msg) r.header.Add(std::string(f.name_string()), std::string(f.value()));
    if (auto cl = parser.content_length()) r.content_length = static_cast<int64_t>(*cl);
    Body body(s, buf, parser);
    r.body = &body;
    Writer w(s, body, r.method == "HEAD", msg.keep_alive());
    // Sent before the handler runs: Body::Read and the drain in WriteHeader would otherwise wait
    // for a body the client is still holding back.
    if (webdav::EqualFold(r.header.Get("Expect"), "100-continue")) {
      asio::write(s, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
      if (ec) return;
    }
    if (!DecodePath(std::string_view(msg.target().data(), msg.target().size()), &r.path)) {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(400);
      w.Write("Bad Request");
    } else {
      serve(w, r);
    }
    if (!w.Finish()) return;
  }
}

}  // namespace

int RunServer(uint16_t port, const ServeFn& serve, const std::function<void(uint16_t)>& onListening) {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc);
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "listen 127.0.0.1:%u failed(%s)\n", port, ec.message().c_str());
    return 1;
  }
  onListening(acceptor.local_endpoint().port());
  for (;;) {
    tcp::socket s(ioc);
    acceptor.accept(s, ec);
    if (ec) continue;
    // The detached threads borrow `serve` by reference, which holds because this loop does not
    // return.
    std::thread([s = std::move(s), &serve]() mutable { Session(std::move(s), serve); }).detach();
  }
}

}  // namespace davtest
