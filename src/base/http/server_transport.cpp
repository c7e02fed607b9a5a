// Plain TCP and TLS as the HTTP server's transports.
#include "base/http/server_transport.h"

#include <array>
#include <string>
#include <utility>

namespace nv::base::http {

using boost::system::error_code;

namespace {

class PlainTransport final : public Transport {
 public:
  explicit PlainTransport(tcp::socket s) : s_(std::move(s)) {}
  awaitable<void> Handshake(error_code&) override { co_return; }
  awaitable<size_t> ReadSome(asio::mutable_buffer b, error_code& ec) override {
    co_return co_await s_.async_read_some(b, asio::redirect_error(use_awaitable, ec));
  }
  awaitable<size_t> WriteSome(asio::const_buffer a, asio::const_buffer b, error_code& ec) override {
    std::array<asio::const_buffer, 2> bufs{a, b};
    co_return co_await s_.async_write_some(bufs, asio::redirect_error(use_awaitable, ec));
  }
  awaitable<void> Shutdown() override {
    error_code ignored;
    s_.shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
  }
  tcp::socket& socket() override { return s_; }
  bool plain() const override { return true; }

 private:
  tcp::socket s_;
};

class TlsTransport final : public Transport {
 public:
  TlsTransport(tcp::socket s, asio::ssl::context& ctx) : s_(std::move(s), ctx) {}
  awaitable<void> Handshake(error_code& ec) override {
    co_await s_.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(use_awaitable, ec));
  }
  awaitable<size_t> ReadSome(asio::mutable_buffer b, error_code& ec) override {
    size_t n = co_await s_.async_read_some(b, asio::redirect_error(use_awaitable, ec));
    if (ec == asio::ssl::error::stream_truncated) ec = asio::error::eof;
    co_return n;
  }
  awaitable<size_t> WriteSome(asio::const_buffer a, asio::const_buffer b, error_code& ec) override {
    // The TLS stream writes one record at a time: join small pieces.
    if (a.size() > 0 && b.size() > 0 && a.size() + b.size() <= (64 << 10)) {
      joined_.assign(static_cast<const char*>(a.data()), a.size());
      joined_.append(static_cast<const char*>(b.data()), b.size());
      size_t n = co_await s_.async_write_some(asio::buffer(joined_), asio::redirect_error(use_awaitable, ec));
      co_return n;
    }
    asio::const_buffer first = a.size() > 0 ? a : b;
    co_return co_await s_.async_write_some(first, asio::redirect_error(use_awaitable, ec));
  }
  awaitable<void> Shutdown() override {
    error_code ec;
    co_await s_.async_shutdown(asio::redirect_error(use_awaitable, ec));
  }
  tcp::socket& socket() override { return s_.next_layer(); }
  bool plain() const override { return false; }

 private:
  asio::ssl::stream<tcp::socket> s_;
  std::string joined_;
};

}  // namespace

std::unique_ptr<Transport> MakeTransport(tcp::socket s, asio::ssl::context* tls) {
  if (tls) return std::make_unique<TlsTransport>(std::move(s), *tls);
  return std::make_unique<PlainTransport>(std::move(s));
}

}  // namespace nv::base::http
