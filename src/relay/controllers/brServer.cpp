/*
 * Starts, moves or stops the process-wide directory service on a console request and keeps the
 * stored port, token and switch in step with it. Both actions describe their work as lambdas in a
 * SwitchSteps, hand it to nvInit::SwitchService and turn the status into the JSON answer. The
 * lambdas of the update share locals: validate works out the old and the new port, which apply,
 * undo and store then use, so validate has to run first.
 */
#include "relay/controllers/brServer.h"

#include <mutex>
#include <string>
#include <utility>

#include "console/controllers/admin_common.h"
#include "console/controllers/reply.h"
#include "console/controllers/session.h"
#include "core/header/config.h"
#include "core/nvInit/services.h"
#include "core/utils/utils.h"
#include "relay/brServer/brServer.h"

namespace controllers {

namespace {

// Switches the service off; saves when the switch was on. A save that fails
// leaves the switch on and is the answer.
base::Status SwitchOff() {
  bool was;
  {
    std::lock_guard lock(header::gConfigLock);
    // Read and cleared under one lock, so no other change can slip in between.
    was = header::TotalData.BRServer.Status;
    header::TotalData.BRServer.Status = false;
  }
  if (!was) return {};
  return header::SaveConfigOrUndo([] { header::TotalData.BRServer.Status = true; });
}

}  // namespace

void UpdateBrServerService(http::Request& req, http::Response& res) {
  auto service = brServer::Instance();
  int64_t configured, port;
  bool move = false;
  const std::string token = req.PostForm("BrServerServiceToken");
  nvInit::SwitchSteps steps;
  steps.validate = [&]() -> std::optional<base::Status> {
    {
      std::lock_guard lock(header::gConfigLock);
      configured = header::TotalData.BRServer.Port;
    }
    port = configured;
    const std::string portText = req.PostForm("BrServerServicePort");
    if (!portText.empty()) {
      utils::PortCheck c = utils::CheckPortInvaildString(portText);
      if (c.code != 0) return base::Status{static_cast<int>(c.code), c.msg};
      port = c.port;
    }
    const bool running = service->Running();
    move = running && port != configured;
    // A running service that keeps its port is not tested, since its own listener would make the
    // port look taken. Running on 9000, a form with 9000 skips the test and one with 9001 takes
    // it.
    if ((!running || move) && utils::PortUse(port))
      return base::Status::Fail("address already in use(" + std::to_string(port) + ")");
    if (token.size() < 10 || token.size() > 20)
      return base::Status::Fail("token(" + token + ") is error(length 10-20)");
    // The running server leaves its port only once the form has passed every check.
    steps.stop = move;
    // Running on the same port gives neither stop nor start, a new port gives both, and a stopped
    // service only starts.
    steps.start = move || !running;
    return std::nullopt;
  };
  steps.apply = [&]() -> std::optional<base::Status> {
    std::lock_guard lock(header::gConfigLock);
    // The service's Start reads its port from the configuration, so the new one has to be there
    // before the start.
    header::TotalData.BRServer.Port = port;
    return std::nullopt;
  };
  steps.undo = [&] {
    std::lock_guard lock(header::gConfigLock);
    header::TotalData.BRServer.Port = configured;
  };
  steps.store = [&] {
    std::lock_guard lock(header::gConfigLock);
    auto& br = header::TotalData.BRServer;
    // Worked out before token and switch are overwritten. The port is compared through the locals
    // because apply has already stored the new one.
    const bool changed = configured != port || br.Token != token || !br.Status;
    br.Token = token;
    br.Status = true;
    return changed;
  };
  base::Status st = nvInit::SwitchService(*service, steps);
  if (!st.ok()) return SendJsonReply(res, st.code, st.text);
  SendJsonReply(res, 0, "success");
}

void StopBrServerService(http::Request&, http::Response& res) {
  auto service = brServer::Instance();
  nvInit::SwitchSteps steps;
  steps.validate = [&]() -> std::optional<base::Status> {
    if (service->Running()) return std::nullopt;
    (void)SwitchOff();  // the answer is a refusal either way
    return base::Status::Fail("already stop");
  };
  steps.start = false;
  steps.store = [] {
    std::lock_guard lock(header::gConfigLock);
    // Hands back the old switch value, so an already cleared switch reports no change.
    return std::exchange(header::TotalData.BRServer.Status, false);
  };
  base::Status st = nvInit::SwitchService(*service, steps);
  if (!st.ok()) return SendJsonReply(res, st.code, st.text);
  SendJsonReply(res, 0, "success");
}

}  // namespace controllers
