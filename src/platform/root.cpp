/*
 * Decides by text whether a path lies within the configured folders, then carries out file
 * operations so that a link cannot lead out of them. Root turns a path into a RootPath, which
 * holds a native folder (base_), the rest below it (rel_) and whether links are confined. The
 * operations of RootPath go through OpenBelow anew at each call and act on the descriptor it
 * yields, not on a full path name; they answer 0 or an errno value. What OpenBelow learns about
 * openat2 is kept in gHaveOpenat2 for the whole process.
 */
#include "platform/root.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/core/text.h"
#include "base/io/file_util.h"
#include "platform/drive.h"

namespace nv::platform {

// Without the self check, moving an Fd onto itself would close the descriptor it is meant to keep.
Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.Release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Compares whole components: "C:/ab" is not within "C:/a". `root` must have no trailing slash,
// which is why a root of "/" is handled by the callers.
bool LiesWithin(std::string_view path, std::string_view root) {
  if (path == root) return true;
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

// Empty parts vanish, so "a//b/" gives "a" and "b". The views point into the caller's text, which
// must outlive them.
std::vector<std::string_view> Components(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    size_t slash = s.find('/');
    std::string_view part = s.substr(0, slash);
    if (!part.empty()) out.push_back(part);
    if (slash == std::string_view::npos) break;
    s.remove_prefix(slash + 1);
  }
  return out;
}

// The explicit length 3 brings the zero byte into the set; without it the literal would end before
// that byte.
bool PlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) ==
                                                               std::string_view::npos;
}

// An empty side adds no slash: joining "" and "a" must give "a", since "/a" would be an absolute
// path.
std::string JoinRel(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  return std::string(a) + "/" + std::string(b);
}

std::string JoinText(std::string_view a, std::string_view b) {
  std::string out(nv::base::TrimTrailingSlashes(a, nv::base::SlashTrim::kKeepDrive));
  if (out.empty() || out.back() != '/') out += '/';
  return out + std::string(b);
}

// 1: openat2 works, 0: not known yet, -1: the kernel has none.
std::atomic<int> gHaveOpenat2{0};

int Openat2(int dirfd, const char* path, int flags, mode_t mode, uint64_t resolve) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = resolve;
  for (;;) {
    long r = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
    if (r >= 0) return static_cast<int>(r);
    if (errno == EINTR || errno == EAGAIN) continue;  // EAGAIN: a rename raced the lookup
    return -1;
  }
}

