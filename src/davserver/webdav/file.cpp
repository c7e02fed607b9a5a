#include "davserver/webdav/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "filemgr/oper/upload.h"
#include "platform/drive.h"
#include "platform/root.h"

namespace webdav {
namespace {

// Bytes handed to one write(), 256 KiB. The page cache takes a large write
// in large folios, which cost far more to fill: 1 GiB written in 4 MiB
// writes took twelve times as long as in writes of this size.
constexpr size_t kWriteStep = 256 << 10;

// One entry of a multi-root form.
struct Entry {
  std::string display;  // the top-level folder's name
  std::string bare;     // the same without its label
  std::string folder;   // Windows-form folder
  bool drive = false;
};

bool IsLetter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

// The last element of a Windows-form path ("" for none).
std::string LastElement(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t i = p.rfind('/');
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

// The label of an entry: from its last "(" when it ends in ")" and that "("
// is not its first character; npos when it has none.
size_t LabelStart(std::string_view e) {
  if (e.empty() || e.back() != ')') return std::string_view::npos;
  size_t i = e.rfind('(');
  if (i == std::string_view::npos || i == 0) return std::string_view::npos;
  return i;
}

std::optional<Entry> ParseEntry(std::string_view e) {
  if (e.size() == 2 && IsLetter(e[0]) && e[1] == ':') {
    std::string letter(1, e[0]);
    return Entry{letter, letter, letter + ":/", true};
  }
  if (e.size() >= 4 && IsLetter(e[0]) && e[1] == '(' && e.ends_with("):")) {
    std::string letter(1, e[0]);
    return Entry{std::string(e.substr(0, e.size() - 1)), letter, letter + ":/", true};
  }
  if (size_t l = LabelStart(e); l != std::string_view::npos) {
    std::string_view path = e.substr(0, l);
    std::string base = LastElement(path);
    return Entry{base + std::string(e.substr(l)), base, std::string(path), false};
  }
  std::string base = LastElement(e);
  return Entry{base, base, std::string(e), false};
}

// The entries of a multi-root form: the texts between its "|" after the
// leading "/".
std::vector<std::string_view> EntryTexts(std::string_view root) { return nv::platform::SplitRootList(root.substr(1)); }

std::optional<Mapped> Map(std::string_view root, std::string_view name) {
  if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) return std::nullopt;
  std::string clean = slashClean(name);
  if (!IsMultiRoot(root)) {
    std::string r = root.empty() ? "." : std::string(root);
    return Mapped{r + "/" + clean.substr(1), r, false, clean.substr(1)};
  }
  if (clean == "/") return Mapped{"C:/", "C:/", true, ""};
  std::string_view rest = std::string_view(clean).substr(1);
  size_t slash = rest.find('/');
  std::string_view first = rest.substr(0, slash);
  std::string_view tail = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  for (std::string_view text : EntryTexts(root)) {
    std::optional<Entry> e = ParseEntry(text);
    if (!e || (first != e->display && first != e->bare)) continue;
    std::string rel(tail.empty() ? tail : tail.substr(1));
    if (e->drive) return Mapped{e->folder + rel, e->folder, false, rel};
    return Mapped{e->folder + std::string(tail), e->folder, false, rel};
  }
  return std::nullopt;
}

}  // namespace

// Maps a request name to its path below the root it lies in: kErrNotExist
// for a name that maps to nothing. Every operation on the path then stays
// below that root (a link that leads out fails as not found).
Error Dir::PathOf(const std::string& name, nv::platform::RootPath* path, Mapped* mappedOut) {
  std::optional<Mapped> m = Map(root_, name);
  if (!m) return kErrNotExist;
  std::optional<nv::platform::RootPath> p = nv::platform::Root::Beneath(m->rootWin, m->rel);
  if (!p) return kErrNotExist;
  *path = std::move(*p);
  if (mappedOut) *mappedOut = std::move(*m);
  return {};
}

// A path error for an operation's errno; a link that would lead out of the
// root reads as a missing file.
static Error PathError(std::string_view op, const std::string& win, int err) {
  if (err == EXDEV || err == ELOOP) err = ENOENT;
  return Error::Path(std::string(op), win, err);
}

namespace {

// A file time as a Time, within the whole seconds that Time holds: a file
// dated far ahead (the year 3000) must not wrap round to the past.
Time TimeOf(const struct timespec& t) {
  using std::chrono::seconds;
  constexpr int64_t kLast = std::chrono::floor<seconds>(Time::max()).time_since_epoch().count() - 1;
  constexpr int64_t kFirst = std::chrono::ceil<seconds>(Time::min()).time_since_epoch().count() + 1;
  const int64_t secs = static_cast<int64_t>(t.tv_sec);
  if (secs > kLast) return Time(seconds(kLast));
  if (secs < kFirst) return Time(seconds(kFirst));
  return Time(std::chrono::duration_cast<Time::duration>(seconds(secs) + std::chrono::nanoseconds(t.tv_nsec)));
}

}  // namespace

FileInfo InfoOf(const struct stat& st, std::string name) {
  FileInfo fi;
  FillInfo(st, {}, &fi);
  fi.name = std::move(name);
  return fi;
}

void FillInfo(const struct stat& st, std::string_view name, FileInfo* out) {
  FileInfo& fi = *out;
  fi.name.assign(name);
  fi.size = st.st_size;
  fi.modTime = TimeOf(st.st_mtim);
  fi.isDir = S_ISDIR(st.st_mode);
  fi.perm = st.st_mode & 07777;
}

namespace {

// Roots in the sense of RemoveAll and Rename, compared cleaned and without
// letter case.
bool IsRootPath(const std::string& root, const Mapped& m) {
  auto norm = [](std::string_view p) {
    std::string c = nv::platform::CleanWinPath(p);
    for (char& ch : c) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return c;
  };
  if (m.virtualTop) return true;
  std::string target = norm(m.win);
  if (!IsMultiRoot(root)) return target == norm(root.empty() ? "." : root);
  for (std::string_view text : EntryTexts(root)) {
    std::optional<Entry> e = ParseEntry(text);
    if (e && norm(e->folder) == target) return true;
  }
  return false;
}

std::string InfoName(const std::string& win) {
  std::string base = LastElement(nv::platform::CleanWinPath(win));
  if (base.empty() || (base.size() == 2 && base[1] == ':')) return "/";
  return base;
}

class OsFile final : public File {
 public:
  // `dir` and the names are set for a replace-on-close file: `tmp` in `dir`
  // becomes `target` when it closes.
  OsFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~OsFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Error Close() override {
    if (fd_ < 0) return Error::Path("close", name_, EBADF);
    int rc = ::close(fd_);
    int e = errno;
    fd_ = -1;
    if (rc != 0) return Error::Path("close", name_, e);
    return {};
  }

