// Start, stop and restart of the node's own tunnel server from the console.
// A port counts as in use when a listener on 0.0.0.0 at it cannot be opened.
#include "core/header/config.h"
#include "tunnel/conn/conn.h"
#include "tunnel/nvs/nvs.h"
#include "tunnel/oper/mapping.h"

namespace oper {

using base::Status;

namespace {

int64_t ControlPort() {
  std::lock_guard lock(header::gConfigLock);
  return header::TotalData.LocalServer.Port;
}

void SetSwitch(bool on) {
  std::lock_guard lock(header::gConfigLock);
  header::TotalData.LocalServer.Switch = on;
}

}  // namespace

Status NVSStart() {
  const int64_t port = ControlPort();
  if (conn::PortUse(port)) {
    if (nvs::GetControlStatus() == "success") return Status{0, "already start service"};
    return Status::Fail("port:" + std::to_string(port) + "already in use");
  }
  SetSwitch(true);
  nvs::StartNVSService();
  OperPause();
  if (conn::PortUse(port) && nvs::GetControlStatus() == "success") {
    header::SaveConfig();
    return Status{0, "success"};
  }
  SetSwitch(false);
  return Status::Fail("start service failed");
}

Status NVSStop() {
  const int64_t port = ControlPort();
  if (!conn::PortUse(port)) return Status{0, "already stop service"};
  nvs::StopNVSService();
  if (conn::PortUse(port)) return Status::Fail("stop service failed");
  SetSwitch(false);
  header::SaveConfig();
  return Status{0, "success"};
}

Status NVSRestart() {
  nvs::StopNVSService();
  return NVSStart();
}

}  // namespace oper
