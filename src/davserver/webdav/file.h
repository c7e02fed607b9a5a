// The multi-root file system of a WebDAV account: a Dir over the account's
// served root text maps the names of WebDAV requests onto Windows-form paths
// (one root folder, or several folders and drives side by side below one
// virtual top level) and those onto native paths only at the system call.
// Every mapped path stays inside the account's roots: names are cleaned first,
// and every operation acts below the root folder the name maps into
// (platform/root.h), so a symbolic link that leads out of it is not followed. No
// operation removes or renames a root. Also the tree walk, copy and move used
// by the request handler. Dir is thread-safe (it holds only its root text).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "davserver/webdav/errors.h"
#include "davserver/webdav/lock.h"
#include "platform/root.h"

namespace webdav {

struct FileInfo {
  std::string name;
  int64_t size = 0;
  Time modTime{};
  bool isDir = false;
  uint32_t perm = 0;  // permission bits
};

// The information of a file looked at with stat(2), under `name`. A
// modification time that Time cannot hold (before 1678 or after 2262, in
// nanoseconds) is taken as the nearest whole second it holds.
FileInfo InfoOf(const struct stat& st, std::string name);
// The same into *out, whose name's buffer is reused (a listing's entries).
void FillInfo(const struct stat& st, std::string_view name, FileInfo* out);

// File information that shows a root under its display name.
struct NVFile {
  std::string path;
  std::string name;
  std::string contentType;
  int64_t size = 0;
  Time modTime{};
  std::string etag;
  bool isDir = false;
  FileInfo Info() const { return {name, size, modTime, isDir, isDir ? 0775u : 0664u}; }
};

// Open flag beyond the system's: the content written replaces the named file
// only when Close() succeeds; an abandoned file (Abort(), or destroyed without
// a close) leaves the old content in place.
inline constexpr int kOpenReplaceOnClose = 0x40000000;

class File {
 public:
  virtual ~File() = default;
  virtual Error Close() = 0;
  // Drops the written content of a kOpenReplaceOnClose file.
  virtual void Abort() {}
  // Bytes read (0 at the end), or -1 with *err set.
  virtual long Read(char* buf, size_t n, Error* err) = 0;
  // The names of the folder's entries (count <= 0: all), in the order read.
  virtual Error Readdir(int count, std::vector<std::string>* names) = 0;
  virtual Error Seek(int64_t offset, int whence, int64_t* pos) = 0;
  virtual Error Stat(FileInfo* info) = 0;
  virtual Error Write(std::string_view data) = 0;
  // The native descriptor, for serving file bodies; -1 when there is none.
  virtual int fd() const { return -1; }
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual std::string GetRootDir() = 0;
  virtual Error Mkdir(const std::string& name, uint32_t perm) = 0;
  virtual Error OpenFile(const std::string& name, int flags, uint32_t perm, std::unique_ptr<File>* file) = 0;
  virtual Error RemoveAll(const std::string& name) = 0;
  virtual Error Rename(const std::string& oldName, const std::string& newName) = 0;
  virtual Error Stat(const std::string& name, FileInfo* info) = 0;
  // Whether `inner` names the same resource as `outer` or one below it once
  // both are mapped (several names may map to one folder); COPY and MOVE are
  // refused for such pairs.
  virtual bool Contains(const std::string& outer, const std::string& inner);
};

// The file system over a served root text: one folder (Windows form, or a
// native path; "" is the working folder), or "/" + entries joined by "|" + "|"
// for several roots (drives "X:", labelled drives "X(label):", folders,
// labelled folders "P(label)").
// A name mapped under a root text.
struct Mapped {
  std::string win;      // the mapped path
  std::string rootWin;  // the folder of the root it lies in
  bool virtualTop = false;
  std::string rel;      // the mapped path below rootWin ("" for rootWin itself)
};

class Dir final : public FileSystem {
 public:
  explicit Dir(std::string root) : root_(std::move(root)) {}
  std::string GetRootDir() override { return root_; }
  Error Mkdir(const std::string& name, uint32_t perm) override;
  Error OpenFile(const std::string& name, int flags, uint32_t perm, std::unique_ptr<File>* file) override;
  Error RemoveAll(const std::string& name) override;
  Error Rename(const std::string& oldName, const std::string& newName) override;
  Error Stat(const std::string& name, FileInfo* info) override;
  bool Contains(const std::string& outer, const std::string& inner) override;

 private:
  Error PathOf(const std::string& name, nv::platform::RootPath* path, Mapped* mapped);

  std::string root_;
};

// A multi-root form: begins with "/" and holds "|".
bool IsMultiRoot(std::string_view root);

// The Windows-form path that `name` maps to under `root`, nullopt when it
// maps to none.
std::optional<std::string> resolve(std::string_view root, std::string_view name);

// Returned by a visit step to keep the walk out of a folder.
inline constexpr ErrorValue kErrSkipDir{"skip this directory"};

using WalkFunc = std::function<Error(const std::string& name, const FileInfo* info, const Error& err)>;

// Depth 0, 1 or -1 (infinite). The virtual top level of a multi-root account
// (the empty name) lists each reachable entry under its top-level name.
Error walkFS(FileSystem& fs, int depth, const std::string& name, const FileInfo& info, const WalkFunc& walkFn);

// Depth 0 or -1; the handler passes recursion 0. Gives the HTTP status.
int copyFiles(FileSystem& fs, const std::string& src, const std::string& dst, bool overwrite, int depth,
              int recursion, Error* err);
int moveFiles(FileSystem& fs, const std::string& src, const std::string& dst, bool overwrite, Error* err);

// Copies dead properties; the system's files hold none, so this does nothing.
Error copyProps(File& dst, File& src);

}  // namespace webdav
