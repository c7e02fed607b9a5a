// The bound on guessing: failures are counted per key (an address, an
// account, a link, or a pair of them, as the guard chooses), and past a few
// free ones each key must wait a growing time before its next try is judged.
// The table is bounded: when full, the key whose last failure is oldest
// makes room, so a fresh source is always counted and a busy one is kept;
// keys quiet for `forget` are dropped. A key is the guard's own text, so a
// guard behind this process's own proxies (where every visitor has one
// address) counts per account or link and one visitor cannot trip another.
// Times are the caller's (tests pass their own). Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace nv::base {

class GuessTable {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    int free = 0;                                       // failures in a row that cost no wait
    Clock::duration first = std::chrono::seconds(1);    // the wait after the first costly one, then doubling
    Clock::duration longest = std::chrono::seconds(30); // where the doubling stops
    Clock::duration forget = Clock::duration::max();    // a key without failure that long is dropped
    size_t capacity = 4096;                             // keys held at most (at least 1)
  };

  explicit GuessTable(Limits limits);
  GuessTable(const GuessTable&) = delete;
  GuessTable& operator=(const GuessTable&) = delete;

  // The time `key` must still wait before its next try is judged; zero: now.
  Clock::duration Wait(const std::string& key, Clock::time_point now);
  // Counts a failure of `key` at `now`.
  void Failed(const std::string& key, Clock::time_point now);
  // A right answer: `key` starts afresh.
  void Passed(const std::string& key);
  size_t size() const;

  // The wait after `count` failures in a row under `limits`. Pure.
  static Clock::duration Delay(const Limits& limits, int count);

 private:
  struct Entry {
    std::string key;
    int count = 0;
    Clock::time_point last;
  };
  void Forget(Clock::time_point now);

  const Limits limits_;
  mutable std::mutex mu_;
  std::list<Entry> order_;                                                // guarded by mu_; oldest failure first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // guarded by mu_; views into order_
};

}  // namespace nv::base
