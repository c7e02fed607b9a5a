#include "filemgr/oper/archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "base/core/text.h"
#include "base/io/archive_lib.h"
#include "base/io/file_util.h"

namespace oper {
namespace {

constexpr size_t kCopyBuffer = 256 << 10;  // bytes read from a file per write into its entry

// Folds runs of "/" and drops trailing ones ("D:/" stays "D:").
std::string FoldSlashes(std::string_view p) {
  const std::string folded = base::FoldSlashes(p, {.backslash = true});
  return std::string(base::TrimTrailingSlashes(folded, base::SlashTrim::kKeepRoot));
}

// The loaded library; only after ZipWriter::Open has seen it load.
const nv::base::ArchiveLib& Lib() { return *nv::base::Archive(nullptr); }

struct ArchiveCloser {
  void operator()(archive* a) const { Lib().write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { Lib().entry_free(e); }
};

class ZipWriter {
 public:
  ZipWriter(std::string prefix, std::string archive) : prefix_(std::move(prefix)), path_(std::move(archive)) {}

  base::Status Open() {
    std::string unloaded;
    if (nv::base::Archive(&unloaded) == nullptr) return Fail(path_, unloaded, true);
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return Fail(path_, nv::base::ErrnoText(errno), true);
    struct stat self {};
    if (::fstat(fd_, &self) == 0) {
      self_dev_ = self.st_dev;
      self_ino_ = self.st_ino;
    }
    a_.reset(Lib().write_new());
    if (Lib().write_set_format_zip(a_.get()) != ARCHIVE_OK ||
        Lib().write_set_options(a_.get(), "zip:compression=deflate,zip:hdrcharset=UTF-8") != ARCHIVE_OK ||
        Lib().write_set_bytes_in_last_block(a_.get(), 1) != ARCHIVE_OK ||
        Lib().write_open_fd(a_.get(), fd_) != ARCHIVE_OK)
      return Fail(path_, Lib().error_string(a_.get()), true);
    return {};
  }

