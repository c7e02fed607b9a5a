// The owners' side of share links: list, create, change, delete, and the
// base address the links are handed out under.
#include "share/controllers/shareLink.h"

#include <cctype>
#include <charconv>
#include <ctime>
#include <optional>
#include <utility>

#include "base/core/text.h"
#include "console/controllers/reply.h"
#include "console/controllers/session.h"
#include "core/header/config.h"
#include "core/nvlog/nvlog.h"
#include "core/userLog/log.h"
#include "core/utils/utils.h"
#include "filemgr/oper/filePermission.h"
#include "share/controllers/common.h"
#include "share/file/shareLink.h"

namespace controllers {

using namespace share_detail;

namespace {

constexpr std::string_view kSwitchOff = "未开启文件管理服务";
constexpr int64_t kMaxValidDays = 3600;
constexpr int64_t kMaxEdit = 10;

// A URL as far as the base address needs it: scheme and host (with port).
struct UrlParts {
  std::string scheme;
  std::string host;
};

// Parses `raw` as a URL; `requestUri` also demands an absolute URL or an
// absolute path (a request's target). Fails with the parser's text.
base::Result<UrlParts> ParseUrl(std::string_view raw, bool requestUri) {
  auto fail = [&](std::string_view why) {
    return base::Status::Fail(fmt::format("parse \"{}\": {}", raw, why));
  };
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  std::string_view rest = raw;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  UrlParts u;
  size_t i = 0;
  while (i < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[i])) || rest[i] == '+' ||
                             rest[i] == '-' || rest[i] == '.'))
    ++i;
  if (i < rest.size() && rest[i] == ':') {
    if (i == 0) return fail("missing protocol scheme");
    if (std::isalpha(static_cast<unsigned char>(rest[0]))) {
      u.scheme = std::string(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (requestUri && u.scheme.empty() && (rest.empty() || rest[0] != '/')) return fail("invalid URI for request");
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t end = rest.find('/');
    std::string_view auth = rest.substr(0, end);
    if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
    if (size_t colon = auth.rfind(':'); colon != std::string_view::npos && auth.find(']', colon) == std::string_view::npos) {
      for (char c : auth.substr(colon + 1))
        if (!std::isdigit(static_cast<unsigned char>(c)))
          return fail(fmt::format("invalid port \"{}\" after host", auth.substr(colon)));
    }
    for (char c : auth)
      if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '\\' || c == '^' || c == '`' || c == '{' ||
          c == '|' || c == '}')
        return fail(fmt::format("invalid character \"{}\" in host name", c));
    u.host = std::string(auth);
  } else if (u.scheme.empty() && !rest.empty() && rest[0] != '/') {
    if (size_t colon = rest.find(':'); colon != std::string_view::npos && colon < rest.find('/'))
      return fail("first path segment in URL cannot contain colon");
  }
  return u;
}

// A decimal integer with an optional sign, the whole text.
std::optional<int64_t> ParseInt(const std::string& s) {
  std::string_view v = s;
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return neg ? -n : n;
}

std::string BaseAddress(http::Request& req) {
  std::string url;
  int64_t port;
  {
    std::lock_guard lock(header::gConfigLock);
    url = header::TotalData.BasicData.ShareLinkUrl;
    port = header::TotalData.BasicData.WebPort;
  }
  if (url.empty()) {
    base::Result<UrlParts> ref = ParseUrl(req.Header("Referer"), false);
    if (ref.ok()) {
      url = header::gCurWebProtocol + "://" + ref->host;
    } else {
      nvlog::Error("{}", ref.status().text);
      url = header::gCurWebProtocol + "://127.0.0.1:" + std::to_string(port);
    }
  }
  return url.size() >= 10 ? url : std::string();
}

}  // namespace

void ShareLinkGet(http::Request& req, http::Response& res) {
  Session s = GetSession(req);
  if (!oper::GetFileSwitchStatus(s.username)) {
    userLog::SendUserLog(2, s.username, "get share link failed, user file switch or globel file switch is off");
    return SendJsonReply(res, 1001, kSwitchOff);
  }
  const bool admin = IsAdmin(s.username);
  const int64_t now = static_cast<int64_t>(time(nullptr));
  json rows = json::array();
  for (const file::LinkFileList& l : file::GetLink(s.username, admin)) {
    json r = json::object();
    const std::string name = LastElement(l.Path);
    const int64_t attr = SizeOf(InOwnerRoot(l.Name, l.Path));
    r["NO"] = l.NO;
    r["FileName"] = name;
    r["UserName"] = l.Name;
    r["Path"] = l.Path;
    r["Password"] = l.Password;
    r["RealSize"] = attr;
    r["Size"] = attr == -1 ? std::string("DELETE") : l.IsDir ? std::string("NA") : utils::FormatInterFileSize(attr);
    const int64_t deadline = l.UpdateTime + l.ExpireTime * 86400;
    r["DeadTime"] = l.ExpireTime == 0 ? std::string("长期")
                    : deadline > now  ? nv::base::LocalTimeText(deadline, nv::base::kDateTimeFormat)
                                      : std::string("已过期");
    r["UpdateTime"] = nv::base::LocalTimeText(l.UpdateTime, nv::base::kDateTimeFormat);
    // What visitors may do: an owner who may not write has no editing link,
    // whatever level was stored before (the page then sends no level it
    // would refuse).
    r["Edit"] = l.Edit != 0 && l.IsDir && oper::CheckUserFilePermission(l.Name, "none");
    r["ValidTime"] = l.ExpireTime;
    r["Count"] = l.Count;
    r["IsEdit"] = false;
    r["IsDir"] = l.IsDir;
    r["TargetName"] = l.TargetName.empty() ? std::string("任何人") : l.TargetName;
    SetTypeFlags(r, name, l.IsDir);
    r["IsContain"] = Contains(s.root, l.Path);
    rows.push_back(std::move(r));
  }
  userLog::SendUserLog(0, s.username, "get share link success");
  json data = json::object();
  data["isLogin"] = true;
  data["isAdmin"] = admin;
  data["flagVersion"] = header::gFlagVersion.load();
  data["loginUsername"] = s.username;
  data["path"] = req.Query("path");
  data["shareLinkUrl"] = BaseAddress(req);
  data["isMobile"] = IsMobile(req.Header("User-Agent"));
  data["shareLinkFlag"] = true;
  data["count"] = rows.size();
  data["data"] = std::move(rows);
  if (IsApi(req)) return JsonReply(res, data);
  RenderPage(req, res, "shareLink.html", data);
}

