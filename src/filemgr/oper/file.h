// The file manager's view of the disk: one folder as listing rows (or the
// drives, or the parts of a multi-folder root), the keyword search over a
// tree, and the entry count of a folder. Paths come resolved against the
// caller's root (platform/root.h): a link inside the root is followed only
// while it stays below it; the search never follows one.
//
// All functions block on the disk: call them from the handler pool or the
// blocking pool, never from a network thread. They keep no state.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/json.h"
#include "filemgr/header/fileInfo.h"
#include "platform/root.h"

namespace oper {

using nv::platform::RootPath;

struct FileList {
  int64_t code = 0;          // FilesGet: 0 or 1; FindFiles: 0, 1 (limit reached) or -1
  std::string message;       // "success" or the failure's text
  std::vector<header::FileInfo> rows;
};

// Takes the rows of a listing one at a time, in their order, as they are
// made: a listing of a large folder written out without keeping its rows.
class RowSink {
 public:
  virtual ~RowSink() = default;
  // Once, before the first row: at most `most` rows follow.
  virtual void Begin(size_t most) = 0;
  // The next row. It is the listing's own, reused for the row after.
  virtual void Take(const header::FileInfo& row) = 0;
};

// Lists `path`. count >= 1 cuts the answer to that many rows (folders first)
// and shows each folder's entry count as its size; count < 1 lists all rows
// and folders show "0B". `sort` is "1".."6" (name, size, time; ascending,
// descending); any other text keeps ascending names. `mode` "folder" lists
// folders only. The drive list lists the present drives, a multi-folder
// root's top level the parts of `root`. Failures: (1, "abs path err"),
// (1, "readdir path(<path>)err"). With a sink the rows go to it (Begin is
// called on success only) and `rows` stays empty.
FileList FilesGet(const RootPath& path, const nv::platform::Root& root, int64_t count, std::string_view sort,
                  std::string_view mode, RowSink* sink = nullptr);

// Searches the tree below `start` for names holding `keyword` (byte for byte;
// empty matches all), depth first in byte order, never following links and
// never entering /proc, /sys or /dev. Stops past MaxSearchNum hits (code 1).
// A start that is no folder of a drive gives (-1, "path undefine").
FileList FindFiles(const RootPath& start, std::string_view keyword);

// The visible entries of a folder (sub-folders only in mode "folder"); 0 when
// it cannot be read.
int64_t GetDirObjectNum(const RootPath& folder, std::string_view mode);

// Names that are never listed or counted: leading "." or "$", and the
// Windows system files.
bool IsHiddenName(std::string_view name);

// The name for narrow columns: itself up to 26 bytes, else 19 bytes + "...".
std::string ShortName(std::string_view name);
// The same, written over `out` (its room kept).
void AssignShortName(std::string& out, std::string_view name);

// The listing's time text in local time: "2024-05-06 07:08:09" when the time
// has a fraction of a second, else "2024-05-06 07:08:09 +0800 CST".
std::string ModTimeText(const struct timespec& t);

// One directory entry as the listing sorts it: a small key, its name held
// by the listing.
struct DirEntry {
  std::string_view name;
  int64_t size = 0;            // as the directory listing reports it (links not followed)
  struct timespec mtime {};    // the same
  mode_t mode = 0;             // its type as the listing saw it (links not followed)
  bool isDir = false;          // a folder, links followed
  bool looked = false;         // size and mtime have been read
  int err = 0;                 // the errno of a look that failed
};
std::vector<DirEntry>& sortByNameAsc(std::vector<DirEntry>& e);
std::vector<DirEntry>& sortByNameDesc(std::vector<DirEntry>& e);
std::vector<DirEntry>& sortBySizeAsc(std::vector<DirEntry>& e);
std::vector<DirEntry>& sortBySizeDesc(std::vector<DirEntry>& e);
std::vector<DirEntry>& sortByTimeAsc(std::vector<DirEntry>& e);
std::vector<DirEntry>& sortByTimeDesc(std::vector<DirEntry>& e);

// Makes the pages of a large buffer just reserved ready in one go (large
// pages where the system has them), instead of a fault for every page as
// the buffer is first written; a buffer under a few MiB is left alone. The
// bytes are unchanged.
void ReadyLargeBuffer(void* data, size_t bytes);

// Sets the class flag of a file row by its extension (GetFileType); the
// other class flags are left as they are.
void SetFileClass(header::FileInfo& row);

// One step of a breadcrumb (the file manager's and the share pages'): a
// folder's full path (ending in "/") and name.
struct PreDirInfo {
  std::string Path;
  std::string Name;
};
void to_json(nv::base::json& j, const PreDirInfo& p);

}  // namespace oper
