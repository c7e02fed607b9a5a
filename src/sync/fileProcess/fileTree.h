// The recorded local tree of one node pair: every entry by its full local
// path (the pair's local root, then "/" and the names below it), each folder
// with the set of its children. It belongs to the pair's node loop alone and
// is mirrored by the pair's file-tree store (nvsql).
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace fileProcess {

struct FileDetail {
  std::string Name;  // informational; lookups go by the tree's key
  bool IsDir = false;
  int64_t Size = 0;
  int64_t UpdateTime = 0;  // whole seconds since 1970-01-01 UTC
  bool MarkFlag = false;   // listed by the pass now running
};

struct FileList {
  FileDetail Detail;
  std::map<std::string, bool> SubFile;  // child's full local path -> is a folder
};

// std::map: references to entries stay valid while others come and go.
using FileTree = std::map<std::string, FileList>;

// Adds `entry` under `path` with an empty child set: 0. When the path is
// already present: logs "path:%s is  exist, CreateFileTree failed" and 1.
int CreateFileTree(const std::string& path, const FileDetail& entry, FileTree& tree);

}  // namespace fileProcess
