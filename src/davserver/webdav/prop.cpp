#include "davserver/webdav/prop.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <chrono>
#include <fstream>
#include <optional>


#include "base/core/text.h"
#include "base/http/file_serve.h"
#include "base/io/asio.hpp"
#include "base/io/runtime.h"
#include "base/io/stat_ahead.h"
#include "davserver/webdav/webdav.h"

namespace webdav {
namespace {

// The whole seconds of a moment (before 1970 too).
int64_t UnixSeconds(Time t) { return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count(); }

using Finder = PropstatPlan::Finder;

// Whether `name` cleans to the top ("/"), without cleaning it when it cannot.
bool NamesTheTop(const std::string& name) {
  if (name.find("..") != std::string::npos) return slashClean(name) == "/";
  size_t i = 0;
  while (i < name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string::npos) j = name.size();
    const std::string_view part(name.data() + i, j - i);
    if (!part.empty() && part != ".") return false;
    i = j + 1;
  }
  return true;
}

Error findResourceType(FileSystem&, const std::string&, const FileInfo& fi, std::string* out) {
  if (fi.isDir) *out += "<D:collection xmlns:D=\"DAV:\"/>";
  return {};
}

Error findDisplayName(FileSystem&, const std::string& name, const FileInfo& fi, std::string* out) {
  if (!NamesTheTop(name)) appendEscapedXML(fi.name, out);
  return {};
}

Error findContentLength(FileSystem&, const std::string&, const FileInfo& fi, std::string* out) {
  char b[24];
  out->append(b, std::to_chars(b, b + sizeof b, fi.size).ptr);
  return {};
}

Error findLastModified(FileSystem&, const std::string&, const FileInfo& fi, std::string* out) {
  *out += http::KeptHttpDate(UnixSeconds(fi.modTime));
  return {};
}

Error findContentType(FileSystem& fs, const std::string& name, const FileInfo&, std::string* out) {
  // The resource was looked at already by the caller; only sniffing opens it.
  // The entries of a listing mostly share a few extensions: the last one's
  // type is kept.
  thread_local std::string lastExt, lastType;
  if (std::string_view ext = http::ExtensionOf(name); !ext.empty() && ext == lastExt) {
    *out += lastType;
    return {};
  } else if (std::string t = http::ContentTypeByExtension(name); !t.empty()) {
    *out += t;
    lastExt = ext;
    lastType = std::move(t);
    return {};
  }
  std::unique_ptr<File> f;
  if (Error e = fs.OpenFile(name, O_RDONLY | O_NONBLOCK, 0, &f)) return e;
  std::string t;
  Error e = ContentTypeOf(*f, name, &t);
  f->Close();
  if (!e) *out += t;
  return e;
}

Error findETagProp(FileSystem&, const std::string&, const FileInfo& fi, std::string* out) {
  appendETag(fi, out);
  return {};
}

Error findSupportedLock(FileSystem&, const std::string&, const FileInfo&, std::string* out) {
  static constexpr std::string_view kEntry =
      "<D:lockentry xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockentry>";
  *out += kEntry;
  return {};
}

struct LiveProp {
  std::string_view local;
  Finder find;  // none: known and protected, never shown
  bool dir;     // applies to folders too
  std::string_view open, close;  // the element's tags in an answer
  bool byKind;  // the value depends on nothing but whether the resource is a folder
};

#define NV_LIVE(local, find, dir, byKind) {local, find, dir, "<D:" local ">", "</D:" local ">", byKind}
constexpr LiveProp kLiveProps[] = {
    NV_LIVE("resourcetype", findResourceType, true, true),
    NV_LIVE("displayname", findDisplayName, true, false),
    NV_LIVE("getcontentlength", findContentLength, false, false),
    NV_LIVE("getlastmodified", findLastModified, true, false),
    NV_LIVE("creationdate", nullptr, false, false),
    NV_LIVE("getcontentlanguage", nullptr, false, false),
    NV_LIVE("getcontenttype", findContentType, false, false),
    NV_LIVE("getetag", findETagProp, false, false),
    NV_LIVE("lockdiscovery", nullptr, false, false),
    NV_LIVE("supportedlock", findSupportedLock, true, true),
};
#undef NV_LIVE

const LiveProp* Live(const XMLName& n) {
  if (n.Space != "DAV:") return nullptr;
  for (const LiveProp& p : kLiveProps)
    if (n.Local == p.local) return &p;
  return nullptr;
}

// The live property that `n` names and that a resource like `fi` has.
const LiveProp* Shown(const XMLName& n, const FileInfo& fi) {
  const LiveProp* lp = Live(n);
  return lp && lp->find && (lp->dir || !fi.isDir) ? lp : nullptr;
}

// Opens `name` and reads its information; the file stays open in *f.
// (Non-blocking: a named pipe without a writer must not hold the thread.)
Error OpenAndStat(FileSystem& fs, const std::string& name, std::unique_ptr<File>* f, FileInfo* fi) {
  if (Error e = fs.OpenFile(name, O_RDONLY | O_NONBLOCK, 0, f)) return e;
  if (Error e = (*f)->Stat(fi)) {
    (*f)->Close();
    return e;
  }
  return {};
}

// At the virtual top level an entry is described under its top-level name.
void ShowTopLevelName(const std::string& name, const std::string& urlPath, const std::string& label, FileInfo* fi) {
  if (urlPath == "/" && name.find('/') == std::string::npos)
    *fi = NVFile{"", name + label, "", fi->size, fi->modTime, "", fi->isDir}.Info();
}

void LiveNames(const FileInfo& fi, std::vector<XMLName>* out) {
  for (const LiveProp& p : kLiveProps)
    if (p.find && (p.dir || !fi.isDir)) out->push_back({"DAV:", std::string(p.local)});
}

// The names of allprop without an include: the live properties of a file or
// of a folder.
const std::vector<XMLName>& AllNames(bool isDir) {
  static const std::vector<XMLName> files = [] {
    std::vector<XMLName> v;
    LiveNames(FileInfo{}, &v);
    return v;
  }();
  static const std::vector<XMLName> folders = [] {
    std::vector<XMLName> v;
    FileInfo fi;
    fi.isDir = true;
    LiveNames(fi, &v);
    return v;
  }();
  return isDir ? folders : files;
}

// The element of a property as the multi-status answer writes it.
void AppendOpenTag(const XMLName& n, std::string* o) {
  *o += '<';
  if (n.Space == "DAV:") {
    *o += "D:";
    *o += n.Local;
  } else {
    *o += n.Local;
    if (!n.Space.empty()) {
      *o += " xmlns=\"";
      *o += EscapeText(n.Space);
      *o += '"';
    }
  }
  *o += '>';
}

void AppendCloseTag(const XMLName& n, std::string* o) {
  *o += "</";
  if (n.Space == "DAV:") *o += "D:";
  *o += n.Local;
  *o += '>';
}

std::string GroupEnd(int status) {
  return "</D:prop><D:status>HTTP/1.1 " + std::to_string(status) + ' ' + EscapeText(StatusReason(status)) +
         "</D:status></D:propstat>";
}

void AppendGroupEnd(int status, std::string* o) {
  static const std::string found = GroupEnd(200);  // every entry of a listing ends so
  *o += status == 200 ? found : GroupEnd(status);
}

// Where the groups of a resource are written: straight into the answer
// (Direct), or into a plan of texts and values laid out once for every
// entry of one kind (PlanOut). text() is where fixed bytes go; value(p)
// writes or plans the value of live property p.
struct Direct {
  FileSystem& fs;
  const std::string& name;
  const FileInfo& fi;
  std::string* o;
  std::string& text() { return *o; }
  Error value(const LiveProp& p) { return p.find(fs, name, fi, o); }
};

// The groups of `pnames`: a found one and a missing one.
template <class Out>
Error AppendGroups(Out& out, const FileInfo& fi, const std::vector<XMLName>& pnames) {
  bool found = false, missing = false;
  for (const XMLName& pn : pnames) {
    const LiveProp* lp = Shown(pn, fi);
    if (!lp) {
      missing = true;
      continue;
    }
    if (!found) out.text() += "<D:propstat><D:prop>";
    found = true;
    AppendOpenTag(pn, &out.text());
    if (Error e = out.value(*lp)) return e;
    AppendCloseTag(pn, &out.text());
  }
  if (found) AppendGroupEnd(200, &out.text());
  if (missing) {
    std::string& o = out.text();
    o += "<D:propstat><D:prop>";
    for (const XMLName& pn : pnames) {
      if (Shown(pn, fi)) continue;
      AppendOpenTag(pn, &o);
      AppendCloseTag(pn, &o);
    }
    AppendGroupEnd(404, &o);
  }
  if (!found && !missing) {
    out.text() += "<D:propstat><D:prop>";
    AppendGroupEnd(200, &out.text());
  }
  return {};
}

// allprop without an include: every live property of the resource, found.
template <class Out>
Error AppendLive(Out& out, const FileInfo& fi) {
  out.text() += "<D:propstat><D:prop>";
  for (const LiveProp& p : kLiveProps) {
    if (!p.find || (!p.dir && fi.isDir)) continue;
    out.text() += p.open;
    if (Error e = out.value(p)) return e;
    out.text() += p.close;
  }
  AppendGroupEnd(200, &out.text());
  return {};
}

// props over a file opened already; closes it.
Error PropsOf(FileSystem& fs, const std::string& name, std::unique_ptr<File> f, FileInfo fi,
              const std::vector<XMLName>& pnames, const std::string& urlPath, const std::string& label,
              std::vector<Propstat>* out) {
  out->clear();
  f->Close();
  ShowTopLevelName(name, urlPath, label, &fi);
  Propstat found{{}, 200, {}, {}}, missing{{}, 404, {}, {}};
  for (const XMLName& pn : pnames) {
    if (const LiveProp* lp = Shown(pn, fi)) {
      std::string value;
      if (Error e = lp->find(fs, name, fi, &value)) return e;
      found.Props.push_back({pn, "", std::move(value)});
    } else {
      missing.Props.push_back({pn, "", ""});
    }
  }
  if (!found.Props.empty()) out->push_back(std::move(found));
  if (!missing.Props.empty()) out->push_back(std::move(missing));
  if (out->empty()) out->push_back({{}, 200, {}, {}});
  return {};
}

// allprop's names: the live ones, then those of the include not among them.
std::vector<XMLName> AllpropNames(const FileInfo& fi, const std::vector<XMLName>& include) {
  std::vector<XMLName> names;
  LiveNames(fi, &names);
  const size_t own = names.size();
  for (const XMLName& pn : include) {
    bool have = false;
    for (size_t i = 0; i < own; ++i) have = have || names[i] == pn;
    if (!have) names.push_back(pn);
  }
  return names;
}

}  // namespace

