// The inside of the HTTP server, shared by the files it is split into:
// server.cpp (a connection's life: its session, deadlines, request loop and
// handler), server_admission.cpp (accepting, the per-address counts and the
// body budget), server_body.cpp (reading bodies and the two pumps that
// stream them to sinks), server_answer.cpp (writing answers and sendfile),
// server_transport.cpp (plain TCP and TLS) and server_residency.cpp (the
// page-cache look before a sendfile). Not for use outside them.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/http/server.h"
#include "base/http/server_transport.h"
#include "base/http/wire.h"
#include "base/io/admission.h"

namespace nv::base::http {

using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr size_t kReadSize = 16 << 10;     // socket reads for heads and small bodies

// The share of the process's body budget that one request's held body
// takes, given back when the request ends (server_admission.cpp).
class BodyCharge {
 public:
  BodyCharge(asio::ip::address from, bool stranger) : from_(from), stranger_(stranger) {}
  BodyCharge(const BodyCharge&) = delete;
  BodyCharge& operator=(const BodyCharge&) = delete;
  ~BodyCharge() { Give(taken_); }
  // False, taking nothing, when `n` more bytes would pass the budget or
  // the sender's share of it.
  bool Take(uint64_t n);
  void Give(uint64_t n);

 private:
  const asio::ip::address from_;
  const bool stranger_;
  uint64_t taken_ = 0;
};

// The address as IPv4 when it is an IPv4-mapped IPv6 one.
tcp::endpoint Normalise(const tcp::endpoint& ep);

// How fast the client moves bytes in the current phase. Only the time spent
// waiting on the client counts: a handler or a disk read in between does not.
struct Meter {
  enum Phase { kNone, kIdle, kHandshake, kTransfer };
  Phase phase = kNone;
  Clock::time_point phase_start{}, op_start{};
  Clock::duration waited{};
  uint64_t bytes = 0;
  bool pending = false;
  Clock::duration mark_waited{};  // where the current rate window began
  uint64_t mark_bytes = 0;
  uint64_t floor = 0;  // a higher minimum rate for this phase (a body held in memory), 0: none

  void Start(Phase p) {
    phase = p;
    phase_start = Clock::now();
    waited = {};
    bytes = 0;
    pending = false;
    mark_waited = {};
    mark_bytes = 0;
    floor = 0;
  }
  void OpBegin() {
    op_start = Clock::now();
    pending = true;
  }
  void OpEnd(size_t n) {
    waited += Clock::now() - op_start;
    bytes += n;
    pending = false;
  }
  // Bytes moved by a call that never waits (a send that does not block):
  // no time spent waiting on the client, and no clock read for it.
  void Moved(size_t n) { bytes += n; }
};

// One connection's state, shared by its coroutine and its watchdog; both run
// on the connection's strand.
struct Conn {
  std::unique_ptr<Transport> t;
  Meter meter;
  // When the request head being read must be complete; max while none is.
  Clock::time_point head_due = Clock::time_point::max();
  bool done = false;
  bool dropped = false;  // by the rate rule or a deadline
  bool refused = false;  // an error answer went out while the client may still be sending
  asio::steady_timer watch;
  std::string in;  // bytes received and not yet used
  ByteBuffer scratch;  // what Fill reads into
  std::string head;    // the head of the answer being written, its room kept for the next
  // A job on the blocking pool uses the socket's descriptor (sendfile):
  // until it returns, the descriptor must not be closed and reused.
  bool offloaded = false;
  bool non_blocking = false;  // the socket was put in non-blocking mode (an ioctl) for sendfile
  // An answer the handler's thread began to send (SendEarly): its head is
  // in `head`, its body `body` (in the Response), `sent` bytes of both gone.
  struct Early {
    bool made = false;
    size_t sent = 0;
    std::string_view body;
  };
  Early early;
  Admission::TicketPtr ticket;  // the connection's place in its server's admission
  std::weak_ptr<Conn> self;     // what a give-way closer holds
  explicit Conn(const asio::any_io_executor& ex) : watch(ex) {}

  // Ends the connection at once (a deadline, the rate rule, Stop). While a
  // job on the pool uses the descriptor it is only shut down, which fails
  // that job and every later operation; the session closes it at its end.
  void Abort() {
    if (!offloaded) {
      t->Close();
      return;
    }
    error_code ignored;
    t->socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  awaitable<size_t> Read(asio::mutable_buffer b, error_code& ec) {
    meter.OpBegin();
    size_t n = co_await t->ReadSome(b, ec);
    meter.OpEnd(n);
    if (dropped && !ec) ec = asio::error::timed_out;
    co_return n;
  }
  // Reads more into `in`; false at the end or on failure (ec tells). The
  // read lands in a buffer that is not zero-filled first, then the few
  // bytes a head takes are appended.
  awaitable<bool> Fill(error_code& ec) {
    scratch.clear();
    char* room = scratch.Room(kReadSize);
    size_t n = co_await Read(asio::buffer(room, kReadSize), ec);
    in.append(room, n);
    co_return !ec && n > 0;
  }
  // The head of an answer whose body follows with sendfile: over plain TCP
  // it goes with MSG_MORE, so that it leaves with the body's first bytes,
  // not as a packet (and a wake-up of the client) of its own.
  awaitable<bool> WriteHead(std::string_view head) {
    if (t->plain() && !head.empty()) {
      ssize_t n = ::send(t->socket().native_handle(), head.data(), head.size(), MSG_MORE | MSG_NOSIGNAL | MSG_DONTWAIT);
      meter.Moved(n > 0 ? static_cast<size_t>(n) : 0);
      if (n > 0) head.remove_prefix(static_cast<size_t>(n));
    }
    co_return co_await WriteAll(head, {});
  }

  awaitable<bool> WriteAll(std::string_view a, std::string_view b) {
    while (!a.empty() || !b.empty()) {
      error_code ec;
      meter.OpBegin();
      size_t n = co_await t->WriteSome(asio::buffer(a), asio::buffer(b), ec);
      meter.OpEnd(n);
      if (ec || dropped) co_return false;
      size_t from_a = std::min(n, a.size());
      a.remove_prefix(from_a);
      b.remove_prefix(n - from_a);
    }
    co_return true;
  }
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::io_context& ioc, Handler h)
      : ioc(ioc), handler(std::move(h)), accept_strand(asio::make_strand(ioc)), acceptor(accept_strand),
        room(accept_strand) {}

