#include "relay/controllers/brServer.h"

#include <mutex>
#include <string>

#include "console/controllers/admin_common.h"
#include "console/controllers/reply.h"
#include "console/controllers/session.h"
#include "core/header/config.h"
#include "core/utils/utils.h"
#include "relay/brServer/brServer.h"

namespace controllers {

namespace {

std::mutex gBrServiceActionLock;  // the two actions run one at a time

// Switches the service off; saves when the switch was on. A save that fails
// leaves the switch on and is the answer.
base::Status SwitchOff() {
  bool was;
  {
    std::lock_guard lock(header::gConfigLock);
    was = header::TotalData.BRServer.Status;
    header::TotalData.BRServer.Status = false;
  }
  if (!was) return {};
  return header::SaveConfigOrUndo([] { header::TotalData.BRServer.Status = true; });
}

}  // namespace

void UpdateBrServerService(http::Request& req, http::Response& res) {
  std::lock_guard action(gBrServiceActionLock);
  auto service = brServer::Instance();
  int64_t configured;
  {
    std::lock_guard lock(header::gConfigLock);
    configured = header::TotalData.BRServer.Port;
  }
  const std::string portText = req.PostForm("BrServerServicePort");
  int64_t port = configured;
  if (!portText.empty()) {
    utils::PortCheck c = utils::CheckPortInvaildString(portText);
    if (c.code != 0) return SendJsonReply(res, static_cast<int>(c.code), c.msg);
    port = c.port;
  }
  const bool running = service->Running();
  const bool move = running && port != configured;
  if ((!running || move) && utils::PortUse(port))
    return SendJsonReply(res, 1, "address already in use(" + std::to_string(port) + ")");
  const std::string token = req.PostForm("BrServerServiceToken");
  if (token.size() < 10 || token.size() > 20)
    return SendJsonReply(res, 1, "token(" + token + ") is error(length 10-20)");
  // The running server leaves its port only once the form has passed every check.
  if (move) {
    service->StopBrServer();
    if (service->Running()) return SendJsonReply(res, 1, "failed");
  }
  if (!service->Running()) service->StartBrServer(port);
  if (!service->Running()) return SendJsonReply(res, 1, "failed");
  bool changed = false;
  header::BrServerConfig old;
  {
    std::lock_guard lock(header::gConfigLock);
    auto& br = header::TotalData.BRServer;
    old = br;
    changed = br.Port != port || br.Token != token || !br.Status;
    br.Port = port;
    br.Token = token;
    br.Status = true;
  }
  base::Status st;
  if (changed) st = header::SaveConfigOrUndo([&] { header::TotalData.BRServer = old; });
  if (!st) {
    // The service goes back to what the file says.
    service->StopBrServer();
    if (running) service->StartBrServer(configured);
  }
  ReplyStatus(res, st);
}

void StopBrServerService(http::Request&, http::Response& res) {
  std::lock_guard action(gBrServiceActionLock);
  auto service = brServer::Instance();
  if (!service->Running()) {
    (void)SwitchOff();  // the answer is a refusal either way
    return SendJsonReply(res, 1, "already stop");
  }
  // The switch is stored first: a service stopped while the file still says
  // "on" would come back at the next start.
  if (base::Status st = SwitchOff(); !st) return ReplyStatus(res, st);
  service->StopBrServer();
  if (service->Running()) {
    {
      std::lock_guard lock(header::gConfigLock);
      header::TotalData.BRServer.Status = true;
    }
    header::SaveConfig();  // it serves on: so should the file say
    return SendJsonReply(res, 1, "failed");
  }
  SendJsonReply(res, 0, "success");
}

}  // namespace controllers
