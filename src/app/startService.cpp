// The service start-up: every long-running service in its order. "task"
// steps start something that runs beside the rest; the others return first.
// Each service decides by its own switch in the configuration whether it
// really runs.
#include "core/nvInit/nvInit.h"

#include <memory>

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

void StartService() {
  StartTmpStorageCleaner();   // task: the temporary-storage cleaner
  ClearUpgradeCacheFile();    // what an online upgrade left behind
  file::LoadLink();           // the share links, then the favourites
  file::LoadCollect();
  userLog::LoadUserLogDB();   // the user-action log and its retention loop
  // The tunnel client's sessions start one by one once a relay server is
  // chosen; its service only has to run.
  auto tunnelClient = std::make_shared<client::NvcService>();
  RegisterService(tunnelClient);
  (void)tunnelClient->Start();
  RegisterService(dav::WebdavService());
  asio::post(base::BlockingPool(), dav::MainStartWebdav);  // task: the WebDAV server, when switched on
  dataServer::InitDataCenter();  // the directory client's four tasks (they start the mappings)
  // The tunnel server, when switched on; a failure is logged and leaves it stopped.
  auto tunnelServer = std::make_shared<nvs::NvsService>();
  RegisterService(tunnelServer);
  (void)tunnelServer->Start();
  RegisterService(proxy::HttpProxyService());  // the HTTP proxy, when switched on (binds at once)
  RegisterService(proxy::Socks5Service());     // the SOCKS5 proxy, when switched on
  proxy::HttpProxyService()->Start();
  proxy::Socks5Service()->Start();
  RegisterService(p2p::P2PService());  // InitP2PService: the rendezvous server and the client slots
  (void)p2p::P2PService()->Start();
  RegisterService(brServer::Instance());
  asio::post(base::BlockingPool(), brServer::InitBrServer);  // task: the relay directory and its expiry loop
  // Last: the sync-task engine (an unreadable task file ends the process).
  fileProcess::LoadPrivToken();
  RegisterService(fileSync::SyncService());
  fileSync::TestSingleFileSync();
  // The older node engine starts no pair: a pair runs once add-node registers it.
  RegisterService(fileSync::NodeSyncService());
}

}  // namespace nvInit
