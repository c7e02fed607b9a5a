/*
 * Changes the disk in two steps: each operation first looks at the paths involved to choose a
 * clear refusal, then acts through RootPath and turns a returned errno into text. The look decides
 * only the message, since the object can change before the act. ObjectAttr supplies most of the
 * looks and follows links, which DeleteObject must not do.
 */
#include "filemgr/oper/change.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "base/core/text.h"

namespace oper {
// Any failed stat gives -1, not just a missing path: a link whose target is gone counts as absent
// too.
int ObjectAttr(const RootPath& path) {
  struct stat st {};
  if (path.Stat(&st) != 0) return -1;
  return S_ISDIR(st.st_mode) ? 0 : 1;
}

// "D:/a/b/" is trimmed to "D:/a/b", cut at index 4 and gives "D:/a"; "a" has no separator and
// gives ".", "/a" gives "/".
std::string ParentPath(std::string_view path) {
  path = base::TrimTrailingSlashes(path, base::SlashTrim::kKeepRoot);
  size_t cut = path.find_last_of("/\\");
  if (cut == std::string_view::npos) return ".";
  if (cut == 0) return "/";
  return std::string(path.substr(0, cut));
}

base::Status CreateFolder(const RootPath& path) {
  if (ObjectAttr(path) != -1) return base::Status::Fail(path.text() + " is exist");
  if (int e = path.Mkdir(0777)) {
    return base::Status::Fail(base::PathErrorText("mkdir", path.text(), e));
  }
  return {0, "success"};
}

base::Status CreateFile(const RootPath& path) {
  if (ObjectAttr(path) != -1) return base::Status::Fail(path.text() + " is exist");
  nv::platform::Fd fd;
  // A dangling link passes the test above; O_EXCL then refuses it instead of creating the file it
  // points to.
  if (int e = path.Open(O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, &fd, 0666)) {
    return base::Status::Fail(base::PathErrorText("open", path.text(), e));
  }
  return {0, "success"};
}

base::Status DeleteObject(const RootPath& path, const Root& root) {
  if (root.IsRootItself(path)) return base::Status::Fail("not delete root dir");
  struct stat st {};
  // Looks at the link itself (false), so a link with a missing target can still be deleted.
  if (path.Stat(&st, false) != 0) return base::Status::Fail("not exist");
  std::string firstErr;
  if (path.RemoveTree(&firstErr) != 0) return base::Status::Fail(firstErr);
  return {0, "success"};
}

base::Status RenameObject(const RootPath& path, const RootPath& target) {
  if (ObjectAttr(path) == -1) return base::Status::Fail("not exist");
  if (!path.IsPath() || path.AtPartTop()) return base::Status::Fail("not rename root dir");
  // Renaming an object to its own name ends here as well, since the target is then the object
  // itself.
  if (ObjectAttr(target) != -1) return base::Status::Fail("file exist");
  if (int e = path.RenameTo(target, true)) {
    return base::Status::Fail(base::PathErrorText("rename", path.text() + " " + target.text(), e));
  }
  return {0, "success"};
}

base::Status MoveObject(const RootPath& folder, const RootPath& source, const RootPath& destination) {
  // Anything but 0 is refused, so a file given as `folder` fails like a missing one.
  if (ObjectAttr(folder) != 0) return base::Status::Fail(folder.text() + " ,folder unexist");
  if (ObjectAttr(source) == -1) return base::Status::Fail(source.text() + " ,file unexist");
  if (ObjectAttr(destination) != -1) return base::Status::Fail(destination.text() + " ,exist");
  if (int e = source.RenameTo(destination, true))
    return base::Status::Fail("move failed " + base::PathErrorText("rename", source.text() + " " + destination.text(), e));
  return {0, "success"};
}

}  // namespace oper
