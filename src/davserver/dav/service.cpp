#include "davserver/dav/service.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "base/http/server.h"
#include "base/runtime.h"
#include "console/oper/davUsers.h"
#include "core/header/config.h"
#include "core/nvInit/nvInit.h"
#include "core/nvlog/nvlog.h"
#include "core/userLog/log.h"
#include "core/utils/utils.h"

namespace dav {

namespace {

constexpr int64_t kDefaultPort = 8900;

// Starts and stops, one at a time; guards gServer and gProtocol.
std::mutex gRunLock;
std::unique_ptr<http::Server> gServer;
std::string gProtocol;
std::atomic<bool> gDavRunning{false};
std::atomic<uint16_t> gPort{0};

std::string ConfFile(const char* name) {
  const std::string exe = utils::GetExePath();
  return exe.empty() ? std::string("conf/") + name : exe + "/conf/" + name;
}

// What ends a run: the serving line, the emptied table, the flag.
void EndRun(uint16_t port, const std::string& protocol, std::string_view why) {
  if (protocol == "https") {
    nvlog::Error("dav https server run error({}):{}", port, why);
  } else {
    nvlog::Error("dav http server run error({}):{}", port, why);
  }
  ClearAllUserDav();
  nvlog::Warn("dav exiting");
  gPort = 0;
  gDavRunning = false;
}

// Every request: an unclean path is sent to its clean form before the gate.
void ServeRequest(http::Request& req, http::Response& res) {
  const std::string& path = req.path();
  std::string clean = "/";
  for (const std::string& seg : http::CleanPathSegments(path)) {
    if (clean.size() > 1) clean += '/';
    clean += seg;
  }
  if (clean.size() > 1 && path.size() > 1 && path.back() == '/') clean += '/';
  if (clean != path && !path.empty()) {
    std::string location = http::PathEscape(clean);
    if (!req.raw_query().empty()) location += "?" + std::string(req.raw_query());
    res.Redirect(301, location);
    return;
  }
  ProcessDavHandler(req, res);
}

void StopLocked() {
  if (!gDavRunning) return;
  nvlog::Debug("***********StopDav*************");
  if (!gServer) {
    nvlog::Info("WebdavHttp is null");
    return;
  }
  // Connections still open after the grace period are closed by the stop.
  gServer->StopBlocking();
  const uint16_t port = gPort;
  gServer.reset();
  EndRun(port, gProtocol, "server closed");
  nvlog::Info("webdav stop success");
}

class WebdavServiceImpl final : public nvInit::Service {
 public:
  std::string_view Name() const override { return "webdav"; }
  base::Status Start() override {
    StopWebdav();
    int64_t port;
    std::string protocol;
    {
      std::lock_guard lock(header::gConfigLock);
      port = header::TotalData.DavData.Port;
      protocol = header::TotalData.DavData.Protocol;
    }
    return StartDavService(port, protocol);
  }
  void Stop() override { StopWebdav(); }
  bool Running() const override { return DavRunning(); }
  std::string StatusText() const override {
    if (!DavRunning()) return {};
    std::lock_guard lock(gRunLock);
    return gProtocol + " " + std::to_string(gPort.load());
  }
};

}  // namespace

void MainStartWebdav() {
  bool on;
  {
    std::lock_guard lock(header::gConfigLock);
    on = header::TotalData.DavData.Flag;
  }
  if (on) StartWebdav();
}

void StartWebdav() {
  if (gDavRunning) return;
  int64_t port;
  std::string protocol;
  {
    std::lock_guard lock(header::gConfigLock);
    port = header::TotalData.DavData.Port;
    protocol = header::TotalData.DavData.Protocol;
  }
  nvInit::PortSearch search;
  search.fallback = kDefaultPort;
  search.on_invalid = [](int64_t p) { nvlog::Error("davPort {} Invalid， set {} ", p, kDefaultPort); };
  search.on_try = [](int64_t p) { nvlog::Warn("Try davPort {}", p); };
  bool changed = false;
  port = nvInit::SettlePort(port, search, &changed);
  if (changed) {
    {
      std::lock_guard lock(header::gConfigLock);
      header::TotalData.DavData.Port = port;
    }
    header::SaveConfig();
  }
  (void)StartDavService(port, protocol);
}

base::Status StartDavService(int64_t port, const std::string& protocol) {
  std::lock_guard lock(gRunLock);
  if (gDavRunning) return base::Status::Fail("webdav already running");
  nvlog::Debug("***********Start {} Webdav({})*************", protocol, port);
  InitUserDav();
  const uint16_t p = port >= 1 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
  http::ServerOptions opt;
  opt.address = "0.0.0.0";
  opt.port = p;
  opt.on_notice = [](std::string_view line) { nvlog::Warn("webdav: {}", line); };
  if (protocol == "https") {
    const std::string cert = ConfFile("cert.pem"), key = ConfFile("key.pem");
    auto tls = http::MakeServerTlsContext(cert, key);
    if (!tls) {
      const std::string why = "open " + cert + " and " + key + ": " + tls.status().text;
      EndRun(p, protocol, why);
      return base::Status::Fail(why);
    }
    opt.tls = *tls;
  }
  if (p == 0) {
    const std::string why = "invalid port " + std::to_string(port);
    EndRun(p, protocol, why);
    return base::Status::Fail(why);
  }
  auto server = std::make_unique<http::Server>(nv::base::IoContext(), ServeRequest);
  if (base::Status st = server->Start(opt); !st) {
    EndRun(p, protocol, st.text);
    return st;
  }
  gServer = std::move(server);
  gProtocol = protocol;
  gPort = p;
  gDavRunning = true;
  nvlog::Info("Dav Server run {}", p);
  return base::Status::Ok();
}

void StopWebdav() {
  std::lock_guard lock(gRunLock);
  StopLocked();
}

bool DavRunning() { return gDavRunning; }
uint16_t DavPort() { return gPort; }

std::shared_ptr<nvInit::Service> WebdavService() {
  static const std::shared_ptr<nvInit::Service> service = std::make_shared<WebdavServiceImpl>();
  return service;
}

}  // namespace dav
