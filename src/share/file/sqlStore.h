// The store kind "sqlite" of the favourites and the share links: every
// operation of the two stores against the SQLite database conf/norvane.db
// beside the executable, tables collectLists2 and linkLists2, every value
// bound to a "?" placeholder. Both stores share one database handle
// (`localDB`); when it could not be opened the operations answer
// "localDB is nil". The stores call these with their own lock held, so that
// a lookup and the change that follows it are never interleaved with
// another request of the same store. Blocking: start-up and handler threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/core/status.h"
#include "share/file/collect.h"
#include "share/file/shareLink.h"

namespace file::sql {

// At start, in place of the files: open the database (creating it with
// permission 0600 when missing) and the store's table, and make it
// `localDB`; the one opened last stands. A failure logs
// "Init(drvname=sqlite3, name=<path>) sql error" and leaves `localDB` empty;
// on a system where the older SQL store is not supported it is emptied.
void LoadCollectBySqlite();
void LoadLinkSqite();

// Favourites. A favourite added twice answers (1, "exist"); a favourite
// that is not there cannot be deleted: (1, "unexist"); a failed statement
// answers (1, "sql error") or the failing change's text. The table has no
// pinned flag: pinning changes nothing and answers (0, "success"), and the
// list comes in the database's row order.
base::Status AddCollect(const std::string& path, const std::string& owner, int64_t size, int64_t added, bool isDir);
base::Status DeleteCollect(const std::string& path, const std::string& owner);
base::Status UpdateCollectTop(const std::string& path, const std::string& owner, bool pinned);
std::vector<CollectFileList> GetCollect(const std::string& owner, bool all);

// Share links. The lookup answers count -1 with the error when a statement
// fails; an unknown identifier is (1, "id unexist") for the changes, a
// failed statement (1, "sql err"). A counted access leaves UpdateTime as it
// is; any change of the attributes sets it to now. A change or a delete
// that names another owner than the link's answers (1, "update link failed")
// or (1, "delete link failed") and changes nothing. The list comes in the
// database's row order.
base::Status AddLink(const std::string& owner, const std::string& path, const std::string& password, int64_t size,
                     int64_t days, int64_t edit, bool isDir);
LinkLookup GetLinkByNO(const std::string& id);
base::Status UpdateLink(const std::string& id);
base::Status UpdateLinkAttribute(const std::string& id, const std::string& owner, const std::string& password,
                                 int64_t days, int64_t edit);
base::Status DeleteLink(const std::string& id, const std::string& owner);
std::vector<LinkFileList> GetLink(const std::string& owner, bool all);

}  // namespace file::sql
