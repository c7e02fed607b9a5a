/*
 * Admission control by counting: a caller queues a waiter, and every change that could let one in,
 * a new arrival or a returned place, runs the same grant pass under mu_. The pass marks waiters
 * granted and collects their wakes, which run after the lock is dropped. A woken or timed-out
 * caller then withdraws its waiter and turns the granted mark into a Place, whose destruction
 * returns the place and starts the next pass. Blocking and coroutine callers differ only in how
 * they sleep.
 */
#include "base/outbound/outbound_places.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>

namespace nv::base {

PlaceBudget::Place& PlaceBudget::Place::operator=(Place&& o) noexcept {
  if (this != &o) {
    // The place held so far goes back first, under its own account, before both fields are
    // overwritten. A Place keeps a plain pointer, so the budget must outlive it.
    if (budget_) budget_->Release(account_);
    budget_ = std::exchange(o.budget_, nullptr);
    account_ = std::move(o.account_);
  }
  return *this;
}

PlaceBudget::Place::~Place() {
  if (budget_) budget_->Release(account_);
}

PlaceBudget::PlaceBudget(PlaceRules rules) : rules_(rules) {}

int PlaceBudget::ShareOf(const std::string& account) const {
  return account.empty() ? rules_.places - rules_.reserve : rules_.share;
}

bool PlaceBudget::MayTake(const std::string& account, bool reserved) const {
  // With 16 places and 2 in reserve, an ordinary call is turned away once 14 are held, whoever
  // holds them; a reserved one only at 16.
  const int open = reserved ? rules_.places : rules_.places - rules_.reserve;
  if (held_ >= open) return false;
  auto it = by_account_.find(account);
  const int mine = it == by_account_.end() ? 0 : it->second;
  // A reserved call is the administrator's own: its share does not bound it.
  return reserved || mine < ShareOf(account);
}

void PlaceBudget::GrantLocked(std::vector<std::function<void()>>* wakes) {
  for (;;) {
    std::shared_ptr<Waiter> best;
    int best_held = 0;
    for (const auto& w : waiters_) {
      // A waiter at its share is passed over, not waited for, so it does not block those behind
      // it. Granted waiters stay listed until they withdraw and must not be granted twice.
      if (w->granted || !MayTake(w->account, w->reserved)) continue;
      auto it = by_account_.find(w->account);
      const int mine = it == by_account_.end() ? 0 : it->second;
      // Strictly less keeps the earlier arrival on a tie. If A holds 3 and B none, B gets the
      // freed place even when A queued first.
      if (!best || mine < best_held) {
        best = w;
        best_held = mine;
      }
    }
    if (!best) return;
    best->granted = true;
    ++held_;
    ++by_account_[best->account];
    wakes->push_back(best->wake);
  }
}

bool PlaceBudget::Enqueue(const std::shared_ptr<Waiter>& w, Status* why) {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(mu_);
    int& mine = waiting_by_[w->account];
    if (!w->reserved && (mine >= rules_.waiting || static_cast<int>(waiters_.size()) >= rules_.waiting_total)) {
      // The lookup above created an entry at 0 if the total bound refused an account with nothing
      // waiting; it is removed to keep the map free of zeros.
      if (mine == 0) waiting_by_.erase(w->account);
      *why = Status::Fail(kTooManyCalls);
      return false;
    }
    ++mine;
    w->ticket = next_ticket_++;
    waiters_.push_back(w);
    GrantLocked(&wakes);
  }
  // The caller's own wake is among them when it got a place at once; it
  // finds `granted` set either way.
  for (auto& wake : wakes) wake();
  return true;
}

bool PlaceBudget::Withdraw(const std::shared_ptr<Waiter>& w) {
  std::lock_guard lock(mu_);
  auto it = std::find(waiters_.begin(), waiters_.end(), w);
  if (it != waiters_.end()) {
    waiters_.erase(it);
    auto wb = waiting_by_.find(w->account);
    if (wb != waiting_by_.end() && --wb->second == 0) waiting_by_.erase(wb);
  }
  // Read under the same lock that unlists the waiter, so no grant can follow a false answer. On
  // true the caller owns a place and must release it.
  return w->granted;
}

