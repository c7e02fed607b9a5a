#include "share/file/collect.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "core/nvlog/nvlog.h"
#include "core/utils/utils.h"
#include "share/file/sqlStore.h"
#include "share/file/store.h"

namespace file {

namespace {

std::mutex gCollectLock;
std::vector<CollectFileList> gCollectFileLists;  // guarded by gCollectLock
bool gCollectFilled = false;                     // guarded by gCollectLock; false: saved as null
base::JsonStore gCollectStore{"conf/collect.data"};

// The list as the file holds it; under gCollectLock.
base::json CollectJson() { return gCollectFilled ? base::json(gCollectFileLists) : base::json(nullptr); }

// Stores the change of `generation`; call without the lock.
base::Status SaveCollectJson(uint64_t generation) {
  return SaveStore(gCollectStore, generation, gCollectLock, CollectJson);
}

// Stores a change just made under `lock`, which the save releases for its
// write; `undo` takes it back under the lock when the file cannot be written.
template <class Undo>
base::Status SaveCollectOrUndo(std::unique_lock<std::mutex>& lock, Undo&& undo) {
  return SaveStoreOrUndo(gCollectStore, lock, CollectJson, undo);
}

std::vector<CollectFileList>::iterator Find(const std::string& path, const std::string& owner) {
  for (auto it = gCollectFileLists.begin(); it != gCollectFileLists.end(); ++it)
    if (it->Name == owner && it->Path == path) return it;
  return gCollectFileLists.end();
}

void LoadCollectJson(const std::string& path) {
  nvlog::Info("load collect");
  gCollectStore.SetPath(path);
  bool aside = false;
  std::optional<base::json> j = LoadStoreFile(path, &aside);
  if (!j) return;
  try {
    gCollectFileLists = j->get<std::vector<CollectFileList>>();
    gCollectFilled = !gCollectFileLists.empty();
  } catch (const std::exception& e) {
    nvlog::Error("parse json error({})", base::JsonDump(*j));
    gCollectFileLists.clear();
  }
}

}  // namespace

void to_json(base::json& j, const CollectFileList& c) {
  j = base::json::object();
  j["Path"] = c.Path;
  j["Name"] = c.Name;
  j["Size"] = c.Size;
  j["UpdateTime"] = c.UpdateTime;
  j["IsDir"] = c.IsDir;
  j["IsTop"] = c.IsTop;
}

void from_json(const base::json& j, CollectFileList& c) {
  c.Path = j.value("Path", std::string());
  c.Name = j.value("Name", std::string());
  c.Size = j.value("Size", int64_t{0});
  c.UpdateTime = j.value("UpdateTime", int64_t{0});
  c.IsDir = j.value("IsDir", false);
  c.IsTop = j.value("IsTop", false);
}

void LoadCollect() {
  std::unique_lock lock(gCollectLock);
  if (SqlStoreKind()) {
    sql::LoadCollectBySqlite();
    gCollectStore.OpenGate();
    return;
  }
  const std::string p = StorePath("conf/collect.data");
  const std::string d = StorePath("conf/norvane.db");
  gCollectStore.SetPath(p);
  base::Result<bool> sqlite = utils::SqliteSupportSystem();
  if (sqlite.ok() && *sqlite && gCollectStore.ImportDue(d)) {
    if (auto rows = ReadSqlTable(d, "collectLists2")) {
      for (const SqlRow& r : *rows) {
        CollectFileList c;
        c.Path = r.Get("Path").value_or("");
        c.Name = r.Get("Name").value_or("");
        c.Size = std::strtoll(r.Get("Size").value_or("0").c_str(), nullptr, 10);
        c.UpdateTime = std::strtoll(r.Get("UpdateTime").value_or("0").c_str(), nullptr, 10);
        std::string dir = r.Get("IsDir").value_or("0");
        c.IsDir = dir == "1" || dir == "true" || dir == "TRUE";
        gCollectFileLists.push_back(std::move(c));
      }
      gCollectFilled = !gCollectFileLists.empty();
    }
    // The requests that come meanwhile still wait at the gate.
    const uint64_t generation = gCollectStore.Changed();
    lock.unlock();
    (void)SaveCollectJson(generation);
    lock.lock();
  } else {
    LoadCollectJson(p);
  }
  gCollectStore.OpenGate();
}

base::Status AddCollect(const std::string& path, const std::string& owner, int64_t size, int64_t added, bool isDir) {
  std::unique_lock lock(gCollectLock);
  gCollectStore.WaitForLoad(lock);
  if (SqlStoreKind()) return sql::AddCollect(path, owner, size, added, isDir);
  if (Find(path, owner) != gCollectFileLists.end()) {
    nvlog::Error("AddCollect({}) failed exist({}, {})", owner, path, 1);
    return base::Status::Fail("exist", 1004);
  }
  gCollectFileLists.insert(gCollectFileLists.begin(), CollectFileList{path, owner, size, added, isDir, false});
  const bool filled = std::exchange(gCollectFilled, true);
  const base::Status st = SaveCollectOrUndo(lock, [&] {
    if (auto it = Find(path, owner); it != gCollectFileLists.end()) gCollectFileLists.erase(it);
    if (!filled && gCollectFileLists.empty()) gCollectFilled = false;
  });
  lock.unlock();
  if (!st.ok()) {
    nvlog::Error("insert collect db failed({}): {}", path, st.text);
    return base::Status::Fail("insert collect db failed");
  }
  return {0, "success"};
}

base::Status DeleteCollect(const std::string& path, const std::string& owner) {
  std::unique_lock lock(gCollectLock);
  gCollectStore.WaitForLoad(lock);
  if (SqlStoreKind()) return sql::DeleteCollect(path, owner);
  auto it = Find(path, owner);
  base::Status st;
  if (it == gCollectFileLists.end()) {
    st = base::Status::Fail(owner + " not found " + path);
  } else {
    const size_t at = static_cast<size_t>(it - gCollectFileLists.begin());
    CollectFileList removed = std::move(*it);
    gCollectFileLists.erase(it);
    st = SaveCollectOrUndo(lock, [&] {
      if (Find(path, owner) != gCollectFileLists.end()) return;  // marked again meanwhile
      const size_t back = std::min(at, gCollectFileLists.size());
      gCollectFileLists.insert(gCollectFileLists.begin() + static_cast<ptrdiff_t>(back), std::move(removed));
    });
  }
  lock.unlock();
  if (!st.ok()) {
    nvlog::Error("delete collect failed({}): {}", path, st.text);
    return base::Status::Fail(st.text);
  }
  return {0, "success"};
}

base::Status UpdateCollectTop(const std::string& path, const std::string& owner, bool pinned) {
  std::unique_lock lock(gCollectLock);
  gCollectStore.WaitForLoad(lock);
  if (SqlStoreKind()) return sql::UpdateCollectTop(path, owner, pinned);
  auto it = Find(path, owner);
  base::Status st;
  if (it == gCollectFileLists.end()) {
    st = base::Status::Fail(owner + " not found " + path);
  } else if (it->IsTop != pinned) {
    it->IsTop = pinned;
    st = SaveCollectOrUndo(lock, [&] {
      // Unless a later change has set it meanwhile.
      if (auto now = Find(path, owner); now != gCollectFileLists.end() && now->IsTop == pinned) now->IsTop = !pinned;
    });
  }
  lock.unlock();
  if (!st.ok()) {
    nvlog::Error("update collect failed({}): {}", path, st.text);
    return base::Status::Fail(st.text);
  }
  return {0, "success"};
}

std::vector<CollectFileList> GetCollect(const std::string& owner, bool all) {
  std::unique_lock lock(gCollectLock);
  gCollectStore.WaitForLoad(lock);
  if (SqlStoreKind()) return sql::GetCollect(owner, all);
  std::vector<CollectFileList> top, rest;
  for (const CollectFileList& c : gCollectFileLists) {
    if (!all && c.Name != owner) continue;
    (c.IsTop ? top : rest).push_back(c);
  }
  top.insert(top.end(), rest.begin(), rest.end());
  return top;
}

}  // namespace file
