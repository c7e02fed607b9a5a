#include "base/http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <limits>
#include <map>
#include <vector>

#include "base/admission.h"
#include "base/http/wire.h"
#include "base/net.h"
#include "base/runtime.h"
#include "base/text.h"

#ifndef NV_HTTP_MIN_RATE
#define NV_HTTP_MIN_RATE 240
#endif
#ifndef NV_HTTP_RATE_GRACE_MS
#define NV_HTTP_RATE_GRACE_MS 10000
#endif
#ifndef NV_HTTP_MAX_CONNECTIONS
#define NV_HTTP_MAX_CONNECTIONS 4096
#endif
#ifndef NV_HTTP_MAX_CLIENT_REQUESTS
#define NV_HTTP_MAX_CLIENT_REQUESTS 64
#endif
#ifndef NV_HTTP_BODY_IN_MEMORY
#define NV_HTTP_BODY_IN_MEMORY (50 << 20)
#endif
#ifndef NV_HTTP_MAX_CLIENT_CONNECTIONS
#define NV_HTTP_MAX_CLIENT_CONNECTIONS 512
#endif
#ifndef NV_HTTP_LOOPBACK_RESERVE
#define NV_HTTP_LOOPBACK_RESERVE 64
#endif
#ifndef NV_HTTP_HEAD_TIMEOUT_MS
#define NV_HTTP_HEAD_TIMEOUT_MS 10000
#endif
#ifndef NV_HTTP_HELD_BODY_MIN_RATE
#define NV_HTTP_HELD_BODY_MIN_RATE 4096
#endif
#ifndef NV_HTTP_BODY_BUDGET
#define NV_HTTP_BODY_BUDGET (256 << 20)
#endif

namespace nv::base::http {

using boost::system::error_code;

const ServerDefaults& BuildDefaults() {
  static const ServerDefaults d{NV_HTTP_MIN_RATE,
                                std::chrono::milliseconds(NV_HTTP_RATE_GRACE_MS),
                                NV_HTTP_MAX_CONNECTIONS,
                                NV_HTTP_MAX_CLIENT_REQUESTS,
                                static_cast<size_t>(NV_HTTP_BODY_IN_MEMORY),
                                NV_HTTP_MAX_CLIENT_CONNECTIONS,
                                NV_HTTP_LOOPBACK_RESERVE,
                                std::chrono::milliseconds(NV_HTTP_HEAD_TIMEOUT_MS),
                                static_cast<uint64_t>(NV_HTTP_BODY_BUDGET),
                                NV_HTTP_HELD_BODY_MIN_RATE};
  return d;
}
using Clock = std::chrono::steady_clock;

namespace {

// The bodies held in memory, in all and by who sends them. A sender's
// address holds at most a quarter of the budget; senders without a session
// (strangers) at most an eighth each and half of it together, so that
// logged-in users always find room. Of the strangers' half a sixteenth of
// the budget is kept for small bodies (a login form), so that large ones
// cannot keep everyone from logging in.
constexpr uint64_t kAddressShare = 4;   // budget / 4 per address
constexpr uint64_t kStrangerShare = 8;  // budget / 8 per stranger's address
constexpr uint64_t kStrangersAll = 2;   // budget / 2 for every stranger together
constexpr uint64_t kSmallRoom = 16;     // budget / 16 of that for small bodies only
constexpr uint64_t kSmallBody = 64 << 10;  // a body up to 64 KiB is small

std::atomic<uint64_t> gHeldBodyBytes{0};

class BodyBudget {
 public:
  static BodyBudget& Get() {
    static BodyBudget b;
    return b;
  }
  // `small`: the body, these bytes included, is small.
  bool Take(const asio::ip::address& from, bool stranger, bool small, uint64_t n) {
    const uint64_t budget = BuildDefaults().body_budget;
    const uint64_t strangers = budget / kStrangersAll - (small ? 0 : budget / kSmallRoom);
    std::lock_guard lock(mu_);
    uint64_t& mine = by_address_[ClientKey(from)];
    const uint64_t share = stranger ? budget / kStrangerShare : budget / kAddressShare;
    const bool fits = gHeldBodyBytes.load() + n <= budget && mine + n <= share &&
                      (!stranger || strangers_ + n <= strangers);
    if (!fits) {
      if (mine == 0) by_address_.erase(ClientKey(from));
      return false;
    }
    mine += n;
    if (stranger) strangers_ += n;
    gHeldBodyBytes.fetch_add(n);
    return true;
  }
  void Give(const asio::ip::address& from, bool stranger, uint64_t n) {
    std::lock_guard lock(mu_);
    auto it = by_address_.find(ClientKey(from));
    if (it != by_address_.end()) {
      it->second -= std::min(it->second, n);
      if (it->second == 0) by_address_.erase(it);
    }
    if (stranger) strangers_ -= std::min(strangers_, n);
    gHeldBodyBytes.fetch_sub(n);
  }

 private:
  std::mutex mu_;
  std::map<asio::ip::address, uint64_t> by_address_;  // guarded by mu_; by ClientKey
  uint64_t strangers_ = 0;                             // guarded by mu_
};

// The share of the process's body budget that one request's held body
// takes, given back when the request ends.
class BodyCharge {
 public:
  BodyCharge(asio::ip::address from, bool stranger) : from_(from), stranger_(stranger) {}
  BodyCharge(const BodyCharge&) = delete;
  BodyCharge& operator=(const BodyCharge&) = delete;
  ~BodyCharge() { Give(taken_); }
  // False, taking nothing, when `n` more bytes would pass the budget or
  // the sender's share of it.
  bool Take(uint64_t n) {
    if (!BodyBudget::Get().Take(from_, stranger_, taken_ + n <= kSmallBody, n)) return false;
    taken_ += n;
    return true;
  }
  void Give(uint64_t n) {
    n = std::min(n, taken_);
    if (n == 0) return;
    taken_ -= n;
    BodyBudget::Get().Give(from_, stranger_, n);
  }

