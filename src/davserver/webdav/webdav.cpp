#include "davserver/webdav/webdav.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include "base/core/text.h"
#include "base/http/file_serve.h"
#include "base/http/wire.h"
#include "davserver/webdav/if.h"
#include "davserver/webdav/prop.h"
#include "davserver/webdav/xml.h"

namespace webdav {
namespace {

constexpr int kInfiniteDepth = -1;
constexpr int kInvalidDepth = -2;

int parseDepth(const std::string& s) {
  if (s == "0") return 0;
  if (s == "1") return 1;
  if (s == "infinity") return kInfiniteDepth;
  return kInvalidDepth;
}

// Runs the release of a confirmation on every way out of a method.
struct ReleaseGuard {
  Release release;
  ~ReleaseGuard() {
    if (release) release();
  }
};

// Whether a method has begun its answer (a body, or a file handed over): a
// late failure then cannot change it.
bool AnswerBegun(http::Response& w) { return !w.body().empty() || w.source(); }

// A status answered with its reason as a plain-text body (204 without one),
// unless an answer has begun.
void writeStatus(http::Response& w, int status) {
  if (status == 0 || AnswerBegun(w)) return;
  if (status != 204) w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetStatus(status);
  if (status != 204) w.Append(StatusReason(status));
}

// The decoded path of a URL: every "%" must start an escape of two hex
// digits, else the URL is refused.
bool DecodeURLPath(std::string_view s, std::string* out) {
  for (size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 3))
    if (i + 2 >= s.size() || nv::base::HexDigitValue(s[i + 1]) < 0 || nv::base::HexDigitValue(s[i + 2]) < 0)
      return false;
  *out = nv::base::PercentDecode(s, false);
  return true;
}

std::string JoinPath(const std::string& prefix, const std::string& name) {
  if (prefix.empty() && name.empty()) return "";
  if (prefix.empty()) return CleanSlashPath(name);
  return CleanSlashPath(prefix + "/" + name);
}

response makePropstatResponse(const std::string& href, std::vector<Propstat>& pstats) {
  response resp;
  resp.Href.push_back(EscapeHrefPath(href));
  for (Propstat& p : pstats) {
    propstat ps;
    ps.Prop = std::move(p.Props);
    ps.Status = fmt::format("HTTP/1.1 {} {}", p.Status, StatusReason(p.Status));
    ps.ResponseDescription = p.ResponseDescription;
    if (!p.XMLError.empty()) ps.Error = p.XMLError;
    resp.Propstat.push_back(std::move(ps));
  }
  return resp;
}

}  // namespace

std::string_view StatusReason(int status) { return http::StandardReasonPhrase(status); }

