// The single-instance test of the process entry.
#pragma once

#include <string_view>

namespace nvservice {

// The process name of this program.
inline constexpr std::string_view kExeName = "norvane-service";

// True when another live process (zombies left out) bears the process name
// `name`; the current process does not count.
bool IsExeRuning(std::string_view name);

}  // namespace nvservice