  void Abort() override {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
  }

  long Read(char* buf, size_t n, Error* err) override {
    for (;;) {
      ssize_t r = ::read(fd_, buf, n);
      if (r >= 0) return static_cast<long>(r);
      if (errno == EINTR) continue;
      *err = Error::Path("read", name_, errno);
      return -1;
    }
  }

  Error Readdir(int count, std::vector<std::string>* names) override {
    names->clear();
    int dfd = ::dup(fd_);
    if (dfd < 0) return Error::Path("readdirent", name_, errno);
    DIR* d = ::fdopendir(dfd);
    if (!d) {
      int e = errno;
      ::close(dfd);
      return Error::Path("readdirent", name_, e);
    }
    ::rewinddir(d);
    errno = 0;
    while (dirent* de = ::readdir(d)) {
      std::string_view n = de->d_name;
      if (n == "." || n == "..") continue;
      names->emplace_back(n);
      if (count > 0 && static_cast<int>(names->size()) >= count) break;
    }
    int e = errno;
    ::closedir(d);
    if (e != 0) return Error::Path("readdirent", name_, e);
    return {};
  }

  Error Seek(int64_t offset, int whence, int64_t* pos) override {
    off_t r = ::lseek(fd_, offset, whence);
    if (r < 0) return Error::Path("seek", name_, errno);
    if (pos) *pos = r;
    return {};
  }

  Error Stat(FileInfo* info) override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Error::Path("stat", name_, errno);
    *info = InfoOf(st, InfoName(name_));
    return {};
  }

  Error Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t w = ::write(fd_, data.data(), std::min(data.size(), kWriteStep));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Error::Path("write", name_, errno);
      }
      data.remove_prefix(static_cast<size_t>(w));
    }
    return {};
  }

  int fd() const override { return fd_; }

 private:
  int fd_;
  std::string name_;  // Windows form, for errors and Stat
};

