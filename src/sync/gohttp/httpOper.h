// The client side of the peer file API: test a token at another node, then
// stat, list, remove, create folders and upload files there. Every route is
// a POST to Addr + "/" + route; the upload is a multipart form whose file
// part is streamed from disk. Calls block on the network: call them on the
// blocking pool or a worker thread of its own. A Client is immutable and
// safe to share between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core/status.h"

namespace gohttp {

namespace base = nv::base;

// One entry as the peer reports it (keys "name", "size", "modTime", "isDir").
struct FileStatStruct {
  std::string Name;
  int64_t Size = 0;
  int64_t ModTime = 0;
  bool IsDir = false;
};

class Client {
 public:
  Client(std::string addr, std::string path, std::string token)
      : Addr(std::move(addr)), Path(std::move(path)), Token(std::move(token)) {}
  std::string Addr;
  std::string Path;   // kept for the store; no operation reads it
  std::string Token;  // sent as the form field token

  // Errors: "Stat error(...)", "read Stat error(...)", "json parse error:...",
  // "path unexist (<errMsg>) \n".
  base::Result<FileStatStruct> Stat(std::string_view remotePath) const;
  // The same texts with "ReadDir"; "data": null is an empty list.
  base::Result<std::vector<FileStatStruct>> ReadDir(std::string_view remotePath) const;
  // "remove error(...)", "read remove error(...)", "json parse error:...",
  // "remove failed (<errMsg>)"; MkdirAll the same with "mkdir".
  base::Status RemoveAll(std::string_view remotePath) const;
  base::Status MkdirAll(std::string_view remotePath) const;
  // Stats the local file ("is dir" for a folder) and posts it with its
  // modification time. A reply whose errCode is not 0 (or an HTTP status
  // other than 200) is a failure carrying the peer's errMsg.
  base::Status UploadFile(std::string_view remotePath, const std::string& localPath) const;
};

// Tests the token at the peer (route "check-file-token"). The client and
// "success", or none and "post failed", "read failed", "parse failed" or
// "failed (<errMsg>)".
std::pair<std::shared_ptr<Client>, std::string> NewClient(std::string addr, std::string path, std::string token);

}  // namespace gohttp