std::string HTTPDate(Time t) { return nv::base::FormatHttpDate(UnixSeconds(t)); }

void appendETag(const FileInfo& fi, std::string* out) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(fi.modTime.time_since_epoch()).count();
  http::AppendFileETag(*out, ns, static_cast<uint64_t>(fi.size));
}

std::string findETag(const FileInfo& fi) {
  std::string out;
  appendETag(fi, &out);
  return out;
}

void appendEscapedXML(const std::string& s, std::string* out) {
  // The bytes that stand for themselves in XML text whatever surrounds them.
  static constexpr auto kSafe = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c)
      t[c] = c == ' ' || c == '_' || c == '+' || c == ',' || c == '-' || c == '.' || c == '/' ||
             (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return t;
  }();
  for (unsigned char c : s) {
    if (!kSafe[c]) {
      *out += EscapeText(s);
      return;
    }
  }
  *out += s;
}

std::string escapeXML(const std::string& s) {
  std::string out;
  appendEscapedXML(s, &out);
  return out;
}

Error ContentTypeOf(File& f, const std::string& name, std::string* type) {
  if (std::string t = http::ContentTypeByExtension(name); !t.empty()) {
    *type = std::move(t);
    return {};
  }
  char buf[http::kSniffLen];
  size_t got = 0;
  while (got < sizeof buf) {
    Error err;
    long n = f.Read(buf + got, sizeof buf - got, &err);
    if (n < 0) return err;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  *type = http::DetectContentType(std::string_view(buf, got));
  return f.Seek(0, SEEK_SET, nullptr);
}

Error props(FileSystem& fs, LockSystem*, const std::string& name, const std::vector<XMLName>& pnames,
            const std::string& urlPath, const std::string& label, std::vector<Propstat>* out) {
  std::unique_ptr<File> f;
  FileInfo fi;
  if (Error e = OpenAndStat(fs, name, &f, &fi)) return e;
  return PropsOf(fs, name, std::move(f), std::move(fi), pnames, urlPath, label, out);
}

Error propnames(FileSystem& fs, LockSystem*, const std::string& name, std::vector<XMLName>* out) {
  out->clear();
  std::unique_ptr<File> f;
  FileInfo fi;
  if (Error e = OpenAndStat(fs, name, &f, &fi)) return e;
  LiveNames(fi, out);
  f->Close();
  return {};
}

Error allprop(FileSystem& fs, LockSystem*, const std::string& name, const std::vector<XMLName>& include,
              const std::string& urlPath, const std::string& label, std::vector<Propstat>* out) {
  // The names and the values come from one opening of the resource.
  std::unique_ptr<File> f;
  FileInfo fi;
  if (Error e = OpenAndStat(fs, name, &f, &fi)) return e;
  std::vector<XMLName> names = AllpropNames(fi, include);
  return PropsOf(fs, name, std::move(f), std::move(fi), names, urlPath, label, out);
}

Error statForProps(FileSystem& fs, const std::string& name, FileInfo* fi) {
  std::unique_ptr<File> f;
  if (Error e = OpenAndStat(fs, name, &f, fi)) return e;
  f->Close();
  return {};
}

namespace {

// Only an entry of the virtual top level is shown otherwise than it was read.
const FileInfo& ShownInfo(const std::string& name, const FileInfo& info, const std::string& urlPath,
                          const std::string& label, std::optional<FileInfo>* shown) {
  if (urlPath != "/" || name.find('/') != std::string::npos) return info;
  shown->emplace(info);
  ShowTopLevelName(name, urlPath, label, &**shown);
  return **shown;
}

// The groups that request `pf` shows of a resource like `fi`.
template <class Out>
Error AppendRequested(Out& out, const FileInfo& fi, const propfind& pf) {
  if (pf.Propname) {
    std::string& o = out.text();
    o += "<D:propstat><D:prop>";
    for (const XMLName& n : AllNames(fi.isDir)) {
      AppendOpenTag(n, &o);
      AppendCloseTag(n, &o);
    }
    AppendGroupEnd(200, &o);
    return {};
  }
  if (!pf.Allprop) return AppendGroups(out, fi, pf.Prop);
  if (pf.Include.empty()) return AppendLive(out, fi);
  return AppendGroups(out, fi, AllpropNames(fi, pf.Include));
}

// Lays the groups out as steps: the fixed bytes of a kind are written here
// once, values that differ between entries are left to their finders.
struct PlanOut {
  FileSystem& fs;
  const FileInfo& kind;
  std::vector<PropstatPlan::Step>& steps;
  std::string& text() {
    if (steps.empty() || steps.back().find) steps.emplace_back();
    return steps.back().text;
  }
  Error value(const LiveProp& p) {
    if (p.byKind) return p.find(fs, std::string(), kind, &text());
    text();
    steps.back().find = p.find;
    return {};
  }
};

}  // namespace

Error appendPropstats(FileSystem& fs, const std::string& name, const FileInfo& info, const propfind& pf,
                      const std::string& urlPath, const std::string& label, std::string* out) {
  const size_t start = out->size();
  std::optional<FileInfo> shown;
  const FileInfo& fi = ShownInfo(name, info, urlPath, label, &shown);
  Direct direct{fs, name, fi, out};
  Error e = AppendRequested(direct, fi, pf);
  if (e) out->resize(start);
  return e;
}

PropstatPlan::PropstatPlan(FileSystem& fs, const propfind& pf) {
  for (bool dir : {false, true}) {
    FileInfo kind;
    kind.isDir = dir;
    PlanOut plan{fs, kind, steps_[dir]};
    // The values planned by kind cannot fail: they read nothing.
    (void)AppendRequested(plan, kind, pf);
  }
}

Error PropstatPlan::Append(FileSystem& fs, const std::string& name, const FileInfo& info, const std::string& urlPath,
                           const std::string& label, std::string* out) const {
  std::optional<FileInfo> shown;
  const FileInfo& fi = ShownInfo(name, info, urlPath, label, &shown);
  const size_t start = out->size();
  for (const Step& step : steps_[fi.isDir]) {
    out->append(step.text);
    if (!step.find) continue;
    if (Error e = step.find(fs, name, fi, out)) {
      out->resize(start);
      return e;
    }
  }
  return {};
}

namespace {

// Whether this process may read every file and folder whatever their modes
// (it holds the capability to in the machine's own user namespace): asking
// the kernel about each entry of a listing then tells nothing new.
bool ReadsEverything() {
  static const bool all = [] {
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &head, caps) != 0) return false;
    constexpr uint32_t kRead = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    if ((caps[0].effective & kRead) == 0) return false;
    std::ifstream map("/proc/self/uid_map");
    unsigned long inside = 1, outside = 1, count = 0;
    return static_cast<bool>(map >> inside >> outside >> count) && inside == 0 && outside == 0 &&
           count == 4294967295ul;
  }();
  return all;
}

}  // namespace

