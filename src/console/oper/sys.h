// Disk usage of an account's root as the account lists show it, and the short
// size texts behind it. The disk-space query maps the Windows-form root onto
// the drive layer's native folder and asks statvfs for its volume.
// Every function may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace oper {

// The native folder of a root text: a drive-form path ("D:/music") through
// the drive layer (nullopt for an unmapped drive), any other text as written.
std::optional<std::string> NativeOf(std::string_view path);

// True when `path` (as NativeOf maps it) names an existing directory; links
// are followed.
bool IsDirectory(std::string_view path);

// A size with exactly two decimals and a unit: B, KB, MB, GB, TB, then EB
// from 2^50 up (there is no step between TB and EB). 1536 -> "1.50KB".
std::string formatFileSize(uint64_t size);

// "path is NULL" for an empty path, else GetWindowsSize(path).
std::string GetDirSize(std::string_view path);

// "free:" + total free bytes + "(total:" + total bytes + ")" of the volume that
// holds `path`; "NA" for "/" (the list of every drive) and for a path whose
// volume cannot be queried (unmapped drive, missing folder).
std::string GetWindowsSize(std::string_view path);

}  // namespace oper
