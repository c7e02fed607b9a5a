#include "sync/fileProcess/nvsyncnode.h"

#include <openssl/crypto.h>

#include <filesystem>
#include <mutex>

#include "base/file_util.h"
#include "base/json.h"
#include "core/nvlog/nvlog.h"

namespace fileProcess {
namespace {

std::mutex gNodeLock;
std::string gPath = "./conf/nvsyncnode.cfg";  // guarded by gNodeLock
std::string gPrivToken;                       // guarded by gNodeLock

}  // namespace

std::string NodeTablePath() {
  std::lock_guard lock(gNodeLock);
  return gPath;
}

void SetNodeTablePathForTesting(std::string path) {
  std::lock_guard lock(gNodeLock);
  gPath = std::move(path);
}

void LoadPrivToken() {
  auto text = nv::base::ReadFile(NodeTablePath());
  std::string token;
  if (text.ok()) {
    auto j = nv::base::JsonParse(*text);
    if (j.is_object() && j.contains("PrivToken") && j["PrivToken"].is_string()) token = j["PrivToken"].get<std::string>();
  }
  std::lock_guard lock(gNodeLock);
  gPrivToken = std::move(token);
}

std::string PrivToken() {
  std::lock_guard lock(gNodeLock);
  return gPrivToken;
}

nv::base::Status SetPrivToken(std::string token) {
  std::string path;
  std::string text;
  {
    std::lock_guard lock(gNodeLock);
    gPrivToken = std::move(token);
    path = gPath;
    nv::base::json j = {{"PrivToken", gPrivToken}, {"SyncNodes", nv::base::json::object()}};
    text = nv::base::JsonDump(j);
  }
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  nv::base::Status st;
  for (int i = 0; i < 3; ++i) {  // see fileSync::SaveConfig: the start-up sweep of conf/
    st = nv::base::WriteFileAtomic(path, text, 0600);
    if (st.ok()) break;
  }
  if (!st.ok()) nvlog::Error("write {} err", path);
  return st;
}

bool TokenMatches(std::string_view given) {
  std::string token = PrivToken();
  if (token.empty() || given.size() != token.size()) return false;
  return CRYPTO_memcmp(token.data(), given.data(), token.size()) == 0;
}

}  // namespace fileProcess