namespace {

// Entries looked at per window of a listing.
constexpr size_t kLookWindow = 2048;

// A window of a listing's entries as looked at beside the open folder. The
// next window is looked at on the blocking pool while the entries of this
// one are written (base::StatAhead), so the kernel's part and the writing
// overlap; a busy pool never makes the listing wait.
struct LookWindow {
  enum Kind : unsigned char { kSkip, kShown, kOther };
  std::vector<struct stat> st;
  std::vector<Kind> kind;
  size_t from = 0, to = 0;

  void Look(int dir, const std::vector<std::string>& names) {
    st.resize(to - from);
    kind.resize(to - from);
    for (size_t i = from; i < to; ++i) {
      struct stat& e = st[i - from];
      const char* n = names[i].c_str();
      Kind& k = kind[i - from];
      // A look beside the open folder cannot leave it; only links need the
      // resolution below the root, and other kinds the opening by name.
      if (::fstatat(dir, n, &e, AT_SYMLINK_NOFOLLOW) != 0) {
        k = kSkip;
      } else if (!S_ISREG(e.st_mode) && !S_ISDIR(e.st_mode)) {
        k = kOther;
      } else {
        // What cannot be opened for reading is not shown.
        k = ReadsEverything() || ::faccessat(dir, n, R_OK, AT_EACCESS) == 0 ? kShown : kSkip;
      }
    }
  }
};

}  // namespace

