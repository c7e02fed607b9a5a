#include "tunnel/server/server.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <shared_mutex>

#include "base/http/server.h"
#include "base/runtime.h"
#include "core/header/config.h"
#include "core/nvlog/nvlog.h"
#include "core/nvInit/nvInit.h"
#include "tunnel/msg/pipe.h"
#include "tunnel/msg/timing.h"

namespace server {

using conn::ConnPtr;
using nv::base::awaitable;
using nv::base::PopStatus;
using nv::base::Result;

namespace {

std::shared_mutex gMappingServersLock;
std::map<std::string, NVServerPtr> gMappingServers;  // guarded by gMappingServersLock

std::mutex gListenHookLock;
std::function<nv::base::Status(int64_t)> gListenHook;  // guarded by gListenHookLock

std::string NoConnections(int64_t port) { return "no aviable connections(port:" + std::to_string(port) + ")"; }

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
    auto ticket = admission_->TakeSocket(c->socket());
    if (!ticket) continue;
    if (!ClaimUnpaired()) {
      nv::base::RefuseSocket(c->socket());
      continue;
    }
    // Each user connection and its whole pipe run on the listener's
    // executor: Pair moves the work connection there before the pipe starts.
    if (!tasks_->Spawn(c->socket().get_executor(), Pair(self, c, std::move(ticket)))) {
      unpaired_.fetch_sub(1);
      c->Close();
    }
  }
}

bool NVServer::ClaimUnpaired() {
  size_t n = unpaired_.load();
  do {
    if (n >= kMaxUnpairedUsers) return false;
  } while (!unpaired_.compare_exchange_weak(n, n + 1));
  return true;
}

awaitable<void> NVServer::Pair(NVServerPtr self, ConnPtr user, nv::base::Admission::TicketPtr ticket) {
  (void)self;  // keeps a replaced registry entry alive while its pairs run
  auto closer = tasks_->OnStop([user] { user->Close(); });
  // Until it has its work connection the user only waits: it may give way.
  ticket->Waiting([user] { user->Close(); });
  auto work = co_await getWorkConn();
  unpaired_.fetch_sub(1);
  if (!work || ticket->given_way()) {
    // The work connection serves the next user instead.
    if (work) RegisterFirstConnect(std::move(*work));
    user->Close();
    co_return;
  }
  ticket->Busy();
  ConnPtr w = work->conn;
  auto work_ticket = std::move(work->ticket);
  auto work_closer = tasks_->OnStop([w] { w->Close(); });
  // A work connection accepted on another thread joins the user's: the
  // pipe then starts, runs its short exchanges and ends on this thread,
  // with no hand-off to the other one and back (a busy direction still
  // moves its writes to another thread, see msg/pipe.h).
  w->MoveTo(co_await asio::this_coro::executor);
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

awaitable<Result<WorkConn>> NVServer::getWorkConn() {
  bool closed = false;
  while (auto c = workConnChan_.TryPop(&closed)) {
    // A connection that waited while its client's side ended (the local
    // target closed it) would give the user an empty answer.
    if (!c->conn->PeerOpen()) {
      c->conn->Close();
      continue;
    }
    co_return std::move(*c);
  }
  if (closed) co_return nv::base::Status::Fail(NoConnections(ListenPort));
  std::shared_ptr<WorkConnRequester> requester;
  {
    std::lock_guard lock(mutex_);
    requester = requester_;
  }
  // The request goes out from this thread (no hand-off to the control
  // connection's tasks and back), and only once this user waits in the
  // pool's line: the connection it brings must find this user there, not
  // pass to a later user who then sends no request of its own.
  auto ask = [this, requester] {
    return (requester && requester->RequestWorkConn()) || ctlMsgChan_.TryPush(1) == nv::base::PushResult::kOk;
  };
  auto r = co_await workConnChan_.Pop(msg::GetTimings().WorkConnWait, ask);
  if (r.status == PopStatus::kValue) co_return std::move(*r.value);
  if (r.status == PopStatus::kClosed) co_return nv::base::Status::Fail(NoConnections(ListenPort));
  nvlog::Warn("timeout reconnect(port:{})", ListenPort);
  co_return nv::base::Status::Fail("timeout reconnect(port:" + std::to_string(ListenPort) + ")");
}

void NVServer::RegisterFirstConnect(WorkConn work) {
  ConnPtr c = work.conn;
  std::lock_guard lock(mutex_);
  if (noticeWorkConnClose_ != 0 || workConnChan_.TryPush(std::move(work)) != nv::base::PushResult::kOk) c->Close();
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
  std::lock_guard lock(mutex_);
  if (status_ == kStatusClosed) return;
  status_ = kStatusClosed;
  for (auto& l : listeners_) l->Close();
  noticeWorkConnClose_ = 1;
  ctlMsgChan_.Close();
  for (auto& c : workConnChan_.CloseAndDrain()) c.conn->Close();
  if (CtlConn_) CtlConn_->Close();
  CtlConn_.reset();  // the entry stays registered; its descriptor need not
  requester_.reset();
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
