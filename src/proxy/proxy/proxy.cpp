#include "proxy/proxy/proxy.h"

// g++ 12 pairs the coroutine frames' sized operator delete with the wrong new
// when it inlines them (a false alarm on Asio's awaitable frames).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <optional>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "base/dial.h"
#include "base/relay.h"
#include "core/nvlog/nvlog.h"

namespace proxy {
namespace {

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
  std::unique_ptr<char[]> piece;  // made at the first body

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

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(uint8_t(x)) == std::tolower(uint8_t(y)); });
}

// "content-type" -> "Content-Type".
std::string CanonicalName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& ch : out) {
    ch = upper ? static_cast<char>(std::toupper(uint8_t(ch))) : static_cast<char>(std::tolower(uint8_t(ch)));
    upper = ch == '-';
  }
  return out;
}

// Header fields that belong to one hop and are not passed on, with the
// ones a Connection header names.
std::vector<std::string> HopFields(const bhttp::fields& f) {
  std::vector<std::string> out = {"connection", "proxy-connection", "keep-alive", "proxy-authorization",
                                  "proxy-authenticate", "te", "trailer", "transfer-encoding", "upgrade"};
  for (auto it = f.find(bhttp::field::connection); it != f.end() && IEquals(it->name_string(), "connection"); ++it) {
    std::string_view v = it->value();
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view tok = v.substr(0, comma);
      while (!tok.empty() && (tok.front() == ' ' || tok.front() == '\t')) tok.remove_prefix(1);
      while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\t')) tok.remove_suffix(1);
      if (!tok.empty()) {
        std::string t(tok);
        for (char& ch : t) ch = static_cast<char>(std::tolower(uint8_t(ch)));
        out.push_back(std::move(t));
      }
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return out;
}

bool IsHop(const std::vector<std::string>& hop, std::string_view name) {
  for (const auto& h : hop)
    if (IEquals(h, name)) return true;
  return false;
}

awaitable<error_code> WriteText(beast::tcp_stream& s, std::chrono::steady_clock::duration limit, std::string text) {
  error_code ec;
  s.expires_after(limit);
  co_await asio::async_write(s, asio::buffer(text), asio::redirect_error(base::use_awaitable, ec));
  co_return ec;
}

// A plain-text answer with a body, as an error page of this proxy.
awaitable<error_code> PlainAnswer(Conn& c, const ProxyTimeouts& t, unsigned version, int status, std::string body,
                                  bool keep_alive) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), version};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  error_code ec;
  c.client.expires_after(t.step);
  co_await bhttp::async_write(c.client, res, asio::redirect_error(base::use_awaitable, ec));
  co_return ec;
}

// host and port of "host:port" or "[v6]:port".
bool SplitHostPort(std::string_view hp, std::string& host, uint16_t& port) {
  std::string_view h, p;
  if (!hp.empty() && hp.front() == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':') return false;
    h = hp.substr(1, close - 1);
    p = hp.substr(close + 2);
  } else {
    size_t colon = hp.rfind(':');
    if (colon == std::string_view::npos) return false;
    h = hp.substr(0, colon);
    p = hp.substr(colon + 1);
    if (h.find(':') != std::string_view::npos) return false;
  }
  if (p.empty() || p.size() > 5) return false;
  unsigned n = 0;
  for (char ch : p) {
    if (ch < '0' || ch > '9') return false;
    n = n * 10 + unsigned(ch - '0');
  }
  if (n > 65535) return false;
  host.assign(h);
  port = static_cast<uint16_t>(n);
  return true;
}

struct Target {
  std::string host;
  uint16_t port = 80;
  bool tls = false;       // an https URL
  std::string authority;  // as the URL names it: the Host value towards the target
  std::string path;       // origin form: path and query
};

