/*
 * Sends a file from an open descriptor. DownloadFileStream sets the attachment headers, opens the
 * path and passes the descriptor to ServeOpenFile, which checks it and gives a duplicate to the
 * serving routine. Failures travel back as a status, and DownloadFileStream alone logs them and
 * redirects.
 */
#include "filemgr/oper/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/core/text.h"
#include "base/http/file_serve.h"
#include "base/http/request.h"
#include "base/io/file_util.h"
#include "core/nvlog/nvlog.h"
#include "platform/root.h"

namespace oper {

base::Status ServeOpenFile(http::Request& req, http::Response& res, int fd, std::string_view name) {
  struct stat st {};
  // Asks the descriptor, not the path, so the size and time sent below belong to the very file
  // that was opened, even if the name has since been given to another.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return base::Status::Fail("not a regular file");
  // The connection reads the file after the handler has returned and closed
  // its own descriptor: the answer keeps a copy of its own.
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return base::Status::Fail(nv::base::ErrnoText(errno));
  http::ServeFdAs(req, res, name, own, true, st.st_mtime, static_cast<uint64_t>(st.st_size));
  return base::Status::Ok();
}

void DownloadFileStream(http::Request& req, http::Response& res, const nv::platform::RootPath& at) {
  const std::string& p = at.text();
  const std::string name = at.Name().empty() ? "." : at.Name();
  res.SetHeader("Content-Type", "application/octet-stream");
  res.SetHeader("Content-Disposition", http::ContentDisposition("attachment", name));
  res.SetHeader("Content-Transfer-Encoding", "binary");
  res.SetHeader("Cache-Control", "no-cache");
  // Starts out as a failure: a path that is skipped by the test below reaches the same log line
  // and redirect as a failed open.
  base::Status st{1, "open " + p + ": no such file or directory"};
  if (at.IsPath() && !p.empty()) {
    nv::platform::Fd fd;
    if (int e = at.OpenRegular(&fd)) {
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
