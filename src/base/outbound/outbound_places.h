// The places of an outbound budget (control calls, bulk transfers), shared
// fairly between those who ask: no account holds more than its share, the
// last few places are kept for calls that must always get one (the
// administrator's upgrade download and version check), and an account that
// asks for more than it may wait for is refused at once. A call whose
// requester has gone (its connection closed) gives up its wait.
//
// A place goes, when one is freed, to the waiting call whose account holds
// the fewest places, the earliest first among equals; so one account with
// many calls waiting never keeps out another that asks once.
//
//   std::optional<PlaceBudget::Place> place = budget.Take(who, deadline, &why);
//   if (!place) ...why.text...;   // refused, gone or not had in time
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/core/status.h"
#include "base/io/asio.hpp"

namespace nv::base {

// Who an outbound call is made for.
struct Requester {
  // The account whose share the call counts against: the user name after a
  // login, the client's address before one; "" for the process's own calls
  // (sync tasks, the directory heartbeat), which may use every place but
  // the reserved ones.
  std::string account;
  // May take the reserved places (the administrator's upgrade and version check).
  bool reserved = false;
  // True once whoever asked no longer waits for the answer (may be empty).
  std::function<bool()> gone;
  bool Gone() const { return gone && gone(); }
};

struct PlaceRules {
  int places = 16;         // calls in progress at once
  int reserve = 2;         // of them, the last ones only reserved calls take
  int share = 4;           // places one account holds at most
  int waiting = 16;        // calls of one account waiting; one more is refused at once
  int waiting_total = 512; // calls waiting in all; one more is refused at once
};

// "too many outbound calls at once, try again later": an account past its waiting bound.
inline constexpr const char* kTooManyCalls = "too many outbound calls at once, try again later";
// "the requester has gone": its connection closed while the call waited or ran.
inline constexpr const char* kRequesterGone = "the requester has gone";
// "no outbound place within the time-out"
inline constexpr const char* kNoPlaceInTime = "no outbound place within the time-out";

class PlaceBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // A place held; given back when destroyed.
  class Place {
   public:
    Place(Place&& o) noexcept : budget_(std::exchange(o.budget_, nullptr)), account_(std::move(o.account_)) {}
    Place& operator=(Place&& o) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place();

   private:
    friend class PlaceBudget;
    Place(PlaceBudget* b, std::string account) : budget_(b), account_(std::move(account)) {}
    PlaceBudget* budget_;
    std::string account_;
  };

  explicit PlaceBudget(PlaceRules rules);
  PlaceBudget(const PlaceBudget&) = delete;
  PlaceBudget& operator=(const PlaceBudget&) = delete;

  // Waits on the calling thread for a place for `who` until `deadline`.
  // nullopt with *why set when refused (kTooManyCalls), when `who` is gone
  // (kRequesterGone, looked at about every kGoneCheck) or at the deadline
  // (kNoPlaceInTime). Any thread.
  std::optional<Place> Take(const Requester& who, Clock::time_point deadline, Status* why);
  // The same from a coroutine: it waits without holding a thread and resumes
  // on its own executor.
  awaitable<std::optional<Place>> TakeAsync(Requester who, Clock::time_point deadline, Status* why);

  const PlaceRules& rules() const { return rules_; }
  // Places held in all and by one account; calls waiting (for tests and benches).
  int held() const;
  int held_by(const std::string& account) const;
  int waiting() const;

  // How often a waiting call looks whether its requester has gone.
  static constexpr Clock::duration kGoneCheck = std::chrono::milliseconds(500);

 private:
  struct Waiter {
    uint64_t ticket = 0;
    std::string account;
    bool reserved = false;
    bool granted = false;     // guarded by mu_
    std::function<void()> wake;
  };
  using WaiterList = std::list<std::shared_ptr<Waiter>>;

  int ShareOf(const std::string& account) const;
  bool MayTake(const std::string& account, bool reserved) const;  // under mu_
  // Hands free places to waiting calls; the wakes are called after the lock.
  void GrantLocked(std::vector<std::function<void()>>* wakes);
  // Queues `w` (or refuses it); true when queued. Under no lock.
  bool Enqueue(const std::shared_ptr<Waiter>& w, Status* why);
  // Takes `w` out of line; true when it had been granted a place meanwhile.
  bool Withdraw(const std::shared_ptr<Waiter>& w);
  void Release(const std::string& account);

  const PlaceRules rules_;
  mutable std::mutex mu_;
  int held_ = 0;                          // guarded by mu_
  std::map<std::string, int> by_account_;  // guarded by mu_: places held, absent at 0
  std::map<std::string, int> waiting_by_; // guarded by mu_: calls waiting, absent at 0
  WaiterList waiters_;                    // guarded by mu_, in order of arrival
  uint64_t next_ticket_ = 0;              // guarded by mu_
};

}  // namespace nv::base
