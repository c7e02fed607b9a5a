/*
 * Decides for each accepted socket whether its listener may keep it, and closes waiting
 * connections to make room under pressure. Take() checks the client's bound, the process's
 * descriptors and the listener's total in that order under mu_, and returns a ticket whose
 * destructor gives the counts back through Leave(). A connection given way stays in open_ until
 * its ticket dies, so checks use open_ minus leaving_. Callbacks are collected under the lock and
 * run after it is released, since they may come back into the admission. Atomic counters join the
 * listeners' totals, and a separate limiter holds back repeated log lines.
 */
#include "base/io/admission.h"

#include <sys/socket.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>
#include <vector>

#include "base/io/dial.h"

namespace nv::base {

namespace {

using Clock = std::chrono::steady_clock;

// A limit the kernel calls infinite is taken as this many descriptors.
constexpr size_t kUnlimitedDescriptors = 1 << 20;
// A notice of one kind (a client's bound, the total, the descriptors) is
// written at most once a minute per listener.
constexpr auto kNoticeInterval = std::chrono::minutes(1);
constexpr size_t kNoticeKeys = 64;  // kinds of notice remembered per listener
constexpr auto kStrangerLogInterval = std::chrono::minutes(1);  // StrangerLog(): a line per address a minute
constexpr size_t kListenerShare = 2;  // one listener holds at most 1/2 of the ordinary descriptors
constexpr size_t kClientShare = 8;    // one client at most 1/8 of its listener's share
constexpr size_t kIPv6ClientBits = 64;  // an IPv6 client is counted by its /64

std::atomic<size_t> gAdmitted{0};  // tickets alive, every listener
std::atomic<size_t> gLeaving{0};   // of them: given way, not yet gone

DescriptorBudget gBudget;  // written once, under gRaiseOnce
std::once_flag gRaiseOnce;

}  // namespace

// With a limit of 1024 the spare is 64 and the console reserve 102, which leaves 858 ordinary
// descriptors and 960 for the console. At 128 or less the two minimums use up everything and the
// ordinary part is 0.
DescriptorBudget BudgetFor(size_t limit) {
  DescriptorBudget b;
  b.limit = limit;
  b.spare = std::max<size_t>(64, limit / 16);
  b.console_reserve = std::max<size_t>(64, limit / 10);
  return b;
}

void RaiseDescriptorLimit() {
  std::call_once(gRaiseOnce, [] {
    struct rlimit rl;
    size_t limit = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
      if (rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        // A failed setrlimit leaves rl holding a value that was never applied, so the limit in
        // force is read back before the budget is built on it.
        if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ::getrlimit(RLIMIT_NOFILE, &rl);
      }
      limit = rl.rlim_cur == RLIM_INFINITY ? kUnlimitedDescriptors
                                           : static_cast<size_t>(std::min<rlim_t>(rl.rlim_cur, kUnlimitedDescriptors));
    }
    gBudget = BudgetFor(limit);
  });
}

const DescriptorBudget& CurrentDescriptorBudget() {
  // Going through call_once on each call means that no thread can read gBudget before it is
  // written; after that it does not change, so the reference needs no lock.
  RaiseDescriptorLimit();
  return gBudget;
}

size_t AdmittedConnections() { return gAdmitted.load(); }

size_t ListenerShare(const AdmissionLimits& limits, const DescriptorBudget& b) {
  if (limits.console) return std::numeric_limits<size_t>::max();
  // Of 858 ordinary descriptors a listener gets 429 connections, or 214 when each holds two. The
  // max keeps a descriptor count of 0 from dividing by zero.
  return b.ordinary() / kListenerShare / std::max<size_t>(1, limits.descriptors);
}

size_t ClientShare(const AdmissionLimits& limits, const DescriptorBudget& b) {
  if (limits.console) return std::numeric_limits<size_t>::max();
  return std::max<size_t>(1, ListenerShare(limits, b) / kClientShare);
}

