// The HTTP server's answers: the head and a body held in memory in one
// write, a file answer's ranges read on the blocking pool or, over plain
// TCP, sent with sendfile (from the connection's own thread for what is in
// the page cache, corked for long ranges), and the short error answers.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "base/http/server_impl.h"
#include "base/http/server_residency.h"
#include "base/io/runtime.h"

namespace nv::base::http {

namespace {

constexpr size_t kSendfileStep = 16 << 20; // file bytes sent per trip to the blocking pool, at most
constexpr size_t kResidentWindow = 8 << 20;  // file bytes checked for the page cache at a time, 8 MiB
constexpr size_t kSendfileMin = 64 << 10;   // smaller ranges go with the head in one write
// Longer ranges go out corked: the socket sends only full segments until
// the range ends, where with TCP_NODELAY alone the kernel pushes the tail
// of each piece that sendfile moves (64 KiB at a time) as a short segment
// of its own, and the client wakes for each. Shorter ranges are one or two
// sendfile calls, not worth two calls more.
constexpr size_t kCorkMin = 1 << 20;

// Whether SIGPIPE is ignored by the process (the service ignores it first
// thing and never changes it back), looked at once.
bool PipeSignalIgnored() {
  static const bool ignored = [] {
    struct sigaction now {};
    return ::sigaction(SIGPIPE, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
  }();
  return ignored;
}

// sendfile on a socket that the peer or a shutdown has closed raises
// SIGPIPE, which no send flag suppresses here: unless the process ignores
// it, it is blocked on this thread for the call and a pending one taken
// back, so the caller sees EPIPE alone. Two system calls per answer saved
// where it is ignored.
ssize_t SendfileQuiet(int sock, int fd, off_t* at, size_t n) {
  if (PipeSignalIgnored()) return ::sendfile(sock, fd, at, n);
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  ssize_t r = ::sendfile(sock, fd, at, n);
  int e = errno;
  if (r < 0 && e == EPIPE) {
    const struct timespec now {};
    while (sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return r;
}

// TCP_CORK on or off; false when the socket refuses it.
bool SetCork(int sock, bool on) {
  const int v = on ? 1 : 0;
  return ::setsockopt(sock, IPPROTO_TCP, TCP_CORK, &v, sizeof v) == 0;
}

bool NoBodyStatus(int code) { return code < 200 || code == 204 || code == 304; }

}  // namespace

std::string_view Server::Impl::AnswerHead(Conn& c, Request& req, Response& res) {
  const int code = res.status();
  const bool keep = !res.close_after();
  const auto& src = res.source();
  uint64_t length = src ? src->size() : res.body().size();
  bool has_length = true;
  if (NoBodyStatus(code)) {
    // No body: a length only when the handler set one.
    std::string_view set = res.Header("Content-Length");
    has_length = !set.empty();
    length = has_length ? std::strtoull(std::string(set).c_str(), nullptr, 10) : 0;
  } else if (req.IsHead() && !src && res.body().empty()) {
    if (std::string_view set = res.Header("Content-Length"); !set.empty())
      length = std::strtoull(std::string(set).c_str(), nullptr, 10);
  }
  c.head.clear();
  AppendResponseHead(c.head, code, req.version(), res.header(), has_length, length, keep);
  if (req.IsHead() || NoBodyStatus(code) || src) return {};
  return res.body();
}

void Server::Impl::SendEarly(Conn& c, Request& req, Response& res) {
  const std::string_view body = AnswerHead(c, req, res);
  const ssize_t n = SendNow(c.t->socket().native_handle(), asio::buffer(c.head), asio::buffer(body.data(), body.size()));
  c.early = Conn::Early{true, n > 0 ? static_cast<size_t>(n) : 0, body};
}

awaitable<bool> Server::Impl::WriteAnswer(Conn& c, Request& req, Response& res) {
  if (c.early.made) {
    // Sent from the handler's thread, all or in part: the rest goes here.
    const Conn::Early early = std::exchange(c.early, {});
    c.meter.Start(Meter::kTransfer);
    c.meter.Moved(early.sent);
    std::string_view head = c.head, body = early.body;
    const size_t from_head = std::min(early.sent, head.size());
    head.remove_prefix(from_head);
    body.remove_prefix(early.sent - from_head);
    bool ok = co_await c.WriteAll(head, body);
    if (ok) res.set_body_bytes(early.body.size());
    co_return ok;
  }
  const std::string_view body = AnswerHead(c, req, res);
  const std::string& head = c.head;
  const auto& src = res.source();
  c.meter.Start(Meter::kTransfer);
  if (!src) {
    bool ok = co_await c.WriteAll(head, body);
    if (ok && !body.empty()) res.set_body_bytes(body.size());
    co_return ok;
  }
  if (req.IsHead() || NoBodyStatus(res.status())) co_return co_await c.WriteAll(head, {});
  // A file answer: bytes held go with the head, file ranges are read on
  // the blocking pool a large piece at a time.
  std::string buf;
  std::string_view pending = head;
  uint64_t sent = 0;
  for (const auto& seg : src->segments) {
    if (seg.shared && src->memory && c.t->plain() && seg.length >= kSendfileMin) {
      if (!co_await c.WriteHead(pending)) co_return false;
      pending = {};
      if (!co_await SendFile(c, src->fd, seg.offset, seg.length, true)) co_return false;
      sent += seg.length;
      continue;
    }
    if (seg.length == 0 || seg.shared) {
      std::string_view bytes = seg.shared ? std::string_view(*seg.shared).substr(seg.offset, seg.length)
                                          : std::string_view(seg.bytes);
      if (!co_await c.WriteAll(pending, bytes)) co_return false;
      pending = {};
      sent += bytes.size();
      continue;
    }
    uint64_t off = seg.offset, left = seg.length;
    if (src->fd >= 0 && c.t->plain() && left >= kSendfileMin) {
      if (!co_await c.WriteHead(pending)) co_return false;
      pending = {};
      if (!co_await SendFile(c, src->fd, off, left, src->memory)) co_return false;
      sent += left;
      continue;
    }
    while (left > 0) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(left, src->piece));
      buf.resize(want);
      auto read = [&src, &buf, off, want]() -> int64_t {
        size_t got = 0;
        while (got < want) {
          int64_t n = src->read_at(off + got, buf.data() + got, want - got);
          if (n <= 0) break;
          got += static_cast<size_t>(n);
        }
        return static_cast<int64_t>(got);
      };
      int64_t got = co_await RunBlocking(std::move(read));
      if (got <= 0) co_return false;  // the file shrank or failed: the answer cannot be completed
      if (!co_await c.WriteAll(pending, std::string_view(buf.data(), static_cast<size_t>(got)))) co_return false;
      pending = {};
      off += static_cast<uint64_t>(got);
      left -= static_cast<uint64_t>(got);
      sent += static_cast<uint64_t>(got);
    }
  }
  if (!pending.empty() && !co_await c.WriteAll(pending, {})) co_return false;
  res.set_body_bytes(sent);
  co_return true;
}

// Sends `length` bytes of `fd` from `offset` with sendfile. What is in
// the page cache goes from the connection's own thread (a trip to another
// thread per socket buffer would cost more than the copy on a loaded
// machine); what is not goes from the blocking pool, since reading it
// from the disk blocks. When the socket is full the connection waits
// here for room, so a client that stops reading holds no thread. A file
// in `memory` is all cached: nothing is asked.
awaitable<bool> Server::Impl::SendFile(Conn& c, int fd, uint64_t offset, uint64_t length, bool memory) {
  tcp::socket& sock = c.t->socket();
  error_code ec;
  if (!c.non_blocking) {
    sock.native_non_blocking(true, ec);
    if (ec) co_return false;
    c.non_blocking = true;
  }
  const int s = sock.native_handle();
  const bool cork = length >= kCorkMin && SetCork(s, true);
  std::optional<Residency> cache;
  if (!memory) cache.emplace(fd, offset, length);
  struct Sent {
    uint64_t n;
    int err;
  };
  // Up to `step` bytes from `at`, until the socket is full.
  auto send = [s, fd](uint64_t at, uint64_t step) -> Sent {
    uint64_t done = 0;
    while (done < step) {
      off_t from = static_cast<off_t>(at + done);
      ssize_t n = SendfileQuiet(s, fd, &from, static_cast<size_t>(step - done));
      if (n > 0) {
        done += static_cast<uint64_t>(n);
        continue;
      }
      if (n == 0) return {done, done > 0 ? 0 : ENODATA};  // the file is shorter than it was
      if (errno == EINTR) continue;
      return {done, errno};
    }
    return {done, 0};
  };
  while (length > 0) {
    Sent r;
    const uint64_t window = std::min<uint64_t>(length, kResidentWindow);
    if (uint64_t here = cache ? cache->Resident(offset, window) : window; here > 0) {
      r = send(offset, here);  // non-blocking: until the socket is full
      c.meter.Moved(r.n);
    } else {
      const uint64_t step = std::min<uint64_t>(length, kSendfileStep);
      auto job = [&send, offset, step] { return send(offset, step); };
      c.offloaded = true;
      c.meter.OpBegin();
      r = co_await RunBlocking(std::move(job));
      c.meter.OpEnd(r.n);
      c.offloaded = false;
    }
    if (c.dropped || tasks.stopped()) co_return false;
    offset += r.n;
    length -= r.n;
    if (r.err == EAGAIN || r.err == EWOULDBLOCK) {
      c.meter.OpBegin();
      co_await sock.async_wait(tcp::socket::wait_write, asio::redirect_error(use_awaitable, ec));
      c.meter.OpEnd(0);
      if (ec || c.dropped) co_return false;
    } else if (r.err != 0) {
      co_return false;
    }
  }
  // A failure above ends the connection, and a corked socket's close
  // sends what it holds; here the range's tail goes now.
  if (cork) SetCork(s, false);
  co_return true;
}

awaitable<void> Server::Impl::SendError(Conn& c, int status) {
  Fields f;
  f.Add("Content-Type", "text/plain; charset=utf-8");
  std::string body(ReasonPhrase(status));
  std::string head = ResponseHead(status, 11, f, true, body.size(), false);
  c.meter.Start(Meter::kTransfer);
  c.refused = co_await c.WriteAll(head, body);
}

}  // namespace nv::base::http