 private:
  const asio::ip::address from_;
  const bool stranger_;
  uint64_t taken_ = 0;
};


constexpr size_t kDrainLimit = 256 << 10;  // unread request body skipped to keep the connection, 256 KiB
constexpr size_t kReadSize = 16 << 10;     // socket reads for heads and small bodies
// Body pieces handed to a sink, at most 4 MiB: each piece is a trip to the
// blocking pool and back, which a loaded machine makes slow.
constexpr size_t kPieceSize = 4 << 20;
// A body of known length over plain TCP is read by the thread that hands it
// to the sink, 256 KiB per read into one buffer that stays in that core's
// cache from the read to the sink's copy, at most 16 MiB per trip to the
// blocking pool.
constexpr size_t kDirectRead = 256 << 10;
constexpr uint64_t kDirectStep = 16 << 20;
constexpr size_t kSendfileStep = 16 << 20; // file bytes sent per trip to the blocking pool, at most
constexpr size_t kResidentWindow = 8 << 20;  // file bytes checked for the page cache at a time, 8 MiB
constexpr size_t kSendfileMin = 64 << 10;   // smaller ranges go with the head in one write
// Longer ranges go out corked: the socket sends only full segments until
// the range ends, where with TCP_NODELAY alone the kernel pushes the tail
// of each piece that sendfile moves (64 KiB at a time) as a short segment
// of its own, and the client wakes for each. Shorter ranges are one or two
// sendfile calls, not worth two calls more.
constexpr size_t kCorkMin = 1 << 20;

// The byte stream under HTTP: plain TCP or TLS, behind one interface so that
// everything above is compiled once.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual awaitable<void> Handshake(error_code& ec) = 0;
  virtual awaitable<size_t> ReadSome(asio::mutable_buffer b, error_code& ec) = 0;
  virtual awaitable<size_t> WriteSome(asio::const_buffer a, asio::const_buffer b, error_code& ec) = 0;
  // Ends the connection in order (TLS close_notify, or FIN).
  virtual awaitable<void> Shutdown() = 0;
  virtual tcp::socket& socket() = 0;
  // Whether bytes written to the socket reach the peer as they are (no TLS).
  virtual bool plain() const = 0;
  void Close() {
    error_code ignored;
    socket().close(ignored);
  }
};

class PlainTransport final : public Transport {
 public:
  explicit PlainTransport(tcp::socket s) : s_(std::move(s)) {}
  awaitable<void> Handshake(error_code&) override { co_return; }
  awaitable<size_t> ReadSome(asio::mutable_buffer b, error_code& ec) override {
    co_return co_await s_.async_read_some(b, asio::redirect_error(use_awaitable, ec));
  }
  awaitable<size_t> WriteSome(asio::const_buffer a, asio::const_buffer b, error_code& ec) override {
    std::array<asio::const_buffer, 2> bufs{a, b};
    co_return co_await s_.async_write_some(bufs, asio::redirect_error(use_awaitable, ec));
  }
  awaitable<void> Shutdown() override {
    error_code ignored;
    s_.shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
  }
  tcp::socket& socket() override { return s_; }
  bool plain() const override { return true; }

 private:
  tcp::socket s_;
};

class TlsTransport final : public Transport {
 public:
  TlsTransport(tcp::socket s, asio::ssl::context& ctx) : s_(std::move(s), ctx) {}
  awaitable<void> Handshake(error_code& ec) override {
    co_await s_.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(use_awaitable, ec));
  }
  awaitable<size_t> ReadSome(asio::mutable_buffer b, error_code& ec) override {
    size_t n = co_await s_.async_read_some(b, asio::redirect_error(use_awaitable, ec));
    if (ec == asio::ssl::error::stream_truncated) ec = asio::error::eof;
    co_return n;
  }
  awaitable<size_t> WriteSome(asio::const_buffer a, asio::const_buffer b, error_code& ec) override {
    // The TLS stream writes one record at a time: join small pieces.
    if (a.size() > 0 && b.size() > 0 && a.size() + b.size() <= (64 << 10)) {
      joined_.assign(static_cast<const char*>(a.data()), a.size());
      joined_.append(static_cast<const char*>(b.data()), b.size());
      size_t n = co_await s_.async_write_some(asio::buffer(joined_), asio::redirect_error(use_awaitable, ec));
      co_return n;
    }
    asio::const_buffer first = a.size() > 0 ? a : b;
    co_return co_await s_.async_write_some(first, asio::redirect_error(use_awaitable, ec));
  }
  awaitable<void> Shutdown() override {
    error_code ec;
    co_await s_.async_shutdown(asio::redirect_error(use_awaitable, ec));
  }
  tcp::socket& socket() override { return s_.next_layer(); }
  bool plain() const override { return false; }

 private:
  asio::ssl::stream<tcp::socket> s_;
  std::string joined_;
};

// Room for a socket read at the end of a body buffer, and what the read kept.
char* Grow(std::string& s, size_t n) {
  size_t old = s.size();
  s.resize(old + n);
  return s.data() + old;
}
void Keep(std::string& s, size_t asked, size_t got) { s.resize(s.size() - asked + got); }
char* Grow(ByteBuffer& b, size_t n) { return b.Room(n); }
void Keep(ByteBuffer& b, size_t, size_t got) { b.Commit(got); }

// Whether SIGPIPE is ignored by the process (the service ignores it first
// thing and never changes it back), looked at once.
bool PipeSignalIgnored() {
  static const bool ignored = [] {
    struct sigaction now {};
    return ::sigaction(SIGPIPE, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
  }();
  return ignored;
}

// sendfile on a socket that the peer or a shutdown has closed raises
// SIGPIPE, which no send flag suppresses here: unless the process ignores
// it, it is blocked on this thread for the call and a pending one taken
// back, so the caller sees EPIPE alone. Two system calls per answer saved
// where it is ignored.
ssize_t SendfileQuiet(int sock, int fd, off_t* at, size_t n) {
  if (PipeSignalIgnored()) return ::sendfile(sock, fd, at, n);
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  ssize_t r = ::sendfile(sock, fd, at, n);
  int e = errno;
  if (r < 0 && e == EPIPE) {
    const struct timespec now {};
    while (sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return r;
}

// TCP_CORK on or off; false when the socket refuses it.
bool SetCork(int sock, bool on) {
  const int v = on ? 1 : 0;
  return ::setsockopt(sock, IPPROTO_TCP, TCP_CORK, &v, sizeof v) == 0;
}

// The kernel's count of a file range's pages in the page cache
// (cachestat, Linux 6.5), declared here: the system headers may predate it.
struct CacheStatRange {
  uint64_t off, len;
};
struct CacheStat {
  uint64_t nr_cache, nr_dirty, nr_writeback, nr_evicted, nr_recently_evicted;
};
constexpr long kCacheStatCall = 451;  // the same number on every architecture

// How many pages of [off, off + len) are cached, or -1 when the kernel
// cannot tell (too old: then it is not asked again).
int64_t CachedPages(int fd, uint64_t off, uint64_t len) {
  static std::atomic<bool> missing{false};
  if (missing.load(std::memory_order_relaxed)) return -1;
  CacheStatRange range{off, len};
  CacheStat got{};
  if (::syscall(kCacheStatCall, fd, &range, &got, 0) == 0) return static_cast<int64_t>(got.nr_cache);
  if (errno == ENOSYS) missing.store(true, std::memory_order_relaxed);
  return -1;
}

// Which bytes of a file range are in the page cache, asked so that asking
// never blocks on the disk. A whole window is asked by count first (one walk
// over the cache's folios); only a window that is not all cached is asked
// page by page, from a mapping that is never touched (mincore, a look-up
// per page: at the rate a socket drains it cost more than the sending
// itself). What was found cached is not asked again.
class Residency {
 public:
  Residency(int fd, uint64_t offset, uint64_t length) : fd_(fd) {
    static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    page_ = page;
    base_ = offset / page * page;
    size_ = offset + length - base_;
  }
  ~Residency() {
    if (map_) ::munmap(map_, size_);
  }
  Residency(const Residency&) = delete;
  Residency& operator=(const Residency&) = delete;

  // How many bytes from `offset` (at most `want`) are cached: 0 when the
  // first page is not, or when it cannot be told.
  uint64_t Resident(uint64_t offset, uint64_t want) {
    if (want == 0) return 0;
    if (offset < cached_end_) return std::min(want, cached_end_ - offset);
    const uint64_t first = (offset - base_) / page_;
    const uint64_t last = (offset + want - 1 - base_) / page_;
    const uint64_t pages = last - first + 1;
    if (CachedPages(fd_, base_ + first * page_, pages * page_) == static_cast<int64_t>(pages)) {
      cached_end_ = offset + want;
      return want;
    }
    if (!map_ && !mapped_) {
      mapped_ = true;
      void* m = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_, static_cast<off_t>(base_));
      if (m != MAP_FAILED) map_ = static_cast<char*>(m);
    }
    if (!map_) return 0;
    pages_.resize(static_cast<size_t>(pages));
    if (::mincore(map_ + first * page_, pages * page_, pages_.data()) != 0) return 0;
    size_t n = 0;
    while (n < pages_.size() && (pages_[n] & 1)) ++n;
    if (n == pages_.size()) {
      cached_end_ = offset + want;
      return want;
    }
    const uint64_t end = base_ + (first + n) * page_;  // the first byte not cached
    return end > offset ? end - offset : 0;
  }

 private:
  int fd_;
  uint64_t page_ = 4096, base_ = 0, size_ = 0;
  uint64_t cached_end_ = 0;  // the bytes before it were found cached
  bool mapped_ = false;      // the mapping was tried
  char* map_ = nullptr;
  std::vector<unsigned char> pages_;
};

bool NoBodyStatus(int code) { return code < 200 || code == 204 || code == 304; }

tcp::endpoint Normalise(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return tcp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()), ep.port());
  return ep;
}

