// What the favourites and the share-link stores have in common: the store
// kind, the file beside the executable, its one bounded read, the atomic
// 0600 save made outside the store's lock (base::JsonStore), and the
// one-time read of a table of the older SQLite store.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/core/json.h"
#include "base/core/status.h"
#include "base/io/json_store.h"

namespace file {

// The store kind of both stores, a build setting (NV_FILE_STORE_MODE): "json"
// keeps them in their files, "sqlite" hands every operation to the tables of
// conf/norvane.db (sqlStore.h). Nothing changes it while the program runs.
const std::string& FileStoreMode();
bool SqlStoreKind();  // FileStoreMode() is "sqlite"
// Tests only, before the stores are loaded: another kind, and a folder that
// stands for the executable's in StorePath ("" the executable's again).
void SetFileStoreModeForTest(std::string mode);
void SetStoreFolderForTest(std::string dir);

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

// The answer to a failed save of the store at `path`, logged with the
// system's text.
base::Status SaveFailed(const std::string& path, const base::Status& st);

// Stores `store`'s list up to the change of generation `generation`
// (base::JsonStore::Save): `encode` runs under `lock` and answers the list
// as JSON. A failure is logged and answered as "write %s err". Call without
// the lock.
template <class Encode>
base::Status SaveStore(base::JsonStore& store, uint64_t generation, std::mutex& lock, Encode&& encode) {
  base::Status st = store.Save(generation, lock, [&] { return base::JsonDump(encode()); });
  return st.ok() ? st : SaveFailed(store.path(), st);
}
// Stores a change just made under `lock` (held on entry and on return,
// released for the save) and takes it back with `undo`, run under the lock,
// when the store could not be written (base::JsonStore::SaveOrUndo): the
// list in memory stays what the file holds. The failure as SaveStore's.
template <class Encode, class Undo>
base::Status SaveStoreOrUndo(base::JsonStore& store, std::unique_lock<std::mutex>& lock, Encode&& encode,
                             Undo&& undo) {
  base::Status st = store.SaveOrUndo(lock, [&] { return base::JsonDump(encode()); }, undo);
  return st.ok() ? st : SaveFailed(store.path(), st);
}
// Writes the list at `path` at once, compact, atomically with permission
// 0600; a failure as SaveStore's.
base::Status SaveStoreFile(const std::string& path, const base::json& list);

// The rows of `table` of the SQLite database at `path`, each a map from
// column name to its value as text (NULL absent). nullopt when the database
// cannot be opened read-only or the table cannot be read. Never writes.
struct SqlRow {
  std::vector<std::pair<std::string, std::optional<std::string>>> cols;
  std::optional<std::string> Get(const std::string& name) const;
};
std::optional<std::vector<SqlRow>> ReadSqlTable(const std::string& path, const std::string& table);

}  // namespace file