asio::ip::address ClientKey(const asio::ip::address& a) {
  if (!a.is_v6()) return a;
  const asio::ip::address_v6 v6 = a.to_v6();
  // A dual-stack socket reports an IPv4 peer in mapped form; unmapping it gives the client the
  // same key as on an IPv4 socket.
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
  // Keeps the first 8 bytes and clears the rest. Rebuilding the address from bytes also drops the
  // scope id, which would otherwise make two keys differ.
  std::fill(bytes.begin() + kIPv6ClientBits / 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes);
}

std::string ClientKeyText(const asio::ip::address& a) {
  const asio::ip::address key = ClientKey(a);
  return key.is_v6() ? key.to_string() + "/" + std::to_string(kIPv6ClientBits) : key.to_string();
}

// For 100 connections the mark is 88. Below 8 the division gives 0 and the mark is the total
// itself; the max keeps it at 1 for a total of 0.
size_t GiveWayMark(size_t max_connections) { return std::max<size_t>(1, max_connections - max_connections / 8); }

// Falls linearly between half and the mark. With a base of 60 s and a total of 80, half is 40 and
// the mark 70, so 55 open connections give 60 - 55 * 15 / 30 = 32.5 s.
std::chrono::milliseconds KeepAliveAt(std::chrono::milliseconds base, size_t open, size_t max_connections) {
  const auto shortest = std::min(base, kShortestKeepAlive);
  const size_t half = max_connections / 2, mark = GiveWayMark(max_connections);
  if (open <= half) return base;
  if (open >= mark || mark <= half) return shortest;
  const auto span = base - shortest;
  return base - span * static_cast<int64_t>(open - half) / static_cast<int64_t>(mark - half);
}

std::shared_ptr<Admission> Admission::Make(AdmissionLimits limits, std::string name,
                                           std::function<void(std::string_view)> notice) {
  return std::shared_ptr<Admission>(new Admission(limits, std::move(name), std::move(notice)));
}

std::shared_ptr<Admission> Admission::MakeForTest(AdmissionLimits limits, DescriptorBudget budget) {
  auto a = Make(limits, "test port");
  a->test_budget_ = budget;
  return a;
}

const DescriptorBudget& Admission::Budget() const {
  return test_budget_ ? *test_budget_ : CurrentDescriptorBudget();
}

size_t Admission::Bound(const DescriptorBudget& b) const {
  return std::min(limits_.max_connections, ListenerShare(limits_, b));
}

Admission::Admission(AdmissionLimits limits, std::string name, std::function<void(std::string_view)> notice)
    : limits_(limits), name_(std::move(name)), notice_(std::move(notice)) {}

Admission::Ticket::~Ticket() {
  // The body runs before owner_ is released, so the admission outlives Leave() even when this is
  // its last reference. Leave() locks mu_, so a ticket that has an owner must not be destroyed
  // with mu_ held.
  if (owner_) owner_->Leave(*this);
}

void Admission::Ticket::Waiting(std::function<void()> close) {
  Admission& a = *owner_;
  std::function<void()> room;
  {
    std::lock_guard lock(a.mu_);
    // The close was already handed out when the ticket gave way, so a later one is dropped and the
    // ticket does not re-enter the list.
    if (given_way_) return;
    close_ = std::move(close);
    if (!waiting_) {
      // Connections this process dialled and those not counted per address
      // wait under the address they came from all the same.
      auto& list = a.clients_[address_].waiting;
      // Appending keeps the list in order of waiting time, longest first. A repeated call while
      // waiting replaces only the close and keeps the place in the line.
      slot_ = list.insert(list.end(), this);
      waiting_ = true;
    }
    // A full listener whose accept loop waits may make room now.
    if (a.open_ - a.leaving_ >= a.Bound(a.Budget()) + a.limits_.loopback_reserve) room = a.room_;
  }
  if (room) room();
}

void Admission::Ticket::Busy() {
  Admission& a = *owner_;
  std::lock_guard lock(a.mu_);
  // Also the way out for a ticket that has given way: GiveWayLocked() cleared waiting_ and took it
  // off the list, so slot_ is no longer valid. Busy() cannot call that closing back.
  if (!waiting_) return;
  auto it = a.clients_.find(address_);
  if (it != a.clients_.end()) {
    it->second.waiting.erase(slot_);
    if (it->second.open == 0 && it->second.waiting.empty()) a.clients_.erase(it);
  }
  waiting_ = false;
  close_ = nullptr;
}

