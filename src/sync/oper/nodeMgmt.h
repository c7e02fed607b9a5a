// The node registry: known peer nodes (address, user name, password digest)
// in the main configuration's "nodeData", in the order they were added.
// Any thread (takes gConfigLock itself).
#pragma once

#include <string>

#include "base/core/status.h"

namespace oper {

// (0, "success"), or (1, "addr is exist").
nv::base::Status AddNodeMgmt(const std::string& addr, const std::string& username, const std::string& password);
// (0, "success") also when nothing changed; (1, "addr is unexist"). A
// password of "***" keeps the stored digest.
nv::base::Status UpdateNodeMgmt(const std::string& addr, const std::string& username, const std::string& password);
// (0, "success"), or (1, "not found user").
nv::base::Status DeleteNodeMgmt(const std::string& addr);

}  // namespace oper
