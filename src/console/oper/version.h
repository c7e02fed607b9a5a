// The version report: one question to the makers' version service, which
// answers the newest release. Blocks for at most 3 seconds; call it from the
// handler pool or the blocking pool. Any thread.
#pragma once

#include <string_view>

#include "base/status.h"

namespace oper {

// Posts the node's data to "/api/v1/get-version" on the version service; an
// answer with errCode 0 stores its "version" in header::gNewVersion and
// whether it is newer than header::gVersion in header::gFlagVersion. A failed
// request, an answer that is no JSON object or one with another errCode
// (whose errMsg becomes the text) is returned and changes nothing.
base::Status RefreshVersion();

// True when version text `a` is newer than `b` ("v2.3.0" > "v2.2.0-beta1" >
// "v2.2.0-alpha"): numeric parts compared in order, then a release above its
// pre-releases, then pre-release texts as text.
bool VersionNewer(std::string_view a, std::string_view b);

}  // namespace oper
