#include "tunnel/server/server.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <map>
#include <shared_mutex>

#include "base/http/server.h"
#include "base/io/runtime.h"
#include "core/header/config.h"
#include "core/nvlog/nvlog.h"
#include "core/nvInit/nvInit.h"
#include "tunnel/msg/pipe.h"
#include "tunnel/msg/timing.h"

namespace server {

using conn::ConnPtr;
using nv::base::awaitable;
using nv::base::PopStatus;

namespace {

std::shared_mutex gMappingServersLock;
std::map<std::string, NVServerPtr> gMappingServers;  // guarded by gMappingServersLock

std::mutex gListenHookLock;
std::function<nv::base::Status(int64_t)> gListenHook;  // guarded by gListenHookLock

}  // namespace

NVServer::NVServer(std::string name, std::string type, std::string bindAddr, int64_t port,
                   std::shared_ptr<nv::base::TaskGroup> tasks)
    : BindAddr(std::move(bindAddr)), ListenPort(port), tasks_(std::move(tasks)) {
  BaseConf.Name = std::move(name);
  BaseConf.Type = std::move(type);
  BaseConf.MappingPort = port;
}

int64_t NVServer::Status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

nv::base::Status NVServer::StartMapService(ConnPtr ctl, int64_t port, const asio::any_io_executor& ex) {
  {
    std::lock_guard lock(mutex_);
    CtlConn_ = ctl;
  }
  std::function<nv::base::Status(int64_t)> hook;
  {
    std::lock_guard lock(gListenHookLock);
    hook = gListenHook;
  }
  if (hook) {
    if (nv::base::Status st = hook(port); !st) return st;
  }
  // Every user connection becomes one side of a pipe: it has the pipe's
  // keep-alive from its listener. The port has one listener per network
  // thread (the system spreads new connections over them), the first on
  // the control connection's executor, the others on their thread's
  // context (one thread runs it: no strand needed), and each user
  // connection stays on the thread that accepted it: no hand-off before
  // its pairing starts, and the users of one busy mapping still use every
  // core.
  // A paired user connection holds its work connection too: the port's
  // share of the descriptors counts both, so that idle pipes leave room
  // for every other listener however long they stay.
  const auto& d = nv::base::http::BuildDefaults();
  admission_ = nv::base::Admission::Make({d.max_connections, d.max_client_connections, d.loopback_reserve, false, 2},
                                         "mapping port " + std::to_string(port),
                                         [](std::string_view line) { nvlog::Warn("{}", line); });
  std::vector<conn::ListenerPtr> opened;
  const conn::ListenOptions options{msg::GetTimings().PipeKeepAlive, conn::Placement::kHere};
  if (nv::base::Status st = conn::ListenOnEveryThread(ex, "0.0.0.0", port, options, opened); !st) return st;
  {
    std::lock_guard lock(mutex_);
    if (status_ == kStatusClosed) {
      for (auto& o : opened) o->Close();
      return nv::base::Status::Fail("mapping closed");
    }
    listeners_.insert(listeners_.end(), opened.begin(), opened.end());
    status_ = kStatusWorking;
  }
  // The waiting users' timer lives where the first accept task does.
  expiry_ = std::make_unique<asio::steady_timer>(opened[0]->executor());
  if (!tasks_->Spawn(opened[0]->executor(), ExpireLoop(shared_from_this()))) {
    Close();  // the service is stopping
    return nv::base::Status::Fail("service stopped");
  }
  for (size_t i = 0; i < opened.size(); ++i) {
    // One accept task says when the port closes, as one listener would.
    auto loop = AcceptLoop(shared_from_this(), opened[i], i == 0);
    if (!tasks_->Spawn(opened[i]->executor(), std::move(loop))) {
      Close();  // the service is stopping
      return nv::base::Status::Fail("service stopped");
    }
  }
  return nv::base::Status::Ok();
}

awaitable<void> NVServer::AcceptLoop(NVServerPtr self, conn::ListenerPtr l, bool reports) {
  auto closer = tasks_->OnStop([l] { l->Close(); });
  for (;;) {
    nvlog::Debug("listen port:{}", ListenPort);
    auto user = co_await l->Accept();
    if (!user) {
      if (reports) nvlog::Info("listener is closed(port:{})", ListenPort);
      co_return;
    }
    ConnPtr c = *user;
    if (nvlog::Enabled(nvlog::kLevelDebug))
      nvlog::Debug("new thirdparty connect port:{} l[{}] r[{}]", ListenPort, c->GetLocalAddr(), c->GetRemoteAddr());
    if (Status() != kStatusWorking) {
      nvlog::Debug("not working, close connect(port:{})", ListenPort);
      c->Close();
      co_return;
    }
    auto ticket = conn::Admit(*admission_, *c);
    if (!ticket) continue;
    if (!ClaimUnpaired()) {
      nv::base::RefuseSocket(c->socket());
      continue;
    }
    OfferUser(self, std::move(c), std::move(ticket));
  }
}

bool NVServer::ClaimUnpaired() {
  size_t n = unpaired_.load();
  do {
    if (n >= kMaxUnpairedUsers) return false;
  } while (!unpaired_.compare_exchange_weak(n, n + 1));
  return true;
}

void NVServer::OfferUser(const NVServerPtr& self, ConnPtr user, nv::base::Admission::TicketPtr ticket) {
  std::optional<WorkConn> pooled;
  std::vector<WorkConn> gone;  // pooled connections whose client has closed them since
  bool closed = false, wake = false;
  const Clock::time_point due = Clock::now() + msg::GetTimings().WorkConnWait;
  nv::base::Admission::Ticket* waiting = ticket.get();
  {
    std::lock_guard lock(mutex_);
    // A connection that waited while its client's side ended (the local
    // target closed it) would give the user an empty answer.
    while (!pool_.empty() && !pooled) {
      WorkConn w = std::move(pool_.front());
      pool_.pop_front();
      if (w.conn->PeerOpen())
        pooled = std::move(w);
      else
        gone.push_back(std::move(w));
    }
    closed = !pooled && status_ == kStatusClosed;
    if (!pooled && !closed) {
      // Until it has its work connection the user only waits: it may give way.
      ticket->Waiting([user] { user->Close(); });
      waiting_.push_back({user, std::move(ticket), due});
      if (due < expiry_at_) {
        expiry_at_ = due;
        wake = true;
      }
    }
  }
  for (WorkConn& w : gone) w.conn->Close();
  if (pooled) {
    unpaired_.fetch_sub(1);
    ticket->Busy();
    const auto ex = user->socket().get_executor();
    StartPipe(self, ex, std::move(user), std::move(ticket), std::move(*pooled));
    return;
  }
  if (closed) {
    unpaired_.fetch_sub(1);
    user->Close();
    return;
  }
  if (wake) asio::post(expiry_->get_executor(), [self] { self->expiry_->cancel(); });
  std::shared_ptr<WorkConnRequester> requester;
  {
    std::lock_guard lock(mutex_);
    requester = requester_;
  }
  // The request goes out from this thread (no hand-off to the control
  // connection's tasks and back), and only once this user waits in the
  // line: the connection it brings must find this user there, not pass to
  // a later user who then sends no request of its own.
  if ((requester && requester->RequestWorkConn()) || ctlMsgChan_.TryPush(1) == nv::base::PushResult::kOk) return;
  // Nobody can be asked: the user leaves the line, unless a work
  // connection took it meanwhile.
  std::optional<WaitingUser> left;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(waiting_.begin(), waiting_.end(),
                           [waiting](const WaitingUser& u) { return u.ticket.get() == waiting; });
    if (it != waiting_.end()) {
      left = std::move(*it);
      waiting_.erase(it);
    }
  }
  if (left) {
    std::vector<WaitingUser> one;
    one.push_back(std::move(*left));
    CloseUnpaired(std::move(one));
  }
}

