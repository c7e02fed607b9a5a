// What the favourites and the share-link stores have in common: the file
// beside the executable, its one bounded read, the atomic 0600 save, the
// one-time read of a table of the older SQLite store, and the wait of early
// requests for the load at start.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/status.h"

namespace file {

// Largest file read at load, in bytes (10240000).
inline constexpr size_t kStoreMaxSize = 10240000;

// The executable's folder, "/" and `rel`; `rel` alone when the folder is not known.
std::string StorePath(const std::string& rel);

// Reads the store file at `path` once, at most kStoreMaxSize bytes, and
// decodes it as a JSON array ("null" is an empty one). nullopt and a log line
// ("read %s err", "parse json error(%s)") when that fails; a missing file is
// an empty list without a message. A file that is there but failed to load
// is renamed to path + ".bad", so that the first save does not destroy it.
std::optional<base::json> LoadStoreFile(const std::string& path, bool* keptAside);

// Writes the compact JSON text atomically with permission 0600; the error
// texts "OpenFile %s err" and "write %s err" are logged and answered.
base::Status SaveStoreFile(const std::string& path, const base::json& list);

// The rows of `table` of the SQLite database at `path`, each a map from
// column name to its value as text (NULL absent). nullopt when the database
// cannot be opened read-only or the table cannot be read. Never writes.
struct SqlRow {
  std::vector<std::pair<std::string, std::optional<std::string>>> cols;
  std::optional<std::string> Get(const std::string& name) const;
};
std::optional<std::vector<SqlRow>> ReadSqlTable(const std::string& path, const std::string& table);

// Requests made before the load at start wait for it.
class LoadGate {
 public:
  void Open();
  void Wait(std::unique_lock<std::mutex>& lock);
  std::condition_variable cv;

 private:
  bool open_ = false;
};

}  // namespace file
