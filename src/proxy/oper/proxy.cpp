#include "proxy/oper/proxy.h"

#include <mutex>

#include "core/header/config.h"
#include "core/nvInit/services.h"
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

header::ProxyData ProxyRecord() {
  std::lock_guard lock(header::gConfigLock);
  return header::TotalData.ProxyData;
}

// Saves the record as the operation left it. When the file cannot be
// written, the record goes back to `old` (what the file holds) and the
// server follows it: stopped when it did not run before, otherwise running
// on the old address with the old pair again.
base::Status SaveOrRollBack(const header::ProxyData& old, bool wasRunning) {
  const header::ProxyData tried = ProxyRecord();
  base::Status st = header::SaveConfigOrUndo([&] { header::TotalData.ProxyData = old; });
  if (st) return st;
  if (proxy::HttpsProxyRunning() && (!wasRunning || tried.IP != old.IP || tried.Port != old.Port)) {
    proxy::StopHttpsService();
  }
  if (wasRunning) {
    proxy::StartNVMap();  // renews the old pair and listens again where it did
  } else {
    std::lock_guard lock(header::gConfigLock);
    header::TotalData.ProxyData.Status = old.Status;
  }
  return st;
}

// The server has just been started: judged by whether it listens.
base::Status ProxyStarted(const header::ProxyData& old, bool wasRunning) {
  if (!proxy::HttpsProxyRunning()) return base::Status::Fail("not running");
  {
    std::lock_guard lock(header::gConfigLock);
    header::TotalData.ProxyData.Status = "running";
  }
  return SaveOrRollBack(old, wasRunning);
}

void SwitchProxyOn() {
  std::lock_guard lock(header::gConfigLock);
  header::TotalData.ProxyData.Switch = true;
}

}  // namespace

base::Status ProxyUpdate(const std::string& ip, const std::string& username, const std::string& password,
                         int64_t port) {
  std::lock_guard op(gProxyOperLock);
  const bool wasRunning = proxy::HttpsProxyRunning();
  header::ProxyData old;
  bool changed;
  {
    std::lock_guard lock(header::gConfigLock);
    old = header::TotalData.ProxyData;
    changed = StoreFields(header::TotalData.ProxyData, ip, username, password, port);
  }
  if (changed) {
    if (proxy::HttpsProxyRunning()) proxy::StopHttpsService();
    if (utils::PortUse(ProxyPort())) return base::Status::Fail("port is occupied");
  }
  SwitchProxyOn();
  proxy::StartNVMap();  // a server that keeps running only takes the new pair
  return ProxyStarted(old, wasRunning);
}

base::Status ProxyStart() {
  nvInit::SwitchSteps steps;
  steps.validate = []() -> std::optional<base::Status> {
    if (proxy::HttpsProxyRunning()) return base::Status{0, "already running"};
    if (utils::PortUse(ProxyPort())) return base::Status::Fail("port is occupied");
    return std::nullopt;
  };
  steps.apply = []() -> std::optional<base::Status> {
    SwitchProxyOn();  // the start serves only with the switch on
    return std::nullopt;
  };
  steps.failed = base::Status::Fail("not running");
  steps.store = [] { return true; };  // the switch and the status "running" are in place: save
  std::lock_guard op(gProxyOperLock);
  return nvInit::SwitchService(*proxy::HttpProxyService(), steps);
}

base::Status ProxyStop() {
  nvInit::SwitchSteps steps;
  steps.stop = false;  // the listener only: tunnels in progress run on
  steps.apply = []() -> std::optional<base::Status> {
    proxy::StopHttpsService();
    if (proxy::HttpsProxyRunning()) return base::Status::Fail("failed");
    return std::nullopt;
  };
  steps.start = false;
  steps.store = [] {
    std::lock_guard lock(header::gConfigLock);
    header::TotalData.ProxyData.Switch = false;
    header::TotalData.ProxyData.Status = "not running";
    return true;
  };
  std::lock_guard op(gProxyOperLock);
  return nvInit::SwitchService(*proxy::HttpProxyService(), steps);
}

}  // namespace oper
