/*
 * Serves each client connection in one coroutine, ProcessRequest, which loops over the requests
 * that arrive on it. Each pass reads a header, compares the proxy credentials, then either turns
 * the connection into a tunnel for CONNECT or makes one exchange with the target. The shared state
 * is the Conn: its buffer holds bytes read past the current step, and the next step must use them
 * before it reads the socket again. A connection is kept only when the request body has been read,
 * since leftover body bytes would be parsed as the next header.
 */
#include "proxy/proxy/proxy.h"

#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "base/io/relay.h"
#include "core/nvlog/nvlog.h"
#include "proxy/proxy/http_parts.h"

namespace proxy {
namespace http_parts {

// The text is taken by value, so the coroutine's frame owns the bytes while the write is
// suspended.
awaitable<error_code> WriteText(beast::tcp_stream& s, std::chrono::steady_clock::duration limit, std::string text) {
  error_code ec;
  s.expires_after(limit);
  co_await asio::async_write(s, asio::buffer(text), asio::redirect_error(base::use_awaitable, ec));
  co_return ec;
}

awaitable<error_code> PlainAnswer(Conn& c, const ProxyTimeouts& t, unsigned version, int status, std::string body,
                                  bool keep_alive) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), version};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  res.keep_alive(keep_alive);
  // Derives the length field from the body, so the body must be in place before this call.
  res.prepare_payload();
  error_code ec;
  c.client.expires_after(t.step);
  co_await bhttp::async_write(c.client, res, asio::redirect_error(base::use_awaitable, ec));
  co_return ec;
}

awaitable<error_code> FlushInto(beast::tcp_stream& to, beast::flat_buffer& buf, std::chrono::steady_clock::duration t) {
  error_code ec;
  if (buf.size() == 0) co_return ec;
  to.expires_after(t);
  co_await asio::async_write(to, buf.data(), asio::redirect_error(base::use_awaitable, ec));
  // Emptied after a failed write too, so the same bytes are never offered twice.
  buf.consume(buf.size());
  co_return ec;
}

}  // namespace http_parts

namespace {

using namespace http_parts;

// CONNECT: dial, 200, then the raw relay. The connection ends with it.
awaitable<void> handleHttps(Conn& c, const ProxyTimeouts& t, bhttp::request_parser<bhttp::buffer_body>& p) {
  auto& req = p.get();
  const std::string authority(req.target());
  std::string host;
  uint16_t port = 0;
  auto ex = c.client.get_executor();
  // Starts out as a failure, so an authority that does not split into host and port takes the same
  // 503 path as a failed dial.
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
  // Sent as bare text with no length field: whatever follows the blank line already belongs to the
  // tunnel.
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
  // Lifts the step deadline that WriteText left on the stream; the relay works on the bare socket
  // with its own idle limit.
  c.client.expires_never();
  base::RelayOptions ro;
  ro.idle = t.idle;
  // The stop hook closes the client; the relay then closes the target too.
  co_await base::Relay(c.client.socket(), dest.socket, ro);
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
    // With part of the body unread, the answer announces a close and the caller is told to stop.
    co_await PlainAnswer(c, t, version, 503, *err + "\n", client_keep && p.is_done());
    co_return client_keep && p.is_done();
  }

