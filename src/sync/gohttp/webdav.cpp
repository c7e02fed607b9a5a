/*
 * Turns file and folder operations on a WebDAV server into HTTP requests and the server's XML into
 * entries. DavRequest sets what the requests share, and Propfind sends the query behind Stat and
 * ReadDir. Its answer goes through expat, whose handlers fill one ParseState: a propstat collects
 * values, a good one is merged into the response, and the response is stored when it closes.
 * WriteStream builds on MkdirAll, which builds on Stat, so one upload may take several round
 * trips.
 */
#include "sync/gohttp/webdav.h"

#include <time.h>

#include <chrono>
#include <cstring>

#include <expat.h>

#include "base/core/json.h"
#include "base/core/text.h"
#include "base/outbound/http_client.h"

namespace gohttp {
namespace {

using namespace std::chrono_literals;

constexpr auto kMetaTimeout = 60s;        // PROPFIND, MKCOL, DELETE
constexpr auto kPutTimeout = 24h;         // one file; a stalled one ends by the speed rule
constexpr int64_t kMinSpeedBytes = 1;     // bytes per second below which ...
constexpr auto kMinSpeedTime = 120s;      // ... for this long a put ends
constexpr int64_t kMaxListing = 64 << 20;  // bytes of one multistatus answer

// Names the same three properties that OnStart and OnEnd read; a further one has to be added in
// both places.
constexpr std::string_view kPropfindBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:resourcetype/><D:getcontentlength/>"
    "<D:getlastmodified/></D:prop></D:propfind>";

// "/a/b/" and "a/b" alike become "a/b".
std::string Trim(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(base::TrimTrailingSlashes(path));
}

// The path part of an href, which may be a whole URL.
std::string HrefPath(std::string_view href) {
  if (size_t scheme = href.find("://"); scheme != std::string_view::npos) {
    size_t slash = href.find('/', scheme + 3);
    href = slash == std::string_view::npos ? std::string_view("/") : href.substr(slash);
  }
  return base::PercentDecode(href, false);
}

// Lives for one parse. `prop` is reset at each propstat and `current` at each response, so no
// value carries over from one file to the next.
struct ParseState {
  std::vector<DavResponse> out;
  std::string text;          // character data of the current element
  DavResponse current;
  DavEntry prop;             // the propstat being read
  bool propOk = false;
  bool havePropOk = false;
  XML_Parser parser = nullptr;
  size_t depth = 0;          // elements open
  bool tooDeep = false;
};

void XMLCALL OnStart(void* user, const XML_Char* name, const XML_Char**) {
  auto* s = static_cast<ParseState*>(user);
  if (++s->depth > nv::base::kJsonMaxDepth) {  // the bound of every parsed text
    s->tooDeep = true;
    XML_StopParser(s->parser, XML_FALSE);
    return;
  }
  s->text.clear();
  std::string_view n = name;
  if (n == "DAV: response") {
    s->current = {};
    s->havePropOk = false;
  } else if (n == "DAV: propstat") {
    s->prop = {};
    s->propOk = false;
  } else if (n == "DAV: collection") {
    s->prop.isDir = true;
  }
}

void XMLCALL OnEnd(void* user, const XML_Char* name) {
  auto* s = static_cast<ParseState*>(user);
  --s->depth;
  std::string_view n = name;
  if (n == "DAV: href") {
    s->current.hrefPath = HrefPath(s->text);
  } else if (n == "DAV: getcontentlength") {
    s->prop.size = std::strtoll(s->text.c_str(), nullptr, 10);
  } else if (n == "DAV: getlastmodified") {
    s->prop.modTime = base::ParseHttpDateLead(s->text).value_or(0);
  } else if (n == "DAV: status") {
    // The blank before the number ties the match to the code: "HTTP/1.1 200 OK" passes, "HTTP/1.1
    // 404 Not Found" does not.
    s->propOk = s->text.find(" 200") != std::string::npos;
  } else if (n == "DAV: propstat") {
    // Properties the server lacks come in a propstat of their own with status 404, whose values
    // are dropped here. Deciding at the closing tag makes the order of prop and status irrelevant.
    // A zero does not replace a value from an earlier propstat.
    if (s->propOk) {
      s->current.entry.isDir = s->current.entry.isDir || s->prop.isDir;
      if (s->prop.size) s->current.entry.size = s->prop.size;
      if (s->prop.modTime) s->current.entry.modTime = s->prop.modTime;
      s->havePropOk = true;
    }
  } else if (n == "DAV: response") {
    if (s->havePropOk) {
      // "/dav/docs/a.txt" becomes "dav/docs/a.txt", its last slash is at 8 and the name is
      // "a.txt". Trimming first gives the folder "/dav/docs/" the name "docs" and not an empty
      // one.
      std::string p = Trim(s->current.hrefPath);
      size_t slash = p.rfind('/');
      s->current.entry.name = slash == std::string::npos ? p : p.substr(slash + 1);
      s->out.push_back(std::move(s->current));
    }
  }
  s->text.clear();
}

void XMLCALL OnText(void* user, const XML_Char* data, int len) {
  auto* s = static_cast<ParseState*>(user);
  // expat may hand over one text in pieces, hence the append. The shift binds before the
  // comparison, so the bound is 65,536; the text may pass it by one piece, and later pieces are
  // dropped without an error.
  if (s->text.size() < 64 << 10) s->text.append(data, static_cast<size_t>(len));
}

base::Status StatusError(std::string_view what, const base::HttpResponse& res) {
  if (!res.ok()) return base::Status::Fail(std::string(what) + ": " + res.error.text);
  return base::Status::Fail(std::string(what) + ": " + std::to_string(res.status));
}

}  // namespace

base::Result<std::vector<DavResponse>> ParseMultistatus(std::string_view body) {
  ParseState state;
  // With the blank as separator expat reports a name as namespace, blank, local name, so "DAV:
  // href" matches whatever prefix the server chose.
  XML_Parser p = XML_ParserCreateNS(nullptr, ' ');
  state.parser = p;
  XML_SetUserData(p, &state);
  XML_SetElementHandler(p, OnStart, OnEnd);
  XML_SetCharacterDataHandler(p, OnText);
  const bool ok = XML_Parse(p, body.data(), static_cast<int>(body.size()), 1) == XML_STATUS_OK;
  std::string err = ok ? "" : state.tooDeep ? "nested too deeply" : XML_ErrorString(XML_GetErrorCode(p));
  XML_ParserFree(p);
  if (!ok) return base::Status::Fail("multistatus: " + err);
  return std::move(state.out);
}

WebdavClient::WebdavClient(std::string root, std::string username, std::string password)
    : root_(std::move(root)), username_(std::move(username)), password_(std::move(password)) {
  if (root_.empty() || root_.back() != '/') root_ += '/';
}

// The root is used as it stands and must already be encoded; only the path is encoded here. Trim
// removes the path's trailing slash too, so callers that need one add it back.
std::string WebdavClient::Url(std::string_view path) const { return root_ + base::PercentEncodePath(Trim(path)); }

namespace {

base::HttpRequest DavRequest(const WebdavClient& c, std::string method, std::string url, const std::string& user,
                             const std::string& password) {
  base::HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.username = user;
  r.password = password;
  r.any_auth = true;
  r.verify_peer = false;
  r.timeout = kMetaTimeout;
  r.bulk = true;  // sync steps count against the transfers' budget, never the control calls'
  (void)c;
  return r;
}

}  // namespace

static base::Result<std::vector<DavResponse>> Propfind(const WebdavClient& c, std::string_view path, int depth,
                                                const std::string& user, const std::string& password) {
  std::string url = c.Url(path);
  // A listing addresses the folder with its closing slash. The root's URL ends in one already and
  // gets no second.
  if (depth == 1 && url.back() != '/') url += '/';
  base::HttpRequest r = DavRequest(c, "PROPFIND", url, user, password);
  r.headers = {{"Depth", std::to_string(depth)}};
  r.content_type = "application/xml; charset=utf-8";
  r.body = std::string(kPropfindBody);
  r.max_body = kMaxListing;
  base::HttpResponse res = base::Fetch(r);
  if (!res.ok() || res.status != 207) return StatusError("propfind " + url, res);
  return ParseMultistatus(res.body);
}

base::Result<DavEntry> WebdavClient::Stat(std::string_view path) const {
  auto all = Propfind(*this, path, 0, username_, password_);
  if (!all.ok()) return all.status();
  // ParseMultistatus leaves out a response without a 200 propstat, so a good parse can still give
  // no entry, and front() needs one.
  if (all->empty()) return base::Status::Fail("propfind " + Url(path) + ": no entry");
  return std::move(all->front().entry);
}

base::Result<std::vector<DavEntry>> WebdavClient::ReadDir(std::string_view path) const {
  auto all = Propfind(*this, path, 1, username_, password_);
  if (!all.ok()) return all.status();
  // The folder's own response carries the request's path; the server may
  // spell it with or without the root's prefix, so compare by suffix.
  const std::string self = Trim(HrefPath(Url(path)));
  std::vector<DavEntry> out;
  for (auto& r : *all) {
    // Both sides are decoded and trimmed, so "/dav/docs/" and "/dav/docs" count as equal and the
    // folder is not listed in itself.
    if (Trim(r.hrefPath) == self) continue;
    out.push_back(std::move(r.entry));
  }
  return out;
}

base::Status WebdavClient::RemoveAll(std::string_view path) const {
  base::HttpResponse res = base::Fetch(DavRequest(*this, "DELETE", Url(path), username_, password_));
  // 404 counts as success, since the target is absent either way and a repeated call succeeds too.
  // A 207, with which a server reports members it could not delete, is a failure.
  if (res.ok() && (res.status == 200 || res.status == 204 || res.status == 404)) return {};
  return StatusError("delete " + Url(path), res);
}

base::Status WebdavClient::MkdirAll(std::string_view path) const {
  const std::string p = Trim(path);
  if (p.empty()) return {};
  auto st = Stat(p);
  if (st.ok()) return st->isDir ? base::Status{} : base::Status::Fail("mkcol " + Url(p) + ": not a folder");
  // With only "a" present, "a/b/c" runs like this: MKCOL gets 409, the nested call creates "a/b",
  // and the second round creates "a/b/c". Each nested call is one segment shorter, so the
  // recursion ends; a second 409 is returned as an error.
  for (int round = 0; round < 2; ++round) {
    base::HttpResponse res = base::Fetch(DavRequest(*this, "MKCOL", Url(p) + "/", username_, password_));
    if (res.ok() && (res.status == 201 || res.status == 200)) return {};
    // Another worker may have made the folder since the Stat above. If no folder is found there,
    // the 405 is reported below.
    if (res.ok() && res.status == 405) {  // something is there already
      auto again = Stat(p);
      if (again.ok() && again->isDir) return {};
    }
    if (round == 0 && res.ok() && res.status == 409) {  // a parent is missing
      size_t slash = p.rfind('/');
      if (slash == std::string::npos) return StatusError("mkcol " + Url(p), res);
      if (base::Status up = MkdirAll(p.substr(0, slash)); !up.ok()) return up;
      continue;
    }
    return StatusError("mkcol " + Url(p), res);
  }
  return base::Status::Fail("mkcol " + Url(p) + ": failed");
}

base::Status WebdavClient::WriteStream(std::string_view path, const std::string& localFile) const {
  const std::string p = Trim(path);
  // PUT creates no parent folders, so they are made first; a path without a slash lies directly in
  // the root and needs none.
  if (size_t slash = p.rfind('/'); slash != std::string::npos) {
    if (base::Status st = MkdirAll(p.substr(0, slash)); !st.ok()) return st;
  }
  base::HttpRequest r = DavRequest(*this, "PUT", Url(p), username_, password_);
  r.upload_file = localFile;
  r.content_type = "application/octet-stream";
  r.timeout = kPutTimeout;
  r.low_speed_bytes = kMinSpeedBytes;
  r.low_speed_time = kMinSpeedTime;
  r.max_body = 1 << 20;
  base::HttpResponse res = base::Fetch(r);
  if (res.ok() && (res.status == 200 || res.status == 201 || res.status == 204)) return {};
  return StatusError("put " + Url(p), res);
}

}  // namespace gohttp