namespace {

// What an href does with each byte of a path: kept, or percent-encoded.
constexpr auto kHrefKeeps = [] {
  std::array<bool, 256> keep{};
  for (int c = 0; c < 256; ++c)
    keep[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
  return keep;
}();

// Appends p encoded for an href; with `xml`, also escaped as XML text, which
// of the bytes kept changes only "&".
void AppendHref(std::string_view p, bool xml, std::string* out) {
  size_t i = 0;
  while (i < p.size()) {
    size_t j = i;
    while (j < p.size() && kHrefKeeps[static_cast<unsigned char>(p[j])] && !(xml && p[j] == '&')) ++j;
    out->append(p.data() + i, j - i);
    if (j == p.size()) break;
    if (p[j] == '&') {
      *out += "&amp;";
    } else {
      *out += '%';
      nv::base::AppendHexByte(*out, static_cast<unsigned char>(p[j]), nv::base::HexCase::kUpper);
    }
    i = j + 1;
  }
}

}  // namespace

void AppendHrefPath(std::string_view p, std::string* out) { AppendHref(p, false, out); }

std::string EscapeHrefPath(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  AppendHrefPath(p, &out);
  return out;
}

bool ParseURL(std::string_view s, ParsedURL* out) {
  *out = {};
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return false;
  if (size_t h = s.find('#'); h != std::string_view::npos) s = s.substr(0, h);
  std::string_view rest = s;
  // A scheme: letters first, then letters, digits, "+", "-", "." up to ":".
  if (size_t colon = s.find(':'); colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(s[0]))) {
    bool scheme = true;
    for (size_t i = 0; i < colon; ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') scheme = false;
    }
    if (scheme) rest = s.substr(colon + 1);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    out->host = std::string(authority);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  return DecodeURLPath(rest, &out->path);
}

int Handler::stripPrefix(const std::string& p, std::string* out, Error* err) const {
  if (Prefix.empty()) {
    *out = p;
    return 200;
  }
  if (p.size() >= Prefix.size() && p.compare(0, Prefix.size(), Prefix) == 0) {
    *out = p.substr(Prefix.size());
    return 200;
  }
  *err = kErrPrefixMismatch;
  return 404;
}

void Handler::ServeHTTP(http::Request& r, http::Response& w) { serve(r, w, nullptr); }

void Handler::Serve(std::shared_ptr<Handler> handler, http::Request& r, http::Response& w) {
  Handler& h = *handler;
  h.serve(r, w, std::move(handler));
}

void Handler::serve(http::Request& r, http::Response& w, std::shared_ptr<const void> keep) {
  // A large PUT streams into its file; another large body is received
  // first, then served from the received copy.
  if (r.body_held() || r.method() == "PUT") return dispatch(r, w, std::move(keep));
  r.SpoolBody([this, keep = std::move(keep)](http::Request& q, http::Response& a) { dispatch(q, a, keep); });
}

void Handler::dispatch(http::Request& r, http::Response& w, std::shared_ptr<const void> keep) {
  int status = 400;
  Error err;
  if (!FileSystem) {
    status = 500;
    err = kErrNoFileSystem;
  } else if (!LockSystem) {
    status = 500;
    err = kErrNoLockSystem;
  } else {
    const std::string_view m = r.method();
    if (m == "OPTIONS") {
      status = handleOptions(w, r, &err);
    } else if (m == "GET" || m == "HEAD" || m == "POST") {
      status = handleGetHeadPost(w, r, &err);
    } else if (m == "DELETE") {
      status = handleDelete(w, r, &err);
    } else if (m == "PUT") {
      status = handlePut(w, r, std::move(keep), &err);
    } else if (m == "MKCOL") {
      status = handleMkcol(w, r, &err);
    } else if (m == "COPY" || m == "MOVE") {
      status = handleCopyMove(w, r, &err);
    } else if (m == "LOCK") {
      status = handleLock(w, r, &err);
    } else if (m == "UNLOCK") {
      status = handleUnlock(w, r, &err);
    } else if (m == "PROPFIND") {
      status = handlePropfind(w, r, &err);
    } else if (m == "PROPPATCH") {
      status = handleProppatch(w, r, &err);
    } else {
      status = 400;
      err = kErrUnsupportedMethod;
    }
  }
  // After a streamed answer has begun, a late failure cannot change it.
  writeStatus(w, status);
  if (Logger) Logger(r, err);
}

int Handler::lock(Time now, const std::string& root, std::string* token, Error* err) {
  LockDetails ld{root, kInfiniteTimeout, "", true};
  Error e = LockSystem->Create(now, ld, token);
  if (!e) return 0;
  *err = e;
  return e.Is(kErrLocked) ? 423 : 500;
}

int Handler::confirmLocks(http::Request& r, const std::string& src, const std::string& dst, Release* release, Error* err) {
  const std::string hdr(r.Header("If"));
  const Time now = Clock::now();
  if (hdr.empty()) {
    std::string srcToken, dstToken;
    if (!src.empty()) {
      if (int status = lock(now, src, &srcToken, err)) return status;
    }
    if (!dst.empty()) {
      if (int status = lock(now, dst, &dstToken, err)) {
        if (!srcToken.empty()) LockSystem->Unlock(now, srcToken);
        return status;
      }
    }
    std::shared_ptr<webdav::LockSystem> ls = LockSystem;
    *release = [ls, now, srcToken, dstToken] {
      if (!dstToken.empty()) ls->Unlock(now, dstToken);
      if (!srcToken.empty()) ls->Unlock(now, srcToken);
    };
    return 0;
  }
  std::vector<ifList> lists;
  if (!parseIfHeader(hdr, &lists)) {
    *err = kErrInvalidIfHeader;
    return 400;
  }
  // The resource whose entity tag an untagged list's tag conditions test: the
  // request's own (the source of a COPY included).
  std::string own;
  {
    Error ignored;  // the callers have stripped the request path already
    stripPrefix(r.path(), &own, &ignored);
  }
  for (const ifList& l : lists) {
    std::string name0 = src;
    const std::string* tagged = &own;
    if (!l.resourceTag.empty()) {
      ParsedURL u;
      if (!ParseURL(l.resourceTag, &u) || u.host != r.Header("Host")) continue;
      if (int status = stripPrefix(u.path, &name0, err); status != 200) return status;
      tagged = &name0;
    }
    if (!entityTagsHold(*tagged, l.conditions)) continue;
    Error e = LockSystem->Confirm(now, name0, dst, l.conditions, release);
    if (e.Is(kErrConfirmationFailed)) continue;
    if (e) {
      *err = e;
      return 500;
    }
    return 0;
  }
  *err = kErrLocked;
  return 412;
}

// A list holds only when each of its entity-tag conditions does: a present
// tag matches the resource's current one, "Not" inverts it. A request that
// presents the right token with a stale tag would otherwise overwrite a
// changed file. A folder or a missing resource has no entity tag.
bool Handler::entityTagsHold(const std::string& name, const std::vector<Condition>& conditions) {
  std::optional<std::string> current;
  bool statted = false;
  for (const Condition& c : conditions) {
    if (c.ETag.empty()) continue;
    if (!statted) {
      statted = true;
      FileInfo fi;
      if (!FileSystem->Stat(name, &fi) && !fi.isDir) current = findETag(fi);
    }
    if ((current && *current == c.ETag) == c.Not) return false;
  }
  return true;
}

int Handler::stripAndConfirm(http::Request& r, std::string* reqPath, Release* release, Error* err) {
  if (int status = stripPrefix(r.path(), reqPath, err); status != 200) return status;
  return confirmLocks(r, *reqPath, "", release, err);
}

int Handler::statOrFail(const std::string& reqPath, FileInfo* fi, Error* err) {
  Error e = FileSystem->Stat(reqPath, fi);
  if (!e) return 0;
  *err = e;
  return e.IsNotExist() ? 404 : 405;
}

int Handler::handleOptions(http::Response& w, http::Request& r, Error* err) {
  std::string reqPath;
  if (int status = stripPrefix(r.path(), &reqPath, err); status != 200) return status;
  std::string allow = "OPTIONS, LOCK, PUT, MKCOL";
  FileInfo fi;
  if (!FileSystem->Stat(reqPath, &fi)) {
    allow = fi.isDir ? "OPTIONS, LOCK, DELETE, PROPPATCH, COPY, MOVE, UNLOCK, PROPFIND"
                     : "OPTIONS, LOCK, GET, HEAD, POST, DELETE, PROPPATCH, COPY, MOVE, UNLOCK, PROPFIND, PUT";
  }
  w.SetHeader("Allow", allow);
  w.SetHeader("DAV", "1, 2");
  w.SetHeader("MS-Author-Via", "DAV");
  w.SetStatus(200);
  return 0;
}

int Handler::handleGetHeadPost(http::Response& w, http::Request& r, Error* err) {
  std::string reqPath;
  if (int status = stripPrefix(r.path(), &reqPath, err); status != 200) return status;
  std::unique_ptr<File> f;
  if (Error e = FileSystem->OpenFile(reqPath, O_RDONLY, 0, &f)) {
    *err = e;
    return 404;
  }
  struct Closer {
    File& f;
    ~Closer() { f.Close(); }
  } closer{*f};
  FileInfo fi;
  if (Error e = f->Stat(&fi)) {
    *err = e;
    return 404;
  }
  if (fi.isDir) return 405;
  http::ServeOptions opt;
  opt.etag = findETag(fi);
  w.SetHeader("ETag", opt.etag);
  if (Error e = ContentTypeOf(*f, reqPath, &opt.content_type)) {
    *err = e;
    return 500;
  }
  const int64_t mod = std::chrono::duration_cast<std::chrono::seconds>(fi.modTime.time_since_epoch()).count();
  // The connection reads the file after this handler has closed its own
  // descriptor: the answer keeps a copy.
  int own = f->fd() < 0 ? -1 : ::fcntl(f->fd(), F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    *err = Error::Text("webdav: the file cannot be served");
    return 500;
  }
  w.SetStatus(200);
  http::ServeFdAs(r, w, reqPath, own, true, mod, static_cast<uint64_t>(fi.size), opt);
  return 0;
}

int Handler::handleDelete(http::Response&, http::Request& r, Error* err) {
  std::string reqPath;
  ReleaseGuard guard;
  if (int status = stripAndConfirm(r, &reqPath, &guard.release, err)) return status;
  FileInfo fi;
  if (int status = statOrFail(reqPath, &fi, err)) return status;
  if (Error e = FileSystem->RemoveAll(reqPath)) {
    *err = e;
    return 405;
  }
  return 204;
}

namespace {

// The body of a PUT on its way into the temporary file that replaces the
// target once the whole body is there, so an aborted upload leaves the old
// file. The locks taken for the request are held until then.
class PutBody final : public http::BodySink {
 public:
  PutBody(std::unique_ptr<File> f, Release release, std::shared_ptr<const void> keep)
      : keep_(std::move(keep)), f_(std::move(f)), release_(std::move(release)) {}
  ~PutBody() override {
    if (f_) f_->Abort();
    if (release_) release_();
  }

