// Linux stand-ins for the process interfaces of the system: the executable's
// path, the process list that the single-instance test reads, and starting the
// own executable anew for a restart. Thread-safe.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "base/core/status.h"

namespace nv::platform {

// The running executable's path (/proc/self/exe, links resolved); "" when it
// cannot be read.
std::string ExePath();

struct ProcessEntry {
  pid_t pid = 0;
  std::string name;  // the process name (/proc/<pid>/comm)
};
// Every live process of this PID namespace; zombies and processes that end
// while the list is read are left out. A process whose first thread has
// ended while others still run is live (it still holds what it opened).
std::vector<ProcessEntry> ListProcesses();

// Starts `path` with no arguments as a new process with this process's
// standard input, output and error, no other descriptor and no blocked
// signal, and does not wait
// for it. Fails with the system's error text when it cannot be started
// (including a failed exec in the child).
base::Status StartDetached(const std::string& path);

}  // namespace nv::platform
