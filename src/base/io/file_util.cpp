/*
 * Writes files by way of a temporary neighbour, and opens files for reading once they are known to
 * be regular. WriteFileAtomic drives one AtomicFile from Create to Replace and stops at the first
 * step that answers non-zero; fd_ and temp_ record what is left to clean up, so an early return
 * leaves that to the destructor. ReadFile goes through OpenRegularAt, which takes an O_PATH look
 * and passes it to ReopenRegular; errors come up as negative errno values and OpenErrorText words
 * them.
 */
#include "base/io/file_util.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "base/core/random.h"
#include "base/core/text.h"
#include <utility>

namespace nv::base {
namespace {

// Tries at a name already taken before Create gives up (EEXIST).
constexpr int kCreateAttempts = 16;

}  // namespace

std::string TempNameBeside(std::string_view target) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  return std::string(target) + std::string(kTempInfix) + RandomString(kTempRandomLength, kAlphabet);
}

bool IsTempName(std::string_view name) {
  size_t at = name.rfind(kTempInfix);
  // "a.tmp-Ab3dE9" matches: the infix is at 1 and 1 + 5 + 6 is the length, 12. With nothing before
  // the infix, at is 0 and the name is refused. The last six characters are counted, not checked
  // against the alphabet.
  return at != std::string_view::npos && at > 0 && name.size() == at + kTempInfix.size() + kTempRandomLength;
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

int AtomicFile::Create(std::string target, mode_t mode) {
  target_ = std::move(target);
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    std::string name = TempNameBeside(target_);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      // Both members are set only on success, so after a failed Create the destructor has nothing
      // to close and cannot unlink a file that someone else made under a drawn name.
      fd_ = fd;
      temp_ = std::move(name);
      return 0;
    }
    if (errno != EEXIST) break;
  }
  return errno;
}

int AtomicFile::SetMode(mode_t mode) { return ::fchmod(fd_, mode) == 0 ? 0 : errno; }

int AtomicFile::Write(std::string_view data) {
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // write may take less than it was offered: if 4 of 10 bytes go through, the next round offers
    // the remaining 6 from offset 4.
    off += static_cast<size_t>(n);
  }
  return 0;
}

int AtomicFile::Sync() { return ::fsync(fd_) == 0 ? 0 : errno; }

int AtomicFile::Close() {
  // fd_ becomes -1 even if close fails: Linux has released the number by then, and a second close
  // in the destructor could hit a descriptor another thread has just opened.
  int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? 0 : errno;
}

int AtomicFile::Replace() {
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return errno;
  temp_.clear();
  std::string dir = ".";
  // "/x/y" gives "/x", "/y" gives "/", and a bare "y" keeps ".".
  if (auto slash = target_.rfind('/'); slash != std::string::npos) dir = slash == 0 ? "/" : target_.substr(0, slash);
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return 0;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  AtomicFile file;
  auto fail = [&file](const char* step, int err) {
    return Status::Fail(PathErrorText(step, file.temp_path(), err));
  };
  if (int e = file.Create(path, 0600)) {
    // temp_path() is still empty when Create fails, so the message spells the name with XXXXXX for
    // its random part.
    return Status::Fail("create " + path + std::string(kTempInfix) + "XXXXXX: " + ErrnoText(e));
  }
  if (int e = file.SetMode(mode)) return fail("chmod", e);
  if (int e = file.Write(data)) return fail("write", e);
  if (int e = file.Sync()) return fail("sync", e);
  if (int e = file.Close()) return fail("close", e);
  if (int e = file.Replace()) return fail("rename", e);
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
      // The text is built before close, which may overwrite errno.
      Status st = Status::Fail(PathErrorText("read", path, errno));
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
  if (::fstat(fd, &now) != 0 || now.st_dev != seen.st_dev || now.st_ino != seen.st_ino || !S_ISREG(now.st_mode)) {
    ::close(fd);
    return -kErrNotRegular;
  }
  // O_NONBLOCK was needed just for the open; the caller gets an ordinary blocking descriptor.
  if (int fl = ::fcntl(fd, F_GETFL); fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  if (st != nullptr) *st = now;
  return fd;
}

int OpenRegularAt(int dirfd, const std::string& name, int flags, struct stat* st) {
  int look = ::openat(dirfd, name.c_str(), O_PATH | O_CLOEXEC | flags);
  if (look < 0) return -errno;
  int fd = ReopenRegular(look, st);
  ::close(look);
  return fd;
}

std::string OpenErrorText(int err) {
  return err == kErrNotRegular ? "not a regular file" : ErrnoText(err);
}

}  // namespace nv::base
