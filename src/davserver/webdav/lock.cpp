/*
 * Cleans slash paths, parses the Timeout header and keeps a table of WebDAV locks in memory. A
 * locked name and each name above it up to "/" has a node in byName_, which owns it; byToken_ and
 * the heap byExpiry_ only point at nodes. Every public operation takes the mutex and first drops
 * expired locks, so later steps see live ones. Confirm takes a lock out of the heap and marks it
 * held; the release it hands out puts the lock back, and until then it can neither expire, be
 * refreshed nor be removed.
 */
#include "davserver/webdav/lock.h"

#include <algorithm>
#include <cstdlib>

#include "base/core/text.h"

namespace webdav {

namespace {
// The cleaned parts joined with "/", behind a "/" when the path is rooted.
std::string JoinParts(const std::vector<std::string_view>& parts, bool rooted) {
  size_t size = rooted ? 1 : 0;
  for (std::string_view part : parts) size += part.size() + 1;
  std::string out;
  out.reserve(size);
  if (rooted) out += '/';
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out;
}
}  // namespace

std::string CleanSlashPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::string out = JoinParts(nv::base::CleanPathParts(p, {.keep_top_dotdot = !rooted}), rooted);
  // A relative path whose parts cancel out, such as "a/..", leaves nothing to join.
  if (out.empty()) return ".";
  return out;
}

std::string JoinCleanPart(std::string_view dir, std::string_view part) {
  // An empty part is allowed and gives a prefix for names: "a/b" becomes "a/b/", "/" stays "/",
  // and "" or "." gives "".
  if (dir.empty() || dir == ".") return std::string(part);
  std::string out;
  out.reserve(dir.size() + 1 + part.size());
  out += dir;
  if (dir != "/") out += '/';
  out += part;
  return out;
}

std::string slashClean(std::string_view name) { return JoinParts(nv::base::CleanPathParts(name), true); }

namespace {

// An empty token marks a node that is there only because a name below it is locked. refCount is
// the number of locks at or below the name. byExpiryIndex is -1 outside the heap: no expiry, held,
// or not locked itself.
struct memLSNode {
  LockDetails details;
  std::string token;
  int refCount = 0;
  Time expiry{};
  int byExpiryIndex = -1;
  bool held = false;
};

// Calls visit(name, first) for the name and each name above it up to "/".
template <class F>
bool walkToRoot(std::string name, F&& visit) {
  // The name must start with "/", as slashClean gives it, or the walk would not end. "/a/b" visits
  // "/a/b", "/a" and "/".
  for (bool first = true;; first = false) {
    if (!visit(name, first)) return false;
    if (name == "/") break;
    size_t i = name.rfind('/');
    name = i == 0 ? "/" : name.substr(0, i);
  }
  return true;
}

[[noreturn]] void Inconsistent() {
  // A held node seen as free (or the reverse) cannot come from any sequence of
  // requests; carrying on would hand one lock to two requests.
  std::fputs("webdav: memLS inconsistent held state\n", stderr);
  std::abort();
}

class memLS final : public LockSystem {
 public:
  explicit memLS(Time now)
      : gen_(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count())) {}

  Error Confirm(Time now, std::string_view name0, std::string_view name1, const std::vector<Condition>& conditions,
                Release* release) override {
    // Both names are looked up before either is held: lookup skips held nodes, so one lock
    // covering both names would otherwise fail the second, and a failure here leaves nothing held.
    std::lock_guard lock(mu_);
    collectExpiredNodes(now);
    memLSNode* n0 = nullptr;
    memLSNode* n1 = nullptr;
    if (!name0.empty()) {
      n0 = lookup(slashClean(name0), conditions);
      if (!n0) return kErrConfirmationFailed;
    }
    if (!name1.empty()) {
      n1 = lookup(slashClean(name1), conditions);
      if (!n1) return kErrConfirmationFailed;
    }
    // One lock may cover both names; holding it twice would abort.
    if (n1 == n0) n1 = nullptr;
    if (n0) hold(n0);
    if (n1) hold(n1);
    *release = [this, n0, n1] {
      // The plain pointers stay valid because a held node is neither collected nor unlocked. The
      // lock system itself must outlive the release.
      std::lock_guard lock(mu_);
      if (n1) unhold(n1);
      if (n0) unhold(n0);
    };
    return {};
  }

