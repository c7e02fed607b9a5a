// Who may call each console route. Every route of the route table declares
// its access, and one check (Admit) applies it before the handler runs, so
// that handlers start with what they do; GetSession then tells them who
// calls. A route that acts on a file declares its file step too (FileStep):
// after Admit one step tests the file switch, decodes the path once, resolves
// it against the caller's root (or a share link's, held to its owner's
// current root) and answers the refusal in the route's own words, so the
// handler receives the session and the resolved path, never a text to
// decode or resolve again. Also the pages and checks that other subsystems register for the
// console: the file-manager page (the non-administrators' fallback), the
// administrators' home and the share-link look-up of editing visitors.
// Registration happens while the route table is built, before serving; the
// check and the registered hooks are then read-only and safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/router.h"
#include "base/http/server.h"
#include "console/controllers/session.h"
#include "platform/root.h"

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
// The file routes: a session, then the route's file step (FileStep).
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
// ---- The file step ----------------------------------------------------------

// What a file route's step reads and how it refuses.
struct FileStep {
  enum From {
    kQuery,      // the path is the query field `field`
    kForm,       // the path is the form field `field`
    kBody,       // the path comes in a body the handler streams: the step admits the
                 // caller and gives the root; the handler resolves the field through it
    kFields,     // several paths (a move, a list of uploads): the step admits the caller
                 // and the handler resolves each field through FileCall::Resolve
    kShareLink,  // a share visitor's route: the link's own checks, then the path inside it
  };
  From from = kQuery;
  std::string_view field = "path";
  // Without the file service: the user-log entry (level 2, "" none) and the answer.
  std::string_view switchOffNote;
  int switchCode = 1001;
  std::string_view switchText = "未开启文件管理服务";
  // A path outside the root: the user-log entry (level 2, "" none), a
  // format of the path as sent and the root. The answer is
  // {1002, "访问权限不足(" + root + ")"}.
  std::string_view outsideNote;
  // An empty path stands for the caller's root (the listing pages), or is
  // answered with an empty 200 (`emptyAnswersNothing`, the text editor).
  bool emptyIsRoot = false;
  bool emptyAnswersNothing = false;
  // A page route: outside "/api" a path outside the root shows the error
  // page (`outsidePage`), an empty root the error page "rootDir为空".
  bool outsidePage = false;
  // An empty root is refused before the path with this user-log entry and
  // {1, rootNil} (the error page on a page route); "" tests nothing.
  std::string_view rootNilNote;
  std::string_view rootNil;
  // Routes that write for a share visitor too (uploads, creation): the
  // user-log entries of their refusals (formats of the share ID).
  struct Writes {
    std::string_view readOnly;   // a read-only account: {1005, "权限为只读"}
    std::string_view noLogin;    // no session and no query "id": {1, noLogin}
    std::string_view notFound;   // a link the store does not know
    std::string_view expired;    // an expired link
    std::string_view password;   // the link's password not given
  };
  const Writes* writes = nullptr;
};

// What a file route's handler receives.
struct FileCall {
  Session session;           // the caller; a share visitor's is empty
  std::string root;          // the root text the path was resolved against
  std::optional<nv::platform::RootPath> path;  // the route's path (kQuery, kForm, kShareLink)
  std::string shareID;       // a share visitor's link, "" for a session
  std::string linkPath;      // the visitor's link: its path as stored
  bool linkEdit = false;     // visitors may write through it (its level and its owner's rights)
  // A further path text of the request resolved against `root`, decoded
  // once as the path was; nullopt outside.
  std::optional<nv::platform::RootPath> Resolve(std::string_view text) const;
};
using FileHandler = std::function<void(http::Request&, http::Response&, const FileCall&)>;

// The step itself, registered by the file manager (it holds the rights) and
// for kShareLink by the share links. Each answers the refusal itself and
// gives nullopt, or the call.
using FileStepFn = std::function<std::optional<FileCall>(const FileStep&, http::Request&, http::Response&)>;
void SetFileStep(FileStepFn step);
void SetShareLinkStep(FileStepFn step);
// Runs the step that `step` names: nullopt (with 500 answered) when none is
// registered.
std::optional<FileCall> RunFileStep(const FileStep& step, http::Request& req, http::Response& res);

// Where a route's handler runs, the route table's last column. On the
// handler pool by default; kInline on the connection's own thread, without
// the hop to the pool and back, for a handler that only reads or changes the
// configuration and other state in memory (under locks that no disk write or
// peer call holds) and writes a small answer, or that defers its waiting to
// a coroutine (Request::Defer); kInlineApi the same for the JSON form of a
// page route (the "*t" tail "/api"), its page staying on the pool. A handler
// that reads or writes files, saves a store, or calls a peer stays on the
// pool, and so does a route whose refusal is the file-manager page or that
// tries the login link: registering one inline aborts the process.
enum class Runs { kPool, kInline, kInlineApi };
inline constexpr Runs kInline = Runs::kInline;
inline constexpr Runs kInlineApi = Runs::kInlineApi;

// The route table's registrations: each route with its access, bound to the
// router as Admit followed by the handler.
class Routes {
 public:
  explicit Routes(http::Router& router) : router_(router) {}
  void Handle(std::string_view method, std::string_view pattern, Access access, http::Handler handler,
              Runs runs = Runs::kPool);
  void Get(std::string_view p, Access a, http::Handler h, Runs runs = Runs::kPool) {
    Handle("GET", p, a, std::move(h), runs);
  }
  void Post(std::string_view p, Access a, http::Handler h, Runs runs = Runs::kPool) {
    Handle("POST", p, a, std::move(h), runs);
  }
  void Delete(std::string_view p, Access a, http::Handler h, Runs runs = Runs::kPool) {
    Handle("DELETE", p, a, std::move(h), runs);
  }
  // A file route: Admit, then the file step, then the handler.
  void Files(std::string_view method, std::string_view pattern, Access access, FileStep step, FileHandler handler);

  struct Row {
    std::string method;
    std::string pattern;
    Access access;
    std::optional<FileStep> file;  // the route's file step
    Runs runs = Runs::kPool;       // file routes always run on the pool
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

// A share link as the file step sees it for a visitor without a session:
// found, the reason when not found ("" when the file service is switched
// off), its password (as the hooks compare it), its expiry (Unix seconds, 0
// never) and its edit level (0 read-only). `root` is the shared object as
// visitors reach it, resolved against its owner's current root (Windows
// form; nullopt when it no longer lies inside), and `ownerMayWrite` whether
// the owner may change files: a link never lets visitors write where its
// owner may not.
struct ShareLinkCheck {
  bool found = false;
  std::string text;
  std::string password;
  int64_t expiry = 0;
  int edit = 0;
  std::string path;                 // the link's path as stored
  std::optional<std::string> root;  // found: the object inside its owner's root
  bool ownerMayWrite = false;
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
