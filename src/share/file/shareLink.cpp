#include "share/file/shareLink.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <mutex>
#include <tuple>
#include <utility>

#include "base/io/asio.hpp"
#include "base/io/runtime.h"
#include "core/nvlog/nvlog.h"
#include "core/utils/utils.h"
#include "share/file/sqlStore.h"
#include "share/file/store.h"

namespace file {

namespace {

constexpr int64_t kIdLength = 15;

std::mutex gShareLinkLock;
std::vector<LinkFileList> gShareLinkFileLists;  // guarded by gShareLinkLock
bool gShareLinkFilled = false;                  // guarded by gShareLinkLock; false: saved as null
base::JsonStore gShareLinkStore{"conf/shareLink.data"};
// Set while a save of counted downloads is queued and has not yet begun.
std::atomic<bool> gCountSaveQueued{false};

int64_t Now() { return static_cast<int64_t>(time(nullptr)); }

// The list as the file holds it; under gShareLinkLock.
base::json LinksJson() { return gShareLinkFilled ? base::json(gShareLinkFileLists) : base::json(nullptr); }

// Stores the change of `generation`; call without the lock. The list is
// encoded under the lock, the file written and synced outside it, so a
// lookup never waits on the disk.
base::Status SaveShareLinkJson(uint64_t generation) {
  return SaveStore(gShareLinkStore, generation, gShareLinkLock, LinksJson);
}

// Stores a change just made under `lock`, which the save releases for its
// write; `undo` takes it back under the lock when the file cannot be written.
template <class Undo>
base::Status SaveShareLinkOrUndo(std::unique_lock<std::mutex>& lock, Undo&& undo) {
  return SaveStoreOrUndo(gShareLinkStore, lock, LinksJson, undo);
}

LinkFileList* FindById(const std::string& id) {
  for (LinkFileList& l : gShareLinkFileLists)
    if (l.NO == id) return &l;
  return nullptr;
}

// Stores the change just made to `*l` under `lock` (`before`: the link as it
// was). The lock is released for the save and held again on return; a
// failed save puts the link back unless a later change has touched it
// meanwhile (that change's own save then stores or undoes both).
base::Status StoreLinkChange(std::unique_lock<std::mutex>& lock, const LinkFileList* l, const LinkFileList& before) {
  const LinkFileList after = *l;
  const auto fields = [](const LinkFileList& x) {
    return std::tie(x.Password, x.ExpireTime, x.UpdateTime, x.Edit, x.Count);
  };
  return SaveShareLinkOrUndo(lock, [&] {
    LinkFileList* now = FindById(after.NO);
    if (now != nullptr && fields(*now) == fields(after)) *now = before;
  });
}

void LoadShareLinkJson(const std::string& path) {
  nvlog::Info("load shareLink");
  gShareLinkStore.SetPath(path);
  bool aside = false;
  std::optional<base::json> j = LoadStoreFile(path, &aside);
  if (!j) return;
  try {
    gShareLinkFileLists = j->get<std::vector<LinkFileList>>();
    gShareLinkFilled = !gShareLinkFileLists.empty();
  } catch (const std::exception&) {
    nvlog::Error("parse json error({})", base::JsonDump(*j));
    gShareLinkFileLists.clear();
  }
}

int64_t Number(const SqlRow& r, const char* col) {
  return std::strtoll(r.Get(col).value_or("0").c_str(), nullptr, 10);
}

}  // namespace

void to_json(base::json& j, const LinkFileList& l) {
  j = base::json::object();
  j["NO"] = l.NO;
  j["Name"] = l.Name;
  j["Path"] = l.Path;
  j["Password"] = l.Password;
  j["Size"] = l.Size;
  j["ExpireTime"] = l.ExpireTime;
  j["UpdateTime"] = l.UpdateTime;
  j["Edit"] = l.Edit;
  j["Count"] = l.Count;
  j["IsDir"] = l.IsDir;
  j["TargetName"] = l.TargetName;
}

void from_json(const base::json& j, LinkFileList& l) {
  l.NO = j.value("NO", std::string());
  l.Name = j.value("Name", std::string());
  l.Path = j.value("Path", std::string());
  l.Password = j.value("Password", std::string());
  l.Size = j.value("Size", int64_t{0});
  l.ExpireTime = j.value("ExpireTime", int64_t{0});
  l.UpdateTime = j.value("UpdateTime", int64_t{0});
  l.Edit = j.value("Edit", int64_t{0});
  l.Count = j.value("Count", int64_t{0});
  l.IsDir = j.value("IsDir", false);
  l.TargetName = j.value("TargetName", std::string());
}

void LoadLink() {
  std::unique_lock lock(gShareLinkLock);
  if (SqlStoreKind()) {
    sql::LoadLinkSqite();
    gShareLinkStore.OpenGate();
    return;
  }
  const std::string p = StorePath("conf/shareLink.data");
  const std::string d = StorePath("conf/norvane.db");
  gShareLinkStore.SetPath(p);
  base::Result<bool> sqlite = utils::SqliteSupportSystem();
  if (sqlite.ok() && *sqlite && gShareLinkStore.ImportDue(d)) {
    // Older tables lack TargetName and Edit: absent and NULL read as "" and 0.
    if (auto rows = ReadSqlTable(d, "linkLists2")) {
      for (const SqlRow& r : *rows) {
        LinkFileList l;
        l.NO = r.Get("NO").value_or("");
        l.Name = r.Get("Name").value_or("");
        l.Path = r.Get("Path").value_or("");
        l.Password = r.Get("Password").value_or("");
        l.Size = Number(r, "Size");
        l.ExpireTime = Number(r, "ExpireTime");
        l.UpdateTime = Number(r, "UpdateTime");
        l.Count = Number(r, "Count");
        std::string dir = r.Get("IsDir").value_or("0");
        l.IsDir = dir == "1" || dir == "true" || dir == "TRUE";
        l.TargetName = r.Get("TargetName").value_or("");
        l.Edit = Number(r, "Edit");
        gShareLinkFileLists.push_back(std::move(l));
      }
      gShareLinkFilled = !gShareLinkFileLists.empty();
    }
    // The requests that come meanwhile still wait at the gate.
    const uint64_t generation = gShareLinkStore.Changed();
    lock.unlock();
    (void)SaveShareLinkJson(generation);
    lock.lock();
  } else {
    LoadShareLinkJson(p);
  }
  gShareLinkStore.OpenGate();
}

base::Status AddLink(const std::string& owner, const std::string& path, const std::string& password, int64_t size,
                     int64_t days, int64_t edit, bool isDir) {
  std::unique_lock lock(gShareLinkLock);
  gShareLinkStore.WaitForLoad(lock);
  if (SqlStoreKind()) return sql::AddLink(owner, path, password, size, days, edit, isDir);
  std::string id;
  do {
    id = utils::GetRandomString(kIdLength);  // a secure random source
  } while (FindById(id) != nullptr);
  const int64_t now = Now();
  for (const LinkFileList& l : gShareLinkFileLists) {
    if (l.Name == owner && l.Path == path) {
      nvlog::Error("AddLink({}) failed exist({}, {})", owner, path, 1);
      return base::Status::Fail("exist", 1004);
    }
  }
  gShareLinkFileLists.insert(gShareLinkFileLists.begin(),
                             LinkFileList{id, owner, path, password, size, days, now, edit, 0, isDir, ""});
  const bool filled = std::exchange(gShareLinkFilled, true);
  const base::Status st = SaveShareLinkOrUndo(lock, [&] {
    std::erase_if(gShareLinkFileLists, [&id](const LinkFileList& l) { return l.NO == id; });
    if (!filled && gShareLinkFileLists.empty()) gShareLinkFilled = false;
  });
  lock.unlock();
  if (!st.ok()) {
    nvlog::Error("insert link db failed({}): {}", id, st.text);
    return base::Status::Fail("insert link db failed");
  }
  return {0, "success"};
}

LinkLookup GetLinkByNO(const std::string& id) {
  std::unique_lock lock(gShareLinkLock);
  gShareLinkStore.WaitForLoad(lock);
  if (SqlStoreKind()) return sql::GetLinkByNO(id);
  LinkLookup out;
  if (const LinkFileList* l = FindById(id)) {
    out.link = *l;
    out.count = 1;
  } else {
    out.status = base::Status::Fail("not found");
  }
  return out;
}

base::Status UpdateLink(const std::string& id) {
  std::unique_lock lock(gShareLinkLock);
  gShareLinkStore.WaitForLoad(lock);
  if (SqlStoreKind()) return sql::UpdateLink(id);
  base::Status st;
  if (LinkFileList* l = FindById(id)) {
    const LinkFileList before = *l;
    l->UpdateTime = Now();
    l->Count += 1;
    st = StoreLinkChange(lock, l, before);
  } else {
    st = base::Status::Fail(fmt::format("not found id={}", id));
    nvlog::Error("{}", st.text);
  }
  lock.unlock();
  if (!st.ok()) {
    nvlog::Error("update link failed({}): {}", id, st.text);
    return base::Status::Fail("update link failed");
  }
  return {0, "success"};
}

void CountLinkDownload(const std::string& id) {
  {
    std::unique_lock lock(gShareLinkLock);
    gShareLinkStore.WaitForLoad(lock);
    if (SqlStoreKind()) {
      (void)sql::UpdateLink(id);  // one row written; a failure is logged there
      return;
    }
    LinkFileList* l = FindById(id);
    if (l == nullptr) {
      nvlog::Error("update link failed({}): not found id={}", id, id);
      return;
    }
    l->UpdateTime = Now();
    l->Count += 1;
    gShareLinkStore.Changed();
  }
  if (gCountSaveQueued.exchange(true)) return;  // the queued save takes this count too
  asio::post(nv::base::BlockingPool(), [] {
    // Cleared before the state is encoded: a count made after this point
    // queues a save of its own.
    gCountSaveQueued.store(false);
    if (base::Status st = SaveShareLinkJson(gShareLinkStore.generation()); !st.ok())
      nvlog::Error("update link failed(counted downloads): {}", st.text);
  });
}

base::Status UpdateLinkAttribute(const std::string& id, const std::string& owner, const std::string& password,
                                 int64_t days, int64_t edit) {
  std::unique_lock lock(gShareLinkLock);
  gShareLinkStore.WaitForLoad(lock);
  if (SqlStoreKind()) return sql::UpdateLinkAttribute(id, owner, password, days, edit);
  LinkFileList* l = FindById(id);
  base::Status st;
  if (l == nullptr || l->Name != owner) {
    st = base::Status::Fail(fmt::format("not found id={}", id));
    nvlog::Error("{}", st.text);
  } else if (l->ExpireTime != days || l->Password != password || l->Edit != edit) {
    const LinkFileList before = *l;
    if (l->ExpireTime != days) l->UpdateTime = Now();
    l->ExpireTime = days;
    l->Password = password;
    l->Edit = edit;
    st = StoreLinkChange(lock, l, before);
  }
  lock.unlock();
  if (!st.ok()) {
    nvlog::Error("update link failed({}): {}", id, st.text);
    return base::Status::Fail("update link failed");
  }
  return {0, "success"};
}

base::Status DeleteLink(const std::string& id, const std::string& owner) {
  std::unique_lock lock(gShareLinkLock);
  gShareLinkStore.WaitForLoad(lock);
  if (SqlStoreKind()) return sql::DeleteLink(id, owner);
  base::Status st = base::Status::Fail(owner + " not found " + id);
  for (auto it = gShareLinkFileLists.begin(); it != gShareLinkFileLists.end(); ++it) {
    if (it->NO == id && it->Name == owner) {
      const size_t at = static_cast<size_t>(it - gShareLinkFileLists.begin());
      LinkFileList removed = std::move(*it);
      gShareLinkFileLists.erase(it);
      st = SaveShareLinkOrUndo(lock, [&] {
        if (FindById(id) != nullptr) return;  // made again meanwhile
        const size_t back = std::min(at, gShareLinkFileLists.size());
        gShareLinkFileLists.insert(gShareLinkFileLists.begin() + static_cast<ptrdiff_t>(back), std::move(removed));
      });
      break;
    }
  }
  lock.unlock();
  if (!st.ok()) {
    nvlog::Error("delete link failed({}): {}", id, st.text);
    return base::Status::Fail("delete link failed");
  }
  return {0, "success"};
}

std::vector<LinkFileList> GetLink(const std::string& owner, bool all) {
  std::unique_lock lock(gShareLinkLock);
  gShareLinkStore.WaitForLoad(lock);
  if (SqlStoreKind()) return sql::GetLink(owner, all);
  std::vector<LinkFileList> out;
  for (const LinkFileList& l : gShareLinkFileLists)
    if (all || l.Name == owner) out.push_back(l);
  return out;
}

}  // namespace file
