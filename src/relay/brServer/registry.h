// The relay directory's registry: one in-memory table of registered relay
// servers keyed by entry name, with the operations behind the directory API
// (registration, update, list, heartbeat, select, unselect) and the expiry
// scan. The table is never written to disk; a restart starts empty and the
// nodes register again.
//
// Threads: every method may be called from any thread. Each operation holds
// the registry lock for its whole run and nothing else; its program-log lines
// are written after the lock is released. Time comes from the clock given at
// construction, so tests move it by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/status.h"
#include "base/core/text_map.h"

namespace brServer {

// Unix seconds.
using Clock = std::function<int64_t()>;
int64_t SystemClock();

inline constexpr int64_t kExpireAfter = 95;  // seconds without a refresh before an entry goes
#ifndef NV_BR_MAX_ENTRIES
#define NV_BR_MAX_ENTRIES 100000
#endif
inline constexpr size_t kMaxEntries = NV_BR_MAX_ENTRIES;  // build setting; a full registry refuses new names

// One registered relay server.
struct DataList {
  std::string Name;
  std::string IpAddr;
  std::string ExportIP;  // client address of the last registration or update; stored only
  std::string Keys;      // 10 letters and digits, proof of ownership
  int64_t Port = 0;
  std::string PrivToken;
  std::string SecondToken;
  std::string SelectName;  // the entry this node selected, "" for none
  std::string Platform;
  std::string OS;
  std::string KernelArch;
  bool Global = false;
  bool Status = false;
  bool IsBelong = false;
  int64_t CreateTime = 0;
  int64_t UpdateTime = 0;
  int64_t ConnectNum = 0;  // == ClientName.size()
  int64_t MaxConnectNum = 0;
  std::string Remark;
  std::vector<std::string> ClientName;  // nodes that selected this entry, in order of selection
};

// One row of the list answer.
struct RetDataList {
  std::string Name;
  std::string IpAddr;
  int64_t Port = 0;
  std::string PrivToken;
  std::string SecondToken;
  int64_t ConnectNum = 0;
  int64_t MaxConnectNum = 0;
  std::string Remark;
  bool Status = false;
  bool Global = false;
  bool IsBelong = false;
};

// The rows of a list answer as JSON objects in the key order above, joined by
// "," (no brackets); "" for none. Strings go through the JSON writer.
std::string RowsJson(const std::vector<RetDataList>& rows);

// What one caller may list, as RowsJson texts kept between changes of the
// table: the rows its view shares with every caller of that view (global
// entries, or every entry for "all"), and the non-global rows of its own
// private group (null for a caller that proves no entry).
struct ListView {
  std::shared_ptr<const std::string> shared;
  std::shared_ptr<const std::string> group;
};

inline constexpr size_t kMaxCachedListBytes = 32 << 20;  // list texts kept between changes, 32 MiB at most

// What a registration or an update brings. `port` is the text as sent.
struct ClientForm {
  std::string name;
  std::string keys;  // update only
  bool status = false;
  std::string ipAddr;
  std::string port;
  std::string privToken;
  bool global = false;
  int64_t maxConnectNum = 0;
  std::string platform, os, kernelArch;  // registration only
  std::string remark;
  std::string secondToken;
};

// The registry's address text of a request's client: "::1" and IPv4-mapped
// addresses are written as IPv4 ("127.0.0.1").
std::string ClientAddressText(std::string_view address);

// A port text read as a signed decimal 64-bit number; anything else is 0.
int64_t ParsePortText(std::string_view text);

class Registry {
 public:
  // `privileged`: the addresses whose entries are marked IsBelong;
  // `cachedListBytes`: the budget of list texts held between changes.
  explicit Registry(Clock clock = SystemClock, size_t maxEntries = kMaxEntries,
                    std::vector<std::string> privileged = DefaultPrivilegedAddrs(),
                    size_t cachedListBytes = kMaxCachedListBytes);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The privileged relay addresses of the build (NV_BR_PRIVILEGED_ADDRS).
  static std::vector<std::string> DefaultPrivilegedAddrs();

