/*
 * Connects the live configuration to the two proxy servers. A start copies its configuration
 * record under the config lock, lets the lock go, then binds the server and writes a status text
 * back. Both servers live inside service objects made on first use, and the free functions reach
 * them through those objects, so the console and the service registry act on the same listeners.
 * Whether a proxy runs is asked of its listener; the status text is only a record of the last
 * outcome written.
 */
#include "proxy/proxy/service.h"

#include <mutex>

#include "core/header/config.h"
#include "core/nvlog/nvlog.h"

namespace proxy {
namespace {

// Takes the config lock itself, so callers let go of it first; StartNVMap closes its locked block
// before any call.
void SetProxyStatus(const char* text) {
  std::lock_guard lock(header::gConfigLock);
  header::TotalData.ProxyData.Status = text;
}

void SetSocks5Status(const char* text) {
  std::lock_guard lock(header::gConfigLock);
  header::TotalData.Socks5Data.Status = text;
}

// The HTTP proxy's server belongs to its service. The service lives as long
// as the process: tunnels outlast stops.
class HttpProxyServiceImpl : public nvInit::Service {
 public:
  std::string_view Name() const override { return "proxy"; }
  base::Status Start() override {
    // Without this stop a running server would keep its old address, because StartHttpsService
    // returns early while the listener accepts.
    if (HttpsProxyRunning()) StopHttpsService();
    return StartNVMap();
  }
  void Stop() override { server_.StopAll(); }
  bool Running() const override { return HttpsProxyRunning(); }
  std::string StatusText() const override {
    std::lock_guard lock(header::gConfigLock);
    return header::TotalData.ProxyData.Status;
  }
  HttpProxyServer& server() { return server_; }

 private:
  HttpProxyServer server_;
};

class Socks5ServiceImpl : public nvInit::Service {
 public:
  std::string_view Name() const override { return "socks5"; }
  base::Status Start() override { return MainStartSocks5Service(); }
  void Stop() override { server_.StopAll(); }
  bool Running() const override { return Socks5Running(); }
  std::string StatusText() const override {
    std::lock_guard lock(header::gConfigLock);
    return header::TotalData.Socks5Data.Status;
  }
  Socks5Server& server() { return server_; }

 private:
  Socks5Server server_;
};

// Made on first use, never destroyed: relays may outlive main's return.
const std::shared_ptr<HttpProxyServiceImpl>& HttpInstance() {
  // The static is a plain pointer, so no destructor runs at exit, and the reference count never
  // drops to zero. References handed out by HttpsServer() therefore stay valid.
  static auto* service = new std::shared_ptr<HttpProxyServiceImpl>(std::make_shared<HttpProxyServiceImpl>());
  return *service;
}

const std::shared_ptr<Socks5ServiceImpl>& Socks5Instance() {
  static auto* service = new std::shared_ptr<Socks5ServiceImpl>(std::make_shared<Socks5ServiceImpl>());
  return *service;
}

}  // namespace

HttpProxyServer& HttpsServer() { return HttpInstance()->server(); }

Socks5Server& Socks5ServerInstance() { return Socks5Instance()->server(); }

base::Status StartNVMap() {
  header::ProxyData d;
  {
    std::lock_guard lock(header::gConfigLock);
    // Works on a copy, so the bind and the logging run without the config lock.
    d = header::TotalData.ProxyData;
  }
  if (!d.Switch) {
    SetProxyStatus("not running");
    nvlog::Info("start proxy, switch is false");
    return base::Status::Ok();
  }
  // Set before the bind, so a fresh listener never serves a request without the configured pair.
  // It also precedes the port check, so a running server gets the new pair even when the port is
  // refused.
  HttpsServer().SetCredentials(d.Username, d.Password);
  // Checked while the number is still wide: cast to 16 bits, 65537 would pass as port 1.
  if (d.Port < 1 || d.Port > 65535) {
    SetProxyStatus("connect failed");
    nvlog::Error("listen server[{}:{}] faild", d.IP, d.Port);
    return base::Status::Fail("listen server[" + d.IP + ":" + std::to_string(d.Port) + "] faild");
  }
  return StartHttpsService(d.IP, d.Port);
}

base::Status StartHttpsService(const std::string& ip, int64_t port) {
  nvlog::Info("***********Start https proxy server*************");
  // The ip and port given are ignored here; moving to another address takes a stop first.
  if (HttpsServer().accepting()) {
    nvlog::Info("proxy https is already running");
    return base::Status::Ok();
  }
  HttpProxyOptions opts;
  opts.address = ip;
  // Relies on the caller for the range 1-65535.
  opts.port = static_cast<uint16_t>(port);
  base::Status st = HttpsServer().Start(opts);
  if (!st) {
    SetProxyStatus("listen failed");
    nvlog::Error("{}", st.text);
    return st;
  }
  SetProxyStatus("running");
  return st;
}

void StopHttpsService() {
  nvlog::Info("***********Stop https proxy server*************");
  // Returns before the status is touched, so an earlier "connect failed" stays readable.
  if (!HttpsServer().accepting()) {
    nvlog::Info("proxy https has stopped");
    return;
  }
  HttpsServer().StopAccepting();
  SetProxyStatus("listen failed");
  nvlog::Info("https proxy stop success");
}

bool HttpsProxyRunning() { return HttpsServer().accepting(); }

base::Status MainStartSocks5Service() {
  // Written first for the switched-off case; with the switch on, the start below replaces it with
  // "running" or "start failed".
  SetSocks5Status("not running");
  bool on;
  {
    std::lock_guard lock(header::gConfigLock);
    on = header::TotalData.Socks5Data.Switch;
  }
  if (!on) {
    nvlog::Info("socks service is close");
    return base::Status::Ok();
  }
  return UpdateAndStartSocks5Service();
}

// Does not look at the switch and does not return early for a running listener, so calling it
// again applies new settings. Connections from an earlier run keep the settings they were accepted
// with.
base::Status UpdateAndStartSocks5Service() {
  header::Socks5Data d;
  {
    std::lock_guard lock(header::gConfigLock);
    d = header::TotalData.Socks5Data;
  }
  Socks5Options opts;
  opts.address = d.IP;
  base::Status st;
  if (d.Port < 1 || d.Port > 65535) {
    // Shaped as a failed start, so port 70000 and a failed bind share the status and log path
    // below.
    st = base::Status::Fail("listen tcp " + d.IP + ":" + std::to_string(d.Port) + ": invalid port");
  } else {
    opts.port = static_cast<uint16_t>(d.Port);
    opts.username = d.Username;
    opts.password = d.Password;
    st = Socks5ServerInstance().Start(opts);
  }
  if (!st) {
    SetSocks5Status("start failed");
    nvlog::Error("Listen failed: {}", st.text);
    return st;
  }
  SetSocks5Status("running");
  nvlog::Info("start socks5: {}:{} success", d.IP, d.Port);
  return st;
}

int StopSocks5Server() {
  Socks5ServerInstance().StopAccepting();
  // Success is judged by the listener's state after the stop; on 1 the status keeps its previous
  // text.
  if (Socks5ServerInstance().accepting()) {
    nvlog::Error("close socks5 error");
    return 1;
  }
  SetSocks5Status("not running");
  nvlog::Info("close socks5 success");
  return 0;
}

bool Socks5Running() { return Socks5ServerInstance().accepting(); }

std::shared_ptr<nvInit::Service> HttpProxyService() { return HttpInstance(); }

std::shared_ptr<nvInit::Service> Socks5Service() { return Socks5Instance(); }

}  // namespace proxy
