// The HTTP server's connections: each one's session (its transport, its
// handshake, its watchdog of deadlines and the minimum rate), the loop of
// requests it serves (head, held body, handler on its pool, pump, answer),
// and the server's start and stop. The rest of the server lives beside it
// (server_impl.h says where).
#include "base/http/server.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/core/text.h"
#include "base/http/server_impl.h"
#include "base/io/net.h"
#include "base/io/runtime.h"

#ifndef NV_HTTP_MIN_RATE
#define NV_HTTP_MIN_RATE 240
#endif
#ifndef NV_HTTP_RATE_GRACE_MS
#define NV_HTTP_RATE_GRACE_MS 10000
#endif
#ifndef NV_HTTP_MAX_CONNECTIONS
#define NV_HTTP_MAX_CONNECTIONS 4096
#endif
#ifndef NV_HTTP_MAX_CLIENT_REQUESTS
#define NV_HTTP_MAX_CLIENT_REQUESTS 64
#endif
#ifndef NV_HTTP_BODY_IN_MEMORY
#define NV_HTTP_BODY_IN_MEMORY (50 << 20)
#endif
#ifndef NV_HTTP_MAX_CLIENT_CONNECTIONS
#define NV_HTTP_MAX_CLIENT_CONNECTIONS 512
#endif
#ifndef NV_HTTP_LOOPBACK_RESERVE
#define NV_HTTP_LOOPBACK_RESERVE 64
#endif
#ifndef NV_HTTP_HEAD_TIMEOUT_MS
#define NV_HTTP_HEAD_TIMEOUT_MS 10000
#endif
#ifndef NV_HTTP_HELD_BODY_MIN_RATE
#define NV_HTTP_HELD_BODY_MIN_RATE 4096
#endif
#ifndef NV_HTTP_BODY_BUDGET
#define NV_HTTP_BODY_BUDGET (256 << 20)
#endif

