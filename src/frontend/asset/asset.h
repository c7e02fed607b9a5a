// The compiled-in store of the console's pages, scripts, styles and icons:
// each file of static/ is packed at build time as one gzip member, unpacked
// once on its first use and kept with its time for the process's life. Names are "static/<folder>/<file>"
// or "static/favicon.ico"; every "\" of a name is read as "/", nothing else
// is changed (no leading "/" removed, no "." resolved, case kept). The tables
// are filled before main and only read afterwards: every function may be
// called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core/status.h"

namespace asset {

namespace base = nv::base;

// The file information of one stored file.
struct bindataFileInfo {
  std::string name;      // the full store name
  int64_t size = 0;      // unpacked length in bytes
  uint32_t mode = 0644;  // every stored file
  int64_t modTime = 0;   // Unix seconds: the source file's time when the store was made
  bool IsDir() const { return (mode & 040000) != 0; }
  int64_t ModTime() const { return modTime; }
  uint32_t Mode() const { return mode; }
  const std::string& Name() const { return name; }
  int64_t Size() const { return size; }
};

// What an accessor answers.
struct asset {
  std::string bytes;
  bindataFileInfo info;
};

// The bytes of a stored file; {1, "Asset <name> not found"} or
// {1, "Asset <name> can't read by error: read \"<name>\": <cause>"}, with the
// name as the caller passed it.
base::Result<std::string> Asset(std::string_view name);
// The same bytes unpacked afresh and not kept by the store, for a caller
// that keeps its own copy (the page templates); the failures of Asset.
base::Result<std::string> UnpackAsset(std::string_view name);
// Its information; {1, "AssetInfo <name> not found"} or "AssetInfo <name> can't read by error: ...".
base::Result<bindataFileInfo> AssetInfo(std::string_view name);
// Every stored name, in no fixed order.
std::vector<std::string> AssetNames();
// The children of a folder of the tree ("" is the top, which holds "static");
// {1, "Asset <name> not found"} for a file or a name that the store lacks.
base::Result<std::vector<std::string>> AssetDir(std::string_view name);

// Unpacks one gzip member: the bytes, or {1, "read \"<name>\": <cause>"}.
base::Result<std::string> bindataRead(std::string_view packed, std::string_view name);

// The file-system view with the prefix "static" that the static routes serve:
// `path` is a request path below the mount ("/css/file.css", "/"), cleaned as
// a slash path ("." and ".." resolved, repeated "/" folded) and joined behind
// "static". A file answers its bytes (shared, never copied) and time; a folder
// its children, each marked when it is a folder.
// A path that names nothing answers {404, "file does not exist"}. A large
// file's bytes are in a sealed memfd too, open for the process's life, so
// that an answer can go with sendfile: `memory_fd`, else -1.
struct ViewEntry {
  bool is_dir = false;
  std::shared_ptr<const std::string> held;  // keeps `bytes` alive
  std::string_view bytes;
  int memory_fd = -1;
  int64_t mod_time = 0;
  std::vector<std::pair<std::string, bool>> children;  // name, is a folder
};
base::Result<ViewEntry> OpenView(std::string_view path);

}  // namespace asset