void NVServer::StartPipe(const NVServerPtr& self, const asio::any_io_executor& ex, ConnPtr user,
                         nv::base::Admission::TicketPtr ticket, WorkConn work) {
  ConnPtr u = user, w = work.conn;
  if (!tasks_->Spawn(ex, Pipe(self, std::move(user), std::move(ticket), std::move(work)))) {
    u->Close();
    w->Close();
  }
}

awaitable<void> NVServer::Pipe(NVServerPtr self, ConnPtr user, nv::base::Admission::TicketPtr ticket,
                               WorkConn work) {
  (void)self;  // keeps a replaced registry entry alive while its pairs run
  (void)ticket;  // held, busy, for the pipe's life
  ConnPtr w = work.conn;
  auto closer = tasks_->OnStop([user, w] {
    user->Close();
    w->Close();
  });
  // Both halves run on this thread: the pipe then starts, runs its short
  // exchanges and ends here, with no hand-off to another thread and back (a
  // busy direction still moves its writes to another thread, see
  // msg/pipe.h). The half that waited moves in by its descriptor; no task
  // on its own thread is woken for it.
  const auto here = co_await asio::this_coro::executor;
  user->MoveTo(here);
  w->MoveTo(here);
  if (nvlog::Enabled(nvlog::kLevelDebug))
    nvlog::Debug("add client and server connect (localRequest l[{}] r[{}]) (appRequest l[{}] r[{}])",
                 w->GetLocalAddr(), w->GetRemoteAddr(), user->GetLocalAddr(), user->GetRemoteAddr());
  std::string token;
  {
    std::lock_guard lock(header::gConfigLock);
    token = header::TotalData.LocalServer.Token;
  }
  utils::BaseConf conf;
  {
    std::lock_guard lock(mutex_);
    conf = BaseConf;
  }
  co_await msg::DataInteraction(user, w, std::move(conf), std::move(token));
}

