#include "davserver/webdav/prop.h"

#include <ctime>
#include <fmt/format.h>

#include "davserver/webdav/mime.h"

namespace webdav {
namespace {

using Finder = Error (*)(FileSystem&, LockSystem*, const std::string&, const FileInfo&, std::string*);

Error findResourceType(FileSystem&, LockSystem*, const std::string&, const FileInfo& fi, std::string* v) {
  *v = fi.isDir ? "<D:collection xmlns:D=\"DAV:\"/>" : "";
  return {};
}

Error findDisplayName(FileSystem&, LockSystem*, const std::string& name, const FileInfo& fi, std::string* v) {
  *v = slashClean(name) == "/" ? "" : escapeXML(fi.name);
  return {};
}

Error findContentLength(FileSystem&, LockSystem*, const std::string&, const FileInfo& fi, std::string* v) {
  *v = std::to_string(fi.size);
  return {};
}

Error findLastModified(FileSystem&, LockSystem*, const std::string&, const FileInfo& fi, std::string* v) {
  *v = HTTPDate(fi.modTime);
  return {};
}

Error findContentType(FileSystem& fs, LockSystem*, const std::string& name, const FileInfo&, std::string* v) {
  // The resource was opened already by the caller; only sniffing needs it again.
  if (std::string t = TypeByExtension(ExtensionOf(name)); !t.empty()) {
    *v = std::move(t);
    return {};
  }
  std::unique_ptr<File> f;
  if (Error e = fs.OpenFile(name, O_RDONLY, 0, &f)) return e;
  Error e = ContentTypeOf(*f, name, v);
  f->Close();
  return e;
}

Error findETagProp(FileSystem&, LockSystem*, const std::string&, const FileInfo& fi, std::string* v) {
  *v = findETag(fi);
  return {};
}

Error findSupportedLock(FileSystem&, LockSystem*, const std::string&, const FileInfo&, std::string* v) {
  *v = "<D:lockentry xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockentry>";
  return {};
}

struct LiveProp {
  const char* local;
  Finder find;  // none: known and protected, never shown
  bool dir;     // applies to folders too
};

constexpr LiveProp kLiveProps[] = {
    {"resourcetype", findResourceType, true},
    {"displayname", findDisplayName, true},
    {"getcontentlength", findContentLength, false},
    {"getlastmodified", findLastModified, true},
    {"creationdate", nullptr, false},
    {"getcontentlanguage", nullptr, false},
    {"getcontenttype", findContentType, false},
    {"getetag", findETagProp, false},
    {"lockdiscovery", nullptr, false},
    {"supportedlock", findSupportedLock, true},
};

const LiveProp* Live(const XMLName& n) {
  if (n.Space != "DAV:") return nullptr;
  for (const LiveProp& p : kLiveProps)
    if (n.Local == p.local) return &p;
  return nullptr;
}

// Opens `name` and reads its information; the file stays open in *f.
Error OpenAndStat(FileSystem& fs, const std::string& name, std::unique_ptr<File>* f, FileInfo* fi) {
  if (Error e = fs.OpenFile(name, O_RDONLY, 0, f)) return e;
  if (Error e = (*f)->Stat(fi)) {
    (*f)->Close();
    return e;
  }
  return {};
}

}  // namespace

std::string HTTPDate(Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string findETag(const FileInfo& fi) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(fi.modTime.time_since_epoch()).count();
  return fmt::format("\"{:x}{:x}\"", ns, fi.size);
}

std::string escapeXML(const std::string& s) {
  for (unsigned char c : s) {
    const bool safe = c == ' ' || c == '_' || c == '+' || c == ',' || c == '-' || c == '.' || c == '/' ||
                      (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!safe) return EscapeText(s);
  }
  return s;
}

Error ContentTypeOf(File& f, const std::string& name, std::string* type) {
  if (std::string t = TypeByExtension(ExtensionOf(name)); !t.empty()) {
    *type = std::move(t);
    return {};
  }
  char buf[kSniffLen];
  size_t got = 0;
  while (got < sizeof buf) {
    Error err;
    long n = f.Read(buf + got, sizeof buf - got, &err);
    if (n < 0) return err;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  *type = DetectContentType(std::string_view(buf, got));
  return f.Seek(0, SEEK_SET, nullptr);
}

namespace {

void LiveNames(const FileInfo& fi, std::vector<XMLName>* out) {
  for (const LiveProp& p : kLiveProps)
    if (p.find && (p.dir || !fi.isDir)) out->push_back({"DAV:", p.local});
}

// props over a file opened already; closes it.
Error PropsOf(FileSystem& fs, LockSystem* ls, const std::string& name, std::unique_ptr<File> f, FileInfo fi,
              const std::vector<XMLName>& pnames, const std::string& urlPath, const std::string& label,
              std::vector<Propstat>* out) {
  out->clear();
  if (urlPath == "/" && name.find('/') == std::string::npos)
    fi = NVFile{"", name + label, "", fi.size, fi.modTime, "", fi.isDir}.Info();
  const bool isDir = fi.isDir;
  Propstat found{{}, 200, {}, {}}, missing{{}, 404, {}, {}};
  for (const XMLName& pn : pnames) {
    const LiveProp* lp = Live(pn);
    if (lp && lp->find && (lp->dir || !isDir)) {
      std::string value;
      if (Error e = lp->find(fs, ls, name, fi, &value)) {
        f->Close();
        return e;
      }
      found.Props.push_back({pn, "", std::move(value)});
    } else {
      missing.Props.push_back({pn, "", ""});
    }
  }
  if (!found.Props.empty()) out->push_back(std::move(found));
  if (!missing.Props.empty()) out->push_back(std::move(missing));
  if (out->empty()) out->push_back({{}, 200, {}, {}});
  f->Close();
  return {};
}

}  // namespace

Error props(FileSystem& fs, LockSystem* ls, const std::string& name, const std::vector<XMLName>& pnames,
            const std::string& urlPath, const std::string& label, std::vector<Propstat>* out) {
  std::unique_ptr<File> f;
  FileInfo fi;
  if (Error e = OpenAndStat(fs, name, &f, &fi)) return e;
  return PropsOf(fs, ls, name, std::move(f), std::move(fi), pnames, urlPath, label, out);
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

Error allprop(FileSystem& fs, LockSystem* ls, const std::string& name, const std::vector<XMLName>& include,
              const std::string& urlPath, const std::string& label, std::vector<Propstat>* out) {
  // The names and the values come from one opening of the resource.
  std::unique_ptr<File> f;
  FileInfo fi;
  if (Error e = OpenAndStat(fs, name, &f, &fi)) return e;
  std::vector<XMLName> names;
  LiveNames(fi, &names);
  const size_t own = names.size();
  for (const XMLName& pn : include) {
    bool have = false;
    for (size_t i = 0; i < own; ++i) have = have || names[i] == pn;
    if (!have) names.push_back(pn);
  }
  return PropsOf(fs, ls, name, std::move(f), std::move(fi), names, urlPath, label, out);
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
