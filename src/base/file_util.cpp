#include "base/file_util.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace nv::base {
namespace {

Status Errno(const std::string& what) { return Status::Fail(what + ": " + std::strerror(errno)); }

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string dir = ".";
  if (auto slash = path.rfind('/'); slash != std::string::npos) dir = slash == 0 ? "/" : path.substr(0, slash);
  std::string tmpl = path + ".tmp-XXXXXX";
  int fd = mkstemp(tmpl.data());
  if (fd < 0) return Errno("create " + tmpl);
  auto fail = [&](const std::string& what) {
    Status st = Errno(what);
    close(fd);
    unlink(tmpl.c_str());
    return st;
  };
  if (fchmod(fd, mode) != 0) return fail("chmod " + tmpl);
  for (size_t off = 0; off < data.size();) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write " + tmpl);
    }
    off += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) return fail("sync " + tmpl);
  if (close(fd) != 0) {
    Status st = Errno("close " + tmpl);
    unlink(tmpl.c_str());
    return st;
  }
  if (rename(tmpl.c_str(), path.c_str()) != 0) {
    Status st = Errno("rename " + tmpl);
    unlink(tmpl.c_str());
    return st;
  }
  // Make the rename itself durable.
  if (int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return Status::Ok();
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errno("open " + path);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Status st = Errno("read " + path);
      close(fd);
      return st;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

}  // namespace nv::base
