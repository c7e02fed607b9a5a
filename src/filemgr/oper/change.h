// The file manager's changes to the disk: create a folder or an empty file,
// delete a file or a whole tree, rename an object inside its folder and move
// it to another folder. Paths come resolved against the caller's root
// (platform/root.h), and every call acts below that root: a link inside it
// that leads out is not followed.
//
// None of these operations ever replaces an object that exists: creation is
// exclusive and renames use RENAME_NOREPLACE, so an object that appears
// between the existence test and the act survives, and the act fails with the
// system's error text. Deletion never follows a symbolic link: a link is
// removed as a link, and a tree walk never descends through one.
//
// Every operation answers {0, "success"} or {1, reason}. Thread-safe; they
// block on the disk, so callers run them on a handler or blocking pool.
#pragma once

#include <string>
#include <string_view>

#include "base/core/status.h"
#include "platform/root.h"

namespace oper {

using nv::platform::Root;
using nv::platform::RootPath;

// Creates the single folder `path` (mode 0777, no missing parents are made).
// {1, path + " is exist"} when something is there already.
base::Status CreateFolder(const RootPath& path);

// Creates the empty file `path` (read-write, mode 0666) exclusively and
// closes it. {1, path + " is exist"} when something is there already.
base::Status CreateFile(const RootPath& path);

// Removes a file, a link, or a folder with everything below it. `root` is
// the caller's root: the drive list, a drive's own root, and the root or any
// of its parts are refused with {1, "not delete root dir"}. {1, "not exist"} for a missing path. A
// removal that fails half-way leaves the rest and answers the first error.
base::Status DeleteObject(const RootPath& path, const Root& root);

// Renames `path` to `target` (the folder's path joined with the new name).
// {1, "not exist"}, {1, "not rename root dir"} for the drive list or a
// drive's root, {1, "file exist"} when the new name is taken.
base::Status RenameObject(const RootPath& path, const RootPath& target);

// Moves `source` (an object of `folder`) to `destination`.
// {1, folder + " ,folder unexist"}, {1, source + " ,file unexist"},
// {1, destination + " ,exist"}, or {1, "move failed " + error}.
base::Status MoveObject(const RootPath& folder, const RootPath& source, const RootPath& destination);

// -1 for a missing path (or a drive that is not there), 0 for a folder, 1 for
// anything else. Follows links, as every existence test of the file manager.
int ObjectAttr(const RootPath& path);

// The parent folder of a Windows-form path as text: "D:/a/b" gives "D:/a",
// "D:/a" gives "D:".
std::string ParentPath(std::string_view path);

}  // namespace oper
