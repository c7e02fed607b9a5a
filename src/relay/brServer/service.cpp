// The directory service's life cycle: the HTTP server on the directory port,
// the expiry loop and the start at program start.
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "base/io/net.h"
#include "base/io/runtime.h"
#include "core/header/config.h"
#include "core/nvInit/nvInit.h"
#include "core/nvlog/nvlog.h"
#include "core/userLog/log.h"
#include "core/utils/utils.h"
#include "relay/brServer/brServer.h"

namespace brServer {

namespace {

// Sleeps before it scans, so the first expiry comes one full period after the start. The loop ends
// when Sleep answers false. The registry is a plain reference and has to outlive the loop.
nv::base::awaitable<void> ExpiryLoop(nv::base::TaskGroup& tasks, Registry& registry,
                                     std::chrono::milliseconds period) {
  while (co_await nv::base::Sleep(tasks, period)) {
    // A scan of a large table holds the registry lock for milliseconds: not
    // on a network thread.
    auto scan = [&registry] { registry.Expire(); };
    // The scan is awaited before the next sleep begins, so two scans of this loop never overlap
    // and a slow one delays the next.
    co_await nv::base::RunBlocking(std::move(scan));
  }
}

}  // namespace

BrServerService::BrServerService(asio::io_context& ioc, std::shared_ptr<Registry> registry, TokenSource token)
    : ioc_(ioc), registry_(std::move(registry)), token_(std::move(token)) {}

// Both stops come before the members go, because the router and the expiry loop hold references
// into the registry.
BrServerService::~BrServerService() {
  StopBrServer();
  StopHBProcess();
}

base::Status BrServerService::Start() {
  int64_t port;
  {
    std::lock_guard lock(header::gConfigLock);
    port = header::TotalData.BRServer.Port;
  }
  // StartBrServer answers Ok without looking at the port while a server runs, so the old one is
  // stopped first for the configured port to take effect. The config lock is already free during
  // this wait.
  StopBrServer();
  return StartBrServer(port);
}

base::Status BrServerService::StartBrServer(int64_t port) {
  // Held through the whole start, so starts and stops run one after another. Where both locks are
  // needed, start_mu_ is taken before srv_mu_.
  std::lock_guard start(start_mu_);
  if (running_) return base::Status::Ok();
  // Checked before the cast to 16 bits below, which would turn 65536 into 0. Port 0 itself passes.
  if (port < 0 || port > 65535) {
    std::string text = fmt::format("listen tcp :{}: invalid port", port);
    nvlog::Error("listen failed: {}", text);
    return base::Status::Fail(text);
  }
  auto router = std::make_shared<const http::Router>(InitRouter(*registry_, token_));
  const std::string address = ":" + std::to_string(port);
  nvlog::Info("start brserver {}", address);
  http::ServerOptions opt;
  opt.port = static_cast<uint16_t>(port);
  base::Status st;
  std::unique_ptr<http::Server> srv;
  // Every local address: IPv6 as well where the host has it, else IPv4 alone.
  for (const char* any : {"::", "0.0.0.0"}) {
    opt.address = any;
    // Each address gets a fresh server; the one that failed is dropped by the assignment. If both
    // fail, the status of the last try is the answer.
    srv = std::make_unique<http::Server>(ioc_, ApiHandler(router));
    st = srv->Start(opt);
    if (st.ok()) break;
  }
  if (!st.ok()) {
    nvlog::Error("listen failed: {}", st.text);
    return st;
  }
  {
    // The server is published only once it has started, and this lock covers just the move, so
    // port() does not wait for a start in progress.
    std::lock_guard lock(srv_mu_);
    srv_ = std::move(srv);
  }
  running_ = true;
  return base::Status::Ok();
}

bool BrServerService::StopBrServer() {
  std::lock_guard start(start_mu_);
  if (!running_) return true;
  nvlog::Debug("***********StopBrSerive*************");
  std::unique_ptr<http::Server> srv;
  {
    std::lock_guard lock(srv_mu_);
    // Taken out under the short lock and stopped outside it. While StopBlocking waits, port()
    // answers 0, but a new start still waits on start_mu_.
    srv = std::move(srv_);
  }
  if (!srv) {
    nvlog::Info("BrServerSrv is null");
    running_ = false;
    return true;
  }
  // The listener closes at once; open requests end with their connections.
  srv->StopBlocking();
  running_ = false;
  nvlog::Info("brservice stop success");
  return true;
}

uint16_t BrServerService::port() const {
  std::lock_guard lock(srv_mu_);
  return srv_ ? srv_->port() : 0;
}

std::string BrServerService::StatusText() const {
  const uint16_t p = port();
  std::string text = p ? "port " + std::to_string(p) : "stopped";
  return text + ", " + std::to_string(registry_->size()) + " entries";
}

void BrServerService::StartHBProcess(std::chrono::milliseconds period) {
  std::lock_guard lock(hb_mu_);
  // A repeated call changes nothing, even with another period.
  if (hb_started_) return;
  hb_started_ = true;
  hb_tasks_.Spawn(asio::make_strand(ioc_), ExpiryLoop(hb_tasks_, *registry_, period));
}

void BrServerService::StopHBProcess() { hb_tasks_.StopAndWaitBlocking(); }

std::shared_ptr<BrServerService> Instance() {
  // Built on the first call and never deleted, so its destructor does not run on static objects at
  // program exit. Every caller gets a share of the same service.
  static auto* service = new std::shared_ptr<BrServerService>(
      std::make_shared<BrServerService>(nv::base::IoContext(), std::make_shared<Registry>()));
  return *service;
}

nvInit::PortRule BrServerPortRule() {
  nvInit::PortRule rule;
  // Returns a reference to the configuration field itself, so a port written through it changes
  // the configuration.
  rule.field = []() -> int64_t& { return header::TotalData.BRServer.Port; };
  rule.search.fallback = kDefaultPort;
  rule.search.on_invalid = [](int64_t p) { nvlog::Error("port {} Invalid， set 9900 ", p); };
  rule.search.on_try = [](int64_t p) { nvlog::Warn("Try webPort {}", p); };
  return rule;
}

nvInit::BootRule BrServerBootRule() {
  nvInit::BootRule rule;
  rule.boot = true;
  rule.switched_on = [] { return header::TotalData.BRServer.Status; };
  rule.port = BrServerPortRule();
  rule.background = true;
  return rule;
}

namespace {

// The expiry loop of the process's registry, for as long as its run lasts.
nv::base::awaitable<void> ExpiryBody(nvInit::TaskService::TasksPtr tasks) {
  co_await ExpiryLoop(*tasks, Instance()->registry(), kExpiryPeriod);
}

}  // namespace

std::shared_ptr<nvInit::Service> ExpiryService() { return std::make_shared<nvInit::TaskService>("brExpiry", ExpiryBody); }

}  // namespace brServer
