/*
 * Implements the relay table: nodes register and get a key, then prove themselves with it to
 * update, refresh or select an entry. A selection is stored on both sides, as SelectName in the
 * node and as a ClientName item plus ConnectNum in the target, and the helpers ending in Locked
 * keep the two in step under mu_. Changes of listed values raise generation_, which makes the kept
 * list texts stale. DataListView rebuilds those texts outside mu_, one builder at a time, and
 * Expire removes silent nodes. Log lines gather in a Notes object created before the lock, so they
 * are written after it is released.
 */
#include "relay/brServer/registry.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <sstream>

#include "base/core/json.h"
#include "base/core/json_fields.h"
#include "core/nvlog/nvlog.h"
#include "core/utils/utils.h"

#ifndef NV_BR_PRIVILEGED_ADDRS
// The text is split at commas with no trimming, so a space after a comma would become part of the
// address and stop it from matching.
#define NV_BR_PRIVILEGED_ADDRS "127.0.0.1,127.0.0.2"
#endif

namespace brServer {

namespace {
constexpr size_t kKeyLength = 10;
}  // namespace

namespace {

void AppendRow(std::string& out, const RetDataList& r) {
  nv::base::JsonFields row(out);
  row.Text("Name", r.Name).Text("IpAddr", r.IpAddr).Int("Port", r.Port).Text("PrivToken", r.PrivToken);
  row.Text("SecondToken", r.SecondToken).Int("ConnectNum", r.ConnectNum).Int("MaxConnectNum", r.MaxConnectNum);
  row.Text("Remark", r.Remark).Bool("Status", r.Status).Bool("Global", r.Global).Bool("IsBelong", r.IsBelong);
  row.End();
}

}  // namespace

// The reserve is an estimate: 160 bytes a row for key names, numbers and flags, plus the longer
// texts. Escaping or a long PrivToken can exceed it, which costs a reallocation and nothing else.
std::string RowsJson(const std::vector<RetDataList>& rows) {
  std::string out;
  size_t guess = 0;
  for (const auto& r : rows) guess += 160 + r.Name.size() + r.IpAddr.size() + r.SecondToken.size() + r.Remark.size();
  out.reserve(guess);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) out += ',';
    AppendRow(out, rows[i]);
  }
  return out;
}

// This is wall-clock time, so a system clock set forward by more than kExpireAfter makes entries
// look silent at the next scan until they refresh.
int64_t SystemClock() { return static_cast<int64_t>(::time(nullptr)); }

std::string ClientAddressText(std::string_view address) {
  if (address == "::1") return "127.0.0.1";
  constexpr std::string_view kMapped = "::ffff:";
  if (address.substr(0, kMapped.size()) == kMapped && address.find('.') != std::string_view::npos)
    return std::string(address.substr(kMapped.size()));
  return std::string(address);
}

// from_chars takes no leading plus sign, so one is removed first: "+80" gives 80. The whole text
// must be consumed ("80x" gives 0), and a number beyond 64 bits gives 0 too. The port range is not
// checked here: "70000" gives 70000.
int64_t ParsePortText(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return v;
}

// Declare it before the lock_guard in an operation: locals are destroyed in reverse order, so the
// lock is released first and the batch is written after. The defaulted source_location is
// evaluated at the call, so a line carries the place that reported it.
class Registry::Notes {
 public:
  using Text = std::initializer_list<std::string_view>;  // pieces of one line, joined
  void Error(Text text, const std::source_location& at = std::source_location::current()) {
    lines_.Add(nvlog::kLevelError, text, at);
  }
  void Warn(Text text, const std::source_location& at = std::source_location::current()) {
    lines_.Add(nvlog::kLevelWarn, text, at);
  }
  void Info(Text text, const std::source_location& at = std::source_location::current()) {
    lines_.Add(nvlog::kLevelInfo, text, at);
  }

 private:
  nvlog::Batch lines_;  // written when the operation's Notes go, after its lock
};

Registry::Registry(Clock clock, size_t maxEntries, std::vector<std::string> privileged, size_t cachedListBytes)
    : clock_(std::move(clock)),
      max_entries_(maxEntries),
      cached_list_bytes_(cachedListBytes),
      privileged_(std::move(privileged)) {}

