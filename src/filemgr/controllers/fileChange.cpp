#include "filemgr/controllers/fileChange.h"

#include "console/controllers/session.h"
#include "core/userLog/log.h"
#include "filemgr/controllers/fileUpload.h"
#include "filemgr/oper/change.h"
#include "filemgr/oper/filePermission.h"
#include "platform/root.h"

namespace controllers {
namespace {

struct CreateKind {
  WriteAccessTexts access;
  std::string_view outsideRoot;  // (path, root)
  std::string_view success;      // (path)
  std::string_view failure;      // (path, the operation's text)
  base::Status (*op)(const nv::platform::RootPath&);
};

void Create(http::Request& req, http::Response& res, const CreateKind& kind) {
  std::optional<WriteCaller> caller = CheckWriteAccess(req, res, kind.access);
  if (!caller) return;
  std::string path = req.PostForm("path");
  std::optional<nv::platform::RootPath> inRoot = nv::platform::Root(caller->root).Resolve(path);
  if (!inRoot) {
    userLog::SendUserLog(2, caller->user, fmt::runtime(kind.outsideRoot), path, caller->root);
    return ReplyOutsideRoot(res, caller->root);
  }
  base::Status st = kind.op(*inRoot);
  if (st.ok()) {
    userLog::SendUserLog(1, caller->user, fmt::runtime(kind.success), inRoot->text());
  } else {
    userLog::SendUserLog(2, caller->user, fmt::runtime(kind.failure), inRoot->text(), st.text);
  }
  ReplyCode(res, st.code, st.text);
}

const CreateKind kCreateFolder{
    .access = {"create folder error, user is readonly", "创建失败，没有登陆", "create folder error, not found share ID:{}",
               "create folder error, file switch is off", "create folder error, share ID:{} expire",
               "create folder password error, share ID:{}"},
    .outsideRoot = "create folder  failed, path permissions error({}, {})",
    .success = "create folder({}) success",
    .failure = "create folder({}) failed({})",
    .op = oper::CreateFolder,
};

const CreateKind kCreateFile{
    .access = {"ceate file error, user is readonly", "创建失败，没有登陆", "create file error, not found share ID:{}",
               "create file error, file switch is off", "create file error, share ID:{} expire",
               "create file password error, share ID:{}"},
    .outsideRoot = "create file  failed, path permissions error({}, {})",
    .success = "create file({}) success",
    .failure = "create file({}) failed({})",
    .op = oper::CreateFile,
};

}  // namespace

void CreateFolder(http::Request& req, http::Response& res) { Create(req, res, kCreateFolder); }

void CreateFile(http::Request& req, http::Response& res) { Create(req, res, kCreateFile); }

void DeleteObject(http::Request& req, http::Response& res) {
  Session s = GetSession(req);
  if (!oper::GetFileSwitchStatus(s.username)) {
    userLog::SendUserLog(2, s.username, "delete  error, file switch is off");
    return ReplyCode(res, 1001, "未开启文件管理服务");
  }
  std::string path = req.Query("path");
  // The link itself is what goes: a link inside the root may be removed even
  // when it points outside.
  const nv::platform::Root root(s.root);
  std::optional<nv::platform::RootPath> decoded = root.Resolve(path);
  if (!decoded) {
    userLog::SendUserLog(2, s.username, "delete  failed, path permissions error({}, {})", path, s.root);
    return ReplyOutsideRoot(res, s.root);
  }
  if (!oper::CheckUserFilePermission(s.username, "delete")) {
    userLog::SendUserLog(2, s.username, "delete  error, permission denied!");
    return ReplyCode(res, 1005, "删除失败(权限不足)");
  }
  base::Status st = oper::DeleteObject(*decoded, root);
  if (st.ok()) {
    userLog::SendUserLog(1, s.username, "delete {} success", decoded->text());
  } else {
    userLog::SendUserLog(2, s.username, "delete {} failed({})", decoded->text(), st.text);
  }
  ReplyCode(res, st.code, st.text);
}

void RenameObject(http::Request& req, http::Response& res) {
  Session s = GetSession(req);
  if (!oper::GetFileSwitchStatus(s.username)) {
    userLog::SendUserLog(2, s.username, "rename  error, file switch is off");
    return ReplyCode(res, 1001, "未开启文件管理服务");
  }
  std::string path = req.PostForm("path");
  std::string name = req.PostForm("rename");
  const nv::platform::Root root(s.root);
  std::optional<nv::platform::RootPath> decoded = root.Resolve(path);
  if (!decoded) {
    userLog::SendUserLog(2, s.username, "rename  failed, path permissions error({}, {})", path, s.root);
    return ReplyOutsideRoot(res, s.root);
  }
  // The new name is decoded on its own, once, and joined to the folder of
  // the path already decoded.
  std::optional<std::string> decodedName = nv::platform::DecodePathText(name);
  std::string renamed = oper::ParentPath(decoded->text()) + "/" + decodedName.value_or("");
  std::optional<nv::platform::RootPath> target = decodedName ? root.ResolveDecoded(renamed) : std::nullopt;
  if (!target) {
    userLog::SendUserLog(2, s.username, "rename  failed, path permissions error({}, {})", renamed, s.root);
    return ReplyOutsideRoot(res, s.root);
  }
  if (!oper::CheckUserFilePermission(s.username, "none")) {
    userLog::SendUserLog(2, s.username, "rename  error, user is readonly");
    return ReplyCode(res, 1005, "权限为只读");
  }
  base::Status st = oper::RenameObject(*decoded, *target);
  if (st.ok()) {
    userLog::SendUserLog(1, s.username, "rename ({}->{}) success", decoded->text(), name);
  } else {
    userLog::SendUserLog(2, s.username, "rename ({}->{}) failed({})", decoded->text(), name, st.text);
  }
  ReplyCode(res, st.code, st.text);
}

void MoveObject(http::Request& req, http::Response& res) {
  Session s = GetSession(req);
  if (!oper::GetFileSwitchStatus(s.username)) {
    userLog::SendUserLog(2, s.username, "move  error, file switch is off");
    return ReplyCode(res, 1001, "未开启文件管理服务");
  }
  std::string folder = req.PostForm("path");
  std::string destPath = req.PostForm("destPath");
  const nv::platform::Root root(s.root);
  auto refuse = [&](const std::string& refused) {
    userLog::SendUserLog(2, s.username, "move  failed, path permissions error({}, {})", refused, s.root);
    ReplyOutsideRoot(res, s.root);
  };
  std::optional<nv::platform::RootPath> source = root.Resolve(folder);
  if (!source) return refuse(folder);
  std::string destFolder = folder + "/" + destPath;
  std::optional<nv::platform::RootPath> dest = root.Resolve(destFolder);
  if (!dest) return refuse(destFolder);
  if (!oper::CheckUserFilePermission(s.username, "none")) {
    userLog::SendUserLog(2, s.username, "move  error, user is readonly");
    return ReplyCode(res, 1005, "权限为只读");
  }
  std::string name = req.PostForm("name");
  std::string sourceObject = folder + "/" + name;
  std::string destObject = destFolder + "/" + name;
  std::optional<nv::platform::RootPath> from = root.Resolve(sourceObject);
  if (!from) return refuse(sourceObject);
  std::optional<nv::platform::RootPath> to = root.Resolve(destObject);
  if (!to) return refuse(destObject);
  base::Status st = oper::MoveObject(*source, *from, *to);
  if (st.ok()) {
    userLog::SendUserLog(1, s.username, "move ({}->{}) success", folder, destFolder);
  } else {
    userLog::SendUserLog(2, s.username, "move ({}->{}) failed({})", folder, destFolder, st.text);
  }
  ReplyCode(res, st.code, st.text);
}

}  // namespace controllers
