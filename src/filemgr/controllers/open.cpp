/*
 * Shows files in the browser and stores what the text editor sends back. Each handler receives a
 * FileCall and dereferences its path untested, so the path must be resolved before the handler
 * runs. OpenText reads through ReadTextFile, and SaveText holds new content to the same byte cap,
 * so a text that can be saved is not too large to be opened again. SaveText makes all its checks
 * before it opens a writer, then writes, sets the mode and commits in that order.
 */
#include "filemgr/controllers/open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/core/text.h"
#include "base/http/file_serve.h"
#include "base/http/form.h"
#include "base/http/request.h"
#include "base/io/file_util.h"
#include "console/controllers/reply.h"
#include "console/controllers/session.h"
#include "core/header/config.h"
#include "core/nvlog/nvlog.h"
#include "core/userLog/log.h"
#include "core/utils/utils.h"
#include "filemgr/oper/filePermission.h"
#include "filemgr/oper/open.h"
#include "filemgr/oper/thumbnail.h"
#include "filemgr/oper/upload.h"
#include "platform/root.h"

namespace controllers {
namespace {

using nv::base::json;

// The largest file the text editor opens and the largest text it saves.
constexpr uint64_t kTextEditMaxBytes = NV_TEXT_EDIT_MAX_BYTES;

}  // namespace

base::Result<std::string> ReadTextFile(const nv::platform::RootPath& path) {
  nv::platform::Fd fd;
  if (int e = oper::OpenForReading(path, &fd)) return base::Status::Fail("open " + path.text() + ": " + base::OpenErrorText(e));
  // Type and size are taken from the open descriptor rather than the path, so they describe the
  // very file that is read below even if the name is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Status::Fail(nv::base::PathErrorText("stat", path.text(), errno));
  if (!S_ISREG(st.st_mode)) return base::Status::Fail(path.text() + " is not a regular file");
  // Refused before any memory is reserved. The cap is inclusive: a file of exactly
  // kTextEditMaxBytes still opens.
  if (static_cast<uint64_t>(st.st_size) > kTextEditMaxBytes)
    return base::Status::Fail(path.text() + " is larger than " + std::to_string(kTextEditMaxBytes) + " bytes");
  std::string out;
  // The size is only a hint for the allocation; the loop reads until end of file, so a file that
  // shrinks or grows in between yields what is really there.
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[64 << 10];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    // A read interrupted by a signal is repeated, and a short read just adds fewer bytes. With
    // full reads, 150000 bytes arrive as 65536, 65536 and 18928, and a final 0 ends the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Status::Fail(nv::base::PathErrorText("read", path.text(), errno));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // A file that grows while it is read is held to the same cap.
    if (out.size() > kTextEditMaxBytes)
      return base::Status::Fail(path.text() + " is larger than " + std::to_string(kTextEditMaxBytes) + " bytes");
  }
  return out;
}

