#include "filemgr/controllers/open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/http/file_serve.h"
#include "base/http/form.h"
#include "base/http/request.h"
#include "console/controllers/reply.h"
#include "console/controllers/session.h"
#include "core/header/config.h"
#include "core/nvlog/nvlog.h"
#include "core/userLog/log.h"
#include "core/utils/utils.h"
#include "filemgr/controllers/filePermission.h"
#include "filemgr/oper/thumbnail.h"

namespace controllers {
namespace {

using nv::base::json;

std::string OutsideRoot(std::string_view root) {
  return "访问权限不足(" + std::string(root) + ")";
}

std::string Slashed(std::string_view path) {
  std::string p(path);
  for (char& c : p)
    if (c == '\\') c = '/';
  return p;
}

void OpenFailed(http::Response& res, std::string_view path, int err) {
  json reply{{"err", {{"Op", "open"}, {"Path", path}, {"Err", err}}}, {"filePath", path}};
  res.Send(404, nv::base::JsonDump(reply), "application/json; charset=utf-8");
}

// The decoded path inside the root with its native form; nullopt when the
// root test or the link test refuses it.
struct RootedPath {
  std::string path;
  std::string native;
};
std::optional<RootedPath> Rooted(bool admin, std::string_view path, std::string_view root) {
  if (!GetUserPathPermission(admin, path, root)) return std::nullopt;
  std::optional<std::string> decoded = DecodeFilePath(path);
  if (!decoded) return std::nullopt;
  std::string p = Slashed(*decoded);
  std::optional<std::string> native = RootNativePath(p, root);
  if (!native) return std::nullopt;
  return RootedPath{std::move(p), std::move(*native)};
}

}  // namespace

std::string PlayerAddress(std::string_view protocol, std::string_view host, std::string_view path,
                          std::string_view shareID) {
  std::string base = std::string(protocol) + "://" + std::string(host);
  if (shareID.empty()) return base + "/download-file?path=" + http::QueryEscape(path);
  return base + "/share-fileManagement?path=" + http::QueryEscape(path) + "&action=download&shareID=" + http::QueryEscape(shareID);
}

std::string ReadFile(const std::string& native) {
  int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::printf("open file(%s) err:%s\n", native.c_str(), std::strerror(errno));
    return "";
  }
  std::string out;
  char buf[64 << 10];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::printf("read file(%s) err:%s\n", native.c_str(), std::strerror(errno));
      ::close(fd);
      return "";
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

void TryOpenFile(http::Request& req, http::Response& res, std::string_view user, std::string_view path,
                 bool isLogin, std::string_view root) {
  nvlog::Debug("open file user:{}, login:{}, path:{}", user, isLogin, path);
  std::optional<std::string> native = path.empty() ? std::nullopt : RootNativePath(path, root);
  int fd = native ? ::open(native->c_str(), O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) {
    const int err = native ? errno : ENOENT;
    nvlog::Error("open file({}) err:{}", path, std::strerror(err));
    return OpenFailed(res, path, err);
  }
  ::close(fd);
  const std::string::size_type slash = path.find_last_of('/');
  const std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  std::string ext = utils::GetNameExt(name);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "mkv") {
    json data{{"fileName", name},
              {"urlAddr", PlayerAddress(header::gCurWebProtocol, req.Header("Host"), path, req.Query("shareID"))},
              {"playType", "video/mp4"}};
    return RenderPage(req, res, "onlinePlay.html", data);
  }
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.SetHeader("Content-Security-Policy", "sandbox");
  base::Status st = http::ServeFile(req, res, *native);
  if (!st.ok()) {
    // A folder opens but is no file to serve.
    res.EraseHeader("X-Content-Type-Options");
    res.EraseHeader("Content-Security-Policy");
    nvlog::Error("open file({}) err:{}", path, st.text);
    OpenFailed(res, path, st.code == 404 ? ENOENT : EISDIR);
  }
}

void GetThumbnail(http::Request& req, http::Response& res) {
  Session s = GetSession(req);
  const std::string path = req.Query("path");
  if (!GetFileSwitchStatus(s.username)) {
    userLog::SendUserLog(2, s.username, "download file error, file switch is off");
    return JsonReply(res, Reply(1001, "未开启文件管理服务"));
  }
  std::optional<RootedPath> p = Rooted(IsAdmin(s.username), path, s.root);
  if (!p) {
    userLog::SendUserLog(2, s.username, "download file  failed, path permissions error({}, {})", path, s.root);
    return JsonReply(res, Reply(1002, OutsideRoot(s.root)));
  }
  base::Result<std::string> jpeg = oper::MakeThumbnail(p->native, oper::ThumbnailWidth(req.Query("width")));
  if (!jpeg.ok()) return res.Send(500, jpeg.status().text, "text/plain; charset=utf-8");
  res.Send(200, std::move(*jpeg), "image/jpeg");
}

