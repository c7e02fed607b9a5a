#include "filemgr/oper/upload.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/core/random.h"
#include "base/core/text.h"
#include "core/header/config.h"
#include "core/header/tmp_storage.h"
#include "core/nvInit/nvInit.h"
#include "filemgr/oper/change.h"

namespace oper {
namespace {


// The prefix is hidden (leading "."), so a listing never shows an upload in
// progress; the cleaner knows the files by it.
constexpr std::string_view kTempPrefix = nvInit::kUploadTempPrefix;
constexpr size_t kTempRandomLen = 12;

std::vector<std::string_view> SplitSlashes(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '/' || s[i] == '\\') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// The process's umask, read without changing it (umask() would, for a
// moment, for every thread).
mode_t CurrentUmask() {
  FILE* f = fopen("/proc/self/status", "re");
  unsigned mask = 022;
  if (f != nullptr) {
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr)
      if (sscanf(line, "Umask: %o", &mask) == 1) break;
    fclose(f);
  }
  return static_cast<mode_t>(mask);
}

std::string NewTempName(const std::string& dir) {
  return dir + std::string(kTempPrefix) +
         nv::base::RandomString(kTempRandomLen, "abcdefghijklmnopqrstuvwxyz0123456789");
}

}  // namespace

std::optional<std::string> UploadFileName(std::string_view partFileName) {
  size_t cut = partFileName.find_last_of("/\\");
  std::string_view name = cut == std::string_view::npos ? partFileName : partFileName.substr(cut + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return std::string(name);
}

std::optional<FolderUploadName> SplitFolderUploadName(std::string_view partFileName) {
  std::vector<std::string_view> parts = SplitSlashes(partFileName);
  std::string_view name = parts.back();
  parts.pop_back();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  FolderUploadName out;
  for (std::string_view p : parts) {
    if (p == "..") return std::nullopt;
    if (p.empty() || p == ".") continue;
    if (!out.folders.empty()) out.folders += '/';
    out.folders += p;
  }
  if (out.folders.empty()) out.folders = '.';
  out.name = std::string(name);
  return out;
}

base::Status MakeFolders(const RootPath& path) {
  if (int e = path.MakeFolders()) return base::Status::Fail(base::PathErrorText("mkdir", path.text(), e));
  return {};
}

bool IsUploadTempName(std::string_view name) {
  return name.size() == kTempPrefix.size() + kTempRandomLen && name.starts_with(kTempPrefix);
}

namespace {

// The real path of an open folder, for the list of uploads in progress.
std::string FolderText(int dirfd) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(dirfd);
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// Lists the temporary file `name` of the folder `dirfd` as an upload in
// progress: a small file in the list folder, locked while the upload lives.
// "" when there is no list folder or it cannot be written; the upload goes
// on unlisted.
std::string ListUpload(int dirfd, const std::string& name, int* lockFd) {
  std::string tmp;
  {
    std::lock_guard lock(header::gConfigLock);
    // The stored text is in drive form ("C:/..."): the list lives in the
    // folder behind it, where the start-up sweep looks.
    tmp = header::TmpStorageNative(header::TotalData.BasicData.TmpStorage);
  }
  if (tmp.empty()) return "";
  const std::string folder = nvInit::UploadListFolder(tmp);
  std::string marker = folder + "/" + name;
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = open(marker.c_str(), kFlags, 0600);
  if (fd < 0 && errno == ENOENT) {  // the list folder is made with the first upload
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    fd = open(marker.c_str(), kFlags, 0600);
  }
  if (fd < 0) return "";
  const std::string text = FolderText(dirfd) + "/" + name;
  if (flock(fd, LOCK_EX) != 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    close(fd);
    unlink(marker.c_str());
    return "";
  }
  *lockFd = fd;
  return marker;
}

void Unlist(const std::string& marker, int lockFd) {
  if (!marker.empty()) unlink(marker.c_str());
  if (lockFd >= 0) close(lockFd);
}

// Whether an open file can be given a name through its /proc/self/fd entry
// (a confined process may have no /proc).
bool CanLinkOpenFiles() {
  static const bool ok = access("/proc/self/fd", X_OK) == 0;
  return ok;
}

// Whether linkat links an open file by its descriptor (AT_EMPTY_PATH, which
// takes CAP_DAC_READ_SEARCH): 1 it does, -1 it does not, 0 not known yet.
std::atomic<int> gLinksByDescriptor{0};

// Gives the open file `fd` the name `name` in the folder `dirfd`, never
// replacing what holds it (EEXIST then). 0 or the errno. By the descriptor
// where the process may (no walk through /proc), else through its
// /proc/self/fd entry.
int LinkOpenFile(int fd, int dirfd, const std::string& name) {
  const int known = gLinksByDescriptor.load(std::memory_order_relaxed);
  if (known >= 0) {
    if (linkat(fd, "", dirfd, name.c_str(), AT_EMPTY_PATH) == 0) {
      if (known == 0) gLinksByDescriptor.store(1, std::memory_order_relaxed);
      return 0;
    }
    // Without the right the kernel answers ENOENT, as for a folder gone.
    if (errno != ENOENT) return errno;
  }
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (linkat(AT_FDCWD, self.c_str(), dirfd, name.c_str(), AT_SYMLINK_FOLLOW) != 0) return errno;
  if (known == 0) gLinksByDescriptor.store(-1, std::memory_order_relaxed);
  return 0;
}

// Links the open file `fd` into the folder `dirfd` under a new hidden name,
// listed before it is made as OpenIn lists its files: the name, its entry in
// the list and the entry's lock in the last three. 0, or the link's errno
// with nothing left.
int LinkListed(int fd, int dirfd, std::string* name, std::string* marker, int* lockFd) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string n = NewTempName("");
    int markerFd = -1;
    std::string m = ListUpload(dirfd, n, &markerFd);
    const int e = LinkOpenFile(fd, dirfd, n);
    if (e == 0) {
      *name = std::move(n);
      *marker = std::move(m);
      *lockFd = markerFd;
      return 0;
    }
    Unlist(m, markerFd);
    if (e != EEXIST) return e;
  }
  return EEXIST;
}

}  // namespace

