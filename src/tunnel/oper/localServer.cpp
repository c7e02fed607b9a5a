// Start, stop and restart of the node's own tunnel server from the console.
// A port counts as in use when a listener on 0.0.0.0 at it cannot be opened.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/header/config.h"
#include "core/nvInit/services.h"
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

std::mutex gReportLock;
LocalServerReport gReport;  // guarded by gReportLock

void SetSwitch(bool on) {
  std::lock_guard lock(header::gConfigLock);
  header::TotalData.LocalServer.Switch = on;
}

}  // namespace

// The registered tunnel server (the program registers it at start).
std::shared_ptr<nvInit::Service> Nvs() { return nvInit::FindService("nvs"); }

Status NVSStart() {
  auto service = Nvs();
  if (!service) return Status::Fail("start service failed");
  const int64_t port = ControlPort();
  nvInit::SwitchSteps steps;
  steps.validate = [port]() -> std::optional<Status> {
    if (!conn::PortUse(port)) return std::nullopt;
    if (nvs::GetControlStatus() == "success") return Status{0, "already start service"};
    return Status::Fail("port:" + std::to_string(port) + "already in use");
  };
  steps.stop = false;  // nothing listens: the port is free
  steps.apply = []() -> std::optional<Status> {
    SetSwitch(true);  // the start listens only with the switch on
    return std::nullopt;
  };
  steps.undo = [] { SetSwitch(false); };
  steps.failed = Status::Fail("start service failed");
  bool held = false;  // the listener serves a moment after the start
  steps.store = [port, &held] {
    OperPause();
    held = conn::PortUse(port) && nvs::GetControlStatus() == "success";
    return held;  // saved only then
  };
  Status st = nvInit::SwitchService(*service, steps);
  if (!st.ok() || !st.text.empty()) return st;  // refused, failed or already running
  if (!held) {
    SetSwitch(false);
    return Status::Fail("start service failed");
  }
  return Status{0, "success"};
}

Status NVSStop() {
  auto service = Nvs();
  const int64_t port = ControlPort();
  if (!service) return Status{0, "already stop service"};
  nvInit::SwitchSteps steps;
  steps.validate = [port]() -> std::optional<Status> {
    if (!conn::PortUse(port)) return Status{0, "already stop service"};
    return std::nullopt;
  };
  steps.stop = false;  // the control listener only: mappings in use run on
  steps.apply = [port]() -> std::optional<Status> {
    nvs::StopNVSService();
    if (!WaitPortFree(port)) return Status::Fail("stop service failed");
    return std::nullopt;
  };
  steps.start = false;
  steps.store = [] {
    SetSwitch(false);
    return true;
  };
  Status st = nvInit::SwitchService(*service, steps);
  return st.ok() && st.text.empty() ? Status{0, "success"} : st;
}

Status NVSRestart() {
  nvs::StopNVSService();
  (void)WaitPortFree(ControlPort());
  return NVSStart();
}

void SetLocalServerReport(LocalServerReport report) {
  std::lock_guard lock(gReportLock);
  gReport = std::move(report);
}

Status ReportLocalServer() {
  LocalServerReport report;
  {
    std::lock_guard lock(gReportLock);
    report = gReport;
  }
  return report ? report() : Status::Ok();
}

}  // namespace oper