// How fast the client moves bytes in the current phase. Only the time spent
// waiting on the client counts: a handler or a disk read in between does not.
struct Meter {
  enum Phase { kNone, kIdle, kHandshake, kTransfer };
  Phase phase = kNone;
  Clock::time_point phase_start{}, op_start{};
  Clock::duration waited{};
  uint64_t bytes = 0;
  bool pending = false;
  Clock::duration mark_waited{};  // where the current rate window began
  uint64_t mark_bytes = 0;
  uint64_t floor = 0;  // a higher minimum rate for this phase (a body held in memory), 0: none

  void Start(Phase p) {
    phase = p;
    phase_start = Clock::now();
    waited = {};
    bytes = 0;
    pending = false;
    mark_waited = {};
    mark_bytes = 0;
    floor = 0;
  }
  void OpBegin() {
    op_start = Clock::now();
    pending = true;
  }
  void OpEnd(size_t n) {
    waited += Clock::now() - op_start;
    bytes += n;
    pending = false;
  }
  // Bytes moved by a call that never waits (a send that does not block):
  // no time spent waiting on the client, and no clock read for it.
  void Moved(size_t n) { bytes += n; }
};

}  // namespace

uint64_t HeldBodyBytes() { return gHeldBodyBytes.load(); }

// One connection's state, shared by its coroutine and its watchdog; both run
// on the connection's strand.
struct Conn {
  std::unique_ptr<Transport> t;
  Meter meter;
  // When the request head being read must be complete; max while none is.
  Clock::time_point head_due = Clock::time_point::max();
  bool done = false;
  bool dropped = false;  // by the rate rule or a deadline
  asio::steady_timer watch;
  std::string in;  // bytes received and not yet used
  ByteBuffer scratch;  // what Fill reads into
  std::string head;    // the head of the answer being written, its room kept for the next
  // A job on the blocking pool uses the socket's descriptor (sendfile):
  // until it returns, the descriptor must not be closed and reused.
  bool offloaded = false;
  bool non_blocking = false;  // the socket was put in non-blocking mode (an ioctl) for sendfile
  Admission::TicketPtr ticket;  // the connection's place in its server's admission
  std::weak_ptr<Conn> self;     // what a give-way closer holds
  explicit Conn(const asio::any_io_executor& ex) : watch(ex) {}

  // Ends the connection at once (a deadline, the rate rule, Stop). While a
  // job on the pool uses the descriptor it is only shut down, which fails
  // that job and every later operation; the session closes it at its end.
  void Abort() {
    if (!offloaded) {
      t->Close();
      return;
    }
    error_code ignored;
    t->socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  awaitable<size_t> Read(asio::mutable_buffer b, error_code& ec) {
    meter.OpBegin();
    size_t n = co_await t->ReadSome(b, ec);
    meter.OpEnd(n);
    if (dropped && !ec) ec = asio::error::timed_out;
    co_return n;
  }
  // Reads more into `in`; false at the end or on failure (ec tells). The
  // read lands in a buffer that is not zero-filled first, then the few
  // bytes a head takes are appended.
  awaitable<bool> Fill(error_code& ec) {
    scratch.clear();
    char* room = scratch.Room(kReadSize);
    size_t n = co_await Read(asio::buffer(room, kReadSize), ec);
    in.append(room, n);
    co_return !ec && n > 0;
  }
  // The head of an answer whose body follows with sendfile: over plain TCP
  // it goes with MSG_MORE, so that it leaves with the body's first bytes,
  // not as a packet (and a wake-up of the client) of its own.
  awaitable<bool> WriteHead(std::string_view head) {
    if (t->plain() && !head.empty()) {
      ssize_t n = ::send(t->socket().native_handle(), head.data(), head.size(), MSG_MORE | MSG_NOSIGNAL | MSG_DONTWAIT);
      meter.Moved(n > 0 ? static_cast<size_t>(n) : 0);
      if (n > 0) head.remove_prefix(static_cast<size_t>(n));
    }
    co_return co_await WriteAll(head, {});
  }

  awaitable<bool> WriteAll(std::string_view a, std::string_view b) {
    while (!a.empty() || !b.empty()) {
      error_code ec;
      meter.OpBegin();
      size_t n = co_await t->WriteSome(asio::buffer(a), asio::buffer(b), ec);
      meter.OpEnd(n);
      if (ec || dropped) co_return false;
      size_t from_a = std::min(n, a.size());
      a.remove_prefix(from_a);
      b.remove_prefix(n - from_a);
    }
    co_return true;
  }
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::io_context& ioc, Handler h)
      : ioc(ioc), handler(std::move(h)), accept_strand(asio::make_strand(ioc)), acceptor(accept_strand),
        room(accept_strand) {}

  asio::io_context& ioc;
  Handler handler;
  ServerOptions opt;
  asio::strand<asio::io_context::executor_type> accept_strand;  // the accept loop and its timer
  tcp::acceptor acceptor;
  TaskGroup tasks;
  bool started = false;

  std::mutex mu;
  // Requests in progress by client, counted without the lock: an entry
  // stays while a session of its address is open, and each session keeps
  // its own. The map is guarded by mu, `active` is not.
  struct Requests {
    size_t sessions = 0;
    std::atomic<size_t> active{0};
  };
  std::map<asio::ip::address, Requests> requests;  // by ClientKey
  std::shared_ptr<Admission> admission;  // set by Start
  std::atomic<uint64_t> dropped_slow{0};
  asio::steady_timer room;  // cancelled when a connection closes while accepting waits