  // The request towards the target: origin-form, Host from the URL, no hop
  // fields. An upgrade is passed on to plain targets only.
  bhttp::request<bhttp::buffer_body> out;
  // Copied as text, so a method that Beast has no verb for passes through unchanged.
  out.method_string(req.method_string());
  out.target(target.path);
  out.version(11);
  const auto hop = HopFields(req.base());
  const bool upgrade = req.count(bhttp::field::upgrade) > 0 && !target.tls;
  for (const auto& f : req.base()) {
    if (IsHop(hop, f.name_string()) || IEquals(f.name_string(), "host") || IEquals(f.name_string(), "expect"))
      continue;
    // Insert, not set: a field that occurs twice must reach the target twice.
    out.insert(f.name_string(), f.value());
  }
  out.set(bhttp::field::host, target.authority);
  if (upgrade) {
    out.set(bhttp::field::upgrade, req[bhttp::field::upgrade]);
    out.set(bhttp::field::connection, "Upgrade");
  }
  // False also for "Content-Length: 0": the parser is done at once, yet the length below is still
  // copied, because the optional is set even when it holds 0.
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
    // A connection kept from an earlier request may have been closed by the target meanwhile, so
    // one fresh try is allowed. A request with a body gets none: the body is streamed from the
    // client and cannot be sent again. On attempt 1 this is false whatever `reused` says.
    const bool retry = reused && !has_body && attempt == 0;
    Outcome o;
    if (c.up.secure) {
      o = co_await RoundTripTls(x, retry);
    } else {
      o = co_await RoundTripPlain(x, retry);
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
    // Looks at the buffer before the socket: a client may send two requests together, and waiting
    // for new bytes would then stall on a header that is already here.
    if (c.buf.size() > 0) {
      const auto data = c.buf.data();
      const size_t n = p.put(data, ec);
      // An incomplete header is no failure: the bytes the parser did not take stay in the buffer
      // and are offered again together with the next read.
      if (ec == bhttp::error::need_more) {
        ec = {};
      } else if (ec) {
        co_return ec;
      } else if (p.is_header_done()) {
        // Must be copied before consume, which gives up the bytes that `data` points to.
        raw.assign(static_cast<const char*>(data.data()), n);
        c.buf.consume(n);
        co_return ec;
      }
      c.buf.consume(n);
    }
    const size_t got =
        co_await c.client.async_read_some(c.buf.prepare(kReadPiece), asio::redirect_error(base::use_awaitable, ec));
    c.buf.commit(got);
    // A close with nothing buffered is a normal end between requests; a close after "GET / HT" is
    // a partial message, which ProcessRequest answers with 400.
    if (ec == asio::error::eof) co_return c.buf.size() == 0 ? bhttp::error::end_of_stream : bhttp::error::partial_message;
    if (ec) co_return ec;
  }
}

// The socket, the shared state and the options come by value, so they live in the coroutine's
// frame for as long as the connection does.
awaitable<void> ProcessRequest(tcp::socket socket, base::TaskGroup& group,
                               std::shared_ptr<HttpProxyServer::Shared> shared, HttpProxyOptions opts) {
  Conn c(std::move(socket), opts.tls_client);
  auto closer = group.OnStop(c.client.get_executor(), [&c] { c.Close(); });
  const ProxyTimeouts& t = opts.timeouts;
  for (bool first = true;; first = false) {
    // A new parser for every request, since a Beast parser handles a single message.
    bhttp::request_parser<bhttp::buffer_body> p;
    p.header_limit(static_cast<uint32_t>(opts.header_limit));
    p.body_limit(kNoBodyLimit);
    std::string raw;
    // Set once for the whole header: the reads inside ReadHeader do not extend it, so a header
    // arriving byte by byte still ends at this deadline.
    c.client.expires_after(first ? t.head : t.idle);
    error_code ec = co_await ReadHeader(c, p, raw);
    if (ec) {
      // These mean that the client left, ran out of time or was stopped, so nobody is owed an
      // answer. Anything else is a malformed header and gets a 400, as HTTP/1.1 because no request
      // version is known.
      if (ec != bhttp::error::end_of_stream && ec != beast::error::timeout && ec != asio::error::eof &&
          ec != asio::error::operation_aborted && ec != asio::error::connection_reset)
        co_await PlainAnswer(c, t, 11, 400, "bad request\n", false);
      break;
    }
    auto& req = p.get();
    // Holding the pointer keeps this pair alive even if SetCredentials swaps in another while the
    // request runs.
    std::shared_ptr<const HttpProxyServer::Credentials> creds = shared->Get();
    if (creds->on) {
      // Compares the encoded value as sent with the one built in advance, so nothing the client
      // sends is decoded. It runs before the method is looked at, so CONNECT needs the credentials
      // too.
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

HttpProxyServer::HttpProxyServer() : shared_(std::make_shared<Shared>()) {}

// Builds the new pair outside the lock and swaps only the pointer under it. A user name with an
// empty password leaves the check off.
void HttpProxyServer::SetCredentials(const std::string& username, const std::string& password) {
  auto c = std::make_shared<Credentials>();
  c->on = !username.empty() && !password.empty();
  if (c->on) c->header = ProxyAuthHeader(username, password);
  std::lock_guard lock(shared_->mu);
  shared_->creds = std::move(c);
}

base::Status HttpProxyServer::Start(const HttpProxyOptions& given) {
  auto shared = shared_;
  HttpProxyOptions options = given;
  // Filled in once per start, so all connections of that run share one TLS context.
  if (!options.tls_client) options.tls_client = http_parts::SystemTrust();
  // Captures the shared state rather than `this`, so a running connection does not depend on the
  // server object for its credentials.
  return listener_.Start(options.address, options.port, [shared, options](tcp::socket client, base::TaskGroup& group) {
    return ProcessRequest(std::move(client), group, shared, options);
  });
}

}  // namespace proxy
