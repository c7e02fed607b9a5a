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

#include "base/core/status.h"

namespace nv::base {

// The one name of a temporary file that a rename turns into `target`:
// "<target>.tmp-XXXXXX", six random letters and digits, in the target's own
// folder (a rename never crosses file systems). IsTempName is the rule the
// start-up cleaner knows these names by (a file name, no folder). Any thread.
inline constexpr std::string_view kTempInfix = ".tmp-";
inline constexpr size_t kTempRandomLength = 6;
std::string TempNameBeside(std::string_view target);
bool IsTempName(std::string_view name);

// A file written under TempNameBeside(target) and renamed over the target
// once whole: a crash or a failed write leaves the old content or the new,
// never a part. The steps answer 0 or the errno of the call that failed, so
// that each caller words its own failure; the destructor removes the
// temporary file unless Replace succeeded. One thread at a time.
class AtomicFile {
 public:
  AtomicFile() = default;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  // Creates a new temporary file beside `target` (O_EXCL, close-on-exec)
  // with `mode` less the umask; another name is drawn when one is taken.
  int Create(std::string target, mode_t mode);
  // The permission bits exactly, whatever the umask (fchmod).
  int SetMode(mode_t mode);
  int Write(std::string_view data);
  // The content reaches the disk (fsync), then the file is closed.
  int Sync();
  int Close();
  // Renames the temporary file over the target and makes the rename durable
  // (an fsync of the folder, whose failure is not the rename's).
  int Replace();

  int fd() const { return fd_; }
  const std::string& temp_path() const { return temp_; }
  const std::string& target() const { return target_; }

 private:
  int fd_ = -1;
  std::string target_;
  std::string temp_;  // "" once renamed or removed
};

// Writes `data` to `path` atomically with permission `mode` exactly (0600 for
// files that hold digests, tokens or passwords): an AtomicFile's steps in
// order. Fails with "<step> <temporary path>: <system's error text>", the
// step one of create, chmod, write, sync, close and rename; the old file
// then stays as it was.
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
