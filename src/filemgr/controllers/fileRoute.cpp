/*
 * Builds the FileCall a file handler starts from, or answers the request itself and returns
 * nullopt. The caller is settled first, either a session with its own root or a share visitor
 * whose root becomes the shared object. From then on both take the same way through the file
 * switch, the root and the path. The FileStep steers this with its texts and flags; an empty note
 * means that nothing is logged.
 */
#include "filemgr/controllers/fileRoute.h"

#include <ctime>

#include "base/http/request.h"
#include "console/controllers/reply.h"
#include "console/controllers/session.h"
#include "core/userLog/log.h"
#include "filemgr/oper/filePermission.h"
#include "platform/root.h"

namespace controllers {
namespace {

// fmt ignores surplus arguments, so callers pass "" for a note without a placeholder.
void Note(std::string_view user, std::string_view note, std::string_view a) {
  if (!note.empty()) userLog::SendUserLog(2, user, std::string_view(fmt::format(fmt::runtime(note), a)));
}

void Note(std::string_view user, std::string_view note, std::string_view a, std::string_view b) {
  if (!note.empty()) userLog::SendUserLog(2, user, std::string_view(fmt::format(fmt::runtime(note), a, b)));
}

std::string Outside(std::string_view root) { return "访问权限不足(" + std::string(root) + ")"; }

// The refusal of a page route: the error page outside "/api".
void Refuse(bool page, http::Request& req, http::Response& res, int code, const std::string& text,
            const std::string& pageText) {
  if (page && !IsApi(req)) return ErrorGet(req, res, pageText);
  SendJsonReply(res, code, text);
}

// The share visitor who writes: the link's checks, then the object as root.
bool AdmitEditingVisitor(const FileStep::Writes& w, http::Request& req, http::Response& res, FileCall& call) {
  const std::string id = req.Query("id");
  if (id.empty()) {
    SendJsonReply(res, 1, w.noLogin);
    return false;
  }
  ShareLinkCheck link = CheckShareID(req, id);
  if (!link.found) {
    if (link.text.empty()) {
      res.Send(200, "", "");
      return false;
    }
    Note("", w.notFound, id);
    SendJsonReply(res, 1, link.text);
    return false;
  }
  // An expiry of 0 or less never ends. The second named is still valid: 1000 passes at time 1000
  // and is refused at 1001.
  if (link.expiry > 0 && link.expiry < static_cast<int64_t>(time(nullptr))) {
    Note("", w.expired, id);
    SendJsonReply(res, 1, "分享链接已经到期，请联系管理员");
    return false;
  }
  if (!link.password.empty()) {
    // Compared with the link's present password, so a visitor who entered an earlier one gets the
    // password page again.
    std::string entered = GetShareIdSession(req, id);
    if (entered.empty() || entered != link.password) {
      Note("", w.password, id);
      LoginShareLink(req, res, id);
      return false;
    }
  }
  // The link's own setting and the owner's right must both allow writing.
  if (link.edit == 0 || !link.ownerMayWrite) {
    SendJsonReply(res, 1, "权限不足，权限为只读");
    return false;
  }
  if (!link.root) {
    userLog::SendUserLog(2, "", "share({}) lies outside its owner's root", id);
    SendJsonReply(res, 1002, Outside(link.path));
    return false;
  }
  // Filled only after the last check. call.session stays untouched, which leaves the user name
  // empty for the log entries that follow.
  call.root = *link.root;
  call.shareID = id;
  call.linkPath = link.path;
  call.linkEdit = true;
  return true;
}

}  // namespace

std::optional<FileCall> FileRouteStep(const FileStep& step, http::Request& req, http::Response& res) {
  FileCall call;
  Session s = GetSession(req);
  // A signed-in user takes the other branch even on a route open to visitors, and a share "id" in
  // the query then has no effect.
  if (step.writes && !s.isLogin) {
    if (!AdmitEditingVisitor(*step.writes, req, res, call)) return std::nullopt;
  } else {
    if (step.writes && !oper::CheckUserFilePermission(s.username, "none")) {
      Note(s.username, step.writes->readOnly, "");
      SendJsonReply(res, 1005, "权限为只读");
      return std::nullopt;
    }
    // The root has to be copied before the session is moved away.
    call.root = s.root;
    call.session = std::move(s);
  }
  const std::string& user = call.session.username;
  if (!oper::GetFileSwitchStatus(user)) {
    Note(user, step.switchOffNote, "");
    SendJsonReply(res, step.switchCode, step.switchText);
    return std::nullopt;
  }
  if (!step.rootNil.empty() && call.root.empty()) {
    Note(user, step.rootNilNote, "");
    Refuse(true, req, res, 1, std::string(step.rootNil), "rootDir为空");
    return std::nullopt;
  }
  // The path is inside the body, which is not read here: call.path stays empty and the handler
  // resolves what it finds against call.root.
  if (step.from == FileStep::kBody || step.from == FileStep::kFields) return call;
  std::string text = step.from == FileStep::kForm ? req.PostForm(step.field) : req.Query(step.field);
  // Comes before the fallback to the root, so it wins where a step sets both flags.
  if (text.empty() && step.emptyAnswersNothing) {
    res.Send(200, "");
    return std::nullopt;
  }
  if (text.empty() && step.emptyIsRoot) text = call.root;
  // The one decode of the path. Paths built later from its text must go through ResolveDecoded, or
  // a "%" in a file name would be decoded again.
  call.path = nv::platform::Root(call.root).Resolve(text);
  if (!call.path) {
    Note(user, step.outsideNote, text, call.root);
    const std::string refusal = Outside(call.root);
    Refuse(step.outsidePage, req, res, 1002, refusal, refusal);
    return std::nullopt;
  }
  return call;
}

}  // namespace controllers
