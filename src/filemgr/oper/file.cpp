#include "filemgr/oper/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/core/text.h"
#include "base/io/runtime.h"
#include "base/io/stat_ahead.h"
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
  return nv::base::ErrnoText(err);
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
  const std::string folded = nv::base::FoldSlashes(dir, {.backslash = true});
  return std::string(nv::base::TrimTrailingSlashes(folded)) + "/" + std::string(name);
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
  p = nv::base::TrimTrailingSlashes(p, nv::base::SlashTrim::kKeepRoot);
  size_t slash = p.find_last_of('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// The order of a sort code: by name unless it is "3" to "6" (size or time,
// ties by ascending name).
struct EntryOrder {
  char code = '1';
  static EntryOrder Of(std::string_view sort) {
    return {sort.size() == 1 && sort[0] >= '1' && sort[0] <= '6' ? sort[0] : '1'};
  }
  bool byName() const { return code == '1' || code == '2'; }
  bool operator()(const DirEntry& a, const DirEntry& b) const {
    switch (code) {
      case '2': return a.name > b.name;
      case '3': return a.size != b.size ? a.size < b.size : a.name < b.name;
      case '4': return a.size != b.size ? a.size > b.size : a.name < b.name;
      case '5': return !SameTime(a.mtime, b.mtime) ? EarlierTime(a.mtime, b.mtime) : a.name < b.name;
      case '6': return !SameTime(a.mtime, b.mtime) ? EarlierTime(b.mtime, a.mtime) : a.name < b.name;
      default: return a.name < b.name;
    }
  }
};

// Hands out the entries of one list in the listing's order. Only as much of
// the list is put in order as is asked for: the first page of a folder of
// thousands of entries sorts a few dozen of them.
class InOrder {
 public:
  InOrder(DirEntry* first, size_t n, EntryOrder order) : first_(first), n_(n), order_(order) {}

  // The next entry, `wanted` of them (this one included) still to come;
  // nullptr past the last.
  DirEntry* Next(size_t wanted) {
    if (next_ == n_) return nullptr;
    if (next_ == sorted_) {
      const size_t left = n_ - sorted_;
      // A few more than asked for: an entry that cannot be shown is replaced
      // without another pass over the rest.
      const size_t more = wanted >= left / 2 ? left : std::min(left, wanted + kSlack);
      DirEntry* from = first_ + sorted_;
      if (more == left) {
        std::sort(from, first_ + n_, order_);
      } else {
        std::partial_sort(from, from + more, first_ + n_, order_);
      }
      sorted_ += more;
    }
    return &first_[next_++];
  }

 private:
  static constexpr size_t kSlack = 8;
  DirEntry* first_;
  size_t n_;
  EntryOrder order_;
  size_t next_ = 0;
  size_t sorted_ = 0;
};

// The names of one listing, kept in blocks that never move, each followed
// by a NUL.
class NameStore {
 public:
  std::string_view Add(std::string_view n) {
    if (left_ < n.size() + 1) {
      blocks_.emplace_back(new char[kBlock]);
      at_ = blocks_.back().get();
      left_ = kBlock;
    }
    std::memcpy(at_, n.data(), n.size());
    at_[n.size()] = '\0';
    std::string_view out(at_, n.size());
    at_ += n.size() + 1;
    left_ -= n.size() + 1;
    return out;
  }

 private:
  static constexpr size_t kBlock = 64 << 10;  // far more than the longest name
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* at_ = nullptr;
  size_t left_ = 0;
};

// The entries of one folder as it is read: in chunks that stay below the
// size the allocator maps afresh for every request, joined once the count is
// known into one list whose pages are made ready in one go. Entries never
// move before the join, and are handed on in runs of `kRun` that lie each
// in one chunk.
template <size_t kRun>
class EntryChunks {
 public:
  DirEntry& Add() {
    if (chunks_.empty() || chunks_.back().size() == kChunk) {
      chunks_.emplace_back().reserve(kChunk);
      runFrom_ = 0;
    }
    ++count_;
    return chunks_.back().emplace_back();
  }
  // The entries added since the last run taken, when they are a whole run
  // or, with `rest`, however many they are.
  std::pair<DirEntry*, size_t> TakeRun(bool rest) {
    if (chunks_.empty()) return {nullptr, 0};
    std::vector<DirEntry>& c = chunks_.back();
    const size_t n = c.size() - runFrom_;
    if (n == 0 || (n < kRun && !rest)) return {nullptr, 0};
    DirEntry* first = c.data() + runFrom_;
    runFrom_ = c.size();
    return {first, n};
  }
  std::vector<DirEntry> Join() {
    std::vector<DirEntry> all;
    all.reserve(count_);
    ReadyLargeBuffer(all.data(), all.capacity() * sizeof(DirEntry));
    for (const std::vector<DirEntry>& c : chunks_) all.insert(all.end(), c.begin(), c.end());
    chunks_.clear();
    count_ = 0;
    return all;
  }

 private:
  static constexpr size_t kChunk = 1024;
  static_assert(kChunk % kRun == 0, "a run lies in one chunk");
  std::vector<std::vector<DirEntry>> chunks_;
  size_t count_ = 0;
  size_t runFrom_ = 0;  // the first entry of the last chunk not handed on
};

// Reads the size, time and type of the entry `e` of the open folder `dirFd`
// (a link itself, not followed): 0 or the errno. The name is one of a
// NameStore's, a NUL after it.
int LookAt(int dirFd, DirEntry& e) {
  struct stat st {};
  if (::fstatat(dirFd, e.name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  e.size = st.st_size;
  e.mtime = st.st_mtim;
  e.mode = st.st_mode;
  e.looked = true;
  return 0;
}

// The entries of a folder whose type is not known yet (mode 0) are looked
// at while the folder is still being read, each one's errno kept in it: the
// reader hands over every run of `kLookRun` entries once it is complete, a
// few helpers look at them meanwhile (base::StatAhead), and the reader looks
// at what is left once the folder is read.
constexpr size_t kLookRun = 512;    // entries a thread looks at in one go
constexpr size_t kLookHelpers = 3;  // threads that help the reader, at most
struct LookRun {
  DirEntry* first = nullptr;
  size_t n = 0;
};
using RunLooker = nv::base::StatAhead<LookRun>;

// Hands over a complete run; one with nothing to look at is passed over.
void HandRun(RunLooker& looker, DirEntry* first, size_t n, bool last) {
  if (std::none_of(first, first + n, [](const DirEntry& e) { return e.mode == 0; })) return;
  looker.Hand({first, n}, last);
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

FileList ListFolder(const RootPath& at, int64_t count, std::string_view sort, std::string_view mode, RowSink* sink) {
  std::string path = at.win();
  if (!at.mapped()) {
    nvlog::Error("abs path {} err: {}", path, "not a path of a present drive");
    return {1, "abs path err", {}};
  }
  nvlog::Info("Dir: {}", path);
  nv::platform::Fd dirFd;
  const int openErr = at.Open(O_RDONLY | O_DIRECTORY, &dirFd);
  DIR* d = openErr == 0 ? ::fdopendir(dirFd.get()) : nullptr;
  if (d == nullptr) {
    nvlog::Error("readDir path {} err : {}", path, ErrnoText(openErr != 0 ? openErr : errno));
    return {1, "readdir path(" + path + ")err", {}};
  }
  dirFd.Release();
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
  const int fd = ::dirfd(d);

  const std::string base(nv::base::TrimTrailingSlashes(path));
  const auto failed = [&base](std::string_view name, int err) {
    nvlog::Error("get {} faild({})", name, fmt::format("stat {}/{}: {}", base, name, ErrnoText(err)));
  };
  const bool folderMode = mode == "folder";
  const bool limited = count >= 1;
  const EntryOrder order = EntryOrder::Of(sort);
  // Every row shown needs its size and time, and a sort by size or time
  // needs them of every entry; a page in name order looks only at its rows.
  // The directory listing's type tells folders from files without a look,
  // but for links (followed) and where the file system gives no type.
  const bool lookNow = !limited || !order.byName();

  // One pass over the folder: hidden entries are never looked at, names
  // that can never be shown are logged and dropped at once. Mode 0: to be
  // looked at, which begins while the folder is still being read.
  NameStore names;
  EntryChunks<kLookRun> read;
  RunLooker looker(kLookHelpers, [fd](const LookRun& r) {
    for (DirEntry* e = r.first; e != r.first + r.n; ++e)
      if (e->mode == 0) e->err = LookAt(fd, *e);
  });
  while (dirent* de = ::readdir(d)) {
    const std::string_view n = de->d_name;
    if (n == "." || n == ".." || IsHiddenName(n)) continue;
    // A name holding a backslash has no path of its own here: never a row.
    if (n.find('\\') != std::string_view::npos) {
      failed(n, ENOENT);
      continue;
    }
    const unsigned char type = de->d_type;
    const bool typed = type != DT_UNKNOWN && type != DT_LNK;
    if (typed && folderMode && type != DT_DIR) continue;  // files are not listed
    DirEntry& e = read.Add();
    e.name = names.Add(n);
    if (typed && !lookNow) e.mode = DTTOIF(type);
    const auto [run, runSize] = read.TakeRun(false);
    if (run != nullptr) HandRun(looker, run, runSize, false);
  }
  const auto [run, runSize] = read.TakeRun(true);
  if (run != nullptr) HandRun(looker, run, runSize, true);
  looker.Finish();
  std::vector<DirEntry> entries = read.Join();

  // The entries that can be shown move to the front, then folders go before
  // files, all in place: no copies of the lists.
  size_t kept = 0;
  for (DirEntry& e : entries) {
    if (e.err != 0) {
      failed(e.name, e.err);
      continue;
    }
    e.isDir = S_ISDIR(e.mode);
    if (S_ISLNK(e.mode)) {
      // Shown as what it leads to, while that lies inside the root.
      std::optional<RootPath> child = at.Child(e.name);
      struct stat st {};
      int err = child ? child->Stat(&st) : ENOENT;
      if (err != 0) {
        failed(e.name, err);
        continue;
      }
      e.isDir = S_ISDIR(st.st_mode);
    }
    if (e.isDir || !folderMode) entries[kept++] = e;
  }
  entries.resize(kept);
  // Each list is put in a total order of its own (names are unique): the
  // order the partition leaves does not matter.
  const size_t folderCount = static_cast<size_t>(
      std::partition(entries.begin(), entries.end(), [](const DirEntry& e) { return e.isDir; }) - entries.begin());
  DirEntry* const filesAt = entries.data() + folderCount;

  const size_t limit = limited ? static_cast<size_t>(count) : entries.size();
  FileList out{0, "success", {}};
  if (sink) {
    sink->Begin(std::min(limit, entries.size()));
  } else {
    out.rows.reserve(std::min(limit, entries.size()));
    ReadyLargeBuffer(out.rows.data(), out.rows.capacity() * sizeof(header::FileInfo));
  }
  // With a sink every row is made in this one, its texts' room kept.
  header::FileInfo scratch;
  size_t made = 0;
  // Entries of one second share their time text (a folder copied at once).
  struct { time_t secs = 0; bool fraction = false; std::string text; } lastTime;
  // The row of `e`; false when it cannot be shown after all.
  const auto addRow = [&](DirEntry& e) {
    if (!e.looked) {
      if (int err = LookAt(fd, e)) {
        failed(e.name, err);
        return false;
      }
    }
    struct timespec mtime = e.mtime;
    std::optional<RootPath> child;
    if (S_ISLNK(e.mode)) {
      child = at.Child(e.name);
      struct stat st {};
      int err = child ? child->Stat(&st) : ENOENT;
      if (err != 0) {
        failed(e.name, err);
        return false;
      }
      mtime = st.st_mtim;
    }
    header::FileInfo& row = sink ? scratch : out.rows.emplace_back();
    row.Path.clear();
    row.Path.reserve(base.size() + 1 + e.name.size());
    row.Path += base;
    row.Path += '/';
    row.Path += e.name;
    row.Name = e.name;
    AssignShortName(row.ShortName, e.name);
    row.IsPic = row.IsWord = row.IsExcel = row.IsPpt = row.IsPdf = row.IsTxt = row.IsRar = row.IsVideo =
        row.IsMusic = false;
    row.IsDir = e.isDir;
    row.RealSize = e.size;
    const bool fraction = mtime.tv_nsec != 0;
    if (lastTime.text.empty() || lastTime.secs != mtime.tv_sec || lastTime.fraction != fraction) {
      lastTime.secs = mtime.tv_sec;
      lastTime.fraction = fraction;
      lastTime.text = ModTimeText(mtime);
    }
    row.ModTime = lastTime.text;
    if (!e.isDir) {
      row.Size = utils::FormatInterFileSize(e.size);
      SetFileClass(row);
    } else if (limited) {
      if (!child) child = at.Child(e.name);
      row.Size = child ? fmt::format("{}项", GetDirObjectNum(*child, mode)) : "0项";
    } else {
      row.Size = "0B";
    }
    ++made;
    if (sink) sink->Take(row);
    return true;
  };
  // Folders first, then files to fill the rest.
  const std::pair<DirEntry*, size_t> lists[] = {{entries.data(), folderCount},
                                                 {filesAt, entries.size() - folderCount}};
  for (const auto& [first, n] : lists) {
    InOrder ordered(first, n, order);
    while (made < limit) {
      DirEntry* e = ordered.Next(limit - made);
      if (e == nullptr) break;
      addRow(*e);
    }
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
  std::string out;
  AssignShortName(out, name);
  return out;
}

void AssignShortName(std::string& out, std::string_view name) {
  if (name.size() <= kShortNameMax) {
    out = name;
    return;
  }
  out = name.substr(0, kShortNameKeep);
  out += "...";
}

std::string ModTimeText(const struct timespec& t) {
  const std::tm tm = nv::base::LocalTm(t.tv_sec);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (t.tv_nsec != 0) return out;  // the row keeps only what stands before the fraction's "."
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format(" {}{:02}{:02} {}", sign, off / 3600, off % 3600 / 60, tm.tm_zone ? tm.tm_zone : "");
}

std::vector<DirEntry>& sortByNameAsc(std::vector<DirEntry>& e) {
  std::sort(e.begin(), e.end(), EntryOrder{'1'});
  return e;
}

std::vector<DirEntry>& sortByNameDesc(std::vector<DirEntry>& e) {
  std::sort(e.begin(), e.end(), EntryOrder{'2'});
  return e;
}

std::vector<DirEntry>& sortBySizeAsc(std::vector<DirEntry>& e) {
  std::sort(e.begin(), e.end(), EntryOrder{'3'});
  return e;
}

std::vector<DirEntry>& sortBySizeDesc(std::vector<DirEntry>& e) {
  std::sort(e.begin(), e.end(), EntryOrder{'4'});
  return e;
}

std::vector<DirEntry>& sortByTimeAsc(std::vector<DirEntry>& e) {
  std::sort(e.begin(), e.end(), EntryOrder{'5'});
  return e;
}

std::vector<DirEntry>& sortByTimeDesc(std::vector<DirEntry>& e) {
  std::sort(e.begin(), e.end(), EntryOrder{'6'});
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

void ReadyLargeBuffer(void* data, size_t bytes) {
  constexpr uintptr_t kPage = 4096;
  constexpr size_t kLarge = 4u << 20;  // below it the pages come from memory the allocator reuses
  if (bytes < kLarge) return;
  const uintptr_t from = (reinterpret_cast<uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kPage - 1);
  if (to <= from) return;
  // Both are hints: a kernel without them leaves the pages to fault in.
  ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
  ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
}

FileList FilesGet(const RootPath& path, const Root& root, int64_t count, std::string_view sort,
                  std::string_view mode, RowSink* sink) {
  FileList out;
  switch (path.kind()) {
    case RootPath::Kind::kDriveList:
      out = ListDrives(mode);
      break;
    case RootPath::Kind::kVirtualTop:
      out = ListRootParts(root, mode);
      break;
    case RootPath::Kind::kPath:
      return ListFolder(path, count, sort, mode, sink);
  }
  // A few rows: handed over as they are.
  if (sink) {
    sink->Begin(out.rows.size());
    for (const header::FileInfo& row : out.rows) sink->Take(row);
    out.rows = {};
  }
  return out;
}

FileList FindFiles(const RootPath& start, std::string_view keyword) {
  if (start.kind() == RootPath::Kind::kVirtualTop) return {0, "success", {}};
  if (!start.IsPath()) {
    nvlog::Error("path undefine");
    return {-1, "path undefine", {}};
  }
  Search s;
  s.keyword = keyword;
  const std::string text(nv::base::TrimTrailingSlashes(start.win(), nv::base::SlashTrim::kKeepRoot));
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

void to_json(nv::base::json& j, const PreDirInfo& p) {
  j = nv::base::json{{"Path", p.Path}, {"Name", p.Name}};
}

}  // namespace oper