  Error Create(Time now, LockDetails details, std::string* token) override {
    std::lock_guard lock(mu_);
    collectExpiredNodes(now);
    // The cleaned name is the key in byName_ and what walkToRoot relies on.
    details.Root = slashClean(details.Root);
    if (!canCreate(details.Root, details.ZeroDepth)) return kErrLocked;
    memLSNode* n = create(details.Root);
    *token = std::to_string(++gen_);
    byToken_[*token] = n;
    n->token = *token;
    n->details = std::move(details);
    // A duration of zero expires at `now`, so the next operation drops the lock.
    if (n->details.Duration >= Duration::zero()) {
      n->expiry = now + n->details.Duration;
      heapPush(n);
    }
    return {};
  }

  Error Refresh(Time now, std::string_view token, Duration duration, LockDetails* details) override {
    std::lock_guard lock(mu_);
    collectExpiredNodes(now);
    auto it = byToken_.find(std::string(token));
    if (it == byToken_.end()) return kErrNoSuchLock;
    memLSNode* n = it->second;
    // unhold pushes a held node back into the heap; a push here as well would enter it twice.
    if (n->held) return kErrLocked;
    // Changing the expiry in place would break the heap order, so the node leaves and enters
    // again, or stays out when the new duration is negative.
    if (n->byExpiryIndex >= 0) heapRemove(n->byExpiryIndex);
    n->details.Duration = duration;
    if (duration >= Duration::zero()) {
      n->expiry = now + duration;
      heapPush(n);
    }
    *details = n->details;
    return {};
  }

  Error Unlock(Time now, std::string_view token) override {
    std::lock_guard lock(mu_);
    collectExpiredNodes(now);
    auto it = byToken_.find(std::string(token));
    if (it == byToken_.end()) return kErrNoSuchLock;
    // The pending release still points at this node.
    if (it->second->held) return kErrLocked;
    remove(it->second);
    return {};
  }

 private:
  void collectExpiredNodes(Time now) {
    while (!byExpiry_.empty() && !(now < byExpiry_[0]->expiry)) remove(byExpiry_[0]);
  }

  // Gives the first presented lock that is free and covers the name: its root itself, or a name
  // below a root locked with infinite depth. The "/" check lets "/a" cover "/a/b" but not "/ab".
  memLSNode* lookup(const std::string& name, const std::vector<Condition>& conditions) {
    for (const Condition& c : conditions) {
      auto it = byToken_.find(c.Token);
      if (it == byToken_.end() || it->second->held) continue;
      memLSNode* n = it->second;
      const std::string& root = n->details.Root;
      if (name == root) return n;
      if (n->details.ZeroDepth) continue;
      if (root == "/" || (name.size() > root.size() && name.starts_with(root) && name[root.size()] == '/')) return n;
    }
    return nullptr;
  }

  void hold(memLSNode* n) {
    if (n->held) Inconsistent();
    n->held = true;
    if (n->details.Duration >= Duration::zero() && n->byExpiryIndex >= 0) heapRemove(n->byExpiryIndex);
  }

  void unhold(memLSNode* n) {
    if (!n->held) Inconsistent();
    n->held = false;
    // The old expiry still counts: a lock whose time ran out while held goes at the next
    // operation.
    if (n->details.Duration >= Duration::zero()) heapPush(n);
  }

  // With "/a/b" locked, "/a" can be locked only with zero depth. Above the name, only a lock of
  // infinite depth is in the way.
  bool canCreate(const std::string& name, bool zeroDepth) {
    return walkToRoot(name, [&](const std::string& name0, bool first) {
      auto it = byName_.find(name0);
      if (it == byName_.end()) return true;
      memLSNode* n = it->second.get();
      if (first) {
        if (!n->token.empty()) return false;  // the name is locked already
        return zeroDepth;                       // something below is locked
      }
      return n->token.empty() || n->details.ZeroDepth;
    });
  }

