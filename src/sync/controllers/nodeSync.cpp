/*
 * Keeps the table of node pairs (gNvsyncnode) and reports the statistics gathered for them
 * (gNodeStats), both guarded by gNodeLock. Adding, updating and deleting follow one pattern:
 * change the table under the lock, release it, save the configuration, and take the change back
 * under the lock if the save failed. A pair is keyed by its normalised local path, which is also
 * its name and the key of its statistics. Answers are built as JSON copies under the lock and as a
 * rule sent after it.
 */
#include "sync/controllers/nodeSync.h"

#include <charconv>
#include <mutex>
#include <vector>

#include "console/controllers/admin_common.h"
#include "console/controllers/reply.h"
#include "console/controllers/session.h"
#include "core/header/config.h"
#include "sync/fileProcess/nvsyncnode.h"
#include "sync/fileSync/nodeSync.h"
#include "sync/fileSync/singleFileSync.h"
#include "sync/oper/fileSync.h"

namespace controllers {
namespace {

using fileProcess::gNodeLock;
using fileProcess::gNodeStats;
using fileProcess::gNvsyncnode;
using fileProcess::Nodes;

// A decimal integer with an optional sign; anything else reads as 0.
int64_t Atoi(std::string_view s) {
  // std::from_chars takes a minus sign but no plus, so a leading plus is removed first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end must be reached, so "12x" gives 0 and not 12; a number too large for int64_t sets ec
  // and gives 0 as well.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty() || s.front() == '+') return 0;
  return v;
}

// With a refusal set, rec is a default record and must not be used; callers test refusal first.
struct PairForm {
  Nodes rec;
  std::string refusal;  // "" when the form is good
};

// Checks 1 to 5 of add-node and update-node.
PairForm ReadPairForm(http::Request& req) {
  PairForm f;
  const std::string period = req.PostForm("period"), model = req.PostForm("model");
  // An empty field means 600, but text that is no number reads as 0 and is then refused by the
  // lower bound of 5.
  f.rec.Period = period.empty() ? 600 : Atoi(period);
  if (f.rec.Period < 5) return {{}, "period < 5"};
  f.rec.Model = model.empty() ? 0 : Atoi(model);
  if (f.rec.Model < 0 || f.rec.Model > 2) return {{}, "model not is 0, 1, 2"};
  f.rec.Switch = req.PostForm("switch") == "on";
  f.rec.Node1.Path = req.PostForm("pathA");
  f.rec.Node2.Path = req.PostForm("pathB");
  f.rec.Node2.Addr = req.PostForm("addrB");
  f.rec.Node2.Username = req.PostForm("usernameB");
  f.rec.Node2.Password = req.PostForm("passwordB");
  // Tested on the text as sent, before it is normalised, so that the message names the field left
  // empty.
  if (f.rec.Node1.Path.empty()) return {{}, "pathA is NULL"};
  if (f.rec.Node2.Path.empty()) return {{}, "pathB is NULL"};
  if (f.rec.Node2.Addr.empty()) return {{}, "addrB is NULL"};
  // The normalised form becomes the table key. GetNode and DeleteNode look up the path they are
  // given without normalising it, so their callers must send this form.
  f.rec.Node1.Path = fileSync::NormalisePath(f.rec.Node1.Path);
  f.rec.Node2.Path = fileSync::NormalisePath(f.rec.Node2.Path);
  // What no field carries: the engine finds the pair, keys its statistics
  // and names its store by Name, and the routes go by the local path, so the
  // two are one; the loop scans (SyncMethod 1) and carries everything over
  // the peer file API (Channel 2).
  f.rec.Name = f.rec.Node1.Path;
  f.rec.SyncMethod = 1;
  f.rec.Channel = 2;
  return f;
}

// 0 "success" with the statistics under `path`, else 1 "not found path".
void AnswerStats(http::Response& res, const std::string& path) {
  // Filled under the lock and sent after it. The lookup is in the statistics, not in the table of
  // pairs, so a registered pair without statistics yet is answered with "not found path".
  json result;
  {
    std::lock_guard lock(gNodeLock);
    auto it = gNodeStats.find(path);
    if (it == gNodeStats.end()) return SendJsonReply(res, 1, "not found path");
    result = fileProcess::NodeStatsJson(it->second);
  }
  SendJsonReply(res, 0, "success", {{"result", result}});
}

// A row with each key preset, so that a pair without statistics still gives the page the same keys
// as the others.
json DetailRow(const std::string& name) {
  json r = json::object();
  r["Name"] = name;
  r["Period"] = 0;
  r["SyncMethod"] = 0;
  r["Switch"] = false;
  for (const char* k : {"Path1", "Addr2", "Path2", "Username2", "Password2"}) r[k] = "";
  for (const char* k : {"TotalCountA", "TotalCountB", "FileCountA", "FolderCountA", "FileCountB", "FolderCountB"}) {
    r[k] = 0;
  }
  r["IsSync"] = false;
  r["Status"] = "";
  r["LocalPath"] = "";
  r["RemotePath"] = "";
  return r;
}

}  // namespace

void FileSyncStatus(http::Request& req, http::Response& res) {
  Session s = GetSession(req);
  const std::string wanted = req.Query("name");
  std::vector<json> rows;
  {
    // One lock spans both maps, so each row joins a pair with its statistics as they stood at the
    // same moment.
    std::lock_guard lock(gNodeLock);
    for (const auto& [path, pair] : gNvsyncnode.SyncNodes) {
      json row = DetailRow(pair.Name);
      if (auto it = gNodeStats.find(pair.Name); it != gNodeStats.end()) {
        const fileProcess::NodeStats& st = it->second;
        row["TotalCountA"] = st.TotalCountA;
        row["TotalCountB"] = st.TotalCountB;
        row["FileCountA"] = st.FileCountA;
        row["FolderCountA"] = st.FolderCountA;
        row["FileCountB"] = st.FileCountB;
        row["FolderCountB"] = st.FolderCountB;
        row["LocalPath"] = st.Nodes.Node1.Path;
        row["RemotePath"] = st.Nodes.Node2.Addr + "@" + st.Nodes.Node2.Path;
        // The state becomes display text: "wait" with a LeaveTime of 42 shows as "42s后同步". Only
        // "running" sets IsSync, and a state not listed here is shown as it is.
        if (st.Status == "off") {
          row["Status"] = "未开启同步";
        } else if (st.Status == "wait") {
          row["Status"] = std::to_string(st.LeaveTime) + "s后同步";
        } else if (st.Status == "running") {
          row["Status"] = "同步中...";
          row["IsSync"] = true;
        } else {
          row["Status"] = st.Status;
        }
      }
      // The pair asked for moves to the front and the rest keep their order: a, b, c with b wanted
      // gives b, a, c. An unknown name changes nothing.
      if (!wanted.empty() && pair.Name == wanted) {
        rows.insert(rows.begin(), std::move(row));
      } else {
        rows.push_back(std::move(row));
      }
    }
  }
  json page{{"isLogin", true},
            {"loginUsername", s.username},
            {"isAdmin", IsAdmin(s.username)},
            {"isMobile", MobileAgent(req)},
            {"data", rows},
            {"fileSyncFlag", true},
            {"flagVersion", header::gFlagVersion.load()},
            {"errCode", 0},
            {"errMsg", "success"}};
  RenderPage(req, res, "fileSyncStatus.html", page);
}

void UpdateService(http::Request& req, http::Response& res) {
  const std::string path = req.PostForm("path"), action = req.PostForm("action");
  if (path.empty()) return SendJsonReply(res, 1, "path is null");
  // Checked here, so the operation receives no word but "start" or "stop".
  if (action != "start" && action != "stop") return SendJsonReply(res, 1, "action error");
  nv::base::Status st = oper::UpdateService(path, action);
  SendJsonReply(res, st.code, st.text);
}

void GetNode(http::Request& req, http::Response& res) {
  const std::string path = req.Query("path");
  // With a path the result is that pair's statistics; without one it is an object of all of them,
  // keyed by name, and {} when there are none.
  if (!path.empty()) return AnswerStats(res, path);
  json all = json::object();
  {
    std::lock_guard lock(gNodeLock);
    for (const auto& [name, st] : gNodeStats) all[name] = fileProcess::NodeStatsJson(st);
  }
  SendJsonReply(res, 0, "success", {{"result", all}});
}

void AddNode(http::Request& req, http::Response& res) {
  PairForm f = ReadPairForm(req);
  if (!f.refusal.empty()) return SendJsonReply(res, 1, f.refusal);
  const std::string path = f.rec.Node1.Path;
  {
    // The tests and the insertion share one lock, so two requests for the same path cannot both
    // find it free, nor can two together exceed the limit.
    std::lock_guard lock(gNodeLock);
    if (gNvsyncnode.SyncNodes.count(path)) return SendJsonReply(res, 1, "node is exist");
    if (gNvsyncnode.SyncNodes.size() >= fileProcess::kMaxNodePairs) return SendJsonReply(res, 1, "too many nodes");
    // Set before the record is copied into the table, so that the entry and the record given to
    // StartService carry the same generation.
    f.rec.Generation = fileProcess::NextGeneration();
    gNvsyncnode.SyncNodes.emplace(path, f.rec);
  }
  // Called with the lock released, as in the other changing handlers. The service starts only
  // after a successful save, so a pair that was taken back never runs.
  if (fileProcess::SaveConfig() != 0) {
    {
      std::lock_guard lock(gNodeLock);
      gNvsyncnode.SyncNodes.erase(path);
    }
    return SendJsonReply(res, 1, "write " + fileProcess::NodeTablePath() + " err");
  }
  (void)fileSync::StartService(f.rec);  // its outcome is the pair's Status
  AnswerStats(res, path);
}

void UpdateNode(http::Request& req, http::Response& res) {
  PairForm f = ReadPairForm(req);
  if (!f.refusal.empty()) return SendJsonReply(res, 1, f.refusal);
  const std::string path = f.rec.Node1.Path;
  decltype(f.rec) old;
  {
    std::lock_guard lock(gNodeLock);
    auto it = gNvsyncnode.SyncNodes.find(path);
    if (it == gNvsyncnode.SyncNodes.end()) return SendJsonReply(res, 1, "node is unexist");
    // The same registration: its running loop goes on with the new record.
    f.rec.Generation = it->second.Generation;
    // Puts the new record in place and keeps the former one for the undo below.
    old = std::exchange(it->second, f.rec);
  }
  if (fileProcess::SaveConfig() != 0) {
    {
      std::lock_guard lock(gNodeLock);
      // Searched again, because the lock was free during the save and the pair may have been
      // deleted meanwhile; an old iterator could dangle, and a deleted pair must not come back.
      if (auto it = gNvsyncnode.SyncNodes.find(path); it != gNvsyncnode.SyncNodes.end()) it->second = old;
    }
    return SendJsonReply(res, 1, "write " + fileProcess::NodeTablePath() + " err");
  }
  AnswerStats(res, path);
}

void DeleteNode(http::Request& req, http::Response& res) {
  // The field is read from a multipart body only, as the peers of this
  // route send it; an URL-encoded DELETE body carries no fields.
  std::string path;
  if (req.Header("Content-Type").rfind("multipart/form-data", 0) == 0) path = req.PostForm("path");
  if (path.empty()) return SendJsonReply(res, 1, "path is null");
  std::optional<decltype(gNvsyncnode.SyncNodes)::node_type> removed;
  {
    std::lock_guard lock(gNodeLock);
    // Takes the whole map node out, so it can be put back without a copy. For an unknown path the
    // handle is empty, and the request still goes on to save and answers 200.
    removed = gNvsyncnode.SyncNodes.extract(path);
  }
  if (fileProcess::SaveConfig() != 0) {
    {
      std::lock_guard lock(gNodeLock);
      // The test is on the handle inside the optional: an empty one has nothing to restore. If the
      // same path was added again meanwhile, insert leaves that newer entry alone.
      if (*removed) gNvsyncnode.SyncNodes.insert(std::move(*removed));
    }
    return SendJsonReply(res, 1, "write " + fileProcess::NodeTablePath() + " err");
  }
  {
    // Dropped only once the save has succeeded, so a deletion that was taken back keeps its
    // statistics.
    std::lock_guard lock(gNodeLock);
    gNodeStats.erase(path);
  }
  // Success is an empty body, unlike the JSON reply of the failures above.
  res.Send(200, "");
}

}  // namespace controllers
