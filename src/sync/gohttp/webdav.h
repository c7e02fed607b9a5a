// A small WebDAV client over the process's one outbound HTTP client: stat
// (PROPFIND depth 0), listing (depth 1), folder creation level by level
// (MKCOL), recursive delete (DELETE) and a file put streamed from disk (PUT).
// Paths are "/"-joined texts relative to the root URL; each component is
// percent-encoded on the way out. Credentials are sent only when the server
// asks, in the scheme it names (Basic or Digest); the server's certificate
// is not checked (peers are reached by address and often self-signed).
//
// Every call blocks on the network: call it on the blocking pool or a worker
// thread of its own, never on a network thread. Thread-safe (no state beyond
// the settings).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/status.h"

namespace gohttp {

namespace base = nv::base;

struct DavEntry {
  std::string name;     // the last component, decoded
  bool isDir = false;
  int64_t size = 0;
  int64_t modTime = 0;  // Unix seconds; 0 when the server sends none
};

class WebdavClient {
 public:
  // `root` gets a final "/" when it has none.
  WebdavClient(std::string root, std::string username, std::string password);

  base::Result<DavEntry> Stat(std::string_view path) const;
  // The entries of a folder, the folder itself left out.
  base::Result<std::vector<DavEntry>> ReadDir(std::string_view path) const;
  // Success on 200, 204 and 404.
  base::Status RemoveAll(std::string_view path) const;
  // Success when the folder is there afterwards; missing parents are made
  // one level at a time when the server answers 409.
  base::Status MkdirAll(std::string_view path) const;
  // Makes the missing parents, then puts `localFile` (streamed); success on
  // 200, 201 and 204.
  base::Status WriteStream(std::string_view path, const std::string& localFile) const;

  const std::string& root() const { return root_; }
  // The URL of a path below the root.
  std::string Url(std::string_view path) const;

 private:
  std::string root_, username_, password_;
};

// Parses a 207 multistatus body: one entry per response with a 200 propstat,
// `hrefPath` set to the decoded path of its href. Exposed for tests.
struct DavResponse {
  std::string hrefPath;
  DavEntry entry;
};
base::Result<std::vector<DavResponse>> ParseMultistatus(std::string_view body);

}  // namespace gohttp
