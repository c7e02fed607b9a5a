// The bound on password guessing through the WebDAV gate. Each failed Basic
// login counts against the peer address and against the pair (name, peer
// address). Past a few free failures a source must wait a growing time
// before its next password is checked. Keys hold the address, so a wrong
// password sent from elsewhere never delays the owner's own client. A
// connection that this process's own proxies or tunnels dialled comes from
// their address whoever sits behind them: it is keyed by the account alone
// (the caller passes an empty address), so one proxy user's guesses never
// hold up another account. Entries are forgotten after a quiet while; when
// the table is full the entry whose last failure is oldest makes room, so a
// fresh source is always counted. Thread-safe; header-only.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

namespace dav {

class LoginFailures {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxEntries = 10000;

  explicit LoginFailures(size_t capacity = kMaxEntries) : capacity_(std::max<size_t>(capacity, 2)) {}

  // The time still to wait before a login from `address` (empty: relayed by
  // this process) for `name` is checked; zero: check now.
  Clock::duration Wait(const std::string& address, const std::string& name) {
    std::lock_guard lock(mu_);
    const Clock::time_point now = Clock::now();
    Forget(now);
    Clock::duration wait{};
    for (const Key& k : Keys(address, name)) {
      if (k.text.empty()) continue;
      auto it = index_.find(k.text);
      if (it == index_.end()) continue;
      const Clock::time_point ready = it->second->last + Delay(it->second->count, k.perAddress);
      if (ready > now) wait = std::max(wait, ready - now);
    }
    return wait;
  }

  void Failed(const std::string& address, const std::string& name) {
    std::lock_guard lock(mu_);
    const Clock::time_point now = Clock::now();
    Forget(now);
    for (const Key& k : Keys(address, name)) {
      if (k.text.empty()) continue;
      auto it = index_.find(k.text);
      if (it == index_.end()) {
        if (order_.size() >= capacity_) {
          index_.erase(order_.front().key);
          order_.pop_front();
        }
        order_.push_back({k.text, 0, now});
        it = index_.emplace(k.text, std::prev(order_.end())).first;
      } else {
        order_.splice(order_.end(), order_, it->second);  // the newest failure goes last
      }
      ++it->second->count;
      it->second->last = now;
    }
  }

  void Succeeded(const std::string& address, const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = index_.find(Pair(address, name));
    if (it == index_.end()) return;
    order_.erase(it->second);
    index_.erase(it);
  }

  size_t size() {
    std::lock_guard lock(mu_);
    return order_.size();
  }

 private:
  struct Entry {
    std::string key;
    int count = 0;
    Clock::time_point last;
  };
  struct Key {
    std::string text;  // empty: not counted
    bool perAddress;
  };
  static constexpr int kFree = 3;
  static constexpr auto kForget = std::chrono::minutes(15);

  static std::string Pair(const std::string& address, const std::string& name) { return address + "\n" + name; }
  // A relayed login (empty address) has no address key; its pair key cannot
  // meet a real address's, which is never empty.
  static std::array<Key, 2> Keys(const std::string& address, const std::string& name) {
    return {Key{address, true}, Key{Pair(address, name), false}};
  }
  // 0 for the first failures, then 1 s, 2 s, 4 s, ... up to 30 s per pair and
  // 60 s per address.
  static Clock::duration Delay(int count, bool perAddress) {
    if (count <= kFree) return {};
    const int steps = std::min(count - kFree - 1, 6);
    const auto d = std::chrono::seconds(1LL << steps);
    const auto cap = perAddress ? std::chrono::seconds(60) : std::chrono::seconds(30);
    return std::min<Clock::duration>(d, cap);
  }
  // The list is ordered by last failure, so the quiet entries are in front.
  void Forget(Clock::time_point now) {
    while (!order_.empty() && now - order_.front().last > kForget) {
      index_.erase(order_.front().key);
      order_.pop_front();
    }
  }

  const size_t capacity_;
  std::mutex mu_;
  std::list<Entry> order_;                                                // guarded by mu_
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;  // guarded by mu_
};

}  // namespace dav
