// The share-link store: every share link in one list, newest first, kept in
// conf/shareLink.data beside the executable (a compact JSON array, rewritten
// whole and atomically with permission 0600 after every change: it holds the
// links' passwords). At the first start after an upgrade the links of the
// older SQLite store conf/norvane.db are imported once. One lock guards the
// list: each change, its identifier draws and duplicate test included, is
// made under it, so concurrent counted downloads never lose a count. Saves
// run outside the lock: the list is encoded under it, then written and
// synced without it, so a look-up never waits on the disk; a failed save
// puts the change back unless a later change touched the same link (whose
// own save then stores or undoes both). Counted downloads are saved later on
// the blocking pool (CountLinkDownload). A link's Path is the Windows form
// of a path resolved in its owner's root (stored links of older versions
// may hold other text: visitors reach a link only through its owner's
// current root). Operations that come before LoadLink wait for it. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/core/json.h"
#include "base/core/status.h"

namespace file {

struct LinkFileList {
  std::string NO;        // 15 characters of 0-9, a-z, A-Z
  std::string Name;      // the owner
  std::string Path;
  std::string Password;  // "" none
  int64_t Size = 0;
  int64_t ExpireTime = 0;  // validity in days from UpdateTime; 0 never expires
  int64_t UpdateTime = 0;
  int64_t Edit = 0;        // 0 read-only
  int64_t Count = 0;       // counted downloads
  bool IsDir = false;
  std::string TargetName;
};
void to_json(base::json& j, const LinkFileList& l);
void from_json(const base::json& j, LinkFileList& l);

// Once at start.
void LoadLink();
// (0, "success"); (1004, "exist") when the owner shares the path already;
// (1, "insert link db failed") when the save failed (the link stays).
base::Status AddLink(const std::string& owner, const std::string& path, const std::string& password, int64_t size,
                     int64_t days, int64_t edit, bool isDir);
// A copy of the link and 1; an empty link, 0 and "not found" otherwise.
struct LinkLookup {
  LinkFileList link;
  int count = 0;
  base::Status status;
};
LinkLookup GetLinkByNO(const std::string& id);
// One counted access: Count + 1, UpdateTime now. (1, "update link failed")
// when no link has the identifier or the save failed.
base::Status UpdateLink(const std::string& id);
// A visitor's download, counted as UpdateLink counts it, without waiting for
// the disk: the change is made at once and one save at a time stores it on
// the blocking pool, so a burst of downloads costs one write and one pool
// thread. A failed save is logged and the counts stay for the next save.
void CountLinkDownload(const std::string& id);
// (0, "success"), also when nothing changed; (1, "update link failed") when
// no link has that identifier and owner, or the save failed. UpdateTime is
// set to now only when the days change.
base::Status UpdateLinkAttribute(const std::string& id, const std::string& owner, const std::string& password,
                                 int64_t days, int64_t edit);
// (0, "success"); (1, "delete link failed").
base::Status DeleteLink(const std::string& id, const std::string& owner);
// All links (all) or the owner's, newest first.
std::vector<LinkFileList> GetLink(const std::string& owner, bool all);

}  // namespace file