void AddShareLinkPost(http::Request&, http::Response& res, const FileCall& call) {
  const Session& s = call.session;
  // The one resolved path is tested, examined and stored (its Windows form).
  const nv::platform::RootPath& at = *call.path;
  if (at.text().empty()) {
    userLog::SendUserLog(2, s.username, "add share link failed, path is null");
    return SendJsonReply(res, 1, "path is null");
  }
  const int64_t attr = SizeOf(at);
  if (attr == -1) {
    userLog::SendUserLog(2, s.username, "add share link failed, path({}) unexist", at.text());
    return SendJsonReply(res, 1, at.text() + " unexist");
  }
  base::Status st = file::AddLink(s.username, at.win(), "", attr, 0, 0, attr == 0);
  ReplyChange(res, s.username, "add share link(" + at.win() + ")", st);
}

void UpdateShareLinkPost(http::Request& req, http::Response& res) {
  Session s = GetSession(req);
  if (!oper::GetFileSwitchStatus(s.username)) {
    userLog::SendUserLog(2, s.username, "update share link failed, user file switch or globel file switch is off");
    return SendJsonReply(res, 1001, kSwitchOff);
  }
  const std::string id = req.PostForm("id"), name = req.PostForm("name");
  if (id.size() != 15) {
    userLog::SendUserLog(2, s.username, "update share link failed, id({}) error", id);
    return SendJsonReply(res, 1, "id error");
  }
  if (!IsAdmin(s.username) && s.username != name) {
    userLog::SendUserLog(2, s.username, "update share link({}) failed, insufficient permissions", id);
    return SendJsonReply(res, 1, "权限不足");
  }
  std::optional<int64_t> days = ParseInt(req.PostForm("validTime"));
  if (!days || *days < 0 || *days > kMaxValidDays) {
    userLog::SendUserLog(2, s.username, "update share link({}) failed, expireTime({}) error", id, days.value_or(0));
    return SendJsonReply(res, 1, "有效期不是数字(0-3600)");
  }
  std::optional<int64_t> edit = ParseInt(req.PostForm("edit"));
  if (!edit || *edit < 0 || *edit > kMaxEdit) {
    userLog::SendUserLog(2, s.username, "update share link({}) failed, edit({}) error", id, edit.value_or(0));
    return SendJsonReply(res, 1, "edit error");
  }
  // A link gives visitors no more than its owner may do: the link of an
  // owner who may not change files is never made editing.
  if (*edit != 0 && !oper::CheckUserFilePermission(name, "none")) {
    userLog::SendUserLog(2, s.username, "update share link({}) failed, owner({}) is readonly", id, name);
    return SendJsonReply(res, 1, "权限为只读，分享链接不能开启编辑");
  }
  base::Status st = file::UpdateLinkAttribute(id, name, req.PostForm("password"), *days, *edit);
  ReplyChange(res, s.username, "update share link(" + id + ")", st);
}

void DeleteShareLinkPost(http::Request& req, http::Response& res) {
  Session s = GetSession(req);
  if (!oper::GetFileSwitchStatus(s.username)) {
    userLog::SendUserLog(2, s.username, "delete share link failed, user file switch or globel file switch is off");
    return SendJsonReply(res, 1001, kSwitchOff);
  }
  const std::string id = req.PostForm("id"), name = req.PostForm("name");
  if (id.size() != 15) return SendJsonReply(res, 1, "id error");
  if (!IsAdmin(s.username) && s.username != name) return SendJsonReply(res, 1007, "权限不足");
  base::Status st = file::DeleteLink(id, name);
  ReplyChange(res, s.username, "delete share link(" + id + ")", st);
}

void UpdateShareLinkUrlPost(http::Request& req, http::Response& res) {
  Session s = GetSession(req);
  const std::string raw = req.PostForm("shareLinkUrl");
  std::string value;
  if (!raw.empty()) {
    base::Result<UrlParts> u = ParseUrl(raw, true);
    if (!u.ok()) {
      userLog::SendUserLog(2, s.username, "update share url({}) failed({})", raw, u.status().text);
      return SendJsonReply(res, 1, u.status().text);
    }
    value = u->scheme + "://" + u->host;
  }
  std::optional<std::string> old;
  {
    std::lock_guard lock(header::gConfigLock);
    if (header::TotalData.BasicData.ShareLinkUrl != value) {
      old = std::exchange(header::TotalData.BasicData.ShareLinkUrl, value);
    }
  }
  if (old) {
    base::Status st = header::SaveConfigOrUndo([&] { header::TotalData.BasicData.ShareLinkUrl = *old; });
    if (!st) {
      userLog::SendUserLog(2, s.username, "update share url({}) failed({})", raw, st.text);
      return SendJsonReply(res, 1, st.text);
    }
  }
  userLog::SendUserLog(1, s.username, "update share url({}) success", value);
  SendJsonReply(res, 0, "success");
}

}  // namespace controllers
