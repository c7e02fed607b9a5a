// The console accounts: adding, changing and deleting accounts, renaming the
// super administrator, and each account's two file accesses (WebDAV and file
// manager) with their roots and rights. Every operation looks up and changes
// the account list under header::gConfigLock, releases it before saving the
// configuration and answers {0, "success"} or {1, reason}. A change whose file
// cannot be written is put back and answered {1, "save config failed(...)"};
// the account hooks (oper::Account*, which keep the WebDAV user table in
// step) run only after a stored change.
// Every function may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/core/json.h"
#include "base/core/status.h"
#include "core/header/config.h"

namespace oper {

// The name of the loopback pseudo-user; no account may bear it.
inline constexpr std::string_view kNoLoginUser = "nologin";

// The digest of the password placeholder "***": an update with it keeps the
// stored password.
const std::string& PlaceholderDigest();

// Account names become parts of file paths (per-user temporary archives), so
// names holding "/", "\" or ".." are refused with a readable text.
base::Status CheckAccountName(std::string_view name);

base::Status AddCommonUser(const std::string& name, const std::string& password, bool isAdmin);
base::Status UpdateCommonUser(const std::string& name, const std::string& password, bool isAdmin);
// `digest` is stored as sent (the settings page hashes in the browser).
base::Status UpdateSuperAdminUser(const std::string& name, const std::string& digest);
base::Status DeleteCommonUser(const std::string& name);

// The stored form of a root text, or {1, reason}: a text that names one
// directory is kept as written; otherwise a "|" list whose elements are
// checked and rewritten (drive letters get their colon, trailing "/" go, in
// WebDAV lists a folder ending in ")" gets "<#>" and a "<label>" may follow a
// folder). Reasons: "<folder> not dir", "<a> and <b> have the same name",
// "no WebdavDir" / "no LocalFileDir" for a list of separators only.
base::Result<std::string> NormalizeWebdavRoot(std::string_view text);
base::Result<std::string> NormalizeLocalRoot(std::string_view text);

base::Status UpdateWebdavUser(const std::string& name, const std::string& root, bool readOnly, bool noDelete);
base::Status StopWebdavUser(const std::string& name);
base::Status UpdateLocalUser(const std::string& name, const std::string& root, bool readOnly, bool noDelete);
base::Status StopLocalUser(const std::string& name);

// Copies of every account in list order with the usage text (Ssize) of the
// WebDAV root ("webdavFile"), the file-manager root ("localFile") or both
// ("all", the file-manager root's text stays). The disks are measured after
// the lock is released.
std::vector<header::UserInfo> UserInfo(std::string_view kind);

// UserInfo(kind) as a JSON list for pages and replies, every entry without its
// password digest (the digest is the login credential).
base::json UserInfoJson(std::string_view kind);

}  // namespace oper
