/*
 * Counts failures per key and turns the count into a waiting time. A guard asks Wait before
 * judging a try and reports the outcome through Failed or Passed; Wait itself counts nothing.
 * order_ owns the entries and index_ finds them, while Failed moves an entry to the end so that
 * eviction and Forget can both work from the front.
 */
#include "base/io/guess_table.h"

#include <algorithm>

namespace nv::base {

GuessTable::GuessTable(Limits limits) : limits_(limits) {}

GuessTable::Clock::duration GuessTable::Delay(const Limits& limits, int count) {
  if (count <= limits.free) return {};
  // Twenty doublings pass any sensible longest wait without overflow.
  const int steps = std::min(count - limits.free - 1, 20);
  // With free 3, first 1 s and longest 30 s, the fourth failure costs 1 s, the fifth 2 s, and the
  // ninth 32 s, cut to 30 s.
  return std::min<Clock::duration>(limits.first * (1LL << steps), limits.longest);
}

GuessTable::Clock::duration GuessTable::Wait(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  Forget(now);
  auto it = index_.find(key);
  if (it == index_.end()) return {};
  const Clock::time_point ready = it->second->last + Delay(limits_, it->second->count);
  return ready > now ? ready - now : Clock::duration::zero();
}

void GuessTable::Failed(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  Forget(now);
  auto it = index_.find(key);
  if (it == index_.end()) {
    if (order_.size() >= std::max<size_t>(limits_.capacity, 1)) {
      // The index entry goes first, as its key is a view into the list node.
      index_.erase(order_.front().key);
      order_.pop_front();
    }
    order_.push_back({key, 0, now});
    it = index_.emplace(order_.back().key, std::prev(order_.end())).first;
  } else {
    order_.splice(order_.end(), order_, it->second);  // the newest failure goes last
  }
  ++it->second->count;
  it->second->last = now;
}

void GuessTable::Passed(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return;
  const auto entry = it->second;
  index_.erase(it);
  order_.erase(entry);
}

size_t GuessTable::size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

// The list is ordered by last failure, so the quiet entries are in front.
void GuessTable::Forget(Clock::time_point now) {
  while (!order_.empty() && now - order_.front().last > limits_.forget) {
    index_.erase(order_.front().key);
    order_.pop_front();
  }
}

}  // namespace nv::base