// A file whose content replaces `target` when it closes. Its bytes go to an
// upload's temporary file beside the target (oper::UploadWriter), one without
// a name where the file system allows it, else a hidden one listed as an
// upload in progress: a process killed midway leaves nothing that outlives
// the next start.
class ReplaceFile final : public File {
 public:
  ReplaceFile(std::unique_ptr<oper::UploadWriter> w, nv::platform::RootPath target, std::string name)
      : w_(std::move(w)), target_(std::move(target)), name_(std::move(name)) {}

  Error Close() override {
    if (!w_) return Error::Path("close", name_, EBADF);
    std::unique_ptr<oper::UploadWriter> w = std::move(w_);
    // A folder made there meanwhile stays: only a file or link is replaced.
    // The target's folder is the temporary file's, held open since the
    // target was resolved: looked at and linked or renamed into through it.
    nv::base::Status s = w->CommitHere(target_, oper::Existing::kReplaceFile);
    if (s == nv::base::Status::Fail("exist")) return Error::Path("rename", name_, EISDIR);
    if (!s.ok()) return Error::Text("rename " + name_ + ": " + s.text);
    return {};
  }

  void Abort() override { w_.reset(); }

  long Read(char*, size_t, Error* err) override {
    *err = Error::Path("read", name_, EBADF);
    return -1;
  }
  Error Readdir(int, std::vector<std::string>*) override { return Error::Path("readdirent", name_, ENOTDIR); }
  Error Seek(int64_t, int, int64_t*) override { return Error::Path("seek", name_, ESPIPE); }

  Error Stat(FileInfo* info) override {
    struct stat st;
    if (!w_ || ::fstat(w_->fd(), &st) != 0) return Error::Path("stat", name_, w_ ? errno : EBADF);
    *info = InfoOf(st, InfoName(name_));
    return {};
  }

  Error Write(std::string_view data) override {
    if (!w_) return Error::Path("write", name_, EBADF);
    while (!data.empty()) {
      const std::string_view step = data.substr(0, kWriteStep);
      if (nv::base::Status s = w_->Write(step); !s.ok()) return Error::Text("write " + name_ + ": " + s.text);
      data.remove_prefix(step.size());
    }
    return {};
  }

 private:
  std::unique_ptr<oper::UploadWriter> w_;  // none once closed or aborted
  nv::platform::RootPath target_;
  std::string name_;  // Windows form, for errors and Stat
};

}  // namespace

bool FileSystem::Contains(const std::string& outer, const std::string& inner) {
  std::string o = slashClean(outer), i = slashClean(inner);
  return i == o || o == "/" || (i.starts_with(o) && i[o.size()] == '/');
}

bool IsMultiRoot(std::string_view root) {
  return root.starts_with('/') && root.find('|') != std::string_view::npos;
}

std::optional<std::string> resolve(std::string_view root, std::string_view name) {
  std::optional<Mapped> m = Map(root, name);
  if (!m) return std::nullopt;
  return std::move(m->win);
}

Error Dir::Mkdir(const std::string& name, uint32_t perm) {
  nv::platform::RootPath p;
  Mapped m;
  if (Error e = PathOf(name, &p, &m)) return e;
  if (int e = p.AtPartTop() ? EEXIST : p.Mkdir(perm)) return PathError("mkdir", name, e);
  return {};
}

