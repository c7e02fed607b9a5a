// The version check: one question to the makers' version service, which
// answers the newest release. The answer sets header::gNewVersion and
// header::gFlagVersion (shown on every console page); nothing is ever
// downloaded or installed here: that is the administrator's upgrade action.
// Each request blocks for at most 3 seconds (and the DNS look-up before it):
// call these on the control executor (base::RunOutbound). Any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/core/status.h"
#include "base/io/asio.hpp"

namespace oper {

// The node identity: the MD5 digest, 32 lower-case hex digits, of the
// machine's hardware address (of "00:00:00:00:00:00" when there is none, after
// the error line "get mac error:<reason>"). Computed on first use.
const std::string& NodeUid();

// One request to "http://<addr>:<port>/api/v1/get-version". An answer with
// errCode 0 and a text "version" sets gNewVersion to it and gFlagVersion to
// versionProcess(gVersion, it). Failures (transport, an answer that is no
// JSON object or lacks those members, another errCode with its errMsg as the
// text) are logged and returned, and change nothing. `errMsg` receives the
// answer's errMsg when there was one.
base::Status GetNorvaneVersion(const std::string& addr, const std::string& port, const std::string& uid,
                               std::string* errMsg = nullptr);

// One check now against the built-in version service address (resolved with
// GetDnsIP; a failure there is logged "GetDnsIP(<addr>) error(<reason>)" and
// returned).
base::Status RefreshVersion();

// RefreshVersion for the public check-version route, from a coroutine on a
// strand: one check at a time for every caller (callers that come while it
// runs share its outcome), and an outcome is reused for kVersionCacheTime
// after it came. The check runs on the control executor; the caller waits
// at most kCheckVersionDeadline and then answers {1, "version check timed
// out"} while the check goes on.
inline constexpr auto kVersionCacheTime = std::chrono::seconds(1);
inline constexpr auto kCheckVersionDeadline = std::chrono::seconds(6);
nv::base::awaitable<base::Status> RefreshVersionShared();

// Whether `reported` names a newer release than `current`: it must begin with
// a lower-case "v" and differ; the release of the current beta build
// ("v2.2.0" for "v2.2.0-beta1") is newer; otherwise both must have three
// dotted numbers (a part that is no whole number counts as 0), compared in
// order.
bool versionProcess(std::string_view current, std::string_view reported);

}  // namespace oper
