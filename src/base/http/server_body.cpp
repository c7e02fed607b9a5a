// The HTTP server's request bodies: reading a body as its request's framing
// says (declared length or chunks, 100 Continue first, charged to the body
// budget), and the two pumps that stream a body to its handler's sink, the
// direct one for a declared length over plain TCP and the double-buffered
// one for the rest.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <string>

#include "base/http/server_impl.h"
#include "base/io/runtime.h"

namespace nv::base::http {

namespace {

// Body pieces handed to a sink, at most 4 MiB: each piece is a trip to the
// blocking pool and back, which a loaded machine makes slow.
constexpr size_t kPieceSize = 4 << 20;
// A body of known length over plain TCP is read by the thread that hands it
// to the sink, 256 KiB per read into one buffer that stays in that core's
// cache from the read to the sink's copy, at most 16 MiB per trip to the
// blocking pool.
constexpr size_t kDirectRead = 256 << 10;
constexpr uint64_t kDirectStep = 16 << 20;

// Room for a socket read at the end of a body buffer, and what the read kept.
char* Grow(std::string& s, size_t n) {
  size_t old = s.size();
  s.resize(old + n);
  return s.data() + old;
}
void Keep(std::string& s, size_t asked, size_t got) { s.resize(s.size() - asked + got); }
char* Grow(ByteBuffer& b, size_t n) { return b.Room(n); }
void Keep(ByteBuffer& b, size_t, size_t got) { b.Commit(got); }

void SetReceiveLowMark(int s, int bytes) { ::setsockopt(s, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes); }

}  // namespace

// Takes `n` bytes of the body budget for what ReadBody is about to hold;
// false (b.error says so) past the budget.
bool Server::Impl::Charge(Body& b, uint64_t n) {
  if (!b.charge || b.charge->Take(n)) return true;
  b.error = Status{503, "http: request bodies held in memory are at their budget"};
  return false;
}

// Appends up to `max` more body bytes to `out` (a std::string or a
// ByteBuffer). Answers false when the body broke off (b.error says why).
template <class Out>
awaitable<bool> Server::Impl::ReadBody(Conn& c, Body& b, Out& out, size_t max) {
  if (b.continue_due) {
    b.continue_due = false;
    if (!co_await c.WriteAll("HTTP/1.1 100 Continue\r\n\r\n", {})) {
      b.error = Status::Fail("http: the client went away");
      co_return false;
    }
  }
  size_t limit = out.size() + max;
  while (!b.done && out.size() < limit) {
    if (!b.chunked) {
      if (!c.in.empty()) {
        size_t take = static_cast<size_t>(std::min<uint64_t>({c.in.size(), b.remaining, limit - out.size()}));
        if (!Charge(b, take)) co_return false;
        out.append(c.in.data(), take);
        c.in.erase(0, take);
        b.remaining -= take;
      } else {
        // Straight from the socket into the body, never past its end; the
        // reads grow while they come back full, so a client that trickles
        // holds a small buffer whatever length it declared.
        size_t want = static_cast<size_t>(std::min<uint64_t>({b.remaining, limit - out.size(), b.read_size}));
        if (!Charge(b, want)) co_return false;
        char* room = Grow(out, want);
        error_code ec;
        size_t n = co_await c.Read(asio::buffer(room, want), ec);
        Keep(out, want, n);
        if (b.charge) b.charge->Give(want - n);
        b.remaining -= n;
        if (n == want) b.read_size = std::min(b.read_size * 2, kPieceSize);
        if (ec || n == 0) {
          b.error = Status::Fail(c.dropped ? "http: the client sent too slowly" : "http: partial message");
          co_return false;
        }
      }
      b.done = b.remaining == 0;
      continue;
    }
    if (!c.in.empty()) {
      const size_t before = out.size();
      auto used = b.decoder.Put(c.in, out, limit);
      if (!used.ok()) {
        b.error = used.status();
        co_return false;
      }
      if (!Charge(b, out.size() - before)) co_return false;
      c.in.erase(0, *used);
      b.done = b.decoder.done();
      if (b.done || out.size() >= limit) break;
      if (!c.in.empty()) continue;
    }
    error_code ec;
    if (!co_await c.Fill(ec)) {
      b.error = Status::Fail(c.dropped ? "http: the client sent too slowly" : "http: partial message");
      co_return false;
    }
  }
  co_return true;
}

template awaitable<bool> Server::Impl::ReadBody(Conn&, Body&, std::string&, size_t);
template awaitable<bool> Server::Impl::ReadBody(Conn&, Body&, ByteBuffer&, size_t);

// The sink's Piece of `data`, on the blocking pool: what it answered, or
// false once it threw (answered 500).
bool Server::Impl::GivePiece(BodySink& sink, std::string_view data, Request& req, Response& res) {
  try {
    return sink.Piece(data);
  } catch (...) {
    SinkFailed(req, res);
    return false;
  }
}

// Hands `data` to the sink's Piece on the blocking pool.
void Server::Impl::Feed(Feeding& f, const std::shared_ptr<BodySink>& sink, std::string_view data, Request& req,
                        Response& res) {
  f.busy = true;
  auto ex = f.wake.get_executor();
  asio::post(BlockingPool(), [this, &f, ex, sink, data, &req, &res] {
    const bool more = GivePiece(*sink, data, req, res);
    asio::post(ex, [&f, more] {
      f.busy = false;
      f.more = more;
      f.wake.cancel();
    });
  });
}

// Waits until the sink has taken the piece it was given.
awaitable<void> Server::Impl::Settle(Feeding& f) {
  while (f.busy) {
    f.wake.expires_at(Clock::time_point::max());
    error_code ec;
    co_await f.wake.async_wait(asio::redirect_error(use_awaitable, ec));
  }
}

// Has the sink take the body's end (`why` fails it) on the blocking pool.
awaitable<void> Server::Impl::EndSink(const std::shared_ptr<BodySink>& sink, const Status& why, Request& req,
                                      Response& res) {
  auto end = [this, &sink, &why, &req, &res] {
    try {
      sink->End(why, res);
    } catch (...) {
      SinkFailed(req, res);
    }
  };
  co_await RunBlocking(std::move(end));
}

// Streams a body of known length over plain TCP to the request's sink. A
// job on the blocking pool reads what the socket holds and hands each read
// to the sink at once, until the socket is empty or a step is done: it
// never waits on the client, and the bytes are copied once on their way
// from the socket to the sink. The connection waits for the client on its
// own strand, measured like a read, so the deadlines and the rate rule
// hold; while the job runs a deadline only shuts the socket down.
awaitable<bool> Server::Impl::PumpDirect(Conn& c, Request& req, Response& res, Body& body) {
  std::shared_ptr<BodySink> sink = req.sink();
  ByteBuffer lead;  // what came with the head; a 100 Continue goes first
  bool received = co_await ReadBody(c, body, lead, c.in.size());
  ByteBuffer buf;
  char* room = buf.Room(kDirectRead);
  const int s = c.t->socket().native_handle();
  struct Moved {
    uint64_t n = 0;
    int err = 0;  // EAGAIN: the socket is empty; 0: the step is done
    bool more = true;
  };
  bool more = true;
  size_t held = 0;  // bytes at the start of `room` that the connection read, not handed on yet
  while (received && more && (!body.done || !lead.empty() || held != 0)) {
    auto job = [&, left = body.remaining]() -> Moved {
      Moved m;
      if (!lead.empty()) {
        m.more = GivePiece(*sink, lead.view(), req, res);
        lead.clear();
      }
      if (m.more && held != 0) m.more = GivePiece(*sink, std::string_view(room, held), req, res);
      held = 0;
      const uint64_t step = std::min(left, kDirectStep);
      while (m.more && m.n < step) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kDirectRead, step - m.n));
        ssize_t n = ::recv(s, room, want, MSG_DONTWAIT);
        if (n > 0) {
          m.n += static_cast<uint64_t>(n);
          m.more = GivePiece(*sink, std::string_view(room, static_cast<size_t>(n)), req, res);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        m.err = n < 0 ? errno : EPIPE;  // EPIPE: the client ended the stream
        break;
      }
      return m;
    };
    // While the job reads, every segment that arrives would wake the
    // connection's thread: the socket's low mark is raised for the job's
    // span (the kernel caps it), and set back before anything waits.
    SetReceiveLowMark(s, std::numeric_limits<int>::max());
    c.offloaded = true;
    Moved m = co_await RunBlocking(std::move(job));
    c.offloaded = false;
    SetReceiveLowMark(s, 1);
    body.remaining -= m.n;
    body.done = body.remaining == 0;
    c.meter.Moved(m.n);
    if (!req.sink()) co_return true;  // the sink threw: answered 500
    more = m.more;
    if (c.dropped || tasks.stopped()) {
      received = false;
    } else if (more && !body.done && (m.err == EAGAIN || m.err == EWOULDBLOCK)) {
      // A read, not a wait for readiness: it looks at the socket before it
      // waits. Bytes that came after the job found the socket empty have
      // had their wake-up already, with nothing waiting for it; a wait
      // would sleep past them, for ever when they were the body's last.
      error_code ec;
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kDirectRead, body.remaining));
      held = co_await c.Read(asio::buffer(room, want), ec);
      body.remaining -= held;
      body.done = body.remaining == 0;
      received = !ec && held != 0;
    } else if (more && !body.done && m.err != 0) {
      received = false;
    }
  }
  if (!received) {
    if (body.error.ok())
      body.error = Status::Fail(c.dropped ? "http: the client sent too slowly" : "http: partial message");
    co_await EndSink(sink, body.error, req, res);
    co_return false;
  }
  const bool whole = body.done;
  const Status ok = Status::Ok();
  co_await EndSink(sink, ok, req, res);
  if (!whole) res.CloseAfter();
  co_return true;
}

