// The serving of a file body for GET, HEAD and POST where the server offers
// no file serving of its own (ResponseWriter::ServeFile): one byte range, the
// conditional requests of RFC 7232 and the content type.
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "davserver/webdav/prop.h"
#include "davserver/webdav/webdav.h"

namespace webdav {
namespace {

// Tries each form in turn and accepts one only if it consumes the whole string, so trailing text
// fails. The broken-down time is cleared for each try, since a failed one may leave fields set.
// The fields are read as UTC, and *out is written only on success.
bool ParseHTTPDate(const std::string& s, std::time_t* out) {
  static constexpr const char* kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                           "%a %b %e %H:%M:%S %Y"};
  for (const char* form : kForms) {
    std::tm tm{};
    const char* end = strptime(s.c_str(), form, &tm);
    if (end && *end == '\0') {
      *out = timegm(&tm);
      return true;
    }
  }
  return false;
}

// The entity tags of an If-Match or If-None-Match list.
std::vector<std::string> ETagList(const std::string& s) {
  // Weak tags keep their "W/" so the matchers can tell them apart. Parsing stops at the first
  // malformed item but keeps those before it: "a", W/"b", c yields "a" and W/"b".
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == ',')) ++i;
    if (i >= s.size()) break;
    if (s[i] == '*') {
      out.push_back("*");
      ++i;
      continue;
    }
    size_t start = i;
    if (s.compare(i, 2, "W/") == 0) i += 2;
    if (i >= s.size() || s[i] != '"') break;
    size_t close = s.find('"', i + 1);
    if (close == std::string::npos) break;
    out.push_back(s.substr(start, close + 1 - start));
    i = close + 1;
  }
  return out;
}

std::string_view Opaque(std::string_view tag) { return tag.starts_with("W/") ? tag.substr(2) : tag; }

// A weak tag on either side never matches here, even when the texts are equal; "*" matches
// whatever etag holds, even nothing.
bool StrongMatch(const std::string& list, const std::string& etag) {
  for (const std::string& t : ETagList(list))
    if (t == "*" || (!t.starts_with("W/") && !etag.starts_with("W/") && t == etag)) return true;
  return false;
}

// Compares without the weak mark, so W/"a" matches "a".
bool WeakMatch(const std::string& list, const std::string& etag) {
  for (const std::string& t : ETagList(list))
    if (t == "*" || Opaque(t) == Opaque(etag)) return true;
  return false;
}

// One range of "bytes=a-b", "bytes=a-" or "bytes=-n": 1 when it applies, 0
// when the header is to be ignored (several ranges, a foreign unit, bad
// syntax), -1 when unsatisfiable.
int ParseRange(const std::string& h, int64_t size, int64_t* start, int64_t* len) {
  if (!h.starts_with("bytes=")) return 0;
  std::string spec = h.substr(6);
  if (spec.find(',') != std::string::npos) return 0;
  size_t dash = spec.find('-');
  if (dash == std::string::npos) return 0;
  std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
  auto num = [](const std::string& s, int64_t* v) {
    // At most 18 digits, so n stays below 10^18 and cannot overflow int64_t.
    if (s.empty() || s.size() > 18) return false;
    int64_t n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + (c - '0');
    }
    *v = n;
    return true;
  };
  int64_t x = 0, y = 0;
  if (a.empty()) {
    if (!num(b, &y)) return 0;
    if (y == 0) return -1;
    // A suffix longer than the file means all of it: "bytes=-500" of 200 bytes gives start 0,
    // length 200.
    if (y > size) y = size;
    *start = size - y;
    *len = y;
    return size == 0 ? -1 : 1;
  }
  if (!num(a, &x)) return 0;
  // This also catches an empty file, so size - 1 below is never negative.
  if (x >= size) return -1;
  if (b.empty()) {
    y = size - 1;
  } else {
    if (!num(b, &y) || y < x) return 0;
    // Both ends are inclusive: "bytes=900-5000" of 1000 bytes ends at 999, a length of 100.
    if (y >= size) y = size - 1;
  }
  *start = x;
  *len = y - x + 1;
  return 1;
}

}  // namespace

