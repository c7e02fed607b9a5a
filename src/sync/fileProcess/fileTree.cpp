/*
 * Inserts one entry into a recorded tree with a single lookup, leaving an entry already under that
 * path untouched.
 */
#include "sync/fileProcess/fileTree.h"

#include "core/nvlog/nvlog.h"

namespace fileProcess {

int CreateFileTree(const std::string& path, const FileDetail& entry, FileTree& tree) {
  auto [it, added] = tree.try_emplace(path);
  if (!added) {
    nvlog::Warn("path:{} is  exist, CreateFileTree failed", path);
    return 1;
  }
  it->second.Detail = entry;
  return 0;
}

}  // namespace fileProcess
