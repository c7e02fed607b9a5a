/*
 * Walks the platform's process list for an exact name match, skipping the entry with the caller's
 * pid.
 */
#include "core/nvservice/nvservice.h"

#include <unistd.h>

#include "platform/process.h"

namespace nvservice {

bool IsExeRuning(std::string_view name) {
  const pid_t self = getpid();
  for (const auto& p : nv::platform::ListProcesses()) {
    if (p.pid != self && p.name == name) return true;
  }
  return false;
}

}  // namespace nvservice
