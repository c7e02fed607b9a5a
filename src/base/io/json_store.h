// One store kept as one JSON file: the bounded read at load, the keep-aside of
// a file that failed to load, the rule of a one-time import from an older
// store, the gate that early requests wait at until the load is done, and the
// saves. The state itself and its lock belong to the owner; the store holds
// only the file's side.
//
// Saves run outside the owner's lock. Every change counts a generation under
// that lock (Changed); Save then waits its turn on the store's own save lock,
// takes the owner's lock only to encode the state as it is by then, and
// writes and syncs with no lock of the owner's held. A save whose change an
// earlier turn already stored returns at once, so a burst of changes costs
// one write, and a later state is never replaced by an earlier one.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/core/json.h"
#include "base/core/status.h"

namespace nv::base {

// How long a request waits for the load at start before it goes on with what
// is there (60 seconds).
inline constexpr std::chrono::seconds kStoreLoadWait{60};

class JsonStore {
 public:
  // `mode` is the file's permission bits, exact (0600: stores hold digests,
  // tokens and passwords). The path may be given later (SetPath).
  explicit JsonStore(std::string path = {}, mode_t mode = 0600);
  JsonStore(const JsonStore&) = delete;
  JsonStore& operator=(const JsonStore&) = delete;

  std::string path() const;
  // Before the load, or in tests; any thread.
  void SetPath(std::string path);
  // A new start at `path`: nothing known of the file, no keep-aside pending,
  // no save counted. While no save runs (at start, in tests).
  void Reset(std::string path);

  // ---- Loading (one thread, at start) ----

  // kMissing: no such file; kUnopenable: it cannot be opened (no access, a
  // folder, no regular file: a FIFO is refused, never waited on);
  // kUnreadable: reading it failed; kRead: `text` holds what was read.
  enum class Found { kMissing, kUnopenable, kUnreadable, kRead };
  struct Loaded {
    Found found = Found::kMissing;
    std::string text;  // kRead: what was read, at most max_bytes
    Status error;      // "open <path>: <text>" or "read <path>: <text>"
    int errnum = 0;    // the errno behind `error` (kErrNotRegular: no regular file)
  };
  // Reads the file once, at most `max_bytes` (a longer file is cut there).
  Loaded Read(size_t max_bytes = kJsonMaxBytes);
  // The one parse of a store's text (JsonParseBounded).
  static Result<json> Parse(std::string_view text);

  // Renames the file to path + ".bad" now; true when it was moved. A file
  // that failed to load is kept so, for the next save would replace it.
  bool KeepAside();
  // The same, done by the next save just before it writes: the broken file
  // stays where it is until the store is written at all.
  void KeepAsideAtNextSave();

  // True when the store's file does not exist yet and `older` is a file: the
  // one-time import of an older store is due (the first save ends it).
  bool ImportDue(const std::string& older) const;

  // With `on`, the store remembers the text of its file as last read or
  // written, for HoldsText. Off by default (a large store would be held twice).
  void RememberText(bool on);
  // True when the file holds exactly `text` as far as the store knows.
  bool HoldsText(std::string_view text) const;

  // ---- The load gate ----

  // The load is done: requests waiting at the gate go on. Call with the
  // owner's lock held, as the waiters test the gate under it.
  void OpenGate();
  // Waits, with the owner's lock held and released while waiting, until the
  // gate opens, at most kStoreLoadWait.
  void WaitForLoad(std::unique_lock<std::mutex>& owner_lock);

  // ---- Saving ----

  // Counts one change of the state; call under the owner's lock, with the
  // change. Answers the change's generation for Save.
  uint64_t Changed() { return ++generation_; }

  // Stores the state of generation `generation` or a later one. `owner` is
  // the owner's lock (std::mutex, std::shared_mutex); `encode` runs under it
  // and answers the state's text. Call without the owner's lock. Failures:
  // the atomic write's (WriteFileAtomic); the file then stays as it was and
  // the caller may undo its change. Any thread.
  template <class Lockable, class Encode>
  Status Save(uint64_t generation, Lockable& owner, Encode&& encode) {
    std::lock_guard saving(save_lock_);
    if (generation <= stored_.load()) return Status::Ok();  // a later turn stored it
    std::string text;
    uint64_t now;
    {
      std::lock_guard lock(owner);
      text = encode();
      now = generation_;
    }
    return WriteTurn(std::move(text), now);
  }

  // Stores a change just made under the owner's lock, and takes it back
  // when the store could not be written: counts the change, releases
  // `owner_lock` for Save (the lock must be held on entry; it is held again
  // on return), and on a failed save runs `undo` under the lock before
  // answering the save's failure. A change made by another thread while the
  // lock was released may have touched what `undo` puts back; `undo` checks
  // for that and leaves such a change alone (its own save stores or undoes
  // it). Any thread.
  template <class Mutex, class Encode, class Undo>
  Status SaveOrUndo(std::unique_lock<Mutex>& owner_lock, Encode&& encode, Undo&& undo) {
    const uint64_t generation = Changed();
    owner_lock.unlock();
    Status st = Save(generation, *owner_lock.mutex(), encode);
    owner_lock.lock();
    if (!st.ok()) undo();
    return st;
  }

  // The generation of the state the file holds (0: none written yet).
  uint64_t stored_generation() const;
  // The generation of the latest change counted (Changed).
  uint64_t generation() const { return generation_.load(); }

 private:
  // Runs with save_lock_ held.
  Status WriteTurn(std::string text, uint64_t generation);

  const mode_t mode_;
  std::atomic<uint64_t> generation_{0};
  std::atomic<uint64_t> stored_{0};  // written with save_lock_ held

  // Lock order: save_lock_, then the owner's lock, then state_lock_. The
  // owner may call in with its lock held: only state_lock_ is taken then.
  std::mutex save_lock_;           // one save at a time
  mutable std::mutex state_lock_;  // held for moments, nothing taken inside
  std::string path_;               // guarded by state_lock_
  bool keep_aside_ = false;        // guarded by state_lock_
  bool remember_ = false;          // guarded by state_lock_
  bool text_known_ = false;        // guarded by state_lock_
  std::string text_;               // guarded by state_lock_: the file's text when text_known_

  std::condition_variable_any gate_cv_;
  std::atomic<bool> gate_open_{false};
};

}  // namespace nv::base
