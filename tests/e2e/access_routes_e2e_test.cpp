// Every route of the console's route table, held against the list in this
// test: each is registered once, with the access written here, and the real
// binary answers a caller without a session, an ordinary account and an
// administrator as that access says (the login page, the file-manager page
// or the refusal text, else the route's own answer). A route added to the
// table without a line here, a line whose route is gone, a route registered
// twice or under another access fails the test.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "app/router.h"
#include "base/http/router.h"
#include "console/controllers/access.h"
#include "console_harness.h"

namespace {

using contest::json;
using contest::Quote;
using contest::Reply;
using contest::Service;
using controllers::Access;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What one caller must get: as the access says, or (for routes whose
// handler admits by its own rule) the login page, or the route's own answer.
enum class Want { kByAccess, kLoginPage, kFilesPage, kRun };

struct Route {
  const char* method;
  const char* pattern;
  Access access;
  Want none = Want::kByAccess;  // no session
  Want user = Want::kByAccess;  // an account that is not an administrator
  bool endsSession = false;     // the caller logs in again afterwards
};

using namespace controllers;  // the access rows below

// clang-format off
const Route kRoutes[] = {
      // Web console.
      {"GET", "login", Public(), Want::kLoginPage, Want::kRun, true},  // a session is logged out
      {"POST", "login", Public(), Want::kRun, Want::kRun, true},
      {"GET", "/", Admin()},
      {"GET", "get-sysInfo", LoginJson("no login")},
      {"GET", "about", Public()},
      {"GET", "restart-proccess", LoginJson("not login")},
      {"GET", "logout", Public(), Want::kRun, Want::kRun, true},
      {"GET", "logout/api", Public(), Want::kRun, Want::kRun, true},
      {"GET", "user-logout", Public(), Want::kRun, Want::kRun, true},
      {"GET", "common-oper", Public()},
      {"GET", "example", Public()},
      {"GET", "log", Admin()},
      {"GET", "setting/*t", PageAdmin()},
      {"POST", "update-web-protocol", Admin()},
      {"GET", "get-currentuser/api", LoginJson("not login")},
      {"POST", "add-userinfo", AdminJson("add user({username}) failed(permission denied)")},
      {"DELETE", "delete-userinfo", AdminJson("delete user failed, permission denied")},
      {"POST", "update-userinfo", AdminJson("update user failed, permission denied")},
      {"GET", "user/*t", PageLogin()},
      {"GET", "get-user", AdminJson()},
      {"POST", "update-superUser", AdminJson("update super user failed, permission denied")},
      {"POST", "close-fileservice", Login()},
      {"POST", "open-fileservice", Login()},
      {"POST", "update-tmpStorage", Admin()},
      {"GET", "get-norvaneFile", AdminApi("未登录", true)},
      {"GET", "unzip-norvaneFile", AdminApi("未登录", true)},
      {"GET", "upgrade-norvaneFile", AdminApi("未登录", false)},
      {"GET", "check-version", Public()},
      {"GET", "get-version", Public()},
      {"POST", "update-logConfig", Admin()},
      {"POST", "update-portConfig", Admin()},
      // File manager.
      {"GET", "file-management/*t", PageFiles(true)},
      {"GET", "find-files/*t", PageFiles(true)},
      {"POST", "start-fileService", Admin()},
      {"POST", "stop-fileService", Admin()},
      {"POST", "update-fileSetting", Admin()},
      {"POST", "start-loAuthLogin", Admin()},
      {"POST", "stop-loAuthLogin", Admin()},
      {"GET", "download-file/*t", Files()},
      {"GET", "download-folder", Files()},
      {"POST", "gzip-folder", Files()},
      {"GET", "open-file/*p", Files()},
      {"GET", "get-thumbnail/*p", Files()},
      {"GET", "open-text/*t", PageFiles()},
      {"POST", "save-text", Files()},
      {"POST", "upload-file", FilesOrEditingVisitor()},
      {"POST", "upload-folder", FilesOrEditingVisitor()},
      {"POST", "folder-exist", FilesJson1000()},
      {"POST", "file-exist", Files()},
      {"POST", "muti-file-exist", FilesJson1000()},
      {"POST", "save-file", OfficeCaller()},
      {"GET", "import-file", OfficeCaller()},
      {"POST", "create-folder", FilesOrEditingVisitor()},
      {"POST", "create-file", FilesOrEditingVisitor()},
      {"POST", "move-object", Files()},
      {"DELETE", "delete-object", Files()},
      {"POST", "rename-object", Files()},
      {"GET", "localFile", Admin()},
      {"POST", "start-localFile", Admin()},
      {"POST", "stop-localFile", Admin()},
      {"POST", "update-localFileUser", AdminJson("update user local file failed, permission denied")},
      {"POST", "stop-localFileUser", AdminJson("stop user local file failed, permission denied")},
      // WebDAV server.
      {"GET", "webdav", Admin()},
      {"GET", "get-webdav", AdminJson()},
      {"POST", "start-webdav", Admin()},
      {"POST", "stop-webdav", Admin()},
      {"POST", "update-webdavUser", AdminJson("update webdav user failed, permission denied")},
      {"POST", "stop-webdavUser", AdminJson("stop webdav user failed, permission denied")},
      // Favourites and share links; the visitors' routes admit by the link.
      {"GET", "get-collect/*t", PageFiles()},
      {"POST", "add-collect", Files()},
      {"POST", "delete-collect", Files()},
      {"POST", "update-collect", Files()},
      {"GET", "get-shareLink/*t", PageFiles()},
      {"POST", "add-shareLink", Files()},
      {"POST", "update-shareLink", Files()},
      {"POST", "delete-shareLink", Files()},
      {"POST", "update-shareLinkUrl", Admin()},
      {"POST", "auth-shareLink", Public()},
      {"GET", "share-fileManagement/*p", Public()},
      {"GET", "online-shareFile", Public()},
      {"GET", "download-shareFile", Public()},
      // HTTP and SOCKS5 proxies.
      {"GET", "get-proxy/*t", PageAdmin()},
      {"POST", "update-proxy", AdminNotAdmin()},
      {"POST", "start-proxy", AdminNotAdmin()},
      {"POST", "stop-proxy", AdminNotAdmin()},
      {"GET", "get-socks5/*t", PageAdmin()},
      {"POST", "update-socks5", AdminNotAdmin()},
      {"POST", "start-socks5", AdminNotAdmin()},
      {"POST", "stop-socks5", AdminNotAdmin()},
      // Port mappings and the local tunnel server: only administrators change them.
      {"GET", "mapping/*t", PageAdmin()},
      {"POST", "mapping", Admin()},
      {"POST", "update-mapping", Admin()},
      {"DELETE", "mapping", Admin()},
      {"POST", "restart-mapping", Admin()},
      {"POST", "stop-mapping", Admin()},
      {"POST", "update-local-server", Admin()},
      {"POST", "start-nvs", Admin()},
      {"POST", "stop-nvs", Admin()},
      // P2P tunnels.
      {"GET", "get-p2pList", Admin()},
      {"GET", "get-p2pNode", Admin()},
      {"GET", "get-p2pNode/", Admin()},
      {"POST", "start-p2pServer", Admin()},
      {"POST", "stop-p2pServer", Admin()},
      {"POST", "start-p2pClient", Admin()},
      {"POST", "stop-p2pClient", Admin()},
      {"POST", "update-p2pClient", Admin()},
      {"GET", "get-p2pMapping", Admin()},
      {"POST", "start-p2pConnect", Admin()},
      {"POST", "start-p2pListen", Admin()},
      {"POST", "stop-p2pListen", Admin()},
      {"POST", "delete-p2pListen", Admin()},
      {"POST", "update-p2pListen", Admin()},
      {"POST", "stop-all-p2pListen", Admin()},
      {"POST", "restart-all-p2pListen", Admin()},
      // Relay directory. Selecting a relay starts the mappings through it, so
      // only administrators select; anyone logged in may read the list, whose
      // relay tokens only administrators see.
      {"GET", "server", Admin()},
      {"GET", "get-server", Login()},
      {"POST", "select-server", Admin()},
      {"POST", "unselect-server", Admin()},
      {"POST", "update-brServer", Public(), Want::kLoginPage, Want::kFilesPage},  // checks by itself
      {"POST", "update-defaultBrServer", Public(), Want::kLoginPage, Want::kFilesPage},
      {"POST", "close-brServer", Admin()},
      {"POST", "open-brServer", Admin()},
      {"POST", "open-brServerService", Admin()},
      {"POST", "update-brServerService", Admin()},
      {"POST", "stop-brServerService", Admin()},
      // File synchronisation: sync tasks, the node registry, and the peer file
      // API (admitted by the node's peer token, no session).
      {"GET", "file-sync", Admin()},
      {"POST", "add-file-sync-task", Admin()},
      {"POST", "update-file-sync-task", Admin()},
      {"DELETE", "delete-file-sync-task", Admin()},
      {"POST", "start-file-sync", Admin()},
      {"POST", "stop-file-sync", Admin()},
      {"POST", "start-global-file-sync", Admin()},
      {"POST", "stop-global-file-sync", Admin()},
      {"POST", "update-syncToken", Admin()},
      {"GET", "get-nodeMgmt", Login()},
      {"POST", "add-nodeMgmt", Admin()},
      {"POST", "update-nodeMgmt", Admin()},
      {"POST", "delete-nodeMgmt", Admin()},
      {"POST", "check-file-token", Public()},
      {"POST", "file-stat", Public()},
      {"POST", "read-dir", Public()},
      {"POST", "remove-all", Public()},
      {"POST", "mkdir-all", Public()},
      {"POST", "upload-http-file", Public()},
      // The older node engine's pairs and their status page: they name folders
      // and peers of the whole machine, so only administrators see or change them.
      {"GET", "file-sync-status", Admin()},
      {"POST", "update-service", Admin()},
      {"GET", "get-node", Admin()},
      {"POST", "add-node", Admin()},
      {"POST", "update-node", Admin()},
      {"DELETE", "delete-node", Admin()},
};
// clang-format on

bool SameAccess(const Access& a, const Access& b) {
  return a.who == b.who && a.answer == b.answer && a.noLogin == b.noLogin && a.code == b.code &&
         a.textCodes == b.textCodes && a.linkLogin == b.linkLogin && a.deniedJson == b.deniedJson &&
         a.denied == b.denied;
}

std::string Slashed(const std::string& p) { return p.empty() || p[0] != '/' ? "/" + p : p; }

// The path to ask: a catch-all tail is asked as "/", the page form.
std::string AskPath(const std::string& pattern) {
  std::string p = Slashed(pattern);
  if (size_t star = p.find('*'); star != std::string::npos) p.erase(star);
  return p;
}

std::string Refusal(const Access& a, int code, std::string_view msg) {
  json j = json::object();
  if (a.textCodes) {
    j["errCode"] = std::to_string(code);
  } else {
    j["errCode"] = code;
  }
  j["errMsg"] = std::string(msg);
  return j.dump();
}

// The answer a caller must get, by the access alone: "login", "files",
// "run" or the exact JSON refusal.
std::string Expected(const Route& r, bool session, bool admin) {
  const Access& a = r.access;
  const Want over = session ? r.user : r.none;
  if (admin) return "run";
  if (over == Want::kLoginPage) return "login";
  if (over == Want::kFilesPage) return "files";
  if (over == Want::kRun) return "run";
  if (a.who == Access::kAnyone) return "run";
  if (!session) return a.answer == Access::kJson ? Refusal(a, a.code, a.noLogin) : "login";
  if (a.who != Access::kAdmin) return "run";
  if (a.answer == Access::kJson || a.deniedJson) return Refusal(a, 1, a.denied);
  return "files";
}

bool IsLoginPage(const Reply& r) { return r.status == 200 && r.body.find("<title>登陆</title>") != std::string::npos; }
bool IsFilesPage(const Reply& r) { return r.status == 200 && r.body.find("<title>文件管理</title>") != std::string::npos; }

// Every refusal the access layer can answer.
bool IsRefusal(const Reply& r) {
  static const std::set<std::string> texts = [] {
    std::set<std::string> out;
    for (const Route& route : kRoutes) {
      const Access& a = route.access;
      if (a.who == Access::kAnyone) continue;
      out.insert(Refusal(a, a.code, a.noLogin));
      out.insert(Refusal(a, 1, a.denied));
      out.insert(Refusal(a, 1, "not login"));
      out.insert(Refusal(a, 1, "not admin"));
    }
    return out;
  }();
  return texts.count(r.body) > 0;
}

bool Answers(const Reply& r, const std::string& want) {
  if (want == "login") return IsLoginPage(r);
  if (want == "files") return IsFilesPage(r);
  if (want == "run") {
    const bool noRoute = r.status == 404 && r.body == R"({"errCode":404,"errMsg":"404, page not exists!"})";
    return r.status != 0 && !noRoute && !IsLoginPage(r) && !IsRefusal(r);
  }
  return r.body == want;
}

TEST(RouteTable, EveryRouteIsListedOnceWithItsAccess) {
  nv::base::http::Router router;
  routers::InitRouter(router);
  std::map<std::pair<std::string, std::string>, int> registered;
  for (const auto& [method, pattern] : router.Registered()) ++registered[{method, pattern}];
  std::map<std::pair<std::string, std::string>, std::vector<Access>> declared;
  for (const auto& row : RegisteredRoutes()) declared[{row.method, Slashed(row.pattern)}].push_back(row.access);
  std::set<std::pair<std::string, std::string>> listed;
  for (const Route& r : kRoutes) {
    const std::pair<std::string, std::string> key{r.method, Slashed(r.pattern)};
    SCOPED_TRACE(key.first + " " + key.second);
    EXPECT_TRUE(listed.insert(key).second) << "listed twice here";
    EXPECT_EQ(registered[key], 1) << "registered " << registered[key] << " times";
    EXPECT_EQ(declared[key].size(), 1u) << "declared " << declared[key].size() << " times";
    if (!declared[key].empty()) {
      EXPECT_TRUE(SameAccess(declared[key].front(), r.access)) << "registered with another access";
    }
  }
  for (const auto& [key, n] : registered) EXPECT_TRUE(listed.count(key)) << key.first << " " << key.second << " is not listed";
  EXPECT_EQ(RegisteredRoutes().size(), router.Registered().size()) << "a route registered past the access rows";
}

class RouteAccessE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_.StartWith([&](json& cfg) {
      cfg["user"] = json::array({contest::Account("nora", "nora12345", false, "C:" + svc_.Dir().string())});
    });
    ASSERT_TRUE(svc_.Running()) << svc_.Output();
    LogIn("admin");
    LogIn("nora");
  }
  void LogIn(const std::string& user) {
    const std::string password = user == "admin" ? contest::AdminPassword() : "nora12345";
    ASSERT_TRUE(contest::WaitUntil([&] { return svc_.Login(user, password).Json()["errCode"] == 0; }, 90s))
        << svc_.Output();
  }
  Reply Ask(const Route& r, const std::string& user, const std::string& more = "") {
    std::string args = "--max-time 60 " + more + " ";
    if (std::string(r.method) == "POST") args += "-d x=1 ";
    if (std::string(r.method) == "DELETE") args += "-X DELETE ";
    const std::string url = Quote(svc_.Url(AskPath(r.pattern)));
    return user.empty() ? svc_.Curl(args + url) : svc_.As(user, AskPath(r.pattern), args);
  }
  Service svc_;
};