// An absolute http or https URL; the error text otherwise.
std::optional<std::string> ParseAbsolute(std::string_view url, Target& t) {
  size_t colon = url.find("://");
  std::string_view scheme = colon == std::string_view::npos ? std::string_view() : url.substr(0, colon);
  if (scheme.empty() || scheme.find('/') != std::string_view::npos) return "unsupported protocol scheme \"\"";
  std::string lower(scheme);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(uint8_t(ch)));
  if (lower != "http" && lower != "https") return "unsupported protocol scheme \"" + lower + "\"";
  t.tls = lower == "https";
  const uint16_t default_port = t.tls ? 443 : 80;
  std::string_view rest = url.substr(colon + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  if (auth.empty()) return "http: no Host in request URL";
  if (size_t hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  t.authority.assign(auth);
  bool has_port = auth.back() != ']' && auth.rfind(':') != std::string_view::npos &&
                  (auth.front() == '[' || auth.find(':') == auth.rfind(':'));
  if (has_port) {
    if (!SplitHostPort(auth, t.host, t.port)) return "invalid URL port in \"" + std::string(auth) + "\"";
  } else {
    std::string_view h = auth;
    if (h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    t.host.assign(h);
    t.port = default_port;
  }
  t.path = tail.empty() || tail.front() == '?' ? "/" + std::string(tail) : std::string(tail);
  return std::nullopt;
}

// Streams the body that `p` is parsing from `from` into the message that `sr`
// serializes to `to`, one piece at a time: a piece is written before the next
// is read, so the slower side sets the pace.
template <bool isRequest, class From, class To>
awaitable<error_code> PumpBody(From& from, beast::flat_buffer& from_buf,
                               bhttp::parser<isRequest, bhttp::buffer_body>& p, To& to,
                               bhttp::serializer<isRequest, bhttp::buffer_body>& sr,
                               bhttp::message<isRequest, bhttp::buffer_body>& out, char* piece,
                               std::chrono::steady_clock::duration idle) {
  error_code ec;
  do {
    if (!p.is_done()) {
      p.get().body().data = piece;
      p.get().body().size = kBodyPiece;
      beast::get_lowest_layer(from).expires_after(idle);
      // Whatever has arrived goes on at once: a slow sender's pieces are not held back.
      co_await bhttp::async_read_some(from, from_buf, p, asio::redirect_error(base::use_awaitable, ec));
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) co_return ec;
      // A read that parsed only framing gives an empty piece: it must not
      // reach the serializer as data, where a chunked body would end on it.
      const size_t n = kBodyPiece - p.get().body().size;
      out.body().data = n > 0 ? piece : nullptr;
      out.body().size = n;
      out.body().more = !p.is_done();
    } else {
      out.body().data = nullptr;
      out.body().size = 0;
      out.body().more = false;
    }
    beast::get_lowest_layer(to).expires_after(idle);
    co_await bhttp::async_write(to, sr, asio::redirect_error(base::use_awaitable, ec));
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) co_return ec;
  } while (!p.is_done() || !sr.is_done());
  co_return error_code{};
}

awaitable<error_code> FlushInto(beast::tcp_stream& to, beast::flat_buffer& buf, std::chrono::steady_clock::duration t) {
  error_code ec;
  if (buf.size() == 0) co_return ec;
  to.expires_after(t);
  co_await asio::async_write(to, buf.data(), asio::redirect_error(base::use_awaitable, ec));
  buf.consume(buf.size());
  co_return ec;
}

// CONNECT: dial, 200, then the raw relay. The connection ends with it.
awaitable<void> handleHttps(Conn& c, const ProxyTimeouts& t, bhttp::request_parser<bhttp::buffer_body>& p) {
  auto& req = p.get();
  const std::string authority(req.target());
  std::string host;
  uint16_t port = 0;
  auto ex = c.client.get_executor();
  base::Result<base::DialedSocket> d = base::Status::Fail("dial tcp " + authority + ": missing port in address");
  if (SplitHostPort(authority, host, port)) {
    base::DialOptions opts;
    opts.timeout = t.dial;
    d = co_await base::Dial(ex, host, port, opts);
  }
  if (!d) {
    nvlog::Debug("connect dest({}) failed:{}", authority, d.status().text);
    co_await PlainAnswer(c, t, req.version(), 503, d.status().text + "\n", false);
    co_return;
  }
  base::DialedSocket dest = std::move(*d);
  auto closer_dest = [&dest] {
    error_code ignored;
    dest.socket.close(ignored);
  };
  if (error_code ec = co_await WriteText(c.client, t.step, "HTTP/1.1 200 OK\r\n\r\n"); ec) {
    closer_dest();
    co_return;
  }
  // Bytes the client sent behind the request (a TLS hello) go first.
  if (c.buf.size() > 0) {
    error_code ec;
    co_await asio::async_write(dest.socket, c.buf.data(), asio::redirect_error(base::use_awaitable, ec));
    c.buf.consume(c.buf.size());
    if (ec) {
      closer_dest();
      co_return;
    }
  }
  c.client.expires_never();
  base::RelayOptions ro;
  ro.idle = t.idle;
  // The stop hook closes the client; the relay then closes the target too.
  co_await base::Relay(c.client.socket(), dest.socket, ro);
}

