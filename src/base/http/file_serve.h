// The one file-serving routine: downloads, file opening, share links, the
// office bridge, WebDAV GET and the compiled-in store all answer through it.
// It handles HEAD, Range (one range: 206 with Content-Range; several: 206
// multipart/byteranges; unsatisfiable: 416), If-Match, If-Unmodified-Since,
// If-None-Match, If-Modified-Since and If-Range, sets Last-Modified, ETag,
// Accept-Ranges and Content-Type, and hands the content to the connection as
// a BodySource: the handler's thread reads nothing but a sniffing head, the
// connection reads the file on the blocking pool while it sends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/core/status.h"
#include "base/http/request.h"

namespace nv::base::http {

// Bytes that content sniffing looks at.
inline constexpr size_t kSniffLen = 512;

// Media type by file-name extension (".html" -> "text/html; charset=utf-8"),
// letter case ignored: a built-in table, then the system's /etc/mime.types;
// "" when unknown. Text types carry "; charset=utf-8".
std::string ContentTypeByExtension(std::string_view name);
// The extension of a name: from the last "." of its last element, "" when
// it has none.
std::string_view ExtensionOf(std::string_view name);
// Media type sniffed from the first bytes (at most kSniffLen are looked at)
// as the MIME Sniffing standard does for HTTP servers: text without markers
// gives "text/plain; charset=utf-8", unrecognised data "application/octet-stream".
std::string DetectContentType(std::string_view head);
// The entity tag of a file, whichever route serves it: the modification
// time in nanoseconds and the size, both lower-case hexadecimal with no
// separator, in double quotes.
std::string FileETag(int64_t mod_time_ns, uint64_t size);
// The same appended to `out` (a listing's entries).
void AppendFileETag(std::string& out, int64_t mod_time_ns, uint64_t size);
// The HTTP date of `unix_seconds` (FormatHttpDate), the last one each thread
// wrote kept: the answers and listing entries of one thread mostly name the
// same few times (the store's files share one, a folder's entries often
// their second). Valid until this thread's next call.
const std::string& KeptHttpDate(int64_t unix_seconds);

// The Content-Disposition value of an answer saved under `name`:
// `disposition` ("attachment"), a quoted filename (the fallback: control
// characters dropped, '"' and '\\' escaped, other bytes as they are, so a
// client that reads only this parameter still gets the UTF-8 name) and
// filename*=UTF-8'' with the name percent-encoded, which browsers prefer.
// No name can end the quoted text or add a parameter.
std::string ContentDisposition(std::string_view disposition, std::string_view name);

struct ServeOptions {
  std::string content_type;  // "": a Content-Type set on res, else by extension of `name`, else sniffed
  // "": FileETag for a file (ServeFile, ServeFd, ServeFdAs), else a strong
  // tag from the time in seconds and the size (quoted); "-": none.
  std::string etag;
  // Bytes the connection reads from the file and writes at a time.
  size_t buffer_size = 1 << 20;
};

// Reads up to n bytes at `offset`; answers the count (0 at the end) or -1.
using ReadAtFn = std::function<int64_t(uint64_t offset, char* buf, size_t n)>;

// Serves content of `size` bytes read through `read_at` (on the blocking
// pool, after the handler returned); `name` gives the type by extension,
// `mod_time` (Unix seconds, 0 = unknown) the validators. `release` runs once
// the content is no longer needed (it closes what read_at reads).
void ServeContent(Request& req, Response& res, std::string_view name, int64_t mod_time, uint64_t size,
                  ReadAtFn read_at, const ServeOptions& options = {}, std::function<void()> release = {});
// Serves bytes held in memory.
void ServeBytes(Request& req, Response& res, std::string_view name, int64_t mod_time, std::string_view data,
                const ServeOptions& options = {});
// Serves bytes that others hold too (a cache): sent without a copy. A
// `memory_fd` that holds the same bytes in memory (a memfd kept open for as
// long as the bytes) lets large answers go with sendfile.
void ServeShared(Request& req, Response& res, std::string_view name, int64_t mod_time,
                 std::shared_ptr<const std::string> data, const ServeOptions& options = {}, int memory_fd = -1);
// Serves a file of the local file system (a native path). Fails without
// answering when it cannot be opened or is not a regular file ({1, reason},
// {404, "not found"} for a missing one), so the caller answers in its own form.
Status ServeFile(Request& req, Response& res, const std::string& native_path, const ServeOptions& options = {});
// Serves an open regular file; with `own` the answer closes it when done.
// ServeFdAs takes the time and size the caller already has.
void ServeFd(Request& req, Response& res, std::string_view name, int fd, bool own, const ServeOptions& options = {});
void ServeFdAs(Request& req, Response& res, std::string_view name, int fd, bool own, int64_t mod_time, uint64_t size,
               const ServeOptions& options = {});

}  // namespace nv::base::http
