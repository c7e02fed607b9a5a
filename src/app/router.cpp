// The console's route table: every route of every subsystem bound to its
// handler with the access it requires (console/controllers/access.h) and,
// for a route that acts on files, its file step: the handler then receives
// the resolved path. The last column says where a handler runs (Runs): the
// routes marked kInline or kInlineApi read or change only what is held in
// memory and answer on the connection's thread; every other one runs on the
// handler pool. Each feature adds its own lines, grouped by subsystem.
#include "app/router.h"

#include <memory>

#include "base/http/router.h"
#include "base/io/admission.h"
#include "base/outbound/http_client.h"
#include "console/controllers/access.h"
#include "console/controllers/console.h"
#include "console/controllers/session.h"
#include "console/controllers/localFile.h"
#include "console/controllers/setting.h"
#include "console/controllers/upgrade.h"
#include "console/controllers/user.h"
#include "console/web/web.h"
#include "davserver/controllers/webdav.h"
#include "filemgr/controllers/download.h"
#include "filemgr/controllers/file.h"
#include "filemgr/controllers/fileChange.h"
#include "filemgr/controllers/fileRoute.h"
#include "filemgr/controllers/fileService.h"
#include "filemgr/controllers/fileUpload.h"
#include "filemgr/controllers/office.h"
#include "filemgr/controllers/open.h"
#include "p2p/controllers/p2p.h"
#include "proxy/controllers/proxy.h"
#include "relay/controllers/brServer.h"
#include "relay/controllers/server.h"
#include "share/controllers/shareLink.h"
#include "tunnel/controllers/mapping.h"
#include "sync/controllers/fileApi.h"
#include "sync/controllers/fileSync.h"
#include "sync/controllers/nodeMgmt.h"
#include "sync/controllers/nodeSync.h"

