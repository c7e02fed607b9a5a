// The favourites store: every user's favourites in one list, newest first,
// kept in conf/collect.data beside the executable (a compact JSON array,
// rewritten whole and atomically after every change). At the first start
// after an upgrade the favourites of the older SQLite store conf/norvane.db
// are imported once. One lock guards the list and its file; every operation
// runs whole under it, and operations that come before LoadCollect wait for
// it. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/core/json.h"
#include "base/core/status.h"

namespace file {

struct CollectFileList {
  std::string Path;
  std::string Name;  // the owner
  int64_t Size = 0;
  int64_t UpdateTime = 0;
  bool IsDir = false;
  bool IsTop = false;
};
void to_json(base::json& j, const CollectFileList& c);
void from_json(const base::json& j, CollectFileList& c);

// Once at start.
void LoadCollect();
// (0, "success"); (1004, "exist") when the owner has marked the path
// already; (1, "insert collect db failed") when the save failed (the
// favourite stays in the list).
base::Status AddCollect(const std::string& path, const std::string& owner, int64_t size, int64_t added, bool isDir);
// (0, "success"); (1, owner + " not found " + path) or (1, the save's error).
base::Status DeleteCollect(const std::string& path, const std::string& owner);
// (0, "success"), also when the flag had that value (nothing is written).
base::Status UpdateCollectTop(const std::string& path, const std::string& owner, bool pinned);
// All favourites (all) or the owner's; pinned ones first, each group newest first.
std::vector<CollectFileList> GetCollect(const std::string& owner, bool all);

}  // namespace file
