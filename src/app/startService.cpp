// The service start-up: every long-running service registered once, in the
// start-up order, with the rule by which the start-up starts it
// (nvInit::BootRule); then one pass over the registry starts them
// (nvInit::StartServices). Each service decides by its own switch in the
// configuration whether it really runs.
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
#include "sync/fileSync/nodeSync.h"
#include "sync/fileSync/singleFileSync.h"
#include "tunnel/client/client.h"
#include "tunnel/nvs/nvs.h"

namespace nvInit {

namespace {

// A service the start-up starts as it is: its Start reads its own switch.
BootRule Starts() {
  BootRule rule;
  rule.boot = true;
  return rule;
}

}  // namespace

void RegisterServices() {
  RegisterService(std::make_shared<TaskService>("cleaner", cleartmpStorage), Starts());  // the temporary-storage cleaner
  BootRule userLog = Starts();
  userLog.prepare = [] {
    ClearUpgradeCacheFile();  // what an online upgrade left behind
    file::LoadLink();         // the share links, then the favourites
    file::LoadCollect();
    userLog::LoadUserLogDB();  // the user-action log, then its retention loop
  };
  RegisterService(std::make_shared<TaskService>("userLog", userLog::RetentionLoop), std::move(userLog));
  // The tunnel client's sessions start one by one once a relay server is
  // chosen; its service only has to run.
  RegisterService(std::make_shared<client::NvcService>(), Starts());
  RegisterService(dav::WebdavService(), dav::WebdavBootRule());  // in the background, when switched on
  dataServer::RegisterDataCenter();  // the directory client's four tasks (they start the mappings)
  RegisterService(std::make_shared<nvs::NvsService>(), Starts());  // the tunnel server, when switched on
  RegisterService(proxy::HttpProxyService(), Starts());            // the HTTP proxy (binds at once)
  RegisterService(proxy::Socks5Service(), Starts());
  RegisterService(p2p::P2PServerService(), Starts());  // the rendezvous server, then the client slots
  RegisterService(p2p::P2PService(), Starts());
  RegisterService(brServer::ExpiryService(), Starts());  // the directory's expiry loop, always on
  RegisterService(brServer::Instance(), brServer::BrServerBootRule());  // in the background, when switched on
  // Last: the sync-task engine (an unreadable task file ends the process).
  RegisterService(fileSync::SyncService(), fileSync::SyncBootRule());
  // The older node engine starts no pair: a pair runs once add-node registers it.
  RegisterService(fileSync::NodeSyncService(), Starts());
}

void StartService() {
  RegisterServices();
  StartServices();
}

}  // namespace nvInit
