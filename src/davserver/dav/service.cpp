/*
 * Runs one HTTP or HTTPS server for the account table and hands its requests to the gate. A start
 * fills the table, loads the certificate for HTTPS, checks the port and listens; a failure on the
 * way goes through EndRun, which empties the table again. A stop shuts the server down first and
 * then takes the same way out. A mutex keeps starts and stops apart, while the running flag and
 * the port are atomics that can be read without it. The free functions at the end all work on one
 * shared instance.
 */
#include "davserver/dav/service.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "base/core/text.h"
#include "base/http/server.h"
#include "base/io/runtime.h"
#include "core/header/config.h"
#include "core/nvInit/nvInit.h"
#include "core/nvlog/nvlog.h"
#include "core/userLog/log.h"
#include "core/utils/utils.h"
#include "davserver/dav/davUsers.h"

namespace dav {

namespace {

constexpr int64_t kDefaultPort = 8900;

// With no executable path known, the name is taken relative to the working directory:
// "conf/cert.pem".
std::string ConfFile(const char* name) {
  const std::string exe = utils::GetExePath();
  return exe.empty() ? std::string("conf/") + name : exe + "/conf/" + name;
}

// What ends a run: the serving line and the emptied table.
void EndRun(uint16_t port, const std::string& protocol, std::string_view why) {
  // Reached from Stop and from each failure in StartOn after the table was filled. A new early
  // return there has to call this too, or the accounts stay loaded with no server.
  if (protocol == "https") {
    nvlog::Error("dav https server run error({}):{}", port, why);
  } else {
    nvlog::Error("dav http server run error({}):{}", port, why);
  }
  ClearAllUserDav();
  nvlog::Warn("dav exiting");
}

// Every request: an unclean path is sent to its clean form before the gate.
void ServeRequest(http::Request& req, http::Response& res) {
  const std::string& path = req.path();
  std::string clean = "/";
  for (std::string_view seg : base::CleanPathParts(path)) {
    if (clean.size() > 1) clean += '/';
    clean += seg;
  }
  // The parts carry no trailing slash, so it is put back. Without this "/a/" would differ from its
  // clean form "/a" and be redirected. The root already ends in one.
  if (clean.size() > 1 && path.size() > 1 && path.back() == '/') clean += '/';
  if (clean != path && !path.empty()) {
    std::string location = base::PercentEncodePath(clean);
    // The query is passed on as received, not encoded a second time.
    if (!req.raw_query().empty()) {
      location += '?';
      location += req.raw_query();
    }
    res.Redirect(301, location);
    return;
  }
  ProcessDavHandler(req, res);
}

// The server of the running WebDAV service and what it runs with. Starts and
// stops run one at a time (run_mu_).
class WebdavServiceImpl final : public nvInit::Service {
 public:
  std::string_view Name() const override { return "webdav"; }
  base::Status Start() override {
    // Makes a start through the service interface a restart; StartOn alone refuses while a run is
    // on.
    Stop();
    int64_t port;
    std::string protocol;
    {
      // The settings are copied out and the lock is released before StartOn, which may spend time
      // on files and on listening.
      std::lock_guard lock(header::gConfigLock);
      port = header::TotalData.DavData.Port;
      protocol = header::TotalData.DavData.Protocol;
    }
    return StartOn(port, protocol);
  }
  void Stop() override {
    std::lock_guard lock(run_mu_);
    if (!running_) return;
    nvlog::Debug("***********StopDav*************");
    if (!server_) {
      nvlog::Info("WebdavHttp is null");
      return;
    }
    // Connections still open after the grace period are closed by the stop.
    server_->StopBlocking();
    // The server is gone before EndRun empties the table, so no request of this run meets a table
    // already cleared. The port is reset after that, as EndRun still logs it.
    server_.reset();
    EndRun(port_, protocol_, "server closed");
    port_ = 0;
    running_ = false;
    nvlog::Info("webdav stop success");
  }
  // Takes no lock, so asking does not wait for a stop in its grace period.
  bool Running() const override { return running_; }
  std::string StatusText() const override {
    if (!running_) return {};
    std::lock_guard lock(run_mu_);
    // Reads like "https 8900".
    return protocol_ + " " + std::to_string(port_.load());
  }

