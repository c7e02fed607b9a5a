// The service start-up: every long-running service in its order. "task"
// steps start something that runs beside the rest; the others return first.
// Each service decides by its own switch in the configuration whether it
// really runs.
#include "core/nvInit/nvInit.h"
#include "base/runtime.h"
#include "core/userLog/log.h"
#include "core/nvInit/services.h"
#include "relay/brServer/brServer.h"
#include "tunnel/nvs/nvs.h"
#include "tunnel/server/server.h"

namespace nvInit {

void StartService() {
  StartTmpStorageCleaner();   // task: the temporary-storage cleaner
  ClearUpgradeCacheFile();    // what an online upgrade left behind
  userLog::LoadUserLogDB();   // the user-action log and its retention loop
  server::Tasks().Spawn(base::IoContext(), nvs::StartNVSService());  // task: the tunnel server, when switched on
  RegisterService(brServer::Instance());
  asio::post(base::BlockingPool(), brServer::InitBrServer);  // task: the relay directory and its expiry loop
}

}  // namespace nvInit