  ThreadPool& Pool() { return opt.pool ? *opt.pool : HandlerPool(); }

  void Notice(std::string_view line) {
    if (opt.on_notice)
      opt.on_notice(line);
    else
      std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  }

  // ---- accepting ----

  awaitable<void> AcceptLoop() {
    auto guard = tasks.OnStop(accept_strand, [this] { room.cancel(); });
    AcceptOptions accept;
    // On the runtime's contexts each connection goes to the next network
    // thread, where its I/O and its strand stay.
    accept.executor = [this] { return asio::make_strand(&ioc == &IoContext() ? NextIoContext() : ioc); };
    accept.on_failure = [this](const error_code& ec, std::chrono::milliseconds pause) {
      // Out of descriptors and the like: backed off, longer while it lasts.
      if (pause.count() > 0)
        Notice("http: accept: " + ec.message() + "; retrying in " + std::to_string(pause.count()) + " ms");
    };
    accept.room = [this]() -> awaitable<void> { co_await WaitForRoom(); };
    auto take = [this](tcp::socket sock) {
      Admit(std::move(sock));
      return true;
    };
    co_await nv::base::AcceptLoop(acceptor, tasks, std::move(accept), std::move(take));
  }

  // Past the cap accepting waits, woken when a connection closes or
  // starts to wait (it may then give way).
  awaitable<void> WaitForRoom() {
    bool full_logged = false;
    while (admission->Full() && !tasks.stopped() && acceptor.is_open()) {
      if (!full_logged)
        Notice("http: " + std::to_string(opt.max_connections + opt.loopback_reserve) +
               " connections open on port " + std::to_string(acceptor.local_endpoint().port()) +
               ", the limit: new ones wait until one closes");
      full_logged = true;
      room.expires_after(std::chrono::seconds(1));
      error_code ec;
      co_await room.async_wait(asio::redirect_error(use_awaitable, ec));
    }
    if (full_logged && !tasks.stopped() && acceptor.is_open())
      Notice("http: below the connection limit again, accepting");
  }

  // Counts the connection in and starts its session, or closes it.
  void Admit(tcp::socket sock) {
    error_code ec;
    const tcp::endpoint peer = Normalise(sock.remote_endpoint(ec));
    if (ec) return;  // gone already
    Admission::TicketPtr ticket = admission->Take(peer, sock.native_handle());
    if (!ticket) {
      // Closed at once, so that one client cannot hold the listen queue.
      RefuseSocket(sock);
      return;
    }
    // Headers and bodies may go out in separate writes; without this a
    // small answer waits for the peer's delayed acknowledgement.
    sock.set_option(tcp::no_delay(true), ec);
    auto ex = sock.get_executor();
    tasks.Spawn(ex, Session(std::move(sock), std::move(ticket)));
  }

  // The request count of a client address, for one session's life.
  Requests& Join(const asio::ip::address& a) {
    std::lock_guard lock(mu);
    Requests& r = requests[ClientKey(a)];
    ++r.sessions;
    return r;
  }
  void Part(const asio::ip::address& a) {
    std::lock_guard lock(mu);
    auto it = requests.find(ClientKey(a));
    if (it != requests.end() && --it->second.sessions == 0) requests.erase(it);
  }
  // A request in progress for its client address; false past the cap.
  bool Admit(Requests& r) const {
    size_t n = r.active.load();
    do {
      if (n >= opt.max_client_requests) return false;
    } while (!r.active.compare_exchange_weak(n, n + 1));
    return true;
  }
  static void Leave(Requests& r) { r.active.fetch_sub(1); }

  // ---- one connection ----

  awaitable<void> Session(tcp::socket sock, Admission::TicketPtr ticket) {
    error_code ec;
    tcp::endpoint peer = Normalise(sock.remote_endpoint(ec));
    tcp::endpoint local = Normalise(sock.local_endpoint(ec));
    auto ex = sock.get_executor();
    auto c = std::make_shared<Conn>(ex);
    c->self = c;
    if (opt.tls)
      c->t = std::make_unique<TlsTransport>(std::move(sock), *opt.tls);
    else
      c->t = std::make_unique<PlainTransport>(std::move(sock));
    auto closer = tasks.OnStop(ex, [c] { c->Abort(); });
    c->ticket = std::move(ticket);
    c->ticket->Waiting(GiveWay(*c));  // a handshake that has not come yet only waits too
    c->head_due = Clock::now() + opt.head_timeout;
    tasks.Spawn(ex, Watchdog(c));
    c->meter.Start(Meter::kHandshake);
    co_await c->t->Handshake(ec);
    Requests& requests = Join(peer.address());
    if (!ec && !c->dropped) {
      bool polite = co_await Serve(*c, peer, local, requests);
      if (polite && !c->dropped) {
        c->meter.Start(Meter::kHandshake);  // the shutdown has the handshake's deadline
        co_await c->t->Shutdown();
      }
    }
    Part(peer.address());
    c->done = true;
    c->watch.cancel();
    c->t->Close();
    c->ticket.reset();
  }

  // What closes `c` when it gives way to a new connection: from any
  // thread, on the connection's strand, only while it lives.
  static std::function<void()> GiveWay(Conn& c) {
    return [weak = std::weak_ptr<Conn>(c.self), ex = c.watch.get_executor()] {
      asio::post(ex, [weak] {
        if (auto conn = weak.lock(); conn && !conn->done) {
          conn->dropped = true;
          conn->Abort();
        }
      });
    };
  }

  // Drops the connection when the current phase passes its deadline or
  // moves slower than the minimum rate.
  awaitable<void> Watchdog(std::shared_ptr<Conn> c) {
    auto shortest = std::min({opt.idle_timeout, opt.handshake_timeout, opt.head_timeout,
                              opt.min_rate > 0 ? opt.rate_grace : opt.idle_timeout});
    auto tick = std::clamp<std::chrono::milliseconds>(shortest / 4, std::chrono::milliseconds(10),
                                                      std::chrono::milliseconds(1000));
    while (!c->done) {
      c->watch.expires_after(tick);
      error_code ec;
      co_await c->watch.async_wait(asio::redirect_error(use_awaitable, ec));
      if (c->done || tasks.stopped()) co_return;
      if (Clock::now() > c->head_due || TooSlow(c->meter)) {
        c->dropped = true;
        if (c->meter.phase == Meter::kTransfer) dropped_slow.fetch_add(1);
        c->Abort();
        co_return;
      }
    }
  }