TEST_F(RouteAccessE2E, EachCallerGetsWhatTheAccessSays) {
  const Route* restart = nullptr;
  for (const Route& r : kRoutes) {
    if (std::string(r.pattern) == "restart-proccess") {
      restart = &r;  // asked last: it ends the process
      continue;
    }
    for (const auto& [user, admin] : {std::pair<std::string, bool>{"", false}, {"nora", false}, {"admin", true}}) {
      SCOPED_TRACE(std::string(r.method) + " " + AskPath(r.pattern) + " as " + (user.empty() ? "nobody" : user));
      const std::string want = Expected(r, !user.empty(), admin);
      Reply got = Ask(r, user);
      EXPECT_TRUE(Answers(got, want)) << "want " << want << ", got " << got.status << " " << got.body.substr(0, 300);
      if (r.endsSession && !user.empty()) LogIn(user);
    }
    // The file-manager page is what other users get: the file service
    // switched off by a route above goes on again.
    if (svc_.Config()["admin"]["FileSwitch"] == false) {
      ASSERT_EQ(svc_.As("admin", "/start-fileService", "-X POST").Json()["errCode"], 0);
    }
  }
  // Any logged-in user may restart: the process ends without an answer and
  // its new copy serves again.
  ASSERT_NE(restart, nullptr);
  EXPECT_TRUE(Answers(Ask(*restart, ""), Expected(*restart, false, false)));
  EXPECT_NE(Ask(*restart, "nora", "-m 10").status, 200);
  ASSERT_TRUE(svc_.WaitExit().has_value()) << "the first copy did not end";
  ASSERT_TRUE(contest::WaitUntil([&] { return svc_.Get("/about").status == 200; }, 90s)) << svc_.Output();
  LogIn("admin");  // sessions end with their process
  EXPECT_NE(Ask(*restart, "admin", "-m 10").status, 200);
  svc_.KillStrays();
}

}  // namespace
