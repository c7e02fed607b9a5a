// The rights every file action asks about before it touches the disk: is
// the file service on for this caller, may the caller change or delete. The
// texts taken here are user names and already-decoded Windows-form paths
// and roots; nothing here decodes a request's text. Roots are "/" (every
// drive), one folder ("D:/data", a drive alone "C:"), several joined by "|",
// or empty (contains nothing).
//
// Whether a path lies inside a root, and where on the disk it leads, is
// nv::platform::Root's (platform/root.h): a route's file step
// (filemgr/controllers/fileRoute.h) decodes the request's path once and
// resolves it there, and handlers act on the RootPath it gives, so a
// symbolic link inside a root is never followed out of it.
//
// All functions may be called from any thread; the ones that read the live
// configuration take gConfigLock themselves, so callers must not hold it.
#pragma once

#include <string>
#include <string_view>

namespace oper {

// Cleans a path as the root test compares it: "\" becomes "/", runs of "/"
// fold, "." parts go, ".." removes the part before it (never climbing above
// the drive or the start), a trailing "/" goes. Case and drive letter stay
// as written: d:/x and D:/x are different texts.
std::string NormalizeRootText(std::string_view path);

// The root test of a decoded path text. "/" contains every path; an empty
// root none; a root with "|" contains its own text (the virtual top level)
// and whatever lies within one of its non-empty parts; otherwise the path
// must equal the root or continue it with "/". Byte for byte, case-sensitive.
bool IsPathContain(std::string_view path, std::string_view root);

// The file service for the caller named `user`: false when the global
// FileSwitch is off; true for "nologin" and for a name that no account has
// (a share visitor's empty name); else the account's LocalFileSwitch.
bool GetFileSwitchStatus(std::string_view user);

// May `user` change the disk? `operation` is "delete" for a deletion, "none"
// for every other change. "nologin" always may; a name without an account
// counts as read-only; a read-only account may not; "delete" also needs the
// account to lack the no-delete right.
bool CheckUserFilePermission(std::string_view user, std::string_view operation);

// LocalFileReadOnly of the account `user` (false when no account has it).
bool IsUserReadOnly(std::string_view user);

}  // namespace oper