// A link inside the root that names its target by an absolute path is
// refused by RESOLVE_BENEATH even when the target lies inside the root. Such
// a path is resolved once more by name; when its real location is below the
// root's real folder, that location is opened, again with RESOLVE_BENEATH
// from the real folder, so a link swapped in meanwhile still cannot lead out.
int OpenThroughRealPath(const std::string& base, const std::string& rel, int flags, mode_t mode, uint64_t resolve,
                        Fd* out) {
  char buf[PATH_MAX];
  // EXDEV is also what RESOLVE_BENEATH answers for a path that leads out, so a location that
  // cannot be shown to lie inside looks to the caller like the first refusal.
  if (::realpath(base.c_str(), buf) == nullptr) return EXDEV;
  const std::string realBase = buf;
  std::string full = base.ends_with('/') ? base + rel : base + "/" + rel;
  std::string real;
  // With O_NOFOLLOW the last name may be a link that is itself wanted, so just its parent is
  // resolved and the name is put back unresolved.
  const bool keepLast = (flags & O_NOFOLLOW) != 0;
  if (!keepLast && ::realpath(full.c_str(), buf) != nullptr) {
    real = buf;
  } else {
    // `errno` here is still that of the realpath call above. A missing last name is acceptable
    // when the file is about to be created; its parent must exist all the same.
    if (!keepLast && !(errno == ENOENT && (flags & O_CREAT))) return EXDEV;
    size_t slash = full.rfind('/');
    std::string parent = slash == 0 ? "/" : full.substr(0, slash);
    if (::realpath(parent.c_str(), buf) == nullptr) return EXDEV;
    real = std::string(buf);
    if (real != "/") real += '/';
    real += std::string_view(full).substr(slash + 1);
  }
  // "/" is tested apart because LiesWithin would look for a second slash after it and turn down
  // "/etc".
  if (!(realBase == "/" || LiesWithin(real, realBase))) return EXDEV;
  // With a real base of "/srv" and a real path of "/srv/d/f" this gives "d/f"; the base itself
  // becomes ".", as openat2 finds nothing under an empty path.
  std::string realRel = real == realBase ? "." : real.substr(realBase == "/" ? 1 : realBase.size() + 1);
  Fd top(::open(realBase.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top.valid()) return errno;
  int fd = Openat2(top.get(), realRel.c_str(), flags, mode, resolve);
  if (fd < 0) return errno;
  *out = Fd(fd);
  return 0;
}

// Opens `rel` below the folder `base`: never above it, never through a
// magic link, and (when `confined`) never through a link that leads out.
// Where the kernel has no openat2, a walk of O_NOFOLLOW opens that refuses
// every link on the way. Answers 0 or errno.
int OpenBelow(const std::string& base, const std::string& rel, bool confined, int flags, mode_t mode, Fd* out) {
  // NativeFolder gives "" for a drive that is not mapped, which ends here as not found.
  if (base.empty()) return ENOENT;
  flags |= O_CLOEXEC;
  const uint64_t resolve = RESOLVE_NO_MAGICLINKS | (confined ? RESOLVE_BENEATH : 0);
  Fd top;
  auto openTop = [&] { return (top = Fd(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC))).valid(); };
  // Zero and one both try the call, so the first open of the process is also the probe.
  if (gHaveOpenat2.load(std::memory_order_relaxed) >= 0) {
    // With nothing to stay below, the whole path is one lookup.
    const bool whole = !confined && !rel.empty() && base.starts_with('/');
    if (!whole && !openTop()) return errno;
    // The part's own folder, as a folder to act in: the descriptor just
    // opened is that already.
    if (!whole && rel.empty() && flags == (O_PATH | O_DIRECTORY | O_CLOEXEC)) {
      *out = std::move(top);
      return 0;
    }
    const std::string target =
        whole ? (base.ends_with('/') ? base + rel : base + "/" + rel) : (rel.empty() ? "." : rel);
    int fd = Openat2(whole ? AT_FDCWD : top.get(), target.c_str(), flags, mode, resolve);
    if (fd >= 0) {
      gHaveOpenat2.store(1, std::memory_order_relaxed);
      *out = Fd(fd);
      return 0;
    }
    if (errno == EXDEV && confined) return OpenThroughRealPath(base, rel, flags, mode, resolve, out);
    // ENOSYS alone switches to the walk below, and for later calls as well; other errors are the
    // answer to this open.
    if (errno != ENOSYS) return errno;
    gHaveOpenat2.store(-1, std::memory_order_relaxed);
  }
  if (!top.valid() && !openTop()) return errno;
  // The walk does not itself stop a "..", so `rel` must arrive without one: CleanRootText drops
  // them and Beneath refuses them.
  std::vector<std::string_view> parts = Components(rel);
  if (parts.empty()) {
    int fd = ::openat(top.get(), ".", flags, mode);
    if (fd < 0) return errno;
    *out = Fd(fd);
    return 0;
  }
  Fd cur = std::move(top);
  // When confined, a link at a middle step fails the open even if its target lies inside, so this
  // walk is stricter than openat2.
  const int nofollow = confined ? O_NOFOLLOW : 0;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string name(parts[i]);
    Fd next(::openat(cur.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | nofollow));
    if (!next.valid()) return errno;
    cur = std::move(next);
  }
  std::string last(parts.back());
  const bool followLast = (flags & O_NOFOLLOW) == 0;
  Fd fd(::openat(cur.get(), last.c_str(), flags | nofollow, mode));
  if (!fd.valid()) return errno;
  if (confined && followLast && (flags & O_PATH)) {
    // O_PATH | O_NOFOLLOW opens a link itself; it was to be followed.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errno;
    if (S_ISLNK(st.st_mode)) return ELOOP;
  }
  *out = std::move(fd);
  return 0;
}

