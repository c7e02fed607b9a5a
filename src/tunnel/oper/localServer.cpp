// Start, stop and restart of the node's own tunnel server from the console.
// A port counts as in use when a listener on 0.0.0.0 at it cannot be opened.
#include <chrono>
#include <thread>
#include <utility>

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

// The listener closes on its own strand: give it a moment before the port is
// judged (2 s at most, looked at every 10 ms).
bool WaitPortFree(int64_t port) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (conn::PortUse(port)) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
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
    // Unsaved, the switch would be off again after the next start: the
    // server stops with it.
    Status st = header::SaveConfigOrUndo([] { header::TotalData.LocalServer.Switch = false; });
    if (!st.ok()) {
      nvs::StopNVSService();
      (void)WaitPortFree(port);
      return st;
    }
    return Status{0, "success"};
  }
  SetSwitch(false);
  return Status::Fail("start service failed");
}

Status NVSStop() {
  const int64_t port = ControlPort();
  if (!conn::PortUse(port)) return Status{0, "already stop service"};
  // The switch is stored first: a server stopped while the file still says
  // "on" would come back at the next start.
  bool wasOn;
  {
    std::lock_guard lock(header::gConfigLock);
    wasOn = std::exchange(header::TotalData.LocalServer.Switch, false);
  }
  if (Status st = header::SaveConfigOrUndo([wasOn] { header::TotalData.LocalServer.Switch = wasOn; }); !st.ok()) {
    return st;
  }
  nvs::StopNVSService();
  if (!WaitPortFree(port)) {
    SetSwitch(wasOn);
    header::SaveConfig();  // the server runs on: so should the file say
    return Status::Fail("stop service failed");
  }
  return Status{0, "success"};
}

Status NVSRestart() {
  nvs::StopNVSService();
  (void)WaitPortFree(ControlPort());
  return NVSStart();
}

}  // namespace oper
