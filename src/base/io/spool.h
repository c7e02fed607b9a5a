// A spool: an anonymous file that holds bytes on their way (a request body
// streamed to disk, an upload part that came before its destination was
// known), gone by itself with its last descriptor. It is made with O_TMPFILE
// in the given folder, or on a file system without it as a named file that
// is unlinked at once, so nothing is ever left behind. Not thread-safe: one
// owner at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nv::base {

class Spool {
 public:
  Spool() = default;
  ~Spool();
  Spool(Spool&& o) noexcept;
  Spool& operator=(Spool&& o) noexcept;
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Opens a new spool in `dir` (mode 0600, close-on-exec), closing any held
  // before. Answers 0 or the errno.
  int Open(const std::string& dir);
  // Appends all of `data`; answers 0 or the errno.
  int Write(std::string_view data);
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Hands the descriptor over: the spool no longer closes it.
  int Release();

 private:
  void Close();
  int fd_ = -1;
};

}  // namespace nv::base