// Removes `name` below the open folder `dirfd` without following links:
// folders are opened with O_NOFOLLOW, so a folder swapped for a link while
// the walk runs is not entered. Goes on after a failure and keeps the first.
void RemoveTreeAt(int dirfd, const std::string& name, const std::string& shown, std::string& firstErr,
                  int& firstErrno) {
  // firstErrno doubles as the "nothing failed yet" mark. The walk shares it through the recursion,
  // so the deepest cause is reported, not the "not empty" errors of the folders above it.
  auto fail = [&](const char* op, int err) {
    if (firstErrno == 0) {
      firstErrno = err;
      firstErr = nv::base::PathErrorText(op, shown, err);
    }
  };
  struct stat st {};
  // ENOENT is no failure here or below: an entry that someone else removed meanwhile is gone, as
  // wanted. A link is described as itself, so it takes the unlink branch and its target stays.
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) fail("lstat", errno);
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) fail("remove", errno);
    return;
  }
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    fail("open", errno);
    return;
  }
  // Once this succeeds `dir` owns `fd`, and closedir closes it; `fd` stays usable for the children
  // until then.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    fail("open", errno);
    ::close(fd);
    return;
  }
  while (dirent* e = ::readdir(dir)) {
    std::string child = e->d_name;
    if (child == "." || child == "..") continue;
    // Each level keeps its folder open while its children go, so a deep tree costs one descriptor
    // and one stack frame per level.
    RemoveTreeAt(fd, child, shown + "/" + child, firstErr, firstErrno);
  }
  ::closedir(dir);
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) fail("remove", errno);
}

// The native folder of a root part: Windows form through the drive layer,
// anything else taken as native already. "" when the drive is not there.
std::string NativeFolder(std::string_view folder) {
  // An unmapped drive gives "", which OpenBelow answers with ENOENT, while an empty folder text
  // means the current directory.
  if (HasDrive(folder)) return ToNative(folder).value_or("");
  if (folder.empty()) return ".";
  return std::string(folder);
}

}  // namespace

// Gives the form in which roots and paths are compared: "C:\a\.\b\" becomes "C:/a/b", and "/"
// becomes "". Unlike CleanWinPath it puts no slash after a bare drive, and LiesWithin needs it
// that way.
std::string CleanRootText(std::string_view path) {
  const bool rooted = path.starts_with('/') || path.starts_with('\\');
  // A ".." with nothing, or only a drive, before it is dropped.
  const std::vector<std::string_view> parts =
      nv::base::CleanPathParts(path, {.backslash = true, .keep_drive_head = !rooted});
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  if (out == "/") out.clear();
  return out;
}

// An encoded slash marks the text as encoded throughout: "C:%2Fa%20b" becomes "C:/a b". Without
// one the text stays as it is, so "C:/a%20b" names a file with a percent sign.
std::optional<std::string> DecodePathText(std::string_view text) {
  if (text.find("%2f") == std::string_view::npos && text.find("%2F") == std::string_view::npos)
    return std::string(text);
  nv::base::Result<std::string> decoded = nv::base::FormDecodeStrict(text);
  if (!decoded.ok()) return std::nullopt;
  return std::move(*decoded);
}

// Empty pieces are skipped: "C:/a||D:/b" gives two parts. The views point into `text`.
std::vector<std::string_view> SplitRootList(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    size_t bar = text.find('|');
    std::string_view part = text.substr(0, bar);
    if (!part.empty()) out.push_back(part);
    if (bar == std::string_view::npos) break;
    text.remove_prefix(bar + 1);
  }
  return out;
}

// Switching off stores 0, not 1, so the next open probes the kernel again.
void UseNofollowWalkForTesting(bool on) { gHaveOpenat2.store(on ? -1 : 0, std::memory_order_relaxed); }

