/*
 * Answers a request with a file, a descriptor or bytes in memory, including conditional and range
 * requests, and works out content types, entity tags and download names. ServeFile opens a path
 * and goes through ServeFd to ServeFdAs; that one, ServeContent, ServeBytes and ServeShared all
 * end in Serve. Serve settles tag and date first, then the preconditions, then type and ranges,
 * and builds the body source last, so a 304 or 412 reads no content. The table of types is built
 * once and shared, while the last formatted date is kept per thread.
 */
#include "base/http/file_serve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "base/core/random.h"
#include "base/core/text.h"
#include "base/core/text_map.h"
#include "base/http/cookie.h"
#include "base/io/file_util.h"

namespace nv::base::http {

namespace {

// Holds a length, not the inclusive last byte of the header: "bytes=2-5" becomes {2, 4}.
struct Range {
  uint64_t start, length;
};

bool ParseNumber(std::string_view s, uint64_t* out) {
  // 19 digits reach at most 10^19 - 1, which fits in 64 bits, so the loop cannot overflow. A 20th
  // digit could.
  if (s.empty() || s.size() > 19) return false;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = n;
  return true;
}

// kNone means there was no Range header and the whole content goes out. kInvalid is a header that
// cannot be read; kUnsatisfiable is a readable one whose parts all miss the content.
enum class RangeResult { kNone, kOk, kInvalid, kUnsatisfiable };

// Appends each part of the header to out, cut to the content. With size 100,
// "bytes=0-9,-20,90-200" gives {0, 10}, {80, 20} and {90, 10}. One malformed part rejects the
// whole header, while a part that starts past the end is only dropped.
RangeResult ParseRanges(std::string_view header, uint64_t size, std::vector<Range>* out) {
  header = TrimBlanks(header);
  if (header.empty()) return RangeResult::kNone;
  if (header.substr(0, 6) != "bytes=") return RangeResult::kInvalid;
  header.remove_prefix(6);
  bool no_overlap = false;
  // The second condition lets a bare "bytes=" enter the loop, and gives one more turn when the
  // last part was dropped and nothing is collected. Both then find an empty spec and leave by the
  // break.
  while (!header.empty() || out->empty()) {
    size_t comma = header.find(',');
    std::string_view spec = TrimBlanks(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    if (spec.empty()) {
      if (header.empty()) break;
      continue;
    }
    size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return RangeResult::kInvalid;
    std::string_view a = TrimBlanks(spec.substr(0, dash)), b = TrimBlanks(spec.substr(dash + 1));
    uint64_t start = 0, end = 0;
    if (a.empty()) {
      // "-N": the last N bytes.
      if (!ParseNumber(b, &end)) return RangeResult::kInvalid;
      if (end == 0) {
        no_overlap = true;
        continue;
      }
      // A suffix longer than the content means all of it: "-500" of 100 bytes gives {0, 100}.
      if (end > size) end = size;
      out->push_back({size - end, end});
      continue;
    }
    if (!ParseNumber(a, &start)) return RangeResult::kInvalid;
    if (start >= size) {
      no_overlap = true;
      continue;
    }
    if (b.empty()) {
      end = size - 1;
    } else {
      // The order is checked before the end is cut, so "9-5" is malformed whatever the size. As
      // start is already below size, the length is at least 1.
      if (!ParseNumber(b, &end) || start > end) return RangeResult::kInvalid;
      if (end >= size) end = size - 1;
    }
    out->push_back({start, end - start + 1});
  }
  if (out->empty()) return no_overlap ? RangeResult::kUnsatisfiable : RangeResult::kInvalid;
  return RangeResult::kOk;
}

// Entity tags in a list such as `"a", W/"b"`; "*" matches any.
bool EtagListMatches(std::string_view list, std::string_view etag, bool weak) {
  // An answer without a tag matches nothing, not even "*".
  if (etag.empty()) return false;
  auto strip = [](std::string_view t) {
    if (t.substr(0, 2) == "W/") t.remove_prefix(2);
    return t;
  };
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view t = TrimBlanks(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (t == "*") return true;
    // The weak comparison ignores the W/ mark on either side; the strong one fails if either tag
    // has it. So W/"a" and "a" match weakly but not strongly.
    if (weak) {
      if (strip(t) == strip(etag)) return true;
    } else if (t.substr(0, 2) != "W/" && etag.substr(0, 2) != "W/" && t == etag) {
      return true;
    }
  }
  return false;
}

// The outcome of a precondition; kNone also stands for a date that could not be compared, which
// lets the request go on.
enum class Cond { kNone, kTrue, kFalse };

// Drops the headers that describe a body, since a 304 has none. Last-Modified goes too when there
// is an ETag, which is then enough to identify the version. Must run after Serve has set both
// headers.
void WriteNotModified(Response& res) {
  res.EraseHeader("Content-Type");
  res.EraseHeader("Content-Length");
  if (!res.Header("ETag").empty()) res.EraseHeader("Last-Modified");
  res.Send(304, {});
}

}  // namespace

namespace {

// The table by extension: the built-in entries win over the system's
// /etc/mime.types, so the common types never depend on what the machine has
// installed. Text types carry "; charset=utf-8".
using TypeTable = TextMap<std::string>;

// emplace leaves an existing key alone, which is what makes the built-in entries win; among the
// system's lines the first one for an extension wins. If the system's file cannot be opened the
// loop never runs and the built-in types remain.
TypeTable LoadTypes() {
  TypeTable t = {
      {"7z", "application/x-7z-compressed"},
      {"avi", "video/x-msvideo"},
      {"avif", "image/avif"},
      {"bmp", "image/bmp"},
      {"css", "text/css; charset=utf-8"},
      {"csv", "text/csv; charset=utf-8"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"eot", "application/vnd.ms-fontobject"},
      {"flac", "audio/flac"},
      {"gif", "image/gif"},
      {"gz", "application/gzip"},
      {"htm", "text/html; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"ico", "image/vnd.microsoft.icon"},
      {"jpeg", "image/jpeg"},
      {"jpg", "image/jpeg"},
      {"js", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"md", "text/markdown; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"mkv", "video/x-matroska"},
      {"mov", "video/quicktime"},
      {"mp3", "audio/mpeg"},
      {"mp4", "video/mp4"},
      {"ogg", "audio/ogg"},
      {"pdf", "application/pdf"},
      {"png", "image/png"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"rar", "application/vnd.rar"},
      {"svg", "image/svg+xml"},
      {"tar", "application/x-tar"},
      {"ttf", "font/ttf"},
      {"txt", "text/plain; charset=utf-8"},
      {"wasm", "application/wasm"},
      {"wav", "audio/wav"},
      {"webm", "video/webm"},
      {"webp", "image/webp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"xml", "text/xml; charset=utf-8"},
      {"zip", "application/zip"},
  };
  std::ifstream in("/etc/mime.types");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string type, ext;
    if (!(fields >> type)) continue;
    if (type.starts_with("text/") && type.find("charset") == std::string::npos) type += "; charset=utf-8";
    while (fields >> ext) t.emplace(AsciiLower(ext), type);
  }
  return t;
}

bool IsWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }
// Binary data bytes of the MIME Sniffing standard.
bool IsBinary(unsigned char c) { return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F); }

// An HTML tag pattern (case-insensitive), ended by a blank or ">".
bool HtmlSig(std::string_view data, std::string_view sig) {
  size_t i = 0;
  while (i < data.size() && IsWS(static_cast<unsigned char>(data[i]))) ++i;
  data.remove_prefix(i);
  // One byte more than the pattern is needed, for the end mark checked below.
  if (data.size() < sig.size() + 1) return false;
  for (size_t k = 0; k < sig.size(); ++k) {
    unsigned char want = static_cast<unsigned char>(sig[k]), have = static_cast<unsigned char>(data[k]);
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48), so patterns must be written in capitals.
    // It is done only where the pattern has a letter; signs and digits are compared as they are.
    if (std::isalpha(want)) have &= 0xDF;
    if (want != have) return false;
  }
  // The end mark keeps "<B" from matching "<BODY>": the byte after the pattern is "O", neither a
  // blank nor ">".
  unsigned char end = static_cast<unsigned char>(data[sig.size()]);
  return end == ' ' || end == '>';
}

// One signature: a data byte is ANDed with its mask byte and must equal the pattern byte. Both
// views must have the same length, and pat must be zero wherever mask is zero, or the entry can
// never match.
struct Masked {
  std::string_view mask, pat;
  bool skipWS;
  const char* type;
};

bool MaskMatch(std::string_view data, const Masked& m) {
  if (m.skipWS) {
    size_t i = 0;
    while (i < data.size() && IsWS(static_cast<unsigned char>(data[i]))) ++i;
    data.remove_prefix(i);
  }
  if (data.size() < m.pat.size()) return false;
  for (size_t i = 0; i < m.pat.size(); ++i)
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(m.mask[i])) !=
        static_cast<unsigned char>(m.pat[i]))
      return false;
  return true;
}

