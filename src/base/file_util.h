// Atomic stores: every store of the system is written to a temporary file in
// its own folder, flushed and renamed over the old one, so a crash leaves the
// old or the new content, never a half-written file.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/status.h"

namespace nv::base {

// Writes `data` to `path` atomically with permission `mode` (0600 for files
// that hold digests, tokens or passwords). Fails with the system's error text.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// Reads a whole file; fails with code 1 and the system's error text.
Result<std::string> ReadFile(const std::string& path);

}  // namespace nv::base