  asio::io_context& ioc;
  Handler handler;
  ServerOptions opt;
  asio::strand<asio::io_context::executor_type> accept_strand;  // the accept loop and its timer
  tcp::acceptor acceptor;
  TaskGroup tasks;
  bool started = false;

  std::mutex mu;
  // Requests in progress by client, counted without the lock: an entry
  // stays while a session of its address is open, and each session keeps
  // its own. The map is guarded by mu, `active` is not.
  struct Requests {
    size_t sessions = 0;
    std::atomic<size_t> active{0};
  };
  std::map<asio::ip::address, Requests> requests;  // by ClientKey
  std::shared_ptr<Admission> admission;  // set by Start
  std::atomic<uint64_t> dropped_slow{0};
  asio::steady_timer room;  // cancelled when a connection closes while accepting waits

  ThreadPool& Pool() { return opt.pool ? *opt.pool : HandlerPool(); }

  void Notice(std::string_view line) {
    if (opt.on_notice)
      opt.on_notice(line);
    else
      std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  }

  // ---- accepting and the per-address counts (server_admission.cpp) ----

  awaitable<void> AcceptLoop();
  awaitable<void> WaitForRoom();
  void Admit(tcp::socket sock);
  Requests& Join(const asio::ip::address& a);
  void Part(const asio::ip::address& a);
  bool Admit(Requests& r) const;
  static void Leave(Requests& r) { r.active.fetch_sub(1); }
  static std::function<void()> GiveWay(Conn& c);

  // ---- one connection (server.cpp) ----

  awaitable<void> Session(tcp::socket sock, Admission::TicketPtr ticket);
  awaitable<void> Watchdog(std::shared_ptr<Conn> c);
  bool TooSlow(Meter& m) const;
  awaitable<bool> Serve(Conn& c, tcp::endpoint peer, tcp::endpoint local, Requests& requests);
  awaitable<void> EndSending(Conn& c);
  bool RunHandler(Request& req, Response& res, bool body_done);
  void Escaped(Request& req, Response& res);
  awaitable<void> RunDeferred(const std::function<awaitable<void>()>& rest, Request& req, Response& res);
  void Fail(Request& req, Response& res, int status, std::string text);
  void SinkFailed(Request& req, Response& res);

  // ---- request bodies (server_body.cpp) ----

  // The body of the current request as the connection reads it.
  struct Body {
    bool chunked = false;
    uint64_t remaining = 0;  // declared length still to come
    ChunkedDecoder decoder;
    bool done = true;
    bool continue_due = false;  // the client waits for 100 Continue
    size_t read_size = kReadSize;
    Status error;               // the body broke off
    BodyCharge* charge = nullptr;  // what the bytes read are held under, if any
  };

  // The sink's side of a pump: it takes one piece at a time on the blocking
  // pool while the connection receives the next.
  struct Feeding {
    explicit Feeding(const asio::any_io_executor& ex) : wake(ex) {}
    asio::steady_timer wake;  // cancelled when the piece is taken
    bool busy = false;
    bool more = true;  // what the sink's last Piece answered
  };

  static bool Charge(Body& b, uint64_t n);
  // For Out a std::string or a ByteBuffer.
  template <class Out>
  awaitable<bool> ReadBody(Conn& c, Body& b, Out& out, size_t max);
  bool GivePiece(BodySink& sink, std::string_view data, Request& req, Response& res);
  void Feed(Feeding& f, const std::shared_ptr<BodySink>& sink, std::string_view data, Request& req, Response& res);
  awaitable<void> Settle(Feeding& f);
  awaitable<void> EndSink(const std::shared_ptr<BodySink>& sink, const Status& why, Request& req, Response& res);
  awaitable<bool> PumpDirect(Conn& c, Request& req, Response& res, Body& body);
  awaitable<bool> Pump(Conn& c, Request& req, Response& res, Body& body, bool stranger);

  // ---- answers (server_answer.cpp) ----

  // The head of the answer into c.head; the body to send with it (none for
  // HEAD, a status without a body, or a file answer).
  std::string_view AnswerHead(Conn& c, Request& req, Response& res);
  // On the handler's thread, once the answer is final: its head and body
  // sent at once as far as the socket takes them without waiting; WriteAnswer
  // sends the rest.
  void SendEarly(Conn& c, Request& req, Response& res);
  awaitable<bool> WriteAnswer(Conn& c, Request& req, Response& res);
  awaitable<bool> SendFile(Conn& c, int fd, uint64_t offset, uint64_t length, bool memory);
  awaitable<void> SendError(Conn& c, int status);
};

}  // namespace nv::base::http