// Whether `host` is an IP address literal (no server name goes in the TLS hello).
bool IsAddressLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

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

// One request of the client towards the target and the answer back, on the
// target connection `up` (plain or TLS).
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

template <class Stream>
awaitable<Outcome> RoundTrip(const Exchange& x, Stream& upstream, bool retry_allowed) {
  Conn& c = x.c;
  const ProxyTimeouts& t = x.t;
  auto& p = x.p;
  const unsigned version = x.version;
  const bool client_keep = x.client_keep;
  auto done = [](bool keep) { return keep ? Outcome::kKeep : Outcome::kDone; };
  bhttp::request_serializer<bhttp::buffer_body> sr{x.out};
  error_code ec = co_await PumpBody<true>(c.client, c.buf, p, upstream, sr, x.out, c.Piece(), t.idle);
  if (ec && !p.is_done()) co_return Outcome::kDone;  // the client's side failed mid-body

  std::optional<bhttp::response_parser<bhttp::buffer_body>> rp;
  if (!ec) {
    // Informational answers (100, 103) end here; the client has had its go-ahead.
    for (;;) {
      rp.emplace();
      rp->header_limit(static_cast<uint32_t>(x.header_limit));
      rp->body_limit(kNoBodyLimit);
      if (x.is_head) rp->skip(true);
      beast::get_lowest_layer(upstream).expires_after(t.idle);
      co_await bhttp::async_read_header(upstream, c.up.buf, *rp, asio::redirect_error(base::use_awaitable, ec));
      if (ec) break;
      const int code = rp->get().result_int();
      if (code < 100 || code >= 200 || code == 101) break;
    }
  }
  constexpr bool kPlain = std::is_same_v<Stream, beast::tcp_stream>;
  if (!ec && !kPlain && rp->get().result_int() == 101) ec = bhttp::error::bad_status;  // no upgrade over TLS
  if (ec) {
    // A kept connection the target closed meanwhile is dialled again once,
    // when nothing of the body was spent on it.
    c.up.Close();
    if (retry_allowed) co_return Outcome::kRetry;
    co_await PlainAnswer(c, t, version, 503, ec.message() + "\n", client_keep && p.is_done());
    co_return done(client_keep && p.is_done());
  }

  auto& up = rp->get();
  const int code = up.result_int();
  bhttp::response<bhttp::buffer_body> res;
  res.result(static_cast<unsigned>(code));
  res.version(version >= 11 ? 11 : 10);
  const auto up_hop = HopFields(up.base());
  for (const auto& f : up.base()) {
    if (code != 101 && IsHop(up_hop, f.name_string())) continue;
    if (code == 101 && (IEquals(f.name_string(), "transfer-encoding") || IEquals(f.name_string(), "keep-alive")))
      continue;
    res.insert(CanonicalName(f.name_string()), f.value());
  }
  const bool no_body = x.is_head || code == 204 || code == 304 || code == 101;
  bool keep = client_keep;
  if (!no_body) {
    if (up.chunked()) {
      if (version >= 11) {
        res.chunked(true);
      } else {
        keep = false;  // an HTTP/1.0 client learns the end from the close
      }
    } else if (auto len = rp->content_length()) {
      res.content_length(*len);
    } else {
      keep = false;  // the target ends the body by closing
    }
  }
  if (code != 101) res.keep_alive(keep);
  const bool up_keep = code != 101 && rp->keep_alive() && !rp->need_eof();

  bhttp::response_serializer<bhttp::buffer_body> rsr{res};
  if (no_body) {
    c.client.expires_after(t.idle);
    co_await bhttp::async_write_header(c.client, rsr, asio::redirect_error(base::use_awaitable, ec));
    if (ec) co_return Outcome::kDone;
    if constexpr (kPlain) {
      if (code == 101) {
        // The target switched protocols: from here on bytes, both ways.
        if (co_await FlushInto(c.client, c.up.buf, t.idle)) co_return Outcome::kDone;
        if (co_await FlushInto(upstream, c.buf, t.idle)) co_return Outcome::kDone;
        c.client.expires_never();
        upstream.expires_never();
        base::RelayOptions ro;
        ro.idle = t.idle;
        co_await base::Relay(c.client.socket(), upstream.socket(), ro);
        co_return Outcome::kDone;
      }
    }
  } else {
    ec = co_await PumpBody<false>(upstream, c.up.buf, *rp, c.client, rsr, res, c.Piece(), t.idle);
    if (ec) {
      c.up.Close();
      co_return Outcome::kDone;
    }
  }
  if (!up_keep) c.up.Close();
  co_return done(keep && p.is_done());
}

