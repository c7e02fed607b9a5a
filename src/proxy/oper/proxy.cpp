#include "proxy/oper/proxy.h"

#include <mutex>

#include "core/header/config.h"
#include "core/utils/utils.h"
#include "proxy/proxy/service.h"

namespace oper {
namespace {

std::mutex gProxyOperLock;  // one HTTP proxy operation at a time, waits included

// Stores address, port and pair; true when address or port changed.
template <class Record>
bool StoreFields(Record& r, const std::string& ip, const std::string& username, const std::string& password,
                 int64_t port) {
  bool changed = false;
  if (!ip.empty() && ip != r.IP) {
    r.IP = ip;
    changed = true;
  }
  if (port != 0 && port != r.Port) {
    r.Port = port;
    changed = true;
  }
  r.Username = username;
  r.Password = password;
  return changed;
}

int64_t ProxyPort() {
  std::lock_guard lock(header::gConfigLock);
  return header::TotalData.ProxyData.Port;
}

// The server has just been started: judged by whether it listens.
base::Status ProxyStarted() {
  if (!proxy::HttpsProxyRunning()) return base::Status::Fail("not running");
  {
    std::lock_guard lock(header::gConfigLock);
    header::TotalData.ProxyData.Status = "running";
  }
  header::SaveConfig();
  return base::Status::Ok();
}

void SwitchProxyOn() {
  std::lock_guard lock(header::gConfigLock);
  header::TotalData.ProxyData.Switch = true;
}

}  // namespace

base::Status ProxyUpdate(const std::string& ip, const std::string& username, const std::string& password,
                         int64_t port) {
  std::lock_guard op(gProxyOperLock);
  bool changed;
  {
    std::lock_guard lock(header::gConfigLock);
    changed = StoreFields(header::TotalData.ProxyData, ip, username, password, port);
  }
  if (changed) {
    if (proxy::HttpsProxyRunning()) proxy::StopHttpsService();
    if (utils::PortUse(ProxyPort())) return base::Status::Fail("port is occupied");
  }
  SwitchProxyOn();
  proxy::StartNVMap();  // a server that keeps running only takes the new pair
  return ProxyStarted();
}

base::Status ProxyStart() {
  std::lock_guard op(gProxyOperLock);
  if (proxy::HttpsProxyRunning()) return base::Status{0, "already running"};
  if (utils::PortUse(ProxyPort())) return base::Status::Fail("port is occupied");
  SwitchProxyOn();
  proxy::StartNVMap();
  return ProxyStarted();
}

base::Status ProxyStop() {
  std::lock_guard op(gProxyOperLock);
  proxy::StopHttpsService();
  if (proxy::HttpsProxyRunning()) return base::Status::Fail("failed");
  {
    std::lock_guard lock(header::gConfigLock);
    header::TotalData.ProxyData.Switch = false;
    header::TotalData.ProxyData.Status = "not running";
  }
  header::SaveConfig();
  return base::Status::Ok();
}

}  // namespace oper