// An empty or whole-machine root keeps no parts; Contains answers for both before it reaches the
// list.
Root::Root(std::string_view text) : text_(text) {
  if (text_.empty() || all()) return;
  multi_ = text_.find('|') != std::string::npos;
  for (std::string_view part : multi_ ? SplitRootList(text_) : std::vector<std::string_view>{text_}) {
    std::string clean = CleanRootText(part);
    if (clean.empty()) continue;  // a part that names nothing ("/", "\") contains nothing
    parts_.push_back(std::move(clean));
    // parts_ and raw_ grow together, so one index names the same part in its cleaned and its
    // configured spelling.
    raw_.emplace_back(part);
  }
}

// Judges text alone, with case, and does not look at the disk; links are dealt with when the path
// is opened. The full text of a list counts as contained because it names the virtual top above
// the parts.
bool Root::Contains(std::string_view path) const {
  if (all()) return true;
  if (text_.empty()) return false;
  if (multi_ && path == text_) return true;
  const std::string clean = CleanRootText(path);
  for (const std::string& part : parts_)
    if (LiesWithin(clean, part)) return true;
  return false;
}

// Decodes once. A text that has been decoded already belongs in ResolveDecoded, or a "%2F" that is
// part of a name would turn into a slash.
std::optional<RootPath> Root::Resolve(std::string_view requestText) const {
  std::optional<std::string> decoded = DecodePathText(requestText);
  if (!decoded) return std::nullopt;
  return ResolveDecoded(*decoded);
}

std::optional<RootPath> Root::ResolveDecoded(std::string_view path) const {
  // System calls end a path at a zero byte, so the file opened would not be the one whose text was
  // tested.
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  if (!Contains(path)) return std::nullopt;
  RootPath p;
  p.text_ = std::string(path);
  if (multi_ && path == text_) {
    // Neither this top nor the drive list gets a base_: they name no folder on disk, and Open
    // answers ENOENT for them.
    p.kind_ = RootPath::Kind::kVirtualTop;
    p.win_ = text_;
    return p;
  }
  const std::string clean = CleanRootText(path);
  if (clean.empty()) {
    if (!all()) return std::nullopt;  // "/" lies within no folder
    p.kind_ = RootPath::Kind::kDriveList;
    p.win_.assign(1, '/');  // not = "/": g++ 12's false -Wrestrict
    return p;
  }
  std::vector<std::string_view> comps = Components(clean);
  std::string_view head = comps.front();
  // The head must be exactly a letter and a colon: "C:x/y" is refused. In "/C:/a" the leading
  // slash makes "C:" an ordinary name, not a drive.
  const bool driveHead = !clean.starts_with('/') && head.find(':') != std::string_view::npos;
  if (driveHead && !(head.size() == 2 && IsAsciiLetter(head[0]) && head[1] == ':')) return std::nullopt;
  if (!driveHead) {
    // Only the whole-machine root lets a text without a drive through; it
    // names no file (every operation fails as not found).
    if (!all()) return std::nullopt;
    p.win_ = clean;
    return p;
  }
  p.win_ = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(head[0])))) + ":/";
  for (size_t i = 1; i < comps.size(); ++i) p.win_ = JoinText(p.win_, comps[i]);

  // The part the path is acted in: the drive for the whole machine, else
  // the widest part that holds it.
  std::string_view part;
  if (all()) {
    part = head;
  } else {
    for (const std::string& candidate : parts_)
      if (LiesWithin(clean, candidate) && (part.empty() || candidate.size() < part.size())) part = candidate;
  }
  const size_t partComps = Components(part).size();
  // For the part "C:/a" and the path "C:/a/b/f", partComps is 2 and rel_ becomes "b/f", while
  // base_ is the native folder of "C:/a".
  for (size_t i = partComps; i < comps.size(); ++i) p.rel_ = JoinRel(p.rel_, comps[i]);
  p.base_ = NativeFolder(part.size() == 2 ? std::string(part) + "/" : std::string(part));
  // Nothing lies outside "/", so confining below it would refuse absolute links to no purpose.
  p.confined_ = !all() && p.base_ != "/";
  return p;
}