void Admission::Ticket::LoggedIn() {
  Admission& a = *owner_;
  std::lock_guard lock(a.mu_);
  // A ticket that has given way stays counted, because it is in both open and leaving of its
  // client and Leave() must take it out of both.
  if (!counted_ || given_way_) return;
  counted_ = false;
  auto it = a.clients_.find(address_);
  if (it == a.clients_.end()) return;
  --it->second.open;
  if (it->second.open == 0 && it->second.waiting.empty()) a.clients_.erase(it);
}

bool Admission::Ticket::given_way() const {
  std::lock_guard lock(owner_->mu_);
  return given_way_;
}

// Only marks the ticket and moves the counts; open_ falls later, in Leave(). With 100 open and one
// giving way, the live count is 99 at once, so the next Take() does not close another connection
// for the same place.
bool Admission::GiveWayLocked(Client& c, std::vector<std::function<void()>>& closes) {
  if (c.waiting.empty()) return false;
  Ticket* t = c.waiting.front();
  c.waiting.pop_front();
  t->waiting_ = false;
  t->given_way_ = true;
  if (t->counted_) ++c.leaving;
  ++leaving_;
  gLeaving.fetch_add(1);
  ++given_way_count_;
  if (t->close_) closes.push_back(std::move(t->close_));
  t->close_ = nullptr;
  return true;
}

// Looks through all clients. Equal open counts are decided by the longer waiting list, then by the
// order of the keys. Logged-in and self-dialled connections are not in open, so an address with
// only those ranks at 0.
Admission::Client* Admission::BusiestWaitingLocked() {
  Client* best = nullptr;
  for (auto& [addr, c] : clients_) {
    if (c.waiting.empty()) continue;
    if (!best || c.open > best->open || (c.open == best->open && c.waiting.size() > best->waiting.size())) best = &c;
  }
  return best;
}

