// The pieces of the HTTP proxy that its files share: one client connection
// with the target connection it keeps, the request's target as the URL names
// it, the header texts (hop fields, host and port, the raw credentials), and
// one round trip of a plain request. The round trip over a plain target and
// over a TLS one are compiled apart (http_plain.cpp, http_tls.cpp), as are
// the texts (http_text.cpp); proxy.cpp holds the connection's loop and
// CONNECT. Nothing here is used outside the HTTP proxy.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "base/io/dial.h"
#include "proxy/proxy/socks5.h"

namespace proxy::http_parts {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using boost::system::error_code;

constexpr size_t kBodyPiece = 64 << 10;  // one piece of a forwarded body, each direction
// Bodies are streamed, so their length is not limited. (Boost 1.74 compares a
// sized body with an empty limit as if the limit were below it: no boost::none.)
constexpr uint64_t kNoBodyLimit = UINT64_MAX;

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// The target connection a client connection keeps: plain for http URLs,
// TLS for https ones (then `stream` is empty and `secure` holds it).
struct Upstream {
  std::string host;
  uint16_t port = 0;
  bool tls = false;
  std::optional<beast::tcp_stream> stream;
  std::optional<TlsStream> secure;
  base::OwnDialGuard guard;
  beast::flat_buffer buf;

  bool open() const {
    return secure ? beast::get_lowest_layer(*secure).socket().is_open() : stream && stream->socket().is_open();
  }
  void Close() {
    error_code ignored;
    if (stream) stream->socket().close(ignored);
    if (secure) beast::get_lowest_layer(*secure).socket().close(ignored);
    stream.reset();
    secure.reset();
    guard = base::OwnDialGuard();
    buf.clear();
  }
};

struct Conn {
  Conn(tcp::socket s, std::shared_ptr<asio::ssl::context> tls) : client(std::move(s)), tls(std::move(tls)) {}
  beast::tcp_stream client;
  beast::flat_buffer buf;
  Upstream up;
  std::shared_ptr<asio::ssl::context> tls;  // verifies the certificates of https targets
  std::unique_ptr<char[]> piece;            // made at the first body

  char* Piece() {
    if (!piece) piece.reset(new char[kBodyPiece]);
    return piece.get();
  }
  void Close() {
    error_code ignored;
    client.socket().close(ignored);
    up.Close();
  }
};

struct Target {
  std::string host;
  uint16_t port = 80;
  bool tls = false;       // an https URL
  std::string authority;  // as the URL names it: the Host value towards the target
  std::string path;       // origin form: path and query
};

// ---- texts (http_text.cpp) ----

bool IEquals(std::string_view a, std::string_view b);
// "content-type" -> "Content-Type".
std::string CanonicalName(std::string_view name);
// Header fields that belong to one hop and are not passed on, with the
// ones a Connection header names (lower case).
std::vector<std::string> HopFields(const bhttp::fields& f);
bool IsHop(const std::vector<std::string>& hop, std::string_view name);
// host and port of "host:port" or "[v6]:port".
bool SplitHostPort(std::string_view hp, std::string& host, uint16_t& port);
// An absolute http or https URL; the error text otherwise.
std::optional<std::string> ParseAbsolute(std::string_view url, Target& t);
// The first Proxy-Authorization value of a raw header, after the blanks that
// follow the colon and up to the line's end: trailing blanks stay.
std::string_view RawProxyAuthorization(std::string_view raw);
// Whether `host` is an IP address literal (no server name goes in the TLS hello).
bool IsAddressLiteral(const std::string& host);

// ---- answers of this proxy itself (proxy.cpp) ----

awaitable<error_code> WriteText(beast::tcp_stream& s, std::chrono::steady_clock::duration limit, std::string text);
// A plain-text answer with a body, as an error page of this proxy.
awaitable<error_code> PlainAnswer(Conn& c, const ProxyTimeouts& t, unsigned version, int status, std::string body,
                                  bool keep_alive);
// Writes what `buf` holds to `to` and empties it.
awaitable<error_code> FlushInto(beast::tcp_stream& to, beast::flat_buffer& buf, std::chrono::steady_clock::duration t);

// ---- one round trip (http_plain.cpp, http_tls.cpp) ----

// One request of the client towards the target and the answer back.
struct Exchange {
  Conn& c;
  const ProxyTimeouts& t;
  size_t header_limit;
  bhttp::request_parser<bhttp::buffer_body>& p;
  bhttp::request<bhttp::buffer_body>& out;
  unsigned version;
  bool client_keep, has_body, is_head;
};
enum class Outcome { kRetry, kDone, kKeep };

// Over the kept plain target connection: the body streamed both ways, a 101
// answer turned into the byte relay. kRetry: the kept connection had been
// closed by the target and nothing of the body was spent on it.
awaitable<Outcome> RoundTripPlain(const Exchange& x, bool retry_allowed);
// The same over the kept TLS connection (no protocol switch over TLS).
awaitable<Outcome> RoundTripTls(const Exchange& x, bool retry_allowed);
// Dials the target unless the kept connection already goes there; for an
// https target also the TLS handshake, the certificate checked against the
// trusted roots and the target's name. The error text on failure.
awaitable<std::optional<std::string>> EnsureUpstream(Conn& c, const ProxyTimeouts& t, const Target& target,
                                                     bool& reused);
// The trust store of the system (SSL_CERT_FILE and SSL_CERT_DIR may name
// another), made once.
std::shared_ptr<asio::ssl::context> SystemTrust();

}  // namespace proxy::http_parts
