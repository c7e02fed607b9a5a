// The write path of uploads. The bytes of an upload go to a temporary file in
// the target's own folder and take the target's name only when the whole part
// has arrived, in one link or rename: a failed or aborted upload leaves the
// old file exactly as it was and no half-written file under the target name.
// Paths come resolved against the caller's root (platform/root.h); the
// temporary file is made and renamed below that root only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/status.h"
#include "platform/root.h"

namespace oper {

using nv::platform::RootPath;

// The name that upload-file stores a part under: the part's file name after
// its last "/" or "\". nullopt when that is empty, "." or "..".
std::optional<std::string> UploadFileName(std::string_view partFileName);

// A folder-upload part's file name, the file's path below the target folder,
// split into its folders (joined by "/", "." when there are none; empty and
// "." components dropped) and its name. nullopt when a component is "..",
// or when the last component is empty or ".".
struct FolderUploadName {
  std::string folders;
  std::string name;
};
std::optional<FolderUploadName> SplitFolderUploadName(std::string_view partFileName);

// Makes `path` with every missing parent (mode 0777). Succeeds when it is a
// folder already; fails with the system's error text otherwise.
base::Status MakeFolders(const RootPath& path);

// What Commit does when something is at the target already.
enum class Existing {
  kReplace,      // a file or link is replaced in one rename, an empty folder removed first
  kReplaceFile,  // a file or link is replaced in one rename; a folder stays: {1, "exist"}
  kKeep,         // nothing is replaced: {1, "exist"}
};

// How the temporary file of an upload is kept while it is written.
enum class Naming {
  // A hidden name beside the target, listed in the uploads in progress so
  // that the start-up sweep removes what a killed process left.
  kListed,
  // No name at all (O_TMPFILE): what a killed process left goes with it, no
  // listing needed. The file takes the target's name in one link when that is
  // free, else a listed hidden name first and a rename over the target. Where
  // the file system has no unnamed files, kListed.
  kUnnamed,
};

// One upload in progress. Not thread-safe; one request owns it.
class UploadWriter {
 public:
  // Opens a new hidden temporary file (mode 0666 less the umask) in the
  // existing folder `folder`. Fails with the system's error text.
  static base::Result<std::unique_ptr<UploadWriter>> Open(const RootPath& folder);
  // The same in `dir`, the folder `folder` opened already (O_PATH, as
  // RootPath::OpenParent gives it): no second resolution of it.
  static base::Result<std::unique_ptr<UploadWriter>> OpenIn(nv::platform::Fd dir, const RootPath& folder,
                                                            Naming naming = Naming::kListed);
  // The same for bytes already spooled to the open file `spoolFd`: the spool
  // itself is linked into `folder` when both lie on one file system (an
  // O_TMPFILE spool), else copied there.
  static base::Result<std::unique_ptr<UploadWriter>> FromSpool(int spoolFd, const RootPath& folder);
  ~UploadWriter();  // an upload that was not committed leaves nothing behind
  UploadWriter(const UploadWriter&) = delete;
  UploadWriter& operator=(const UploadWriter&) = delete;

  // Appends bytes. Fails with the system's error text (disk full, ...).
  base::Status Write(std::string_view data);
  // Appends the rest of the open file `fd` (a spooled part), in the kernel
  // where it can.
  base::Status CopyFrom(int fd);
  // Sets the permission bits the file will have.
  base::Status SetMode(unsigned mode);
  // Sets the modification (and access) time the file will have, in seconds.
  base::Status SetModTime(int64_t seconds);
  // Gives the file the name `target` (in the same
  // folder as the temporary file). {1, "exist"} when `existing` is kKeep and
  // something is there, when it is kReplaceFile and a folder is there, or
  // when it is a folder with content.
  base::Status Commit(const RootPath& target, Existing existing);
  // The same for `target` in the temporary file's own folder (the one Open
  // was given), through the descriptor held: `name` is target.Name().
  base::Status CommitHere(const RootPath& target, Existing existing);
  uint64_t size() const { return size_; }
  // The temporary file's descriptor until Commit (fstat and the like).
  int fd() const { return fd_; }
  // True while the file has no name (Naming::kUnnamed where it held).
  bool unnamed() const { return name_.empty(); }

 private:
  UploadWriter(nv::platform::Fd dir, int fd, std::string name, std::string marker)
      : dir_(std::move(dir)), fd_(fd), name_(std::move(name)), marker_(std::move(marker)) {}
  // Gives the file the name `target` names in the folder `to`.
  base::Status CommitInto(int to, const RootPath& target, Existing existing);
  nv::platform::Fd dir_;  // the folder that holds the temporary file
  int fd_;
  std::string name_;    // the temporary file's name in dir_, empty while it has none
  std::string marker_;  // its entry in the list of uploads in progress
  int markerFd_ = -1;   // holds the entry's lock
  uint64_t size_ = 0;
  bool committed_ = false;
};

// True for the hidden names that UploadWriter gives its temporary files.
bool IsUploadTempName(std::string_view name);

// Every upload in progress is listed in the temporary storage's list of
// uploads (nvInit::UploadListFolder): one small file named like its temporary
// file, holding that file's path and locked while the upload lives, so the
// cleaner can remove what an upload cut short by a crash left behind.

}  // namespace oper