// At most one connection is closed for each new one: once made_room is set, the later checks are
// skipped, as the newcomer takes the place of the one leaving. Only connections of this listener
// can be closed, even when the shortage is in the process's descriptors.
Admission::TicketPtr Admission::Take(const asio::ip::tcp::endpoint& raw, int fd) {
  const DescriptorBudget& budget = Budget();
  const asio::ip::tcp::endpoint peer = NormaliseEndpoint(raw);
  const bool own = IsOwnDialSocket(peer, fd);
  // The process's own dials can also arrive over loopback; they must not use up the places
  // reserved for the administrator.
  const bool admin = IsLoopbackPeer(peer) && !own;
  const size_t may_use = limits_.console ? budget.console() : budget.ordinary();
  const size_t bound = Bound(budget);
  const size_t client_bound = std::min(limits_.max_client_connections, ClientShare(limits_, budget));
  TicketPtr t(new Ticket(shared_from_this()));
  t->address_ = ClientKey(peer.address());
  t->own_ = own;
  std::vector<std::function<void()>> closes;
  std::string refused;  // the notice's kind, when refused
  {
    std::lock_guard lock(mu_);
    bool made_room = false;
    auto room_from = [&](Client* c) {
      if (c && GiveWayLocked(*c, closes)) made_room = true;
      return made_room;
    };
    const size_t live = open_ - leaving_;
    // The address's own bound first: only one of its own connections makes
    // room there, whatever else gives way for the totals below.
    Client* c = nullptr;
    if (!own) {
      // May create an empty entry, which the refusal path below removes again. The pointer stays
      // valid through the checks because map nodes do not move and GiveWayLocked() erases no
      // client.
      c = &clients_[t->address_];
      if (c->open - std::min(c->open, c->leaving) >= client_bound && !room_from(c))
        refused = "client";
    }
    // The descriptors: what every listener holds, and how far the table
    // is filled (the kernel hands out the lowest free number). A
    // connection closed for this one leaves the counts as they were.
    const size_t held = gAdmitted.load() - gLeaving.load();
    // Descriptor 858 means at least 859 numbers are taken if the lowest free one is handed out, so
    // with 858 allowed it triggers the check even when few tickets are alive.
    const size_t fd_used = fd >= 0 ? static_cast<size_t>(fd) + 1 : 0;
    if (refused.empty() && !made_room && std::max(held + 1, fd_used) > may_use &&
        !room_from(BusiestWaitingLocked())) {
      refused = "descriptors";
    }
    if (refused.empty() && !made_room) {
      // With a bound of 100 and a reserve of 4, ordinary peers need room made from 100 live
      // connections on, the administrator only from 104.
      const size_t cap = bound + (admin ? limits_.loopback_reserve : 0);
      if (live >= cap && !room_from(BusiestWaitingLocked())) refused = "total";
    }
    // Between the mark and the total the result is ignored: the newcomer is admitted even if
    // nothing waits.
    if (refused.empty() && !made_room && live >= GiveWayMark(bound))
      room_from(BusiestWaitingLocked());
    if (!refused.empty()) {
      if (c && c->open == 0 && c->waiting.empty()) clients_.erase(t->address_);
      ++refused_count_;
      t->owner_ = nullptr;  // never counted: nothing to give back
    } else {
      if (c) {
        ++c->open;
        t->counted_ = true;
      }
      ++open_;
      gAdmitted.fetch_add(1);
    }
  }
  // Run only after the lock is released and the newcomer is counted: a close may destroy its
  // ticket, and Leave() takes mu_.
  for (auto& close : closes) close();
  if (refused.empty()) return t;
  if (refused == "descriptors") {
    Notify(refused, name_ + ": " + std::to_string(may_use) + " of " + std::to_string(budget.limit) +
                        " descriptors in use, the budget of its connections: new ones are closed");
  } else if (refused == "client") {
    const std::string client = ClientKeyText(t->address_);
    // The client is part of the key, so each one has its own minute and a noisy client does not
    // silence the notice about another.
    Notify("client " + client, name_ + ": client " + client + " has " + std::to_string(client_bound) +
                                   " connections open, the limit: its new ones are closed");
  } else {
    Notify(refused, name_ + ": " + std::to_string(bound) +
                        " connections open, the limit, and none waiting: new ones are closed");
  }
  return nullptr;
}

Admission::TicketPtr Admission::TakeSocket(asio::ip::tcp::socket& s) {
  boost::system::error_code ec;
  const asio::ip::tcp::endpoint peer = s.remote_endpoint(ec);
  // A peer that has already gone has no remote endpoint; the socket then takes the same path as a
  // refused one.
  TicketPtr t = ec ? nullptr : Take(peer, s.native_handle());
  if (!t) RefuseSocket(s);
  return t;
}

void Admission::Leave(Ticket& t) {
  std::function<void()> room;
  {
    std::lock_guard lock(mu_);
    // Read before the counts drop, since afterwards the listener would no longer look full and a
    // paused accept loop would not be woken.
    const bool was_full = open_ - leaving_ >= Bound(Budget()) + limits_.loopback_reserve;
    auto it = clients_.find(t.address_);
    if (it != clients_.end()) {
      Client& c = it->second;
      if (t.waiting_) c.waiting.erase(t.slot_);
      if (t.counted_) {
        --c.open;
        if (t.given_way_) --c.leaving;
      }
      if (c.open == 0 && c.waiting.empty()) clients_.erase(it);
    }
    if (t.given_way_) {
      --leaving_;
      gLeaving.fetch_sub(1);
    }
    --open_;
    gAdmitted.fetch_sub(1);
    if (was_full) room = room_;
  }
  if (room) room();
}

// A listener at its total is still not full while a connection waits, because Take() can close
// that one. Waiting() calls room_ for the same reason.
bool Admission::Full() const {
  std::lock_guard lock(mu_);
  if (open_ - leaving_ < Bound(Budget()) + limits_.loopback_reserve) return false;
  for (const auto& [addr, c] : clients_)
    if (!c.waiting.empty()) return false;
  return true;
}

