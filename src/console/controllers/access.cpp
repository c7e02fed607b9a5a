/*
 * Enforces each console route's declared access and hands file routes a call that their file step
 * has already checked. Routes wraps every handler so that Admit runs first, then for file routes
 * RunFileStep; whichever refuses also writes the answer, and the handler is skipped. The same
 * registrations fill a process-wide list, from which BodySender predicts Admit's refusals before a
 * body is read. Subsystems plug pages and steps into one shared set of hooks, and most lookups
 * have a fallback while a hook is empty. Registration must be complete before requests are served,
 * since neither the list nor the hooks are locked.
 */
#include "console/controllers/access.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "base/core/json.h"
#include "console/controllers/reply.h"
#include "console/controllers/session.h"
#include "console/web/origin.h"
#include "core/header/config.h"
#include "core/nvlog/nvlog.h"
#include "core/userLog/log.h"

namespace controllers {

namespace {

struct Hooks {
  http::Handler file_manager;
  http::Handler server_home;
  ShareVisitorHooks share;
  FileStepFn file_step;
  FileStepFn share_link_step;
};
Hooks& GetHooks() {
  static Hooks hooks;  // written while the route table is built, read-only afterwards
  return hooks;
}

// {code, msg}, the code as a number or as a text.
void Refuse(http::Response& res, const Access& a, int code, std::string_view msg) {
  // With textCodes, code 1 goes out as the string "1"; otherwise SendJsonReply gets the number.
  if (!a.textCodes) return SendJsonReply(res, code, msg);
  nv::base::json j = nv::base::json::object();
  j["errCode"] = std::to_string(code);
  j["errMsg"] = std::string(msg);
  JsonReply(res, j);
}

// The note with each "{field}" replaced by that form field's value.
std::string Note(http::Request& req, std::string_view note) {
  std::string out;
  while (!note.empty()) {
    size_t open = note.find('{');
    size_t close = open == std::string_view::npos ? open : note.find('}', open);
    // No brace, or one never closed, ends the loop and the rest is kept as written. For "del
    // {path}!" open is 4 and close 9, so the field name is the 4 characters from 5, and "!"
    // remains. Inserted values are not scanned again, so braces typed into a form field stay
    // literal.
    if (close == std::string_view::npos) break;
    out += note.substr(0, open);
    out += req.PostForm(note.substr(open + 1, close - open - 1));
    note.remove_prefix(close + 1);
  }
  return out + std::string(note);
}

}  // namespace

void RefuseCrossOrigin(http::Request& req, http::Response& res) {
  nvlog::Warn("refused {} {} from another origin({}, {})", req.method(), req.path(), req.Header("Origin"),
              req.Header("Referer"));
  SendJsonReply(res, 1, "cross-origin request refused");
}

bool Admit(const Access& a, http::Request& req, http::Response& res) {
  // Stands ahead of the kAnyone return, so public routes that change state are covered too.
  if (a.changesState && web::FromOtherOrigin(req)) {
    RefuseCrossOrigin(req, res);
    return false;
  }
  if (a.who == Access::kAnyone) return true;
  // Only a kPageRoute has two forms; for the other answers api stays false, whatever the path.
  const bool api = a.answer == Access::kPageRoute && IsApi(req);
  Session s = GetSession(req);
  if (!s.isLogin && a.linkLogin && !api) {
    LinkLogin(req, res);
    // s is a copy taken before the link login, so the session must be read again to see whether it
    // succeeded. If it did not, the login refusal below follows.
    s = GetSession(req);
  }
  if (!s.isLogin) {
    if (a.answer == Access::kJson) {
      Refuse(res, a, a.code, a.noLogin);
    } else if (api) {
      Refuse(res, a, 1, "not login");
    } else {
      LoginGet(req, res);
    }
    return false;
  }
  if (a.who == Access::kAdmin && !IsAdmin(s.username)) {
    // The entry needs a username, so it is written only here, where a session exists but lacks the
    // administrator's rights.
    if (!a.refusedNote.empty()) userLog::SendUserLog(2, s.username, Note(req, a.refusedNote));
    // deniedJson is tested before the page form, so such a route answers JSON to other users even
    // though a missing session still gets the login page.
    if (a.answer == Access::kJson || a.deniedJson) {
      Refuse(res, a, 1, a.denied);
    } else if (api) {
      Refuse(res, a, 1, "not admin");
    } else {
      FileManagerPage(req, res);
    }
    return false;
  }
  return true;
}

namespace {
std::vector<Routes::Row>& AllRows() {
  static std::vector<Routes::Row> rows;  // written while route tables are built
  return rows;
}
}  // namespace

const std::vector<Routes::Row>& RegisteredRoutes() { return AllRows(); }

void Routes::Handle(std::string_view method, std::string_view pattern, Access access, http::Handler handler,
                    Runs runs) {
  rows_.push_back({std::string(method), std::string(pattern), access, std::nullopt, runs});
  AllRows().push_back(rows_.back());
  // The access is captured by value, but its string_view members still point at the caller's text,
  // which must outlive the router; string literals do.
  router_.Handle(method, pattern, [access, handler = std::move(handler)](http::Request& req, http::Response& res) {
    if (Admit(access, req, res)) handler(req, res);
  });
  if (runs == Runs::kPool) return;
  // The refusals that the connection's thread may answer: JSON and the
  // login page, never the file-manager page (a listing) or a link login.
  const bool api = runs == Runs::kInlineApi;
  // Admin() with kInline is caught here, because its refusal is the file-manager page. AdminJson()
  // passes through deniedJson, and PageAdmin() with kInlineApi passes because only its JSON form
  // leaves the pool.
  const bool pageRefusal = access.who == Access::kAdmin && !access.deniedJson &&
                           (access.answer == Access::kPages || (access.answer == Access::kPageRoute && !api));
  if (pageRefusal || (access.linkLogin && !api)) {
    std::fprintf(stderr, "route %.*s %.*s cannot run inline: its refusal is a page\n", static_cast<int>(method.size()),
                 method.data(), static_cast<int>(pattern.size()), pattern.data());
    std::abort();
  }
  // Reached only once every possible refusal is known to suit the connection's thread. kInlineApi
  // limits the marking to the API suffix; kInline passes an empty one.
  router_.SetQuick(method, pattern, api ? gApiSuffix : std::string_view());
}

void Routes::Files(std::string_view method, std::string_view pattern, Access access, FileStep step,
                   FileHandler handler) {
  // The row's runs keeps its default, kPool, and SetQuick is never called for a file route.
  rows_.push_back({std::string(method), std::string(pattern), access, step});
  AllRows().push_back(rows_.back());
  router_.Handle(method, pattern,
                 [access, step, handler = std::move(handler)](http::Request& req, http::Response& res) {
                   if (!Admit(access, req, res)) return;
                   std::optional<FileCall> call = RunFileStep(step, req, res);
                   // An empty call means the step has already answered, so nothing more may be
                   // written here.
                   if (call) handler(req, res, *call);
                 });
}

std::optional<nv::platform::RootPath> FileCall::Resolve(std::string_view text) const {
  // Uses the root stored in this call, so further paths of a request are held to the same root as
  // the first.
  return nv::platform::Root(root).Resolve(text);
}

void SetFileStep(FileStepFn step) { GetHooks().file_step = std::move(step); }
void SetShareLinkStep(FileStepFn step) { GetHooks().share_link_step = std::move(step); }

std::optional<FileCall> RunFileStep(const FileStep& step, http::Request& req, http::Response& res) {
  // Only kShareLink picks the share-link step; the other sources all share the file manager's.
  const FileStepFn& fn = step.from == FileStep::kShareLink ? GetHooks().share_link_step : GetHooks().file_step;
  if (fn) return fn(step, req, res);
  nvlog::Error("{} {}: no file step registered", req.method(), req.path());
  res.Send(500, "");
  return std::nullopt;
}

void SetFileManagerPage(http::Handler page) { GetHooks().file_manager = std::move(page); }

void FileManagerPage(http::Request& req, http::Response& res) {
  if (const auto& page = GetHooks().file_manager) return page(req, res);
  ErrorGet(req, res, "文件管理尚未启用");
}

void SetServerHome(http::Handler page) { GetHooks().server_home = std::move(page); }

void ServerHome(http::Request& req, http::Response& res) {
  if (const auto& page = GetHooks().server_home) return page(req, res);
  ErrorGet(req, res, "服务器配置尚未启用");
}

void SetShareVisitorHooks(ShareVisitorHooks hooks) { GetHooks().share = std::move(hooks); }

ShareLinkCheck CheckShareID(http::Request& req, const std::string& id) {
  // A registered check replaces everything below, including the file-switch test.
  if (const auto& check = GetHooks().share.check) return check(req, id);
  ShareLinkCheck c;
  bool fileSwitch;
  {
    // The configuration lock is held just long enough to copy the switch, not while logging.
    std::lock_guard lock(header::gConfigLock);
    fileSwitch = header::TotalData.BasicData.FileSwitch;
  }
  if (!fileSwitch) return c;
  // Counts bytes, not characters. Both outcomes leave found false; only the text differs.
  if (id.size() != 15) {
    c.text = "id error";
    return c;
  }
  nvlog::Error("id({}) unexist", id);
  c.text = "id unexist";
  return c;
}

std::string GetShareIdSession(http::Request& req, const std::string& id) {
  const auto& entered = GetHooks().share.enteredPassword;
  // Without a hook the result is the same empty string that means no password was entered.
  return entered ? entered(req, id) : std::string();
}

void LoginShareLink(http::Request& req, http::Response& res, const std::string& id) {
  if (const auto& page = GetHooks().share.passwordPage) return page(req, res, id);
  ErrorGet(req, res, "分享链接尚未启用");
}

}  // namespace controllers

