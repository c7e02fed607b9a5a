#include "console/controllers/session.h"

#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/http/cookie.h"
#include "base/http/server.h"
#include "base/core/random.h"
#include "base/core/text.h"
#include "console/controllers/reply.h"
#include "console/controllers/setting.h"
#include "console/oper/auth.h"
#include "console/controllers/console.h"
#include "console/web/origin.h"
#include "core/header/config.h"
#include "core/logs/logs.h"
#include "core/nvlog/nvlog.h"
#include "core/userLog/log.h"
#include "core/utils/utils.h"

namespace controllers {

namespace {

constexpr const char* kCookieName = "mySession";
constexpr int64_t kCookieMaxAge = 21600;    // seconds the browser keeps the cookie, 6 hours
constexpr int64_t kSignedMaxAge = 2592000;  // oldest signature accepted, 30 days

struct Store {
  std::string key;          // 32 random bytes per start, never stored
  std::string session_key;  // "user" + 8 random characters
};
Store& GetStore() {
  static Store store;  // written once by InitSessionStore before serving
  return store;
}

// The session as loaded from the request's cookie, and as changed by this handler.
struct RequestSession {
  bool loaded = false;
  std::map<std::string, std::string> values;
};

int64_t Now() { return static_cast<int64_t>(time(nullptr)); }

RequestSession& Load(http::Request& req) {
  auto& rs = req.Local<RequestSession>();
  if (!rs.loaded) {
    rs.loaded = true;
    const Store& st = GetStore();
    std::string raw = req.Cookie(kCookieName);
    if (!raw.empty() && !st.key.empty()) {
      if (auto v = http::VerifyCookieValue(st.key, kCookieName, raw, Now(), kSignedMaxAge)) rs.values = std::move(*v);
    }
  }
  return rs;
}

void Save(http::Request& req, http::Response& res) {
  const Store& st = GetStore();
  http::SetCookie c;
  c.name = kCookieName;
  c.value = http::SignCookieValue(st.key, kCookieName, Load(req).values, Now());
  c.path = '/';
  c.max_age = kCookieMaxAge;
  // No page script reads it; other sites' requests (but for a top-level
  // navigation by GET) are sent without it.
  c.http_only = true;
  c.same_site = "Lax";
  res.EraseHeader("Set-Cookie");
  res.AddHeader("Set-Cookie", http::FormatSetCookie(c));
}

// Logout ends a session on the server too: every account has a login
// generation, counted up at each of its logouts, and a session is only as
// good as the generation it was given at login. A cookie copied before a
// logout, or kept by another browser of the account, names no user after it.
// The table holds the accounts that logged out since the start; when it is
// full, the epoch moves on and every session of every account ends.
constexpr const char* kGenerationKey = "loginGen";
constexpr size_t kMaxGenerations = 4096;

struct Generations {
  std::mutex mu;
  uint64_t epoch = 0;                                  // guarded by mu
  std::unordered_map<std::string, uint64_t> by_user;  // guarded by mu
};
Generations& GetGenerations() {
  static Generations g;
  return g;
}

std::string GenerationOf(const std::string& user) {
  Generations& g = GetGenerations();
  std::lock_guard lock(g.mu);
  auto it = g.by_user.find(user);
  return std::to_string(g.epoch) + "." + std::to_string(it == g.by_user.end() ? 0 : it->second);
}

void EndGeneration(const std::string& user) {
  Generations& g = GetGenerations();
  std::lock_guard lock(g.mu);
  if (g.by_user.size() >= kMaxGenerations && !g.by_user.contains(user)) {
    ++g.epoch;
    g.by_user.clear();
    return;
  }
  ++g.by_user[user];
}

// The user the session names, when its generation is still current.
std::optional<std::string> SessionUser(RequestSession& rs) {
  auto it = rs.values.find(SessionKey());
  if (it == rs.values.end()) return std::nullopt;
  auto gen = rs.values.find(kGenerationKey);
  if (gen == rs.values.end() || gen->second != GenerationOf(it->second)) return std::nullopt;
  return it->second;
}


}  // namespace

void InitSessionStore() {
  Store& st = GetStore();
  st.key = nv::base::RandomBytes(32);
  st.session_key = "user" + utils::GetRandomString(8);
}

const std::string& SessionKey() { return GetStore().session_key; }

Session GetSession(http::Request& req) {
  RequestSession& rs = Load(req);
  if (std::optional<std::string> user = SessionUser(rs)) return {true, *user, oper::GetRootDir(*user)};
  bool lo_auth;
  {
    std::lock_guard lock(header::gConfigLock);
    lo_auth = header::TotalData.BasicData.LoAuthLogin;
  }
  // A page of another origin in a browser on this machine is no user here,
  // nor is a page of a foreign name that resolves to this machine.
  if (lo_auth && nv::base::IsLoopbackAdmin(req.peer(), req.local()) && web::HostNamesThisMachine(req) && !web::FromOtherOrigin(req))
    return {true, std::string(kLoopbackUser), "/"};
  return {};
}

bool IsAdmin(const std::string& user) {
  if (user == kLoopbackUser) return true;
  std::lock_guard lock(header::gConfigLock);
  if (user == header::TotalData.BasicData.Username) return true;
  for (const auto& u : header::TotalData.UserInfo)
    if (u.Username == user) return u.IsAdmin;
  return false;
}

bool IsMobile(std::string_view agent) {
  if (agent.empty()) return false;
  for (std::string_view s : {"Mobile", "Android", "Silk/", "Kindle", "BlackBerry", "Opera Mini", "Opera Mobi"})
    if (agent.find(s) != std::string_view::npos) return true;
  return false;
}

std::string SessionGet(http::Request& req, const std::string& key) {
  RequestSession& rs = Load(req);
  auto it = rs.values.find(key);
  return it == rs.values.end() ? std::string() : it->second;
}

void SessionSet(http::Request& req, http::Response& res, const std::string& key, const std::string& value) {
  Load(req).values[key] = value;
  Save(req, res);
}

std::string SessionDigest(std::string_view data) {
  const std::string& key = GetStore().key;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &n);
  return base::HexEncode(md, n);
}