std::vector<std::string> Registry::DefaultPrivilegedAddrs() {
  std::vector<std::string> out;
  std::stringstream in(NV_BR_PRIVILEGED_ADDRS);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

// Call with mu_ held. The pointer leads into the table, so it must not be used after the lock is
// released or the entry is removed.
DataList* Registry::Lookup(std::string_view name) {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

// Reads only the form and members fixed at construction, so callers run it before taking mu_.
// Selection state, CreateTime and the platform fields keep their defaults; UpdateData therefore
// copies named fields rather than the whole entry.
DataList Registry::BuildEntry(const ClientForm& f, std::string_view clientAddr) const {
  DataList e;
  e.Name = f.name;
  e.IpAddr = f.ipAddr;
  e.ExportIP = ClientAddressText(clientAddr);
  e.Keys = f.keys;
  e.Port = ParsePortText(f.port);
  e.PrivToken = f.privToken;
  e.SecondToken = f.secondToken;
  e.Global = f.global;
  e.Status = f.status;
  // The comparison is an exact text match on the address the node sent, not on clientAddr.
  for (const auto& a : privileged_)
    if (a == f.ipAddr) e.IsBelong = true;
  e.UpdateTime = clock_();
  e.MaxConnectNum = f.maxConnectNum;
  e.Remark = f.remark;
  return e;
}

// SelectName, ClientName, ConnectNum, CreateTime and the platform fields stay as stored, so
// selections survive an update. Lowering MaxConnectNum drops nobody: with 5 clients and a new
// limit of 3, the 5 stay and further nodes are refused until the count is below 3.
void Registry::UpdateData(Notes& notes, DataList& stored, const DataList& from) {
  stored.IpAddr = from.IpAddr;
  stored.ExportIP = from.ExportIP;
  stored.Port = from.Port;
  stored.PrivToken = from.PrivToken;
  stored.SecondToken = from.SecondToken;
  stored.Global = from.Global;
  stored.Status = from.Status;
  stored.IsBelong = from.IsBelong;
  stored.UpdateTime = from.UpdateTime;
  stored.Keys = from.Keys;
  stored.MaxConnectNum = from.MaxConnectNum;
  stored.Remark = from.Remark;
  Changed();
  notes.Info({"update ", stored.Name, " success!"});
}

base::Status Registry::CreateClientData(const ClientForm& f, std::string_view clientAddr) {
  Notes notes;
  DataList e = BuildEntry(f, clientAddr);
  std::lock_guard lock(mu_);
  if (DataList* stored = Lookup(f.name)) {
    if (stored->IpAddr == e.IpAddr && stored->Port == e.Port && stored->PrivToken == e.PrivToken) {
      // The key in a registration form is ignored. Without this line UpdateData would overwrite
      // the stored key, and the node's later calls with it would fail.
      e.Keys = stored->Keys;
      UpdateData(notes, *stored, e);
      notes.Info({"update success: name:", f.name});
      return {0, stored->Keys};
    }
    notes.Error({"update failed: name:", f.name});
    return base::Status::Fail("name exist!");
  }
  // Checked after the name lookup, so a node already in a full table can still register again.
  if (entries_.size() >= max_entries_) {
    std::string text = "registry is full(" + std::to_string(max_entries_) + ")";
    notes.Error({text, ", name:", f.name});
    return base::Status::Fail(text);
  }
  e.Platform = f.platform;
  e.OS = f.os;
  e.KernelArch = f.kernelArch;
  e.Keys = utils::GetRandomString(kKeyLength);
  e.CreateTime = e.UpdateTime;
  // Copied now because the entry is moved into the table before the key is returned.
  std::string key = e.Keys;
  entries_.emplace(e.Name, std::move(e));
  Changed();
  notes.Info({"add ", f.name, " success!"});
  return {0, key};
}

// The key alone proves the caller here, so address, port and token may all change, unlike in a
// repeated registration, where they must match.
base::Status Registry::UpdateClientData(const ClientForm& f, std::string_view clientAddr) {
  Notes notes;
  DataList e = BuildEntry(f, clientAddr);
  std::lock_guard lock(mu_);
  DataList* stored = Lookup(f.name);
  if (stored == nullptr) {
    notes.Error({f.name, " unexist!"});
    return base::Status::Fail(f.name + " unexist!");
  }
  if (stored->Keys != f.keys) {
    notes.Error({"update ", f.name, ": keys do not match"});
    return base::Status::Fail("keys error!");
  }
  UpdateData(notes, *stored, e);
  return {0, "update " + f.name + " success!"};
}

// Keys is deliberately absent from a row: it is the proof of ownership, and a list answer must not
// carry it.
RetDataList Registry::Row(const DataList& e, bool blankTokens) {
  RetDataList r;
  r.Name = e.Name;
  r.IpAddr = e.IpAddr;
  r.Port = e.Port;
  if (!blankTokens) {
    r.PrivToken = e.PrivToken;
    r.SecondToken = e.SecondToken;
  }
  r.ConnectNum = e.ConnectNum;
  r.MaxConnectNum = e.MaxConnectNum;
  r.Remark = e.Remark;
  r.Status = e.Status;
  r.Global = e.Global;
  r.IsBelong = e.IsBelong;
  return r;
}

// An unknown pn or a wrong ks is no error; the caller just gets the global rows. A proven caller
// also gets entries with its own PrivToken, tokens included. With "all", private rows are blanked
// even for a member of their group.
std::vector<RetDataList> Registry::DataListClientService(std::string_view pn, std::string_view ks) {
  Notes notes;
  std::vector<RetDataList> rows;
  std::lock_guard lock(mu_);
  const DataList* caller = Lookup(pn);
  if (caller == nullptr) notes.Warn({"not found name:", pn});
  const bool all = ks == "all";
  const bool proven = caller != nullptr && caller->Keys == ks;
  for (const auto& [name, e] : entries_) {
    if (all || e.Global || (proven && e.PrivToken == caller->PrivToken)) rows.push_back(Row(e, all && !e.Global));
  }
  return rows;
}

// Call with mu_ held. It tries the held text first, then the weak slot, which still works while
// some answer is sending a text too large to hold. Parts already in the view are left alone, so it
// can be called again after a wait.
bool Registry::TakeTextsLocked(ListView& view, bool all, const std::string* groupToken) {
  // The weak slots must be emptied as well: an answer still sending an old text keeps it alive,
  // and lock() would hand its outdated rows to a new caller.
  if (cached_generation_ != generation_) {
    cached_global_.reset();
    cached_all_.reset();
    cached_groups_.clear();
    live_global_.reset();
    live_all_.reset();
    live_groups_.clear();
    cached_bytes_ = 0;
    cached_generation_ = generation_;
  }
  if (!view.shared) view.shared = all ? cached_all_ : cached_global_;
  if (!view.shared) view.shared = (all ? live_all_ : live_global_).lock();
  if (groupToken != nullptr && !view.group) {
    if (auto it = cached_groups_.find(*groupToken); it != cached_groups_.end()) view.group = it->second;
  }
  if (groupToken != nullptr && !view.group) {
    if (auto it = live_groups_.find(*groupToken); it != live_groups_.end()) view.group = it->second.lock();
  }
  return view.shared && (groupToken == nullptr || view.group);
}

// Looks for ready texts, waits for its turn to build, looks again, copies the rows under mu_,
// writes the JSON without it, then locks once more to store the result. The first mu_ scope ends
// before build_mu_ is taken; holding mu_ while waiting for build_mu_ could deadlock with a builder
// that needs mu_.
ListView Registry::DataListView(std::string_view pn, std::string_view ks) {
  Notes notes;
  ListView view;
  const bool all = ks == "all";
  std::optional<std::string> groupToken;
  {
    std::lock_guard lock(mu_);
    const DataList* caller = Lookup(pn);
    if (caller == nullptr) notes.Warn({"not found name:", pn});
    // The token is copied because the caller's entry may change or vanish once mu_ is released.
    // "all" needs no group text, as its shared text already has the private rows.
    if (!all && caller != nullptr && caller->Keys == ks) groupToken = caller->PrivToken;
    if (TakeTextsLocked(view, all, groupToken ? &*groupToken : nullptr)) return view;
  }
  // One maker at a time: whoever waited here finds the text made meanwhile.
  std::lock_guard build(build_mu_);
  // Rows whose text is missing, gathered under the lock, written after it.
  std::optional<std::vector<RetDataList>> shared, group;
  uint64_t generation;
  {
    std::lock_guard lock(mu_);
    if (TakeTextsLocked(view, all, groupToken ? &*groupToken : nullptr)) return view;
    // Remembered so that the store step can tell whether the table changed while the JSON was
    // being written.
    generation = generation_;
    if (!view.shared) shared.emplace();
    if (groupToken && !view.group) group.emplace();
    // Global entries are kept out of the group text because the shared one has them. With global A
    // and B and private C of the caller's group, shared holds A and B and group holds C.
    for (const auto& [name, e] : entries_) {
      if (shared && (all || e.Global)) shared->push_back(Row(e, all && !e.Global));
      if (group && !e.Global && e.PrivToken == *groupToken) group->push_back(Row(e, false));
    }
  }
  const bool madeShared = shared.has_value(), madeGroup = group.has_value();
  // With no rows this is an empty string behind a non-null pointer, so it counts as made and is
  // not built again.
  if (madeShared) view.shared = std::make_shared<const std::string>(RowsJson(*shared));
  if (madeGroup) view.group = std::make_shared<const std::string>(RowsJson(*group));
  shared.reset();  // the rows go before the lock is taken again
  group.reset();
  std::lock_guard lock(mu_);
  // If the table has changed, the texts still answer this caller but are not stored, as they would
  // pass for rows of the newer generation.
  if (generation_ != generation || cached_generation_ != generation) return view;
  // With 20 MiB held and a limit of 32 MiB, a 16 MiB text does not fit; it is then reachable
  // through its weak slot alone.
  auto fits = [this](const std::string& text) { return cached_bytes_ + text.size() <= cached_list_bytes_; };
  if (madeShared) {
    auto& slot = all ? cached_all_ : cached_global_;
    if (!slot && fits(*view.shared)) {
      slot = view.shared;
      cached_bytes_ += slot->size();
    }
    (all ? live_all_ : live_global_) = view.shared;
  }
  if (madeGroup) {
    // The size is added only when emplace really inserts, which keeps cached_bytes_ equal to the
    // texts held.
    if (fits(*view.group) && cached_groups_.emplace(*groupToken, view.group).second) cached_bytes_ += view.group->size();
    live_groups_[*groupToken] = view.group;
  }
  return view;
}

base::Status Registry::DataHeartbeat(std::string_view pn, std::string_view sn, std::string_view ks) {
  Notes notes;
  std::lock_guard lock(mu_);
  DataList* e = Lookup(pn);
  if (e == nullptr) {
    notes.Error({"not found name:", pn});
    return base::Status::Fail("not found name");
  }
  if (e->Keys != ks) {
    notes.Error({"heartbeat ", pn, ": keys error"});
    return base::Status::Fail("keys error");
  }
  // Refreshed before the selection, so a node stays registered even when its relay is full or
  // gone. No Changed() here: UpdateTime is not in a row, and heartbeats would otherwise discard
  // the list texts constantly.
  e->UpdateTime = clock_();
  if (!sn.empty()) SelectLocked(notes, pn, sn, ks);
  return {0, "success"};
}

base::Status Registry::DataSelectServer(std::string_view pn, std::string_view sn, std::string_view ks) {
  Notes notes;
  std::lock_guard lock(mu_);
  return SelectLocked(notes, pn, sn, ks);
}

base::Status Registry::DataUnSelectServer(std::string_view pn, std::string_view sn, std::string_view ks) {
  Notes notes;
  std::lock_guard lock(mu_);
  return UnSelectLocked(notes, pn, sn, ks);
}

// Call with mu_ held; the mutex is not recursive, which is why DataHeartbeat comes here and not to
// DataSelectServer.
base::Status Registry::SelectLocked(Notes& notes, std::string_view pn, std::string_view sn, std::string_view ks) {
  const std::string p(pn), s(sn);
  DataList* node = Lookup(pn);
  if (node == nullptr) {
    notes.Error({p, " unexist"});
    return base::Status::Fail(p + " unexist");
  }
  if (node->Keys != ks) {
    notes.Error({"select ", p, ": keys error"});
    return base::Status::Fail("keys error");
  }
  DataList* target = Lookup(sn);
  if (target == nullptr) {
    notes.Error({"select failed(selectName unexist), name:", p, ", selectName:", s});
    return base::Status::Fail(s + " unexist");
  }
  auto& clients = target->ClientName;
  const bool attached = std::find(clients.begin(), clients.end(), p) != clients.end();
  if (node->SelectName == sn) {
    notes.Info({"select succcess(already choose), name:", p, ", selectName:", s});
    // The relay registered again (a new entry): the node comes back whatever the limit.
    if (!attached) {
      clients.push_back(p);
      ++target->ConnectNum;
      Changed();
    }
    return {0, "success(already choose)"};
  }
  // The limit is tested before the old choice is left, so a refused node keeps its previous relay.
  // At 10 clients of 10 the answer is "reach the maximum 10(10)"; a limit of 0 admits nobody new.
  if (target->ConnectNum < target->MaxConnectNum) {
    // Leaving the previous choice changes client lists only: no entry is added
    // or removed, so `node` and `target` stay valid.
    const std::string previous = node->SelectName;
    // The result is ignored because no outcome blocks the new choice, and SelectName is
    // overwritten below in any case.
    UnSelectLocked(notes, pn, previous, ks);
    // A node that dropped a name no longer registered kept its place in the
    // list it was in; it is never counted twice.
    if (std::find(clients.begin(), clients.end(), p) == clients.end()) {
      clients.push_back(p);
      ++target->ConnectNum;
      Changed();
    }
    node->SelectName = s;
    notes.Info({"select succcess, name:", p, ", selectName:", s});
    return {0, "success"};
  }
  std::string text = "reach the maximum " + std::to_string(target->MaxConnectNum) + "(" +
                     std::to_string(target->ConnectNum) + ")";
  notes.Error({text});
  return base::Status::Fail(text);
}

base::Status Registry::UnSelectLocked(Notes& notes, std::string_view pn, std::string_view sn, std::string_view ks) {
  const std::string p(pn);
  DataList* node = Lookup(pn);
  if (node == nullptr) {
    notes.Error({p, " unexist"});
    return base::Status::Fail(p + " unexist");
  }
  if (node->Keys != ks) {
    notes.Error({"unselect ", p, ": keys error"});
    return base::Status::Fail("keys error");
  }
  return LeaveLocked(notes, *node, sn);
}

// The list item and the count must change together to keep ConnectNum equal to ClientName.size().
// Changed() is needed because ConnectNum is a listed value.
Registry::Leave Registry::DropClient(std::string_view name, std::string_view sn) {
  DataList* target = Lookup(sn);
  if (target == nullptr) return Leave::kTargetGone;
  auto& clients = target->ClientName;
  auto it = std::find(clients.begin(), clients.end(), name);
  if (it == clients.end()) return Leave::kNotListed;
  clients.erase(it);
  --target->ConnectNum;
  Changed();
  return Leave::kLeft;
}

void Registry::NoteLeave(Notes& notes, Leave left, std::string_view p, std::string_view s) {
  switch (left) {
    case Leave::kTargetGone: notes.Error({"success(warnning:", s, " unexist)"}); break;
    case Leave::kLeft: notes.Info({"unselect succcess, name:", p, ", selectName:", s}); break;
    case Leave::kNotListed: notes.Info({"unselect(not find choose) succcess, name:", p, ", selectName:", s}); break;
  }
}

base::Status Registry::LeaveLocked(Notes& notes, DataList& node, std::string_view sn) {
  // A copy: `sn` may be node.SelectName, which is cleared below.
  const std::string s(sn);
  const Leave left = DropClient(node.Name, s);
  NoteLeave(notes, left, node.Name, s);
  switch (left) {
    case Leave::kTargetGone:
      node.SelectName.clear();
      return {0, "success(warnning:" + s + " unexist)"};
    case Leave::kLeft:
      node.SelectName.clear();
      return {0, "success"};
    // SelectName is kept, since the node may have chosen another entry: a node on A that asks to
    // leave B stays on A.
    case Leave::kNotListed: break;
  }
  return {0, "success(not find choose)"};
}

size_t Registry::Expire() {
  const int64_t now = clock_();
  // Expired entries leave the table under the lock; their lines are written,
  // and their memory freed, once it is released.
  struct Gone {
    decltype(entries_)::node_type entry;
    Leave left;
  };
  std::vector<Gone> gone;
  {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      const DataList& e = it->second;
      // An entry refreshed at 1000 stays through 1095 and goes at 1096.
      if (e.UpdateTime + kExpireAfter >= now) {
        ++it;
        continue;
      }
      // The entry is its own proof: no lookup of it, no key comparison.
      const Leave left = DropClient(e.Name, e.SelectName);
      if (gone.empty()) gone.reserve(entries_.size());  // bounded by the table's limit
      // The next position is taken first because extract invalidates the iterator. Extracting
      // moves the node out whole, with no copy of its strings under the lock.
      auto next = std::next(it);
      gone.push_back({entries_.extract(it), left});
      it = next;
    }
    if (!gone.empty()) Changed();
  }
  // Declared after gone, so its lines are written before the removed entries are freed.
  Notes notes;
  // Below warning level only the error line of a selection already gone is
  // written: the other entries are not read again.
  const bool warn = nvlog::Enabled(nvlog::kLevelWarn);
  for (const Gone& g : gone) {
    if (!warn && g.left != Leave::kTargetGone) continue;
    const DataList& e = g.entry.mapped();
    notes.Warn({"not receive name:", e.Name, ", ip:", e.IpAddr, " heartbeat"});
    NoteLeave(notes, g.left, e.Name, e.SelectName);
    notes.Warn({"delete:", e.Name, ", ip:", e.IpAddr, " heartbeat"});
  }
  return gone.size();
}

// Returns a copy because a pointer into the table would be unprotected once the lock is released.
std::optional<DataList> Registry::Find(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

size_t Registry::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace brServer