  base::Status StartOn(int64_t port, const std::string& protocol) {
    std::lock_guard lock(run_mu_);
    if (running_) return base::Status::Fail("webdav already running");
    nvlog::Debug("***********Start {} Webdav({})*************", protocol, port);
    // Filled before the server listens, so that the first request already finds its account.
    InitUserDav();
    // An out-of-range port becomes 0 instead of wrapping: 70000 would otherwise be cast to 4464.
    // The 0 is refused below, before the server is made.
    const uint16_t p = port >= 1 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
    http::ServerOptions opt;
    opt.address = "0.0.0.0";
    opt.port = p;
    opt.on_notice = [](std::string_view line) { nvlog::Warn("webdav: {}", line); };
    opt.sender = DavBodySender;  // the credentials before the body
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
    // Held locally until Start succeeds, so a failed start leaves the members as they were.
    auto server = std::make_unique<http::Server>(nv::base::IoContext(), ServeRequest);
    if (base::Status st = server->Start(opt); !st) {
      EndRun(p, protocol, st.text);
      return st;
    }
    server_ = std::move(server);
    protocol_ = protocol;
    port_ = p;
    // Set after the port, so a reader without the lock that sees a new run also finds its port.
    running_ = true;
    nvlog::Info("Dav Server run {}", p);
    return base::Status::Ok();
  }
  uint16_t port() const { return port_; }

 private:
  mutable std::mutex run_mu_;
  std::unique_ptr<http::Server> server_;  // guarded by run_mu_
  std::string protocol_;                  // guarded by run_mu_
  std::atomic<bool> running_{false};
  std::atomic<uint16_t> port_{0};
};

// The process's WebDAV service, made on first use and never destroyed:
// connections may outlive main's return.
const std::shared_ptr<WebdavServiceImpl>& Instance() {
  static auto* service = new std::shared_ptr<WebdavServiceImpl>(std::make_shared<WebdavServiceImpl>());
  return *service;
}

WebdavServiceImpl& Impl() { return *Instance(); }

}  // namespace

nvInit::PortRule WebdavPortRule() {
  nvInit::PortRule rule;
  // Returns a reference, through which the settled port can be written back into the
  // configuration.
  rule.field = []() -> int64_t& { return header::TotalData.DavData.Port; };
  rule.search.fallback = kDefaultPort;
  rule.search.on_invalid = [](int64_t p) { nvlog::Error("davPort {} Invalid， set {} ", p, kDefaultPort); };
  rule.search.on_try = [](int64_t p) { nvlog::Warn("Try davPort {}", p); };
  rule.search.try_past_end = true;
  return rule;
}

nvInit::BootRule WebdavBootRule() {
  nvInit::BootRule rule;
  rule.boot = true;
  rule.switched_on = [] { return header::TotalData.DavData.Flag; };
  rule.port = WebdavPortRule();
  rule.background = true;
  return rule;
}

void StartWebdav() {
  // Comes before the port is settled: the running service holds its own port, which could be taken
  // for an occupied one and moved up.
  if (DavRunning()) return;
  const int64_t port = nvInit::SettleConfigPort(WebdavPortRule());
  std::string protocol;
  {
    std::lock_guard lock(header::gConfigLock);
    protocol = header::TotalData.DavData.Protocol;
  }
  (void)StartDavService(port, protocol);
}

// Uses the port as given, without settling it, and reports a failure when the service already
// runs, where StartWebdav just returns.
base::Status StartDavService(int64_t port, const std::string& protocol) { return Impl().StartOn(port, protocol); }

void StopWebdav() { Impl().Stop(); }

bool DavRunning() { return Impl().Running(); }
uint16_t DavPort() { return Impl().port(); }

std::shared_ptr<nvInit::Service> WebdavService() {
  RegisterAccountHook();
  return Instance();
}

}  // namespace dav