  // (0, key) for a new name or for the same name with the same address, port
  // and token (the stored key, the entry refreshed); (1, "name exist!") for a
  // name held with other values; (1, "registry is full(" + limit + ")") for a
  // new name while the table holds its limit.
  base::Status CreateClientData(const ClientForm& f, std::string_view clientAddr);
  // (0, "update " + name + " success!"), (1, name + " unexist!"), (1, "keys error!").
  base::Status UpdateClientData(const ClientForm& f, std::string_view clientAddr);
  // The rows the caller may see (pn, ks; ks "all" lists every entry with the
  // tokens of private ones blanked), copied out under the lock.
  std::vector<RetDataList> DataListClientService(std::string_view pn, std::string_view ks);
  // The same rows for the list answer, as texts made at most once per change
  // of the table, outside the lock, and shared by every answer that sends
  // them: a text past the cache's budget lives on for as long as an answer
  // holds it, and only one text is made at a time, so concurrent lists of a
  // large table wait for the one being made instead of each making its own.
  ListView DataListView(std::string_view pn, std::string_view ks);
  // (0, "success"), (1, "not found name"), (1, "keys error"); a non-empty sn
  // is selected again, whatever that answers.
  base::Status DataHeartbeat(std::string_view pn, std::string_view sn, std::string_view ks);
  // (0, "success"), (0, "success(already choose)"), (1, pn + " unexist"),
  // (1, "keys error"), (1, sn + " unexist"), (1, "reach the maximum " + limit + "(" + count + ")").
  base::Status DataSelectServer(std::string_view pn, std::string_view sn, std::string_view ks);
  // (0, "success"), (0, "success(not find choose)"), (0, "success(warnning:" + sn + " unexist)"),
  // (1, pn + " unexist"), (1, "keys error").
  base::Status DataUnSelectServer(std::string_view pn, std::string_view sn, std::string_view ks);

  // One expiry scan at the clock's now: every entry refreshed more than
  // kExpireAfter seconds ago leaves the client list of the entry it selected
  // and is removed. Answers how many went.
  size_t Expire();

  // A copy of one entry (tests, status).
  std::optional<DataList> Find(std::string_view name) const;
  size_t size() const;
  int64_t Now() const { return clock_(); }

 private:
  // Program-log lines of one operation, written once the lock is released.
  class Notes;

  DataList* Lookup(std::string_view name);
  DataList BuildEntry(const ClientForm& f, std::string_view clientAddr) const;
  void UpdateData(Notes& notes, DataList& stored, const DataList& from);
  base::Status SelectLocked(Notes& notes, std::string_view pn, std::string_view sn, std::string_view ks);
  base::Status UnSelectLocked(Notes& notes, std::string_view pn, std::string_view sn, std::string_view ks);
  // The part of an unselect after the caller is found and proven.
  base::Status LeaveLocked(Notes& notes, DataList& node, std::string_view sn);
  // How a node left the entry it selected.
  enum class Leave { kTargetGone, kLeft, kNotListed };
  // Takes `name` out of the client list of entry `sn`; no SelectName changes.
  Leave DropClient(std::string_view name, std::string_view sn);
  // The program-log line of a leave.
  static void NoteLeave(Notes& notes, Leave left, std::string_view p, std::string_view s);

  // Every change of a listed value (not a heartbeat's refresh) counts here.
  void Changed() { ++generation_; }
  static RetDataList Row(const DataList& e, bool blankTokens);

  Clock clock_;
  const size_t max_entries_;
  const size_t cached_list_bytes_;
  const std::vector<std::string> privileged_;
  mutable std::mutex mu_;  // gBrDataLock
  base::TextMap<DataList> entries_;  // gBrDataList; guarded by mu_
  uint64_t generation_ = 0;  // guarded by mu_
  // List texts of generation cached_generation_; guarded by mu_. Those
  // within the budget are held; every text made is also reachable, while
  // some answer still holds it, through its weak slot.
  uint64_t cached_generation_ = 0;
  size_t cached_bytes_ = 0;
  std::shared_ptr<const std::string> cached_global_, cached_all_;
  base::TextMap<std::shared_ptr<const std::string>> cached_groups_;
  std::weak_ptr<const std::string> live_global_, live_all_;
  base::TextMap<std::weak_ptr<const std::string>> live_groups_;
  // Held while list texts are made (never together with mu_ the other way
  // round): one large text at a time.
  std::mutex build_mu_;

  // Fills what `view` lacks from the held and live texts of the current
  // generation; true when nothing is missing. Under mu_.
  bool TakeTextsLocked(ListView& view, bool all, const std::string* groupToken);
};

}  // namespace brServer
