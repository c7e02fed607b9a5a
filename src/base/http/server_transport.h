// The byte stream under the HTTP server: plain TCP or TLS, behind one
// interface so that everything above it is compiled once.
#pragma once

#include <sys/types.h>

#include <memory>

#include "base/io/asio.hpp"

namespace nv::base::http {

class Transport {
 public:
  virtual ~Transport() = default;
  virtual awaitable<void> Handshake(boost::system::error_code& ec) = 0;
  virtual awaitable<size_t> ReadSome(asio::mutable_buffer b, boost::system::error_code& ec) = 0;
  virtual awaitable<size_t> WriteSome(asio::const_buffer a, asio::const_buffer b, boost::system::error_code& ec) = 0;
  // Ends the connection in order (TLS close_notify, or FIN).
  virtual awaitable<void> Shutdown() = 0;
  virtual tcp::socket& socket() = 0;
  // Whether bytes written to the socket reach the peer as they are (no TLS).
  virtual bool plain() const = 0;
  void Close() {
    boost::system::error_code ignored;
    socket().close(ignored);
  }
};

// Sends what of `a`, then `b`, the socket `fd` takes at once, without waiting
// and without SIGPIPE: the bytes sent, or -1 with errno (EAGAIN when it has
// no room).
ssize_t SendNow(int fd, asio::const_buffer a, asio::const_buffer b);

// The stream of an accepted socket: TLS under `tls` (the handshake still to
// come, Handshake), plain TCP when it is null.
std::unique_ptr<Transport> MakeTransport(tcp::socket s, asio::ssl::context* tls);

}  // namespace nv::base::http
