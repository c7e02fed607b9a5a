/*
 * Decides whether a path lies below a user's root and what the account's settings let the user do.
 * Path questions compare cleaned text by whole components, against each part of a root that may
 * list several folders separated by "|"; RootNativePath also compares the real locations on disk,
 * with links followed. Account questions look the user up in the shared configuration under
 * gConfigLock.
 */
#include "filemgr/controllers/filePermission.h"

#include <climits>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/header/config.h"
#include "core/utils/utils.h"
#include "platform/drive.h"

namespace controllers {
namespace {

// A user name that needs no account: the rights check passes it without a lookup, and the file
// switch check asks only for the global switch.
constexpr std::string_view kLoopbackUser = "nologin";

bool IsDriveComponent(std::string_view s) {
  return s.size() == 2 && s[1] == ':';
}

// Is the cleaned `path` the cleaned `root` or below it?
bool LiesWithin(std::string_view path, std::string_view root) {
  if (path == root) return true;
  // Both texts must be cleaned, without a trailing "/". The test for "/" after the root keeps
  // "/data2" out of "/data". A root of "/" is cleaned to "" and so holds every path that begins
  // with "/".
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

// The first account named `user`, under gConfigLock; nullptr when none.
const header::UserInfo* FindAccount(std::string_view user) {
  // The pointer leads into the shared list, so it must not be used once the lock is released.
  for (const header::UserInfo& u : header::TotalData.UserInfo)
    if (u.Username == user) return &u;
  return nullptr;
}

// realpath() of the nearest existing ancestor of `native`, with the parts
// below it appended again; nullopt when nothing along the way resolves.
std::optional<std::string> ResolveNative(const std::string& native) {
  // realpath() fails for an object still to be created, so the search climbs. If "/data" is a link
  // to "/mnt/d" and holds no "new", then "/data/new/a.txt" fails twice, `tail` grows to
  // "new/a.txt", and the result is "/mnt/d/new/a.txt".
  std::string head = native;
  std::string tail;
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(head.c_str(), buf) != nullptr) {
      std::string out = buf;
      if (!tail.empty()) out += (out == "/" ? "" : "/") + tail;
      return out;
    }
    size_t slash = head.find_last_of('/');
    if (slash == std::string::npos || head == "/") return std::nullopt;
    std::string part = head.substr(slash + 1);
    tail = tail.empty() ? part : part + "/" + tail;
    // The parent of "/x" must be "/", not an empty text, or the last ancestor would never be
    // tried.
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

}  // namespace

// Works on the text alone, without the disk: "D:\a\..\b\" gives "D:/b", and "/../a" gives "/a".
std::string NormalizeRootText(std::string_view path) {
  std::string text(path);
  for (char& c : text)
    if (c == '\\') c = '/';
  const bool rooted = text.starts_with('/');
  std::vector<std::string_view> parts;
  // The parts are views into `text`, which must stay unchanged until they are joined again.
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." with nothing, or only a drive, before it is dropped.
      if (!parts.empty() && !(parts.size() == 1 && IsDriveComponent(parts[0]) && !rooted)) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  if (out == "/") out.clear();  // the trailing "/" goes, also of "/" itself
  return out;
}

bool IsPathContain(std::string_view path, std::string_view root) {
  if (root == "/") return true;
  if (root.empty()) return false;
  const std::string clean = NormalizeRootText(path);
  // A root of several folders matches as a whole text too, since the cleaned path would lie in
  // none of its parts. Empty parts are skipped: cleaned, they would hold every path that begins
  // with "/".
  if (root.find('|') != std::string_view::npos) {
    if (path == root) return true;
    std::string_view rest = root;
    while (true) {
      size_t bar = rest.find('|');
      std::string_view part = rest.substr(0, bar);
      if (!part.empty() && LiesWithin(clean, NormalizeRootText(part))) return true;
      if (bar == std::string_view::npos) return false;
      rest = rest.substr(bar + 1);
    }
  }
  return LiesWithin(clean, NormalizeRootText(root));
}

// For text as the request sent it. A second pass would change the path: "%2541" gives "%41", which
// would then give "A".
std::optional<std::string> DecodeFilePath(std::string_view path) {
  base::Result<std::string> decoded = utils::QueryUnescape(path);
  if (!decoded.ok()) return std::nullopt;
  return std::move(*decoded);
}

bool GetUserPathPermission(bool /*isAdmin*/, std::string_view path, std::string_view root) {
  std::optional<std::string> decoded = DecodeFilePath(path);
  return decoded && IsPathContain(*decoded, root);
}

bool GetFileSwitchStatus(std::string_view user) {
  std::lock_guard lock(header::gConfigLock);
  if (!header::TotalData.BasicData.FileSwitch) return false;
  if (user == kLoopbackUser) return true;
  const header::UserInfo* u = FindAccount(user);
  // An unknown user follows the global switch alone, whereas CheckUserFilePermission refuses one.
  return u == nullptr || u->LocalFileSwitch;
}

bool CheckUserFilePermission(std::string_view user, std::string_view operation) {
  if (user == kLoopbackUser) return true;
  // Stays true when no account is found, so an unknown user may change nothing.
  bool readOnly = true;
  bool noDelete = false;
  {
    std::lock_guard lock(header::gConfigLock);
    if (const header::UserInfo* u = FindAccount(user)) {
      readOnly = u->LocalFileReadOnly;
      noDelete = u->LocalFileNoDeleteAtr;
    }
  }
  if (readOnly) return false;
  if (operation == "delete" && noDelete) return false;
  return true;
}

bool IsUserReadOnly(std::string_view user) {
  std::lock_guard lock(header::gConfigLock);
  const header::UserInfo* u = FindAccount(user);
  // Reports only a read-only mark that is really set: an unknown user gives false here.
  return u != nullptr && u->LocalFileReadOnly;
}

std::optional<std::string> RootNativePath(std::string_view path, std::string_view root) {
  std::optional<std::string> native = nv::platform::ToNative(path);
  // A root of "/" excludes nothing, so no links need resolving.
  if (!native || root == "/") return native;
  std::optional<std::string> real = ResolveNative(*native);
  if (!real) return std::nullopt;
  const std::string clean = NormalizeRootText(path);
  std::string_view rest = root;
  while (true) {
    size_t bar = rest.find('|');
    std::string_view part = rest.substr(0, bar);
    // Text and real location must both lie in the same part: a link below one part that leads into
    // another does not pass by this part.
    if (!part.empty() && LiesWithin(clean, NormalizeRootText(part))) {
      std::optional<std::string> partNative = nv::platform::ToNative(part);
      std::optional<std::string> partReal = partNative ? ResolveNative(*partNative) : std::nullopt;
      // The part is resolved as well, so a root that is itself a link still matches. "/" needs its
      // own test because LiesWithin expects a root without a trailing "/". The path returned is
      // the unresolved one.
      if (partReal && (*partReal == "/" || LiesWithin(*real, *partReal))) return native;
    }
    if (bar == std::string_view::npos) return std::nullopt;
    rest = rest.substr(bar + 1);
  }
}

}  // namespace controllers
