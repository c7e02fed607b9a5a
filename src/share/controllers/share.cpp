// The visitors of share links: the link check, the password exchange, the
// folder page, opening and downloading. No console account is needed; every
// user-action entry carries the name "shareUser". A link's stored path is
// resolved once, at each use, in its owner's current root: a link that no
// longer lies inside serves nothing. Every path a visitor names is then
// decoded once and resolved below the shared object, so neither "..", an
// encoded one, a sibling with the same beginning nor a symbolic link leads
// outside it; visitors write only where the link allows editing and its
// owner may write.
#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <set>
#include <vector>

#include "base/io/admission.h"
#include "base/io/dial.h"
#include "base/io/guess_table.h"
#include "console/controllers/access.h"
#include "console/controllers/reply.h"
#include "console/controllers/session.h"
#include "base/io/runtime.h"
#include "core/header/config.h"
#include "core/nvlog/nvlog.h"
#include "core/userLog/log.h"
#include "filemgr/oper/download.h"
#include "filemgr/oper/file.h"
#include "filemgr/oper/filePermission.h"
#include "filemgr/oper/open.h"
#include "share/controllers/common.h"
#include "share/controllers/folderPage.h"
#include "share/controllers/shareLink.h"
#include "share/file/shareLink.h"

namespace controllers {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kVisitor = "shareUser";
constexpr std::string_view kExpired = "分享链接已经到期，请联系管理员";

// ---- IDs whose password was given since the start --------------------------

std::mutex gShareIDLock;
std::set<std::string> shareIDList;  // guarded by gShareIDLock; only IDs of links, entered with their password

// What the session holds for a link's password: a digest keyed with this
// start's session secret, bound to the share ID.
std::string PasswordDigest(const std::string& id, const std::string& password) {
  return SessionDigest(id + '\0' + password);
}

bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void SetShareIDSession(http::Request& req, http::Response& res, const std::string& id, const std::string& password) {
  {
    std::lock_guard lock(gShareIDLock);
    shareIDList.insert(id);
  }
  nvlog::Info("set share session, id:{}", id);
  SessionSet(req, res, id, PasswordDigest(id, password));
}

// The digest this visitor holds for the link, "" when none counts.
std::string GetShareIdSessionValue(http::Request& req, const std::string& id) {
  {
    std::lock_guard lock(gShareIDLock);
    if (!shareIDList.contains(id)) return {};
  }
  nvlog::Debug("get share session, id:{}", id);
  return SessionGet(req, id);
}

// Whether this visitor has given the link's current password.
bool PasswordGiven(http::Request& req, const file::LinkFileList& link) {
  if (link.Password.empty()) return true;
  const std::string held = GetShareIdSessionValue(req, link.NO);
  return !held.empty() && SameText(held, PasswordDigest(link.NO, link.Password));
}

// ---- Slowing down password guesses ---------------------------------------

// After each wrong password the next try of the same peer (counted as
// admission counts clients: an IPv6 one by its /64) on the same link must wait: 1 s, doubling up to 30 s. The link itself, whoever asks, waits
// likewise once it has had kLinkFreeTries wrong tries in a row. A right
// password ends both waits. Each table is bounded: when full, the entry whose
// last failure is oldest goes, so a fresh source is always counted and a
// busy one is kept.
constexpr int kLinkFreeTries = 10;
constexpr size_t kMaxTries = 4096;

nv::base::GuessTable::Limits TryLimits(int freeTries) {
  nv::base::GuessTable::Limits limits;
  limits.free = freeTries;
  limits.first = std::chrono::milliseconds(1000);
  limits.longest = std::chrono::milliseconds(30000);
  limits.capacity = kMaxTries;
  return limits;
}

nv::base::GuessTable& PeerTries() {
  static nv::base::GuessTable t(TryLimits(0));
  return t;
}
nv::base::GuessTable& LinkTries() {
  static nv::base::GuessTable t(TryLimits(kLinkFreeTries));
  return t;
}

bool Allowed(nv::base::GuessTable& tries, const std::string& key, Clock::time_point now) {
  return tries.Wait(key, now) == Clock::duration::zero();
}

// ---- The link check ------------------------------------------------------

struct Checked {
  bool found = false;
  std::string text;  // the reason when not found; "" while the file service is off
  file::LinkFileList link;
};

bool FileSwitchOn() {
  std::lock_guard lock(header::gConfigLock);
  return header::TotalData.BasicData.FileSwitch;
}

Checked Check(const std::string& id) {
  Checked c;
  if (id.size() != 15) {
    c.text = "id error";
    return c;
  }
  if (!FileSwitchOn()) return c;
  file::LinkLookup got = file::GetLinkByNO(id);
  if (got.count < 0) {
    nvlog::Error("sql err id({}:{})", id, got.status.text);
    c.text = "sql err";
  } else if (got.count == 0) {
    nvlog::Error("id({}) unexist", id);
    c.text = "id unexist";
  } else {
    c.found = true;
    c.link = std::move(got.link);
  }
  return c;
}

int64_t ExpiryOf(const file::LinkFileList& l) { return l.ExpireTime > 0 ? l.ExpireTime * 86400 + l.UpdateTime : 0; }

bool Expired(const file::LinkFileList& l) {
  const int64_t at = ExpiryOf(l);
  return at > 0 && at < static_cast<int64_t>(time(nullptr));
}

void LoginPage(http::Request& req, http::Response& res, const std::string& id) {
  json data = json::object();
  data["title"] = "分享链接认证页";
  data["isLogin"] = false;
  data["loginFlag"] = true;
  data["TipsFlag"] = false;
  data["shareID"] = id;
  RenderPage(req, res, "loginShareLink.html", data);
}

void TipsShareLink(http::Request& req, http::Response& res, std::string_view msg) {
  json data = json::object();
  data["title"] = "分享链接认证页";
  data["isLogin"] = false;
  data["loginFlag"] = true;
  data["TipsFlag"] = true;
  data["tipsMsg"] = std::string(msg);
  RenderPage(req, res, "loginShareLink.html", data);
}

// The steps of a route's own link check that the store cannot answer:
// expiry first, then the password. False when the page has been answered.
bool PassesExpiryAndPassword(http::Request& req, http::Response& res, const file::LinkFileList& link,
                             std::string_view expiredNote, std::string_view passwordNote) {
  if (Expired(link)) {
    userLog::SendUserLog(2, kVisitor, expiredNote);
    TipsShareLink(req, res, std::string(kExpired) + "！");
    return false;
  }
  if (!PasswordGiven(req, link)) {
    userLog::SendUserLog(2, kVisitor, passwordNote);
    LoginPage(req, res, link.NO);
    return false;
  }
  return true;
}

// The breadcrumb of the requested path text as it came: the steps above the
// shared object are left out.
std::vector<oper::PreDirInfo> ShareBreadcrumb(std::string_view requested, std::string_view linkPath) {
  std::vector<oper::PreDirInfo> out;
  std::string prefix;
  bool first = true;
  size_t pos = 0;
  if (requested.empty()) return out;
  while (true) {
    size_t slash = requested.find('/', pos);
    std::string_view piece = requested.substr(pos, slash == std::string_view::npos ? slash : slash - pos);
    if (first) {
      prefix = piece.empty() ? "/" : std::string(piece) + "/";
      first = false;
    } else if (!piece.empty()) {
      prefix += std::string(piece) + "/";
    }
    if (!piece.empty() && linkPath.substr(0, prefix.size()) != prefix) out.push_back({prefix, std::string(piece)});
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return out;
}

// The link's object as visitors reach it: its stored path resolved in its
// owner's current root, nullopt when it lies outside or a symbolic link on
// the way leads out of that root.
std::optional<nv::platform::RootPath> LinkObject(const file::LinkFileList& link) {
  std::optional<nv::platform::RootPath> at = share_detail::InOwnerRoot(link.Name, link.Path);
  if (!at) return std::nullopt;
  struct stat st {};
  if (int e = at->Stat(&st); e == EXDEV || e == ELOOP) return std::nullopt;
  return at;
}

// The root that a link's paths are resolved against: the shared folder, or
// for a link to one file the folder that holds it (the root type opens its
// top as a folder); the containment test against the object then admits the
// file alone.
std::string LinkRootText(const file::LinkFileList& link, const nv::platform::RootPath& object) {
  if (link.IsDir) return object.win();
  std::optional<nv::platform::RootPath> folder = object.Parent();
  return folder ? folder->win() : object.win();
}

// The requested path text ("" the link's object) decoded once and resolved
// below the object.
std::optional<nv::platform::RootPath> ResolveInLink(const file::LinkFileList& link,
                                                    const nv::platform::RootPath& object,
                                                    const std::string& requested) {
  const nv::platform::Root root(LinkRootText(link, object));
  std::optional<nv::platform::RootPath> at =
      requested.empty() ? root.ResolveDecoded(object.win()) : root.Resolve(requested);
  if (!at || !at->IsPath() || !nv::platform::Root(object.win()).Contains(at->win())) return std::nullopt;
  return at;
}

bool OwnerMayWrite(const file::LinkFileList& link) { return oper::CheckUserFilePermission(link.Name, "none"); }

// A download's count never waits for the disk: the count is made at once and
// its store write runs on the blocking pool beside the answer, one write for
// however many downloads came meanwhile.
void CountDownload(const std::string& id) { file::CountLinkDownload(id); }

}  // namespace

// The longest ID and password a visitor's try looks at (an ID has 15
// characters); longer ones are refused before they are hashed or logged.
constexpr size_t kMaxShareIdBytes = 64;
constexpr size_t kMaxSharePasswordBytes = 1024;

void AuthShareLinkPost(http::Request& req, http::Response& res) {
  const std::string id = req.PostForm("shareID"), password = req.PostForm("password");
  if (id.size() > kMaxShareIdBytes || password.size() > kMaxSharePasswordBytes) {
    userLog::SendUserLog(2, kVisitor, "auth shareLink failed, shareID or password too long");
    return SendJsonReply(res, 1, "shareID or password too long");
  }
  if (id.empty()) {
    userLog::SendUserLog(2, kVisitor, "auth shareLink failed, id is null");
    return SendJsonReply(res, 1, "shareID is null");
  }
  if (password.empty()) {
    userLog::SendUserLog(2, kVisitor, "auth shareLin({})) failed, password is null", id);
    return SendJsonReply(res, 1, "password is null");
  }
  Checked c = Check(id);
  if (!c.found) {
    userLog::SendUserLog(2, kVisitor, "auth shareLink({}) failed({})", id, c.text);
    if (c.text.empty()) return res.Send(200, "", "");
    return SendJsonReply(res, 1, c.text);
  }
  if (Expired(c.link)) {
    userLog::SendUserLog(2, kVisitor, "auth shareLink({}) failed, link expired", id);
    return SendJsonReply(res, 1, kExpired);
  }
  const Clock::time_point now = Clock::now();
  // Behind this process's own proxies and tunnels every visitor has their
  // address: there only the link's own bound applies.
  const bool relayed = nv::base::IsOwnDial(req.peer(), req.local());
  const std::string peerKey = id + '\0' + nv::base::ClientKeyText(req.peer().address());
  if ((!relayed && !Allowed(PeerTries(), peerKey, now)) || !Allowed(LinkTries(), id, now)) {
    nvlog::Warn("auth shareLink({}) too soon after a wrong password", id);
    userLog::SendUserLog(2, kVisitor, "auth shareLink({}) failed, too many tries", id);
    return SendJsonReply(res, 1, "尝试过于频繁，请稍后再试");
  }
  // Both sides are digests of this start's secret: the compare takes the
  // same time wherever the texts differ.
  if (!c.link.Password.empty() && SameText(PasswordDigest(id, password), PasswordDigest(id, c.link.Password))) {
    if (!relayed) PeerTries().Passed(peerKey);
    LinkTries().Passed(id);
    SetShareIDSession(req, res, id, password);
    userLog::SendUserLog(1, kVisitor, "auth shareLink({}) success", id);
    return SendJsonReply(res, 0, "认证成功");
  }
  if (!relayed) PeerTries().Failed(peerKey, now);
  LinkTries().Failed(id, now);
  nvlog::Warn("auth shareLink({}) password error", id);
  userLog::SendUserLog(2, kVisitor, "auth shareLink({}) failed, password error", id);
  SendJsonReply(res, 1, "认证失败");
}

namespace {

// The share-link step of the three visitor routes (FileStep::kShareLink).
std::optional<FileCall> ShareLinkStep(const FileStep& step, http::Request& req, http::Response& res) {
  const bool folderPage = step.field == "shareID";
  const std::string id = req.Query(step.field);
  if (folderPage && id.empty()) {
    userLog::SendUserLog(2, kVisitor, "get shareLink failed, id is null");
    SendJsonReply(res, 1, "shareID is null");
    return std::nullopt;
  }
  Checked c = Check(id);
  if (!c.found) {
    if (folderPage) {
      if (c.text.empty()) {
        res.Send(200, "", "");
        return std::nullopt;
      }
      userLog::SendUserLog(2, kVisitor, "get share({}) failed, error:{}", id, c.text);
    } else if (c.text.empty()) {
      userLog::SendUserLog(2, kVisitor, "{}, file switch is off", step.switchOffNote);
      SendJsonReply(res, 1001, "未开启文件管理服务");
      return std::nullopt;
    } else if (c.text != "id error") {
      userLog::SendUserLog(2, kVisitor, fmt::runtime(c.text == "id unexist" ? "{}, id({}) unexist" : "{}, sql err id({})"),
                           step.switchOffNote, id);
    }
    SendJsonReply(res, 1, c.text);
    return std::nullopt;
  }
  const file::LinkFileList& link = c.link;
  if (!PassesExpiryAndPassword(req, res, link, fmt::format("get share({}) failed, share link expire", id),
                               fmt::format("get share({}) failed, please input right password", id)))
    return std::nullopt;
  FileCall call;
  call.shareID = id;
  call.linkPath = link.Path;
  std::optional<nv::platform::RootPath> object = LinkObject(link);
  if (!object) nvlog::Warn("share({}) path({}) lies outside the root of its owner({})", id, link.Path, link.Name);
  call.linkEdit = object && link.Edit != 0 && OwnerMayWrite(link);
  const std::string requested = folderPage ? req.Query("path") : std::string();
  if (object) {
    call.root = LinkRootText(link, *object);
    call.path = ResolveInLink(link, *object, requested);
  }
  if (!call.path && folderPage) {
    const std::string msg = "访问权限不足(" + link.Path + ")";
    nvlog::Error("{}, rootPath:{}, filePath:{}", msg, link.Path, requested);
    userLog::SendUserLog(2, kVisitor, "get share({}) failed {}, rootPath:{}, filePath:{}", id, msg, link.Path,
                         requested);
    SendJsonReply(res, 1, msg);
    return std::nullopt;
  }
  return call;
}

}  // namespace

void ShareFileManagementGet(http::Request& req, http::Response& res, const FileCall& call) {
  const std::string& id = call.shareID;
  const nv::platform::RootPath& at = *call.path;
  const nv::platform::Root root(call.root);
  const std::string path = at.win();
  struct stat st {};
  if (at.Stat(&st) != 0) {
    nvlog::Error("{} unexist", path);
    userLog::SendUserLog(2, kVisitor, "get share({}) failed, absolutePath({}) unexist", id, path);
    return SendJsonReply(res, 2, path + " unexist");
  }
  if (!S_ISDIR(st.st_mode)) {
    if (req.Query("action") == "download") {
      oper::DownloadFileStream(req, res, at);
      CountDownload(id);  // counted even when the file could not be sent
      userLog::SendUserLog(1, kVisitor, "download(id:{}, path:{}) file success", id, path);
      return;
    }
    return oper::TryOpenFile(req, res, kVisitor, call.path, false);
  }
  const std::string currentPath = path == "/" ? path : path + "/";
  json prepath = json::array();
  for (const oper::PreDirInfo& p : ShareBreadcrumb(req.Query("path"), call.linkPath)) prepath.push_back(p);
  json data = json::object();
  data["isLogin"] = false;
  data["isEdit"] = call.linkEdit;
  data["shareID"] = id;
  data["notTopDir"] = false;
  data["prepath"] = std::move(prepath);
  data["currentPath"] = currentPath;
  data["fileMangementFlag"] = true;
  data["isMobile"] = IsMobile(req.Header("User-Agent"));
  // The rows ("file") and their number ("count") go into the page as the
  // listing makes them.
  constexpr std::string_view kPage = "shareFileList.html";
  FolderPageRows rows(kPage, "file", "count", std::move(data));
  oper::FileList list = oper::FilesGet(at, root, -1, "2", "", &rows);
  if (list.code != 0) {
    nvlog::Error("get files error:{}", list.message);
    userLog::SendUserLog(2, kVisitor, "get share(id:{}, path:{}) folder failed({})", id, path, list.message);
    return ErrorGet(req, res, list.message);
  }
  userLog::SendUserLog(0, kVisitor, "get share(id:{}, path:{}) folder success", id, currentPath);
  SendPage(res, kPage, rows.Page());
}

void OnlineShareFileGet(http::Request& req, http::Response& res, const FileCall& call) {
  oper::TryOpenFile(req, res, kVisitor, call.path, false);
  userLog::SendUserLog(1, kVisitor, "open share file(id:{}) success", call.shareID);
}

void DownloadShareFileGet(http::Request& req, http::Response& res, const FileCall& call) {
  const std::string& id = call.shareID;
  struct stat st {};
  if (call.linkPath.empty() || !call.path || call.path->Stat(&st) != 0 || !S_ISREG(st.st_mode)) {
    userLog::SendUserLog(2, kVisitor, "download share file error, id({}) file({}) unexist", id, call.linkPath);
    return SendJsonReply(res, 1, "not file:" + call.linkPath);
  }
  oper::DownloadFileStream(req, res, *call.path);
  CountDownload(id);
  userLog::SendUserLog(1, kVisitor, "download share file(id:{}) success", id);
}

void RegisterShareVisitor() {
  ShareVisitorHooks hooks;
  // The editing visitors of the file manager compare what `enteredPassword`
  // answers with `password`: both are the keyed digests, never the password.
  hooks.check = [](http::Request&, const std::string& id) {
    ShareLinkCheck out;
    Checked c = Check(id);
    out.found = c.found;
    out.text = c.found ? c.link.Path : c.text;
    out.password = c.link.Password.empty() ? std::string() : PasswordDigest(id, c.link.Password);
    out.expiry = ExpiryOf(c.link);
    out.edit = static_cast<int>(c.link.Edit);
    out.path = c.link.Path;
    if (c.found) {
      if (std::optional<nv::platform::RootPath> object = LinkObject(c.link)) out.root = object->win();
      out.ownerMayWrite = OwnerMayWrite(c.link);
    }
    return out;
  };
  hooks.enteredPassword = [](http::Request& req, const std::string& id) { return GetShareIdSessionValue(req, id); };
  hooks.passwordPage = [](http::Request& req, http::Response& res, const std::string& id) { LoginPage(req, res, id); };
  SetShareVisitorHooks(std::move(hooks));
  SetShareLinkStep(ShareLinkStep);
}

}  // namespace controllers
