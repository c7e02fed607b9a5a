// The service start-up: every long-running service registered once, then
// started in its order. "task" steps start something that runs beside the
// rest; the others return first. Each service decides by its own switch in
// the configuration whether it really runs.
#include "core/nvInit/nvInit.h"

#include <memory>
#include <string_view>

#include "base/runtime.h"
#include "core/nvInit/services.h"
#include "core/userLog/log.h"
#include "davserver/dav/service.h"
#include "p2p/p2p/p2p.h"
#include "proxy/proxy/service.h"
#include "relay/brServer/brServer.h"
#include "relay/dataServer/dataServer.h"
#include "share/file/collect.h"
#include "share/file/shareLink.h"
#include "sync/fileProcess/nvsyncnode.h"
#include "sync/fileSync/nodeSync.h"
#include "sync/fileSync/singleFileSync.h"
#include "tunnel/client/client.h"
#include "tunnel/nvs/nvs.h"

namespace nvInit {

namespace {

// A start-up step that checks no result: a service that cannot start says
// so in its own log lines and stays stopped.
void Boot(std::string_view name) {
  if (auto service = FindService(name)) (void)service->Start();
}

}  // namespace

void RegisterServices() {
  RegisterService(std::make_shared<TaskService>("cleaner", cleartmpStorage));
  RegisterService(std::make_shared<TaskService>("userLog", userLog::RetentionLoop));
  RegisterService(std::make_shared<client::NvcService>());
  RegisterService(dav::WebdavService());
  dataServer::RegisterDataCenter();
  RegisterService(std::make_shared<nvs::NvsService>());
  RegisterService(proxy::HttpProxyService());
  RegisterService(proxy::Socks5Service());
  RegisterService(p2p::P2PServerService());
  RegisterService(p2p::P2PService());
  RegisterService(brServer::Instance());
  RegisterService(fileSync::SyncService());
  RegisterService(fileSync::NodeSyncService());
}

void StartService() {
  RegisterServices();
  Boot("cleaner");            // task: the temporary-storage cleaner
  ClearUpgradeCacheFile();    // what an online upgrade left behind
  file::LoadLink();           // the share links, then the favourites
  file::LoadCollect();
  userLog::LoadUserLogDB();   // the user-action log, then its retention loop
  Boot("userLog");
  // The tunnel client's sessions start one by one once a relay server is
  // chosen; its service only has to run.
  Boot("nvc");
  asio::post(base::BlockingPool(), dav::MainStartWebdav);  // task: the WebDAV server, when switched on
  dataServer::InitDataCenter();  // the directory client's four tasks (they start the mappings)
  Boot("nvs");     // the tunnel server, when switched on
  Boot("proxy");   // the HTTP proxy, when switched on (binds at once)
  Boot("socks5");  // the SOCKS5 proxy, when switched on
  p2p::InitP2PService();  // the rendezvous server and the client slots
  asio::post(base::BlockingPool(), brServer::InitBrServer);  // task: the relay directory and its expiry loop
  // Last: the sync-task engine (an unreadable task file ends the process).
  fileProcess::LoadPrivToken();
  fileSync::TestSingleFileSync();
  // The older node engine starts no pair: a pair runs once add-node registers it.
  Boot("nodeSync");
}

}  // namespace nvInit
