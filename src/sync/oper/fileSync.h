// The switch of a node pair of the older node engine. Any thread (takes the
// node table's lock itself).
#pragma once

#include <string>

#include "base/core/status.h"

namespace oper {

// Sets the pair under `path` on ("start") or off (any other action) and
// saves the node table: (0, "success"), or (1, "task (<path>) unexist"). It
// starts and stops no loop: a running loop leaves its wait within a step of
// being switched off and scans again once it is switched on.
nv::base::Status UpdateService(const std::string& path, const std::string& action);

}  // namespace oper
