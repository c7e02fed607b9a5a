// The admission of every connection the process accepts, whichever listener
// takes it (console, WebDAV, relay directory, proxies, tunnel control and
// mapping ports): the bounds per client address and per listener, the room
// kept above the total for the loopback administrator, the process's
// descriptor budget with its reserve for the console, and the connections
// that give way under pressure. A listener asks Take() for each socket it
// accepts and holds the ticket for the connection's life; a connection that
// only waits (for its next request, its first line, its login or its pair)
// says so, and may then be closed to make room for a new one.
//
// Giving way: when a listener's total nears its bound, each new connection
// closes the longest-waiting connection of the address that holds the most;
// at an address's own bound, its longest-waiting one. A new connection is
// refused only when nothing waits. Connections that are being served are
// never closed for room.
//
// Descriptors: the soft limit is raised to the hard one at start
// (RaiseDescriptorLimit). Of the limit, a spare part is kept for files,
// dials and pipes, and a part above the others for the console's listener;
// a connection past what its listener may use is closed at once, so the
// table never runs full and accept never meets EMFILE. No one listener but
// the console's holds more than half of the ordinary part (its connections
// counted with the descriptors each holds), and no one client more than an
// eighth of that: what the peers of one port hold (idle pipes through a
// mapping, forwarded proxy connections) leaves room for WebDAV and the
// others. A listener at its share makes room as at its total.
//
// Clients: an IPv4 client is counted by its address, an IPv6 one by its
// /64 (ClientKey), the network one host or one line is given, so that the
// many addresses of one host share one bound.
//
// Everything here may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io/asio.hpp"

namespace nv::base {

// What one listener admits.
struct AdmissionLimits {
  size_t max_connections;         // open connections in all
  size_t max_client_connections;  // open connections per client address
  size_t loopback_reserve;        // taken above max_connections by the loopback administrator only
  // The listener may use the descriptors kept for the console.
  bool console = false;
  // Descriptors each of its connections holds once served: a mapping
  // port's user connection holds its work connection too.
  size_t descriptors = 1;
};

// The process's descriptors as admission shares them out.
struct DescriptorBudget {
  size_t limit = 0;            // the soft RLIMIT_NOFILE
  size_t spare = 0;            // never taken by accepted connections: files, dials, pipes
  size_t console_reserve = 0;  // taken only by the console's listener
  // Descriptors an ordinary listener's connections may reach, and the console's.
  size_t ordinary() const { return limit > spare + console_reserve ? limit - spare - console_reserve : 0; }
  size_t console() const { return limit > spare ? limit - spare : 0; }
};
// The shares of a limit: spare max(64, limit/16), console reserve
// max(64, limit/10). Pure.
DescriptorBudget BudgetFor(size_t limit);
// The listener's share of `b` in connections: half of the ordinary part
// over the descriptors each connection holds; the console's listener has
// no share (its reserve is its own). And a client's share of that, an
// eighth (at least 1); without a share, as many as a size_t holds. Pure.
size_t ListenerShare(const AdmissionLimits& limits, const DescriptorBudget& b);
size_t ClientShare(const AdmissionLimits& limits, const DescriptorBudget& b);
// The key a client address is counted under: an IPv4 address (an
// IPv4-mapped one as IPv4) as it is, an IPv6 address by its first 64 bits.
// Pure.
asio::ip::address ClientKey(const asio::ip::address& a);
// The client key of an address as text, as the notices write it
// ("10.1.2.3", "2001:db8:1:2::/64"); the key every per-address table of the
// process (lock-outs, outbound requesters) counts a client under, so that
// they see one client where admission does. Pure.
std::string ClientKeyText(const asio::ip::address& a);
// Raises the soft descriptor limit to the hard one (once per process) and
// fixes the budget from it. Called at start; Take() calls it too.
void RaiseDescriptorLimit();
const DescriptorBudget& CurrentDescriptorBudget();
// Connections that hold a ticket, over every listener of the process.
size_t AdmittedConnections();

// Keep-alive under pressure: `base` while a listener is at most half full,
// then shorter as it fills, down to kShortestKeepAlive (5 s, or `base` when
// that is shorter) at the giving-way mark. Pure.
inline constexpr std::chrono::milliseconds kShortestKeepAlive{5000};
std::chrono::milliseconds KeepAliveAt(std::chrono::milliseconds base, size_t open, size_t max_connections);

// The mark from which new connections make room: 7/8 of the total. Pure.
size_t GiveWayMark(size_t max_connections);

class Admission : public std::enable_shared_from_this<Admission> {
 public:
  // `name` goes into the notices ("http port 8866", "tunnel port 16818");
  // `notice` takes the lines for the program log (null: none).
  static std::shared_ptr<Admission> Make(AdmissionLimits limits, std::string name,
                                         std::function<void(std::string_view)> notice = {});
  // Tests: an admission that shares out `budget` instead of the process's.
  static std::shared_ptr<Admission> MakeForTest(AdmissionLimits limits, DescriptorBudget budget);

  // One admitted connection, counted out when it is destroyed.
  class Ticket {
   public:
    ~Ticket();
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    // The connection only waits now; `close` may be called (once, from any
    // thread) to end it for room. A second call replaces the first.
    void Waiting(std::function<void()> close);
    // The connection is being served: not closed for room.
    void Busy();
    // The connection has logged in: it no longer counts towards its
    // address's bound (it still counts in the listener's total).
    void LoggedIn();
    // The connection was closed for room.
    bool given_way() const;