  // Adds one reference to each node from the name up to "/", making those that are missing; remove
  // takes the same ones away. Call it only after canCreate agreed.
  memLSNode* create(const std::string& name) {
    memLSNode* result = nullptr;
    walkToRoot(name, [&](const std::string& name0, bool first) {
      auto& slot = byName_[name0];
      if (!slot) {
        slot = std::make_unique<memLSNode>();
        slot->details.Root = name0;
      }
      ++slot->refCount;
      if (first) result = slot.get();
      return true;
    });
    return result;
  }

  void remove(memLSNode* n) {
    byToken_.erase(n->token);
    // The node may stay as the parent of another lock, and must then read as unlocked.
    n->token.clear();
    if (n->byExpiryIndex >= 0) heapRemove(n->byExpiryIndex);
    // walkToRoot works on its own copy of the root, since the first step may destroy n. Don't use
    // n afterwards.
    walkToRoot(n->details.Root, [&](const std::string& name0, bool) {
      auto it = byName_.find(name0);
      if (it != byName_.end() && --it->second->refCount == 0) byName_.erase(it);
      return true;
    });
  }

  // A min-heap by expiry; each node knows its place so it can leave early.
  bool Less(int i, int j) const { return byExpiry_[i]->expiry < byExpiry_[j]->expiry; }
  // Each move in the heap goes through here, so that byExpiryIndex stays right.
  void Swap(int i, int j) {
    std::swap(byExpiry_[i], byExpiry_[j]);
    byExpiry_[i]->byExpiryIndex = i;
    byExpiry_[j]->byExpiryIndex = j;
  }
  void Up(int j) {
    while (j > 0) {
      int i = (j - 1) / 2;
      if (i == j || !Less(j, i)) break;
      Swap(i, j);
      j = i;
    }
  }
  // Sinks the node within the first n slots and tells whether it moved.
  bool Down(int i0, int n) {
    int i = i0;
    for (;;) {
      int j1 = 2 * i + 1;
      if (j1 >= n) break;
      int j = j1;
      if (int j2 = j1 + 1; j2 < n && Less(j2, j1)) j = j2;
      if (!Less(j, i)) break;
      Swap(i, j);
      i = j;
    }
    return i > i0;
  }
  void heapPush(memLSNode* n) {
    n->byExpiryIndex = static_cast<int>(byExpiry_.size());
    byExpiry_.push_back(n);
    Up(n->byExpiryIndex);
  }
  void heapRemove(int i) {
    int last = static_cast<int>(byExpiry_.size()) - 1;
    if (last != i) {
      // The last node fills the gap. It may come from another branch, so it may have to sink or to
      // rise; Down leaves out the slot about to be dropped.
      Swap(i, last);
      if (!Down(i, last)) Up(i);
    }
    byExpiry_.back()->byExpiryIndex = -1;
    byExpiry_.pop_back();
  }

  // Not recursive: the private methods expect it locked and must not lock it.
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<memLSNode>> byName_;  // guarded by mu_
  std::map<std::string, memLSNode*> byToken_;                  // guarded by mu_
  uint64_t gen_;                                               // guarded by mu_
  std::vector<memLSNode*> byExpiry_;                           // guarded by mu_
};

}  // namespace

std::unique_ptr<LockSystem> NewMemLS(Time now) { return std::make_unique<memLS>(now); }

Error parseTimeout(std::string_view s, Duration* out) {
  if (s.empty()) {
    *out = kInfiniteTimeout;
    return {};
  }
  // Only the first choice of a list counts: "Second-60, Infinite" gives 60 seconds.
  if (size_t i = s.find(','); i != std::string_view::npos) s = s.substr(0, i);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  if (s == "Infinite") {
    *out = kInfiniteTimeout;
    return {};
  }
  constexpr std::string_view kPrefix = "Second-";
  if (!s.starts_with(kPrefix)) return kErrInvalidTimeout;
  s.remove_prefix(kPrefix.size());
  if (s.empty() || s[0] < '0' || s[0] > '9') return kErrInvalidTimeout;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kErrInvalidTimeout;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    // Checked at each digit, so n cannot overflow however long the number is. The largest value,
    // about 4.3e18 nanoseconds, still fits Duration.
    if (n > 4294967295ull) return kErrInvalidTimeout;
  }
  *out = std::chrono::seconds(n);
  return {};
}

}  // namespace webdav
