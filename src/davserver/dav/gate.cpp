// The gate in front of every account's WebDAV handler, and the bound on
// password guessing through it.
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/core/text.h"
#include "base/io/admission.h"
#include "base/io/dial.h"
#include "core/nvlog/nvlog.h"
#include "core/userLog/log.h"
#include "core/utils/utils.h"
#include "davserver/dav/davUsers.h"
#include "davserver/dav/failures.h"
#include "davserver/dav/service.h"
#include "davserver/webdav/file.h"
#include "davserver/webdav/webdav.h"

namespace dav {

namespace {

using Clock = LoginFailures::Clock;

// One table for the whole process, made on the first call. DavBodySender and ProcessDavHandler
// both read it, so a lockout reached through the one also holds in the other.
LoginFailures& Failures() {
  static LoginFailures t;
  return t;
}

// The address a login's failures count against: the client as admission
// counts it (an IPv6 one by its /64). Behind this process's own proxies and
// tunnels every client has their address: such logins count per account
// only (empty).
std::string FailureAddress(const http::Request& req) {
  return nv::base::IsOwnDial(req.peer(), req.local()) ? std::string() : nv::base::ClientKeyText(req.peer().address());
}

// ---- Basic credentials -----------------------------------------------------

struct Credentials {
  std::string name, password;
};

// Gives nothing for a missing header, another scheme, text that is not base64 or text without a
// colon; both callers treat these four alike, as no credentials. The result owns its strings and
// does not point into the request.
std::optional<Credentials> BasicAuth(http::Request& req) {
  std::string_view h = req.Header("Authorization");
  // The scheme is compared without letter case and with its space, so "basic " passes and "Basicx"
  // does not.
  if (h.size() < 6 || !http::EqualsNoCase(h.substr(0, 6), "Basic ")) return std::nullopt;
  h.remove_prefix(6);
  while (!h.empty() && h.front() == ' ') h.remove_prefix(1);
  std::optional<std::string> text = nv::base::Base64Decode(h);
  if (!text) return std::nullopt;
  // Only the first colon separates: "bob:a:b" gives the name "bob" and the password "a:b". A name
  // can therefore hold no colon, while a password may.
  const size_t colon = text->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return Credentials{text->substr(0, colon), text->substr(colon + 1)};
}

// ---- Answers ---------------------------------------------------------------

void PlainError(http::Response& res, int status, std::string_view text) {
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.Send(status, std::string(text) + "\n", "text/plain; charset=utf-8");
}

void FolderPage(http::Response& res, bool virtualTop) {
  std::string page = "<pre>\n 验证成功！！！\n\n 可通过webdav客户端软件访问！\n\n"
                     " 如需通过浏览器访问用户目录，可通过norvane主页面输入用户名和密码\n";
  if (virtualTop) page += "\n";
  page += "</pre>\n";
  res.Send(200, std::move(page), "text/html; charset=utf-8");
}

// GET of a folder gets the page, never a listing; true when answered.
bool handleDirList(const std::string& root, webdav::FileSystem& fs, http::Response& res, const std::string& path) {
  // The multi-root form (a single folder may begin with "/" too).
  if (webdav::IsMultiRoot(root) && path == "/") {
    // The top of a multi-root account is no folder on disk: Map in file.cpp resolves "/" to C:/
    // there. It is answered before anything is opened, so that C:/ is not looked at in its place.
    FolderPage(res, true);
    return true;
  }
  std::unique_ptr<webdav::File> f;
  // An Error is true when it holds a failure. Returning false leaves the GET to the account's
  // handler, which then gives its own answer.
  if (fs.OpenFile(path, O_RDONLY, 0, &f) || !f) return false;
  webdav::FileInfo info;
  // Only a successful Stat that says "not a folder" ends here. When Stat itself fails, the Readdir
  // below decides.
  if (!f->Stat(&info) && !info.isDir) {
    f->Close();
    return false;
  }
  // The names are read only to learn whether the folder can be listed, and are then dropped; the
  // count 0 sets no limit.
  std::vector<std::string> names;
  const webdav::Error err = f->Readdir(0, &names);
  f->Close();
  if (err) {
    std::fprintf(stderr, "Error reading directory %d\n", 500);
    return false;
  }
  FolderPage(res, false);
  return true;
}

bool IsWriting(std::string_view m) {
  return m == "PUT" || m == "COPY" || m == "MOVE" || m == "MKCOL" || m == "DELETE" || m == "PROPPATCH" ||
         m == "LOCK";
}

}  // namespace

// The first and last characters are cut off before the search, so a trailing slash does not count
// as depth. "/C/" leaves "C" and is refused, "/C/a" leaves "C/" and passes. A path under two
// characters has nothing between its ends and is refused first.
bool IsPathContainWebdav(std::string_view path, std::string_view root) {
  if (root == "/" || root.find('|') == std::string_view::npos) return true;
  if (path.size() < 2) return false;
  return path.substr(1, path.size() - 2).find('/') != std::string_view::npos;
}

// Runs the login tests in the order ProcessDavHandler has them, so the two must change together.
// The handler still makes every test again, as the account table may change while a body arrives.
http::Sender DavBodySender(http::Request& req) {
  std::optional<Credentials> cred = BasicAuth(req);
  if (!cred) return http::Sender::kRefused;
  const std::string address = FailureAddress(req);
  if (Failures().Wait(address, cred->name) > Clock::duration::zero()) return http::Sender::kRefused;
  std::optional<DavUser> user = FindDavUser(cred->name);
  if (!user || utils::Md5Hex(cred->password) != user->password) return http::Sender::kRefused;
  return http::Sender::kKnown;
}

void ProcessDavHandler(http::Request& req, http::Response& res) {
  std::optional<Credentials> cred = BasicAuth(req);
  // A request without credentials counts as no failure: clients commonly ask once without them and
  // send them after this challenge.
  if (!cred) {
    res.SetHeader("WWW-Authenticate", "Basic realm=\"Restricted\"");
    res.Send(401, {});
    return;
  }
  const std::string address = FailureAddress(req);
  // Tested before the account is looked up, so that during a lockout even the right password gets
  // 429.
  if (Clock::duration wait = Failures().Wait(address, cred->name); wait > Clock::duration::zero()) {
    // Rounded up, so that a client that obeys does not return too early: 1.2 s becomes 2, and a
    // wait of a few milliseconds becomes 1, never 0.
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
    res.SetHeader("Retry-After", std::to_string(seconds));
    PlainError(res, 429, "too many failed logins, retry later");
    return;
  }
  std::optional<DavUser> user = FindDavUser(cred->name);
  if (!user) {
    // An unknown name counts as well, so that trying out names is bounded like trying out
    // passwords.
    Failures().Failed(address, cred->name);
    nvlog::Error("username({}) unexist", cred->name);
    ListCommonUserDav();
    PlainError(res, 401, "username unexist!");
    userLog::SendUserLog(2, "webdav", "[webdav]username({}) unexist", cred->name);
    return;
  }
  if (utils::Md5Hex(cred->password) != user->password) {
    Failures().Failed(address, cred->name);
    nvlog::Error("webdav user({}) password error", cred->name);
    PlainError(res, 401, "password error!");
    userLog::SendUserLog(2, cred->name, "[webdav]username({}) password error", cred->name);
    return;
  }
  // Recorded before the rights are tested: a write refused below is no failed login.
  Failures().Succeeded(address, cred->name);
  if (!user->fsUser) return PlainError(res, 500, "Internal Server Error");
  webdav::Handler& handler = *user->fsUser;
  const std::string_view method = req.method();
  const std::string& path = req.path();
  if (method == "GET") {
    if (handleDirList(user->rootDir, *handler.FileSystem, res, path)) return;
  } else if (IsWriting(method)) {
    // Read-only covers DELETE too, so the no-delete test below matters just for accounts that may
    // write.
    if (user->readOnly) {
      PlainError(res, 400, "WebDAV is read only!");
      userLog::SendUserLog(2, cred->name, "[webdav] {} {}  error, read only.", method, path);
      return;
    }
    if (user->noDelete && method == "DELETE") {
      PlainError(res, 400, "WebDAV delete permission denied!");
      userLog::SendUserLog(2, cred->name, "[webdav] {} {}  error, no delete permission!", method, path);
      return;
    }
    if (!IsPathContainWebdav(path, user->rootDir)) {
      userLog::SendUserLog(1, cred->name, "[webdav] {} {} failed, Permission denied!", method, path);
      PlainError(res, 400, " Permission denied!");
      return;
    }
    userLog::SendUserLog(1, cred->name, "[webdav] {} {} success", method, path);
  }
  // The request holds the handler (and its file and lock systems) to its end,
  // a body received first included, whatever the table does meanwhile.
  webdav::Handler::Serve(std::move(user->fsUser), req, res);
}

}  // namespace dav