// No Root is asked here: `folder` is taken as given and just `relative` is tested. A part that is
// "." or "..", or that holds a backslash or zero byte, is refused, not cleaned away.
std::optional<RootPath> Root::Beneath(std::string_view folder, std::string_view relative) {
  if (folder.find('\0') != std::string_view::npos) return std::nullopt;
  RootPath p;
  for (std::string_view part : Components(relative))
    if (!PlainName(part)) return std::nullopt;
  // Components drops empty parts, so a leading, trailing or double slash has to be looked for in
  // the text itself.
  if (relative.starts_with('/') || relative.ends_with('/') || relative.find("//") != std::string_view::npos)
    return std::nullopt;
  p.base_ = NativeFolder(folder);
  p.rel_ = std::string(relative);
  p.win_ = relative.empty() ? std::string(folder) : JoinText(folder, relative);
  p.text_ = p.win_;
  p.confined_ = p.base_ != "/";
  return p;
}

// True also for the virtual top and the drive list, and for the folder a path is acted in. The
// comparison ignores ASCII case, unlike Contains, so a root spelled differently is still
// recognised.
bool Root::IsRootItself(const RootPath& p) const {
  if (p.kind_ != RootPath::Kind::kPath || p.rel_.empty()) return true;
  const std::string clean = nv::base::AsciiLower(CleanRootText(p.win_));
  if (clean.size() == 2 && clean[1] == ':') return true;  // a drive's own root
  // With nested parts such as "C:/a|C:/a/b", the path "C:/a/b" has the rel_ "b" and yet is a
  // configured root; this loop finds it.
  for (const std::string& part : parts_)
    if (nv::base::AsciiLower(part) == clean) return true;
  return false;
}

std::string RootPath::NativeText() const {
  if (rel_.empty()) return base_;
  return base_.ends_with('/') ? base_ + rel_ : base_ + "/" + rel_;
}

std::string RootPath::Name() const {
  size_t slash = rel_.rfind('/');
  return slash == std::string::npos ? rel_ : rel_.substr(slash + 1);
}

// The copy keeps base_ and confined_, so the child is held to the same folder without another
// Contains test; PlainName makes sure that the name goes down exactly one level.
std::optional<RootPath> RootPath::Child(std::string_view name) const {
  if (kind_ != Kind::kPath || !PlainName(name)) return std::nullopt;
  RootPath c = *this;
  c.rel_ = JoinRel(rel_, name);
  c.win_ = JoinText(win_, name);
  c.text_ = JoinText(text_, name);
  return c;
}

std::optional<RootPath> RootPath::Parent() const {
  // An empty rel_ is the folder the path is acted in, so repeated calls stop there and do not
  // climb above it.
  if (kind_ != Kind::kPath || rel_.empty()) return std::nullopt;
  RootPath c = *this;
  size_t slash = rel_.rfind('/');
  c.rel_ = slash == std::string::npos ? "" : rel_.substr(0, slash);
  // "C:/a/b" is cut at 4 to "C:/a"; "C:/a" has its slash at 2 and keeps it, giving "C:/"; "/a"
  // gives "/".
  auto up = [](std::string& s) {
    s.resize(nv::base::TrimTrailingSlashes(s, nv::base::SlashTrim::kKeepDrive).size());
    size_t cut = s.rfind('/');
    if (cut == std::string::npos) return;
    s.resize(cut == 2 && s[1] == ':' ? 3 : (cut == 0 ? 1 : cut));
  };
  up(c.win_);
  up(c.text_);
  return c;
}

int RootPath::Open(int flags, Fd* out, mode_t mode) const {
  if (kind_ != Kind::kPath) return ENOENT;
  return OpenBelow(base_, rel_, confined_, flags, mode, out);
}

