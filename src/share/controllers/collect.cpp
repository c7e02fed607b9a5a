/*
 * Lists, adds, removes and pins favourites, and holds small path helpers, one of which the
 * share-link handlers use too. The list, delete and pin handlers read the session and check the
 * file switch themselves, while the add handler gets a FileCall with session and path already
 * filled in. A listing examines each favourite anew through its owner's current root, so its state
 * is not taken from the store. Each store change ends in ReplyChange, which both logs and answers,
 * so a handler sends nothing else on that path.
 */
#include <ctime>

#include "base/core/text.h"
#include "console/controllers/reply.h"
#include "console/controllers/session.h"
#include "core/header/config.h"
#include "core/userLog/log.h"
#include "core/utils/utils.h"
#include "console/oper/auth.h"
#include "filemgr/oper/filePermission.h"
#include "share/controllers/common.h"
#include "share/controllers/shareLink.h"
#include "share/file/collect.h"

namespace controllers {

namespace share_detail {

std::string LastElement(std::string_view path) {
  path = nv::base::TrimTrailingSlashes(path, nv::base::SlashTrim::kKeepRoot);
  size_t slash = path.rfind('/');
  // "/a/b/" is trimmed to "/a/b", its last slash is at 2, and "b" is returned. A name without a
  // slash comes back whole, and "/" gives "".
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string OwnerRoot(const std::string& owner) {
  if (IsAdmin(owner)) return "/";
  return oper::GetRootDir(owner);
}

std::optional<nv::platform::RootPath> InOwnerRoot(const std::string& owner, std::string_view stored) {
  std::optional<nv::platform::RootPath> p = nv::platform::Root(OwnerRoot(owner)).ResolveDecoded(stored);
  // A path can resolve and still name no file or folder. Turning that into nullopt here leaves
  // callers a single test.
  if (!p || !p->IsPath()) return std::nullopt;
  return p;
}

int64_t SizeOf(const std::optional<nv::platform::RootPath>& p) {
  struct stat st {};
  // The order matters: the optional is tested before it is dereferenced, and Stat runs only on a
  // real path.
  if (!p || !p->IsPath() || p->Stat(&st) != 0) return -1;
  return S_ISDIR(st.st_mode) ? 0 : static_cast<int64_t>(st.st_size);
}

bool Contains(std::string_view viewerRoot, std::string_view stored) {
  return nv::platform::Root(viewerRoot).ResolveDecoded(stored).has_value();
}

void SetTypeFlags(nv::base::json& row, std::string_view name, bool isDir) {
  static const char* kFlags[] = {"IsPic", "IsWord", "IsExcel", "IsPpt", "IsPdf",
                                 "IsTxt", "IsRar",  "IsVideo", "IsMusic"};
  // 9 is one past the last index of kFlags, so a folder matches no flag.
  const int64_t type = isDir ? 9 : utils::GetFileType(name);
  // The type is used as an index into kFlags: 4 sets IsPdf and clears the other eight. The order
  // of the names must therefore stay in step with the numbers GetFileType returns.
  for (int64_t i = 0; i < 9; ++i) row[kFlags[i]] = i == type;
}

void ReplyChange(http::Response& res, std::string_view user, std::string_view what, const base::Status& st) {
  if (st.code == 0) {
    userLog::SendUserLog(1, user, "{} success", what);
  } else {
    userLog::SendUserLog(2, user, "{} failed({})", what, st.text);
  }
  SendJsonReply(res, st.code, st.text);
}

}  // namespace share_detail

using namespace share_detail;

namespace {

constexpr std::string_view kSwitchOff = "未开启文件管理服务";

}  // namespace

void CollectGet(http::Request& req, http::Response& res) {
  Session s = GetSession(req);
  if (!oper::GetFileSwitchStatus(s.username)) {
    userLog::SendUserLog(2, s.username, "get collect file failed, user file switch or globel file switch is off");
    return SendJsonReply(res, 1001, kSwitchOff);
  }
  const bool admin = IsAdmin(s.username);
  json rows = json::array();
  for (const file::CollectFileList& c : file::GetCollect(s.username, admin)) {
    json r = json::object();
    const std::string name = LastElement(c.Path);
    // Resolved in the root of the row's owner, not the viewer's, since the two can differ. The
    // viewer's root matters only for IsContain below.
    const int64_t attr = SizeOf(InOwnerRoot(c.Name, c.Path));
    r["Path"] = c.Path;
    r["FileName"] = name;
    r["Name"] = c.Name;
    r["RealSize"] = c.Size;
    // The -1 test comes first, so a folder that is gone shows DELETE rather than NA. A path that
    // now lies outside its owner's root shows DELETE as well. RealSize keeps the stored size,
    // while Size shows the present one.
    r["Size"] = attr == -1 ? std::string("DELETE") : c.IsDir ? std::string("NA") : utils::FormatInterFileSize(attr);
    r["UpdateTime"] = nv::base::LocalTimeText(c.UpdateTime, nv::base::kDateTimeFormat);
    r["IsDir"] = c.IsDir;
    r["IsTop"] = c.IsTop;
    SetTypeFlags(r, name, c.IsDir);
    r["IsContain"] = Contains(s.root, c.Path);
    rows.push_back(std::move(r));
  }
  userLog::SendUserLog(0, s.username, "get collect file success");
  json data = json::object();
  data["flagVersion"] = header::gFlagVersion.load();
  data["path"] = req.Query("path");
  data["isAdmin"] = admin;
  // Must be read before the next line moves the rows away.
  data["count"] = rows.size();
  data["data"] = std::move(rows);
  data["isMobile"] = IsMobile(req.Header("User-Agent"));
  data["collectFlag"] = true;
  data["isLogin"] = true;
  data["loginUsername"] = s.username;
  if (IsApi(req)) return JsonReply(res, data);
  RenderPage(req, res, "collect.html", data);
}

void AddCollectPost(http::Request&, http::Response& res, const FileCall& call) {
  const Session& s = call.session;
  // The one resolved path is tested, examined and stored (its Windows form).
  const nv::platform::RootPath& at = *call.path;
  // The caller must have set call.path, as it is dereferenced unchecked. An empty path text counts
  // as not existing and is never examined.
  const int64_t attr = at.text().empty() ? -1 : SizeOf(at);
  if (attr == -1) return SendJsonReply(res, 1, at.text() + "unexist");
  base::Status st = file::AddCollect(at.win(), s.username, attr, static_cast<int64_t>(time(nullptr)), attr == 0);
  ReplyChange(res, s.username, "add collect file(" + at.win() + ")", st);
}

void DeleteCollectPost(http::Request& req, http::Response& res) {
  Session s = GetSession(req);
  if (!oper::GetFileSwitchStatus(s.username)) {
    userLog::SendUserLog(2, s.username, "delete collect file failed, user file switch or globel file switch is off");
    return SendJsonReply(res, 1001, kSwitchOff);
  }
  const std::string path = req.PostForm("path"), name = req.PostForm("name");
  // The owner's name comes from the form, so it is compared with the session: an ordinary user
  // reaches only their own favourites, an administrator those of any name.
  if (!IsAdmin(s.username) && s.username != name) {
    userLog::SendUserLog(2, s.username, "delete collect file({}), insufficient permissions", path);
    return SendJsonReply(res, 1007, "权限不足");
  }
  base::Status st = file::DeleteCollect(path, name);
  ReplyChange(res, s.username, "delete collect file(" + path + ")", st);
}

void UpdateCollectPost(http::Request& req, http::Response& res) {
  Session s = GetSession(req);
  if (!oper::GetFileSwitchStatus(s.username)) {
    userLog::SendUserLog(2, s.username, "update collect file failed, user file switch or globel file switch is off");
    return SendJsonReply(res, 1001, kSwitchOff);
  }
  const std::string path = req.PostForm("path"), name = req.PostForm("name");
  if (!IsAdmin(s.username) && s.username != name) {
    userLog::SendUserLog(2, s.username, "update collect file({}), insufficient permissions", path);
    return SendJsonReply(res, 1007, "权限不足");
  }
  // Only the exact value "on" pins the favourite; any other value unpins it.
  base::Status st = file::UpdateCollectTop(path, name, req.PostForm("top") == "on");
  ReplyChange(res, s.username, "update collect file(" + path + ")", st);
}

}  // namespace controllers
