// Who may call each console route. Every route of the route table declares
// its access, and one check (Admit) applies it before the handler runs, so
// that handlers start with what they do; GetSession then tells them who
// calls. Also the pages and checks that other subsystems register for the
// console: the file-manager page (the non-administrators' fallback), the
// administrators' home and the share-link look-up of editing visitors.
// Registration happens while the route table is built, before serving; the
// check and the registered hooks are then read-only and safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/router.h"
#include "base/http/server.h"

namespace controllers {

namespace http = nv::base::http;

struct Access {
  enum Who {
    kAnyone,   // no session test (also where the handler admits by its own rule: share
               // visitors, the office bridge's callers, peer tokens)
    kUser,     // a session (or the loopback login)
    kAdmin,    // a session of an administrator
  };
  enum Answer {
    kPages,      // no session: the login page; not an administrator: the file-manager page
    kJson,       // no session: {code, noLogin}; not an administrator: {1, "permission denied"}
    kPageRoute,  // a "*t" route: under "/api" {1, "not login"} or {1, "not admin"}, else as kPages
  };
  Who who = kAnyone;
  Answer answer = kPages;
  std::string_view noLogin = "not login";  // kJson: errMsg without a session
  int code = 1;                            // kJson: errCode without a session
  bool textCodes = false;                  // kJson: errCode written as the text "1"
  bool linkLogin = false;                  // kPageRoute: the page form first tries the login link
  bool deniedJson = false;                 // kPages: other users get {1, denied}
  std::string_view denied = "permission denied";  // kJson and deniedJson: errMsg for other users
  // The user-action log entry (level 2) of a refused non-administrator; a
  // "{name}" in it stands for the form field of that name. Empty: none.
  std::string_view refusedNote;
  // A GET that changes something (a restart, a logout, an upgrade step): a
  // navigation from another site or origin is refused before anything else.
  bool changesState = false;
};

// The same access for a GET route that changes something.
constexpr Access ChangesState(Access a) {
  a.changesState = true;
  return a;
}

// The rows of the route table's access column.
constexpr Access Public() { return {}; }
// Without a session the login page.
constexpr Access Login() { return {Access::kUser}; }
// Without a session {1, text}.
constexpr Access LoginJson(std::string_view text) { return {Access::kUser, Access::kJson, text}; }
constexpr Access PageLogin() { return {Access::kUser, Access::kPageRoute}; }
constexpr Access PageAdmin() { return {Access::kAdmin, Access::kPageRoute}; }
// Login page without a session; the file-manager page for other users.
constexpr Access Admin() { return {Access::kAdmin}; }
// Login page without a session; {1, "permission denied"} for other users.
constexpr Access AdminJson(std::string_view refusedNote = {}) {
  Access a{Access::kAdmin};
  a.deniedJson = true;
  a.refusedNote = refusedNote;
  return a;
}
// Login page without a session; {1, "not admin"} for other users.
constexpr Access AdminNotAdmin() {
  Access a{Access::kAdmin};
  a.deniedJson = true;
  a.denied = "not admin";
  return a;
}
// JSON both ways: {1, noLogin} and {1, "permission denied"}, errCode as a
// number or as the text "1".
constexpr Access AdminApi(std::string_view noLogin, bool textCodes) {
  Access a{Access::kAdmin, Access::kJson, noLogin};
  a.textCodes = textCodes;
  return a;
}
// The file routes: a session, then the handler's own tests of the file
// switch, the root and the rights.
constexpr Access Files() { return Login(); }
constexpr Access PageFiles(bool linkLogin = false) {
  Access a{Access::kUser, Access::kPageRoute};
  a.linkLogin = linkLogin;
  return a;
}
constexpr Access FilesJson1000() { return {Access::kUser, Access::kJson, "未登录", 1000}; }
// A session user or an editing share visitor: the handler tells them apart.
constexpr Access FilesOrEditingVisitor() { return {}; }
// A session, or a caller the office bridge trusts: the handler decides.
constexpr Access OfficeCaller() { return {}; }

// Answers a request of another origin that would change something with
// {"errCode": 1, "errMsg": "cross-origin request refused"} and logs it.
void RefuseCrossOrigin(http::Request& req, http::Response& res);

// Applies `access` to the request. True: the handler may run. False: the
// refusal has been answered (and noted in the user-action log where the
// access says so).
bool Admit(const Access& access, http::Request& req, http::Response& res);

// Who sends a request's body, told before the body is read (the HTTP
// server's ServerOptions::sender): kRefused where Admit will refuse the
// route without a look at the body (no session, or not an administrator
// where one is needed), kStranger for any other request without a session,
// else kKnown. Routes not in the table count as open.
http::Sender BodySender(const http::Router& router, http::Request& req);

// The route table's registrations: each route with its access, bound to the
// router as Admit followed by the handler.
class Routes {
 public:
  explicit Routes(http::Router& router) : router_(router) {}
  void Handle(std::string_view method, std::string_view pattern, Access access, http::Handler handler);
  void Get(std::string_view p, Access a, http::Handler h) { Handle("GET", p, a, std::move(h)); }
  void Post(std::string_view p, Access a, http::Handler h) { Handle("POST", p, a, std::move(h)); }
  void Delete(std::string_view p, Access a, http::Handler h) { Handle("DELETE", p, a, std::move(h)); }

  struct Row {
    std::string method;
    std::string pattern;
    Access access;
  };
  const std::vector<Row>& rows() const { return rows_; }

 private:
  http::Router& router_;
  std::vector<Row> rows_;
};

// Every registration of every Routes object of the process, in order: the
// route table's access column as built, for tests that hold it against its
// list. Read it only once the table is built.
const std::vector<Routes::Row>& RegisteredRoutes();

// The file-manager page: what administrator routes show other users.
// Default: the error page "文件管理尚未启用".
void SetFileManagerPage(http::Handler page);
void FileManagerPage(http::Request& req, http::Response& res);

// The administrators' home ("/" and "server"), registered by the relay
// directory. Default: the error page "服务器配置尚未启用".
void SetServerHome(http::Handler page);
void ServerHome(http::Request& req, http::Response& res);

// A share link as the upload and create handlers see it for a visitor
// without a session: found, the link's path when found (else the reason, or
// "" when the file service is switched off), its password, its expiry
// (Unix seconds, 0 never) and its edit level (0 read-only).
struct ShareLinkCheck {
  bool found = false;
  std::string text;
  std::string password;
  int64_t expiry = 0;
  int edit = 0;
};
// What the share-link subsystem registers for its editing visitors: the link
// look-up, the password this visitor entered for a share ID ("" none) and
// the page that asks for it.
struct ShareVisitorHooks {
  std::function<ShareLinkCheck(http::Request& req, const std::string& id)> check;
  std::function<std::string(http::Request& req, const std::string& id)> enteredPassword;
  std::function<void(http::Request& req, http::Response& res, const std::string& id)> passwordPage;
};
void SetShareVisitorHooks(ShareVisitorHooks hooks);
// Without share links in the build: not found, "" while the file switch is
// off, else "id unexist" (logged) for an ID of 15 characters and "id error"
// for any other.
ShareLinkCheck CheckShareID(http::Request& req, const std::string& id);
std::string GetShareIdSession(http::Request& req, const std::string& id);
void LoginShareLink(http::Request& req, http::Response& res, const std::string& id);

}  // namespace controllers