  // Adds the tree below the open folder `dirFd`, whose path is `win`. Items
  // are reached only through the folder's descriptor and never through a link.
  base::Status AddTree(const std::string& win, nv::platform::Fd dirFd) {
    std::vector<std::string> names;
    nv::platform::Fd self(::dup(dirFd.get()));
    DIR* d = self.valid() ? ::fdopendir(dirFd.get()) : nullptr;
    if (d == nullptr) return Fail(win, nv::base::ErrnoText(errno), false);
    dirFd.Release();
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      const std::string childWin = win + "/" + n;
      struct stat st {};
      if (::fstatat(self.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return Fail(childWin, nv::base::ErrnoText(errno), false);
      if (st.st_dev == self_dev_ && st.st_ino == self_ino_) continue;  // the archive being written
      if (base::Status s = AddItem(childWin, self.get(), n, st); !s.ok()) return s;
      if (S_ISDIR(st.st_mode)) {
        nv::platform::Fd sub(::openat(self.get(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub.valid()) return Fail(childWin, nv::base::ErrnoText(errno), false);
        if (base::Status s = AddTree(childWin, std::move(sub)); !s.ok()) return s;
      }
    }
    return {};
  }

  base::Status Close() {
    if (Lib().write_close(a_.get()) != ARCHIVE_OK) return Fail(path_, Lib().error_string(a_.get()), true);
    a_.reset();
    if (::close(fd_) != 0) {
      fd_ = -1;
      return Fail(path_, nv::base::ErrnoText(errno), true);
    }
    fd_ = -1;
    return {};
  }

  ~ZipWriter() {
    a_.reset();
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  base::Status Fail(std::string_view what, std::string_view why, bool archiveItself) {
    return base::Status::Fail(archiveItself ? "create zip(" + std::string(what) + ") failed(" + std::string(why) + ")"
                                            : "zip " + std::string(what) + " failed(" + std::string(why) + ")");
  }

  std::string EntryName(const std::string& win, bool dir) const {
    std::string name = win.starts_with(prefix_) ? win.substr(prefix_.size()) : win;
    if (dir) name += '/';
    return name;
  }

  base::Status AddItem(const std::string& win, int dirfd, const std::string& leaf, const struct stat& st) {
    std::unique_ptr<archive_entry, EntryFree> e(Lib().entry_new());
    const bool dir = S_ISDIR(st.st_mode);
    const std::string name = EntryName(win, dir);
    Lib().entry_copy_stat(e.get(), &st);
    // The zip time field has room for a creation time, which the change time
    // is not: left out, as zip -r does, 8 bytes less in every entry.
    Lib().entry_unset_ctime(e.get());
    // Names are kept as the bytes the disk holds (UTF-8 on this system),
    // whatever the process's locale.
    Lib().entry_update_pathname_utf8(e.get(), name.c_str());
    std::string linkTarget;
    int fd = -1;
    if (S_ISLNK(st.st_mode)) {
      char buf[4096];
      ssize_t n = ::readlinkat(dirfd, leaf.c_str(), buf, sizeof(buf));
      if (n < 0) return Fail(win, nv::base::ErrnoText(errno), false);
      linkTarget.assign(buf, static_cast<size_t>(n));
      Lib().entry_update_symlink_utf8(e.get(), linkTarget.c_str());
    } else if (!dir) {
      if (!S_ISREG(st.st_mode)) return {};  // sockets, fifos and devices have no content to keep
      // Swapped for a FIFO since the look above, it is refused, not waited on.
      fd = base::OpenRegularAt(dirfd, leaf, O_NOFOLLOW);
      if (fd < 0) return Fail(win, base::OpenErrorText(-fd), false);
    } else {
      Lib().entry_set_size(e.get(), 0);
    }
    struct FdCloser {
      int fd;
      ~FdCloser() {
        if (fd >= 0) ::close(fd);
      }
    } closer{fd};
    if (Lib().write_header(a_.get(), e.get()) < ARCHIVE_WARN)
      return Fail(path_, Lib().error_string(a_.get()), true);
    if (fd < 0) return {};
    // One read buffer for the whole archive, made on the first file.
    if (!buf_) buf_.reset(new char[kCopyBuffer]);
    char* buf = buf_.get();
    for (;;) {
      ssize_t n = ::read(fd, buf, kCopyBuffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(win, nv::base::ErrnoText(errno), false);
      }
      if (n == 0) break;
      if (Lib().write_data(a_.get(), buf, static_cast<size_t>(n)) < 0)
        return Fail(path_, Lib().error_string(a_.get()), true);
    }
    if (Lib().write_finish_entry(a_.get()) < ARCHIVE_WARN) return Fail(path_, Lib().error_string(a_.get()), true);
    return {};
  }

  std::string prefix_;
  std::string path_;
  int fd_ = -1;
  dev_t self_dev_ = 0;
  ino_t self_ino_ = 0;
  std::unique_ptr<archive, ArchiveCloser> a_;
  std::unique_ptr<char[]> buf_;
};

}  // namespace

std::string ZipNamePrefix(std::string_view folder) {
  std::string text(folder);
  for (char& c : text)
    if (c == '\\') c = '/';
  size_t slash = text.find_last_of('/');
  std::string parent = slash == std::string::npos ? "." : FoldSlashes(text.substr(0, slash));
  if (parent.empty()) parent = '/';
  return parent == "/" ? parent : parent + "/";
}

base::Status ZipFolder(const nv::platform::RootPath& folder, const std::string& archive) {
  std::error_code ec;
  std::filesystem::remove_all(archive, ec);
  const std::string& text = folder.text();
  if (!folder.mapped()) return base::Status::Fail("zip " + text + " failed(drive not present)");
  nv::platform::Fd dirFd;
  if (int e = folder.Open(O_RDONLY | O_DIRECTORY, &dirFd))
    return base::Status::Fail("zip " + FoldSlashes(text) + " failed(" + nv::base::ErrnoText(e) + ")");
  ZipWriter w(ZipNamePrefix(text), archive);
  base::Status s = w.Open();
  if (s.ok()) s = w.AddTree(FoldSlashes(text), std::move(dirFd));
  if (s.ok()) s = w.Close();
  if (!s.ok()) std::filesystem::remove(archive, ec);
  return s;
}

}  // namespace oper