void Admission::OnRoom(std::function<void()> room) {
  std::lock_guard lock(mu_);
  // Leave() and Waiting() copy the callback under the lock and call it later, so the old one may
  // still run shortly after it is replaced.
  room_ = std::move(room);
}

std::chrono::milliseconds Admission::KeepAlive(std::chrono::milliseconds base) const {
  std::lock_guard lock(mu_);
  return KeepAliveAt(base, open_ - leaving_, Bound(Budget()));
}

size_t Admission::open() const {
  std::lock_guard lock(mu_);
  return open_;
}

uint64_t Admission::given_way() const {
  std::lock_guard lock(mu_);
  return given_way_count_;
}

uint64_t Admission::refused() const {
  std::lock_guard lock(mu_);
  return refused_count_;
}

// Takes mu_ itself, so it must be called without it. The time is stored before the line is
// written, which keeps two threads from writing the same notice.
void Admission::Notify(const std::string& key, std::string line) {
  if (!notice_) return;
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    auto it = noticed_.find(key);
    if (it != noticed_.end() && now - it->second < kNoticeInterval) return;
    if (it == noticed_.end() && noticed_.size() >= kNoticeKeys) {
      std::erase_if(noticed_, [now](const auto& e) { return now - e.second >= kNoticeInterval; });
      // With 64 kinds all younger than a minute, a new kind is dropped without being remembered,
      // which bounds the map.
      if (noticed_.size() >= kNoticeKeys) return;
    }
    noticed_[key] = now;
  }
  notice_(line);
}

// With an interval of 60 s, lines at 0, 10, 20 and 60 s give write, held, held, and write with
// held_back 2.
LogLimiter::Verdict LogLimiter::Check(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  Verdict v;
  Entry* e = nullptr;
  if (auto it = entries_.find(key); it != entries_.end()) {
    e = &it->second;
  } else {
    if (entries_.size() >= max_keys_ && now >= sweep_at_) SweepLocked(now);
    if (entries_.size() < max_keys_) {
      entries_.emplace(key, Entry{now, 0, true});
      v.write = true;
      return v;
    }
    e = &shared_;
    v.shared = true;
  }
  // The shared entry starts with written false, so its first line passes whatever its unset time
  // says.
  if (e->written && now - e->last < interval_) {
    ++e->held;
    return v;
  }
  v.write = true;
  v.held_back = std::exchange(e->held, 0);
  e->last = now;
  e->written = true;
  return v;
}

void LogLimiter::SweepLocked(Clock::time_point now) {
  // A full table of keys that are all younger than an interval is not
  // looked through again before the oldest of them expires.
  Clock::time_point oldest = Clock::time_point::max();
  std::erase_if(entries_, [&](const auto& kv) {
    const Entry& e = kv.second;
    if (now - e.last >= interval_) {
      shared_.held += e.held;  // counted on with the shared line, not lost
      return true;
    }
    oldest = std::min(oldest, e.last);
    return false;
  });
  // If the oldest key left wrote at 10 s and the interval is 60 s, no sweep runs before 70 s. An
  // emptied table leaves oldest at its maximum, where adding the interval would overflow, so now
  // is used.
  sweep_at_ = oldest == Clock::time_point::max() ? now : oldest + interval_;
}

LogLimiter& StrangerLog() {
  static LogLimiter limiter(kStrangerLogInterval);
  return limiter;
}

std::string HeldBackText(const LogLimiter::Verdict& v, std::string_view key) {
  if (v.held_back == 0) return {};
  const std::string from = v.shared ? std::string("other addresses") : std::string(key);
  return " (" + std::to_string(v.held_back) + " more such lines from " + from + " held back)";
}

void RefuseSocket(asio::ip::tcp::socket& s) {
  boost::system::error_code ec;
  // A linger time of zero must be set before the close: it makes close drop unsent data and send a
  // reset instead of an orderly shutdown. Errors are ignored, as the peer may already be gone.
  s.set_option(asio::socket_base::linger(true, 0), ec);
  s.close(ec);
}

}  // namespace nv::base
