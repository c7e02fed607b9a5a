/*
 * Pairs TCP clients that register with the same token. An admitted connection runs as its own
 * coroutine, which reads one JSON registration, joins the pool of its token and then waits for the
 * connection to end; the second client of a pool triggers an exchange that sends both sides the
 * other's address and NAT class. The pools are shared by the sessions and the page view under
 * pool_lock_, while start_mu_ covers the listener and the task group. Start runs Stop first, and
 * Stop waits for the tasks before it clears the pools, so no session reaches into the pools of a
 * later run.
 */
#include "p2p/p2p/server.h"

#include <nlohmann/json.hpp>

#include "base/core/json.h"
#include "base/http/server.h"
#include "base/io/dial.h"
#include "base/io/net.h"
#include "base/io/runtime.h"
#include "core/header/config.h"
#include "core/nvlog/nvlog.h"
#include "core/utils/utils.h"

namespace p2p {

using boost::system::error_code;
using nv::base::tcp;

// One registered connection, shared by its session and its pool, so it can outlive its removal
// from the pool. `paired` is atomic because the expiry callback in Session reads it without
// pool_lock_, while ExchangeAddress sets it under the lock.
struct RendezvousServer::Member {
  std::string Token;
  std::string IPv6;
  std::string NATType;
  std::string Address;
  std::shared_ptr<tcp::socket> conn;
  std::atomic<bool> paired{false};
  // The connection's admission, marked waiting or busy under pool_lock_.
  std::shared_ptr<nv::base::Admission::Ticket> ticket;
  // The answers are small and written under pool_lock_ so that the two
  // answers of one exchange never interleave with another's; the socket is
  // non-blocking, so a client that does not read costs a failed write, never
  // a wait under the lock.
  bool Send(const std::string& text) {
    error_code ec;
    size_t n = conn->write_some(asio::buffer(text), ec);
    // A short write counts as a failure: the rest of the text is not sent later, and part of a
    // JSON object is of no use to the client.
    return !ec && n == text.size();
  }
};

namespace {

std::string EndpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

std::string Answer(const std::string& address, const std::string& nat) {
  // The ordered type keeps the order of insertion, so "address" comes before "natType" in the text
  // sent.
  nlohmann::ordered_json j;
  j["address"] = address;
  j["natType"] = nat;
  return j.dump();
}

// A JSON object whose values are all texts; nullopt otherwise.
std::optional<std::map<std::string, std::string>> ParseTexts(std::string_view bytes) {
  auto j = nv::base::JsonParse(bytes);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (auto& [k, v] : j.items()) {
    // One value of another type rejects the whole object: {"token":"a","n":5} gives nullopt, not a
    // map without "n".
    if (!v.is_string()) return std::nullopt;
    out[k] = v.get<std::string>();
  }
  return out;
}

}  // namespace

std::shared_ptr<nv::base::Admission> ListenerAdmission(std::string name) {
  const auto& d = nv::base::http::BuildDefaults();
  return nv::base::Admission::Make({d.max_connections, d.max_client_connections, d.loopback_reserve, false},
                                   std::move(name), [](std::string_view line) { nvlog::Warn("{}", line); });
}

// The tasks use this object through `this`, so they must have ended before its members are
// destroyed.
RendezvousServer::~RendezvousServer() { Stop(); }

bool RendezvousServer::Start(uint16_t port) {
  // Called before start_mu_ is taken, since Stop locks the same non-recursive mutex.
  Stop();
  std::lock_guard lock(start_mu_);
  auto& ioc = nv::base::IoContext();
  auto acceptor = std::make_shared<tcp::acceptor>(ioc);
  error_code ec;
  acceptor->open(tcp::v6(), ec);
  if (!ec) {
    // Lets the one IPv6 socket take IPv4 clients too; the option has to be set before the bind.
    acceptor->set_option(asio::ip::v6_only(false), ec);
    acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    acceptor->bind(tcp::endpoint(tcp::v6(), port), ec);
  }
  if (ec) {  // no IPv6 on this machine: IPv4 alone
    error_code ignored;
    acceptor->close(ignored);
    // An IPv6 bind that failed for another reason, such as a port in use, comes here as well. The
    // IPv4 attempt overwrites ec, so its result is the one that is tested and logged below.
    acceptor->open(tcp::v4(), ec);
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(tcp::endpoint(tcp::v4(), port), ec);
  }
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  const std::string where = ":" + std::to_string(port);
  if (ec) {
    nvlog::Error("Listen tcp server({}) failed,err:{}", where, ec.message());
    return false;
  }
  nvlog::Info("listen {} succcess", where);
  // With port 0 the system picks a free port, so the real number is read back from the socket; the
  // log line above still shows the requested one.
  port_ = acceptor->local_endpoint(ec).port();
  {
    std::lock_guard pl(pool_lock_);
    pools_.clear();
  }
  acceptor_ = acceptor;
  tasks_ = std::make_unique<nv::base::TaskGroup>();
  running_ = true;
  auto admission = ListenerAdmission("rendezvous port " + std::to_string(port_.load()));
  tasks_->Spawn(asio::make_strand(ioc), AcceptLoop(acceptor, std::move(admission), tasks_.get()));
  return true;
}

// Moves the listener and the task group out under start_mu_ and waits with the lock released. A
// repeated call finds both pointers empty and merely clears the pools again.
void RendezvousServer::Stop() {
  std::unique_ptr<nv::base::TaskGroup> tasks;
  std::shared_ptr<tcp::acceptor> acceptor;
  {
    std::lock_guard lock(start_mu_);
    if (acceptor_) {
      acceptor = std::move(acceptor_);
      asio::post(acceptor->get_executor(), [a = acceptor] {
        error_code ignored;
        a->close(ignored);
      });
    }
    tasks = std::move(tasks_);
    running_ = false;
  }
  // Blocks until the sessions have ended, which is why a network thread must not call Stop: it
  // would wait for tasks that need that thread to run.
  if (tasks) tasks->StopAndWaitBlocking();
  // No task uses the listener any more: it is closed when Stop returns,
  // whichever thread the posted close runs on and when.
  if (acceptor) {
    error_code ignored;
    acceptor->close(ignored);
  }
  std::lock_guard pl(pool_lock_);
  // Done after the wait, when no session can add a member any more.
  pools_.clear();
}

std::vector<PoolView> RendezvousServer::Pools() const {
  std::vector<PoolView> out;
  std::lock_guard lock(pool_lock_);
  for (const auto& [token, pool] : pools_) {
    PoolView v{token, {}};
    // The texts are copied under the lock, so the caller gets a snapshot that later joins and
    // departures do not touch.
    for (const auto& m : pool.clients) v.Client.push_back({m->Address, m->IPv6, m->NATType});
    out.push_back(std::move(v));
  }
  return out;
}

asio::awaitable<void> RendezvousServer::AcceptLoop(std::shared_ptr<tcp::acceptor> acceptor,
                                                  std::shared_ptr<nv::base::Admission> admission,
                                                  nv::base::TaskGroup* tasks) {
  nv::base::AcceptOptions accept;
  accept.on_failure = [](const error_code& ec, std::chrono::milliseconds) {
    nvlog::Error("accept failed:{}", ec.message());
  };
  auto take = [this, tasks, admission](tcp::socket s) {
    auto ticket = admission->TakeSocket(s);
    if (!ticket) return true;
    // pending_ counts the sessions inside their registration read. Pooled clients no longer count,
    // so a large number of waiting clients does not use up this limit.
    if (pending_.load() >= kMaxPending) {
      nvlog::Warn("too many registrations at once, connection closed");
      return true;  // the socket closes here
    }
    // Fetched first, because the next line moves the socket into the coroutine.
    auto ex = s.get_executor();
    auto session = Session(std::move(s), std::move(ticket), tasks);
    tasks->Spawn(ex, std::move(session));
    return true;
  };
  co_await nv::base::AcceptLoop(*acceptor, *tasks, std::move(accept), std::move(take));
}

asio::awaitable<void> RendezvousServer::Session(tcp::socket socket, nv::base::Admission::TicketPtr ticket,
                                               nv::base::TaskGroup* tasks) {
  // Shared, because the stop, give-way and expiry callbacks and the Member refer to the socket
  // besides this coroutine.
  auto conn = std::make_shared<tcp::socket>(std::move(socket));
  auto ex = conn->get_executor();
  // Closing the socket ends the pending read with an error, which lets the coroutine run to its
  // end and the wait in Stop finish.
  auto stop = tasks->OnStop(ex, [conn] {
    error_code ignored;
    conn->close(ignored);
  });
  // Until its registration is read, and while it waits alone in its pool,
  // the connection only waits: it may be closed for room.
  auto give_way = [conn, ex] {
    // An Asio socket is not made for use from two threads at once, so the close runs on the
    // session's own executor, whichever thread asks for it.
    asio::post(ex, [conn] {
      error_code ignored;
      conn->close(ignored);
    });
  };
  ticket->Waiting(give_way);
  error_code ec;
  const tcp::endpoint remote = conn->remote_endpoint(ec);
  const tcp::endpoint local = conn->local_endpoint(ec);
  if (ec) co_return;
  // A client gone without a word (its router rebooted or forgot the
  // connection) leaves its pool once keep-alive finds it silent, so that the
  // client, started again, pairs again.
  nv::base::KeepAlive(*conn, timings_.keep_alive);

  // 1. The registration: one read within the deadline.
  std::string buf(1024, '\0');
  size_t n = 0;
  {
    ++pending_;
    nv::base::Deadline d(ex, timings_.register_timeout, nv::base::CloseOnExpiry(conn));
    // redirect_error puts a failure into ec instead of throwing, so the decrement below also runs
    // after a timeout or a reset. The registration has to arrive in this one read; a later part is
    // not joined to it.
    n = co_await conn->async_read_some(asio::buffer(buf), asio::redirect_error(nv::base::use_awaitable, ec));
    --pending_;
  }
  ticket->Busy();
  if (ec) nvlog::Error("get client token failed:{}", ec.message());
  // A failed read falls through to here with n at 0; the empty view is no JSON object, so the
  // session ends in the branch below.
  auto fields = ParseTexts(std::string_view(buf.data(), n));
  if (!fields) {
    nvlog::Error("parse user token failed:{}", "not a JSON object of texts");
    co_return;  // neither pooled nor answered: closed
  }
  nvlog::Info("new registration {} <- {}", EndpointText(local), EndpointText(remote));
  auto m = std::make_shared<Member>();
  // operator[] gives an empty text for a missing key. An empty "ipv6" makes ExchangeAddress use
  // the address seen by the server instead.
  m->Token = (*fields)["token"];
  m->IPv6 = (*fields)["ipv6"];
  m->NATType = (*fields)["natType"];
  m->Address = EndpointText(remote);
  m->conn = conn;
  m->ticket = std::move(ticket);
  // Set before the member enters a pool, since another session may call Send on it as soon as
  // pool_lock_ is free.
  conn->non_blocking(true, ec);

  // 2. Pooling.
  enum { kWatch, kAnsweredOnly, kRefused } outcome = kWatch;
  {
    // Lookup, insertion and exchange share one lock hold. Otherwise two clients arriving together
    // with a new token could both find no pool and both be treated as the first.
    std::lock_guard lock(pool_lock_);
    auto it = pools_.find(m->Token);
    if (it == pools_.end()) {
      // The limit applies to new tokens only: with 4096 pools in place, the second client of an
      // existing token is still paired.
      if (pools_.size() >= kMaxPools) {
        nvlog::Warn("rendezvous pool table full, registration refused");
        outcome = kRefused;
      } else {
        pools_[m->Token].clients.push_back(m);
        nvlog::Info("----------------new device");
      }
    } else {
      auto& clients = it->second.clients;
      bool same = false;
      // Tested before the size, so with A and B pooled, another registration from A's address is
      // answered again, while C is refused.
      for (auto& c : clients) same = same || c->Address == m->Address;
      if (same) {
        outcome = kAnsweredOnly;
        ExchangeAddress(m->Token, m);
      } else if (clients.size() >= 2) {
        outcome = kRefused;
        if (!m->Send(R"({"address":"failed"})")) nvlog::Error("write > 2 client failed:{}", "write failed");
      } else {
        // Added before the exchange, which skips the newcomer's own entry by its address.
        clients.push_back(m);
        ExchangeAddress(m->Token, m);
      }
    }
    // Alone in its pool, or answered and on its way out: it only waits.
    if (outcome == kAnsweredOnly || (outcome == kWatch && !m->paired)) m->ticket->Waiting(give_way);
  }
  if (outcome == kRefused) co_return;

  // 3. Watch: what arrives is dropped; the end of the connection ends the
  // membership. A client left alone too long is closed; a paired one stays
  // while TCP keep-alive finds it alive.
  std::shared_ptr<Member> self = m;
  std::chrono::steady_clock::duration limit =
      outcome == kAnsweredOnly ? timings_.answered_linger : timings_.unpaired_timeout;
  // A member paired meanwhile stays.
  auto expire = [close = nv::base::CloseOnExpiry(conn), self, answered = outcome == kAnsweredOnly] {
    // The flag is read when the deadline expires, not when it is set: a client paired in minute 4
    // is found paired in minute 10 and kept.
    if (answered || !self->paired.load()) close();
  };
  nv::base::Deadline d(ex, limit, std::move(expire));
  for (;;) {
    co_await conn->async_read_some(asio::buffer(buf), asio::redirect_error(nv::base::use_awaitable, ec));
    if (ec) break;
  }
  // Only a pooled member is removed. Remove matches by address, so calling it for kAnsweredOnly
  // would erase the older connection that holds the same address.
  if (outcome == kWatch) {
    nvlog::Warn("read:{} failed:{}", m->Address, ec.message());
    Remove(m->Token, m);
  }
  conn->close(ec);
}

// Answers the newcomer and the other client of its pool. Session calls it with pool_lock_ held,
// which is what allows it to write to and mark a member that belongs to another session. If the
// pool holds nothing but the newcomer's address, nothing is sent.
void RendezvousServer::ExchangeAddress(const std::string& token, const std::shared_ptr<Member>& newcomer) {
  auto it = pools_.find(token);
  if (it == pools_.end()) return;
  for (auto& member : it->second.clients) {
    if (member->Address == newcomer->Address) continue;
    std::string to_new, to_member;
    // The IPv6 texts the clients reported are used only when both have one; if either lacks it,
    // both sides get the addresses the server saw.
    if (!newcomer->IPv6.empty() && !member->IPv6.empty()) {
      nvlog::Debug("send ipv6 address\n");
      to_new = Answer("[" + member->IPv6, member->NATType);
      to_member = Answer(newcomer->IPv6, newcomer->NATType);
    } else {
      nvlog::Info("send ipv4 address");
      to_new = Answer(member->Address, member->NATType);
      to_member = Answer(newcomer->Address, newcomer->NATType);
    }
    if (newcomer->Send(to_new)) {
      nvlog::Info("send({}) client2 success", to_new);
    } else {
      nvlog::Error("write client2 failed: {}", "write failed");
    }
    if (member->Send(to_member)) {
      nvlog::Info("send({}) client1 success", to_member);
    } else {
      nvlog::Error("write client1 failed:{}", "write failed");
    }
    // Set even when a write failed, and not reset when the partner leaves. From now on the
    // unpaired timeout spares both; a broken connection is noticed by the read in its own session.
    newcomer->paired = true;
    member->paired = true;
    // Busy takes back the offer to be closed for room that a member made while it waited alone.
    for (Member* paired : {newcomer.get(), member.get()})
      if (paired->ticket) paired->ticket->Busy();
  }
}

void RendezvousServer::Remove(const std::string& token, const std::shared_ptr<Member>& m) {
  std::lock_guard lock(pool_lock_);
  auto it = pools_.find(token);
  if (it == pools_.end()) return;
  auto& clients = it->second.clients;
  for (auto c = clients.begin(); c != clients.end(); ++c) {
    if ((*c)->Address == m->Address) {
      // The erase invalidates the iterator, so the loop has to stop at this match.
      clients.erase(c);
      nvlog::Warn("client {} left its pool, {} left", m->Address, clients.size());
      break;
    }
  }
  // An empty pool is dropped at once, which frees its place under kMaxPools and makes the next
  // client of the token a first one again.
  if (clients.empty()) {
    pools_.erase(it);
    nvlog::Warn("pool deleted");
  }
}

bool StartP2PServer(uint16_t port) {
  if (ServerHandler().Start(port)) return true;
  // Taken only after Start has returned, so the configuration is not locked while Start waits for
  // the tasks of an earlier run.
  std::lock_guard lock(header::gConfigLock);
  header::TotalData.P2PServer.ServerStatus = false;
  return false;
}

bool StopP2PServer() {
  uint16_t port;
  {
    std::lock_guard lock(header::gConfigLock);
    // Copied so that the lock is free again before Stop blocks.
    port = header::TotalData.P2PServer.ServerListenPort;
  }
  ServerHandler().Stop();
  // Tests the configured port, not the one the server had bound, so another program listening
  // there also makes the result false.
  if (utils::PortUse(port)) {
    nvlog::Error("stop p2p server failed, port {} still in use", port);
    return false;
  }
  nvlog::Info("stop p2p server success");
  return true;
}

}  // namespace p2p
