// The service start-up: every long-running service in its order. "task"
// steps start something that runs beside the rest; the others return first.
// Each service decides by its own switch in the configuration whether it
// really runs.
#include "core/nvInit/nvInit.h"
#include "base/runtime.h"
#include "core/userLog/log.h"
#include "proxy/proxy/service.h"
#include "tunnel/nvs/nvs.h"
#include "tunnel/server/server.h"

namespace nvInit {

void StartService() {
  StartTmpStorageCleaner();   // task: the temporary-storage cleaner
  ClearUpgradeCacheFile();    // what an online upgrade left behind
  userLog::LoadUserLogDB();   // the user-action log and its retention loop
  server::Tasks().Spawn(base::IoContext(), nvs::StartNVSService());  // task: the tunnel server, when switched on
  RegisterService(proxy::HttpProxyService());  // the HTTP proxy, when switched on (binds at once)
  RegisterService(proxy::Socks5Service());     // the SOCKS5 proxy, when switched on
  proxy::HttpProxyService()->Start();
  proxy::Socks5Service()->Start();
}

}  // namespace nvInit