int RootPath::OpenRegular(Fd* out, struct stat* st, bool folders) const {
  // O_PATH does not open the file for reading, so a FIFO cannot block and a device is not started
  // before its type is known.
  Fd look;
  if (int e = Open(O_PATH, &look)) return e;
  int fd = base::ReopenRegular(look.get(), st);
  if (fd == -EISDIR && folders) {
    if (int e = Open(O_RDONLY | O_DIRECTORY, out)) return e;
    // The folder was opened by name a second time, so `st` is filled from the descriptor that is
    // handed out.
    return st != nullptr && ::fstat(out->get(), st) != 0 ? errno : 0;
  }
  if (fd < 0) return -fd;
  *out = Fd(fd);
  return 0;
}

// EPERM for an empty rel_ keeps Mkdir, RenameTo and RemoveTree, which all start here, from acting
// on the base folder itself.
int RootPath::OpenParent(Fd* out) const {
  if (kind_ != Kind::kPath || base_.empty()) return ENOENT;
  if (rel_.empty()) return EPERM;
  size_t slash = rel_.rfind('/');
  return OpenBelow(base_, slash == std::string::npos ? "" : rel_.substr(0, slash), confined_,
                   O_PATH | O_DIRECTORY, 0, out);
}

// To describe a link itself, the parent is opened and the last name looked up in it. With an empty
// rel_ there is no such name, and `follow` makes no difference.
int RootPath::Stat(struct stat* st, bool follow) const {
  if (!follow && !rel_.empty()) {
    Fd parent;
    if (int e = OpenParent(&parent)) return e;
    return ::fstatat(parent.get(), Name().c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
  }
  Fd fd;
  if (int e = Open(O_PATH, &fd)) return e;
  return ::fstat(fd.get(), st) == 0 ? 0 : errno;
}

int RootPath::Mkdir(mode_t mode) const {
  Fd parent;
  if (int e = OpenParent(&parent)) return e;
  return ::mkdirat(parent.get(), Name().c_str(), mode) == 0 ? 0 : errno;
}

int RootPath::MakeFolders() const {
  if (kind_ != Kind::kPath) return ENOENT;
  // Mostly the folder is there already: one open says so.
  if (Fd dir; OpenBelow(base_, rel_, confined_, O_PATH | O_DIRECTORY, 0, &dir) == 0) return 0;
  std::string prefix;
  for (std::string_view part : Components(rel_)) {
    Fd dir;
    // Each prefix is opened from the base again, so a link met on the way passes the same
    // confinement. For "a/b", "a" is made in the base and then "b" in "a".
    if (int e = OpenBelow(base_, prefix, confined_, O_PATH | O_DIRECTORY, 0, &dir)) return e;
    const std::string name(part);
    // EEXIST may come from another process making the same folder. If a plain file holds the name,
    // the next O_DIRECTORY open or the final Stat reports it.
    if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return errno;
    prefix = JoinRel(prefix, name);
  }
  struct stat st {};
  if (int e = Stat(&st)) return e == ENOTDIR ? ENOTDIR : e;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

int RootPath::RenameTo(const RootPath& to, bool noReplace) const {
  Fd from, dest;
  if (int e = OpenParent(&from)) return e;
  if (int e = to.OpenParent(&dest)) return e;
  // With noReplace the kernel tests and renames in one step and answers EEXIST, so no file can
  // appear between a check and the rename. Source and target on different file systems give EXDEV.
  const int rc = ::renameat2(from.get(), Name().c_str(), dest.get(), to.Name().c_str(),
                             noReplace ? RENAME_NOREPLACE : 0);
  return rc == 0 ? 0 : errno;
}

// A name that does not exist counts as removed and answers 0. When the parent cannot be opened
// `firstError` is left untouched; otherwise it is overwritten, with "" on success.
int RootPath::RemoveTree(std::string* firstError) const {
  Fd parent;
  if (int e = OpenParent(&parent)) return e;
  const std::string shown(nv::base::TrimTrailingSlashes(text_, nv::base::SlashTrim::kKeepRoot));
  std::string err;
  int errNo = 0;
  RemoveTreeAt(parent.get(), Name(), shown, err, errNo);
  if (firstError) *firstError = std::move(err);
  return errNo;
}

}  // namespace nv::platform