void GetThumbnail(http::Request& req, http::Response& res, const FileCall& call) {
  const nv::platform::RootPath* p = &*call.path;
  nv::platform::Fd fd;
  struct stat st {};
  // The order matters: fstat needs the opened descriptor, and st_mode is meaningful only after
  // fstat succeeds. All three failures give the same 500 text.
  if (oper::OpenForReading(*p, &fd) != 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return res.Send(500, "Failed to open image", "text/plain; charset=utf-8");
  base::Result<std::string> jpeg = oper::MakeThumbnail(fd.get(), oper::ThumbnailWidth(req.Query("width")));
  if (!jpeg.ok()) return res.Send(500, jpeg.status().text, "text/plain; charset=utf-8");
  res.Send(200, std::move(*jpeg), "image/jpeg");
}

void OpenFileGet(http::Request& req, http::Response& res, const FileCall& call) {
  nvlog::Debug("open file path:{}", call.path->text());
  // The response is handed on to TryOpenFile; nothing is sent from here.
  oper::TryOpenFile(req, res, call.session.username, call.path, true);
  userLog::SendUserLog(1, call.session.username, "download file({}) success", call.path->text());
}

void OpenText(http::Request& req, http::Response& res, const FileCall& call) {
  // The wildcard value keeps its leading slash. "/api" selects plain JSON, anything else the
  // rendered page, but a failed read is answered in JSON either way.
  const bool api = req.Param("t") == "/api";
  const Session& s = call.session;
  const std::string& path = call.path->text();
  base::Result<std::string> read = ReadTextFile(*call.path);
  if (!read.ok()) {
    nvlog::Error("open text({}) failed:{}", path, read.status().text);
    userLog::SendUserLog(2, s.username, "open text({}) failed:{}", path, read.status().text);
    return JsonReply(res, Reply(1, read.status().text));
  }
  std::string content = std::move(*read);
  // Worked out before content is moved into the JSON below, since the empty test would mean
  // nothing afterwards. A file holding "abc" opens read-only unless edit=1 is given; an empty file
  // is editable at once.
  const bool readOnly = !(req.Query("edit") == "1" || content.empty());
  userLog::SendUserLog(1, s.username, "open text({}) success", path);
  json data{{"content", std::move(content)}, {"path", path},   {"isLogin", true}, {"readOnly", readOnly},
            {"isMobile", IsMobile(req.Header("User-Agent"))}, {"loginUsername", s.username}};
  if (api) return JsonReply(res, data);
  RenderPage(req, res, "textEdit.html", data);
}

void SaveText(http::Request& req, http::Response& res, const FileCall& call) {
  const Session& s = call.session;
  const std::string& path = call.path->text();
  const nv::platform::RootPath* p = &*call.path;
  // kSaveText names no Writes entry, so the write right is tested here, before the form content is
  // taken or the file is looked at.
  if (!oper::CheckUserFilePermission(s.username, "none")) {
    userLog::SendUserLog(2, s.username, "save text error, user is readonly");
    return JsonReply(res, Reply(1005, "权限为只读"));
  }
  const std::string content = req.PostForm("content");
  struct stat st {};
  std::optional<nv::platform::RootPath> folder = p->Parent();
  // Only an existing regular file can be saved, so this route creates none. The parent is needed
  // for the temporary file, and the st filled here supplies the mode that is copied later.
  if (!folder || p->Stat(&st) != 0 || !S_ISREG(st.st_mode)) {
    nvlog::Error("save text({}) failed, unexist", path);
    userLog::SendUserLog(2, s.username, "save text({}) failed, unexist", path);
    return JsonReply(res, Reply(1, "file(" + path + ") unexist"));
  }
  // An empty text is refused, so a save cannot blank a file.
  if (content.empty()) {
    nvlog::Error("save text({}) failed, content is null", path);
    userLog::SendUserLog(2, s.username, "save text({}) failed, content is null", path);
    return JsonReply(res, Reply(1, "content is null"));
  }
  if (content.size() > kTextEditMaxBytes) {
    userLog::SendUserLog(2, s.username, "save text({}) failed, content is too large", path);
    return JsonReply(res, Reply(1, "content is larger than " + std::to_string(kTextEditMaxBytes) + " bytes"));
  }
  // The new text goes to a temporary file beside the old one and replaces it
  // in one rename, keeping its permission bits: a write that fails (a full
  // disk) leaves the old file whole.
  auto writer = oper::UploadWriter::Open(*folder);
  if (!writer.ok()) {
    nvlog::Error("save text({}) failed, open err:{}", path, writer.status().text);
    userLog::SendUserLog(2, s.username, "save text({}) failed, open err:{}", path, writer.status().text);
    return JsonReply(res, Reply(1, "save text(" + path + ") err"));
  }
  base::Status wrote = (*writer)->Write(content);
  // Each step runs only if the one before succeeded, so wrote keeps the first failure. The mode is
  // set before the commit so that the new file never shows under its final name with other bits.
  // The mask drops the file type: 0100644 becomes 0644.
  if (wrote.ok()) wrote = (*writer)->SetMode(st.st_mode & 07777);
  if (wrote.ok()) wrote = (*writer)->Commit(*p, oper::Existing::kReplace);
  if (!wrote.ok()) {
    nvlog::Error("save text({}) failed, WriteString err:{}", path, wrote.text);
    userLog::SendUserLog(2, s.username, "save text({}) failed, WriteString err:{}", path, wrote.text);
    return JsonReply(res, Reply(1, "write file(" + path + ") err"));
  }
  userLog::SendUserLog(1, s.username, "save text({}) success", path);
  JsonReply(res, Reply(0, "success"));
}

}  // namespace controllers