namespace routers {

namespace {

// Whom a request's outbound calls count against: the logged-in account, else
// the client as admission counts it (an IPv6 one by its /64). The administrator's upgrade download always has a place.
nv::base::Requester RequesterOf(nv::base::http::Request& req) {
  controllers::Session s = controllers::GetSession(req);
  if (s.isLogin) return {"user:" + s.username};
  return {"addr:" + nv::base::ClientKeyText(req.peer().address())};
}
nv::base::Requester UpgradeRequester(nv::base::http::Request& req) {
  nv::base::Requester who = RequesterOf(req);
  who.reserved = true;
  return who;
}

// A route whose handler calls outside services (the relay directory, the
// version or download server): it runs on the control executor once it has
// a place there, so that a silent peer holds none of the handler threads and
// no account takes every place.
nv::base::http::Handler Outbound(nv::base::http::Handler h) {
  return nv::base::http::OnOutbound(false, RequesterOf, std::move(h));
}
// The same for a transfer of a file (the bulk executor).
nv::base::http::Handler Transfer(nv::base::http::RequesterOf who, nv::base::http::Handler h) {
  return nv::base::http::OnOutbound(true, std::move(who), std::move(h));
}
}  // namespace

void InitRouter(nv::base::http::Router& router) {
  using namespace controllers;
  Routes r(router);
  SetFileStep(FileRouteStep);
  SetFileManagerPage(FileManagementPage);

  // Web console.
  r.Get("login", Public(), LoginGet);
  r.Post("login", Public(), LoginPost);
  r.Get("/", Admin(), HomeGet);  // the login page, else the administrators' home or the file manager
  r.Get("get-sysInfo", LoginJson("no login"), GetSysInfo, kInline);
  r.Get("about", Public(), AboutGet);
  r.Get("restart-proccess", ChangesState(LoginJson("not login")), RestartProcess);
  r.Get("logout", ChangesState(Public()), ExitGet, kInline);
  r.Get("logout/api", ChangesState(Public()), ExitApiGet, kInline);
  r.Get("user-logout", ChangesState(Public()), ExitGet, kInline);
  r.Get("common-oper", Public(), CommonOperGet);
  r.Get("example", Public(), ExampleGet);
  r.Get("log", Admin(), UserLog);
  r.Get("setting/*t", PageAdmin(), SettingGet);
  r.Post("update-web-protocol", Admin(), UpdateWebProtocol);
  r.Get("get-currentuser/api", LoginJson("not login"), CurrentUserGet, kInline);
  r.Post("add-userinfo", AdminJson("add user({username}) failed(permission denied)"), AddUserInfo);
  r.Delete("delete-userinfo", AdminJson("delete user failed, permission denied"), DeleteUserInfo);
  r.Post("update-userinfo", AdminJson("update user failed, permission denied"), UpdateUserInfo);
  r.Get("user/*t", PageLogin(), UserList, kInlineApi);
  r.Get("get-user", AdminJson(), GetUser, kInline);
  r.Post("update-superUser", AdminJson("update super user failed, permission denied"), UpdateSuperAdminUser);
  r.Post("close-fileservice", Login(), CloseFileService);
  r.Post("open-fileservice", Login(), OpenFileService);
  r.Post("update-tmpStorage", Admin(), UpdateTmpStorage);
  r.Get("get-norvaneFile", ChangesState(AdminApi("未登录", true)), Transfer(UpgradeRequester, GetNorvaneFile));
  r.Get("unzip-norvaneFile", ChangesState(AdminApi("未登录", true)), UnZipNorvaneFile);
  r.Get("upgrade-norvaneFile", ChangesState(AdminApi("未登录", false)), nv::base::http::OnOutbound(false, UpgradeRequester, UpgradeNorvaneFile));
  r.Get("check-version", Public(), CheckVersion, kInline);  // waits on the shared check as a coroutine
  r.Get("get-version", Public(), GetVersion, kInline);
  r.Post("update-logConfig", Admin(), UpdateLogConfig);
  r.Post("update-portConfig", Admin(), UpdatePortConfig);

  // File manager.
  r.Files("GET", "file-management/*t", PageFiles(true), kFileListing, FileManagementGet);
  r.Files("GET", "find-files/*t", PageFiles(true), kFileSearch, ShowFindFilesManagement);
  r.Post("start-fileService", Admin(), StartFileService);
  r.Post("stop-fileService", Admin(), StopFileService);
  r.Post("update-fileSetting", Admin(), Outbound(UpdateFileSetting));
  r.Post("start-loAuthLogin", Admin(), StartLoAuthLogin);
  r.Post("stop-loAuthLogin", Admin(), StopLoAuthLogin);
  r.Files("GET", "download-file/*t", Files(), kDownloadFile, DownloadFileGet);
  r.Files("GET", "download-folder", Files(), kDownloadFolder, DownloadFolderGet);
  r.Files("POST", "gzip-folder", Files(), kGzipFolder, GzipFolderPost);
  r.Files("GET", "open-file/*p", Files(), kOpenFile, OpenFileGet);
  r.Files("GET", "get-thumbnail/*p", Files(), kGetThumbnail, GetThumbnail);
  r.Files("GET", "open-text/*t", PageFiles(), kOpenText, OpenText);
  r.Files("POST", "save-text", Files(), kSaveText, SaveText);
  r.Files("POST", "upload-file", FilesOrEditingVisitor(), kUploadFile, FileuploaFilePost);
  r.Files("POST", "upload-folder", FilesOrEditingVisitor(), kUploadFolder, FileuploaFolderPost);
  r.Files("POST", "folder-exist", FilesJson1000(), kFolderExist, FolderExist);
  r.Files("POST", "file-exist", Files(), kFileExist, FileExistPost);
  r.Files("POST", "muti-file-exist", FilesJson1000(), kMutiFileExist, MutiFileExist);
  r.Post("save-file", OfficeCaller(), Transfer(RequesterOf, SaveFile));
  r.Get("import-file", OfficeCaller(), ImportFileGet);
  r.Files("POST", "create-folder", FilesOrEditingVisitor(), kCreateFolder, CreateFolder);
  r.Files("POST", "create-file", FilesOrEditingVisitor(), kCreateFile, CreateFile);
  r.Files("POST", "move-object", Files(), kMoveObject, MoveObject);
  r.Files("DELETE", "delete-object", Files(), kDeleteObject, DeleteObject);
  r.Files("POST", "rename-object", Files(), kRenameObject, RenameObject);
  r.Get("localFile", Admin(), GetLocalFile);
  r.Post("start-localFile", Admin(), StartLocalFileService);
  r.Post("stop-localFile", Admin(), StopLocalFileService);
  r.Post("update-localFileUser", AdminJson("update user local file failed, permission denied"), UpdateUserLocalFile);
  r.Post("stop-localFileUser", AdminJson("stop user local file failed, permission denied"), StopUserLocalFile);

  // WebDAV server.
  r.Get("webdav", Admin(), GetWebdav);
  r.Get("get-webdav", AdminJson(), GetWebdavInfo);
  r.Post("start-webdav", Admin(), StartWebdav);
  r.Post("stop-webdav", Admin(), StopWebdav);
  r.Post("update-webdavUser", AdminJson("update webdav user failed, permission denied"), UpdateUserWebdav);
  r.Post("stop-webdavUser", AdminJson("stop webdav user failed, permission denied"), StopUserWebdav);

  // Favourites and share links; the visitors' routes admit by the link.
  RegisterShareVisitor();
  r.Get("get-collect/*t", PageFiles(), CollectGet);
  r.Files("POST", "add-collect", Files(), kAddCollect, AddCollectPost);
  r.Post("delete-collect", Files(), DeleteCollectPost);
  r.Post("update-collect", Files(), UpdateCollectPost);
  r.Get("get-shareLink/*t", PageFiles(), ShareLinkGet);
  r.Files("POST", "add-shareLink", Files(), kAddShareLink, AddShareLinkPost);
  r.Post("update-shareLink", Files(), UpdateShareLinkPost);
  r.Post("delete-shareLink", Files(), DeleteShareLinkPost);
  r.Post("update-shareLinkUrl", Admin(), UpdateShareLinkUrlPost);
  r.Post("auth-shareLink", Public(), AuthShareLinkPost);
  r.Files("GET", "share-fileManagement/*p", Public(), kShareFolder, ShareFileManagementGet);
  r.Files("GET", "online-shareFile", Public(), kOnlineShareFile, OnlineShareFileGet);
  r.Files("GET", "download-shareFile", Public(), kDownloadShareFile, DownloadShareFileGet);

  // HTTP and SOCKS5 proxies.
  r.Get("get-proxy/*t", PageAdmin(), ProxyGet, kInlineApi);
  r.Post("update-proxy", AdminNotAdmin(), ProxyUpdate);
  r.Post("start-proxy", AdminNotAdmin(), ProxyStart);
  r.Post("stop-proxy", AdminNotAdmin(), ProxyStop);
  r.Get("get-socks5/*t", PageAdmin(), Socks5Get, kInlineApi);
  r.Post("update-socks5", AdminNotAdmin(), Socks5Update);
  r.Post("start-socks5", AdminNotAdmin(), Socks5Update);
  r.Post("stop-socks5", AdminNotAdmin(), Socks5Stop);

  // Port mappings and the local tunnel server: only administrators change them.
  r.Get("mapping/*t", PageAdmin(), MappingGet, kInlineApi);
  r.Post("mapping", Admin(), MappingPost);
  r.Post("update-mapping", Admin(), MappingUpdate);
  r.Delete("mapping", Admin(), MappingDelete);
  r.Post("restart-mapping", Admin(), MappingRestartPost);
  r.Post("stop-mapping", Admin(), MappingStopPost);
  r.Post("update-local-server", Admin(), Outbound(UpdateLocalServer));
  r.Post("start-nvs", Admin(), Outbound(NVSStart));
  r.Post("stop-nvs", Admin(), Outbound(NVSStop));

  // P2P tunnels.
  r.Get("get-p2pList", Admin(), GetP2PList);
  r.Get("get-p2pNode", Admin(), GetP2PNode);
  r.Get("get-p2pNode/", Admin(), GetP2PNode);  // the settings page opens it with the slash
  r.Post("start-p2pServer", Admin(), controllers::StartP2PServer);
  r.Post("stop-p2pServer", Admin(), controllers::StopP2PServer);
  r.Post("start-p2pClient", Admin(), controllers::StartP2PClient);
  r.Post("stop-p2pClient", Admin(), controllers::StopP2PClient);
  r.Post("update-p2pClient", Admin(), controllers::UpdateP2PClient);
  r.Get("get-p2pMapping", Admin(), GetP2PMapping);
  r.Post("start-p2pConnect", Admin(), StartP2PConnect);
  r.Post("start-p2pListen", Admin(), StartP2PListen);
  r.Post("stop-p2pListen", Admin(), StopP2PListen);
  r.Post("delete-p2pListen", Admin(), DeleteP2PListen);
  r.Post("update-p2pListen", Admin(), UpdateP2PListen);
  r.Post("stop-all-p2pListen", Admin(), StopAllP2PListen);
  r.Post("restart-all-p2pListen", Admin(), RestartAllP2PListen);

  // Relay directory. Selecting a relay starts the mappings through it, so
  // only administrators select; anyone logged in may read the list, whose
  // relay tokens only administrators see.
  SetServerHome(GetServerHome);
  r.Get("server", Admin(), GetServerHome);
  r.Get("get-server", Login(), Outbound(GetServer));
  r.Post("select-server", Admin(), Outbound(controllers::SelectServer));
  r.Post("unselect-server", Admin(), Outbound(controllers::UnSelectServer));
  r.Post("update-brServer", Public(), Outbound(UpdateBrUpdate));  // checks and logs its refusals itself
  r.Post("update-defaultBrServer", Public(), Outbound(UpdateDefaultBrServer));
  r.Post("close-brServer", Admin(), CloseBrServer);
  r.Post("open-brServer", Admin(), OpenBrServer);
  r.Post("open-brServerService", Admin(), OpenBrServer);
  r.Post("update-brServerService", Admin(), UpdateBrServerService);
  r.Post("stop-brServerService", Admin(), StopBrServerService);

  // File synchronisation: sync tasks, the node registry, and the peer file
  // API (admitted by the node's peer token, no session).
  r.Get("file-sync", Admin(), FileSync);
  r.Post("add-file-sync-task", Admin(), AddFileSyncTask);
  r.Post("update-file-sync-task", Admin(), UpdateFileSyncTask);
  r.Delete("delete-file-sync-task", Admin(), DeleteFileSyncTask);
  r.Post("start-file-sync", Admin(), StartFileSyncService);
  r.Post("stop-file-sync", Admin(), StopFileSyncService);
  r.Post("start-global-file-sync", Admin(), StartGlobalFileSync);
  r.Post("stop-global-file-sync", Admin(), StopGlobalFileSync);
  r.Post("update-syncToken", Admin(), UpdateSyncToken);
  r.Get("get-nodeMgmt", Login(), GetNodeMgmt);
  r.Post("add-nodeMgmt", Admin(), AddNodeMgmt);
  r.Post("update-nodeMgmt", Admin(), UpdateNodeMgmt);
  r.Post("delete-nodeMgmt", Admin(), DeleteNodeMgmt);
  r.Post("check-file-token", Public(), CheckFileToken);
  r.Post("file-stat", Public(), FileStat);
  r.Post("read-dir", Public(), ReadDir);
  r.Post("remove-all", Public(), RemoveAll);
  r.Post("mkdir-all", Public(), MkdirAll);
  r.Post("upload-http-file", Public(), UploadPost);

  // The older node engine's pairs and their status page: they name folders
  // and peers of the whole machine, so only administrators see or change them.
  r.Get("file-sync-status", Admin(), FileSyncStatus);
  r.Post("update-service", Admin(), controllers::UpdateService);
  r.Get("get-node", Admin(), GetNode);
  r.Post("add-node", Admin(), AddNode);
  r.Post("update-node", Admin(), UpdateNode);
  r.Delete("delete-node", Admin(), DeleteNode);
}

}  // namespace routers
