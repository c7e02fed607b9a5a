// One round trip of a plain request over the kept target connection, for
// either kind of stream: included by http_plain.cpp and http_tls.cpp only,
// which each compile it for one stream type.
#pragma once

#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "base/io/relay.h"
#include "proxy/proxy/http_parts.h"

namespace proxy::http_parts {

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

}  // namespace proxy::http_parts