Error listForProps(FileSystem& fs, const std::string& name, const PropfindEntryFunc& fn, bool* listed,
                   const std::function<void(size_t)>& sized) {
  *listed = false;
  std::unique_ptr<File> dir;
  if (Error e = fs.OpenFile(name, O_RDONLY, 0, &dir)) {
    *listed = true;
    return e.IsPathError() ? Error() : e;
  }
  struct Closer {
    File& f;
    ~Closer() { f.Close(); }
  } closer{*dir};
  if (dir->fd() < 0) return {};
  *listed = true;
  auto names = std::make_shared<std::vector<std::string>>();
  if (Error e = dir->Readdir(0, names.get())) return e.IsPathError() ? Error() : e;
  if (sized) sized(names->size());
  // An entry's name is the folder's joined with it: a read name holds no "/"
  // and is never "." or "..", so the join needs no cleaning. One buffer
  // and one information record serve every entry.
  const std::string dirPart = JoinCleanPart(name.empty() ? std::string() : CleanSlashPath(name), "");
  std::string child;
  FileInfo fi;
  const int fd = dir->fd();
  // One window ahead at most: the window being written and the next.
  using Window = std::shared_ptr<LookWindow>;
  nv::base::StatAhead<Window> ahead(1, [names, fd](const Window& w) { w->Look(fd, *names); });
  const auto hand = [&](size_t from) {
    Window w = std::make_shared<LookWindow>();
    w->from = from;
    w->to = std::min(names->size(), from + kLookWindow);
    ahead.Hand(w, from == 0);
    return w;
  };
  Window next = names->empty() ? nullptr : hand(0);
  for (size_t n = 0; next; ++n) {
    const Window now = std::exchange(next, nullptr);
    if (now->to < names->size()) next = hand(now->to);
    ahead.Ready(n);
    for (size_t i = now->from; i < now->to; ++i) {
      const std::string& entry = (*names)[i];
      const LookWindow::Kind kind = now->kind[i - now->from];
      if (kind == LookWindow::kSkip) continue;
      child.assign(dirPart).append(entry);
      if (kind == LookWindow::kOther) {
        if (Error e = fn(child, nullptr)) return e;
        continue;
      }
      FillInfo(now->st[i - now->from], entry, &fi);
      if (Error e = fn(child, &fi)) return e;
    }
  }
  return {};
}

