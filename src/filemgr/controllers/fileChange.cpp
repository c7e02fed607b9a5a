/*
 * Carries out one admitted change per call: the path arrives resolved in call.path, an operation
 * of oper does the work, and its status becomes both the user-log entry (level 1 for success, 2
 * for failure) and the reply's code and text. Creating a folder and creating a file share one
 * helper. Delete, rename and move first ask for the account's rights themselves. Rename and move
 * also build further paths from the resolved path's text, and each of these must resolve below
 * call.root before the disk is touched.
 */
#include "filemgr/controllers/fileChange.h"

#include "console/controllers/session.h"
#include "core/userLog/log.h"
#include "filemgr/controllers/fileUpload.h"
#include "filemgr/oper/change.h"
#include "filemgr/oper/filePermission.h"
#include "platform/root.h"

namespace controllers {
namespace {

using CreateOp = base::Status (*)(const nv::platform::RootPath&);

// Tests no rights: the steps of both create routes carry `writes`, so FileRouteStep has already
// turned away read-only accounts and share links without editing. `success` is formatted with the
// path, `failure` with the path and the status text.
void Create(const FileCall& call, http::Response& res, std::string_view success, std::string_view failure,
            CreateOp op) {
  // Empty for a share visitor, because the step fills call.session only for a caller with a
  // session.
  const std::string& user = call.session.username;
  const nv::platform::RootPath& at = *call.path;
  base::Status st = op(at);
  if (st.ok()) {
    userLog::SendUserLog(1, user, fmt::runtime(success), at.text());
  } else {
    userLog::SendUserLog(2, user, fmt::runtime(failure), at.text(), st.text);
  }
  ReplyCode(res, st.code, st.text);
}

}  // namespace

void CreateFolder(http::Request&, http::Response& res, const FileCall& call) {
  Create(call, res, "create folder({}) success", "create folder({}) failed({})", oper::CreateFolder);
}

void CreateFile(http::Request&, http::Response& res, const FileCall& call) {
  Create(call, res, "create file({}) success", "create file({}) failed({})", oper::CreateFile);
}

void DeleteObject(http::Request&, http::Response& res, const FileCall& call) {
  const Session& s = call.session;
  // The link itself is what goes: a link inside the root may be removed even
  // when it points outside.
  const nv::platform::Root root(call.root);
  const nv::platform::RootPath& at = *call.path;
  // Asks for the right "delete", where rename and move ask with "none": an account may be allowed
  // to write and still be barred from deleting.
  if (!oper::CheckUserFilePermission(s.username, "delete")) {
    userLog::SendUserLog(2, s.username, "delete  error, permission denied!");
    return ReplyCode(res, 1005, "删除失败(权限不足)");
  }
  base::Status st = oper::DeleteObject(at, root);
  if (st.ok()) {
    userLog::SendUserLog(1, s.username, "delete {} success", at.text());
  } else {
    userLog::SendUserLog(2, s.username, "delete {} failed({})", at.text(), st.text);
  }
  ReplyCode(res, st.code, st.text);
}

void RenameObject(http::Request& req, http::Response& res, const FileCall& call) {
  const Session& s = call.session;
  const nv::platform::RootPath& at = *call.path;
  std::string name = req.PostForm("rename");
  // The new name is decoded on its own, once, and joined to the folder of
  // the path already resolved.
  std::optional<std::string> decodedName = nv::platform::DecodePathText(name);
  // When the name cannot be decoded, the text ends in "/" and serves only the log entry below.
  // Otherwise "b.txt" beside "/data/a.txt" gives "/data/b.txt".
  std::string renamed = oper::ParentPath(at.text()) + "/" + decodedName.value_or("");
  std::optional<nv::platform::RootPath> target =
      decodedName ? nv::platform::Root(call.root).ResolveDecoded(renamed) : std::nullopt;
  // A name that cannot be decoded and one that leads outside the root get the same answer. This
  // comes before the rights test, so a read-only account with such a name is told about the path.
  if (!target) {
    userLog::SendUserLog(2, s.username, "rename  failed, path permissions error({}, {})", renamed, call.root);
    return ReplyOutsideRoot(res, call.root);
  }
  if (!oper::CheckUserFilePermission(s.username, "none")) {
    userLog::SendUserLog(2, s.username, "rename  error, user is readonly");
    return ReplyCode(res, 1005, "权限为只读");
  }
  base::Status st = oper::RenameObject(at, *target);
  if (st.ok()) {
    // `name` is logged as the form sent it, still encoded, while the old path is the decoded text.
    userLog::SendUserLog(1, s.username, "rename ({}->{}) success", at.text(), name);
  } else {
    userLog::SendUserLog(2, s.username, "rename ({}->{}) failed({})", at.text(), name, st.text);
  }
  ReplyCode(res, st.code, st.text);
}

// The form's "path" is the folder that holds the object, and "destPath" is relative to it. With
// "/data/in", "../out" and "a.txt" the source text is "/data/in/a.txt" and the target text
// "/data/in/../out/a.txt".
void MoveObject(http::Request& req, http::Response& res, const FileCall& call) {
  const Session& s = call.session;
  const nv::platform::RootPath& source = *call.path;
  // The other paths continue the one the step resolved, as decoded text:
  // each is resolved once, never decoded again.
  const std::string& folder = source.text();
  const nv::platform::Root root(call.root);
  auto refuse = [&](const std::string& refused) {
    userLog::SendUserLog(2, s.username, "move  failed, path permissions error({}, {})", refused, call.root);
    ReplyOutsideRoot(res, call.root);
  };
  std::optional<std::string> destPath = nv::platform::DecodePathText(req.PostForm("destPath"));
  std::optional<std::string> name = nv::platform::DecodePathText(req.PostForm("name"));
  std::string destFolder = folder + "/" + destPath.value_or("");
  std::optional<nv::platform::RootPath> dest = destPath ? root.ResolveDecoded(destFolder) : std::nullopt;
  // `dest` serves only as this test; the operation works with `to`, which is resolved from the
  // longer text further down.
  if (!dest) return refuse(destFolder);
  if (!oper::CheckUserFilePermission(s.username, "none")) {
    userLog::SendUserLog(2, s.username, "move  error, user is readonly");
    return ReplyCode(res, 1005, "权限为只读");
  }
  std::string sourceObject = folder + "/" + name.value_or("");
  std::string destObject = destFolder + "/" + name.value_or("");
  std::optional<nv::platform::RootPath> from = name ? root.ResolveDecoded(sourceObject) : std::nullopt;
  // A name that cannot be decoded ends here, with the bare source folder in the log entry.
  if (!from) return refuse(sourceObject);
  std::optional<nv::platform::RootPath> to = name ? root.ResolveDecoded(destObject) : std::nullopt;
  if (!to) return refuse(destObject);
  base::Status st = oper::MoveObject(source, *from, *to);
  if (st.ok()) {
    // Names the two folders, not the object moved. destFolder is the joined text, so a ".." from
    // "destPath" still shows.
    userLog::SendUserLog(1, s.username, "move ({}->{}) success", folder, destFolder);
  } else {
    userLog::SendUserLog(2, s.username, "move ({}->{}) failed({})", folder, destFolder, st.text);
  }
  ReplyCode(res, st.code, st.text);
}

}  // namespace controllers
