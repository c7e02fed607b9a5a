#include "tunnel/client/client.h"

#include <chrono>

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

std::mutex gTasksLock;
std::unique_ptr<nv::base::TaskGroup> gTasks;  // guarded by gTasksLock (replaced only by StopAll)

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

nv::base::TaskGroup& Tasks() {
  std::lock_guard lock(gTasksLock);
  if (!gTasks) gTasks = std::make_unique<nv::base::TaskGroup>();
  return *gTasks;
}

void StopAll() {
  {
    std::lock_guard lock(gMappingClientsLock);
    for (auto& [name, c] : gMappingClients) {
      c->ServerStatus = false;
      if (c->ConnServer) c->ConnServer->Close();
    }
  }
  Tasks().StopAndWaitBlocking();
  std::lock_guard lock(gTasksLock);
  gTasks = std::make_unique<nv::base::TaskGroup>();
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

awaitable<Result<ConnPtr>> NVClient::GetLocalConn() {
  auto r = co_await conn::ConnectServer(LocalIP, LocalPort);
  if (!r) nvlog::Error("Name[{}], connect to local port error, {}", BaseConf.Name, r.status().text);
  co_return r;
}

awaitable<Result<ConnPtr>> NVClient::GetServerConn(std::string addr, int64_t port) {
  auto r = co_await conn::ConnectServer(addr, port);
  if (!r) {
    nvlog::Error("Name[{}], connect to server[{}:{}] error, {}", BaseConf.Name, addr, port, r.status().text);
    co_return r;
  }
  ConnPtr c = *r;
  msg::ChannelResquest req;
  req.Type = msg::kTypeWorkLogin;
  req.MappingName = BaseConf.Name;
  {
    std::lock_guard lock(gMappingClientsLock);
    req.MappingPort = BaseConf.MappingPort != 0 ? BaseConf.MappingPort : SecondMappingport;
  }
  req.Timestamp = NowSeconds();
  req.PrivConnectToken = msg::LoginDigest(req.MappingName, SelectedToken(), req.Timestamp);
  std::string text = msg::Encode(req);
  nvlog::Info("Name[{}], work connection login, timestamp[{}]", BaseConf.Name, req.Timestamp);
  nvlog::Debug("send to server:{}", text);
  text += '\n';
  if (auto ec = co_await c->Write(text); ec) {
    nvlog::Error("Name[{}], write to server error, {}", BaseConf.Name, ec.message());
    c->Close();
    co_return Status::Fail(ec.message());
  }
  co_return c;
}

awaitable<Status> NVClient::StartTunnel(std::string addr, int64_t port) {
  auto local = co_await GetLocalConn();
  if (!local) {
    SetFailedMsg(*this, "connect local failed");
    co_return local.status();
  }
  auto work = co_await GetServerConn(addr, port);
  if (!work) {
    SetFailedMsg(*this, "connect remote failed");
    (*local)->Close();
    co_return work.status();
  }
  ConnPtr l = *local, w = *work;
  nvlog::Debug("conenct server ({}->{}) ({}->{})", l->GetLocalAddr(), l->GetRemoteAddr(), w->GetLocalAddr(),
               w->GetRemoteAddr());
  int64_t effective;
  {
    std::lock_guard lock(gMappingClientsLock);
    effective = SecondMappingport;
    FailedMsg = "success(mappingport:" + std::to_string(effective) + ")";
  }
  auto& tasks = Tasks();
  auto pipe = [](ConnPtr l, ConnPtr w, utils::BaseConf conf, std::string token) -> awaitable<void> {
    auto closers = std::make_pair(Tasks().OnStop([l] { l->Close(); }), Tasks().OnStop([w] { w->Close(); }));
    co_await msg::DataInteraction(l, w, std::move(conf), std::move(token));
  };
  auto ex = co_await asio::this_coro::executor;
  tasks.Spawn(ex, pipe(l, w, BaseConf, SelectedToken()));
  co_return Status::Ok();
}

}  // namespace client