// Any other method: one round trip to the target. Answers whether the client
// connection may carry another request.
awaitable<bool> handleHttp(Conn& c, const ProxyTimeouts& t, size_t header_limit,
                           bhttp::request_parser<bhttp::buffer_body>& p) {
  auto& req = p.get();
  const unsigned version = req.version();
  const bool client_keep = req.keep_alive();
  Target target;
  if (auto err = ParseAbsolute(req.target(), target)) {
    co_await PlainAnswer(c, t, version, 503, *err + "\n", client_keep && p.is_done());
    co_return client_keep && p.is_done();
  }

  // The request towards the target: origin-form, Host from the URL, no hop
  // fields. An upgrade is passed on to plain targets only.
  bhttp::request<bhttp::buffer_body> out;
  out.method_string(req.method_string());
  out.target(target.path);
  out.version(11);
  const auto hop = HopFields(req.base());
  const bool upgrade = req.count(bhttp::field::upgrade) > 0 && !target.tls;
  for (const auto& f : req.base()) {
    if (IsHop(hop, f.name_string()) || IEquals(f.name_string(), "host") || IEquals(f.name_string(), "expect"))
      continue;
    out.insert(f.name_string(), f.value());
  }
  out.set(bhttp::field::host, target.authority);
  if (upgrade) {
    out.set(bhttp::field::upgrade, req[bhttp::field::upgrade]);
    out.set(bhttp::field::connection, "Upgrade");
  }
  const bool has_body = !p.is_done();
  if (req.chunked()) {
    out.chunked(true);
  } else if (auto len = p.content_length()) {
    out.content_length(*len);
  }
  const Exchange x{c, t, header_limit, p, out, version, client_keep, has_body, req.method() == bhttp::verb::head};

  bool reused = false;
  for (int attempt = 0;; ++attempt) {
    if (auto err = co_await EnsureUpstream(c, t, target, reused)) {
      co_await PlainAnswer(c, t, version, 503, *err + "\n", client_keep && !has_body);
      co_return client_keep && !has_body;
    }
    // The client waits for a go-ahead before its body; this proxy gives it.
    if (has_body && attempt == 0 && IEquals(req[bhttp::field::expect], "100-continue")) {
      if (co_await WriteText(c.client, t.step, "HTTP/1.1 100 Continue\r\n\r\n")) co_return false;
    }
    const bool retry = reused && !has_body && attempt == 0;
    Outcome o;
    if (c.up.secure) {
      o = co_await RoundTrip(x, *c.up.secure, retry);
    } else {
      o = co_await RoundTrip(x, *c.up.stream, retry);
    }
    if (o == Outcome::kRetry) continue;
    co_return o == Outcome::kKeep;
  }
}

// Reads one request header into `p`, leaving what follows it in c.buf. `raw`
// receives the header's bytes as they came: the parser trims the blanks
// around field values, and credentials are compared untrimmed.
awaitable<error_code> ReadHeader(Conn& c, bhttp::request_parser<bhttp::buffer_body>& p, std::string& raw) {
  constexpr size_t kReadPiece = 4096;
  error_code ec;
  for (;;) {
    if (c.buf.size() > 0) {
      const auto data = c.buf.data();
      const size_t n = p.put(data, ec);
      if (ec == bhttp::error::need_more) {
        ec = {};
      } else if (ec) {
        co_return ec;
      } else if (p.is_header_done()) {
        raw.assign(static_cast<const char*>(data.data()), n);
        c.buf.consume(n);
        co_return ec;
      }
      c.buf.consume(n);
    }
    const size_t got =
        co_await c.client.async_read_some(c.buf.prepare(kReadPiece), asio::redirect_error(base::use_awaitable, ec));
    c.buf.commit(got);
    if (ec == asio::error::eof) co_return c.buf.size() == 0 ? bhttp::error::end_of_stream : bhttp::error::partial_message;
    if (ec) co_return ec;
  }
}

