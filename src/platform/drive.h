// The drive layer. The system's own paths are Windows-form texts: a drive
// letter, a colon and a slash, then the folders ("C:/a/b"); "/" alone is the
// list of drives A: to Z:. These texts stand in files, replies and pages; they
// are cleaned and tested against roots as text and mapped to a native path
// only at the system call. C: maps to the Linux root "/"; other letters are
// absent unless mapped. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nv::platform {

// Lexical clean-up of a Windows-form path: backslashes become "/", runs of
// "/" collapse, "." parts go, ".." removes the part before it and never climbs
// above the drive ("C:/.." is "C:/"). A bare "C:" becomes "C:/"; a trailing
// "/" goes except after the drive. The drive letter is upper-cased. A text
// that is not drive-form (no "X:" head) is cleaned the same way, without a
// drive; "" stays "".
std::string CleanWinPath(std::string_view path);

// True when `path` begins with a drive letter and a colon.
bool HasDrive(std::string_view path);

// Maps a Windows-form path to the native path, after CleanWinPath. nullopt
// when the text is not drive-form or its drive is not mapped.
std::optional<std::string> ToNative(std::string_view winPath);

// The Windows-form path of a native path that lies under a mapped drive
// (the longest matching mapping wins); nullopt otherwise.
std::optional<std::string> FromNative(std::string_view nativePath);

// Maps a drive letter to a native folder (an absolute path); an empty folder
// removes the mapping. C: is mapped to "/" from the start.
void MapDrive(char letter, std::string nativeRoot);

// The mapped drive letters, in order.
std::vector<char> MappedDrives();

}  // namespace nv::platform