  // The rate is judged over windows of at least the grace period of time
  // spent waiting on the client, so that a burst at the start (an answer
  // that filled the socket buffers) does not hide a stall after it.
  bool TooSlow(Meter& m) const {
    auto now = Clock::now();
    switch (m.phase) {
      case Meter::kNone:
        return false;
      case Meter::kHandshake:
        return now - m.phase_start > opt.handshake_timeout;
      case Meter::kIdle:
        // Keep-alive shrinks as the server fills.
        return m.pending && now - m.op_start > admission->KeepAlive(opt.idle_timeout);
      case Meter::kTransfer: {
        if (m.pending && now - m.op_start > opt.idle_timeout) return true;
        const uint64_t rate = std::max(opt.min_rate, m.floor);
        if (rate == 0) return false;
        auto waited = m.waited + (m.pending ? now - m.op_start : Clock::duration{});
        auto window = waited - m.mark_waited;
        if (window < opt.rate_grace) return false;
        double seconds = std::chrono::duration<double>(window).count();
        bool slow = static_cast<double>(m.bytes - m.mark_bytes) < static_cast<double>(rate) * seconds;
        m.mark_waited = waited;
        m.mark_bytes = m.bytes;
        return slow;
      }
    }
    return false;
  }

  // The body of the current request as the connection reads it.
  struct Body {
    bool chunked = false;
    uint64_t remaining = 0;  // declared length still to come
    ChunkedDecoder decoder;
    bool done = true;
    bool continue_due = false;  // the client waits for 100 Continue
    size_t read_size = kReadSize;
    Status error;               // the body broke off
    BodyCharge* charge = nullptr;  // what the bytes read are held under, if any
  };

  // Takes `n` bytes of the body budget for what ReadBody is about to hold;
  // false (b.error says so) past the budget.
  static bool Charge(Body& b, uint64_t n) {
    if (!b.charge || b.charge->Take(n)) return true;
    b.error = Status{503, "http: request bodies held in memory are at their budget"};
    return false;
  }

  // Appends up to `max` more body bytes to `out` (a std::string or a
  // ByteBuffer). Answers false when the body broke off (b.error says why).
  template <class Out>
  awaitable<bool> ReadBody(Conn& c, Body& b, Out& out, size_t max) {
    if (b.continue_due) {
      b.continue_due = false;
      if (!co_await c.WriteAll("HTTP/1.1 100 Continue\r\n\r\n", {})) {
        b.error = Status::Fail("http: the client went away");
        co_return false;
      }
    }
    size_t limit = out.size() + max;
    while (!b.done && out.size() < limit) {
      if (!b.chunked) {
        if (!c.in.empty()) {
          size_t take = static_cast<size_t>(std::min<uint64_t>({c.in.size(), b.remaining, limit - out.size()}));
          if (!Charge(b, take)) co_return false;
          out.append(c.in.data(), take);
          c.in.erase(0, take);
          b.remaining -= take;
        } else {
          // Straight from the socket into the body, never past its end; the
          // reads grow while they come back full, so a client that trickles
          // holds a small buffer whatever length it declared.
          size_t want = static_cast<size_t>(std::min<uint64_t>({b.remaining, limit - out.size(), b.read_size}));
          if (!Charge(b, want)) co_return false;
          char* room = Grow(out, want);
          error_code ec;
          size_t n = co_await c.Read(asio::buffer(room, want), ec);
          Keep(out, want, n);
          if (b.charge) b.charge->Give(want - n);
          b.remaining -= n;
          if (n == want) b.read_size = std::min(b.read_size * 2, kPieceSize);
          if (ec || n == 0) {
            b.error = Status::Fail(c.dropped ? "http: the client sent too slowly" : "http: partial message");
            co_return false;
          }
        }
        b.done = b.remaining == 0;
        continue;
      }
      if (!c.in.empty()) {
        const size_t before = out.size();
        auto used = b.decoder.Put(c.in, out, limit);
        if (!used.ok()) {
          b.error = used.status();
          co_return false;
        }
        if (!Charge(b, out.size() - before)) co_return false;
        c.in.erase(0, *used);
        b.done = b.decoder.done();
        if (b.done || out.size() >= limit) break;
        if (!c.in.empty()) continue;
      }
      error_code ec;
      if (!co_await c.Fill(ec)) {
        b.error = Status::Fail(c.dropped ? "http: the client sent too slowly" : "http: partial message");
        co_return false;
      }
    }
    co_return true;
  }

  // Serves requests until the connection ends; true when it ended in order
  // (the caller then shuts it down politely).
  awaitable<bool> Serve(Conn& c, tcp::endpoint peer, tcp::endpoint local, Requests& requests) {
    for (bool first = true;; first = false) {
      // The head: the keep-alive deadline until its first byte, then the
      // head deadline and the rate rule. The first request's deadline runs
      // from the connection's start.
      HeadParser parser(opt.header_limit);
      size_t head_len = 0;
      c.meter.Start(c.in.empty() ? Meter::kIdle : Meter::kTransfer);
      // Until the first byte of its next request, the connection only
      // waits: it may give way (a head on its way has its own deadline).
      if (c.in.empty())
        c.ticket->Waiting(GiveWay(c));
      else
        c.ticket->Busy();
      if (!first) c.head_due = c.in.empty() ? Clock::time_point::max() : Clock::now() + opt.head_timeout;
      for (;;) {
        if (!c.in.empty()) {
          auto r = parser.Parse(c.in);
          if (!r.ok()) {
            co_await SendError(c, r.status().code);
            co_return false;
          }
          if (*r > 0) {
            head_len = *r;
            break;
          }
        }
        error_code ec;
        bool was_idle = c.in.empty();
        if (!co_await c.Fill(ec)) co_return was_idle && ec == asio::error::eof;
        if (was_idle) {
          // The first bytes of a request: from here on it must move.
          size_t got = c.in.size();
          c.ticket->Busy();
          c.meter.Start(Meter::kTransfer);
          c.meter.bytes = got;
          if (!first) c.head_due = Clock::now() + opt.head_timeout;
        }
      }
      c.head_due = Clock::time_point::max();
      c.ticket->Busy();
      c.in.erase(0, head_len);
      Request req(std::move(parser.method), std::move(parser.target), parser.version, std::move(parser.fields), peer,
                  local, opt.tls != nullptr);
      req.SetFormLimits(opt.form);
      req.SetConnectionFd(c.t->socket().native_handle());
      Response res;
      if (!req.keep_alive()) res.CloseAfter();

      if (!Admit(requests)) {
        res.Send(429, "Too Many Requests", "text/plain; charset=utf-8");
        res.CloseAfter();
        co_await WriteAnswer(c, req, res);
        co_return false;
      }
      struct Slot {
        Requests& r;
        ~Slot() { Leave(r); }
      } slot{requests};

      Body body;
      body.chunked = req.chunked();
      body.remaining = req.content_length().value_or(0);
      body.done = !req.has_body();
      body.continue_due = !body.done && req.version() >= 11 && EqualsNoCase(req.Header("Expect"), "100-continue");
      // Who sends the body decides, before a byte of it is read, whether it
      // is read and under which share of the budget.
      const Sender sender = !body.done && opt.sender ? opt.sender(req) : Sender::kKnown;
      BodyCharge charge(peer.address(), sender != Sender::kKnown);  // given back after the request
      if (sender == Sender::kRefused) {
        // The handler answers its refusal; the body is not held (a small
        // rest is skipped after the answer, as for any body left unread).
      } else if (!body.done) {
        // A body of small declared length (a form) is read before the
        // handler, so that the handler never waits on the client.
        bool small = body.chunked || body.remaining <= opt.body_in_memory;
        if (small) {
          c.meter.Start(Meter::kTransfer);
          c.meter.floor = opt.min_rate > 0 ? opt.held_body_min_rate : 0;
          std::string held;
          if (!body.chunked) held.reserve(static_cast<size_t>(body.remaining));  // no copies while it grows
          body.charge = &charge;
          bool read = co_await ReadBody(c, body, held, opt.body_in_memory);
          body.charge = nullptr;
          if (!read) {
            if (body.error.code == 400 || body.error.code == 503) co_await SendError(c, body.error.code);
            co_return false;
          }
          req.SetHeldBody(std::move(held), body.done);
        }
      }

      bool sink_done = false;
      if (body.done && opt.quick && opt.quick(req)) {
        // A handler that only computes runs here, without the two thread hops.
        sink_done = RunHandler(req, res, body.done);
      } else {
        auto job = [this, &req, &res, &body, &sink_done] { sink_done = RunHandler(req, res, body.done); };
        co_await RunOn(Pool(), std::move(job));
      }

      if (auto rest = req.TakeDeferred()) co_await RunDeferred(rest, req, res);

      if (req.sink() && !sink_done && sender != Sender::kRefused) {
        if (!co_await Pump(c, req, res, body, sender != Sender::kKnown)) co_return false;
      }
      if (!body.done && !res.close_after()) {
        // The handler left the body: skip a small rest to keep the
        // connection, else close after the answer. A client that still
        // waits for 100 Continue sends nothing more.
        if (body.continue_due || body.chunked || body.remaining > kDrainLimit) {
          res.CloseAfter();
        } else {
          c.meter.Start(Meter::kTransfer);
          std::string scratch;
          while (!body.done) {
            scratch.clear();
            if (!co_await ReadBody(c, body, scratch, 64 << 10)) co_return false;
          }
        }
      }
      bool keep = !res.close_after();
      if (!co_await WriteAnswer(c, req, res)) co_return false;
      if (!keep) co_return true;
    }
  }

