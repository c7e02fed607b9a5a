// Plain TCP and TLS as the HTTP server's transports.
#include "base/http/server_transport.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>

namespace nv::base::http {

using boost::system::error_code;

namespace {

// What a write to a socket answered: the bytes written, or a failure in ec;
// nullopt when it would wait.
std::optional<size_t> Settled(ssize_t n, error_code& ec) {
  if (n > 0) return static_cast<size_t>(n);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
  ec = error_code(n < 0 ? errno : EPIPE, asio::error::get_system_category());
  return 0;
}

// A run of writes that finish at once, after which one goes through the
// reactor and so gives the thread's other connections a turn: 32 calls or
// 1 MiB.
constexpr size_t kRunCalls = 32;
constexpr size_t kRunBytes = 1 << 20;

// A write goes to the socket at once, without waiting and without switching
// it to non-blocking mode: an answer mostly fits the socket's buffer, and a
// write that finishes at once so costs no trip through the reactor (an
// operation completed at once is queued there and run after a poll of its
// own). Only when the socket has no room does the write go through the
// reactor. Reads go through it always: a read mostly waits (the next
// request, a body after 100 Continue), and a read tried first would be one
// system call more then.
}  // namespace

ssize_t SendNow(int fd, asio::const_buffer a, asio::const_buffer b) {
  std::array<iovec, 2> iov{iovec{const_cast<void*>(a.data()), a.size()},
                           iovec{const_cast<void*>(b.data()), b.size()}};
  msghdr msg{};
  msg.msg_iov = a.size() > 0 ? iov.data() : iov.data() + 1;
  msg.msg_iovlen = a.size() > 0 && b.size() > 0 ? 2 : 1;
  ssize_t sent;
  do {
    sent = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent;
}

namespace {

class PlainTransport final : public Transport {
 public:
  explicit PlainTransport(tcp::socket s) : s_(std::move(s)) {}
  awaitable<void> Handshake(error_code&) override { co_return; }
  awaitable<size_t> ReadSome(asio::mutable_buffer b, error_code& ec) override {
    co_return co_await s_.async_read_some(b, asio::redirect_error(use_awaitable, ec));
  }
  awaitable<size_t> WriteSome(asio::const_buffer a, asio::const_buffer b, error_code& ec) override {
    ec = {};
    if (a.size() + b.size() == 0) co_return 0;
    // The descriptor is looked up at the call: a close before it (Abort)
    // leaves none, never a number reused by another file; the reactor's
    // write then says what is wrong.
    if (const int fd = s_.native_handle(); fd >= 0 && !RunIsLong()) {
      if (std::optional<size_t> n = Settled(SendNow(fd, a, b), ec)) co_return Ran(*n);
      run_calls_ = run_bytes_ = 0;
    }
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
  // True when the run is at its end: the caller goes through the reactor
  // once, and a new run begins.
  bool RunIsLong() {
    if (run_calls_ < kRunCalls && run_bytes_ < kRunBytes) return false;
    run_calls_ = run_bytes_ = 0;
    return true;
  }
  size_t Ran(size_t n) {
    ++run_calls_;
    run_bytes_ += n;
    return n;
  }

  tcp::socket s_;
  size_t run_calls_ = 0, run_bytes_ = 0;  // the calls of the current run, and their bytes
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
