// Small helpers of the favourites and share-link handlers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/json.h"
#include "base/core/status.h"
#include "base/http/request.h"
#include "platform/root.h"

namespace controllers::share_detail {

// The last "/"-separated element of a path, a trailing "/" ignored.
std::string LastElement(std::string_view path);
// The root an owner's stored links and favourites are reached through now:
// the whole machine for an administrator (and the loopback login), else the
// account's current root ("" when no account has the name).
std::string OwnerRoot(const std::string& owner);
// A stored path (Windows form, decoded) resolved once in its owner's
// current root; nullopt when it lies outside or names no file or folder.
std::optional<nv::platform::RootPath> InOwnerRoot(const std::string& owner, std::string_view stored);
// -1 when the path cannot be examined (or is no file or folder), 0 for a
// folder, else its size in bytes.
int64_t SizeOf(const std::optional<nv::platform::RootPath>& path);
// Whether a stored path lies inside the viewer's root.
bool Contains(std::string_view viewerRoot, std::string_view stored);
// The type flags IsPic ... IsMusic of a row; all false for a folder.
void SetTypeFlags(nv::base::json& row, std::string_view name, bool isDir);
// The end of an owner's change: the user-action entry "<what> success" (level
// 1) or "<what> failed(<reason>)" (level 2), then the answer with its status.
void ReplyChange(nv::base::http::Response& res, std::string_view user, std::string_view what,
                 const nv::base::Status& st);

}  // namespace controllers::share_detail