  // On the pool: the handler, then for a body sink what is held already.
  // True when the sink has had its End.
  bool RunHandler(Request& req, Response& res, bool body_done) {
    try {
      handler(req, res);
    } catch (...) {
      Escaped(req, res);
      return true;
    }
    auto& sink = req.sink();
    if (!sink) return false;
    try {
      bool more = true;
      if (!req.held().empty()) more = sink->Piece(req.held());
      if (!body_done && more) return false;
      sink->End(Status::Ok(), res);
      if (!body_done) res.CloseAfter();
    } catch (...) {
      SinkFailed(req, res);
    }
    return true;
  }

  // Answers the exception being handled: a StatusError with its status,
  // anything else with 500 (reported) and the connection closed.
  void Escaped(Request& req, Response& res) {
    try {
      throw;
    } catch (const StatusError& e) {
      Fail(req, res, e.status, e.text);
    } catch (...) {
      SinkFailed(req, res);
    }
  }

  // The rest that a handler deferred (Request::Defer), on the connection's strand.
  awaitable<void> RunDeferred(const std::function<awaitable<void>()>& rest, Request& req, Response& res) {
    try {
      co_await rest();
    } catch (...) {
      Escaped(req, res);
    }
  }

  void Fail(Request& req, Response& res, int status, std::string text) {
    req.sink().reset();
    res.header().clear();
    if (!text.empty()) res.SetHeader("Content-Type", "text/plain; charset=utf-8");
    res.Send(status, std::move(text));
  }

  // Answers an unexpected exception being handled: reported, 500, and the
  // connection closed.
  void SinkFailed(Request& req, Response& res) {
    std::string what = CurrentExceptionText();
    if (opt.on_handler_exception)
      opt.on_handler_exception(what);
    else
      ReportUnexpected(what);
    Fail(req, res, 500, {});
    res.CloseAfter();
  }

  // The sink's side of a pump: it takes one piece at a time on the blocking
  // pool while the connection receives the next.
  struct Feeding {
    explicit Feeding(const asio::any_io_executor& ex) : wake(ex) {}
    asio::steady_timer wake;  // cancelled when the piece is taken
    bool busy = false;
    bool more = true;  // what the sink's last Piece answered
  };

  // The sink's Piece of `data`, on the blocking pool: what it answered, or
  // false once it threw (answered 500).
  bool GivePiece(BodySink& sink, std::string_view data, Request& req, Response& res) {
    try {
      return sink.Piece(data);
    } catch (...) {
      SinkFailed(req, res);
      return false;
    }
  }

  // Hands `data` to the sink's Piece on the blocking pool.
  void Feed(Feeding& f, const std::shared_ptr<BodySink>& sink, std::string_view data, Request& req, Response& res) {
    f.busy = true;
    auto ex = f.wake.get_executor();
    asio::post(BlockingPool(), [this, &f, ex, sink, data, &req, &res] {
      const bool more = GivePiece(*sink, data, req, res);
      asio::post(ex, [&f, more] {
        f.busy = false;
        f.more = more;
        f.wake.cancel();
      });
    });
  }

  // Waits until the sink has taken the piece it was given.
  awaitable<void> Settle(Feeding& f) {
    while (f.busy) {
      f.wake.expires_at(Clock::time_point::max());
      error_code ec;
      co_await f.wake.async_wait(asio::redirect_error(use_awaitable, ec));
    }
  }

  // Has the sink take the body's end (`why` fails it) on the blocking pool.
  awaitable<void> EndSink(const std::shared_ptr<BodySink>& sink, const Status& why, Request& req, Response& res) {
    auto end = [this, &sink, &why, &req, &res] {
      try {
        sink->End(why, res);
      } catch (...) {
        SinkFailed(req, res);
      }
    };
    co_await RunBlocking(std::move(end));
  }

  static void SetReceiveLowMark(int s, int bytes) { ::setsockopt(s, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes); }

