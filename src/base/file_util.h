// Atomic stores: every store of the system is written to a temporary file in
// its own folder, flushed and renamed over the old one, so a crash leaves the
// old or the new content, never a half-written file. And the one way a file
// named from outside is opened for reading.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

#include "base/status.h"

namespace nv::base {

// Writes `data` to `path` atomically with permission `mode` (0600 for files
// that hold digests, tokens or passwords). Fails with the system's error text.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// Reads a whole regular file (OpenRegularAt); fails with code 1 and the
// system's error text.
Result<std::string> ReadFile(const std::string& path);

// What reading a file that is no regular file (a FIFO, a device, a socket)
// answers: such a file is refused, never waited on.
inline constexpr int kErrNotRegular = EINVAL;

// Reading a named file never waits and never opens a device: opening a FIFO
// for reading waits for a writer, and opening a device acts on its driver.
// The file is first looked at through an O_PATH descriptor (which opens
// nothing), and only a regular one is then reopened for reading through
// /proc/self/fd, so the descriptor read is the very file that was looked at.
//
// ReopenRegular turns such an O_PATH descriptor (left open) into a reading
// one (O_RDONLY, close-on-exec); OpenRegularAt opens `name` below `dirfd`
// (AT_FDCWD for a path of its own) with `flags` added to the look (O_NOFOLLOW).
// Both answer the new descriptor or -errno: -EISDIR for a folder,
// -kErrNotRegular for any other file that is not regular. `st` receives the
// file's status when given. Any thread.
int ReopenRegular(int path_fd, struct stat* st = nullptr);
int OpenRegularAt(int dirfd, const std::string& name, int flags = 0, struct stat* st = nullptr);

// strerror, with "not a regular file" for kErrNotRegular.
std::string OpenErrorText(int err);

}  // namespace nv::base