namespace controllers {

http::Sender BodySender(const http::Router& router, http::Request& req) {
  // The access column by method and pattern, built at the first request
  // with a body (the table is complete by then).
  static const auto table = [] {
    std::map<std::pair<std::string, std::string>, Access, std::less<>> t;
    for (const Routes::Row& r : RegisteredRoutes()) {
      std::string_view p = r.pattern;
      if (!p.empty() && p.front() == '/') p.remove_prefix(1);
      // The leading slash is dropped here and in the lookup below, so "/a" and "a" give the same
      // key. For a duplicate key emplace keeps the first row registered.
      t.emplace(std::pair{r.method, std::string(p)}, r.access);
    }
    return t;
  }();
  const Session s = GetSession(req);
  // The answer for every case in which no refusal can be foretold; the body is then read and Admit
  // decides later.
  const http::Sender unrefused = s.isLogin ? http::Sender::kKnown : http::Sender::kStranger;
  const http::Router::Match m = router.Find(req.method(), req.path());
  if (m.kind != http::Router::Match::kFound) return unrefused;
  std::string_view p = m.pattern;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  auto it = table.find(std::pair{std::string(req.method()), std::string(p)});
  if (it == table.end()) return unrefused;
  const Access& a = it->second;
  // Where Admit would refuse without looking at the body. A link login and
  // a refusal noted with form fields need the body; those are read.
  if (a.who == Access::kAnyone || a.linkLogin) return unrefused;
  if (!s.isLogin) return http::Sender::kRefused;
  // A non-empty refusedNote rules out the early refusal, since Note may need form fields from the
  // body.
  if (a.who == Access::kAdmin && a.refusedNote.empty() && !IsAdmin(s.username)) return http::Sender::kRefused;
  // Callers without a session have left above, so this yields kKnown.
  return unrefused;
}

}  // namespace controllers
