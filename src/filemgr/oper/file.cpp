#include "filemgr/oper/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/header/config.h"
#include "core/nvlog/nvlog.h"
#include "core/utils/utils.h"

namespace oper {
namespace {

using nv::platform::Root;

constexpr size_t kShortNameMax = 26;   // bytes a name may have and still be its own short name
constexpr size_t kShortNameKeep = 19;  // bytes kept of a longer name, before "..."

// Trees that a search never enters: their "files" are the kernel's views.
constexpr std::array<std::string_view, 3> kPseudoTrees = {"/proc", "/sys", "/dev"};

bool InPseudoTree(std::string_view native) {
  for (std::string_view t : kPseudoTrees)
    if (native == t || (native.starts_with(t) && native.size() > t.size() && native[t.size()] == '/')) return true;
  return false;
}

std::string ErrnoText(int err) {
  return std::strerror(err);
}

// Reads the names of an open folder (no "." or ".."), taking the descriptor
// over, in byte order unless `sorted` is false; errno text on failure.
bool ReadNames(nv::platform::Fd dirFd, std::vector<std::string>& names, std::string& err, bool sorted = true) {
  DIR* d = ::fdopendir(dirFd.get());
  if (d == nullptr) {
    err = ErrnoText(errno);
    return false;
  }
  dirFd.Release();
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  if (sorted) std::sort(names.begin(), names.end());
  return true;
}

bool EarlierTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool CanRead(const RootPath& path) {
  nv::platform::Fd fd;
  return path.Open(O_RDONLY | O_DIRECTORY, &fd) == 0;
}

// Joins a search path with a name the way the system joins paths: cleaned
// of doubled and trailing slashes.
std::string JoinClean(std::string_view dir, std::string_view name) {
  std::string out;
  for (char c : dir) {
    if (c == '\\') c = '/';
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out + "/" + std::string(name);
}

std::string DirOf(std::string_view p) {
  size_t slash = p.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view d = p.substr(0, slash);
  if (d.empty()) return "/";
  if (d.size() == 2 && d[1] == ':') return std::string(d) + "/";
  return std::string(d);
}

std::string BaseOf(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.find_last_of('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Whether SortEntries puts the entries in an order of its own (else they
// keep the order of their names).
bool SortsEntries(std::string_view sort) { return sort.size() == 1 && sort[0] >= '1' && sort[0] <= '6'; }

void SortEntries(std::vector<DirEntry>& entries, std::string_view sort) {
  if (sort.size() != 1) return;
  switch (sort[0]) {
    case '1': sortByNameAsc(entries); break;
    case '2': sortByNameDesc(entries); break;
    case '3': sortBySizeAsc(entries); break;
    case '4': sortBySizeDesc(entries); break;
    case '5': sortByTimeAsc(entries); break;
    case '6': sortByTimeDesc(entries); break;
    default: break;
  }
}

header::FileInfo TopRow(const RootPath& at, std::string path, std::string name, std::string_view mode) {
  header::FileInfo row;
  row.Size = fmt::format("{}项", GetDirObjectNum(at, mode));
  row.Path = std::move(path);
  row.Name = std::move(name);
  row.IsDir = true;
  row.ModTime = "none";
  return row;
}

FileList ListDrives(std::string_view mode) {
  FileList out{0, "success", {}};
  const Root all("/");
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    std::string path = std::string(1, letter) + ":/";
    std::optional<RootPath> at = all.ResolveDecoded(path);
    if (!at || !at->mapped() || !CanRead(*at)) continue;
    out.rows.push_back(TopRow(*at, path, std::string(1, letter), mode));
  }
  return out;
}

FileList ListRootParts(const Root& root, std::string_view mode) {
  FileList out{0, "success", {}};
  for (const std::string& raw : root.rawParts()) {
    const bool drive = raw.size() <= 2 && raw.size() >= 1 && (raw.size() == 1 || raw[1] == ':');
    std::string path = drive ? raw.substr(0, 1) + ":/" : raw;
    nvlog::Debug("split path:{}, subPath:{}", root.text(), path);
    std::optional<RootPath> at = root.ResolveDecoded(path);
    struct stat st {};
    int e = !at ? ENOENT : !at->mapped() ? -1 : at->Stat(&st);
    if (e != 0) {
      nvlog::Error("err={}", e > 0 ? fmt::format("stat {}: {}", path, ErrnoText(e))
                                   : fmt::format("stat {}: drive not present", path));
      continue;
    }
    out.rows.push_back(TopRow(*at, path, drive ? raw.substr(0, 1) : BaseOf(path), mode));
  }
  return out;
}

FileList ListFolder(const RootPath& at, int64_t count, std::string_view sort, std::string_view mode) {
  std::string path = at.win();
  if (!at.mapped()) {
    nvlog::Error("abs path {} err: {}", path, "not a path of a present drive");
    return {1, "abs path err", {}};
  }
  nvlog::Info("Dir: {}", path);
  std::vector<std::string> names;
  std::string err;
  nv::platform::Fd dirFd;
  int openErr = at.Open(O_RDONLY | O_DIRECTORY, &dirFd);
  nv::platform::Fd statFd;
  if (openErr == 0) statFd = nv::platform::Fd(::dup(dirFd.get()));
  // Every sort breaks ties by name: the names need no order of their own then.
  if (openErr != 0 || !statFd.valid() || !ReadNames(std::move(dirFd), names, err, !SortsEntries(sort))) {
    if (err.empty()) err = ErrnoText(openErr != 0 ? openErr : errno);
    nvlog::Error("readDir path {} err : {}", path, err);
    return {1, "readdir path(" + path + ")err", {}};
  }
  // One look at each entry, kept for the sort and for the rows.
  std::vector<DirEntry> entries;
  entries.reserve(names.size());
  for (std::string& n : names) {
    if (IsHiddenName(n)) continue;  // never listed, so never looked at
    DirEntry e;
    struct stat st {};
    if (::fstatat(statFd.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      e.size = st.st_size;
      e.mtime = st.st_mtim;
      e.mode = st.st_mode;
    } else {
      e.statErr = errno;
    }
    e.name = std::move(n);
    entries.push_back(std::move(e));
  }
  SortEntries(entries, sort);

  std::string base = path;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const bool folderMode = mode == "folder";
  const auto full = [count](size_t n) { return count >= 1 && static_cast<int64_t>(n) >= count; };
  std::vector<header::FileInfo> folders;
  std::vector<header::FileInfo> files;
  {
    // Room for every row at once: a listing of thousands of rows is never moved while it grows.
    size_t maybeFolders = 0;
    for (const DirEntry& e : entries) maybeFolders += S_ISDIR(e.mode) || S_ISLNK(e.mode) || e.statErr != 0;
    const size_t limit = count >= 1 ? static_cast<size_t>(count) : entries.size();
    folders.reserve(std::min(maybeFolders, limit));
    if (!folderMode) files.reserve(std::min(entries.size(), limit));
  }
  // Entries of one second share their time text (a folder copied at once).
  struct { time_t secs = 0; bool fraction = false; std::string text; } lastTime;
  for (DirEntry& e : entries) {
    if (full(folders.size())) break;
    // Folders come first in the answer: a file past the page's rows is
    // never shown, so it is not formatted (its failure is still logged).
    struct stat st {};
    st.st_mode = e.mode;
    st.st_mtim = e.mtime;
    // A name holding a backslash has no path of its own here: never a row.
    int se = e.name.find('\\') != std::string::npos ? ENOENT : e.statErr;
    std::optional<RootPath> child;
    if (se == 0 && S_ISLNK(e.mode)) {
      child = at.Child(e.name);
      se = child ? child->Stat(&st) : ENOENT;
    }
    if (se != 0) {
      nvlog::Error("get {} faild({})", e.name, fmt::format("stat {}: {}", base + "/" + e.name, ErrnoText(se)));
      continue;
    }
    const bool isDir = S_ISDIR(st.st_mode);
    if (!isDir && (folderMode || full(folders.size() + files.size()))) continue;
    header::FileInfo row;
    row.Path.reserve(base.size() + 1 + e.name.size());
    row.Path += base;
    row.Path += '/';
    row.Path += e.name;
    row.ShortName = ShortName(e.name);
    row.IsDir = isDir;
    row.RealSize = e.size;
    const bool fraction = st.st_mtim.tv_nsec != 0;
    if (lastTime.text.empty() || lastTime.secs != st.st_mtim.tv_sec || lastTime.fraction != fraction) {
      lastTime.secs = st.st_mtim.tv_sec;
      lastTime.fraction = fraction;
      lastTime.text = ModTimeText(st.st_mtim);
    }
    row.ModTime = lastTime.text;
    row.Name = std::move(e.name);
    if (isDir) {
      if (count >= 1) {
        if (!child) child = at.Child(row.Name);
        row.Size = child ? fmt::format("{}项", GetDirObjectNum(*child, mode)) : "0项";
      } else {
        row.Size = "0B";
      }
      folders.push_back(std::move(row));
    } else {
      row.Size = utils::FormatInterFileSize(e.size);
      SetFileClass(row);
      files.push_back(std::move(row));
    }
  }
  FileList out{0, "success", std::move(folders)};
  if (out.rows.empty()) {
    out.rows = std::move(files);
    if (count >= 1 && static_cast<int64_t>(out.rows.size()) > count) out.rows.resize(static_cast<size_t>(count));
    return out;
  }
  size_t room = files.size();
  if (count >= 1) room = std::min(room, static_cast<size_t>(std::max<int64_t>(0, count - static_cast<int64_t>(out.rows.size()))));
  out.rows.reserve(out.rows.size() + room);
  for (size_t i = 0; i < room; ++i) out.rows.push_back(std::move(files[i]));
  return out;
}

int64_t MaxSearchNum() {
  std::lock_guard lock(header::gConfigLock);
  return header::TotalData.BasicData.MaxSearchNum;
}

struct Search {
  std::string_view keyword;
  FileList out{0, "success", {}};
  bool stopped = false;

  // Tests one walked item (its information `st`, links followed); false
  // once the limit is passed.
  bool Visit(const std::string& path, const std::string& name, int statErr, const struct stat& st) {
    if (name.find(keyword) == std::string::npos) return true;
    if (statErr != 0) {
      nvlog::Error("get {} faild({})", name, fmt::format("stat {}: {}", path, ErrnoText(statErr)));
      return true;
    }
    if (static_cast<int64_t>(out.rows.size()) + 1 > MaxSearchNum()) {
      out.code = 1;
      stopped = true;
      return false;
    }
    header::FileInfo row;
    row.Path = path;
    row.Name = name;
    row.ShortName = ShortName(name);
    row.PrevName = DirOf(path);
    row.IsDir = S_ISDIR(st.st_mode);
    row.Size = utils::FormatInterFileSize(st.st_size);
    row.ModTime = ModTimeText(st.st_mtim);
    if (!row.IsDir) SetFileClass(row);
    out.rows.push_back(std::move(row));
    return true;
  }

  // Walks the open folder `dirFd` at `path` (`at`), never through a link.
  void Walk(const std::string& path, const RootPath& at, nv::platform::Fd dirFd) {
    if (InPseudoTree(at.NativeText())) return;
    nv::platform::Fd self(::dup(dirFd.get()));
    std::vector<std::string> names;
    std::string err;
    if (!self.valid() || !ReadNames(std::move(dirFd), names, err)) return;
    for (const std::string& n : names) {
      struct stat lst {};
      if (::fstatat(self.get(), n.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const bool dir = S_ISDIR(lst.st_mode);
      // Neither a hit nor a folder to enter: nothing more to look at.
      if (!dir && n.find(keyword) == std::string::npos) continue;
      std::optional<RootPath> child = at.Child(n);
      if (!child) continue;
      const std::string childPath = JoinClean(path, n);
      nv::platform::Fd sub;
      if (dir) {
        sub = nv::platform::Fd(::openat(self.get(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // A folder that cannot be read is no hit and is skipped whole.
        if (!sub.valid() && !InPseudoTree(child->NativeText())) continue;
      }
      struct stat st = lst;
      int statErr = S_ISLNK(lst.st_mode) ? child->Stat(&st) : 0;
      if (!Visit(childPath, n, statErr, st)) return;
      if (dir && sub.valid()) {
        Walk(childPath, *child, std::move(sub));
        if (stopped) return;
      }
    }
  }
};

}  // namespace

bool IsHiddenName(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kSystemNames = {
      "System Volume Information", "Config.Msi", "hiberfil.sys", "pagefile.sys",
      "swapfile.sys", "BOOTNXT", "DumpStack.log.tmp", "bootmgr"};
  if (name.starts_with('.') || name.starts_with('$')) return true;
  return std::find(kSystemNames.begin(), kSystemNames.end(), name) != kSystemNames.end();
}

std::string ShortName(std::string_view name) {
  if (name.size() <= kShortNameMax) return std::string(name);
  return std::string(name.substr(0, kShortNameKeep)) + "...";
}

std::string ModTimeText(const struct timespec& t) {
  struct tm tm {};
  time_t secs = t.tv_sec;
  ::localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (t.tv_nsec != 0) return out;  // the row keeps only what stands before the fraction's "."
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format(" {}{:02}{:02} {}", sign, off / 3600, off % 3600 / 60, tm.tm_zone ? tm.tm_zone : "");
}

std::vector<DirEntry>& sortByNameAsc(std::vector<DirEntry>& e) {
  std::sort(e.begin(), e.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return e;
}

std::vector<DirEntry>& sortByNameDesc(std::vector<DirEntry>& e) {
  std::sort(e.begin(), e.end(), [](const DirEntry& a, const DirEntry& b) { return a.name > b.name; });
  return e;
}

std::vector<DirEntry>& sortBySizeAsc(std::vector<DirEntry>& e) {
  std::sort(e.begin(), e.end(), [](const DirEntry& a, const DirEntry& b) {
    return a.size != b.size ? a.size < b.size : a.name < b.name;
  });
  return e;
}

std::vector<DirEntry>& sortBySizeDesc(std::vector<DirEntry>& e) {
  std::sort(e.begin(), e.end(), [](const DirEntry& a, const DirEntry& b) {
    return a.size != b.size ? a.size > b.size : a.name < b.name;
  });
  return e;
}

std::vector<DirEntry>& sortByTimeAsc(std::vector<DirEntry>& e) {
  std::sort(e.begin(), e.end(), [](const DirEntry& a, const DirEntry& b) {
    return !SameTime(a.mtime, b.mtime) ? EarlierTime(a.mtime, b.mtime) : a.name < b.name;
  });
  return e;
}

std::vector<DirEntry>& sortByTimeDesc(std::vector<DirEntry>& e) {
  std::sort(e.begin(), e.end(), [](const DirEntry& a, const DirEntry& b) {
    return !SameTime(a.mtime, b.mtime) ? EarlierTime(b.mtime, a.mtime) : a.name < b.name;
  });
  return e;
}

void SetFileClass(header::FileInfo& row) {
  switch (utils::GetFileType(row.Name)) {
    case 0: row.IsPic = true; break;
    case 1: row.IsWord = true; break;
    case 2: row.IsExcel = true; break;
    case 3: row.IsPpt = true; break;
    case 4: row.IsPdf = true; break;
    case 5: row.IsTxt = true; break;
    case 6: row.IsRar = true; break;
    case 7: row.IsVideo = true; break;
    case 8: row.IsMusic = true; break;
    default: break;
  }
}

int64_t GetDirObjectNum(const RootPath& folder, std::string_view mode) {
  nv::platform::Fd fd;
  int e = folder.mapped() ? folder.Open(O_RDONLY | O_DIRECTORY, &fd) : -1;
  DIR* d = e == 0 ? ::fdopendir(fd.get()) : nullptr;
  if (d == nullptr) {
    nvlog::Error("readDir path {} err : {}", folder.win(), e > 0 ? ErrnoText(e) : "drive not present");
    return 0;
  }
  fd.Release();
  const bool folderMode = mode == "folder";
  int64_t n = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || IsHiddenName(name)) continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR || (!folderMode && type != DT_DIR)) ++n;
  }
  ::closedir(d);
  return n;
}

FileList FilesGet(const RootPath& path, const Root& root, int64_t count, std::string_view sort,
                  std::string_view mode) {
  switch (path.kind()) {
    case RootPath::Kind::kDriveList:
      return ListDrives(mode);
    case RootPath::Kind::kVirtualTop:
      return ListRootParts(root, mode);
    case RootPath::Kind::kPath:
      break;
  }
  return ListFolder(path, count, sort, mode);
}

FileList FindFiles(const RootPath& start, std::string_view keyword) {
  if (start.kind() == RootPath::Kind::kVirtualTop) return {0, "success", {}};
  if (!start.IsPath()) {
    nvlog::Error("path undefine");
    return {-1, "path undefine", {}};
  }
  Search s;
  s.keyword = keyword;
  std::string text = start.win();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::string top = text + "/";
  struct stat lst {};
  if (!start.mapped() || start.Stat(&lst, false) != 0) return std::move(s.out);
  nv::platform::Fd dirFd;
  if (S_ISDIR(lst.st_mode) && start.Open(O_RDONLY | O_DIRECTORY | O_NOFOLLOW, &dirFd) != 0) return std::move(s.out);
  struct stat st = lst;
  int statErr = S_ISLNK(lst.st_mode) ? start.Stat(&st) : 0;
  if (!s.Visit(top, BaseOf(top), statErr, st)) return std::move(s.out);
  if (S_ISDIR(lst.st_mode)) s.Walk(text, start, std::move(dirFd));
  return std::move(s.out);
}

}  // namespace oper