awaitable<void> NVServer::ExpireLoop(NVServerPtr self) {
  auto stop = tasks_->OnStop(expiry_->get_executor(), [self] { self->expiry_->cancel(); });
  for (;;) {
    std::vector<WaitingUser> expired;
    Clock::time_point next;
    {
      std::lock_guard lock(mutex_);
      if (status_ == kStatusClosed) break;
      if (tasks_->stopped()) {
        expired = TakeWaitingLocked();
        break;
      }
      const Clock::time_point now = Clock::now();
      while (!waiting_.empty() && waiting_.front().due <= now) {
        expired.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
      }
      // With nobody waiting, a newcomer's due is a whole wait away at least:
      // the timer sleeps that long unless an earlier one wakes it.
      next = waiting_.empty() ? now + msg::GetTimings().WorkConnWait : waiting_.front().due;
      expiry_at_ = next;
    }
    for (size_t i = 0; i < expired.size(); ++i) nvlog::Warn("timeout reconnect(port:{})", ListenPort);
    CloseUnpaired(std::move(expired));
    expiry_->expires_at(next);
    boost::system::error_code ec;
    co_await expiry_->async_wait(asio::redirect_error(nv::base::use_awaitable, ec));
  }
  // Closed: Close() has closed the line. Stopped: the line taken above.
  std::vector<WaitingUser> left;
  {
    std::lock_guard lock(mutex_);
    left = TakeWaitingLocked();
  }
  CloseUnpaired(std::move(left));
}

std::vector<NVServer::WaitingUser> NVServer::TakeWaitingLocked() {
  std::vector<WaitingUser> out;
  out.reserve(waiting_.size());
  for (WaitingUser& u : waiting_) out.push_back(std::move(u));
  waiting_.clear();
  return out;
}

void NVServer::CloseUnpaired(std::vector<WaitingUser> users) {
  for (WaitingUser& u : users) {
    unpaired_.fetch_sub(1);
    u.user->Close();
  }
  // The tickets go with the vector, outside every lock of this server.
}

std::optional<awaitable<void>> NVServer::RegisterFirstConnect(WorkConn work) {
  ConnPtr c = work.conn;
  std::optional<WaitingUser> pair;
  std::vector<WaitingUser> gaveWay;
  bool refused = false;
  {
    std::lock_guard lock(mutex_);
    if (noticeWorkConnClose_ != 0) {
      refused = true;
    } else {
      // A user that gave way while it waited is dropped: its work
      // connection serves the next user instead.
      while (!waiting_.empty() && !pair) {
        WaitingUser u = std::move(waiting_.front());
        waiting_.pop_front();
        if (u.ticket->given_way())
          gaveWay.push_back(std::move(u));
        else
          pair = std::move(u);
      }
      if (!pair) {
        if (pool_.size() < kWorkPoolSize)
          pool_.push_back(std::move(work));
        else
          refused = true;
      }
    }
  }
  CloseUnpaired(std::move(gaveWay));
  if (refused) {
    c->Close();
    return std::nullopt;
  }
  if (!pair) return std::nullopt;
  unpaired_.fetch_sub(1);
  pair->ticket->Busy();
  return Pipe(shared_from_this(), std::move(pair->user), std::move(pair->ticket), std::move(work));
}