// The caller must have put the ETag into w's headers already, as the conditions are tested against
// it. Conditions come first, then the range, then headers and body; f is left open.
void ServeContent(ResponseWriter& w, const Request& r, const std::string& name, Time modTime, File& f, int64_t size) {
  Headers& h = w.Header();
  std::string ctype;
  if (Error e = ContentTypeOf(f, name, &ctype)) {
    h.Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(500);
    w.Write("Internal Server Error");
    return;
  }
  // HTTP dates carry whole seconds; with the fraction dropped, a client's echoed Last-Modified
  // compares equal.
  const std::time_t mod = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(modTime));
  // A time at or before the epoch counts as unknown: no Last-Modified is sent and date conditions
  // are skipped.
  const bool hasMod = modTime.time_since_epoch().count() > 0;
  if (hasMod) h.Set("Last-Modified", HTTPDate(modTime));
  const std::string etag = h.Get("ETag");
  const bool getOrHead = r.method == "GET" || r.method == "HEAD";
  std::time_t t = 0;

  auto done = [&](int status) {
    h.Del("Content-Type");
    h.Del("Content-Length");
    w.WriteHeader(status);
  };
  // A present If-Match rules out If-Unmodified-Since, as If-None-Match does If-Modified-Since
  // below.
  if (std::string im = r.header.Get("If-Match"); !im.empty()) {
    if (!StrongMatch(im, etag)) return done(412);
  } else if (std::string ius = r.header.Get("If-Unmodified-Since"); !ius.empty() && hasMod && ParseHTTPDate(ius, &t)) {
    if (mod > t) return done(412);
  }
  if (std::string inm = r.header.Get("If-None-Match"); !inm.empty()) {
    if (WeakMatch(inm, etag)) return done(getOrHead ? 304 : 412);
  } else if (std::string ims = r.header.Get("If-Modified-Since");
             getOrHead && !ims.empty() && hasMod && ParseHTTPDate(ims, &t)) {
    if (mod <= t) return done(304);
  }

  int64_t start = 0, len = size;
  int status = 200;
  std::string range = r.header.Get("Range");
  if (!range.empty() && getOrHead) {
    // The range survives only if the client's copy is surely the current one: a strong tag match
    // or the exact same second. Otherwise the whole file goes out with 200.
    if (std::string ir = r.header.Get("If-Range"); !ir.empty()) {
      bool keep = false;
      if (ir.starts_with("\"") || ir.starts_with("W/")) {
        keep = !ir.starts_with("W/") && ir == etag;
      } else if (hasMod && ParseHTTPDate(ir, &t)) {
        keep = mod == t;
      }
      if (!keep) range.clear();
    }
  }
  if (!range.empty() && getOrHead) {
    int pr = ParseRange(range, size, &start, &len);
    if (pr < 0) {
      h.Set("Content-Range", fmt::format("bytes */{}", size));
      h.Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(416);
      w.Write("Requested Range Not Satisfiable");
      return;
    }
    if (pr > 0) {
      status = 206;
      h.Set("Content-Range", fmt::format("bytes {}-{}/{}", start, start + len - 1, size));
    } else {
      start = 0;
      len = size;
    }
  }
  h.Set("Accept-Ranges", "bytes");
  h.Set("Content-Type", ctype);
  h.Set("Content-Length", std::to_string(len));
  w.WriteHeader(status);
  if (r.method == "HEAD") return;
  // The status and length are already out, so a failure from here on can only cut the body short.
  if (Error e = f.Seek(start, SEEK_SET, nullptr)) return;
  std::vector<char> buf(256 * 1024);
  while (len > 0) {
    Error err;
    // The read is capped at what remains of the range: 300000 bytes take at least two reads,
    // 262144 and 37856 when both are filled.
    long n = f.Read(buf.data(), static_cast<size_t>(std::min<int64_t>(len, static_cast<int64_t>(buf.size()))), &err);
    if (n <= 0) return;
    if (!w.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) return;
    len -= n;
  }
}

}  // namespace webdav
