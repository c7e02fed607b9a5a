/*
 * Flips a pair's switch in the shared node table under its lock, saves the table with that lock
 * released, and puts the former value back if the save fails.
 */
#include "sync/oper/fileSync.h"

#include <mutex>
#include <utility>

#include "core/nvlog/nvlog.h"
#include "sync/fileProcess/nvsyncnode.h"

namespace oper {

nv::base::Status UpdateService(const std::string& path, const std::string& action) {
  bool was;
  {
    std::lock_guard lock(fileProcess::gNodeLock);
    auto it = fileProcess::gNvsyncnode.SyncNodes.find(path);
    if (it == fileProcess::gNvsyncnode.SyncNodes.end()) {
      nvlog::Error("task ({}) unexist", path);
      return nv::base::Status::Fail("task (" + path + ") unexist");
    }
    nvlog::Warn("change {} status {} to {}", path, it->second.Switch, action);
    was = std::exchange(it->second.Switch, action == "start");
  }
  if (fileProcess::SaveConfig() != 0) {
    {
      std::lock_guard lock(fileProcess::gNodeLock);
      // Looked up again because the table was unlocked during the save: the pair may be gone and
      // the earlier iterator invalid.
      auto it = fileProcess::gNvsyncnode.SyncNodes.find(path);
      if (it != fileProcess::gNvsyncnode.SyncNodes.end()) it->second.Switch = was;
    }
    return nv::base::Status::Fail("write " + fileProcess::NodeTablePath() + " err");
  }
  return {0, "success"};
}

}  // namespace oper
