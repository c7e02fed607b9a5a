#include <mutex>

#include "core/header/config.h"
#include "core/utils/utils.h"
#include "proxy/oper/proxy.h"
#include "proxy/proxy/service.h"

namespace oper {
namespace {
std::mutex gSocks5OperLock;  // one SOCKS5 operation at a time, waits included

header::Socks5Data Socks5Record() {
  std::lock_guard lock(header::gConfigLock);
  return header::TotalData.Socks5Data;
}

// Saves the record as the operation left it. When the file cannot be
// written, the record goes back to `old` (what the file holds) and the
// server follows it: a new run with the old settings when it ran before,
// otherwise stopped.
base::Status SaveOrRollBack(const header::Socks5Data& old, bool wasRunning) {
  base::Status st = header::SaveConfigOrUndo([&] { header::TotalData.Socks5Data = old; });
  if (st) return st;
  proxy::StopSocks5Server();
  if (wasRunning) proxy::UpdateAndStartSocks5Service();
  std::lock_guard lock(header::gConfigLock);
  header::TotalData.Socks5Data.Status = old.Status;
  return st;
}

}  // namespace

base::Status Socks5Update(const std::string& ip, const std::string& username, const std::string& password,
                          int64_t port) {
  std::lock_guard op(gSocks5OperLock);
  const bool wasRunning = proxy::Socks5Running();
  const header::Socks5Data old = Socks5Record();
  int64_t stored_port;
  {
    std::lock_guard lock(header::gConfigLock);
    auto& r = header::TotalData.Socks5Data;
    if (!ip.empty()) r.IP = ip;
    if (port != 0) r.Port = port;
    r.Username = username;
    r.Password = password;
    stored_port = r.Port;
  }
  proxy::StopSocks5Server();
  if (utils::PortUse(stored_port)) return base::Status::Fail("port is occupied");
  proxy::UpdateAndStartSocks5Service();
  if (!proxy::Socks5Running()) return base::Status::Fail("not running");
  {
    std::lock_guard lock(header::gConfigLock);
    header::TotalData.Socks5Data.Switch = true;
    header::TotalData.Socks5Data.Status = "running";
  }
  return SaveOrRollBack(old, wasRunning);
}

base::Status Socks5Stop() {
  std::lock_guard op(gSocks5OperLock);
  const bool wasRunning = proxy::Socks5Running();
  const header::Socks5Data old = Socks5Record();
  if (proxy::StopSocks5Server() != 0) return base::Status::Fail("failed");
  {
    std::lock_guard lock(header::gConfigLock);
    header::TotalData.Socks5Data.Switch = false;
    header::TotalData.Socks5Data.Status = "not running";
  }
  return SaveOrRollBack(old, wasRunning);
}

}  // namespace oper
