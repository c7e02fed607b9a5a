#include "proxy/proxy/listener.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <map>
#include <optional>

#include "base/http/server.h"
#include "base/io/admission.h"
#include "base/io/dial.h"
#include "base/io/net.h"
#include "base/io/runtime.h"
#include "core/nvlog/nvlog.h"

namespace proxy {

using boost::system::error_code;

namespace {
// An accept that fails (no descriptors left, no buffers) waits before the
// next try, doubling from 50 ms up to 1 s, so a full table costs no CPU.
constexpr auto kAcceptBackoffMin = std::chrono::milliseconds(50);
constexpr auto kAcceptBackoffMax = std::chrono::seconds(1);
// While the listener is full, how often it looks for room, 50 ms.
constexpr auto kFullPoll = std::chrono::milliseconds(50);

}  // namespace

ListenerLimits DefaultListenerLimits() {
  const auto& d = base::http::BuildDefaults();
  return {d.max_connections, d.max_client_connections, d.loopback_reserve};
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  unsigned char da[SHA256_DIGEST_LENGTH], db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  bool same_digest = CRYPTO_memcmp(da, db, sizeof da) == 0;
  return same_digest && a.size() == b.size();
}

struct Listener::Run {
  explicit Run(ListenerLimits limits) : limits(limits) {}
  // One listening socket of the port on one network thread.
  struct Port {
    explicit Port(asio::io_context& ioc) : ioc(ioc), strand(asio::make_strand(ioc)), acceptor(strand) {}
    asio::io_context& ioc;
    asio::strand<asio::io_context::executor_type> strand;
    tcp::acceptor acceptor;
  };
  std::vector<std::unique_ptr<Port>> ports;
  uint16_t port = 0;
  base::TaskGroup accept_task;
  base::TaskGroup sessions;
  ListenerLimits limits;
  std::shared_ptr<base::Admission> admission;  // made once the port is known
};

namespace {

// A session, counted out when it ends.
awaitable<void> Counted(awaitable<void> session, base::Admission::TicketPtr ticket) {
  auto held = std::move(ticket);
  co_await std::move(session);
}

awaitable<void> AcceptLoop(tcp::acceptor& acceptor, asio::io_context& ioc, base::TaskGroup& self,
                           base::TaskGroup& sessions, std::shared_ptr<base::Admission> admission,
                           Listener::Session session) {
  base::AcceptOptions accept;
  // A connection stays on the thread whose socket accepted it: no hand-off
  // to another thread before its first byte.
  accept.executor = [&ioc]() -> asio::any_io_executor { return asio::make_strand(ioc); };
  accept.first_pause = kAcceptBackoffMin;
  accept.longest_pause = kAcceptBackoffMax;
  accept.on_failure = [](const error_code& ec, std::chrono::milliseconds) {
    nvlog::CacheLog(3, "null", "Accept failed: " + ec.message());
  };
  accept.room = [&self, admission]() -> awaitable<void> {
    bool full_logged = false;
    while (admission->Full() && !self.stopped()) {
      if (!full_logged) nvlog::CacheLog(3, "null", "Too many connections: new ones wait until one closes");
      full_logged = true;
      co_await base::Sleep(self, kFullPoll);
    }
  };
  auto take = [&sessions, admission, session = std::move(session)](tcp::socket client) {
    error_code ec;
    const tcp::endpoint peer = client.remote_endpoint(ec);
    base::Admission::TicketPtr ticket = ec ? nullptr : admission->Take(peer, client.native_handle());
    if (!ticket) {
      // Closed at once, so that one client cannot hold the listen queue.
      base::RefuseSocket(client);
      return true;
    }
    auto ex = client.get_executor();
    sessions.Spawn(ex, Counted(session(std::move(client), sessions), std::move(ticket)));
    return true;
  };
  co_await base::AcceptLoop(acceptor, self, std::move(accept), std::move(take));
}

}  // namespace

base::Status Listener::Start(const std::string& address, uint16_t port, Session session, ListenerLimits limits) {
  StopAccepting();
  auto run = std::make_shared<Run>(limits);
  const std::string where = "listen tcp " + address + ":" + std::to_string(port) + ": ";
  error_code ec;
  auto addr = asio::ip::make_address(address, ec);
  if (ec) return base::Status::Fail(where + "invalid address");
  // A fixed port is listened on by one socket per network thread (the
  // kernel shares the new connections out among them), so that each
  // connection is accepted and served on one thread; a port the system
  // chooses has one socket.
  const int shares = port == 0 ? 1 : base::IoThreadCount();
  if (shares > 1) {
    // Sockets that share a port bind beside one another: a port already
    // listened on (by another listener of this process too) must still
    // fail, so it is bound alone first.
    tcp::acceptor probe(base::IoContext());
    tcp::endpoint ep(addr, port);
    probe.open(ep.protocol(), ec);
    if (!ec) probe.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) probe.bind(ep, ec);
    if (ec) return base::Status::Fail(where + ec.message());
  }
  std::vector<asio::io_context*> used;
  for (int i = 0; i < shares; ++i) {
    // The contexts come in turn from a cursor that others move too: a few
    // more turns find one not used yet, else a used one serves.
    asio::io_context* ioc = i == 0 ? &base::IoContext() : &base::NextIoContext();
    for (int turn = 1; i > 0 && turn < 2 * shares && std::count(used.begin(), used.end(), ioc) != 0; ++turn)
      ioc = &base::NextIoContext();
    used.push_back(ioc);
    auto p = std::make_unique<Run::Port>(*ioc);
    tcp::endpoint ep(addr, run->port ? run->port : port);
    p->acceptor.open(ep.protocol(), ec);
    if (!ec) p->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && shares > 1) {
      using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
      p->acceptor.set_option(ReusePort(true), ec);
    }
    if (!ec) p->acceptor.bind(ep, ec);
    if (!ec) p->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec && i == 0) run->port = p->acceptor.local_endpoint(ec).port();
    if (ec) return base::Status::Fail(where + ec.message());  // the sockets opened so far close with `run`
    run->ports.push_back(std::move(p));
  }
  // A session holds its client's connection and the one it dialled for it.
  run->admission = base::Admission::Make(
      {run->limits.max_connections, run->limits.max_client_connections, run->limits.loopback_reserve, false, 2},
      "proxy port " + std::to_string(run->port), [](std::string_view line) { nvlog::CacheLog(3, "null", std::string(line)); });
  for (auto& p : run->ports) {
    run->accept_task.Spawn(p->strand, AcceptLoop(p->acceptor, p->ioc, run->accept_task, run->sessions,
                                                 run->admission, session));
  }
  std::lock_guard lock(mu_);
  current_ = std::move(run);
  return base::Status::Ok();
}

