#include <mutex>

#include "core/header/config.h"
#include "core/nvInit/services.h"
#include "core/utils/utils.h"
#include "proxy/oper/proxy.h"
#include "proxy/proxy/service.h"

namespace oper {
namespace {
std::mutex gSocks5OperLock;  // one SOCKS5 operation at a time, waits included
}  // namespace

base::Status Socks5Update(const std::string& ip, const std::string& username, const std::string& password,
                          int64_t port) {
  bool was_on = false;
  nvInit::SwitchSteps steps;
  steps.stop = false;  // the listener only, below: relays in progress run on
  steps.apply = [&]() -> std::optional<base::Status> {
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
    std::lock_guard lock(header::gConfigLock);
    was_on = header::TotalData.Socks5Data.Switch;
    header::TotalData.Socks5Data.Switch = true;  // the start listens only with the switch on
    return std::nullopt;
  };
  steps.undo = [&] {
    std::lock_guard lock(header::gConfigLock);
    header::TotalData.Socks5Data.Switch = was_on;
  };
  steps.failed = base::Status::Fail("not running");
  steps.store = [] { return true; };  // switch on and status "running": save
  std::lock_guard op(gSocks5OperLock);
  return nvInit::SwitchService(*proxy::Socks5Service(), steps);
}

base::Status Socks5Stop() {
  nvInit::SwitchSteps steps;
  steps.stop = false;  // the listener only: relays in progress run on
  steps.apply = []() -> std::optional<base::Status> {
    if (proxy::StopSocks5Server() != 0) return base::Status::Fail("failed");
    return std::nullopt;
  };
  steps.start = false;
  steps.store = [] {
    std::lock_guard lock(header::gConfigLock);
    header::TotalData.Socks5Data.Switch = false;
    header::TotalData.Socks5Data.Status = "not running";
    return true;
  };
  std::lock_guard op(gSocks5OperLock);
  return nvInit::SwitchService(*proxy::Socks5Service(), steps);
}

}  // namespace oper