namespace nv::base::http {

const ServerDefaults& BuildDefaults() {
  static const ServerDefaults d{NV_HTTP_MIN_RATE,
                                std::chrono::milliseconds(NV_HTTP_RATE_GRACE_MS),
                                NV_HTTP_MAX_CONNECTIONS,
                                NV_HTTP_MAX_CLIENT_REQUESTS,
                                static_cast<size_t>(NV_HTTP_BODY_IN_MEMORY),
                                NV_HTTP_MAX_CLIENT_CONNECTIONS,
                                NV_HTTP_LOOPBACK_RESERVE,
                                std::chrono::milliseconds(NV_HTTP_HEAD_TIMEOUT_MS),
                                static_cast<uint64_t>(NV_HTTP_BODY_BUDGET),
                                NV_HTTP_HELD_BODY_MIN_RATE};
  return d;
}

namespace {

constexpr size_t kDrainLimit = 256 << 10;  // unread request body skipped to keep the connection, 256 KiB
// What a connection whose answer is written still reads of its client's
// bytes before it closes anyway (EndSending), 64 MiB.
constexpr size_t kLingerLimit = 64 << 20;

}  // namespace

awaitable<void> Server::Impl::Session(tcp::socket sock, Admission::TicketPtr ticket) {
  error_code ec;
  tcp::endpoint peer = Normalise(sock.remote_endpoint(ec));
  tcp::endpoint local = Normalise(sock.local_endpoint(ec));
  auto ex = sock.get_executor();
  auto c = std::make_shared<Conn>(ex);
  c->self = c;
  c->t = MakeTransport(std::move(sock), opt.tls.get());
  auto closer = tasks.OnStop(ex, [c] { c->Abort(); });
  c->ticket = std::move(ticket);
  c->ticket->Waiting(GiveWay(*c));  // a handshake that has not come yet only waits too
  c->head_due = Clock::now() + opt.head_timeout;
  tasks.Spawn(ex, Watchdog(c));
  c->meter.Start(Meter::kHandshake);
  co_await c->t->Handshake(ec);
  Requests& requests = Join(peer.address());
  if (!ec && !c->dropped) {
    bool polite = co_await Serve(*c, peer, local, requests);
    if ((polite || c->refused) && !c->dropped) co_await EndSending(*c);
  }
  Part(peer.address());
  c->done = true;
  c->watch.cancel();
  c->t->Close();
  c->ticket.reset();
}

// Ends a connection whose last answer is written: its sending side first,
// then what the client still sends is read and dropped until it closes.
// Closing at once with the client's bytes unread would reset the
// connection, and a reset can reach the client before the answer has (a
// refused upload then sees no answer at all). Within the shutdown's deadline
// and kLingerLimit bytes; it only waits, so it may give way.
awaitable<void> Server::Impl::EndSending(Conn& c) {
  c.meter.Start(Meter::kHandshake);
  c.ticket->Waiting(GiveWay(c));
  co_await c.t->Shutdown();
  c.in.resize(16 << 10);
  for (size_t read = 0; read < kLingerLimit && !c.dropped;) {
    error_code ec;
    read += co_await c.t->socket().async_read_some(asio::buffer(c.in), asio::redirect_error(use_awaitable, ec));
    if (ec) break;
  }
  c.in.clear();
}

// Drops the connection when the current phase passes its deadline or
// moves slower than the minimum rate.
awaitable<void> Server::Impl::Watchdog(std::shared_ptr<Conn> c) {
  auto shortest = std::min({opt.idle_timeout, opt.handshake_timeout, opt.head_timeout,
                            opt.min_rate > 0 ? opt.rate_grace : opt.idle_timeout});
  auto tick = std::clamp<std::chrono::milliseconds>(shortest / 4, std::chrono::milliseconds(10),
                                                    std::chrono::milliseconds(1000));
  while (!c->done) {
    c->watch.expires_after(tick);
    error_code ec;
    co_await c->watch.async_wait(asio::redirect_error(use_awaitable, ec));
    if (c->done || tasks.stopped()) co_return;
    if (Clock::now() > c->head_due || TooSlow(c->meter)) {
      c->dropped = true;
      if (c->meter.phase == Meter::kTransfer) dropped_slow.fetch_add(1);
      c->Abort();
      co_return;
    }
  }
}

// The rate is judged over windows of at least the grace period of time
// spent waiting on the client, so that a burst at the start (an answer
// that filled the socket buffers) does not hide a stall after it.
bool Server::Impl::TooSlow(Meter& m) const {
  auto now = Clock::now();
  switch (m.phase) {
    case Meter::kNone:
      return false;
    case Meter::kHandshake:
      return now - m.phase_start > opt.handshake_timeout;
    case Meter::kIdle:
      // Keep-alive shrinks as the server fills.
      return m.pending && now - m.op_start > admission->KeepAlive(opt.idle_timeout);
    case Meter::kTransfer: {
      if (m.pending && now - m.op_start > opt.idle_timeout) return true;
      const uint64_t rate = std::max(opt.min_rate, m.floor);
      if (rate == 0) return false;
      auto waited = m.waited + (m.pending ? now - m.op_start : Clock::duration{});
      auto window = waited - m.mark_waited;
      if (window < opt.rate_grace) return false;
      double seconds = std::chrono::duration<double>(window).count();
      bool slow = static_cast<double>(m.bytes - m.mark_bytes) < static_cast<double>(rate) * seconds;
      m.mark_waited = waited;
      m.mark_bytes = m.bytes;
      return slow;
    }
  }
  return false;
}

// Serves requests until the connection ends; true when it ended in order
// (the caller then shuts it down politely).
awaitable<bool> Server::Impl::Serve(Conn& c, tcp::endpoint peer, tcp::endpoint local, Requests& requests) {
  for (bool first = true;; first = false) {
    // The head: the keep-alive deadline until its first byte, then the
    // head deadline and the rate rule. The first request's deadline runs
    // from the connection's start.
    HeadParser parser(opt.header_limit);
    size_t head_len = 0;
    c.meter.Start(c.in.empty() ? Meter::kIdle : Meter::kTransfer);
    // Until the first byte of its next request, the connection only
    // waits: it may give way (a head on its way has its own deadline).
    if (c.in.empty())
      c.ticket->Waiting(GiveWay(c));
    else
      c.ticket->Busy();
    if (!first) c.head_due = c.in.empty() ? Clock::time_point::max() : Clock::now() + opt.head_timeout;
    for (;;) {
      if (!c.in.empty()) {
        auto r = parser.Parse(c.in);
        if (!r.ok()) {
          co_await SendError(c, r.status().code);
          co_return false;
        }
        if (*r > 0) {
          head_len = *r;
          break;
        }
      }
      error_code ec;
      bool was_idle = c.in.empty();
      if (!co_await c.Fill(ec)) co_return was_idle && ec == asio::error::eof;
      if (was_idle) {
        // The first bytes of a request: from here on it must move.
        size_t got = c.in.size();
        c.ticket->Busy();
        c.meter.Start(Meter::kTransfer);
        c.meter.bytes = got;
        if (!first) c.head_due = Clock::now() + opt.head_timeout;
      }
    }
    c.head_due = Clock::time_point::max();
    c.ticket->Busy();
    c.in.erase(0, head_len);
    Request req(std::move(parser.method), std::move(parser.target), parser.version, std::move(parser.fields), peer,
                local, opt.tls != nullptr);
    req.SetFormLimits(opt.form);
    req.SetConnectionFd(c.t->socket().native_handle());
    Response res;
    if (!req.keep_alive()) res.CloseAfter();

    if (!Admit(requests)) {
      res.Send(429, "Too Many Requests", "text/plain; charset=utf-8");
      res.CloseAfter();
      c.refused = co_await WriteAnswer(c, req, res);
      co_return false;
    }
    struct Slot {
      Requests& r;
      ~Slot() { Leave(r); }
    } slot{requests};

    Body body;
    body.chunked = req.chunked();
    body.remaining = req.content_length().value_or(0);
    body.done = !req.has_body();
    body.continue_due = !body.done && req.version() >= 11 && EqualsNoCase(req.Header("Expect"), "100-continue");
    // Who sends the body decides, before a byte of it is read, whether it
    // is read and under which share of the budget.
    const Sender sender = !body.done && opt.sender ? opt.sender(req) : Sender::kKnown;
    BodyCharge charge(peer.address(), sender != Sender::kKnown);  // given back after the request
    if (sender == Sender::kRefused) {
      // The handler answers its refusal; the body is not held (a small
      // rest is skipped after the answer, as for any body left unread).
    } else if (!body.done) {
      // A body of small declared length (a form) is read before the
      // handler, so that the handler never waits on the client.
      bool small = body.chunked || body.remaining <= opt.body_in_memory;
      if (small) {
        c.meter.Start(Meter::kTransfer);
        c.meter.floor = opt.min_rate > 0 ? opt.held_body_min_rate : 0;
        std::string held;
        if (!body.chunked) held.reserve(static_cast<size_t>(body.remaining));  // no copies while it grows
        body.charge = &charge;
        bool read = co_await ReadBody(c, body, held, opt.body_in_memory);
        body.charge = nullptr;
        if (!read) {
          if (body.error.code == 400 || body.error.code == 503) co_await SendError(c, body.error.code);
          co_return false;
        }
        req.SetHeldBody(std::move(held), body.done);
      }
    }

    bool sink_done = false;
    if (body.done && opt.quick && opt.quick(req)) {
      // A handler that only computes runs here, without the two thread hops.
      sink_done = RunHandler(req, res, body.done);
    } else {
      // When nothing follows the handler (no body left to read or stream,
      // nothing deferred, an answer held in memory), its thread sends the
      // answer as soon as it is set: the client has it without waiting for
      // this connection's thread to wake. Over plain TCP only; the socket
      // stays open meanwhile (offloaded), as for a sendfile from the pool.
      const bool plain = c.t->plain();
      auto job = [this, &c, &req, &res, &body, &sink_done, plain] {
        sink_done = RunHandler(req, res, body.done);
        if (plain && body.done && (!req.sink() || sink_done) && !req.deferred() && !res.source()) SendEarly(c, req, res);
      };
      c.offloaded = plain;
      co_await RunOn(Pool(), std::move(job));
      c.offloaded = false;
    }

    if (auto rest = req.TakeDeferred()) co_await RunDeferred(rest, req, res);

    if (req.sink() && !sink_done && sender != Sender::kRefused) {
      if (!co_await Pump(c, req, res, body, sender != Sender::kKnown)) co_return false;
    }
    if (!body.done && !res.close_after()) {
      // The handler left the body: skip a small rest to keep the
      // connection, else close after the answer. A client that still
      // waits for 100 Continue sends nothing more.
      if (body.continue_due || body.chunked || body.remaining > kDrainLimit) {
        res.CloseAfter();
      } else {
        c.meter.Start(Meter::kTransfer);
        std::string scratch;
        while (!body.done) {
          scratch.clear();
          if (!co_await ReadBody(c, body, scratch, 64 << 10)) co_return false;
        }
      }
    }
    bool keep = !res.close_after();
    if (!co_await WriteAnswer(c, req, res)) co_return false;
    if (!keep) co_return true;
  }
}

// On the pool: the handler, then for a body sink what is held already.
// True when the sink has had its End.
bool Server::Impl::RunHandler(Request& req, Response& res, bool body_done) {
  try {
    handler(req, res);
  } catch (...) {
    Escaped(req, res);
    return true;
  }
  auto& sink = req.sink();
  if (!sink) return false;
  try {
    bool more = true;
    if (!req.held().empty()) more = sink->Piece(req.held());
    if (!body_done && more) return false;
    sink->End(Status::Ok(), res);
    if (!body_done) res.CloseAfter();
  } catch (...) {
    SinkFailed(req, res);
  }
  return true;
}

// Answers the exception being handled: a StatusError with its status,
// anything else with 500 (reported) and the connection closed.
void Server::Impl::Escaped(Request& req, Response& res) {
  try {
    throw;
  } catch (const StatusError& e) {
    Fail(req, res, e.status, e.text);
  } catch (...) {
    SinkFailed(req, res);
  }
}

// The rest that a handler deferred (Request::Defer), on the connection's strand.
awaitable<void> Server::Impl::RunDeferred(const std::function<awaitable<void>()>& rest, Request& req, Response& res) {
  try {
    co_await rest();
  } catch (...) {
    Escaped(req, res);
  }
}

void Server::Impl::Fail(Request& req, Response& res, int status, std::string text) {
  req.sink().reset();
  res.header().clear();
  if (!text.empty()) res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.Send(status, std::move(text));
}

// Answers an unexpected exception being handled: reported, 500, and the
// connection closed.
void Server::Impl::SinkFailed(Request& req, Response& res) {
  std::string what = CurrentExceptionText();
  if (opt.on_handler_exception)
    opt.on_handler_exception(what);
  else
    ReportUnexpected(what);
  Fail(req, res, 500, {});
  res.CloseAfter();
}

Server::Server(asio::io_context& ioc, Handler handler) : impl_(std::make_shared<Impl>(ioc, std::move(handler))) {}

Server::~Server() {
  if (impl_->started && !impl_->tasks.stopped()) impl_->tasks.StopAndWaitBlocking();
}

Status Server::Start(const ServerOptions& options) {
  RaiseDescriptorLimit();
  impl_->opt = options;
  error_code ec;
  auto addr = asio::ip::make_address(options.address, ec);
  std::string where = "listen tcp " + options.address + ":" + std::to_string(options.port) + ": ";
  if (ec) return Status::Fail(where + ec.message());
  tcp::endpoint ep(addr, options.port);
  auto& a = impl_->acceptor;
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (ec) {
    error_code ignored;
    a.close(ignored);
    return Status::Fail(where + "bind: " + ec.message());
  }
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    a.close(ignored);
    return Status::Fail(where + "listen: " + ec.message());
  }
  port_ = a.local_endpoint(ec).port();
  AdmissionLimits limits{options.max_connections, options.max_client_connections, options.loopback_reserve,
                         options.console};
  std::weak_ptr<Impl> weak = impl_;
  impl_->admission = Admission::Make(limits, "http port " + std::to_string(port_), [weak](std::string_view line) {
    if (auto self = weak.lock()) self->Notice(line);
  });
  impl_->admission->OnRoom([weak] {
    if (auto self = weak.lock()) {
      asio::post(self->accept_strand, [weak] {
        if (auto s = weak.lock()) s->room.cancel();
      });
    }
  });
  impl_->started = true;
  impl_->tasks.Spawn(impl_->accept_strand, impl_->AcceptLoop());
  return Status::Ok();
}

awaitable<void> Server::Stop() { return impl_->tasks.StopAndWait(); }
void Server::StopBlocking() { impl_->tasks.StopAndWaitBlocking(); }

size_t Server::connections() const {
  return impl_->admission ? impl_->admission->open() : 0;
}
uint64_t Server::dropped_slow() const { return impl_->dropped_slow.load(); }

Result<std::shared_ptr<asio::ssl::context>> MakeServerTlsContext(const std::string& cert_file,
                                                                 const std::string& key_file) {
  for (const std::string* f : {&cert_file, &key_file}) {
    struct stat st;
    if (::stat(f->c_str(), &st) != 0) return Status::Fail("open " + *f + ": " + ErrnoText(errno));
  }
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  error_code ec;
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1,
                   ec);
  ctx->use_certificate_chain_file(cert_file, ec);
  if (ec) return Status::Fail("tls: certificate " + cert_file + ": " + ec.message());
  ctx->use_private_key_file(key_file, asio::ssl::context::pem, ec);
  if (ec) return Status::Fail("tls: private key " + key_file + ": " + ec.message());
  return ctx;
}

}  // namespace nv::base::http
