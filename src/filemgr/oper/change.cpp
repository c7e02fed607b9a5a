#include "filemgr/oper/change.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/drive.h"

namespace oper {
namespace {

using nv::platform::CleanWinPath;
using nv::platform::HasDrive;
using nv::platform::ToNative;

// A path whose drive is not there fails like a missing file would.
constexpr int kNoDrive = ENOENT;

std::string StripTrailingSlashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

// True when `path` names the caller's root or one "|" part of it, or the
// root of a drive: the text is compared after the same clean-up that the root
// test applies, so "D:/data/x/.." is the root D:/data as well.
bool IsRootDir(std::string_view path, std::string_view root) {
  if (path == "/" || path == "//") return true;
  const std::string clean = CleanWinPath(path);
  if (HasDrive(clean) && clean.size() <= 3) return true;  // "X:/"
  if (StripTrailingSlashes(path) == StripTrailingSlashes(root)) return true;
  size_t start = 0;
  while (start <= root.size()) {
    size_t bar = root.find('|', start);
    if (bar == std::string_view::npos) bar = root.size();
    std::string_view part = root.substr(start, bar - start);
    if (!part.empty() && part != "/") {
      if (StripTrailingSlashes(path) == StripTrailingSlashes(part) || clean == CleanWinPath(part)) return true;
    }
    start = bar + 1;
  }
  return false;
}

// Removes `name` below the open folder `dirfd` without following links:
// folders are opened with O_NOFOLLOW, so a folder swapped for a link while
// the walk runs is not entered. Goes on after a failure and keeps the first.
void RemoveTreeAt(int dirfd, const std::string& name, const std::string& shown, std::string& firstErr) {
  auto fail = [&](const char* op, int err) {
    if (firstErr.empty()) firstErr = SysErrorText(op, shown, err);
  };
  struct stat st {};
  if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) fail("lstat", errno);
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) fail("remove", errno);
    return;
  }
  int fd = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    fail("open", errno);
    return;
  }
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    fail("open", errno);
    close(fd);
    return;
  }
  while (dirent* e = readdir(dir)) {
    std::string child = e->d_name;
    if (child == "." || child == "..") continue;
    RemoveTreeAt(fd, child, shown + "/" + child, firstErr);
  }
  closedir(dir);
  if (unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) fail("remove", errno);
}

}  // namespace

std::string SysErrorText(std::string_view op, std::string_view path, int err) {
  std::string out(op);
  out += ' ';
  out += path;
  out += ": ";
  out += std::strerror(err);
  return out;
}

int ObjectAttr(std::string_view path) {
  std::optional<std::string> native = ToNative(path);
  if (!native) return -1;
  struct stat st {};
  if (stat(native->c_str(), &st) != 0) return -1;
  return S_ISDIR(st.st_mode) ? 0 : 1;
}

std::string ParentPath(std::string_view path) {
  std::string p = StripTrailingSlashes(path);
  size_t cut = p.find_last_of("/\\");
  if (cut == std::string::npos) return ".";
  if (cut == 0) return "/";
  return p.substr(0, cut);
}

base::Status CreateFolder(std::string_view path) {
  if (ObjectAttr(path) != -1) return base::Status::Fail(std::string(path) + " is exist");
  std::optional<std::string> native = ToNative(path);
  if (!native) return base::Status::Fail(SysErrorText("mkdir", path, kNoDrive));
  if (mkdir(native->c_str(), 0777) != 0) return base::Status::Fail(SysErrorText("mkdir", path, errno));
  return {0, "success"};
}

base::Status CreateFile(std::string_view path) {
  if (ObjectAttr(path) != -1) return base::Status::Fail(std::string(path) + " is exist");
  std::optional<std::string> native = ToNative(path);
  if (!native) return base::Status::Fail(SysErrorText("open", path, kNoDrive));
  int fd = open(native->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return base::Status::Fail(SysErrorText("open", path, errno));
  close(fd);
  return {0, "success"};
}

base::Status DeleteObject(std::string_view path, std::string_view root) {
  if (IsRootDir(path, root)) return base::Status::Fail("not delete root dir");
  std::optional<std::string> native = ToNative(path);
  struct stat st {};
  if (!native || lstat(native->c_str(), &st) != 0) return base::Status::Fail("not exist");
  std::string firstErr;
  RemoveTreeAt(AT_FDCWD, *native, StripTrailingSlashes(path), firstErr);
  if (!firstErr.empty()) return base::Status::Fail(firstErr);
  return {0, "success"};
}

base::Status RenameObject(std::string_view path, std::string_view name) {
  if (ObjectAttr(path) == -1) return base::Status::Fail("not exist");
  if (path == "/" || path == "//") return base::Status::Fail("not rename root dir");
  const std::string target = ParentPath(path) + "/" + std::string(name);
  if (ObjectAttr(target) != -1) return base::Status::Fail("file exist");
  std::optional<std::string> from = ToNative(path);
  std::optional<std::string> to = ToNative(target);
  if (!from || !to) return base::Status::Fail(SysErrorText("rename", path, kNoDrive));
  if (renameat2(AT_FDCWD, from->c_str(), AT_FDCWD, to->c_str(), RENAME_NOREPLACE) != 0)
    return base::Status::Fail(SysErrorText("rename", std::string(path) + " " + target, errno));
  return {0, "success"};
}

base::Status MoveObject(std::string_view folder, std::string_view source, std::string_view destination) {
  if (ObjectAttr(folder) != 0) return base::Status::Fail(std::string(folder) + " ,folder unexist");
  if (ObjectAttr(source) == -1) return base::Status::Fail(std::string(source) + " ,file unexist");
  if (ObjectAttr(destination) != -1) return base::Status::Fail(std::string(destination) + " ,exist");
  std::optional<std::string> from = ToNative(source);
  std::optional<std::string> to = ToNative(destination);
  if (!from || !to) return base::Status::Fail("move failed " + SysErrorText("rename", source, kNoDrive));
  if (renameat2(AT_FDCWD, from->c_str(), AT_FDCWD, to->c_str(), RENAME_NOREPLACE) != 0)
    return base::Status::Fail("move failed " +
                              SysErrorText("rename", std::string(source) + " " + std::string(destination), errno));
  return {0, "success"};
}

}  // namespace oper