// Streams the rest of the body to the request's sink: while the sink takes
// one piece on the blocking pool, the next is received into a second
// buffer; pieces reach the sink in order, one call at a time. A body of
// known length over plain TCP goes the direct way.
awaitable<bool> Server::Impl::Pump(Conn& c, Request& req, Response& res, Body& body, bool stranger) {
  c.meter.Start(Meter::kTransfer);
  // The pieces count against the body budget too; past it the body still
  // streams, in small pieces.
  BodyCharge charge(req.peer().address(), stranger);
  if (!body.chunked && c.t->plain() && charge.Take(kDirectRead)) co_return co_await PumpDirect(c, req, res, body);
  std::shared_ptr<BodySink> sink = req.sink();
  Feeding feeding(c.watch.get_executor());
  const size_t piece_size = charge.Take(2 * kPieceSize) ? kPieceSize : kReadSize;
  ByteBuffer pieces[2];
  int next = 0;
  for (;;) {
    ByteBuffer& piece = pieces[next];
    piece.clear();
    bool received = co_await ReadBody(c, body, piece, piece_size);
    co_await Settle(feeding);
    if (!req.sink()) co_return true;  // the sink threw: answered 500
    if (!received) {
      Status why = body.error;
      co_await EndSink(sink, why, req, res);
      if (why.code == 400 && !c.dropped) co_await SendError(c, 400);
      co_return false;
    }
    bool more = feeding.more;
    if (more && !piece.empty()) {
      Feed(feeding, sink, piece.view(), req, res);
      next ^= 1;
      if (!body.done) continue;
      co_await Settle(feeding);
      if (!req.sink()) co_return true;
      more = feeding.more;
    }
    if (body.done || !more) {
      bool whole = body.done;
      const Status ok = Status::Ok();
      co_await EndSink(sink, ok, req, res);
      if (!whole) res.CloseAfter();
      co_return true;
    }
  }
}

}  // namespace nv::base::http
