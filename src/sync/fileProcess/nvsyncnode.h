// The node table's peer token: the secret that another node presents to this
// node's peer file API. Stored as "PrivToken" in the node table's own file
// "./conf/nvsyncnode.cfg" (relative to the working directory, mode 0600,
// written atomically), in the form peers send it: the 32 hex digits of the
// MD5 digest of the password the administrator typed. Empty by default: the
// API then refuses every request. Any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace fileProcess {

std::string NodeTablePath();
void SetNodeTablePathForTesting(std::string path);

// Reads the token from the file (a missing file leaves it empty).
void LoadPrivToken();
std::string PrivToken();
// Stores `token` (already in peer form, or "" to switch the API off) and saves.
nv::base::Status SetPrivToken(std::string token);

// The peer token test: a token is configured and `given` equals it, compared
// in constant time.
bool TokenMatches(std::string_view given);

}  // namespace fileProcess