base::Result<std::unique_ptr<UploadWriter>> UploadWriter::Open(const RootPath& folder) {
  nv::platform::Fd dir;
  if (int e = folder.Open(O_PATH | O_DIRECTORY, &dir)) return base::Status::Fail(base::PathErrorText("open", folder.text(), e));
  return OpenIn(std::move(dir), folder);
}

base::Result<std::unique_ptr<UploadWriter>> UploadWriter::OpenIn(nv::platform::Fd dir, const RootPath& folder,
                                                                  Naming naming) {
  if (naming == Naming::kUnnamed && CanLinkOpenFiles()) {
    int fd = openat(dir.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) return std::unique_ptr<UploadWriter>(new UploadWriter(std::move(dir), fd, "", ""));
    // A file system without unnamed files (EOPNOTSUPP, EISDIR, EINVAL), or a
    // failure that the listed file meets as well and answers in its words.
  }
  for (int attempt = 0; attempt < 8; ++attempt) {
    // Listed before it is made: a process killed in between leaves an entry
    // whose file the start-up sweep does not find, never a file it does not know.
    std::string name = NewTempName("");
    int markerFd = -1;
    std::string marker = ListUpload(dir.get(), name, &markerFd);
    int fd = openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      std::unique_ptr<UploadWriter> w(new UploadWriter(std::move(dir), fd, name, ""));
      w->marker_ = std::move(marker);
      w->markerFd_ = markerFd;
      return w;
    }
    const int e = errno;
    if (!marker.empty()) unlink(marker.c_str());
    if (markerFd >= 0) close(markerFd);
    if (e != EEXIST) return base::Status::Fail(base::PathErrorText("open", folder.text(), e));
  }
  return base::Status::Fail(base::PathErrorText("open", folder.text(), EEXIST));
}

base::Result<std::unique_ptr<UploadWriter>> UploadWriter::FromSpool(int spoolFd, const RootPath& folder) {
  nv::platform::Fd dir;
  if (int e = folder.Open(O_PATH | O_DIRECTORY, &dir)) return base::Status::Fail(base::PathErrorText("open", folder.text(), e));
  // The spool itself is linked into the folder where it can be; on another
  // file system, or when it is not an O_TMPFILE spool, it is copied.
  std::string name, marker;
  int markerFd = -1;
  if (LinkListed(spoolFd, dir.get(), &name, &marker, &markerFd) == 0) {
    int fd = openat(dir.get(), name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      std::unique_ptr<UploadWriter> w(new UploadWriter(std::move(dir), fd, name, ""));
      w->marker_ = std::move(marker);
      w->markerFd_ = markerFd;
      struct stat st {};
      if (fstat(fd, &st) == 0) w->size_ = static_cast<uint64_t>(st.st_size);
      if (fchmod(fd, 0666 & ~CurrentUmask()) != 0) return base::Status::Fail(base::PathErrorText("chmod", folder.text(), errno));
      return w;
    }
    unlinkat(dir.get(), name.c_str(), 0);
    Unlist(marker, markerFd);
  }
  auto w = Open(folder);
  if (!w.ok()) return w;
  if (lseek(spoolFd, 0, SEEK_SET) != 0) return base::Status::Fail(base::PathErrorText("seek", folder.text(), errno));
  if (base::Status st = (*w)->CopyFrom(spoolFd); !st.ok()) return st;
  return w;
}