void OpenFileGet(http::Request& req, http::Response& res) {
  Session s = GetSession(req);
  const std::string path = req.Query("path");
  nvlog::Debug("open file path:{}", path);
  if (!GetFileSwitchStatus(s.username)) {
    userLog::SendUserLog(2, s.username, "download file error, file switch is off");
    return JsonReply(res, Reply(1001, "未开启文件管理服务"));
  }
  if (!GetUserPathPermission(IsAdmin(s.username), path, s.root)) {
    userLog::SendUserLog(2, s.username, "download file  failed, path permissions error({}, {})", path, s.root);
    return JsonReply(res, Reply(1002, OutsideRoot(s.root)));
  }
  std::optional<std::string> decoded = DecodeFilePath(path);
  TryOpenFile(req, res, s.username, Slashed(decoded ? *decoded : path), true, s.root);
  userLog::SendUserLog(1, s.username, "download file({}) success", path);
}

void OpenText(http::Request& req, http::Response& res) {
  const bool api = req.Param("t") == "/api";
  Session s = GetSession(req);
  if (!GetFileSwitchStatus(s.username)) {
    userLog::SendUserLog(2, s.username, "open text error, file switch is off");
    return JsonReply(res, Reply(1001, "未开启文件管理服务"));
  }
  const std::string path = req.Query("path");
  if (path.empty()) return res.Send(200, "");
  std::optional<RootedPath> p = Rooted(IsAdmin(s.username), path, s.root);
  if (!p) {
    userLog::SendUserLog(2, s.username, "open text failed, path permissions error({}, {})", path, s.root);
    return JsonReply(res, Reply(1002, OutsideRoot(s.root)));
  }
  std::string content = ReadFile(p->native);
  const bool readOnly = !(req.Query("edit") == "1" || content.empty());
  userLog::SendUserLog(1, s.username, "open text({}) success", path);
  json data{{"content", std::move(content)}, {"path", path},   {"isLogin", true}, {"readOnly", readOnly},
            {"isMobile", IsMobile(req.Header("User-Agent"))}, {"loginUsername", s.username}};
  if (api) return JsonReply(res, data);
  RenderPage(req, res, "textEdit.html", data);
}

void SaveText(http::Request& req, http::Response& res) {
  Session s = GetSession(req);
  if (!GetFileSwitchStatus(s.username)) {
    userLog::SendUserLog(2, s.username, "save text error, file switch is off");
    return JsonReply(res, Reply(1001, "未开启文件管理服务"));
  }
  const std::string path = req.PostForm("path");
  std::optional<RootedPath> p = Rooted(IsAdmin(s.username), path, s.root);
  if (!p) {
    userLog::SendUserLog(2, s.username, "save text  failed, path permissions error({}, {})", path, s.root);
    return JsonReply(res, Reply(1002, OutsideRoot(s.root)));
  }
  if (!CheckUserFilePermission(s.username, "none")) {
    userLog::SendUserLog(2, s.username, "save text error, user is readonly");
    return JsonReply(res, Reply(1005, "权限为只读"));
  }
  const std::string content = req.PostForm("content");
  if (utils::IsObjectAttribute(p->native) != 1) {
    nvlog::Error("save text({}) failed, unexist", path);
    userLog::SendUserLog(2, s.username, "save text({}) failed, unexist", path);
    return JsonReply(res, Reply(1, "file(" + path + ") unexist"));
  }
  if (content.empty()) {
    nvlog::Error("save text({}) failed, content is null", path);
    userLog::SendUserLog(2, s.username, "save text({}) failed, content is null", path);
    return JsonReply(res, Reply(1, "content is null"));
  }
  int fd = ::open(p->native.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0777);
  if (fd < 0) {
    const std::string err = std::strerror(errno);
    nvlog::Error("save text({}) failed, open err:{}", path, err);
    userLog::SendUserLog(2, s.username, "save text({}) failed, open err:{}", path, err);
    return JsonReply(res, Reply(1, "save text(" + path + ") err"));
  }
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string err = std::strerror(n < 0 ? errno : EIO);
      ::close(fd);
      nvlog::Error("save text({}) failed, WriteString err:{}", path, err);
      userLog::SendUserLog(2, s.username, "save text({}) failed, WriteString err:{}", path, err);
      return JsonReply(res, Reply(1, "write file(" + path + ") err"));
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  userLog::SendUserLog(1, s.username, "save text({}) success", path);
  JsonReply(res, Reply(0, "success"));
}

}  // namespace controllers
