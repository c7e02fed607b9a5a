// The WebDAV user table: one entry per account whose WebDAV access is on,
// kept in step with the account list by the account operations (through the
// console's account hook, see RegisterAccountHook) and read by the WebDAV
// server's request tasks. One readers-writer lock guards it; the
// three operations hold it for writing for their lookup and change, readers
// take it shared. Every function may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/core/status.h"  // the base alias that config.h uses
#include "core/header/config.h"
#include "davserver/webdav/webdav.h"

namespace dav {

struct DavUser {
  std::string username;
  std::string password;  // 32 lower-case hex digits of MD5, as the account stores it
  std::string rootDir;   // the served form, see ServedRoot
  bool readOnly = false;
  bool noDelete = false;
  // Raised whenever rootDir changes, together with a new fsUser.
  uint64_t handlerGeneration = 0;
  // The account's own WebDAV handler: prefix "/", a file system over rootDir
  // and a lock system of its own. A root change puts a new handler here; a
  // request in flight keeps the one it copied (and its locks) to its end.
  std::shared_ptr<webdav::Handler> fsUser;
};

extern std::shared_mutex gDavUsersLock;
extern std::map<std::string, DavUser, std::less<>> gDavUsers;  // guarded by gDavUsersLock

// The served form of a stored WebDAV root: "/" becomes every drive
// "A:|B:|...|Z:"; a list becomes "/" + list + "|" with "<" and ">" turned into
// "(" and ")"; one folder stays as stored.
std::string ServedRoot(std::string_view stored);

// Adds the account when its WebDAV switch is on and the table lacks the name.
void AddCommonUserDav(const header::UserInfo& user);
// Brings the table in line with the account (adds it when absent); does not
// look at the switch.
void UpdateCommonUserDav(const header::UserInfo& user);
void DeleteCommonUserDav(std::string_view name);
// Empties the table ("clear <name> davuser" for each entry).
void ClearAllUserDav();
// One debug line per entry: name, root, read-only flag.
void ListCommonUserDav();
// AddCommonUserDav for every configured account in list order.
void InitUserDav();
// Has the console's account operations keep the table in step (added:
// AddCommonUserDav, updated: UpdateCommonUserDav, removed:
// DeleteCommonUserDav). Once per process; later calls do nothing.
void RegisterAccountHook();

// A copy of one entry, for readers and tests.
std::optional<DavUser> FindDavUser(std::string_view name);

}  // namespace dav
