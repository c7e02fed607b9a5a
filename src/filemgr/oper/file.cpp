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
#include "platform/drive.h"

namespace oper {
namespace {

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

std::string NativeJoin(const std::string& dir, std::string_view name) {
  return dir.back() == '/' ? dir + std::string(name) : dir + "/" + std::string(name);
}

// Reads the names of a native folder (no "." or ".."); errno text on failure.
bool ReadNames(const std::string& native, std::vector<std::string>& names, std::string& err) {
  DIR* d = ::opendir(native.c_str());
  if (d == nullptr) {
    err = ErrnoText(errno);
    return false;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return true;
}

bool EarlierTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool CanRead(const std::string& native) {
  DIR* d = ::opendir(native.c_str());
  if (d == nullptr) return false;
  ::closedir(d);
  return true;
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

header::FileInfo TopRow(std::string path, std::string name, std::string_view mode) {
  header::FileInfo row;
  row.Size = fmt::format("{}项", GetDirObjectNum(path, mode));
  row.Path = std::move(path);
  row.Name = std::move(name);
  row.IsDir = true;
  row.ModTime = "none";
  return row;
}

FileList ListDrives(std::string_view mode) {
  FileList out{0, "success", {}};
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    std::string path = std::string(1, letter) + ":/";
    std::optional<std::string> native = nv::platform::ToNative(path);
    if (!native) continue;
    if (!CanRead(*native)) continue;
    out.rows.push_back(TopRow(path, std::string(1, letter), mode));
  }
  return out;
}

FileList ListRootParts(std::string_view text, std::string_view mode) {
  FileList out{0, "success", {}};
  std::string joined = "/" + std::string(text) + "|";
  for (size_t at; (at = joined.find(":|")) != std::string::npos;) joined.replace(at, 2, "|");
  std::string_view rest = std::string_view(joined).substr(1);
  while (!rest.empty()) {
    size_t bar = rest.find('|');
    std::string_view part = rest.substr(0, bar);
    rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    if (part.empty()) continue;
    const bool drive = part.size() == 1;
    std::string path = drive ? std::string(part) + ":/" : std::string(part);
    nvlog::Debug("split path:{}, subPath:{}", text, path);
    std::optional<std::string> native = nv::platform::ToNative(path);
    struct stat st {};
    if (!native || ::stat(native->c_str(), &st) != 0) {
      nvlog::Error("err={}", native ? fmt::format("stat {}: {}", path, ErrnoText(errno))
                                    : fmt::format("stat {}: drive not present", path));
      continue;
    }
    out.rows.push_back(TopRow(path, drive ? std::string(part) : BaseOf(path), mode));
  }
  return out;
}

FileList ListFolder(std::string path, int64_t count, std::string_view sort, std::string_view mode) {
  std::optional<std::string> native = nv::platform::ToNative(path);
  if (!native) {
    nvlog::Error("abs path {} err: {}", path, "not a path of a present drive");
    return {1, "abs path err", {}};
  }
  if (path.size() == 2 && path[1] == ':') path += '/';
  nvlog::Info("Dir: {}", path);
  std::vector<std::string> names;
  std::string err;
  if (!ReadNames(*native, names, err)) {
    nvlog::Error("readDir path {} err : {}", path, err);
    return {1, "readdir path(" + path + ")err", {}};
  }
  std::vector<DirEntry> entries;
  entries.reserve(names.size());
  for (std::string& n : names) {
    if (IsHiddenName(n)) continue;  // never listed, so never looked at
    DirEntry e;
    struct stat st {};
    if (::lstat(NativeJoin(*native, n).c_str(), &st) == 0) {
      e.size = st.st_size;
      e.mtime = st.st_mtim;
    }
    e.name = std::move(n);
    entries.push_back(std::move(e));
  }
  SortEntries(entries, sort);

  std::string base = path;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const bool folderMode = mode == "folder";
  std::vector<header::FileInfo> folders;
  std::vector<header::FileInfo> files;
  for (const DirEntry& e : entries) {
    if (count >= 1 && static_cast<int64_t>(folders.size()) >= count) break;
    header::FileInfo row;
    row.Path = base + "/" + e.name;
    const std::string entryNative = NativeJoin(*native, e.name);
    struct stat st {};
    if (::stat(entryNative.c_str(), &st) != 0) {
      nvlog::Error("get {} faild({})", e.name, fmt::format("stat {}: {}", row.Path, ErrnoText(errno)));
      continue;
    }
    row.Name = e.name;
    row.ShortName = ShortName(e.name);
    row.IsDir = S_ISDIR(st.st_mode);
    row.RealSize = e.size;
    row.ModTime = ModTimeText(st.st_mtim);
    if (row.IsDir) {
      row.Size = count >= 1 ? fmt::format("{}项", GetDirObjectNum(row.Path, mode)) : "0B";
      folders.push_back(std::move(row));
    } else if (!folderMode) {
      row.Size = utils::FormatInterFileSize(e.size);
      SetFileClass(row);
      files.push_back(std::move(row));
    }
  }
  FileList out{0, "success", std::move(folders)};
  for (header::FileInfo& f : files) {
    if (count >= 1 && static_cast<int64_t>(out.rows.size()) >= count) break;
    out.rows.push_back(std::move(f));
  }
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

  // Tests one walked item; false once the limit is passed.
  bool Visit(const std::string& path, const std::string& name, const std::string& native) {
    if (name.find(keyword) == std::string::npos) return true;
    struct stat st {};
    if (::stat(native.c_str(), &st) != 0) {
      nvlog::Error("get {} faild({})", name, fmt::format("stat {}: {}", path, ErrnoText(errno)));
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

  // Walks the folder at `path` (known to be a folder, not a link).
  void Walk(const std::string& path, const std::string& native) {
    if (InPseudoTree(native)) return;
    std::vector<std::string> names;
    std::string err;
    if (!ReadNames(native, names, err)) return;
    for (const std::string& n : names) {
      const std::string childPath = JoinClean(path, n);
      const std::string childNative = NativeJoin(native, n);
      struct stat lst {};
      if (::lstat(childNative.c_str(), &lst) != 0) continue;
      const bool dir = S_ISDIR(lst.st_mode);
      // A folder that cannot be read is no hit and is skipped whole.
      if (dir && !InPseudoTree(childNative) && !CanRead(childNative)) continue;
      if (!Visit(childPath, n, childNative)) return;
      if (dir) {
        Walk(childPath, childNative);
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

int64_t GetDirObjectNum(std::string_view folder, std::string_view mode) {
  std::optional<std::string> native = nv::platform::ToNative(folder);
  DIR* d = native ? ::opendir(native->c_str()) : nullptr;
  if (d == nullptr) {
    nvlog::Error("readDir path {} err : {}", folder, native ? ErrnoText(errno) : "drive not present");
    return 0;
  }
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

FileList FilesGet(std::string_view path, std::string_view /*root*/, int64_t count, std::string_view sort,
                  std::string_view mode) {
  if (path.empty()) {
    nvlog::Error("path undefine");
    return {1, "path undefine", {}};
  }
  if (path == "/") return ListDrives(mode);
  if (path.find('|') != std::string_view::npos) return ListRootParts(path, mode);
  return ListFolder(std::string(path), count, sort, mode);
}

FileList FindFiles(std::string_view start, std::string_view keyword) {
  if (start.empty()) {
    nvlog::Error("path undefine");
    return {-1, "path undefine", {}};
  }
  Search s;
  s.keyword = keyword;
  const std::string top = std::string(start) + "/";
  std::optional<std::string> native = nv::platform::ToNative(start);
  struct stat lst {};
  if (!native || ::lstat(native->c_str(), &lst) != 0) return std::move(s.out);
  if (S_ISDIR(lst.st_mode) && !CanRead(*native)) return std::move(s.out);
  if (!s.Visit(top, BaseOf(top), *native)) return std::move(s.out);
  if (S_ISDIR(lst.st_mode)) s.Walk(std::string(start), *native);
  return std::move(s.out);
}

}  // namespace oper