Error patch(FileSystem& fs, LockSystem*, const std::string& name, const std::vector<Proppatch>& patches,
            std::vector<Propstat>* out) {
  out->clear();
  Propstat conflict{{}, 403, "<D:cannot-modify-protected-property xmlns:D=\"DAV:\"/>", {}};
  Propstat failedDep{{}, 424, {}, {}};
  bool anyLive = false;
  for (const Proppatch& p : patches)
    for (const Property& prop : p.Props) {
      if (Live(prop.XMLName)) {
        conflict.Props.push_back({prop.XMLName, "", ""});
        anyLive = true;
      } else {
        failedDep.Props.push_back({prop.XMLName, "", ""});
      }
    }
  if (anyLive) {
    if (!conflict.Props.empty()) out->push_back(std::move(conflict));
    if (!failedDep.Props.empty()) out->push_back(std::move(failedDep));
    return {};
  }
  std::unique_ptr<File> f;
  if (Error e = fs.OpenFile(name, O_RDWR, 0, &f)) return e;
  // No file of this system holds dead properties: every change is refused.
  Propstat refused{{}, 403, {}, {}};
  for (const Proppatch& p : patches)
    for (const Property& prop : p.Props) refused.Props.push_back({prop.XMLName, "", ""});
  out->push_back(std::move(refused));
  f->Close();
  return {};
}

}  // namespace webdav