Error Dir::OpenFile(const std::string& name, int flags, uint32_t perm, std::unique_ptr<File>* file) {
  nv::platform::RootPath p;
  Mapped m;
  if (Error e = PathOf(name, &p, &m)) return e;
  if (flags & kOpenReplaceOnClose) {
    // An upload's temporary file beside the target becomes the target when
    // it closes; it is made with mode 0666 less the umask, as `perm` asks.
    // The target's folder is resolved once: the target is looked at, and
    // the temporary file made and later renamed, through its descriptor.
    nv::platform::Fd dir;
    if (int e = p.OpenParent(&dir)) return PathError("open", m.win, e == EPERM ? EISDIR : e);
    struct stat st;
    bool exists = ::fstatat(dir.get(), p.Name().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    // A link is looked at where it leads, below the root only.
    if (exists && S_ISLNK(st.st_mode)) exists = p.Stat(&st) == 0;
    if (exists && S_ISDIR(st.st_mode)) return Error::Path("open", m.win, EISDIR);
    std::optional<nv::platform::RootPath> folder = p.Parent();
    if (!folder) return Error::Path("open", m.win, EISDIR);
    nv::base::Result<std::unique_ptr<oper::UploadWriter>> w =
        oper::UploadWriter::OpenIn(std::move(dir), *folder, oper::Naming::kUnnamed);
    if (!w.ok()) return Error::Text("open " + m.win + ": " + w.status().text);
    if (exists) (void)(*w)->SetMode(st.st_mode & 07777);
    *file = std::make_unique<ReplaceFile>(std::move(*w), std::move(p), m.win);
    return {};
  }
  nv::platform::Fd fd;
  // A file opened only to be read is a folder or a regular file: a FIFO
  // would hold the thread until a writer comes, a device acts on its open.
  const bool reading = (flags & O_ACCMODE) == O_RDONLY && !(flags & (O_CREAT | O_TRUNC));
  const int e = reading ? p.OpenRegular(&fd, nullptr, true) : p.Open(flags & ~kOpenReplaceOnClose, &fd, perm);
  if (e) return PathError("open", m.win, e);
  *file = std::make_unique<OsFile>(fd.Release(), m.win);
  return {};
}

Error Dir::RemoveAll(const std::string& name) {
  nv::platform::RootPath p;
  Mapped m;
  if (Error e = PathOf(name, &p, &m)) return e;
  if (IsRootPath(root_, m) || p.AtPartTop()) return kErrInvalid;
  std::string text;
  int e = p.RemoveTree(&text);
  if (e != 0 && e != ENOENT) return Error::Path("unlinkat", m.win, e);
  return {};
}

Error Dir::Rename(const std::string& oldName, const std::string& newName) {
  nv::platform::RootPath from, to;
  Mapped mf, mt;
  if (Error e = PathOf(oldName, &from, &mf)) return e;
  if (Error e = PathOf(newName, &to, &mt)) return e;
  if (IsRootPath(root_, mf) || IsRootPath(root_, mt) || from.AtPartTop() || to.AtPartTop()) return kErrInvalid;
  if (int e = from.RenameTo(to, false)) return PathError("rename", mf.win + " " + mt.win, e);
  return {};
}

Error Dir::Stat(const std::string& name, FileInfo* info) {
  nv::platform::RootPath p;
  Mapped m;
  if (Error e = PathOf(name, &p, &m)) return e;
  struct stat st;
  if (int e = p.Stat(&st)) return PathError("stat", m.win, e);
  *info = InfoOf(st, InfoName(m.win));
  return {};
}

bool Dir::Contains(const std::string& outer, const std::string& inner) {
  if (FileSystem::Contains(outer, inner)) return true;
  std::optional<Mapped> o = Map(root_, outer), i = Map(root_, inner);
  if (!o || !i) return false;
  auto norm = [](std::string_view p) {
    std::string c = nv::platform::CleanWinPath(p);
    for (char& ch : c) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (c.size() > 1 && c.back() != '/') c += '/';
    return c;
  };
  std::string on = norm(o->win), in = norm(i->win);
  return in.starts_with(on);
}

Error walkFS(FileSystem& fs, int depth, const std::string& name, const FileInfo& info, const WalkFunc& walkFn) {
  if (Error err = walkFn(name, &info, Error())) {
    if (info.isDir && err.Is(kErrSkipDir)) return {};
    return err;
  }
  if (!info.isDir || depth == 0) return {};
  if (depth == 1) depth = 0;

  std::string root = fs.GetRootDir();
  if (IsMultiRoot(root) && name.empty()) {
    for (std::string_view text : EntryTexts(root)) {
      std::string e(text);
      const bool drive = e.ends_with(':');
      if (drive) e.pop_back();
      std::string label;
      if (size_t l = LabelStart(e); l != std::string::npos) {
        label = e.substr(l);
        e.resize(l);
      }
      std::string path = drive ? e + ":/" : e;
      std::optional<nv::platform::RootPath> top = nv::platform::Root::Beneath(path, "");
      struct stat st;
      if (!top || top->Stat(&st) != 0) continue;
      FileInfo fi = InfoOf(st, InfoName(path));
      std::string child = (drive ? e : fi.name) + label;
      if (fi.name == "/") fi = NVFile{"", e, "", fi.size, fi.modTime, "", fi.isDir}.Info();
      Error err = walkFS(fs, depth, child, fi, walkFn);
      if (err && (!fi.isDir || !err.Is(kErrSkipDir))) return err;
    }
    return {};
  }

  std::unique_ptr<File> f;
  if (Error err = fs.OpenFile(name, O_RDONLY, 0, &f)) return walkFn(name, &info, err);
  std::vector<std::string> names;
  Error rerr = f->Readdir(0, &names);
  f->Close();
  if (rerr) return walkFn(name, &info, rerr);
  const std::string dirName = name.empty() ? std::string() : CleanSlashPath(name);
  for (const std::string& entry : names) {
    std::string child = JoinCleanPart(dirName, entry);
    FileInfo fi;
    if (Error err = fs.Stat(child, &fi)) {
      if (Error verr = walkFn(child, nullptr, err); verr && !verr.Is(kErrSkipDir)) return verr;
      continue;
    }
    Error err = walkFS(fs, depth, child, fi, walkFn);
    if (err && (!fi.isDir || !err.Is(kErrSkipDir))) return err;
  }
  return {};
}

Error copyProps(File&, File&) { return {}; }

int copyFiles(FileSystem& fs, const std::string& src, const std::string& dst, bool overwrite, int depth,
              int recursion, Error* err) {
  constexpr int kMaxRecursion = 1000;
  *err = {};
  if (recursion == kMaxRecursion) {
    *err = kErrRecursionTooDeep;
    return 500;
  }
  ++recursion;
  std::unique_ptr<File> srcFile;
  if (Error e = fs.OpenFile(src, O_RDONLY, 0, &srcFile)) {
    *err = e;
    return e.IsNotExist() ? 404 : 500;
  }
  struct Closer {
    File& f;
    ~Closer() { f.Close(); }
  } closeSrc{*srcFile};
  FileInfo srcStat;
  if (Error e = srcFile->Stat(&srcStat)) {
    *err = e;
    return e.IsNotExist() ? 404 : 500;
  }
  const uint32_t perm = srcStat.perm & 0777;

  bool created = false;
  FileInfo dstStat;
  if (Error e = fs.Stat(dst, &dstStat)) {
    if (!e.IsNotExist()) {
      *err = e;
      return 403;
    }
    created = true;
  } else {
    if (!overwrite) {
      *err = kErrExist;
      return 412;
    }
    if (Error re = fs.RemoveAll(dst); re && !re.IsNotExist()) {
      *err = re;
      return 403;
    }
  }

  if (srcStat.isDir) {
    if (Error e = fs.Mkdir(dst, perm)) {
      *err = e;
      return 403;
    }
    if (depth == -1) {
      std::vector<std::string> names;
      if (Error e = srcFile->Readdir(-1, &names)) {
        *err = e;
        return 403;
      }
      for (const std::string& n : names) {
        std::string s = CleanSlashPath("/" + src + "/" + n), d = CleanSlashPath("/" + dst + "/" + n);
        int status = copyFiles(fs, s, d, overwrite, depth, recursion, err);
        if (*err) return status;
      }
    }
  } else {
    std::unique_ptr<File> dstFile;
    if (Error e = fs.OpenFile(dst, O_RDWR | O_CREAT | O_TRUNC, perm, &dstFile)) {
      *err = e;
      return e.IsNotExist() ? 409 : 403;
    }
    Error copyErr;
    std::vector<char> buf(256 * 1024);
    for (;;) {
      long n = srcFile->Read(buf.data(), buf.size(), &copyErr);
      if (n <= 0) break;
      if ((copyErr = dstFile->Write(std::string_view(buf.data(), static_cast<size_t>(n))))) break;
    }
    Error propsErr = copyProps(*dstFile, *srcFile);
    Error closeErr = dstFile->Close();
    if (copyErr || propsErr || closeErr) {
      *err = copyErr ? copyErr : propsErr ? propsErr : closeErr;
      return 500;
    }
  }
  return created ? 201 : 204;
}

int moveFiles(FileSystem& fs, const std::string& src, const std::string& dst, bool overwrite, Error* err) {
  *err = {};
  bool created = false;
  FileInfo fi;
  if (Error e = fs.Stat(dst, &fi)) {
    if (!e.IsNotExist()) {
      *err = e;
      return 403;
    }
    created = true;
  } else if (!overwrite) {
    *err = kErrExist;
    return 412;
  } else if (Error re = fs.RemoveAll(dst)) {
    *err = re;
    return 403;
  }
  if (Error e = fs.Rename(src, dst)) {
    *err = e;
    return 403;
  }
  return created ? 201 : 204;
}

}  // namespace webdav
