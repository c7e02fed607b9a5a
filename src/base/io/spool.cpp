/*
 * Keeps one descriptor to a nameless file, with -1 for none; moving, releasing and closing all
 * leave -1 behind, so no descriptor is closed twice.
 */
#include "base/io/spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace nv::base {

Spool::~Spool() { Close(); }

Spool::Spool(Spool&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

Spool& Spool::operator=(Spool&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void Spool::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int Spool::Open(const std::string& dir) {
  Close();
  fd_ = ::open(dir.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
  if (fd_ >= 0) return 0;
  // No O_TMPFILE on this file system: a named file, unlinked at once.
  std::string tmpl = dir + "/.nvspool-XXXXXX";
  // The X's are replaced in place, so the string must be writable and the unlink below sees the
  // real name.
  fd_ = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd_ < 0) return errno;
  ::unlink(tmpl.c_str());
  return 0;
}

int Spool::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t w = ::write(fd_, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write may take less than asked: if 4 of 10 bytes went out, the loop goes on with the last
    // 6.
    data.remove_prefix(static_cast<size_t>(w));
  }
  return 0;
}

int Spool::Release() { return std::exchange(fd_, -1); }

}  // namespace nv::base
