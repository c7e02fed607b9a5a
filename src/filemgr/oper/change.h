// The file manager's changes to the disk: create a folder or an empty file,
// delete a file or a whole tree, rename an object inside its folder and move
// it to another folder. Paths are the system's Windows-form texts; they are
// mapped to native paths only at the system call (platform/drive.h).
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

#include "base/status.h"

namespace oper {

// Creates the single folder `path` (mode 0777, no missing parents are made).
// {1, path + " is exist"} when something is there already.
base::Status CreateFolder(std::string_view path);

// Creates the empty file `path` (read-write, mode 0666) exclusively and
// closes it. {1, path + " is exist"} when something is there already.
base::Status CreateFile(std::string_view path);

// Removes a file, a link, or a folder with everything below it. `root` is
// the caller's root ("/", one folder, or folders joined by "|"): the path "/"
// or "//", a drive's own root, and the root or any of its parts are refused
// with {1, "not delete root dir"}. {1, "not exist"} for a missing path. A
// removal that fails half-way leaves the rest and answers the first error.
base::Status DeleteObject(std::string_view path, std::string_view root);

// Renames `path` to `name` inside the same folder. {1, "not exist"},
// {1, "not rename root dir"} for "/" or "//", {1, "file exist"} when the new
// name is taken.
base::Status RenameObject(std::string_view path, std::string_view name);

// Moves `source` (an object of `folder`) to `destination`.
// {1, folder + " ,folder unexist"}, {1, source + " ,file unexist"},
// {1, destination + " ,exist"}, or {1, "move failed " + error}.
base::Status MoveObject(std::string_view folder, std::string_view source, std::string_view destination);

// -1 for a missing path (or a drive that is not there), 0 for a folder, 1 for
// anything else. Follows links, as every existence test of the file manager.
int ObjectAttr(std::string_view path);

// The parent folder of a Windows-form path as text: "D:/a/b" gives "D:/a",
// "D:/a" gives "D:".
std::string ParentPath(std::string_view path);

// The system's message for a failed call: "<op> <path>: <strerror(err)>".
std::string SysErrorText(std::string_view op, std::string_view path, int err);

}  // namespace oper
