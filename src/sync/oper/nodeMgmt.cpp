#include "sync/oper/nodeMgmt.h"

#include <algorithm>
#include <mutex>

#include "core/header/config.h"
#include "core/utils/utils.h"

namespace oper {

namespace {
constexpr size_t kMaxNodes = 256;  // entries of the registry
}  // namespace

nv::base::Status AddNodeMgmt(const std::string& addr, const std::string& username, const std::string& password) {
  const std::string digest = utils::Md5Hex(password);
  {
    std::lock_guard lock(header::gConfigLock);
    auto& list = header::TotalData.NodeData;
    if (std::any_of(list.begin(), list.end(), [&](const header::NodeData& n) { return n.Addr == addr; })) {
      return nv::base::Status::Fail("addr is exist");
    }
    if (list.size() >= kMaxNodes) return nv::base::Status::Fail("too many nodes");
    list.push_back({addr, username, digest});
  }
  header::SaveConfig();
  return {0, "success"};
}

nv::base::Status UpdateNodeMgmt(const std::string& addr, const std::string& username, const std::string& password) {
  bool changed = false;
  {
    std::lock_guard lock(header::gConfigLock);
    auto& list = header::TotalData.NodeData;
    auto it = std::find_if(list.begin(), list.end(), [&](const header::NodeData& n) { return n.Addr == addr; });
    if (it == list.end()) return nv::base::Status::Fail("addr is unexist");
    if (!password.empty()) {
      const std::string digest = utils::Md5Hex(password);
      if (digest != it->Password && digest != utils::Md5Hex("***")) {
        it->Password = digest;
        changed = true;
      }
    }
    if (!username.empty() && username != it->Username) {
      it->Username = username;
      changed = true;
    }
  }
  if (changed) header::SaveConfig();
  return {0, "success"};
}

nv::base::Status DeleteNodeMgmt(const std::string& addr) {
  {
    std::lock_guard lock(header::gConfigLock);
    auto& list = header::TotalData.NodeData;
    auto it = std::find_if(list.begin(), list.end(), [&](const header::NodeData& n) { return n.Addr == addr; });
    if (it == list.end()) return nv::base::Status::Fail("not found user");
    list.erase(it);
  }
  header::SaveConfig();
  return {0, "success"};
}

}  // namespace oper
