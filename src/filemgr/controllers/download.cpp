/*
 * Sends single files, packs folders into zip archives and sends those archives back.
 * GzipFolderPost stores an archive below a folder made from the temporary storage and the user's
 * name, and answers its path. DownloadFolderGet builds that same folder again and resolves the
 * given path against it, so both must keep using TmpStorageText and UserArchiveRoot in the same
 * way.
 */
#include "filemgr/controllers/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>

#include "base/core/text.h"
#include "base/http/file_serve.h"
#include "base/http/request.h"
#include "base/io/file_util.h"
#include "base/io/runtime.h"
#include "console/controllers/reply.h"
#include "console/controllers/session.h"
#include "core/header/config.h"
#include "core/nvlog/nvlog.h"
#include "core/userLog/log.h"
#include "core/utils/utils.h"
#include "filemgr/oper/archive.h"
#include "filemgr/oper/change.h"
#include "filemgr/oper/download.h"
#include "filemgr/oper/filePermission.h"
#include "platform/drive.h"
#include "platform/root.h"

namespace controllers {
namespace {

std::string OutsideRoot(std::string_view root) {
  return "访问权限不足(" + std::string(root) + ")";
}

// The temporary storage in the system's path form.
std::string TmpStorageText() {
  std::string tmp;
  {
    // Holds the lock just for the copy, so the path work below runs without blocking other users
    // of the configuration.
    std::lock_guard lock(header::gConfigLock);
    tmp = header::TotalData.BasicData.TmpStorage;
  }
  if (nv::platform::HasDrive(tmp)) return tmp;
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(tmp, ec);
  // When absolute() fails the configured text itself is converted, and when the conversion gives
  // nothing that text is returned unchanged.
  std::optional<std::string> win = nv::platform::FromNative(ec ? tmp : abs.lexically_normal().string());
  return win ? *win : tmp;
}

}  // namespace

std::string UserArchiveRoot(std::string_view tmpStorage, std::string_view user) {
  std::string safe;
  for (char c : user) safe += (c == '/' || c == '\\') ? '_' : c;
  // Also true for an empty name, which becomes "_"; ".." becomes "_..", an ordinary folder name.
  if (safe.find_first_not_of('.') == std::string::npos) safe = "_" + safe;
  return std::string(base::TrimTrailingSlashes(tmpStorage, base::SlashTrim::kKeepRoot)) + "/" + safe;
}

void DownloadFileGet(http::Request& req, http::Response& res, const FileCall& call) {
  oper::DownloadFileStream(req, res, *call.path);
  userLog::SendUserLog(1, call.session.username, "download file({})", call.path->text());
}

void GzipFolderPost(http::Request&, http::Response& res, const FileCall& call) {
  const Session& s = call.session;
  const nv::platform::RootPath& at = *call.path;
  std::string folder = at.text();
  // Each pass drops one slash, so "a///b" becomes "a//b" and then "a/b". Only this text changes;
  // the packing itself reads from `at`.
  for (size_t at2; (at2 = folder.find("//")) != std::string::npos;) folder.replace(at2, 2, 1, '/');
  if (folder.empty() || folder == "/") return JsonReply(res, Reply(1, "folderPath(" + folder + ")error"));
  if (oper::ObjectAttr(at) != 0) return JsonReply(res, Reply(1, "folderPath(" + folder + ") unexist"));

  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  // The clock reading gives each request its own subfolder, so a new archive of a folder does not
  // land on an earlier one.
  const std::string archiveFolder = UserArchiveRoot(TmpStorageText(), s.username) + "/" + std::to_string(nanos);
  std::optional<std::string> archiveNative = nv::platform::ToNative(archiveFolder);
  std::error_code ec;
  // The comma expression tests ec, not the returned bool, because create_directories also returns
  // false for a folder that already exists.
  if (!archiveNative || (std::filesystem::create_directories(*archiveNative, ec), ec)) {
    userLog::SendUserLog(3, s.username, "create folder({}) failed", archiveFolder);
    return JsonReply(res, Reply(1, "create folderPath(" + archiveFolder + ") failed"));
  }
  if (utils::IsObjectAttribute(*archiveNative) != 0) {
    userLog::SendUserLog(3, s.username, "folderPath({}) unexist", archiveFolder);
    return JsonReply(res, Reply(1, "folderPath(" + archiveFolder + ") unexist"));
  }
  // Trailing slashes go first, or the part after the last "/" would be empty: "C:/data/photos/"
  // gives "photos".
  std::string base(nv::base::TrimTrailingSlashes(folder));
  base = base.substr(base.find_last_of('/') == std::string::npos ? 0 : base.find_last_of('/') + 1);
  const std::string archive = archiveFolder + "/" + base + ".zip";
  // The same file as `archive`, spelled for the local file system; the other form is what the
  // client gets.
  const std::string archivePath = *archiveNative + "/" + base + ".zip";

  std::promise<base::Status> done;
  std::future<base::Status> result = done.get_future();
  // Captures locals by reference, which holds only because result.get() blocks until the job has
  // set its value. Do not return between the post and that wait.
  auto job = [&done, &at, &archivePath] { done.set_value(oper::ZipFolder(at, archivePath)); };
  asio::post(base::BlockingPool(), std::move(job));
  base::Status st = result.get();
  if (!st.ok()) {
    // Removes the request's whole subfolder, with whatever part of the archive was written; the ec
    // form keeps a failed removal from throwing.
    std::filesystem::remove_all(*archiveNative, ec);
    nvlog::Error("gzip folder({}) failed({})", folder, st.text);
    userLog::SendUserLog(3, s.username, "gzip folder({}) failed({})", folder, st.text);
    return JsonReply(res, Reply(1, st.text));
  }
  userLog::SendUserLog(1, s.username, "gzip folder({})", folder);
  JsonReply(res, Reply(0, archive));
}

void DownloadFolderGet(http::Request& req, http::Response& res, const FileCall& call) {
  const Session& s = call.session;
  const std::string path = req.Query("path");
  const std::string own = UserArchiveRoot(TmpStorageText(), s.username);
  std::optional<nv::platform::RootPath> at = nv::platform::Root(own).Resolve(path);
  if (!at) return JsonReply(res, Reply(1002, OutsideRoot(own)));
  oper::DownloadFileStream(req, res, *at);
  userLog::SendUserLog(1, s.username, "download folder({})", path);
}

}  // namespace controllers