// The first Proxy-Authorization value of a raw header, after the blanks that
// follow the colon and up to the line's end: trailing blanks stay.
std::string_view RawProxyAuthorization(std::string_view raw) {
  constexpr std::string_view kName = "proxy-authorization";
  size_t at = raw.find("\r\n");  // the request line
  while (at != std::string_view::npos) {
    raw.remove_prefix(at + 2);
    at = raw.find("\r\n");
    std::string_view line = raw.substr(0, at);
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && IEquals(line.substr(0, colon), kName)) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      return v;
    }
  }
  return {};
}

awaitable<void> ProcessRequest(tcp::socket socket, base::TaskGroup& group,
                               std::shared_ptr<HttpProxyServer::Shared> shared, HttpProxyOptions opts) {
  Conn c(std::move(socket), opts.tls_client);
  auto closer = group.OnStop(c.client.get_executor(), [&c] { c.Close(); });
  const ProxyTimeouts& t = opts.timeouts;
  for (bool first = true;; first = false) {
    bhttp::request_parser<bhttp::buffer_body> p;
    p.header_limit(static_cast<uint32_t>(opts.header_limit));
    p.body_limit(kNoBodyLimit);
    std::string raw;
    c.client.expires_after(first ? t.step : t.idle);
    error_code ec = co_await ReadHeader(c, p, raw);
    if (ec) {
      if (ec != bhttp::error::end_of_stream && ec != beast::error::timeout && ec != asio::error::eof &&
          ec != asio::error::operation_aborted && ec != asio::error::connection_reset)
        co_await PlainAnswer(c, t, 11, 400, "bad request\n", false);
      break;
    }
    auto& req = p.get();
    std::shared_ptr<const HttpProxyServer::Credentials> creds = shared->Get();
    if (creds->on) {
      if (!ConstantTimeEqual(RawProxyAuthorization(raw), creds->header)) {
        // Without its body read, the connection cannot carry another request.
        const bool keep = req.keep_alive() && p.is_done();
        co_await PlainAnswer(c, t, req.version(), 500, "auth failed\n", keep);
        if (!keep) break;
        continue;
      }
    }
    if (req.method() == bhttp::verb::connect) {
      co_await handleHttps(c, t, p);
      break;
    }
    if (!co_await handleHttp(c, t, opts.header_limit, p)) break;
  }
  c.Close();
}

}  // namespace

std::string ProxyAuthHeader(std::string_view username, std::string_view password) {
  std::string plain = std::string(username) + ":" + std::string(password);
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  out.resize(static_cast<size_t>(n));
  return "Basic " + out;
}

HttpProxyServer::HttpProxyServer() : shared_(std::make_shared<Shared>()) {}

void HttpProxyServer::SetCredentials(const std::string& username, const std::string& password) {
  auto c = std::make_shared<Credentials>();
  c->on = !username.empty() && !password.empty();
  if (c->on) c->header = ProxyAuthHeader(username, password);
  std::lock_guard lock(shared_->mu);
  shared_->creds = std::move(c);
}

// The trust store of the system (SSL_CERT_FILE and SSL_CERT_DIR may name
// another), made once.
static std::shared_ptr<asio::ssl::context> SystemTrust() {
  static const std::shared_ptr<asio::ssl::context> ctx = [] {
    auto c = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    error_code ignored;
    c->set_default_verify_paths(ignored);
    return c;
  }();
  return ctx;
}

base::Status HttpProxyServer::Start(const HttpProxyOptions& given) {
  auto shared = shared_;
  HttpProxyOptions options = given;
  if (!options.tls_client) options.tls_client = SystemTrust();
  return listener_.Start(options.address, options.port, [shared, options](tcp::socket client, base::TaskGroup& group) {
    return ProcessRequest(std::move(client), group, shared, options);
  });
}

}  // namespace proxy
