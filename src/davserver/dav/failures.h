// The bound on password guessing through the WebDAV gate. Each failed Basic
// login counts against the peer address (the client as admission counts it,
// an IPv6 one by its /64) and against the pair (name, peer address). Past a few free failures a source must wait a growing time
// before its next password is checked. Keys hold the address, so a wrong
// password sent from elsewhere never delays the owner's own client. A
// connection that this process's own proxies or tunnels dialled comes from
// their address whoever sits behind them: it is keyed by the account alone
// (the caller passes an empty address), so one proxy user's guesses never
// hold up another account. Entries are forgotten after a quiet while; when
// the table is full the entry whose last failure is oldest makes room, so a
// fresh source is always counted. Thread-safe. Two guess tables, one per
// kind of key.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>

#include "base/io/guess_table.h"

namespace dav {

class LoginFailures {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxEntries = 10000;

  // `capacity` is shared by the address keys and the pair keys, half each.
  explicit LoginFailures(size_t capacity = kMaxEntries)
      : by_address_(Limits(capacity, std::chrono::seconds(60))), by_pair_(Limits(capacity, std::chrono::seconds(30))) {}

  // The time still to wait before a login from `address` (empty: relayed by
  // this process) for `name` is checked; zero: check now.
  Clock::duration Wait(const std::string& address, const std::string& name) {
    const Clock::time_point now = Clock::now();
    Clock::duration wait = by_pair_.Wait(Pair(address, name), now);
    if (!address.empty()) wait = std::max(wait, by_address_.Wait(address, now));
    return wait;
  }

  void Failed(const std::string& address, const std::string& name) {
    const Clock::time_point now = Clock::now();
    if (!address.empty()) by_address_.Failed(address, now);
    by_pair_.Failed(Pair(address, name), now);
  }

  void Succeeded(const std::string& address, const std::string& name) { by_pair_.Passed(Pair(address, name)); }

  size_t size() { return by_address_.size() + by_pair_.size(); }

 private:
  // 0 for the first 3 failures, then 1 s, 2 s, 4 s, ... up to 30 s per pair
  // and 60 s per address; forgotten after 15 quiet minutes.
  static nv::base::GuessTable::Limits Limits(size_t capacity, Clock::duration longest) {
    return {3, std::chrono::seconds(1), longest, std::chrono::minutes(15), std::max<size_t>(capacity, 2) / 2};
  }
  // A relayed login (empty address) has no address key; its pair key cannot
  // meet a real address's, which is never empty.
  static std::string Pair(const std::string& address, const std::string& name) { return address + "\n" + name; }

  nv::base::GuessTable by_address_;
  nv::base::GuessTable by_pair_;
};

}  // namespace dav
