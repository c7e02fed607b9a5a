// Small helpers of the favourites and share-link handlers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/request.h"
#include "base/json.h"
#include "base/status.h"
#include "platform/root.h"

namespace controllers::share_detail {

// The last "/"-separated element of a path, a trailing "/" ignored.
std::string LastElement(std::string_view path);
// -1 when the Windows-form path cannot be examined, 0 for a folder, else its
// size in bytes (links followed: the machine's own view, for owners' lists).
int64_t AttrOf(std::string_view path);
// The type flags IsPic ... IsMusic of a row; all false for a folder.
void SetTypeFlags(nv::base::json& row, std::string_view name, bool isDir);
// The end of an owner's change: the user-action entry "<what> success" (level
// 1) or "<what> failed(<reason>)" (level 2), then the answer with its status.
void ReplyChange(nv::base::http::Response& res, std::string_view user, std::string_view what,
                 const nv::base::Status& st);

}  // namespace controllers::share_detail