size_t NVServer::PooledWorkConns() const {
  std::lock_guard lock(mutex_);
  return pool_.size();
}

void NVServer::SetRequester(std::shared_ptr<WorkConnRequester> r) {
  std::lock_guard lock(mutex_);
  requester_ = status_ == kStatusClosed ? nullptr : std::move(r);
}

awaitable<bool> NVServer::WaitThirdpartyConn() {
  auto r = co_await ctlMsgChan_.Pop();
  co_return r.status != PopStatus::kValue;
}

void NVServer::Close() {
  std::vector<WaitingUser> users;
  {
    std::lock_guard lock(mutex_);
    if (status_ == kStatusClosed) return;
    status_ = kStatusClosed;
    for (auto& l : listeners_) l->Close();
    noticeWorkConnClose_ = 1;
    ctlMsgChan_.Close();
    for (auto& c : pool_) c.conn->Close();
    pool_.clear();
    users = TakeWaitingLocked();
    if (CtlConn_) CtlConn_->Close();
    CtlConn_.reset();  // the entry stays registered; its descriptor need not
    requester_.reset();
  }
  CloseUnpaired(std::move(users));
  // The waiting users' timer ends its loop.
  if (expiry_) asio::post(expiry_->get_executor(), [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->expiry_->cancel();
  });
}

void NVServer::AwaitClosed() {
  std::vector<conn::ListenerPtr> ls;
  {
    std::lock_guard lock(mutex_);
    ls = listeners_;
  }
  for (auto& l : ls) l->AwaitClose();
}

void NewMappingServer(const std::string& name, const std::string& type, const std::string& bindAddr, int64_t port,
                      std::shared_ptr<nv::base::TaskGroup> tasks) {
  auto s = std::make_shared<NVServer>(name, type, bindAddr, port, std::move(tasks));
  std::unique_lock lock(gMappingServersLock);
  gMappingServers[name] = std::move(s);
}

NVServerPtr GetMappingServer(const std::string& name) {
  std::shared_lock lock(gMappingServersLock);
  auto it = gMappingServers.find(name);
  return it == gMappingServers.end() ? nullptr : it->second;
}

std::vector<NVServerPtr> AllMappingServers() {
  std::shared_lock lock(gMappingServersLock);
  std::vector<NVServerPtr> out;
  for (auto& [name, s] : gMappingServers) out.push_back(s);
  return out;
}

std::vector<NVServerPtr> CloseAllMappingServers() {
  std::vector<NVServerPtr> out;
  {
    std::unique_lock lock(gMappingServersLock);
    out.reserve(gMappingServers.size());
    for (auto& [name, s] : gMappingServers) out.push_back(std::move(s));
    gMappingServers.clear();
  }
  for (const NVServerPtr& s : out) s->Close();
  return out;
}

void ForgetMappingServer(const std::string& name) {
  std::unique_lock lock(gMappingServersLock);
  gMappingServers.erase(name);
}

void SetListenHookForTest(std::function<nv::base::Status(int64_t port)> hook) {
  std::lock_guard lock(gListenHookLock);
  gListenHook = std::move(hook);
}

void LoadConf() {
  int64_t port;
  {
    std::lock_guard lock(header::gConfigLock);
    port = header::TotalData.LocalServer.Port;
  }
  nvInit::PortSearch search;
  search.on_try = [](int64_t p) {
    std::printf("Try server Port %lld\n", static_cast<long long>(p));
    std::fflush(stdout);
  };
  search.try_past_end = true;
  bool moved = false;
  port = nvInit::SettlePort(port, search, &moved);
  if (moved) {
    std::lock_guard lock(header::gConfigLock);
    header::TotalData.LocalServer.Port = port;
  }
}

}  // namespace server
