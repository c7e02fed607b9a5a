// The HTTP server's admission glue: the accept loop and its wait for room
// under the connection cap, each connection's place in the process's
// admission (base/io/admission.h) and its giving way, the count of requests
// in progress per client address, and the budget of request bodies held in
// memory, shared by sender address.
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "base/http/server_impl.h"
#include "base/io/net.h"
#include "base/io/runtime.h"

namespace nv::base::http {

namespace {

// The bodies held in memory, in all and by who sends them. A sender's
// address holds at most a quarter of the budget; senders without a session
// (strangers) at most an eighth each and half of it together, so that
// logged-in users always find room. Of the strangers' half a sixteenth of
// the budget is kept for small bodies (a login form), so that large ones
// cannot keep everyone from logging in.
constexpr uint64_t kAddressShare = 4;   // budget / 4 per address
constexpr uint64_t kStrangerShare = 8;  // budget / 8 per stranger's address
constexpr uint64_t kStrangersAll = 2;   // budget / 2 for every stranger together
constexpr uint64_t kSmallRoom = 16;     // budget / 16 of that for small bodies only
constexpr uint64_t kSmallBody = 64 << 10;  // a body up to 64 KiB is small

std::atomic<uint64_t> gHeldBodyBytes{0};

class BodyBudget {
 public:
  static BodyBudget& Get() {
    static BodyBudget b;
    return b;
  }
  // `small`: the body, these bytes included, is small.
  bool Take(const asio::ip::address& from, bool stranger, bool small, uint64_t n) {
    const uint64_t budget = BuildDefaults().body_budget;
    const uint64_t strangers = budget / kStrangersAll - (small ? 0 : budget / kSmallRoom);
    std::lock_guard lock(mu_);
    uint64_t& mine = by_address_[ClientKey(from)];
    const uint64_t share = stranger ? budget / kStrangerShare : budget / kAddressShare;
    const bool fits = gHeldBodyBytes.load() + n <= budget && mine + n <= share &&
                      (!stranger || strangers_ + n <= strangers);
    if (!fits) {
      if (mine == 0) by_address_.erase(ClientKey(from));
      return false;
    }
    mine += n;
    if (stranger) strangers_ += n;
    gHeldBodyBytes.fetch_add(n);
    return true;
  }
  void Give(const asio::ip::address& from, bool stranger, uint64_t n) {
    std::lock_guard lock(mu_);
    auto it = by_address_.find(ClientKey(from));
    if (it != by_address_.end()) {
      it->second -= std::min(it->second, n);
      if (it->second == 0) by_address_.erase(it);
    }
    if (stranger) strangers_ -= std::min(strangers_, n);
    gHeldBodyBytes.fetch_sub(n);
  }

 private:
  std::mutex mu_;
  std::map<asio::ip::address, uint64_t> by_address_;  // guarded by mu_; by ClientKey
  uint64_t strangers_ = 0;                             // guarded by mu_
};

}  // namespace

bool BodyCharge::Take(uint64_t n) {
  if (!BodyBudget::Get().Take(from_, stranger_, taken_ + n <= kSmallBody, n)) return false;
  taken_ += n;
  return true;
}

void BodyCharge::Give(uint64_t n) {
  n = std::min(n, taken_);
  if (n == 0) return;
  taken_ -= n;
  BodyBudget::Get().Give(from_, stranger_, n);
}

uint64_t HeldBodyBytes() { return gHeldBodyBytes.load(); }

tcp::endpoint Normalise(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return tcp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()), ep.port());
  return ep;
}

awaitable<void> Server::Impl::AcceptLoop() {
  auto guard = tasks.OnStop(accept_strand, [this] { room.cancel(); });
  AcceptOptions accept;
  // On the runtime's contexts each connection goes to the next network
  // thread, where its I/O and its strand stay.
  accept.executor = [this] { return asio::make_strand(&ioc == &IoContext() ? NextIoContext() : ioc); };
  accept.on_failure = [this](const error_code& ec, std::chrono::milliseconds pause) {
    // Out of descriptors and the like: backed off, longer while it lasts.
    if (pause.count() > 0)
      Notice("http: accept: " + ec.message() + "; retrying in " + std::to_string(pause.count()) + " ms");
  };
  accept.room = [this]() -> awaitable<void> { co_await WaitForRoom(); };
  auto take = [this](tcp::socket sock) {
    Admit(std::move(sock));
    return true;
  };
  co_await nv::base::AcceptLoop(acceptor, tasks, std::move(accept), std::move(take));
}

// Past the cap accepting waits, woken when a connection closes or
// starts to wait (it may then give way).
awaitable<void> Server::Impl::WaitForRoom() {
  bool full_logged = false;
  while (admission->Full() && !tasks.stopped() && acceptor.is_open()) {
    if (!full_logged)
      Notice("http: " + std::to_string(opt.max_connections + opt.loopback_reserve) +
             " connections open on port " + std::to_string(acceptor.local_endpoint().port()) +
             ", the limit: new ones wait until one closes");
    full_logged = true;
    room.expires_after(std::chrono::seconds(1));
    error_code ec;
    co_await room.async_wait(asio::redirect_error(use_awaitable, ec));
  }
  if (full_logged && !tasks.stopped() && acceptor.is_open())
    Notice("http: below the connection limit again, accepting");
}

// Counts the connection in and starts its session, or closes it.
void Server::Impl::Admit(tcp::socket sock) {
  error_code ec;
  const tcp::endpoint peer = Normalise(sock.remote_endpoint(ec));
  if (ec) return;  // gone already
  Admission::TicketPtr ticket = admission->Take(peer, sock.native_handle());
  if (!ticket) {
    // Closed at once, so that one client cannot hold the listen queue.
    RefuseSocket(sock);
    return;
  }
  // Headers and bodies may go out in separate writes; without this a
  // small answer waits for the peer's delayed acknowledgement.
  sock.set_option(tcp::no_delay(true), ec);
  auto ex = sock.get_executor();
  tasks.Spawn(ex, Session(std::move(sock), std::move(ticket)));
}

// The request count of a client address, for one session's life.
Server::Impl::Requests& Server::Impl::Join(const asio::ip::address& a) {
  std::lock_guard lock(mu);
  Requests& r = requests[ClientKey(a)];
  ++r.sessions;
  return r;
}

void Server::Impl::Part(const asio::ip::address& a) {
  std::lock_guard lock(mu);
  auto it = requests.find(ClientKey(a));
  if (it != requests.end() && --it->second.sessions == 0) requests.erase(it);
}

// A request in progress for its client address; false past the cap.
bool Server::Impl::Admit(Requests& r) const {
  size_t n = r.active.load();
  do {
    if (n >= opt.max_client_requests) return false;
  } while (!r.active.compare_exchange_weak(n, n + 1));
  return true;
}

// What closes `c` when it gives way to a new connection: from any
// thread, on the connection's strand, only while it lives.
std::function<void()> Server::Impl::GiveWay(Conn& c) {
  return [weak = std::weak_ptr<Conn>(c.self), ex = c.watch.get_executor()] {
    asio::post(ex, [weak] {
      if (auto conn = weak.lock(); conn && !conn->done) {
        conn->dropped = true;
        conn->Abort();
      }
    });
  };
}

}  // namespace nv::base::http