// Looks for a brand starting with "mp4" in the leading "ftyp" box, whose big-endian size is in the
// first four bytes. With a box of 24 bytes, the brands at 8, 16 and 20 are tried. The whole box
// must lie within the data given, which also keeps substr in range.
bool IsMP4(std::string_view d) {
  if (d.size() < 12) return false;
  uint32_t boxSize = (uint32_t(uint8_t(d[0])) << 24) | (uint32_t(uint8_t(d[1])) << 16) |
                     (uint32_t(uint8_t(d[2])) << 8) | uint32_t(uint8_t(d[3]));
  if (d.size() < boxSize || boxSize % 4 != 0 || d.substr(4, 4) != "ftyp") return false;
  for (uint32_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the minor version
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

// The extension with its dot, taken from the last path element only: "a.tar.gz" gives ".gz",
// "dir.d/file" gives nothing, and ".profile" is all extension.
std::string_view ExtensionOf(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : last.substr(dot);
}

namespace {
// The type of ContentTypeByExtension, held by the table: "" when unknown.
std::string_view TypeByExtension(std::string_view name) {
  std::string_view ext = ExtensionOf(name);
  // Covers a name without a dot and one that ends in a dot.
  if (ext.size() < 2) return {};
  // Filled by the first look-up, which C++ makes thread-safe, and never changed afterwards. That
  // is why a view into it can be returned and kept by Serve.
  static const TypeTable types = LoadTypes();
  auto it = types.find(AsciiLower(ext.substr(1)));  // short: lowered in the string's own room
  return it == types.end() ? std::string_view() : std::string_view(it->second);
}
}  // namespace

std::string ContentTypeByExtension(std::string_view name) { return std::string(TypeByExtension(name)); }

// Guesses the type from the first bytes; the first match wins. HTML tags are tried before the
// fixed signatures, then MP4, and last a single binary byte decides between octet-stream and plain
// text. Empty data therefore counts as UTF-8 text.
std::string DetectContentType(std::string_view data) {
  using namespace std::string_view_literals;
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  static constexpr std::string_view kHtml[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
      "<TABLE",         "<A",    "<STYLE", "<TITLE", "<B",     "<BODY", "<BR", "<P", "<!--"};
  for (std::string_view sig : kHtml)
    if (HtmlSig(data, sig)) return "text/html; charset=utf-8";
  // The sv suffix matters: it keeps the zero bytes inside the literals, where a plain C string
  // would end. In the RIFF and FORM entries the zero mask bytes skip the length at offsets 4 to 7,
  // and the format name from offset 8 tells them apart.
  static const Masked kMasked[] = {
      {"\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true, "text/xml; charset=utf-8"},
      {"\xFF\xFF\xFF\xFF\xFF"sv, "%PDF-"sv, false, "application/pdf"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "%!PS-Adobe-"sv, false, "application/postscript"},
      {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
      {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, false, "text/plain; charset=utf-16le"},
      {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, false, "text/plain; charset=utf-8"},
      {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x01\x00"sv, false, "image/x-icon"},
      {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x02\x00"sv, false, "image/x-icon"},
      {"\xFF\xFF"sv, "BM"sv, false, "image/bmp"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF87a"sv, false, "image/gif"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF89a"sv, false, "image/gif"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv, false, "image/webp"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "\x89PNG\x0D\x0A\x1A\x0A"sv, false, "image/png"},
      {"\xFF\xFF\xFF"sv, "\xFF\xD8\xFF"sv, false, "image/jpeg"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00""AIFF"sv, false, "audio/aiff"},
      {"\xFF\xFF\xFF"sv, "ID3"sv, false, "audio/mpeg"},
      {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, false, "application/ogg"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, false, "audio/midi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00""AVI "sv, false, "video/avi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, false, "audio/wave"},
      {"\xFF\xFF\xFF\xFF"sv, "\x1A\x45\xDF\xA3"sv, false, "video/webm"},
      {"\xFF\xFF\xFF\xFF"sv, "wOFF"sv, false, "font/woff"},
      {"\xFF\xFF\xFF\xFF"sv, "wOF2"sv, false, "font/woff2"},
      {"\xFF\xFF\xFF"sv, "\x1F\x8B\x08"sv, false, "application/x-gzip"},
      {"\xFF\xFF\xFF\xFF"sv, "PK\x03\x04"sv, false, "application/zip"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x00"sv, false, "application/x-rar-compressed"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x01\x00"sv, false, "application/x-rar-compressed"},
      {"\xFF\xFF\xFF\xFF"sv, "\x00\x61\x73\x6D"sv, false, "application/wasm"},
  };
  for (const Masked& m : kMasked)
    if (MaskMatch(data, m)) return m.type;
  if (IsMP4(data)) return "video/mp4";
  for (char c : data)
    if (IsBinary(static_cast<unsigned char>(c))) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

// Appends both numbers in hexadecimal with nothing between them: time 255 and size 16 give "ff10",
// quotes included. A negative time keeps its minus sign, which the buffer has room for.
void AppendFileETag(std::string& out, int64_t mod_time_ns, uint64_t size) {
  char b[2 + 2 * 17 + 1];  // quotes and two 64-bit values in hexadecimal, a sign each
  char* at = b;
  *at++ = '"';
  at = std::to_chars(at, b + sizeof b, mod_time_ns, 16).ptr;
  at = std::to_chars(at, b + sizeof b, size, 16).ptr;
  *at++ = '"';
  out.append(b, at);
}

std::string FileETag(int64_t mod_time_ns, uint64_t size) {
  std::string out;
  AppendFileETag(out, mod_time_ns, size);
  return out;
}

// Formats a date only when the second differs from this thread's previous call, which helps when
// the same file is served repeatedly. The reference points at the thread's one text, so it must be
// used or copied before the next call on that thread.
const std::string& KeptHttpDate(int64_t unix_seconds) {
  thread_local int64_t last = INT64_MIN;
  thread_local std::string text;
  if (unix_seconds != last) {
    text = FormatHttpDate(unix_seconds);
    last = unix_seconds;
  }
  return text;
}

namespace {

// The tag of content without a file's nanoseconds: "<seconds hex>-<size hex>",
// quoted (a time before 1970 as its 64-bit two's complement, as before),
// written into `b`.
constexpr size_t kSecondsETagMax = 2 + 2 * 16 + 1;
// The result is a view into b, so the caller's array must outlive it. Time 1000 and size 255 give
// "3e8-ff", quotes included.
std::string_view SecondsETag(int64_t mod_time, uint64_t size, char (&b)[kSecondsETagMax]) {
  // Each number within its own 16 places, so the marks always fit.
  char* at = b;
  *at++ = '"';
  at = std::to_chars(at, at + 16, static_cast<uint64_t>(mod_time), 16).ptr;
  *at++ = '-';
  at = std::to_chars(at, at + 16, size, 16).ptr;
  *at++ = '"';
  return std::string_view(b, static_cast<size_t>(at - b));
}

// The answer for content read through `read_at`, or held in `data`.
void Serve(Request& req, Response& res, std::string_view name, int64_t mod_time, uint64_t size, ReadAtFn read_at,
           std::function<void()> release, std::optional<std::string_view> data, const ServeOptions& options,
           std::shared_ptr<const std::string> shared = nullptr, int fd = -1) {
  // The descriptor goes with the answer's source, or now when none is made.
  struct Release {
    std::function<void()> fn;
    ~Release() {
      if (fn) fn();
    }
  } guard{std::move(release)};
  std::function<void(uint64_t, uint64_t)> add;
  char etag_text[kSecondsETagMax];
  std::string_view etag = options.etag;
  // An empty option asks for the tag of seconds and size, "-" asks for no tag, and anything else
  // is used as it stands. etag_text is declared outside this block because the view is still
  // needed by the preconditions below.
  if (etag.empty()) {
    etag = SecondsETag(mod_time, size, etag_text);
  } else if (etag == "-") {
    etag = {};
  }
  if (!etag.empty()) res.SetHeader("ETag", etag);
  // A time of zero or less counts as unknown: no Last-Modified is sent and the date conditions
  // below have no effect.
  if (mod_time > 0) res.SetHeader("Last-Modified", KeptHttpDate(mod_time));

  // Preconditions in the order of RFC 7232 section 6.
  bool get_or_head = req.method() == "GET" || req.method() == "HEAD";
  // Empty when the header is no valid date or the content's time is unknown; such a condition is
  // then ignored. Equal times count as not modified.
  auto modified_after = [&](std::string_view h) {
    auto t = ParseHttpDate(h);
    return t && mod_time > 0 ? std::optional<bool>(mod_time > *t) : std::nullopt;
  };
  Cond c = Cond::kNone;
  // If-Match needs a strong match, and If-Unmodified-Since is looked at only when it is absent.
  if (auto im = req.Header("If-Match"); !im.empty()) {
    c = EtagListMatches(im, etag, false) ? Cond::kTrue : Cond::kFalse;
  } else if (auto ius = req.Header("If-Unmodified-Since"); !ius.empty()) {
    if (auto m = modified_after(ius)) c = *m ? Cond::kFalse : Cond::kTrue;
  }
  if (c == Cond::kFalse) {
    res.Send(412, {});
    return;
  }
  Cond nm = Cond::kNone;
  // When If-None-Match is present, If-Modified-Since is not looked at, even if no tag matches. A
  // match means 304 for GET and HEAD, but 412 for other methods, which must not act on a version
  // the client already knows.
  if (auto inm = req.Header("If-None-Match"); !inm.empty()) {
    nm = EtagListMatches(inm, etag, true) ? Cond::kFalse : Cond::kTrue;
    if (nm == Cond::kFalse) {
      if (get_or_head)
        WriteNotModified(res);
      else
        res.Send(412, {});
      return;
    }
  } else if (auto ims = req.Header("If-Modified-Since"); !ims.empty() && get_or_head) {
    if (auto m = modified_after(ims); m && !*m) {
      WriteNotModified(res);
      return;
    }
  }
  std::string_view range_header = get_or_head ? req.Header("Range") : std::string_view{};
  // A part is useful only if it belongs to the version the client already holds. If the tag does
  // not match strongly, or the date is not exactly the content's time, the Range header is dropped
  // and the whole content is sent.
  if (auto ir = req.Header("If-Range"); !range_header.empty() && !ir.empty()) {
    bool keep;
    if (!ir.empty() && (ir.front() == '"' || ir.substr(0, 2) == "W/")) {
      keep = EtagListMatches(ir, etag, false);
    } else {
      auto t = ParseHttpDate(ir);
      keep = t && mod_time > 0 && mod_time == *t;
    }
    if (!keep) range_header = {};
  }

  // The type is a view while it can be: of the options, of the table by
  // extension; a type already set or sniffed is copied (setting headers
  // below may move what the response holds).
  std::string type_kept;
  std::string_view type = options.content_type;
  // The order is the option, a type already on the response, the extension, then the content. The
  // copy in type_kept gives the view storage that later SetHeader calls cannot move.
  if (type.empty()) type = type_kept = std::string(res.Header("Content-Type"));
  if (type.empty()) type = TypeByExtension(name);
  if (type.empty()) {
    char head[512];
    size_t want = static_cast<size_t>(std::min<uint64_t>(size, sizeof head));
    int64_t got = 0;
    if (data)
      got = static_cast<int64_t>(data->copy(head, want));
    else if (size > 0)
      got = read_at(0, head, want);
    // A failed read gives a negative count, which is treated as an empty sample, so the type
    // becomes plain text instead of the request failing here.
    type = type_kept = DetectContentType(std::string_view(head, got > 0 ? static_cast<size_t>(got) : 0));
  }
  res.SetHeader("Accept-Ranges", "bytes");

  std::vector<Range> ranges;
  switch (ParseRanges(range_header, size, &ranges)) {
    case RangeResult::kNone:
      break;
    case RangeResult::kInvalid:
    case RangeResult::kUnsatisfiable:
      // Tells the client the real size, so that it can ask again with a range that fits.
      res.SetHeader("Content-Range", "bytes */" + std::to_string(size));
      res.Send(416, "invalid range: failed to overlap", "text/plain; charset=utf-8");
      return;
    case RangeResult::kOk: {
      uint64_t sum = 0;
      // With size 100, "0-99,0-99" adds up to 200; the list is cleared and the answer becomes a
      // plain 200.
      for (const Range& r : ranges) sum += r.length;
      // Ranges that ask for more than the whole file get the whole file.
      if (sum > size) ranges.clear();
      break;
    }
  }

  auto source = std::make_shared<BodySource>();
  source->piece = options.buffer_size;
  if (shared) {
    // Shared bytes go as they are: no copy, no trip to the blocking pool.
    // Every range is a shared segment, so nothing is read through read_at.
    add = [&source, &shared](uint64_t off, uint64_t len) { source->AddShared(shared, off, len); };
    source->fd = fd;
    source->memory = fd >= 0;
  } else if (data) {
    // Content held in memory goes as bytes: no trip to the blocking pool.
    add = [&source, data](uint64_t off, uint64_t len) {
      source->AddBytes(std::string(data->substr(static_cast<size_t>(off), static_cast<size_t>(len))));
    };
  } else {
    source->read_at = std::move(read_at);
    source->fd = fd;
    // The exchange leaves the guard empty. Otherwise the descriptor would be closed when Serve
    // returns, while the source still has to read from it.
    source->release = std::exchange(guard.fn, nullptr);
    add = [&source](uint64_t off, uint64_t len) { source->AddRange(off, len); };
  }
  if (ranges.empty()) {
    res.SetHeader("Content-Type", type);
    // add refers to source by reference, so it must run before source is moved into SendSource,
    // which can leave the pointer empty.
    add(0, size);
    res.SendSource(200, std::move(source));
    return;
  }
  if (ranges.size() == 1) {
    const Range& r = ranges[0];
    res.SetHeader("Content-Type", type);
    // The header names the last byte inclusively, hence the minus one: {10, 5} of 100 bytes gives
    // "bytes 10-14/100".
    res.SetHeader("Content-Range", "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) +
                                       "/" + std::to_string(size));
    add(r.start, r.length);
    res.SendSource(206, std::move(source));
    return;
  }
  // 15 random bytes make 30 hexadecimal digits, so the mark is very unlikely to occur in the
  // content.
  const std::string boundary = HexEncode(RandomBytes(15));
  for (size_t i = 0; i < ranges.size(); ++i) {
    const Range& r = ranges[i];
    // The line break before a boundary belongs to the boundary, not to the part before it; the
    // first one has nothing to end and goes without. Each part states its own range and the
    // content's type, as the response's Content-Type names only the multipart form.
    source->AddBytes((i == 0 ? "--" : "\r\n--") + boundary + "\r\nContent-Range: bytes " + std::to_string(r.start) +
                     "-" + std::to_string(r.start + r.length - 1) + "/" + std::to_string(size) +
                     "\r\nContent-Type: " + std::string(type) + "\r\n\r\n");
    add(r.start, r.length);
  }
  source->AddBytes("\r\n--" + boundary + "--\r\n");
  res.SetHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
  res.SendSource(206, std::move(source));
}

}  // namespace

void ServeContent(Request& req, Response& res, std::string_view name, int64_t mod_time, uint64_t size,
                  ReadAtFn read_at, const ServeOptions& options, std::function<void()> release) {
  Serve(req, res, name, mod_time, size, std::move(read_at), std::move(release), std::nullopt, options);
}

void ServeBytes(Request& req, Response& res, std::string_view name, int64_t mod_time, std::string_view data,
                const ServeOptions& options) {
  // The bytes sent are copied into the source, so data has to stay valid only during this call.
  Serve(req, res, name, mod_time, data.size(), {}, {}, data, options);
}

void ServeShared(Request& req, Response& res, std::string_view name, int64_t mod_time,
                 std::shared_ptr<const std::string> data, const ServeOptions& options, int memory_fd) {
  // data must not be null. The view stays valid after the pointer is moved, because moving a
  // shared_ptr leaves the string where it is.
  std::string_view view = *data;
  Serve(req, res, name, mod_time, view.size(), {}, {}, view, options, std::move(data), memory_fd);
}

Status ServeFile(Request& req, Response& res, const std::string& native_path, const ServeOptions& options) {
  int fd = OpenRegularAt(AT_FDCWD, native_path);
  // Nothing has been written to the response at this point, so on failure the caller can still
  // send its own answer. Only a missing path gets code 404.
  if (fd < 0) {
    int e = -fd;
    if (e == ENOENT || e == ENOTDIR) return Status::Fail("not found", 404);
    return Status::Fail(e == EISDIR ? "not a regular file" : OpenErrorText(e));
  }
  ServeFd(req, res, native_path, fd, true, options);
  return Status::Ok();
}

// Takes time and size from the descriptor itself. With own set, the descriptor is closed once the
// answer no longer needs it, or on return if no body is made; otherwise closing it stays with the
// caller.
void ServeFd(Request& req, Response& res, std::string_view name, int fd, bool own, const ServeOptions& options) {
  struct stat st {};
  ::fstat(fd, &st);
  ServeFdAs(req, res, name, fd, own, st.st_mtime, static_cast<uint64_t>(st.st_size), options);
}

void ServeFdAs(Request& req, Response& res, std::string_view name, int fd, bool own, int64_t mod_time, uint64_t size,
               const ServeOptions& given) {
  ServeOptions options = given;
  // The nanoseconds let the tag tell apart two writes within the same second, which the seconds
  // tag made in Serve cannot do. If fstat fails, the given time is scaled up instead. A tag from
  // the caller, "-" included, is left alone.
  if (options.etag.empty()) {
    struct stat st {};
    int64_t ns = ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec
                                       : mod_time * 1000000000;
    options.etag = FileETag(ns, size);
  }
  // pread takes the offset with each call and leaves the descriptor's own position alone, so
  // ranges can be read in any order. A signal only repeats the call; other errors come back as a
  // negative count.
  ReadAtFn read_at = [fd](uint64_t off, char* buf, size_t n) -> int64_t {
    ssize_t got;
    do {
      got = ::pread(fd, buf, n, static_cast<off_t>(off));
    } while (got < 0 && errno == EINTR);
    return got;
  };
  std::function<void()> release;
  if (own) release = [fd] { ::close(fd); };
  // A descriptor the caller keeps may be closed before the answer is sent:
  // only an owned one is handed to the connection for sendfile.
  Serve(req, res, name, mod_time, size, std::move(read_at), std::move(release), std::nullopt, options, nullptr,
        own ? fd : -1);
}

// Writes the name twice: quoted for clients that know only filename, and percent-encoded in
// filename*, which can carry any UTF-8 name.
std::string ContentDisposition(std::string_view disposition, std::string_view name) {
  std::string shown;
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    // Control bytes are dropped from both forms; a line break would end the header line early.
    if (b < 0x20 || b == 0x7f) continue;
    shown += c;
  }
  std::string out(disposition);
  out += "; filename=\"";
  for (char c : shown) {
    // A quote or backslash gets a backslash in front, so a quote in the name does not end the
    // quoted text: a"b becomes a\"b.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\"; filename*=UTF-8''";
  out += PercentEncodeComponent(shown);
  return out;
}

}  // namespace nv::base::http