void PlaceBudget::Release(const std::string& account) {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(mu_);
    --held_;
    auto it = by_account_.find(account);
    if (it != by_account_.end() && --it->second == 0) by_account_.erase(it);
    GrantLocked(&wakes);
  }
  for (auto& wake : wakes) wake();
}

namespace {
struct BlockingWake {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;  // guarded by mu
};
}  // namespace

std::optional<PlaceBudget::Place> PlaceBudget::Take(const Requester& who, Clock::time_point deadline, Status* why) {
  if (who.Gone()) {
    *why = Status::Fail(kRequesterGone);
    return std::nullopt;
  }
  // Shared with the wake, which may still run after this call has returned, since wakes are called
  // outside mu_.
  auto signal = std::make_shared<BlockingWake>();
  auto w = std::make_shared<Waiter>();
  w->account = who.account;
  w->reserved = who.reserved;
  w->wake = [signal] {
    std::lock_guard lock(signal->mu);
    signal->woken = true;
    signal->cv.notify_all();
  };
  if (!Enqueue(w, why)) return std::nullopt;
  for (;;) {
    {
      std::unique_lock lock(signal->mu);
      // With 1.2 s left, the requester is looked at after about 0.5, 1.0 and 1.2 s.
      signal->cv.wait_until(lock, std::min(deadline, Clock::now() + kGoneCheck), [&] { return signal->woken; });
    }
    const bool gone = who.Gone();
    if (signal->woken || gone || Clock::now() >= deadline) {
      const bool granted = Withdraw(w);
      // Wrapped before any return, so a grant that raced with the deadline is used and one for a
      // departed requester is released.
      Place place(granted ? this : nullptr, w->account);
      if (gone) {
        *why = Status::Fail(kRequesterGone);
        return std::nullopt;  // a place granted meanwhile goes back with `place`
      }
      if (granted) return place;
      *why = Status::Fail(kNoPlaceInTime);
      return std::nullopt;
    }
  }
}

// `why` is written after suspension, so it must stay valid until the coroutine ends.
awaitable<std::optional<PlaceBudget::Place>> PlaceBudget::TakeAsync(Requester who, Clock::time_point deadline,
                                                                    Status* why) {
  if (who.Gone()) {
    *why = Status::Fail(kRequesterGone);
    co_return std::nullopt;
  }
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  auto woken = std::make_shared<std::atomic<bool>>(false);
  auto w = std::make_shared<Waiter>();
  w->account = who.account;
  w->reserved = who.reserved;
  w->wake = [timer, woken] {
    woken->store(true);
    // Posted because the wake runs on whichever thread freed the place, while the timer belongs to
    // the coroutine's executor.
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  };
  if (!Enqueue(w, why)) co_return std::nullopt;
  for (;;) {
    if (!woken->load()) {
      timer->expires_at(std::min(deadline, Clock::now() + kGoneCheck));
      boost::system::error_code ec;
      // Cancelling is the normal wake-up here; the error code keeps it from throwing past the
      // Withdraw below.
      co_await timer->async_wait(asio::redirect_error(use_awaitable, ec));
    }
    const bool gone = who.Gone();
    if (woken->load() || gone || Clock::now() >= deadline) {
      const bool granted = Withdraw(w);
      Place place(granted ? this : nullptr, w->account);
      if (gone) {
        *why = Status::Fail(kRequesterGone);
        co_return std::nullopt;
      }
      if (granted) co_return std::optional<Place>(std::move(place));
      *why = Status::Fail(kNoPlaceInTime);
      co_return std::nullopt;
    }
  }
}

int PlaceBudget::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

int PlaceBudget::held_by(const std::string& account) const {
  std::lock_guard lock(mu_);
  auto it = by_account_.find(account);
  return it == by_account_.end() ? 0 : it->second;
}

int PlaceBudget::waiting() const {
  std::lock_guard lock(mu_);
  // Includes calls already granted a place that have not yet withdrawn.
  return static_cast<int>(waiters_.size());
}

}  // namespace nv::base