void Listener::StopAccepting() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mu_);
    run = std::move(current_);
    current_.reset();
    // Runs whose last session has ended are let go.
    std::erase_if(draining_, [](const std::shared_ptr<Run>& r) { return r->sessions.size() == 0; });
  }
  if (!run) return;
  run->accept_task.StopAndWaitBlocking();
  // The accept loop has ended, so nothing else touches the acceptor now; a
  // loop that ended before its posted close ran must not leave it listening.
  boost::system::error_code ignored;
  for (auto& p : run->ports) p->acceptor.close(ignored);
  std::lock_guard lock(mu_);
  draining_.push_back(std::move(run));
}

void Listener::StopAll() {
  StopAccepting();
  std::vector<std::shared_ptr<Run>> runs;
  {
    std::lock_guard lock(mu_);
    runs.swap(draining_);
  }
  for (auto& r : runs) r->sessions.StopAndWaitBlocking();
}

bool Listener::accepting() const {
  std::lock_guard lock(mu_);
  return current_ != nullptr;
}

uint16_t Listener::port() const {
  std::lock_guard lock(mu_);
  return current_ ? current_->port : 0;
}

int Listener::sessions() const {
  std::lock_guard lock(mu_);
  int n = current_ ? current_->sessions.size() : 0;
  for (const auto& r : draining_) n += r->sessions.size();
  return n;
}

}  // namespace proxy