  // Streams a body of known length over plain TCP to the request's sink. A
  // job on the blocking pool reads what the socket holds and hands each read
  // to the sink at once, until the socket is empty or a step is done: it
  // never waits on the client, and the bytes are copied once on their way
  // from the socket to the sink. The connection waits for the client on its
  // own strand, measured like a read, so the deadlines and the rate rule
  // hold; while the job runs a deadline only shuts the socket down.
  awaitable<bool> PumpDirect(Conn& c, Request& req, Response& res, Body& body) {
    std::shared_ptr<BodySink> sink = req.sink();
    ByteBuffer lead;  // what came with the head; a 100 Continue goes first
    bool received = co_await ReadBody(c, body, lead, c.in.size());
    ByteBuffer buf;
    char* room = buf.Room(kDirectRead);
    const int s = c.t->socket().native_handle();
    struct Moved {
      uint64_t n = 0;
      int err = 0;  // EAGAIN: the socket is empty; 0: the step is done
      bool more = true;
    };
    bool more = true;
    size_t held = 0;  // bytes at the start of `room` that the connection read, not handed on yet
    while (received && more && (!body.done || !lead.empty() || held != 0)) {
      auto job = [&, left = body.remaining]() -> Moved {
        Moved m;
        if (!lead.empty()) {
          m.more = GivePiece(*sink, lead.view(), req, res);
          lead.clear();
        }
        if (m.more && held != 0) m.more = GivePiece(*sink, std::string_view(room, held), req, res);
        held = 0;
        const uint64_t step = std::min(left, kDirectStep);
        while (m.more && m.n < step) {
          const size_t want = static_cast<size_t>(std::min<uint64_t>(kDirectRead, step - m.n));
          ssize_t n = ::recv(s, room, want, MSG_DONTWAIT);
          if (n > 0) {
            m.n += static_cast<uint64_t>(n);
            m.more = GivePiece(*sink, std::string_view(room, static_cast<size_t>(n)), req, res);
            continue;
          }
          if (n < 0 && errno == EINTR) continue;
          m.err = n < 0 ? errno : EPIPE;  // EPIPE: the client ended the stream
          break;
        }
        return m;
      };
      // While the job reads, every segment that arrives would wake the
      // connection's thread: the socket's low mark is raised for the job's
      // span (the kernel caps it), and set back before anything waits.
      SetReceiveLowMark(s, std::numeric_limits<int>::max());
      c.offloaded = true;
      Moved m = co_await RunBlocking(std::move(job));
      c.offloaded = false;
      SetReceiveLowMark(s, 1);
      body.remaining -= m.n;
      body.done = body.remaining == 0;
      c.meter.Moved(m.n);
      if (!req.sink()) co_return true;  // the sink threw: answered 500
      more = m.more;
      if (c.dropped || tasks.stopped()) {
        received = false;
      } else if (more && !body.done && (m.err == EAGAIN || m.err == EWOULDBLOCK)) {
        // A read, not a wait for readiness: it looks at the socket before it
        // waits. Bytes that came after the job found the socket empty have
        // had their wake-up already, with nothing waiting for it; a wait
        // would sleep past them, for ever when they were the body's last.
        error_code ec;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kDirectRead, body.remaining));
        held = co_await c.Read(asio::buffer(room, want), ec);
        body.remaining -= held;
        body.done = body.remaining == 0;
        received = !ec && held != 0;
      } else if (more && !body.done && m.err != 0) {
        received = false;
      }
    }
    if (!received) {
      if (body.error.ok())
        body.error = Status::Fail(c.dropped ? "http: the client sent too slowly" : "http: partial message");
      co_await EndSink(sink, body.error, req, res);
      co_return false;
    }
    const bool whole = body.done;
    const Status ok = Status::Ok();
    co_await EndSink(sink, ok, req, res);
    if (!whole) res.CloseAfter();
    co_return true;
  }

  // Streams the rest of the body to the request's sink: while the sink takes
  // one piece on the blocking pool, the next is received into a second
  // buffer; pieces reach the sink in order, one call at a time. A body of
  // known length over plain TCP goes the direct way.
  awaitable<bool> Pump(Conn& c, Request& req, Response& res, Body& body, bool stranger) {
    c.meter.Start(Meter::kTransfer);
    // The pieces count against the body budget too; past it the body still
    // streams, in small pieces.
    BodyCharge charge(req.peer().address(), stranger);
    if (!body.chunked && c.t->plain() && charge.Take(kDirectRead)) co_return co_await PumpDirect(c, req, res, body);
    std::shared_ptr<BodySink> sink = req.sink();
    Feeding feeding(c.watch.get_executor());
    const size_t piece_size = charge.Take(2 * kPieceSize) ? kPieceSize : kReadSize;
    ByteBuffer pieces[2];
    int next = 0;
    for (;;) {
      ByteBuffer& piece = pieces[next];
      piece.clear();
      bool received = co_await ReadBody(c, body, piece, piece_size);
      co_await Settle(feeding);
      if (!req.sink()) co_return true;  // the sink threw: answered 500
      if (!received) {
        Status why = body.error;
        co_await EndSink(sink, why, req, res);
        if (why.code == 400 && !c.dropped) co_await SendError(c, 400);
        co_return false;
      }
      bool more = feeding.more;
      if (more && !piece.empty()) {
        Feed(feeding, sink, piece.view(), req, res);
        next ^= 1;
        if (!body.done) continue;
        co_await Settle(feeding);
        if (!req.sink()) co_return true;
        more = feeding.more;
      }
      if (body.done || !more) {
        bool whole = body.done;
        const Status ok = Status::Ok();
        co_await EndSink(sink, ok, req, res);
        if (!whole) res.CloseAfter();
        co_return true;
      }
    }
  }

  awaitable<bool> WriteAnswer(Conn& c, Request& req, Response& res) {
    const int code = res.status();
    const bool keep = !res.close_after();
    const auto& src = res.source();
    uint64_t length = src ? src->size() : res.body().size();
    bool has_length = true;
    if (NoBodyStatus(code)) {
      // No body: a length only when the handler set one.
      std::string_view set = res.Header("Content-Length");
      has_length = !set.empty();
      length = has_length ? std::strtoull(std::string(set).c_str(), nullptr, 10) : 0;
    } else if (req.IsHead() && !src && res.body().empty()) {
      if (std::string_view set = res.Header("Content-Length"); !set.empty())
        length = std::strtoull(std::string(set).c_str(), nullptr, 10);
    }
    std::string& head = c.head;
    head.clear();
    AppendResponseHead(head, code, req.version(), res.header(), has_length, length, keep);
    c.meter.Start(Meter::kTransfer);
    if (req.IsHead() || NoBodyStatus(code)) co_return co_await c.WriteAll(head, {});
    if (!src) {
      bool ok = co_await c.WriteAll(head, res.body());
      if (ok) res.set_body_bytes(res.body().size());
      co_return ok;
    }
    // A file answer: bytes held go with the head, file ranges are read on
    // the blocking pool a large piece at a time.
    std::string buf;
    std::string_view pending = head;
    uint64_t sent = 0;
    for (const auto& seg : src->segments) {
      if (seg.shared && src->memory && c.t->plain() && seg.length >= kSendfileMin) {
        if (!co_await c.WriteHead(pending)) co_return false;
        pending = {};
        if (!co_await SendFile(c, src->fd, seg.offset, seg.length, true)) co_return false;
        sent += seg.length;
        continue;
      }
      if (seg.length == 0 || seg.shared) {
        std::string_view bytes = seg.shared ? std::string_view(*seg.shared).substr(seg.offset, seg.length)
                                            : std::string_view(seg.bytes);
        if (!co_await c.WriteAll(pending, bytes)) co_return false;
        pending = {};
        sent += bytes.size();
        continue;
      }
      uint64_t off = seg.offset, left = seg.length;
      if (src->fd >= 0 && c.t->plain() && left >= kSendfileMin) {
        if (!co_await c.WriteHead(pending)) co_return false;
        pending = {};
        if (!co_await SendFile(c, src->fd, off, left, src->memory)) co_return false;
        sent += left;
        continue;
      }
      while (left > 0) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(left, src->piece));
        buf.resize(want);
        auto read = [&src, &buf, off, want]() -> int64_t {
          size_t got = 0;
          while (got < want) {
            int64_t n = src->read_at(off + got, buf.data() + got, want - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
          }
          return static_cast<int64_t>(got);
        };
        int64_t got = co_await RunBlocking(std::move(read));
        if (got <= 0) co_return false;  // the file shrank or failed: the answer cannot be completed
        if (!co_await c.WriteAll(pending, std::string_view(buf.data(), static_cast<size_t>(got)))) co_return false;
        pending = {};
        off += static_cast<uint64_t>(got);
        left -= static_cast<uint64_t>(got);
        sent += static_cast<uint64_t>(got);
      }
    }
    if (!pending.empty() && !co_await c.WriteAll(pending, {})) co_return false;
    res.set_body_bytes(sent);
    co_return true;
  }

  // Sends `length` bytes of `fd` from `offset` with sendfile. What is in
  // the page cache goes from the connection's own thread (a trip to another
  // thread per socket buffer would cost more than the copy on a loaded
  // machine); what is not goes from the blocking pool, since reading it
  // from the disk blocks. When the socket is full the connection waits
  // here for room, so a client that stops reading holds no thread. A file
  // in `memory` is all cached: nothing is asked.
  awaitable<bool> SendFile(Conn& c, int fd, uint64_t offset, uint64_t length, bool memory) {
    tcp::socket& sock = c.t->socket();
    error_code ec;
    if (!c.non_blocking) {
      sock.native_non_blocking(true, ec);
      if (ec) co_return false;
      c.non_blocking = true;
    }
    const int s = sock.native_handle();
    const bool cork = length >= kCorkMin && SetCork(s, true);
    std::optional<Residency> cache;
    if (!memory) cache.emplace(fd, offset, length);
    struct Sent {
      uint64_t n;
      int err;
    };
    // Up to `step` bytes from `at`, until the socket is full.
    auto send = [s, fd](uint64_t at, uint64_t step) -> Sent {
      uint64_t done = 0;
      while (done < step) {
        off_t from = static_cast<off_t>(at + done);
        ssize_t n = SendfileQuiet(s, fd, &from, static_cast<size_t>(step - done));
        if (n > 0) {
          done += static_cast<uint64_t>(n);
          continue;
        }
        if (n == 0) return {done, done > 0 ? 0 : ENODATA};  // the file is shorter than it was
        if (errno == EINTR) continue;
        return {done, errno};
      }
      return {done, 0};
    };
    while (length > 0) {
      Sent r;
      const uint64_t window = std::min<uint64_t>(length, kResidentWindow);
      if (uint64_t here = cache ? cache->Resident(offset, window) : window; here > 0) {
        r = send(offset, here);  // non-blocking: until the socket is full
        c.meter.Moved(r.n);
      } else {
        const uint64_t step = std::min<uint64_t>(length, kSendfileStep);
        auto job = [&send, offset, step] { return send(offset, step); };
        c.offloaded = true;
        c.meter.OpBegin();
        r = co_await RunBlocking(std::move(job));
        c.meter.OpEnd(r.n);
        c.offloaded = false;
      }
      if (c.dropped || tasks.stopped()) co_return false;
      offset += r.n;
      length -= r.n;
      if (r.err == EAGAIN || r.err == EWOULDBLOCK) {
        c.meter.OpBegin();
        co_await sock.async_wait(tcp::socket::wait_write, asio::redirect_error(use_awaitable, ec));
        c.meter.OpEnd(0);
        if (ec || c.dropped) co_return false;
      } else if (r.err != 0) {
        co_return false;
      }
    }
    // A failure above ends the connection, and a corked socket's close
    // sends what it holds; here the range's tail goes now.
    if (cork) SetCork(s, false);
    co_return true;
  }

  awaitable<void> SendError(Conn& c, int status) {
    Fields f;
    f.Add("Content-Type", "text/plain; charset=utf-8");
    std::string body(ReasonPhrase(status));
    std::string head = ResponseHead(status, 11, f, true, body.size(), false);
    c.meter.Start(Meter::kTransfer);
    co_await c.WriteAll(head, body);
  }
};