  bool Piece(std::string_view data) override {
    if (!copyErr_ && !data.empty()) copyErr_ = f_->Write(data);
    return !copyErr_;
  }
  void BrokeOff() {
    if (!copyErr_) copyErr_ = Error::Text("webdav: the request body broke off");
  }
  bool failed() const { return static_cast<bool>(copyErr_); }

  // Puts the file in place; the status to answer.
  int Finish(http::Response& w, Error* err) {
    int status = 201;
    FileInfo fi;
    Error statErr = copyErr_ ? Error() : f_->Stat(&fi);
    if (copyErr_ || statErr) {
      f_->Abort();
      *err = copyErr_ ? copyErr_ : statErr;
      status = 405;
    } else if (Error closeErr = f_->Close()) {
      *err = closeErr;
      status = 405;
    } else {
      w.SetHeader("ETag", findETag(fi));
    }
    f_.reset();
    if (Release r = std::exchange(release_, nullptr)) r();
    return status;
  }

  void End(const nv::base::Status& body, http::Response& w) override {
    if (!body.ok()) {
      f_.reset();  // dropped unfinished: the old file stays
      return;
    }
    Error err;
    writeStatus(w, Finish(w, &err));
  }

 private:
  std::shared_ptr<const void> keep_;  // what the file and its locks belong to: gone last
  std::unique_ptr<File> f_;
  Release release_;
  Error copyErr_;
};

}  // namespace

int Handler::handlePut(http::Response& w, http::Request& r, std::shared_ptr<const void> keep, Error* err) {
  std::string reqPath;
  ReleaseGuard guard;
  if (int status = stripAndConfirm(r, &reqPath, &guard.release, err)) return status;
  std::unique_ptr<File> f;
  if (Error e = FileSystem->OpenFile(reqPath, O_RDWR | O_CREAT | O_TRUNC | kOpenReplaceOnClose, 0666, &f)) {
    *err = e;
    return 404;
  }
  auto put = std::make_shared<PutBody>(std::move(f), std::exchange(guard.release, nullptr), std::move(keep));
  // A body that is not held goes into the file piece by piece as the
  // connection receives it, no copy received first; the answer is set then.
  if (!r.body_held()) {
    r.ReceiveBody(std::move(put));
    return 0;
  }
  // Else the held body is read here. The buffer is filled before each
  // write: the body may come in pieces far smaller than a good write to disk.
  // A held body is all in memory already: no buffer larger than it is made
  // (and zeroed) for a small file.
  std::vector<char> buf(std::clamp<size_t>(r.held().size(), 1, 256 * 1024));
  for (bool end = false; !end && !put->failed();) {
    size_t have = 0;
    while (have < buf.size()) {
      long n = ReadBody(r, buf.data() + have, buf.size() - have);
      if (n < 0) put->BrokeOff();
      if (n <= 0) {
        end = true;
        break;
      }
      have += static_cast<size_t>(n);
    }
    if (have > 0) put->Piece(std::string_view(buf.data(), have));
  }
  return put->Finish(w, err);
}

int Handler::handleMkcol(http::Response&, http::Request& r, Error* err) {
  std::string reqPath;
  ReleaseGuard guard;
  if (int status = stripAndConfirm(r, &reqPath, &guard.release, err)) return status;
  if (r.content_length().value_or(0) > 0) return 415;
  if (Error e = FileSystem->Mkdir(reqPath, 0777)) {
    *err = e;
    return e.IsNotExist() ? 409 : 405;
  }
  return 201;
}

int Handler::handleCopyMove(http::Response&, http::Request& r, Error* err) {
  const std::string hdr(r.Header("Destination"));
  ParsedURL u;
  if (hdr.empty() || !ParseURL(hdr, &u)) {
    *err = kErrInvalidDestination;
    return 400;
  }
  if (!u.host.empty() && u.host != r.Header("Host")) {
    *err = kErrInvalidDestination;
    return 502;
  }
  std::string src, dst;
  if (int status = stripPrefix(r.path(), &src, err); status != 200) return status;
  if (int status = stripPrefix(u.path, &dst, err); status != 200) return status;
  if (dst.empty()) {
    *err = kErrInvalidDestination;
    return 502;
  }
  if (dst == src) {
    *err = kErrDestinationEqualsSource;
    return 403;
  }
  // A folder copied or moved into itself would nest copies without end (or
  // remove the source first when two names map to one folder).
  if (FileSystem->Contains(src, dst)) {
    *err = kErrDestinationInsideSource;
    return 403;
  }
  ReleaseGuard guard;
  if (r.method() == "COPY") {
    if (int status = confirmLocks(r, "", dst, &guard.release, err)) return status;
    int depth = kInfiniteDepth;
    if (std::string h(r.Header("Depth")); !h.empty()) {
      depth = parseDepth(h);
      if (depth != 0 && depth != kInfiniteDepth) {
        *err = kErrInvalidDepth;
        return 400;
      }
    }
    return copyFiles(*FileSystem, src, dst, r.Header("Overwrite") != "F", depth, 0, err);
  }
  if (int status = confirmLocks(r, src, dst, &guard.release, err)) return status;
  if (std::string h(r.Header("Depth")); !h.empty() && parseDepth(h) != kInfiniteDepth) {
    *err = kErrInvalidDepth;
    return 400;
  }
  return moveFiles(*FileSystem, src, dst, r.Header("Overwrite") == "T", err);
}

int Handler::handleLock(http::Response& w, http::Request& r, Error* err) {
  Duration duration;
  if (Error e = parseTimeout(std::string(r.Header("Timeout")), &duration)) {
    *err = e;
    return 400;
  }
  lockInfo li;
  if (int status = readLockInfo(r, &li, err)) return status;
  const Time now = Clock::now();
  bool created = false;
  std::string token;
  LockDetails ld;
  if (li.empty()) {
    std::vector<ifList> lists;
    if (!parseIfHeader(std::string(r.Header("If")), &lists)) {
      *err = kErrInvalidIfHeader;
      return 400;
    }
    if (lists.size() != 1 || lists[0].conditions.size() != 1 || lists[0].conditions[0].Token.empty()) {
      *err = kErrInvalidLockToken;
      return 400;
    }
    token = lists[0].conditions[0].Token;
    if (Error e = LockSystem->Refresh(now, token, duration, &ld)) {
      *err = e;
      return e.Is(kErrNoSuchLock) ? 412 : 500;
    }
  } else {
    int depth = kInfiniteDepth;
    if (std::string h(r.Header("Depth")); !h.empty()) {
      depth = parseDepth(h);
      if (depth != 0 && depth != kInfiniteDepth) {
        *err = kErrInvalidDepth;
        return 400;
      }
    }
    std::string reqPath;
    if (int status = stripPrefix(r.path(), &reqPath, err); status != 200) return status;
    // The reply names the lock's root as the lock system keeps it (cleaned
    // and absolute), the same text a refresh of this lock answers.
    ld = LockDetails{slashClean(reqPath), duration, li.OwnerInnerXML, depth == 0};
    if (Error e = LockSystem->Create(now, ld, &token)) {
      *err = e;
      return e.Is(kErrLocked) ? 423 : 500;
    }
    FileInfo fi;
    if (FileSystem->Stat(reqPath, &fi)) {
      std::unique_ptr<File> f;
      if (Error e = FileSystem->OpenFile(reqPath, O_RDWR | O_CREAT | O_TRUNC, 0666, &f)) {
        LockSystem->Unlock(now, token);
        *err = e;
        return 500;
      }
      f->Close();
      created = true;
    }
    w.SetHeader("Lock-Token", "<" + token + ">");
  }
  w.SetHeader("Content-Type", "application/xml; charset=utf-8");
  if (created) w.SetStatus(201);
  writeLockInfo(w, token, ld);
  return 0;
}

int Handler::handleUnlock(http::Response&, http::Request& r, Error* err) {
  const std::string t(r.Header("Lock-Token"));
  if (t.size() < 2 || t.front() != '<' || t.back() != '>') {
    *err = kErrInvalidLockToken;
    return 400;
  }
  Error e = LockSystem->Unlock(Clock::now(), t.substr(1, t.size() - 2));
  if (!e) return 204;
  *err = e;
  if (e.Is(kErrForbidden)) return 403;
  if (e.Is(kErrLocked)) return 423;
  if (e.Is(kErrNoSuchLock)) return 409;
  return 500;
}

int Handler::handlePropfind(http::Response& w, http::Request& r, Error* err) {
  std::string reqPath;
  if (int status = stripPrefix(r.path(), &reqPath, err); status != 200) return status;
  FileInfo fi;
  if (int status = statOrFail(reqPath, &fi, err)) return status;
  int depth = kInfiniteDepth;
  if (std::string h(r.Header("Depth")); !h.empty()) {
    depth = parseDepth(h);
    if (depth == kInvalidDepth) {
      *err = kErrInvalidDepth;
      return 400;
    }
  }
  propfind pf;
  if (int status = readPropfind(r, &pf, err)) return status;

  multistatusWriter mw(w);
  const bool topLevel = r.path() == "/" && IsMultiRoot(FileSystem->GetRootDir());
  size_t lastSize = 0;  // bytes of the last response written
  // Writes the response of a resource whose information `rfi` is read
  // already, straight into the answer; `dirHref` ends its href with "/".
  // `href` is the resource's path below the prefix, cleaned.
  // An entry of a listing is written from the plan (the same bytes).
  auto respond = [&](const std::string& name, std::string_view href, const std::string& label, const FileInfo& rfi,
                     bool dirHref, const PropstatPlan* plan = nullptr) -> Error {
    std::string& xml = mw.openResponse();
    const size_t start = xml.size();
    xml += "<D:response><D:href>";
    AppendHref(href, true, &xml);
    AppendHref(label, true, &xml);
    // The root itself keeps its one "/".
    if (dirHref && !(href.size() + label.size() == 1 && (href == "/" || label == "/"))) xml += '/';
    xml += "</D:href>";
    if (Error e = plan ? plan->Append(*FileSystem, name, rfi, r.path(), label, &xml)
                       : appendPropstats(*FileSystem, name, rfi, pf, r.path(), label, &xml)) {
      xml.resize(start);
      return e.IsPathError() ? Error() : e;
    }
    xml += "</D:response>";
    lastSize = xml.size() - start;
    return mw.endResponse();
  };
  // A resource known by its name: opened and looked at first.
  auto respondByName = [&](const std::string& name, const std::string& label, const FileInfo* info) -> Error {
    FileInfo rfi;
    if (Error e = statForProps(*FileSystem, name, &rfi)) return e.IsPathError() ? Error() : e;
    return respond(name, JoinPath(Prefix, name), label, rfi, info ? info->isDir : rfi.isDir);
  };
  bool topDone = false;  // the listing below wrote the requested folder's own response
  WalkFunc walkFn = [&](const std::string& walkName, const FileInfo* info, const Error& walkErr) -> Error {
    if (topDone) {
      topDone = false;
      return {};
    }
    std::string name = walkName, label;
    if (topLevel && name.find('/') == std::string::npos && name.ends_with(')')) {
      size_t l = name.rfind('(');
      if (l != std::string::npos && l != 0) {
        label = name.substr(l);
        name.resize(l);
      }
    }
    if (walkErr) return walkErr.IsPathError() ? Error() : walkErr;
    return respondByName(name, label, info);
  };
  Error walkErr;
  bool listed = false;
  const bool virtualTop = reqPath.empty() && IsMultiRoot(FileSystem->GetRootDir());
  if (depth == 1 && fi.isDir && !virtualTop) {
    // A folder's listing: each entry is looked at once, beside the open folder.
    walkErr = respondByName(reqPath, "", &fi);
    topDone = true;
    // The answer is sized once from the first entry's response: every entry
    // shows the same properties, names aside.
    size_t entries = 0, seen = 0;
    // The entries' hrefs are the folder's joined with each name, cleaned once
    // (a name read from a folder needs no cleaning).
    const std::string hrefDir = JoinCleanPart(JoinPath(Prefix, reqPath.empty() ? reqPath : CleanSlashPath(reqPath)), "");
    std::string href = hrefDir;
    const PropstatPlan plan(*FileSystem, pf);
    PropfindEntryFunc entryFn = [&](const std::string& child, const FileInfo* cfi) -> Error {
      const std::string_view entry = std::string_view(child).substr(child.rfind('/') + 1);
      lastSize = 0;
      Error e = cfi ? respond(child, href.replace(hrefDir.size(), std::string::npos, entry), "", *cfi, cfi->isDir, &plan)
                    : respondByName(child, "", nullptr);
      constexpr size_t kNameRoom = 96;  // bytes allowed for names longer than the first one's
      if (seen++ == 0 && !e) mw.reserve(mw.size() + (entries - 1) * (lastSize + kNameRoom) + 1024);
      return e;
    };
    auto sized = [&](size_t n) { entries = n; };
    if (!walkErr) walkErr = listForProps(*FileSystem, reqPath, entryFn, &listed, sized);
  }
  if (!listed && !walkErr) walkErr = walkFS(*FileSystem, depth, reqPath, fi, walkFn);
  Error closeErr = mw.close();
  if (walkErr) {
    *err = walkErr;
    return 500;
  }
  if (closeErr) {
    *err = closeErr;
    return 500;
  }
  return 0;
}

int Handler::handleProppatch(http::Response& w, http::Request& r, Error* err) {
  std::string reqPath;
  ReleaseGuard guard;
  if (int status = stripAndConfirm(r, &reqPath, &guard.release, err)) return status;
  FileInfo fi;
  if (int status = statOrFail(reqPath, &fi, err)) return status;
  std::vector<Proppatch> patches;
  if (int status = readProppatch(r, &patches, err)) return status;
  std::vector<Propstat> pstats;
  if (Error e = patch(*FileSystem, LockSystem.get(), reqPath, patches, &pstats)) {
    *err = e;
    return 500;
  }
  multistatusWriter mw(w);
  if (Error e = mw.write(makePropstatResponse(r.path(), pstats))) {
    *err = e;
    return 500;
  }
  if (Error e = mw.close()) {
    *err = e;
    return 500;
  }
  return 0;
}

}  // namespace webdav