void SetSession(http::Request& req, http::Response& res, const std::string& user) {
  RequestSession& rs = Load(req);
  rs.values[SessionKey()] = user;
  rs.values[kGenerationKey] = GenerationOf(user);
  nvlog::Debug("set session {}, {}", SessionKey(), user);
  Save(req, res);
}

void DelSession(http::Request& req, http::Response& res) {
  RequestSession& rs = Load(req);
  std::string user;
  if (std::optional<std::string> current = SessionUser(rs)) EndGeneration(*current);
  if (auto it = rs.values.find(SessionKey()); it != rs.values.end()) {
    user = it->second;
    rs.values.erase(it);
  }
  rs.values.erase(kGenerationKey);
  Save(req, res);
  nvlog::Info("{} logout", user);
}

void ExitGet(http::Request& req, http::Response& res) {
  nvlog::Info("----------------------------------exit   get-----------------------");
  DelSession(req, res);
  res.Redirect(301, "/");
}

void ExitApiGet(http::Request& req, http::Response& res) {
  nvlog::Info("----------------------------------exit   get-----------------------");
  DelSession(req, res);
  SendJsonReply(res, 0, "success");
}

void LoginGet(http::Request& req, http::Response& res) {
  nvlog::Info("----------------------------------login   get-----------------------");
  if (GetSession(req).isLogin) {
    // A link from another site to the login page goes home without logging out.
    if (web::FromOtherOrigin(req)) return res.Redirect(301, "/");
    return ExitGet(req, res);
  }
  json data = json::object();
  data["title"] = "登陆页";
  data["isLogin"] = false;
  data["loginFlag"] = true;
  RenderPage(req, res, "login.html", data);
}

// errCode and errMsg of one login try; sets the session on success.
std::pair<int, std::string> AuthUser(http::Request& req, http::Response& res, const std::string& name,
                                     const std::string& digest, bool lockout) {
  oper::AuthResult r = oper::AuthUser(name, digest, lockout);
  if (r.code >= 10000) {
    SetSession(req, res, name);
    nvlog::Info("{} login success", name);
    return {0, r.message};
  }
  nvlog::Info("user({}) login failed: {}", name, r.message);
  return {1, r.message};
}

namespace {
// The longest user name and password (a digest or a link token) a login
// looks at; anything longer is refused before it is compared or logged whole.
constexpr size_t kMaxLoginNameBytes = 256;
constexpr size_t kMaxLoginPasswordBytes = 128;
constexpr size_t kLoggedNameBytes = 64;  // of a name refused for its length

// A login try from the form or from a login link, recorded in the user-action
// log; answers whether it was a form login and its result.
std::pair<bool, std::pair<int, std::string>> TryLogin(http::Request& req, http::Response& res) {
  std::string username = req.PostForm("username");
  std::string password = req.PostForm("password");
  bool lockout = req.PostForm("syncLogin") != "on";
  bool form = !username.empty() || !password.empty();
  if (!form) {
    username = req.Query("user");
    password = req.Query("token");
  }
  if (username.size() > kMaxLoginNameBytes || password.size() > kMaxLoginPasswordBytes) {
    const std::string shown = logs::CutText(username, kLoggedNameBytes);
    std::pair<int, std::string> refused{1, "username or password too long"};
    nvlog::Info("user({}) login failed: {}", shown, refused.second);
    userLog::SendUserLog(1, shown, "{} login failed({})", shown, refused.second);
    return {form, refused};
  }
  if (!form) password = LinkTokenToDigest(password);
  auto result = AuthUser(req, res, username, password, lockout);
  if (result.first == 0)
    userLog::SendUserLog(1, username, "{} login success", username);
  else
    userLog::SendUserLog(1, username, "{} login failed({})", username, result.second);
  return {form, result};
}
}  // namespace

void LoginPost(http::Request& req, http::Response& res) {
  if (GetSession(req).isLogin) return SendJsonReply(res, 0, "success");
  auto [form, result] = TryLogin(req, res);
  if (form) SendJsonReply(res, result.first, result.second);
}

void LinkLogin(http::Request& req, http::Response& res) {
  if (GetSession(req).isLogin) return;
  TryLogin(req, res);
}

}  // namespace controllers
