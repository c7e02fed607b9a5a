/*
 * Replaces files through a temporary file and opens files for reading only after a look shows they
 * are regular. ReadFile goes through OpenRegularAt, which takes an O_PATH descriptor and lets
 * ReopenRegular turn it into a reading one. Both openers answer errors as negative errno values,
 * so a caller flips the sign before asking OpenErrorText for the words.
 */
#include "base/file_util.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "base/text.h"

namespace nv::base {
namespace {

Status Errno(const std::string& what) { return Status::Fail(what + ": " + ErrnoText(errno)); }

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string dir = ".";
  // The folder is needed for the last sync: "/x/y" gives "/x", "y" gives ".", and "/y" needs its
  // own case because the part before its slash is empty.
  if (auto slash = path.rfind('/'); slash != std::string::npos) dir = slash == 0 ? "/" : path.substr(0, slash);
  std::string tmpl = path + ".tmp-XXXXXX";
  int fd = mkstemp(tmpl.data());
  if (fd < 0) return Errno("create " + tmpl);
  auto fail = [&](const std::string& what) {
    // Taken first, since close and unlink may overwrite errno.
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
  // This does not go through fail: on Linux the descriptor is gone even when close reports an
  // error, and closing its number again could hit a file another thread has just opened.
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
  int fd = OpenRegularAt(AT_FDCWD, path);
  if (fd < 0) return Status::Fail("open " + path + ": " + OpenErrorText(-fd));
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

int ReopenRegular(int path_fd, struct stat* st) {
  struct stat seen {};
  if (::fstat(path_fd, &seen) != 0) return -errno;
  if (S_ISDIR(seen.st_mode)) return -EISDIR;
  if (!S_ISREG(seen.st_mode)) return -kErrNotRegular;
  const std::string self = "/proc/self/fd/" + std::to_string(path_fd);
  // O_NONBLOCK: a lease on the file answers at once instead of waiting.
  int fd = ::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -errno;
  struct stat now {};
  // Device and inode together identify the file, so a match proves that the reopened file is the
  // one examined.
  if (::fstat(fd, &now) != 0 || now.st_dev != seen.st_dev || now.st_ino != seen.st_ino || !S_ISREG(now.st_mode)) {
    ::close(fd);
    return -kErrNotRegular;
  }
  if (int fl = ::fcntl(fd, F_GETFL); fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  if (st != nullptr) *st = now;
  return fd;
}

int OpenRegularAt(int dirfd, const std::string& name, int flags, struct stat* st) {
  int look = ::openat(dirfd, name.c_str(), O_PATH | O_CLOEXEC | flags);
  if (look < 0) return -errno;
  // With O_NOFOLLOW the look opens a symbolic link itself, which ReopenRegular then refuses as not
  // regular.
  int fd = ReopenRegular(look, st);
  ::close(look);
  return fd;
}

std::string OpenErrorText(int err) {
  return err == kErrNotRegular ? "not a regular file" : ErrnoText(err);
}

}  // namespace nv::base
