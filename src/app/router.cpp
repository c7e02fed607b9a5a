// The console's route table: every route of every subsystem bound to its
// handler. Each feature adds its own lines, grouped by subsystem. Handlers
// check the session themselves.
#include "app/router.h"
#include "base/http/router.h"
#include "console/controllers/console.h"
#include "console/controllers/session.h"
#include "console/controllers/localFile.h"
#include "console/controllers/setting.h"
#include "console/controllers/upgrade.h"
#include "console/controllers/user.h"
#include "console/web/web.h"
#include "filemgr/controllers/download.h"
#include "filemgr/controllers/file.h"
#include "filemgr/controllers/fileChange.h"
#include "filemgr/controllers/fileUpload.h"
#include "filemgr/controllers/office.h"
#include "filemgr/controllers/open.h"
#include "relay/controllers/brServer.h"

namespace routers {

void InitRouter(nv::base::http::Router& r) {
  using namespace controllers;

  // Web console.
  r.Get("login", LoginGet);
  r.Post("login", LoginPost);
  r.Get("/", HomeGet);
  r.Get("get-sysInfo", GetSysInfo);
  r.Get("about", AboutGet);
  r.Get("restart-proccess", RestartProcess);
  r.Get("logout", ExitGet);
  r.Get("logout/api", ExitApiGet);
  r.Get("user-logout", ExitGet);
  r.Get("common-oper", CommonOperGet);
  r.Get("example", ExampleGet);
  r.Get("log", UserLog);
  r.Get("setting/*t", SettingGet);
  r.Post("update-web-protocol", UpdateWebProtocol);
  r.Get("get-currentuser/api", CurrentUserGet);
  r.Post("add-userinfo", AddUserInfo);
  r.Delete("delete-userinfo", DeleteUserInfo);
  r.Post("update-userinfo", UpdateUserInfo);
  r.Get("user/*t", UserList);
  r.Get("get-user", GetUser);
  r.Post("update-superUser", UpdateSuperAdminUser);
  r.Post("close-fileservice", CloseFileService);
  r.Post("open-fileservice", OpenFileService);
  r.Post("update-tmpStorage", UpdateTmpStorage);
  r.Get("get-norvaneFile", GetNorvaneFile);
  r.Get("unzip-norvaneFile", UnZipNorvaneFile);
  r.Get("upgrade-norvaneFile", UpgradeNorvaneFile);
  r.Get("check-version", CheckVersion);
  r.Get("get-version", GetVersion);
  r.Post("update-logConfig", UpdateLogConfig);
  r.Post("update-portConfig", UpdatePortConfig);

  // File manager.
  r.Get("file-management/*t", FileManagementGet);
  r.Get("find-files/*t", ShowFindFilesManagement);
  r.Get("download-file/*t", DownloadFileGet);
  r.Get("download-folder", DownloadFolderGet);
  r.Post("gzip-folder", GzipFolderPost);
  r.Get("open-file/*p", OpenFileGet);
  r.Get("get-thumbnail/*p", GetThumbnail);
  r.Get("open-text/*t", OpenText);
  r.Post("save-text", SaveText);
  r.Post("upload-file", FileuploaFilePost);
  r.Post("upload-folder", FileuploaFolderPost);
  r.Post("folder-exist", FolderExist);
  r.Post("file-exist", FileExistPost);
  r.Post("muti-file-exist", MutiFileExist);
  r.Post("save-file", SaveFile);
  r.Get("import-file", ImportFileGet);
  r.Post("create-folder", CreateFolder);
  r.Post("create-file", CreateFile);
  r.Post("move-object", MoveObject);
  r.Delete("delete-object", DeleteObject);
  r.Post("rename-object", RenameObject);
  r.Get("localFile", GetLocalFile);
  r.Post("start-localFile", StartLocalFileService);
  r.Post("stop-localFile", StopLocalFileService);
  r.Post("update-localFileUser", UpdateUserLocalFile);
  r.Post("stop-localFileUser", StopUserLocalFile);

  // Relay directory.
  r.Get("server", GetServerHome);
  r.Post("update-brServerService", UpdateBrServerService);
  r.Post("stop-brServerService", StopBrServerService);
}

}  // namespace routers