Server::Server(asio::io_context& ioc, Handler handler) : impl_(std::make_shared<Impl>(ioc, std::move(handler))) {}

Server::~Server() {
  if (impl_->started && !impl_->tasks.stopped()) impl_->tasks.StopAndWaitBlocking();
}


Status Server::Start(const ServerOptions& options) {
  RaiseDescriptorLimit();
  impl_->opt = options;
  error_code ec;
  auto addr = asio::ip::make_address(options.address, ec);
  std::string where = "listen tcp " + options.address + ":" + std::to_string(options.port) + ": ";
  if (ec) return Status::Fail(where + ec.message());
  tcp::endpoint ep(addr, options.port);
  auto& a = impl_->acceptor;
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (ec) {
    error_code ignored;
    a.close(ignored);
    return Status::Fail(where + "bind: " + ec.message());
  }
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    a.close(ignored);
    return Status::Fail(where + "listen: " + ec.message());
  }
  port_ = a.local_endpoint(ec).port();
  AdmissionLimits limits{options.max_connections, options.max_client_connections, options.loopback_reserve,
                         options.console};
  std::weak_ptr<Impl> weak = impl_;
  impl_->admission = Admission::Make(limits, "http port " + std::to_string(port_), [weak](std::string_view line) {
    if (auto self = weak.lock()) self->Notice(line);
  });
  impl_->admission->OnRoom([weak] {
    if (auto self = weak.lock()) {
      asio::post(self->accept_strand, [weak] {
        if (auto s = weak.lock()) s->room.cancel();
      });
    }
  });
  impl_->started = true;
  impl_->tasks.Spawn(impl_->accept_strand, impl_->AcceptLoop());
  return Status::Ok();
}

awaitable<void> Server::Stop() { return impl_->tasks.StopAndWait(); }
void Server::StopBlocking() { impl_->tasks.StopAndWaitBlocking(); }

size_t Server::connections() const {
  return impl_->admission ? impl_->admission->open() : 0;
}
uint64_t Server::dropped_slow() const { return impl_->dropped_slow.load(); }

Result<std::shared_ptr<asio::ssl::context>> MakeServerTlsContext(const std::string& cert_file,
                                                                 const std::string& key_file) {
  for (const std::string* f : {&cert_file, &key_file}) {
    struct stat st;
    if (::stat(f->c_str(), &st) != 0) return Status::Fail("open " + *f + ": " + ErrnoText(errno));
  }
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  error_code ec;
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1,
                   ec);
  ctx->use_certificate_chain_file(cert_file, ec);
  if (ec) return Status::Fail("tls: certificate " + cert_file + ": " + ec.message());
  ctx->use_private_key_file(key_file, asio::ssl::context::pem, ec);
  if (ec) return Status::Fail("tls: private key " + key_file + ": " + ec.message());
  return ctx;
}

}  // namespace nv::base::http
