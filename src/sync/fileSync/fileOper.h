// The file operations of the sync engines, with the target chosen by a
// channel number: 0 the local file system, 1 a WebDAV server, 2 another
// node's peer file API; any other channel fails with "not support method".
// Paths on channel 0 are this system's Windows-form paths ("D:/data"). The
// connection of channels 1 and 2 comes with the call (the caller copies it
// from its record under its own lock). Blocking: worker threads only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/status.h"
#include "sync/gohttp/httpOper.h"
#include "sync/gohttp/webdav.h"

namespace fileSync {

namespace base = nv::base;

struct Connection {
  std::shared_ptr<gohttp::WebdavClient> dav;  // channel 1
  std::shared_ptr<gohttp::Client> http;       // channel 2
};

struct FileStat {
  bool isDir = false;
  int64_t modTime = 0;
  int64_t size = 0;
  bool failed = true;
};

struct DirEntry {
  std::string name;
  int64_t size = 0;
  int64_t modTime = 0;
  bool isDir = false;
};

// Local paths: the native text of a Windows-form path, "" when its drive is absent.
std::string NativePath(std::string_view winPath);

FileStat getFileStat(const Connection& c, std::string_view path, int64_t channel);
base::Result<std::vector<DirEntry>> getDirList(const Connection& c, std::string_view path, int64_t channel);
// The number of entries; -1 with the error when the listing failed.
std::pair<int64_t, base::Status> getDirFilesCount(const Connection& c, std::string_view path, int64_t channel);
base::Status deleteObject(const Connection& c, std::string_view path, int64_t channel);
base::Status createDir(const Connection& c, std::string_view path, int64_t channel);
// Channel 0 refuses: {1, "not support local method"}.
base::Status UploadFile(const Connection& c, std::string_view remotePath, std::string_view localPath, int64_t channel);
base::Status UploadWebdavFile(const gohttp::WebdavClient& dav, std::string_view remotePath, std::string_view localPath);

}  // namespace fileSync
