#include "filemgr/oper/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/file_util.h"
#include "base/http/file_serve.h"
#include "base/http/request.h"
#include "base/text.h"
#include "core/nvlog/nvlog.h"
#include "platform/root.h"

namespace oper {

std::string DownloadName(std::string_view path) {
  path = base::TrimTrailingSlashes(path);
  std::string_view base = path;
  if (size_t slash = path.find_last_of('/'); slash != std::string_view::npos) base = path.substr(slash + 1);
  if (path.empty()) base = ".";
  std::string out;
  for (char c : base)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out += c;
  return out;
}

base::Status ServeOpenFile(http::Request& req, http::Response& res, int fd, std::string_view name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return base::Status::Fail("not a regular file");
  // The connection reads the file after the handler has returned and closed
  // its own descriptor: the answer keeps a copy of its own.
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return base::Status::Fail(nv::base::ErrnoText(errno));
  http::ServeFdAs(req, res, name, own, true, st.st_mtime, static_cast<uint64_t>(st.st_size));
  return base::Status::Ok();
}

void DownloadFileStream(http::Request& req, http::Response& res, std::string_view path, std::string_view root) {
  std::optional<nv::platform::RootPath> at = nv::platform::Root(root).Resolve(path);
  const std::string p = at ? at->text() : std::string();
  const std::string name = DownloadName(p);
  res.SetHeader("Content-Type", "application/octet-stream");
  res.SetHeader("Content-Disposition", "attachment; filename=" + name);
  res.SetHeader("Content-Transfer-Encoding", "binary");
  res.SetHeader("Cache-Control", "no-cache");
  base::Status st{1, "open " + p + ": no such file or directory"};
  if (at && !p.empty()) {
    nv::platform::Fd fd;
    if (int e = at->OpenRegular(&fd)) {
      st.text = "open " + p + ": " + base::OpenErrorText(e);
    } else {
      st = ServeOpenFile(req, res, fd.get(), name);
      if (!st.ok()) st.text = "open " + p + ": " + st.text;
    }
  }
  if (st.ok()) return;
  nvlog::Error("filePath:{},fileName:{},errByOpenFile:{}", p, name, st.text);
  res.Redirect(302, "/404");
}

}  // namespace oper