   private:
    friend class Admission;
    explicit Ticket(std::shared_ptr<Admission> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<Admission> owner_;
    asio::ip::address address_;  // the client's key
    bool counted_ = false;   // counts towards address_'s bound
    bool own_ = false;       // a connection this process dialled
    bool waiting_ = false;   // in the address's waiting list, at `slot_`
    bool given_way_ = false;
    std::list<Ticket*>::iterator slot_;
    std::function<void()> close_;
  };
  using TicketPtr = std::unique_ptr<Ticket>;

  // Admits a connection from `peer` whose descriptor is `fd` (-1: unknown),
  // making room as above; null when it is refused (close it at once).
  TicketPtr Take(const asio::ip::tcp::endpoint& peer, int fd = -1);
  // Take() for a socket just accepted, with its peer and descriptor; null
  // when it is refused or already gone, and then `s` is closed at once.
  TicketPtr TakeSocket(asio::ip::tcp::socket& s);
  // No connection at all can be taken now, not even the administrator's:
  // an accept loop waits while this holds.
  bool Full() const;
  // Called (outside the lock, on the leaving connection's thread) when a
  // connection leaves a full listener.
  void OnRoom(std::function<void()> room);
  // The keep-alive for now: KeepAliveAt(base, open, the listener's total).
  std::chrono::milliseconds KeepAlive(std::chrono::milliseconds base) const;

  size_t open() const;
  // Connections closed for room and connections refused, so far.
  uint64_t given_way() const;
  uint64_t refused() const;
  const AdmissionLimits& limits() const { return limits_; }

 private:
  Admission(AdmissionLimits limits, std::string name, std::function<void(std::string_view)> notice);
  const DescriptorBudget& Budget() const;
  // The listener's total: max_connections, or its share when smaller.
  size_t Bound(const DescriptorBudget& b) const;
  struct Client {
    size_t open = 0;                 // connections counted towards the bound
    size_t leaving = 0;              // of them: given way, not yet gone
    std::list<Ticket*> waiting;      // the longest waiting first
  };
  void Leave(Ticket& t);
  // Takes the longest-waiting ticket of `c` out of its list, marked as
  // given way; its close is appended to `closes`. With mu_ held.
  bool GiveWayLocked(Client& c, std::vector<std::function<void()>>& closes);
  // The client holding the most that has a waiting connection; null: none.
  Client* BusiestWaitingLocked();
  void Notify(const std::string& key, std::string line);

  const AdmissionLimits limits_;
  const std::string name_;
  const std::function<void(std::string_view)> notice_;
  std::optional<DescriptorBudget> test_budget_;  // set once by MakeForTest
  mutable std::mutex mu_;
  size_t open_ = 0;                             // guarded by mu_
  size_t leaving_ = 0;                          // guarded by mu_: given way, not yet counted out
  std::map<asio::ip::address, Client> clients_;  // guarded by mu_; by ClientKey
  std::function<void()> room_;                  // guarded by mu_
  uint64_t given_way_count_ = 0;                // guarded by mu_
  uint64_t refused_count_ = 0;                  // guarded by mu_
  std::map<std::string, std::chrono::steady_clock::time_point> noticed_;  // guarded by mu_
};

// One line per key (a client address) per interval, with a count of the
// lines held back since the last one; for what peers that have not logged
// in can make the program log say. At most `keys` keys are remembered, so
// the guard holds however many addresses a peer has: past it, keys whose
// interval has passed are forgotten (what they held back is counted on), and
// while none has, every new key shares one more line of its own, limited
// alike. A key once in the table keeps its own line whatever the others
// send, and at most `keys` + 1 lines are written per interval.
class LogLimiter {
 public:
  explicit LogLimiter(std::chrono::steady_clock::duration interval, size_t keys = 1024)
      : interval_(interval), max_keys_(keys) {}
  struct Verdict {
    bool write = false;      // a line may be written now
    uint64_t held_back = 0;  // when it may: lines held back for its key since the key's last line
    bool shared = false;     // the key is the one that keys past the table share
  };
  // What to do with a line for `key`. `now` is the clock's, given by tests.
  Verdict Check(const std::string& key, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  // Check(), for callers whose keys are few (never past the table).
  bool Allow(const std::string& key, uint64_t& held_back,
             std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
    const Verdict v = Check(key, now);
    held_back = v.held_back;
    return v.write;
  }

 private:
  struct Entry {
    std::chrono::steady_clock::time_point last;
    uint64_t held = 0;
    bool written = false;  // `last` holds the time of a line
  };
  // Forgets the keys whose interval has passed (with mu_ held).
  void SweepLocked(std::chrono::steady_clock::time_point now);
  const std::chrono::steady_clock::duration interval_;
  const size_t max_keys_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;               // guarded by mu_
  Entry shared_;                                       // guarded by mu_: the keys past the table
  std::chrono::steady_clock::time_point sweep_at_{};  // guarded by mu_: no key expires before it
};

// The process's one limiter of the lines that peers which have not logged
// in can make the program log write (first lines that fail to parse, frames
// for connections nobody opened): one line per address a minute, the rest
// counted. Every listener and tunnel writes such lines through it.
LogLimiter& StrangerLog();
// What a line that a limiter let through for `key` adds for the lines held
// back before it: "", " (N more such lines from <key> held back)" or, for
// the line the keys past the table share, " (N more such lines from other
// addresses held back)". Pure.
std::string HeldBackText(const LogLimiter::Verdict& v, std::string_view key);

// Closes a refused socket at once with a reset, so that it holds nothing.
void RefuseSocket(asio::ip::tcp::socket& s);

}  // namespace nv::base
