#include "tunnel/client/client.h"

#include <chrono>
#include <optional>

#include "base/io/admission.h"
#include "base/io/async.h"
#include "base/io/runtime.h"
#include "core/header/config.h"
#include "core/nvlog/nvlog.h"
#include "tunnel/msg/msg.h"
#include "tunnel/msg/pipe.h"

namespace client {

using conn::ConnPtr;
using nv::base::awaitable;
using nv::base::Result;
using nv::base::Status;

std::mutex gMappingClientsLock;
std::map<std::string, NVClientPtr> gMappingClients;

namespace {

bool IsIPLiteral(const std::string& text) {
  boost::system::error_code ec;
  asio::ip::make_address(text, ec);
  return !ec && text.find('%') == std::string::npos;
}

std::string SelectedToken() {
  std::lock_guard lock(header::gConfigLock);
  return header::TotalData.SelectServer.Token;
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

Status NvcService::Start() {
  std::lock_guard serial(start_mu_);
  std::lock_guard lock(mu_);
  // Nothing to bind; a running client keeps its sessions.
  if (!tasks_) tasks_ = std::make_shared<nv::base::TaskGroup>();
  return Status::Ok();
}

void NvcService::Stop() {
  std::lock_guard serial(start_mu_);
  std::shared_ptr<nv::base::TaskGroup> tasks;
  {
    std::lock_guard lock(mu_);
    tasks = std::move(tasks_);
  }
  if (!tasks) return;
  {
    std::lock_guard lock(gMappingClientsLock);
    for (auto& [name, c] : gMappingClients) {
      c->ServerStatus = false;
      if (c->ConnServer) c->ConnServer->Close();
    }
  }
  tasks->StopAndWaitBlocking();
}

bool NvcService::Running() const {
  std::lock_guard lock(mu_);
  return tasks_ != nullptr;
}

std::string NvcService::StatusText() const {
  size_t n = 0, connected = 0;
  {
    std::lock_guard lock(gMappingClientsLock);
    for (auto& [name, c] : gMappingClients) {
      ++n;
      connected += c->ConnServer != nullptr;
    }
  }
  return std::to_string(connected) + "/" + std::to_string(n) + " mappings connected";
}

std::shared_ptr<nv::base::TaskGroup> NvcService::Tasks() const {
  std::lock_guard lock(mu_);
  return tasks_;
}

std::shared_ptr<nv::base::TaskGroup> RunningTasks() {
  auto s = std::dynamic_pointer_cast<NvcService>(nvInit::FindService("nvc"));
  return s ? s->Tasks() : nullptr;
}

NVClientPtr GetMappingClient(const std::string& name) {
  std::lock_guard lock(gMappingClientsLock);
  auto it = gMappingClients.find(name);
  return it == gMappingClients.end() ? nullptr : it->second;
}

void SetFailedMsg(NVClient& c, std::string text) {
  std::lock_guard lock(gMappingClientsLock);
  c.FailedMsg = std::move(text);
}

std::string GetFailedMsg(const NVClient& c) {
  std::lock_guard lock(gMappingClientsLock);
  return c.FailedMsg;
}

Status InitMappingAddr(const std::string& name, const std::string& targetIP, int64_t targetPort, int64_t mappingPort,
                       bool startFlag) {
  if (name.empty()) return Status::Fail("name: " + name + " invalid!");
  if (targetPort < 1 || targetPort > 65535) return Status::Fail("port: " + std::to_string(targetPort) + " invalid!");
  if (mappingPort < 0 || mappingPort > 65535) {
    return Status::Fail("mappingPort: " + std::to_string(mappingPort) + " invalid!");
  }
  if (!IsIPLiteral(targetIP)) return Status::Fail("ip: " + targetIP + " invalid!");
  auto rec = std::make_shared<NVClient>();
  rec->BaseConf = utils::BaseConf{name, "tcp", mappingPort, true, false};
  rec->LocalIP = targetIP;
  rec->LocalPort = targetPort;
  rec->StartStatus = startFlag;
  rec->SecondMappingport = mappingPort;
  {
    std::lock_guard lock(gMappingClientsLock);
    if (!gMappingClients.count(name)) {
      gMappingClients.emplace(name, std::move(rec));
      return Status{0, "add " + name + " success!"};
    }
  }
  nvlog::Error("{}", "add " + name + " exist!");
  return Status::Fail("add " + name + " exist!");
}

void LoadConf() {
  size_t i = 0;
  for (;;) {
    header::MappingData m;
    {
      std::lock_guard lock(header::gConfigLock);
      if (i >= header::TotalData.MappingData.size()) break;
      m = header::TotalData.MappingData[i];
    }
    Status st = InitMappingAddr(m.Name, m.TargetIP, m.TargetPort, m.MappingPort, m.StartStatus);
    if (st.ok()) {
      ++i;
      continue;
    }
    {
      std::lock_guard lock(header::gConfigLock);
      auto& list = header::TotalData.MappingData;
      if (i < list.size()) list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    }
    header::SaveConfig();
  }
}

awaitable<Result<ConnPtr>> NVClient::GetLocalConn(std::function<void()> on_wait) {
  auto r = co_await conn::Dial(LocalIP, LocalPort, std::move(on_wait));
  if (!r) nvlog::Error("Name[{}], connect to local port error, {}", BaseConf.Name, r.status().text);
  co_return r;
}

awaitable<Result<ConnPtr>> NVClient::DialServer(std::string addr, int64_t port) {
  auto r = co_await conn::Dial(addr, port);
  if (!r) nvlog::Error("Name[{}], connect to server[{}:{}] error, {}", BaseConf.Name, addr, port, r.status().text);
  co_return r;
}

awaitable<Status> NVClient::LoginWorkConn(const ConnPtr& c) { return LoginWorkConn(c, WorkLoginLine()); }

NVClient::WorkLogin NVClient::WorkLoginLine() {
  msg::ChannelResquest req;
  req.Type = msg::kTypeWorkLogin;
  req.MappingName = BaseConf.Name;
  {
    std::lock_guard lock(gMappingClientsLock);
    req.MappingPort = BaseConf.MappingPort != 0 ? BaseConf.MappingPort : SecondMappingport;
  }
  req.Timestamp = NowSeconds();
  req.PrivConnectToken = msg::LoginDigest(req.MappingName, SelectedToken(), req.Timestamp);
  WorkLogin out{msg::Encode(req), req.Timestamp};
  out.line += '\n';
  return out;
}

awaitable<Status> NVClient::LoginWorkConn(const ConnPtr& c, WorkLogin login) {
  nvlog::Info("Name[{}], work connection login, timestamp[{}]", BaseConf.Name, login.timestamp);
  nvlog::Debug("send to server:{}", std::string_view(login.line).substr(0, login.line.size() - 1));
  if (auto ec = co_await c->Write(login.line); ec) {
    nvlog::Error("Name[{}], write to server error, {}", BaseConf.Name, ec.message());
    c->Close();
    co_return Status::Fail(ec.message());
  }
  co_return Status::Ok();
}

awaitable<Result<ConnPtr>> NVClient::GetServerConn(std::string addr, int64_t port) {
  auto r = co_await DialServer(std::move(addr), port);
  if (!r) co_return r;
  if (Status st = co_await LoginWorkConn(*r); !st) co_return st;
  co_return r;
}

namespace {

// The relay's requests past a mapping's bound: one line a minute per mapping.
nv::base::LogLimiter& RefusedWorkLog() {
  static nv::base::LogLimiter limiter(std::chrono::minutes(1));
  return limiter;
}

// Counts a work connection of the mapping in for its life; `held` is false
// at the bound.
struct WorkConnSlot {
  explicit WorkConnSlot(std::shared_ptr<std::atomic<size_t>> count) : n(std::move(count)) {
    size_t now = n->load();
    do {
      if (now >= kMaxWorkConns) return;
    } while (!n->compare_exchange_weak(now, now + 1));
    held = true;
  }
  ~WorkConnSlot() {
    if (held) n->fetch_sub(1);
  }
  WorkConnSlot(const WorkConnSlot&) = delete;
  WorkConnSlot& operator=(const WorkConnSlot&) = delete;
  std::shared_ptr<std::atomic<size_t>> n;
  bool held = false;
};

}  // namespace

awaitable<Status> NVClient::StartTunnel(std::string addr, int64_t port, std::shared_ptr<nv::base::TaskGroup> tasks) {
  WorkConnSlot slot(WorkConns);
  if (!slot.held) {
    uint64_t held_back = 0;
    if (RefusedWorkLog().Allow(BaseConf.Name, held_back))
      nvlog::Warn("Name[{}], {} work connections open, the limit: the relay's request is not followed ({} more since)",
                  BaseConf.Name, kMaxWorkConns, held_back);
    co_return Status::Fail("too many work connections");
  }
  // Both connections are dialled from this strand: they live on this
  // thread, and a new connection's short exchange passes through the pipe
  // without a hand-off to another thread (the pipe moves a busy
  // direction's writes to another thread itself). The relay is dialled by
  // a task of its own once the target's connect has to wait, so that the
  // two connects overlap; a target that answers at once (this machine)
  // costs no task and no hand-off, and the relay is dialled right after.
  auto here = co_await asio::this_coro::executor;
  using Dialed = nv::base::AsyncQueue<Result<ConnPtr>>;
  std::shared_ptr<Dialed> dialed;  // set once the relay's dial runs beside the target's
  auto dial = [](NVClient* self, std::string addr, int64_t port, std::shared_ptr<Dialed> out) -> awaitable<void> {
    out->TryPush(co_await self->DialServer(std::move(addr), port));
  };
  std::function<void()> beside = [&] {
    dialed = std::make_shared<Dialed>(1);
    // `this` outlives the dial: the result is awaited below on every path.
    if (!tasks->Spawn(here, dial(this, addr, port, dialed))) dialed->TryPush(Status::Fail("service stopped"));
  };
  auto local = co_await GetLocalConn(std::move(beside));
  Result<ConnPtr> work = Status::Fail("service stopped");
  std::optional<WorkLogin> login;
  if (dialed) {
    auto server = co_await dialed->Pop();
    if (server.status == nv::base::PopStatus::kValue) work = std::move(*server.value);
  } else if (local) {  // a target that failed at once costs the relay nothing
    // The login is made before the relay's dial, so it follows the connect
    // at once: the relay, woken by the new connection, finds it there.
    login = WorkLoginLine();
    work = co_await DialServer(addr, port);
  }
  if (!local) {
    if (work) (*work)->Close();
    SetFailedMsg(*this, "connect local failed");
    co_return local.status();
  }
  if (work) {
    if (!login) login = WorkLoginLine();
    if (Status st = co_await LoginWorkConn(*work, std::move(*login)); !st) work = st;
  }
  if (!work) {
    SetFailedMsg(*this, "connect remote failed");
    (*local)->Close();
    co_return work.status();
  }
  ConnPtr l = *local, w = *work;
  // The addresses are looked up (system calls) only when the line is written.
  if (nvlog::Enabled(nvlog::kLevelDebug))
    nvlog::Debug("conenct server ({}->{}) ({}->{})", l->GetLocalAddr(), l->GetRemoteAddr(), w->GetLocalAddr(),
                 w->GetRemoteAddr());
  int64_t effective;
  {
    std::lock_guard lock(gMappingClientsLock);
    effective = SecondMappingport;
    FailedMsg = "success(mappingport:" + std::to_string(effective) + ")";
  }
  // The pipe runs here, in the tunnel's own task: no second task to start.
  auto closer = tasks->OnStop([l, w] {
    l->Close();
    w->Close();
  });
  utils::BaseConf conf = BaseConf;  // named first: g++ 12
  std::string token = SelectedToken();
  co_await msg::DataInteraction(l, w, std::move(conf), std::move(token));
  co_return Status::Ok();
}

}  // namespace client
