#include "tunnel/conn/conn.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <utility>
#include <vector>

#include "base/io/net.h"
#include "base/io/runtime.h"
#include "core/utils/utils.h"

namespace conn {

using nv::base::awaitable;
using nv::base::Result;
using nv::base::Status;
using nv::base::use_awaitable;

std::string EndpointText(const tcp::endpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

Conn::Conn(tcp::socket socket, Inherited inherited)
    : socket_(std::move(socket)), keep_alive_(inherited.keep_alive) {
  if (!inherited.no_delay) {
    error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
  }
}

Conn::Conn(tcp::socket socket, Inherited inherited, const tcp::endpoint& peer) : Conn(std::move(socket), inherited) {
  peer_ = peer;
  peer_known_ = true;
}

// base::Dial has set TCP_NODELAY already.
Conn::Conn(nv::base::DialedSocket dialed)
    : Conn(std::move(dialed.socket), Inherited{true, {}}, dialed.remote) {
  own_ = std::move(dialed.guard);
}

tcp::endpoint Conn::Peer(error_code& ec) const {
  ec = {};
  return peer_known_ ? peer_ : socket_.remote_endpoint(ec);
}

const std::string& Conn::GetLocalAddr() const {
  std::call_once(addr_once_, [this] {
    error_code ec;
    auto l = socket_.local_endpoint(ec);
    if (!ec) local_ = EndpointText(l);
    auto r = Peer(ec);
    if (!ec) remote_ = EndpointText(r);
  });
  return local_;
}

const std::string& Conn::GetRemoteAddr() const {
  GetLocalAddr();
  return remote_;
}

void Conn::Close() {
  std::lock_guard lock(mutex_);
  closeFlag_ = true;
  // A connection whose end of stream was already seen is still shut down
  // here, so that the peer learns of the close as well.
  if (shut_ || !socket_.is_open()) return;
  shut_ = true;
  ::shutdown(socket_.native_handle(), SHUT_RDWR);
}

void Conn::MoveTo(const asio::any_io_executor& ex) {
  if (&asio::query(socket_.get_executor(), asio::execution::context) == &asio::query(ex, asio::execution::context))
    return;  // already there
  std::lock_guard lock(mutex_);  // Close reads socket_
  if (!socket_.is_open()) return;
  error_code ec;
  // The family of the remote end is the socket's own.
  const tcp::endpoint end = peer_known_ ? peer_ : socket_.local_endpoint(ec);
  if (ec) return;  // still where it was, and served there
  tcp::socket moved(ex);
  const int fd = socket_.release(ec);
  if (ec) return;
  moved.assign(end.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    closeFlag_ = shut_ = true;
    return;
  }
  socket_ = std::move(moved);
}

void Conn::KeepAlive(std::chrono::steady_clock::duration idle) {
  if (idle == keep_alive_) return;
  nv::base::KeepAlive(socket_, idle);
  keep_alive_ = idle;
}

bool Conn::IsClosed() const {
  std::lock_guard lock(mutex_);
  return closeFlag_;
}

bool Conn::PeerOpen() {
  if (IsClosed()) return false;
  if (Buffered() > 0) return true;  // what came behind the login line is there to pass on
  char b;
  ssize_t n = ::recv(socket_.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return true;
  if (n == 0) return false;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

void Conn::MarkClosed() {
  std::lock_guard lock(mutex_);
  closeFlag_ = true;
}

error_code Conn::Met(error_code ec) {
  if (ec == asio::error::eof || ec == asio::error::connection_reset) end_ = ec;
  return ec;
}

void Conn::TakeWaitBytes() {
  if (wait_len_ > wait_pos_) {  // bytes a wait read come next, in order
    rbuf_.append(wait_ + wait_pos_, wait_len_ - wait_pos_);
    wait_pos_ = wait_len_ = 0;
  }
}

bool Conn::TakeLine(size_t from, Line& out) {
  const size_t nl = rbuf_.find('\n', from);
  if (nl == std::string::npos) return false;
  out.text.assign(rbuf_, rpos_, nl + 1 - rpos_);
  rpos_ = nl + 1;
  if (rpos_ == rbuf_.size()) {
    rbuf_.clear();
    rpos_ = 0;
  }
  return true;
}

size_t Conn::ReadRoom() {
  if (rpos_ > 0) {
    rbuf_.erase(0, rpos_);
    rpos_ = 0;
  }
  const size_t at = rbuf_.size();
  rbuf_.resize(at + kReaderSize);
  return at;
}

void Conn::EndLine(error_code ec, Line& out) {
  Met(ec);
  out.text = std::move(rbuf_);
  rbuf_.clear();
  rpos_ = 0;
  out.ec = ec;
  if (ec == asio::error::eof || ec == asio::error::connection_reset) MarkClosed();
}

awaitable<Line> Conn::ReadLine() {
  Line out;
  TakeWaitBytes();
  size_t scanned = rpos_;
  for (;;) {
    if (TakeLine(scanned, out)) co_return out;
    if (rbuf_.size() - rpos_ > kMaxLineLength) {
      out.text.assign(rbuf_, rpos_, std::string::npos);
      rbuf_.clear();
      rpos_ = 0;
      out.ec = asio::error::message_size;
      Close();
      co_return out;
    }
    scanned = ReadRoom();
    error_code ec = end_ ? end_ : std::exchange(wait_ec_, {});
    size_t n = 0;
    if (!ec) {
      n = co_await socket_.async_read_some(asio::buffer(rbuf_.data() + scanned, kReaderSize),
                                           asio::redirect_error(use_awaitable, ec));
    }
    rbuf_.resize(scanned + n);
    if (ec) {
      EndLine(ec, out);
      co_return out;
    }
  }
}

bool Conn::TryReadLine(Line& out) {
  out = {};
  TakeWaitBytes();
  if (TakeLine(rpos_, out)) return true;
  // One read at most, and only while the line is short of the bound: what
  // is left (a wait, the bound's error) is ReadLine's to handle.
  if (end_ || wait_ec_ || rbuf_.size() - rpos_ > kMaxLineLength) return false;
  const size_t scanned = ReadRoom();
  ssize_t n;
  do {
    n = ::recv(socket_.native_handle(), rbuf_.data() + scanned, kReaderSize, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  const int err = n < 0 ? errno : 0;
  rbuf_.resize(scanned + (n > 0 ? static_cast<size_t>(n) : 0));
  if (n > 0) return TakeLine(scanned, out);
  if (err == EAGAIN || err == EWOULDBLOCK) return false;
  // The end of the stream or an error: answered with what was read before it.
  EndLine(n == 0 ? error_code(asio::error::eof) : error_code(err, asio::error::get_system_category()), out);
  return true;
}

size_t Conn::TrySend(std::string_view data, error_code& ec) {
  ec = {};
  for (;;) {
    ssize_t n = ::send(socket_.native_handle(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    ec = error_code(errno, asio::error::get_system_category());
    return 0;
  }
}

awaitable<error_code> Conn::Write(std::string_view data) {
  // What the socket takes at once goes out here: a write through the
  // reactor would hand its completion to the socket's thread and back.
  error_code ec;
  while (!data.empty()) {
    size_t n = TrySend(data, ec);
    if (ec) break;
    data.remove_prefix(n);
  }
  if (data.empty()) co_return error_code();
  if (ec != asio::error::would_block) co_return ec;
  // Each send asks for all that is left: asio's async_write would cut a
  // large block into 64 KiB sends, four system calls (and four passes
  // through the stack) for one block of the pipe.
  ec = {};
  while (!data.empty()) {
    size_t n = co_await socket_.async_write_some(asio::buffer(data.data(), data.size()),
                                                 asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    data.remove_prefix(n);
  }
  co_return ec;
}

size_t Conn::TakeBuffered(asio::mutable_buffer buf) {
  if (rpos_ < rbuf_.size()) {
    size_t n = std::min(buf.size(), rbuf_.size() - rpos_);
    std::memcpy(buf.data(), rbuf_.data() + rpos_, n);
    rpos_ += n;
    if (rpos_ == rbuf_.size()) {
      rbuf_.clear();
      rbuf_.shrink_to_fit();
      rpos_ = 0;
    }
    return n;
  }
  size_t n = std::min(buf.size(), wait_len_ - wait_pos_);
  std::memcpy(buf.data(), wait_ + wait_pos_, n);
  wait_pos_ += n;
  if (wait_pos_ == wait_len_) wait_pos_ = wait_len_ = 0;
  return n;
}

awaitable<size_t> Conn::ReadSome(asio::mutable_buffer buf, error_code& ec) {
  ec = {};
  if (Buffered() > 0) co_return TakeBuffered(buf);
  if (end_ || wait_ec_) {
    ec = Met(end_ ? end_ : std::exchange(wait_ec_, {}));
    co_return 0;
  }
  size_t n = co_await socket_.async_read_some(buf, asio::redirect_error(use_awaitable, ec));
  Met(ec);
  co_return n;
}

size_t Conn::TryReadSome(asio::mutable_buffer buf, error_code& ec) {
  ec = {};
  size_t taken = 0;
  if (Buffered() > 0) {
    // A wait's full buffer says more may be there: read on behind it.
    const bool more = rpos_ == rbuf_.size() && wait_pos_ == 0 && wait_len_ == kWaitRead;
    taken = TakeBuffered(buf);
    if (!more || taken == buf.size()) return taken;
    buf += taken;
  } else if (end_ || wait_ec_) {
    ec = Met(end_ ? end_ : std::exchange(wait_ec_, {}));
    return 0;
  }
  if (buf.size() == 0) return taken;
  // A read that never waits, without switching the socket to non-blocking
  // mode (one system call more for every connection).
  for (;;) {
    ssize_t n = ::recv(socket_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return taken + static_cast<size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    if (taken > 0) {
      // What was taken goes now; an end or error comes with the next read.
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        wait_ec_ = n == 0 ? error_code(asio::error::eof) : error_code(errno, asio::error::get_system_category());
      }
      return taken;
    }
    if (n == 0) {
      ec = Met(asio::error::eof);
      return 0;
    }
    ec = Met(error_code(errno, asio::error::get_system_category()));
    return 0;
  }
}

awaitable<void> Conn::WaitReadable(error_code& ec) {
  ec = {};
  if (Buffered() > 0 || wait_ec_ || end_) co_return;
  // asio tries the read at once and, when nothing is there (or its last
  // read drained the socket), queues it for the socket's next readiness
  // without touching the reactor's registration.
  error_code rec;
  size_t n = co_await socket_.async_read_some(asio::buffer(wait_, kWaitRead), asio::redirect_error(use_awaitable, rec));
  wait_pos_ = 0;
  wait_len_ = n;
  if (rec == asio::error::operation_aborted) {
    ec = rec;
  } else if (rec) {
    wait_ec_ = rec;
  }
}

awaitable<Result<ConnPtr>> ConnectServer(std::string host, int64_t port) {
  auto ex = co_await asio::this_coro::executor;
  if (port < 0 || port > 65535) co_return Status::Fail("dial tcp4 " + host + ":" + std::to_string(port) + ": invalid port");
  tcp::resolver resolver(ex);
  error_code ec;
  auto results = co_await resolver.async_resolve(tcp::v4(), host, std::to_string(port),
                                                 asio::ip::resolver_base::numeric_service,
                                                 asio::redirect_error(use_awaitable, ec));
  if (ec || results.empty()) {
    co_return Status::Fail("resolve tcp4 " + host + ":" + std::to_string(port) + ": " +
                           (ec ? ec.message() : std::string("no IPv4 address")));
  }
  // The control connection is an own dial like every other, so a relay that
  // is this machine's own port never sees it as a user at the machine.
  const tcp::endpoint ep = results.begin()->endpoint();
  const std::string address = ep.address().to_string();
  auto r = co_await nv::base::Dial(ex, address, ep.port());
  if (!r) {
    // Keep this connection's own wording: "dial tcp4 <ip>:<port>: <reason>".
    const std::string prefix = "dial tcp " + address + ":" + std::to_string(ep.port()) + ": ";
    const std::string& text = r.status().text;
    const std::string reason = text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : text;
    co_return Status::Fail("dial tcp4 " + EndpointText(ep) + ": " + reason);
  }
  co_return std::make_shared<Conn>(std::move(*r));
}

awaitable<Result<ConnPtr>> Dial(std::string host, int64_t port, std::function<void()> on_wait) {
  auto ex = co_await asio::this_coro::executor;
  if (port < 1 || port > 65535) co_return Status::Fail("dial tcp " + host + ":" + std::to_string(port) + ": invalid port");
  nv::base::DialOptions options;
  options.on_wait = std::move(on_wait);
  auto r = co_await nv::base::Dial(ex, host, static_cast<uint16_t>(port), std::move(options));
  if (!r) co_return r.status();
  co_return std::make_shared<Conn>(std::move(*r));
}

Listener::Listener(const asio::any_io_executor& ex, tcp::acceptor acceptor, const ListenOptions& options)
    : ex_(ex), l_(std::move(acceptor)) {
  if (options.placement == Placement::kHere) accept_options_.executor = [ex] { return ex; };
  const auto keep_alive = options.keep_alive;
  error_code ec;
  addr_ = l_.local_endpoint(ec);
  // Accepted sockets take these over from the listening one (Linux copies
  // TCP_NODELAY and the keep-alive settings on accept).
  l_.set_option(tcp::no_delay(true), ec);
  inherited_.no_delay = !ec;
  if (keep_alive > keep_alive.zero()) {
    nv::base::KeepAlive(l_.native_handle(), keep_alive);
    inherited_.keep_alive = keep_alive;
  }
}

Result<std::shared_ptr<Listener>> Listener::Listen(const asio::any_io_executor& ex, const std::string& addr,
                                                   int64_t port, const ListenOptions& options) {
  std::string where = addr + ":" + std::to_string(port);
  if (port < 0 || port > 65535) return Status::Fail("listen tcp4 " + where + ": invalid port");
  error_code ec;
  auto ip = asio::ip::make_address_v4(addr, ec);
  if (ec) return Status::Fail("listen tcp4 " + where + ": " + ec.message());
  tcp::acceptor acceptor(ex);
  tcp::endpoint ep(ip, static_cast<uint16_t>(port));
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && options.share_port) {
    using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
    acceptor.set_option(ReusePort(true), ec);
  }
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Status::Fail("listen tcp4 " + where + ": " + ec.message());
  return std::make_shared<Listener>(ex, std::move(acceptor), options);
}

awaitable<Result<ConnPtr>> Listener::Accept() {
  if (IsClosed()) co_return Status::Fail("channel close");
  // Errors of an open listener are not reported; only its close ends this.
  tcp::socket s(l_.get_executor());
  tcp::endpoint peer;
  const error_code ec = co_await nv::base::AcceptOne(l_, accept_options_, accept_pause_, nullptr, s, &peer);
  if (ec || IsClosed()) co_return Status::Fail("channel close");  // never hand out one accepted just before Close
  co_return std::make_shared<Conn>(std::move(s), inherited_, peer);
}

nv::base::Admission::TicketPtr Admit(nv::base::Admission& admission, Conn& c) {
  error_code ec;
  const tcp::endpoint peer = c.Peer(ec);
  nv::base::Admission::TicketPtr t = ec ? nullptr : admission.Take(peer, c.socket().native_handle());
  if (!t) nv::base::RefuseSocket(c.socket());
  return t;
}

Status Listener::Close() {
  {
    std::lock_guard lock(mutex_);
    if (closeFlag_) return Status::Ok();
    closeFlag_ = true;
  }
  // The acceptor is touched only on its own executor; from there the close is immediate.
  asio::dispatch(ex_, [self = shared_from_this()] {
    error_code ec;
    self->l_.close(ec);
  });
  return Status::Ok();
}

void Listener::AwaitClose() {
  // The strand runs its handlers in order: once this one ran, the close did.
  std::promise<void> done;
  asio::post(ex_, [&done] { done.set_value(); });
  done.get_future().wait();
}

bool Listener::IsClosed() const {
  std::lock_guard lock(mutex_);
  return closeFlag_;
}

bool PortUse(int64_t port) {
  if (port == 0) return false;
  return utils::PortUse(port);
}

nv::base::Status ListenOnEveryThread(const asio::any_io_executor& first, const std::string& addr, int64_t port,
                                     ListenOptions options, std::vector<ListenerPtr>& opened) {
  const int shares = port == 0 ? 1 : nv::base::IoThreadCount();
  options.share_port = shares > 1;
  opened.clear();
  std::vector<const asio::execution_context*> used;
  for (int i = 0; i < shares; ++i) {
    asio::any_io_executor at = first;
    if (i > 0) {
      // The contexts come in turn from a cursor that others move too: a few
      // more turns find one not used yet, else a used one serves.
      asio::io_context* next = &nv::base::NextIoContext();
      for (int turn = 1; turn < 2 * shares && std::count(used.begin(), used.end(), next) != 0; ++turn)
        next = &nv::base::NextIoContext();
      at = next->get_executor();
    }
    used.push_back(&asio::query(at, asio::execution::context));
    auto l = Listener::Listen(at, addr, port, options);
    if (!l) {
      for (auto& o : opened) o->Close();
      return l.status();
    }
    opened.push_back(*l);
  }
  return nv::base::Status::Ok();
}

}  // namespace conn
