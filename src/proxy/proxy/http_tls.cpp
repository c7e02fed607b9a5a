// The HTTP proxy's round trips to https targets: the TLS connection, its
// certificate check, and the request and answer over it.

#include <boost/beast/ssl.hpp>

#include "proxy/proxy/http_round_trip.h"

namespace proxy::http_parts {

// Dials the target unless the kept connection already goes there; for an
// https target also the TLS handshake, the certificate checked against the
// trusted roots and the target's name.
awaitable<std::optional<std::string>> EnsureUpstream(Conn& c, const ProxyTimeouts& t, const Target& target,
                                                     bool& reused) {
  reused = false;
  if (c.up.open() && c.up.host == target.host && c.up.port == target.port && c.up.tls == target.tls) {
    reused = true;
    co_return std::nullopt;
  }
  c.up.Close();
  base::DialOptions opts;
  opts.timeout = t.dial;
  base::Result<base::DialedSocket> d = co_await base::Dial(c.client.get_executor(), target.host, target.port, opts);
  if (!d) co_return d.status().text;
  c.up.host = target.host;
  c.up.port = target.port;
  c.up.tls = target.tls;
  c.up.guard = std::move(d->guard);
  if (!target.tls) {
    c.up.stream.emplace(std::move(d->socket));
    co_return std::nullopt;
  }
  c.up.secure.emplace(beast::tcp_stream(std::move(d->socket)), *c.tls);
  TlsStream& s = *c.up.secure;
  if (!IsAddressLiteral(target.host) && SSL_set_tlsext_host_name(s.native_handle(), target.host.c_str()) != 1) {
    c.up.Close();
    co_return "tls: cannot send the server name " + target.host;
  }
  error_code ec;
  s.set_verify_mode(asio::ssl::verify_peer, ec);
  if (!ec) s.set_verify_callback(asio::ssl::host_name_verification(target.host), ec);
  if (!ec) {
    beast::get_lowest_layer(s).expires_after(t.dial);
    co_await s.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(base::use_awaitable, ec));
  }
  if (ec) {
    c.up.Close();
    co_return "tls: " + ec.message();
  }
  co_return std::nullopt;
}

// The trust store of the system (SSL_CERT_FILE and SSL_CERT_DIR may name
// another), made once.
std::shared_ptr<asio::ssl::context> SystemTrust() {
  static const std::shared_ptr<asio::ssl::context> ctx = [] {
    auto c = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    error_code ignored;
    c->set_default_verify_paths(ignored);
    return c;
  }();
  return ctx;
}

awaitable<Outcome> RoundTripTls(const Exchange& x, bool retry_allowed) {
  return RoundTrip(x, *x.c.up.secure, retry_allowed);
}

}  // namespace proxy::http_parts
