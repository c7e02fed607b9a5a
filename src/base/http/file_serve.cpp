#include "base/http/file_serve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "base/file_util.h"
#include "base/http/cookie.h"
#include "base/random.h"
#include "base/text.h"

namespace nv::base::http {

namespace {

struct Range {
  uint64_t start, length;
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool ParseNumber(std::string_view s, uint64_t* out) {
  if (s.empty() || s.size() > 19) return false;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = n;
  return true;
}

enum class RangeResult { kNone, kOk, kInvalid, kUnsatisfiable };

RangeResult ParseRanges(std::string_view header, uint64_t size, std::vector<Range>* out) {
  header = Trim(header);
  if (header.empty()) return RangeResult::kNone;
  if (header.substr(0, 6) != "bytes=") return RangeResult::kInvalid;
  header.remove_prefix(6);
  bool no_overlap = false;
  while (!header.empty() || out->empty()) {
    size_t comma = header.find(',');
    std::string_view spec = Trim(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    if (spec.empty()) {
      if (header.empty()) break;
      continue;
    }
    size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return RangeResult::kInvalid;
    std::string_view a = Trim(spec.substr(0, dash)), b = Trim(spec.substr(dash + 1));
    uint64_t start = 0, end = 0;
    if (a.empty()) {
      // "-N": the last N bytes.
      if (!ParseNumber(b, &end)) return RangeResult::kInvalid;
      if (end == 0) {
        no_overlap = true;
        continue;
      }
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
  if (etag.empty()) return false;
  auto strip = [](std::string_view t) {
    if (t.substr(0, 2) == "W/") t.remove_prefix(2);
    return t;
  };
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view t = Trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (t == "*") return true;
    if (weak) {
      if (strip(t) == strip(etag)) return true;
    } else if (t.substr(0, 2) != "W/" && etag.substr(0, 2) != "W/" && t == etag) {
      return true;
    }
  }
  return false;
}

enum class Cond { kNone, kTrue, kFalse };

void WriteNotModified(Response& res) {
  res.EraseHeader("Content-Type");
  res.EraseHeader("Content-Length");
  if (!res.Header("ETag").empty()) res.EraseHeader("Last-Modified");
  res.Send(304, {});
}

}  // namespace

std::string ContentTypeByExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string ext(name.substr(dot + 1));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<const char*, const char*> kTypes[] = {
      {"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"}, {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"}, {"json", "application/json"},
      {"map", "application/json"}, {"xml", "text/xml; charset=utf-8"},
      {"txt", "text/plain; charset=utf-8"}, {"md", "text/markdown; charset=utf-8"},
      {"csv", "text/csv; charset=utf-8"}, {"png", "image/png"},
      {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
      {"webp", "image/webp"}, {"bmp", "image/bmp"}, {"svg", "image/svg+xml"},
      {"ico", "image/vnd.microsoft.icon"}, {"pdf", "application/pdf"},
      {"zip", "application/zip"}, {"gz", "application/gzip"}, {"tar", "application/x-tar"},
      {"rar", "application/vnd.rar"}, {"7z", "application/x-7z-compressed"},
      {"mp4", "video/mp4"}, {"webm", "video/webm"}, {"mkv", "video/x-matroska"},
      {"avi", "video/x-msvideo"}, {"mov", "video/quicktime"}, {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"}, {"ogg", "audio/ogg"}, {"flac", "audio/flac"},
      {"woff", "font/woff"}, {"woff2", "font/woff2"}, {"ttf", "font/ttf"},
      {"eot", "application/vnd.ms-fontobject"}, {"wasm", "application/wasm"},
      {"doc", "application/msword"}, {"xls", "application/vnd.ms-excel"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
  };
  for (const auto& [e, t] : kTypes)
    if (ext == e) return t;
  return {};
}

std::string DetectContentType(std::string_view head) {
  head = head.substr(0, 512);
  auto starts = [&](std::string_view p) { return head.substr(0, p.size()) == p; };
  size_t ws = 0;
  while (ws < head.size() && (head[ws] == ' ' || head[ws] == '\t' || head[ws] == '\r' || head[ws] == '\n')) ++ws;
  std::string lower(head.substr(ws, 16));
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.rfind("<!doctype html", 0) == 0 || lower.rfind("<html", 0) == 0 || lower.rfind("<head", 0) == 0 ||
      lower.rfind("<body", 0) == 0 || lower.rfind("<script", 0) == 0)
    return "text/html; charset=utf-8";
  if (lower.rfind("<?xml", 0) == 0) return "text/xml; charset=utf-8";
  if (starts("%PDF-")) return "application/pdf";
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("BM")) return "image/bmp";
  if (starts(std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
  if (starts("RIFF") && head.substr(8, 4) == "WEBP") return "image/webp";
  if (starts("RIFF") && head.substr(8, 4) == "WAVE") return "audio/wave";
  if (starts("RIFF") && head.substr(8, 4) == "AVI ") return "video/avi";
  if (starts("PK\x03\x04")) return "application/zip";
  if (starts("\x1f\x8b\x08")) return "application/x-gzip";
  if (starts("Rar!\x1a\x07")) return "application/x-rar-compressed";
  if (starts("ID3")) return "audio/mpeg";
  if (starts("OggS")) return "application/ogg";
  if (starts("\x1a\x45\xdf\xa3")) return "video/webm";
  if (head.size() >= 12 && head.substr(4, 4) == "ftyp") return "video/mp4";
  for (unsigned char c : head)
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != 0x0c && c != 0x1b) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

namespace {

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
  std::string etag = options.etag;
  if (etag.empty()) {
    char buf[64];
    snprintf(buf, sizeof buf, "\"%llx-%llx\"", static_cast<unsigned long long>(mod_time),
             static_cast<unsigned long long>(size));
    etag = buf;
  } else if (etag == "-") {
    etag.clear();
  }
  if (!etag.empty()) res.SetHeader("ETag", etag);
  if (mod_time > 0) res.SetHeader("Last-Modified", FormatHttpDate(mod_time));

  // Preconditions in the order of RFC 7232 section 6.
  bool get_or_head = req.method() == "GET" || req.method() == "HEAD";
  auto modified_after = [&](std::string_view h) {
    auto t = ParseHttpDate(h);
    return t && mod_time > 0 ? std::optional<bool>(mod_time > *t) : std::nullopt;
  };
  Cond c = Cond::kNone;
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

  std::string type = options.content_type;
  if (type.empty()) type = std::string(res.Header("Content-Type"));
  if (type.empty()) type = ContentTypeByExtension(name);
  if (type.empty()) {
    char head[512];
    size_t want = static_cast<size_t>(std::min<uint64_t>(size, sizeof head));
    int64_t got = 0;
    if (data)
      got = static_cast<int64_t>(data->copy(head, want));
    else if (size > 0)
      got = read_at(0, head, want);
    type = DetectContentType(std::string_view(head, got > 0 ? static_cast<size_t>(got) : 0));
  }
  res.SetHeader("Accept-Ranges", "bytes");

  std::vector<Range> ranges;
  switch (ParseRanges(range_header, size, &ranges)) {
    case RangeResult::kNone:
      break;
    case RangeResult::kInvalid:
    case RangeResult::kUnsatisfiable:
      res.SetHeader("Content-Range", "bytes */" + std::to_string(size));
      res.Send(416, "invalid range: failed to overlap", "text/plain; charset=utf-8");
      return;
    case RangeResult::kOk: {
      uint64_t sum = 0;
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
    // read_at gives the same bytes to a reader of the plain ranges.
    source->read_at = [shared](uint64_t off, char* buf, size_t n) -> int64_t {
      if (off >= shared->size()) return 0;
      size_t take = std::min<size_t>(n, shared->size() - static_cast<size_t>(off));
      std::memcpy(buf, shared->data() + off, take);
      return static_cast<int64_t>(take);
    };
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
    source->release = std::exchange(guard.fn, nullptr);
    add = [&source](uint64_t off, uint64_t len) { source->AddRange(off, len); };
  }
  if (ranges.empty()) {
    res.SetHeader("Content-Type", type);
    add(0, size);
    res.SendSource(200, std::move(source));
    return;
  }
  if (ranges.size() == 1) {
    const Range& r = ranges[0];
    res.SetHeader("Content-Type", type);
    res.SetHeader("Content-Range", "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) +
                                       "/" + std::to_string(size));
    add(r.start, r.length);
    res.SendSource(206, std::move(source));
    return;
  }
  const std::string boundary = HexEncode(RandomBytes(15));
  for (size_t i = 0; i < ranges.size(); ++i) {
    const Range& r = ranges[i];
    source->AddBytes((i == 0 ? "--" : "\r\n--") + boundary + "\r\nContent-Range: bytes " + std::to_string(r.start) +
                     "-" + std::to_string(r.start + r.length - 1) + "/" + std::to_string(size) +
                     "\r\nContent-Type: " + type + "\r\n\r\n");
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
  Serve(req, res, name, mod_time, data.size(), {}, {}, data, options);
}

void ServeShared(Request& req, Response& res, std::string_view name, int64_t mod_time,
                 std::shared_ptr<const std::string> data, const ServeOptions& options, int memory_fd) {
  std::string_view view = *data;
  Serve(req, res, name, mod_time, view.size(), {}, {}, view, options, std::move(data), memory_fd);
}

Status ServeFile(Request& req, Response& res, const std::string& native_path, const ServeOptions& options) {
  int fd = OpenRegularAt(AT_FDCWD, native_path);
  if (fd < 0) {
    int e = -fd;
    if (e == ENOENT || e == ENOTDIR) return Status::Fail("not found", 404);
    return Status::Fail(e == EISDIR ? "not a regular file" : OpenErrorText(e));
  }
  ServeFd(req, res, native_path, fd, true, options);
  return Status::Ok();
}

void ServeFd(Request& req, Response& res, std::string_view name, int fd, bool own, const ServeOptions& options) {
  struct stat st {};
  ::fstat(fd, &st);
  ServeFdAs(req, res, name, fd, own, st.st_mtime, static_cast<uint64_t>(st.st_size), options);
}

void ServeFdAs(Request& req, Response& res, std::string_view name, int fd, bool own, int64_t mod_time, uint64_t size,
               const ServeOptions& options) {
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

}  // namespace nv::base::http
