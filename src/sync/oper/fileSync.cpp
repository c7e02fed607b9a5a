#include "sync/oper/fileSync.h"

#include <mutex>

#include "core/nvlog/nvlog.h"
#include "sync/fileProcess/nvsyncnode.h"

namespace oper {

nv::base::Status UpdateService(const std::string& path, const std::string& action) {
  {
    std::lock_guard lock(fileProcess::gNodeLock);
    auto it = fileProcess::gNvsyncnode.SyncNodes.find(path);
    if (it == fileProcess::gNvsyncnode.SyncNodes.end()) {
      nvlog::Error("task ({}) unexist", path);
      return nv::base::Status::Fail("task (" + path + ") unexist");
    }
    nvlog::Warn("change {} status {} to {}", path, it->second.Switch, action);
    it->second.Switch = action == "start";
  }
  (void)fileProcess::SaveConfig();
  return {0, "success"};
}

}  // namespace oper
