// Folder archives: a zip of one folder tree, written for the folder-download
// action. Blocks on the disk for as long as the tree takes; run it on the
// blocking pool.
#pragma once

#include <string>
#include <string_view>

#include "base/core/status.h"
#include "platform/root.h"

namespace oper {

// Writes a zip of `folder` (entry names from its text) to the native path
// `archive`
// (anything already there is removed first; the file is created 0666 less
// the umask). Entries come depth first, each folder's names in byte order, a
// folder before its contents; the chosen folder itself has no entry. Names
// are the item paths less the folder's parent ("photos/2020/b.png"; less the
// whole folder when it is sent with a trailing "/" or is a drive root).
// Folders are stored entries ending in "/", files deflated, symbolic links
// stored as links (never followed). Fails, and removes the partial archive,
// when the archive cannot be written or an item cannot be read:
// {1, "create zip(<archive>) failed(<why>)"}, {1, "zip <item> failed(<why>)"}.
base::Status ZipFolder(const nv::platform::RootPath& folder, const std::string& archive);

// The entry-name prefix that ZipFolder drops from the items of `folder`:
// the text before its last "/", cleaned, then "/".
std::string ZipNamePrefix(std::string_view folder);

}  // namespace oper