UploadWriter::~UploadWriter() {
  if (fd_ >= 0) close(fd_);
  if (!committed_ && !name_.empty()) unlinkat(dir_.get(), name_.c_str(), 0);
  Unlist(marker_, markerFd_);
}

base::Status UploadWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Status::Fail(base::PathErrorText("write", "", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
    size_ += static_cast<uint64_t>(n);
  }
  return {};
}

base::Status UploadWriter::CopyFrom(int src) {
  constexpr size_t kChunk = 1 << 20;  // 1 MiB a call
  for (;;) {
    ssize_t n = copy_file_range(src, nullptr, fd_, nullptr, kChunk, 0);
    if (n == 0) return {};
    if (n > 0) {
      size_ += static_cast<uint64_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
      return base::Status::Fail(base::PathErrorText("write", "", errno));
    break;  // no in-kernel copy between these files: copy through a buffer
  }
  std::vector<char> buf(256 << 10);
  for (;;) {
    ssize_t n = read(src, buf.data(), buf.size());
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Status::Fail(base::PathErrorText("read", "", errno));
    }
    base::Status st = Write(std::string_view(buf.data(), static_cast<size_t>(n)));
    if (!st.ok()) return st;
  }
}

base::Status UploadWriter::SetMode(unsigned mode) {
  if (fchmod(fd_, static_cast<mode_t>(mode)) != 0) return base::Status::Fail(base::PathErrorText("chmod", "", errno));
  return {};
}

base::Status UploadWriter::SetModTime(int64_t seconds) {
  const struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  if (futimens(fd_, times) != 0) return base::Status::Fail(base::PathErrorText("chtimes", "", errno));
  return {};
}

base::Status UploadWriter::Commit(const RootPath& target, Existing existing) {
  nv::platform::Fd to;
  if (int e = target.OpenParent(&to)) return base::Status::Fail(base::PathErrorText("rename", target.text(), e));
  return CommitInto(to.get(), target, existing);
}

base::Status UploadWriter::CommitHere(const RootPath& target, Existing existing) {
  if (target.AtPartTop()) return base::Status::Fail(base::PathErrorText("rename", target.text(), EPERM));
  return CommitInto(dir_.get(), target, existing);
}

base::Status UploadWriter::CommitInto(int to, const RootPath& target, Existing existing) {
  const std::string name = target.Name();
  // An unnamed file takes a free name in one link, which replaces nothing; a
  // named one goes by rename, as an unnamed one whose name is held.
  const int linked = unnamed() ? LinkOpenFile(fd_, to, name) : EEXIST;
  if (linked != 0) {
    if (linked != EEXIST) return base::Status::Fail(base::PathErrorText("rename", target.text(), linked));
    struct stat st {};
    if (fstatat(to, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (existing == Existing::kKeep) return base::Status::Fail("exist");
      if (S_ISDIR(st.st_mode) && (existing == Existing::kReplaceFile || unlinkat(to, name.c_str(), AT_REMOVEDIR) != 0))
        return base::Status::Fail("exist");
    }
    // Something holds the name: the unnamed file is named and listed as any
    // upload first, then renamed over it.
    if (unnamed()) {
      if (int e = LinkListed(fd_, dir_.get(), &name_, &marker_, &markerFd_))
        return base::Status::Fail(base::PathErrorText("rename", target.text(), e));
    }
    int rc = renameat2(dir_.get(), name_.c_str(), to, name.c_str(),
                       existing == Existing::kKeep ? RENAME_NOREPLACE : 0);
    if (rc != 0) {
      if (errno == EEXIST || errno == EISDIR || errno == ENOTEMPTY) return base::Status::Fail("exist");
      return base::Status::Fail(base::PathErrorText("rename", target.text(), errno));
    }
  }
  committed_ = true;
  close(fd_);
  fd_ = -1;
  return {};
}

}  // namespace oper
