// A kernel pipe for moving bytes between descriptors with splice(2): both
// ends non-blocking, closed with it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>

namespace nv::base {

struct SplicePipe {
  int r = -1;
  int w = -1;
  SplicePipe() = default;
  SplicePipe(const SplicePipe&) = delete;
  SplicePipe& operator=(const SplicePipe&) = delete;
  ~SplicePipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  // Opens it, asking for `want` bytes of room: the room it has, or 0 when
  // there is none. An unprivileged process is refused more room once its
  // pipe budget is spent (the default of 64 KiB then serves), and past the
  // budget's soft limit new pipes get two pages only.
  size_t Open(size_t want) {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return 0;
    r = fds[0];
    w = fds[1];
    ::fcntl(w, F_SETPIPE_SZ, static_cast<int>(want));
    const int size = ::fcntl(w, F_GETPIPE_SZ);
    return size > 0 ? static_cast<size_t>(size) : 0;
  }
};

}  // namespace nv::base
