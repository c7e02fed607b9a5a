/*
 * Adds, changes and removes peer-node records in the configuration's list, with the address as the
 * unique key. Each operation edits the list under gConfigLock, releases the lock, and then passes
 * SaveConfigOrUndo a closure that reverses the edit. Other threads may change the list in between,
 * so the closures search by address or clamp a position instead of keeping iterators.
 */
#include "sync/oper/nodeMgmt.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "core/header/config.h"
#include "core/utils/utils.h"

namespace oper {

namespace {
constexpr size_t kMaxNodes = 256;  // entries of the registry

// Caller holds gConfigLock.
void EraseNodeLocked(const std::string& addr) {
  auto& list = header::TotalData.NodeData;
  auto it = std::find_if(list.begin(), list.end(), [&](const header::NodeData& n) { return n.Addr == addr; });
  if (it != list.end()) list.erase(it);
}
}  // namespace

nv::base::Status AddNodeMgmt(const std::string& addr, const std::string& username, const std::string& password) {
  // Hashed before the lock is taken, to keep the locked part short.
  const std::string digest = utils::Md5Hex(password);
  {
    std::lock_guard lock(header::gConfigLock);
    auto& list = header::TotalData.NodeData;
    if (std::any_of(list.begin(), list.end(), [&](const header::NodeData& n) { return n.Addr == addr; })) {
      return nv::base::Status::Fail("addr is exist");
    }
    // Checked after the duplicate test, so a known address is reported as such even when the list
    // is full at 256 entries.
    if (list.size() >= kMaxNodes) return nv::base::Status::Fail("too many nodes");
    list.push_back({addr, username, digest});
  }
  if (nv::base::Status st = header::SaveConfigOrUndo([&] { EraseNodeLocked(addr); }); !st) return st;
  return {0, "success"};
}

nv::base::Status UpdateNodeMgmt(const std::string& addr, const std::string& username, const std::string& password) {
  bool changed = false;
  header::NodeData old;
  {
    std::lock_guard lock(header::gConfigLock);
    auto& list = header::TotalData.NodeData;
    auto it = std::find_if(list.begin(), list.end(), [&](const header::NodeData& n) { return n.Addr == addr; });
    if (it == list.end()) return nv::base::Status::Fail("addr is unexist");
    // A full copy taken before either field changes, so that the undo restores both together.
    old = *it;
    if (!password.empty()) {
      const std::string digest = utils::Md5Hex(password);
      // Typing the current password again is no change. The digest of "***" is refused as well, so
      // that text never becomes a password here.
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
  // Empty or equal values leave `changed` false, and the configuration is not written.
  if (changed) {
    nv::base::Status st = header::SaveConfigOrUndo([&] {
      auto& list = header::TotalData.NodeData;
      auto it = std::find_if(list.begin(), list.end(), [&](const header::NodeData& n) { return n.Addr == addr; });
      if (it != list.end()) *it = old;
    });
    if (!st) return st;
  }
  return {0, "success"};
}

nv::base::Status DeleteNodeMgmt(const std::string& addr) {
  std::pair<size_t, header::NodeData> removed;
  {
    std::lock_guard lock(header::gConfigLock);
    auto& list = header::TotalData.NodeData;
    auto it = std::find_if(list.begin(), list.end(), [&](const header::NodeData& n) { return n.Addr == addr; });
    if (it == list.end()) return nv::base::Status::Fail("not found user");
    removed = {static_cast<size_t>(it - list.begin()), *it};
    list.erase(it);
  }
  nv::base::Status st = header::SaveConfigOrUndo([&] {
    auto& list = header::TotalData.NodeData;
    // Puts the record back in its old place, or at the end if the list has shrunk: index 4 in a
    // list now 3 long becomes 3.
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(std::min(removed.first, list.size())), removed.second);
  });
  if (!st) return st;
  return {0, "success"};
}

}  // namespace oper
