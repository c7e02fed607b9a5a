#include "p2p/p2p/p2p.h"

// GCC 12 reports coroutine frames inlined into other coroutines as a
// mismatched new/delete pair; the frames come from Asio's own allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/async.h"
#include "base/dial.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/net.h"
#include "base/runtime.h"
#include "base/task_group.h"
#include "core/header/config.h"
#include "core/nvlog/nvlog.h"
#include "core/utils/utils.h"
#include "p2p/p2p/frames.h"
#include "p2p/p2p/server.h"
#include "p2p/p2p/stun.h"
#include "platform/raw_ipv4.h"
#include "tunnel/msg/pipe.h"

namespace p2p {

using boost::system::error_code;
using nv::base::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kDialTimeout = 2s;             // rendezvous server and peer
constexpr int kServerRetrySeconds = 59;
constexpr auto kBadAddressWait = 30s;
constexpr int kFullPoolSeconds = 61;
constexpr auto kAnswerTimeout = 10min;        // waiting for a peer, then a new registration
constexpr auto kWriteTimeout = 30s;           // any write to the tunnel or a forwarded connection
constexpr auto kIdleTimeout = 10min;          // a forwarded connection silent that long is closed
constexpr auto kTargetDialTimeout = 10s;
constexpr int kPunchAttempts = 20;
constexpr auto kAttemptPace = 800ms;
constexpr auto kMappingsDelay = 2s;
constexpr int kIpv6Waits = 50;                // steps of 100 ms
constexpr uint16_t kFirstIpv6Port = 12345;
constexpr size_t kWriteBatch = 256 * 1024;    // frames joined into one write
constexpr size_t kUpFrames = 32;              // frames filled by one read from a forwarded connection (160 KiB)
static_assert(kUpFrames <= size_t{kWindowFrames});
constexpr size_t kUpBuffer = kUpFrames * (kListenDataHead + kMaxChunk);
constexpr size_t kDownBatch = 256 * 1024;     // queued bytes joined into one write to a forwarded connection
constexpr size_t kMaxTunnelQueue = kMaxConnsPerSlot * (kWindowFrames + 1) + 1024;
constexpr size_t kTunnelRead = 256 * 1024;    // one read from the tunnel
constexpr size_t kTunnelReads = 8;            // tunnel reads waiting for the frame handler
constexpr size_t kSpareBuffers = 16;          // written or handled buffers kept for reuse, each kind
constexpr auto kSweepEvery = 1s;              // how often the deadlines of forwarded connections are checked
const std::string kPeerListenerName = "null";  // the name a listener of the peer's request goes by

// ---- Small helpers -----------------------------------------------------------

void SetSlotResult(int slot, std::string text) {
  std::lock_guard lock(header::gConfigLock);
  header::TotalData.P2PClient[slot].Result = std::move(text);
}

class Handler;

// The service of the five client slots. It owns what runs for them: the
// slots' loops, the handler of each slot's current cycle and the flag that
// ends every loop. It lives as long as the process: loops may outlive main's
// return.
class P2PServiceImpl : public nvInit::Service {
 public:
  std::string_view Name() const override { return "p2p"; }
  base::Status Start() override;
  void Stop() override;
  bool Running() const override { return started_.load(); }

  bool Stopping() const { return stopping_.load(); }
  // The handler of the slot's current cycle, or null.
  std::shared_ptr<Handler> Slot(int slot) {
    std::lock_guard lock(handlers_mu_);
    return handlers_[slot];
  }
  void SetSlot(int slot, std::shared_ptr<Handler> h) {
    std::lock_guard lock(handlers_mu_);
    handlers_[slot] = std::move(h);
  }
  // Drops `h` from its slot unless a later cycle's handler took its place.
  void ClearSlot(int slot, const std::shared_ptr<Handler>& h) {
    std::lock_guard lock(handlers_mu_);
    if (handlers_[slot] == h) handlers_[slot].reset();
  }
  // Starts the slot's loop on a strand of its own.
  void StartLoop(int slot);
  // The loops of `slot` alive: at most one runs its cycle.
  std::atomic<int>& LoopsOf(int slot) { return running_[slot]; }

 private:
  std::atomic<bool> stopping_{false};  // every loop ends
  std::atomic<bool> started_{false};
  std::mutex handlers_mu_;
  std::array<std::shared_ptr<Handler>, kSlots> handlers_;  // guarded by handlers_mu_
  std::mutex loops_mu_;
  std::unique_ptr<nv::base::TaskGroup> loops_ = std::make_unique<nv::base::TaskGroup>();  // guarded by loops_mu_
  std::array<std::atomic<int>, kSlots> running_{};
};

const std::shared_ptr<P2PServiceImpl>& ClientsInstance() {
  static auto* service = new std::shared_ptr<P2PServiceImpl>(std::make_shared<P2PServiceImpl>());
  return *service;
}
P2PServiceImpl& Clients() { return *ClientsInstance(); }

bool SlotOn(int slot) {
  if (Clients().Stopping()) return false;
  std::lock_guard lock(header::gConfigLock);
  return header::TotalData.P2PClient[slot].ClientStatus;
}

// Sets the result of the first mapping of that name.
void SetMappingResult(int slot, const std::string& name, const std::string& text) {
  std::lock_guard lock(header::gConfigLock);
  for (auto& m : header::TotalData.P2PClient[slot].P2PMappingPort) {
    if (m.Name == name) {
      m.Result = text;
      return;
    }
  }
}

std::string EndpointText(const tcp::endpoint& ep) {
  auto a = nv::base::NormaliseEndpoint(ep).address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

// A timer used as a wake-up signal on one strand: Wait() until Notify().
// Checks and waits happen on the same strand as the notifier, so a notify
// cannot fall between a check and its wait.
struct Signal {
  explicit Signal(asio::any_io_executor ex) : timer(ex) {}
  asio::awaitable<void> Wait() {
    timer.expires_at(Clock::time_point::max());
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(nv::base::use_awaitable, ec));
  }
  void Notify() { timer.cancel(); }
  asio::steady_timer timer;
};

// ---- NAT class cache and outside look-ups -------------------------------------

std::mutex nat_mu;
std::string nat_cache;  // guarded by nat_mu; empty: not discovered yet

std::string getNatType() {
  Discovery d = DiscoverNat(header::gStunServerAddr);
  std::string text = NatClassText(d.nat);
  std::printf("NAT Type: %s\n", text.c_str());
  if (d.external) {
    std::printf("External IP Family: IPv4\nExternal IP: %s\nExternal Port: %u\n", d.external->ip.c_str(),
                unsigned{d.external->port});
  }
  std::fflush(stdout);
  return d.nat == NatClass::kUnknown && !d.external ? "unknown" : text;
}

asio::awaitable<std::string> CachedNatType() {
  {
    std::lock_guard lock(nat_mu);
    if (!nat_cache.empty()) co_return nat_cache;
  }
  auto job = [] { return getNatType(); };
  std::string text = co_await nv::base::RunOutbound(std::move(job));
  std::lock_guard lock(nat_mu);
  if (nat_cache.empty()) nat_cache = text;
  co_return nat_cache;
}

// This node's public IPv6 address from the echo service (3 s at most), or
// empty. Only a text that is an IPv6 address is taken.
asio::awaitable<std::string> GetNetworkIpv6() {
  nv::base::HttpRequest req;
  req.url = header::gExternalIP6Url;
  req.timeout = 3s;
  req.connect_timeout = 3s;
  req.max_body = 256;
  auto res = co_await nv::base::FetchAsync(std::move(req));
  if (!res.error.ok() || res.status != 200) co_return std::string();
  error_code ec;
  auto a = asio::ip::make_address_v6(res.body, ec);
  if (ec || a.is_loopback() || a.is_unspecified()) co_return std::string();
  co_return res.body;
}

// ---- One cycle's run-time record ------------------------------------------------

constexpr size_t kDownChunk = 64 * 1024;  // tunnel data joined into one queued piece

// What the forwarded connections of one tunnel hold towards their sockets
// beyond their windows. A connection past its window does not stop the
// tunnel: its further data is kept while this sum stays within
// kTunnelSpillBytes, so frames for other connections behind it (a control
// connection's message, say) still get through. Only past that bound does
// the tunnel wait. Slot strand.
struct Spill {
  explicit Spill(asio::any_io_executor ex) : room(ex) {}
  size_t bytes = 0;
  Signal room;  // notified when `bytes` falls
};

// One forwarded connection, listen side or connect side.
struct Fwd : std::enable_shared_from_this<Fwd> {
  Fwd(asio::any_io_executor ex, uint16_t id, bool listen_side, std::shared_ptr<Spill> spill)
      : sock(std::make_shared<tcp::socket>(ex)), id(id), listen_side(listen_side), spill(std::move(spill)),
        down_signal(ex), credit(ex), drain_deadline(ex) {}
  std::shared_ptr<tcp::socket> sock;
  nv::base::OwnDialGuard guard;
  uint16_t id;
  bool listen_side;
  uint32_t ip = 0;
  uint16_t port = 0;
  bool closed = false;
  bool connected = false;  // connect side: the dial succeeded
  // Since when the current read or write waits (max(): none); the tunnel's
  // sweep closes a connection whose read or write is overdue.
  Clock::time_point read_since = Clock::time_point::max();
  Clock::time_point write_since = Clock::time_point::max();
  std::deque<std::string> down;  // towards the local socket
  size_t down_bytes = 0;          // queued in `down` or being written by DownLoop; set by SetDownBytes
  size_t writing_bytes = 0;       // DownLoop's write under way (never empty)
  std::shared_ptr<Spill> spill;
  Signal down_signal;
  int inflight = 0;  // frames of this connection queued towards the tunnel
  Signal credit;
  bool close_when_written = false;  // connect side: the peer closed; DownLoop closes once `down` is written
  asio::steady_timer drain_deadline;
  void Close() {
    if (closed) return;
    closed = true;
    error_code ignored;
    sock->close(ignored);
    drain_deadline.cancel();
    down.clear();  // a write under way ends with the socket
    SetDownBytes(writing_bytes);
    down_signal.Notify();
    credit.Notify();
  }
  // Keeps the tunnel's spill in step with this connection's queue.
  void SetDownBytes(size_t n) {
    const auto over = [](size_t b) { return b > kDownWindowBytes ? b - kDownWindowBytes : 0; };
    spill->bytes = spill->bytes - over(down_bytes) + over(n);
    if (n < down_bytes) spill->room.Notify();
    down_bytes = n;
  }
  // The peer's end is gone: what is queued for the socket still goes out,
  // within one write deadline, and then the connection closes; nothing more
  // is read from it.
  void CloseWhenWritten() {
    if (closed) return;
    if (down.empty() && writing_bytes == 0) {
      Close();
      return;
    }
    close_when_written = true;
    error_code ignored;
    sock->shutdown(tcp::socket::shutdown_receive, ignored);
    drain_deadline.expires_after(kWriteTimeout);
    drain_deadline.async_wait([weak = weak_from_this()](error_code ec) {
      if (auto f = weak.lock(); f && !ec) f->Close();
    });
    down_signal.Notify();
  }
};

// Appends tunnel data for the local socket, joining small pieces so that
// the socket is written in few large writes.
void QueueDown(Fwd& f, std::string_view data) {
  if (!f.down.empty() && f.down.back().size() + data.size() <= kDownChunk) {
    f.down.back().append(data);
  } else {
    // Room for more only where a full chunk says a bulk transfer is on.
    f.down.emplace_back().reserve(data.size() >= kMaxChunk ? kDownChunk : data.size());
    f.down.back().append(data);
  }
}

// The data of consecutive frames of one connection within one tunnel read,
// delivered to its socket together.
struct DownRun {
  std::shared_ptr<Fwd> fwd;
  std::array<asio::const_buffer, 64> bufs;  // one gathered write takes at most 64 pieces
  size_t count = 0;
  size_t bytes = 0;
  void Add(std::shared_ptr<Fwd> to, std::string_view data) {
    fwd = std::move(to);
    bufs[count++] = asio::buffer(data);
    bytes += data.size();
  }
};

// Delivers a run's data: written straight to the socket, without blocking,
// while nothing of this connection is queued or being written (a receiver
// that keeps up costs no copy and no hand-over to DownLoop); what the socket
// does not take is queued for DownLoop.
void DeliverDown(DownRun& run) {
  auto f = std::move(run.fwd);
  const size_t count = std::exchange(run.count, 0);
  const size_t bytes = std::exchange(run.bytes, 0);
  if (!f || f->closed || bytes == 0) return;
  size_t done = 0;
  if (f->down.empty() && f->writing_bytes == 0 && (f->listen_side || f->connected)) {
    error_code ec;
    done = f->sock->write_some(std::span<const asio::const_buffer>(run.bufs.data(), count), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      nvlog::Warn("decrypt write err:{}\n", ec.message());
      f->Close();
      return;
    }
  }
  if (done == bytes) return;
  size_t skip = done;
  for (size_t i = 0; i < count; ++i) {
    std::string_view piece(static_cast<const char*>(run.bufs[i].data()), run.bufs[i].size());
    if (skip >= piece.size()) {
      skip -= piece.size();
      continue;
    }
    piece.remove_prefix(skip);
    skip = 0;
    QueueDown(*f, piece);
  }
  f->SetDownBytes(f->down_bytes + bytes - done);
  f->down_signal.Notify();
}

// A completion condition that lets a gathered write hand all its buffers to
// the kernel in one call: asio's own conditions stop each call at 64 KiB, and
// every further call is one more trip through the strand.
struct AllAtOnce {
  size_t operator()(const error_code& ec, size_t) const { return ec ? 0 : size_t{1} << 30; }
};

using msg::Bytes;

Bytes BytesOf(std::string_view text) {
  Bytes b;
  b.append(text);
  return b;
}

// True when `part` lies within the bytes of `b`.
bool InBuffer(const Bytes& b, std::string_view part) {
  const std::string_view all = b.view();
  return std::less_equal<const char*>()(all.data(), part.data()) &&
         std::less_equal<const char*>()(part.data() + part.size(), all.data() + all.size());
}

// A few buffers of one size kept for reuse; any thread.
class BufferPool {
 public:
  explicit BufferPool(size_t size) : size_(size) {}
  // An empty buffer and room for the pool's size at its start, not
  // initialised: the taker fills it and truncates the buffer to what it used.
  // Only a new buffer allocates.
  std::pair<Bytes, char*> Take() {
    Bytes b;
    {
      std::lock_guard lock(mu_);
      if (!spare_.empty()) {
        b = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    char* room = b.Extend(size_);
    return {std::move(b), room};
  }
  // Only buffers taken from this pool come back.
  void Give(Bytes b) {
    b.clear();
    std::lock_guard lock(mu_);
    if (spare_.size() < kSpareBuffers) spare_.push_back(std::move(b));
  }

 private:
  const size_t size_;
  std::mutex mu_;
  std::vector<Bytes> spare_;  // guarded by mu_
};

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  Handler(asio::any_io_executor strand, int slot)
      : strand(strand),
        tio(asio::make_strand(nv::base::NextIoContextBesides(strand))),
        slot(slot),
        writer_signal(tio),
        pump_signal(tio),
        parser_signal(strand) {}

  asio::any_io_executor strand;
  // The established tunnel's own strand: every read, write and close of the
  // tunnel socket happens there, so that the tunnel's I/O and the forwarded
  // connections' I/O run side by side. Nothing on the slot strand touches
  // the socket once the tunnel is established (tunnel_started).
  asio::any_io_executor tio;
  const int slot;
  nv::base::TaskGroup tasks;  // every task of this cycle but the loop itself

  std::shared_ptr<tcp::socket> ServerConn;
  nv::base::OwnDialGuard server_guard;
  std::shared_ptr<tcp::socket> P2PConn;
  nv::base::OwnDialGuard p2p_guard;
  std::string LocalIP;
  uint16_t LocalPort = 0;
  std::string LocalNATType;
  std::string RemoteIP;
  std::atomic<uint16_t> RemotePort{0};
  std::string RemoteAddr;
  std::string RemoteNATType;
  std::string CurrentStatus;
  std::atomic<bool> TunnelStatus{false};
  std::map<std::string, std::shared_ptr<tcp::acceptor>> ListenLocalConn;  // the slot's listen mappings
  // The listeners that the peer's listen requests opened, by listen port,
  // with the target each was asked for; their result texts go to a
  // mapping named "null", the name such a listener is known by.
  struct PeerListener {
    std::shared_ptr<tcp::acceptor> acceptor;
    uint32_t ip = 0;
    uint16_t port = 0;
  };
  std::map<uint16_t, PeerListener> peer_listeners;
  std::map<std::string, uint64_t> listen_generation;  // the newest listener task of each name
  uint64_t next_generation = 1;
  std::shared_ptr<tcp::acceptor> Ipv6TunnelConn;
  std::shared_ptr<nv::platform::RawTcpV4Socket> syn_observer;
  uint16_t InitKeyValue = 0;
  std::map<uint16_t, std::shared_ptr<Fwd>> ListenConnPool;
  std::map<uint16_t, std::shared_ptr<Fwd>> ConnectConnPool;
  std::shared_ptr<Spill> spill = std::make_shared<Spill>(strand);
  // Slot strand: the frame handler waits while the connections hold more
  // than kTunnelSpillBytes beyond their windows; the sweep closes a
  // connection whose write is overdue, so the wait ends within one write
  // deadline.
  asio::awaitable<void> SpillRoom() {
    while (spill->bytes > kTunnelSpillBytes) co_await spill->room.Wait();
  }

  bool tunnel_started = false;  // slot strand: the tunnel's I/O runs on tio
  bool tunnel_open = false;     // slot strand: the tunnel's frame handler runs
  std::string tunnel_local, tunnel_remote;  // the tunnel's endpoints, taken when established

  // The tunnel's one writer (on tio) and its queue, filled on the slot strand.
  struct Out {
    Bytes frame;               // one frame, or several of one connection
    std::weak_ptr<Fwd> owner;  // credited back once taken by the writer (on the slot strand)
    int frames = 1;
    bool pooled = false;       // the frame's buffer came from up_buffers
  };
  std::mutex out_mu;
  std::deque<Out> outq;     // guarded by out_mu
  bool writer_idle = false;  // guarded by out_mu: the writer waits for a notify on tio
  bool writer_done = false;  // guarded by out_mu
  Signal writer_signal;      // tio
  BufferPool up_buffers{kUpBuffer};

  // Tunnel reads from the pump (on tio) to the frame handler (slot strand).
  std::mutex in_mu;
  std::deque<Bytes> inq;        // guarded by in_mu
  bool pump_waiting = false;    // guarded by in_mu: the pump waits for room, on tio
  bool parser_waiting = false;  // guarded by in_mu: the frame handler waits for a read
  bool in_closed = false;       // guarded by in_mu
  error_code in_error;          // guarded by in_mu
  Signal pump_signal;           // tio
  Signal parser_signal;         // slot strand
  BufferPool in_buffers{kTunnelRead};

  // What the console reads, copied here under info_mu.
  mutable std::mutex info_mu;
  SlotInfo info;  // guarded by info_mu
  void Publish() {
    std::lock_guard lock(info_mu);
    info.has_handler = true;
    info.LocalIP = LocalIP;
    info.LocalPort = LocalPort;
    info.LocalNATType = LocalNATType;
    info.RemoteNATType = RemoteNATType;
    info.CurrentStatus = CurrentStatus;
    info.tunnel = TunnelStatus.load() && tunnel_open;
    info.local_connect_addr.clear();
    info.peer_addr.clear();
    if (info.tunnel) {
      info.local_connect_addr = tunnel_local;
      info.peer_addr = tunnel_remote;
    }
  }

  // Slot strand. False when nothing was queued (no tunnel, or the queue is full).
  bool Send(Bytes frame, std::weak_ptr<Fwd> owner = {}, int frames = 1, bool pooled = false) {
    if (!tunnel_open) return false;
    bool wake = false;
    {
      std::lock_guard lock(out_mu);
      if (writer_done) return false;
      if (outq.size() >= kMaxTunnelQueue) {
        nvlog::Warn("tunnel queue full, frame dropped");
        return false;
      }
      outq.push_back({std::move(frame), std::move(owner), frames, pooled});
      wake = std::exchange(writer_idle, false);
    }
    if (wake) asio::post(tio, [self = shared_from_this()] { self->writer_signal.Notify(); });
    return true;
  }
  bool Send(std::string_view frame) { return Send(BytesOf(frame)); }

  // Slot strand: ends the established tunnel (its reads and writes fail).
  void CloseTunnel() {
    if (!tunnel_started) {
      error_code ignored;
      if (P2PConn) P2PConn->close(ignored);
      return;
    }
    asio::post(tio, [self = shared_from_this()] { self->CloseTunnelOnTio(); });
  }
  void CloseTunnelOnTio() {
    error_code ignored;
    if (P2PConn) P2PConn->close(ignored);
    writer_signal.Notify();
    pump_signal.Notify();
  }

  asio::awaitable<void> Writer(std::shared_ptr<tcp::socket> conn);
  asio::awaitable<void> Pump(std::shared_ptr<tcp::socket> conn);
  asio::awaitable<void> Sweep();
  asio::awaitable<void> readTunnelData();
  // A listener of a listen mapping (`name`), or, with `peer`, one the
  // peer's listen request asked for.
  asio::awaitable<void> ListenPort(std::string name, uint16_t listen_port, uint32_t ip, uint16_t port,
                                   bool peer = false);
  asio::awaitable<void> ProcessListenData(std::shared_ptr<Fwd> f);
  asio::awaitable<void> UpLoop(std::shared_ptr<Fwd> f);
  asio::awaitable<void> DownLoop(std::shared_ptr<Fwd> f);
  asio::awaitable<void> DialTarget(std::shared_ptr<Fwd> f);
  asio::awaitable<void> ListenIPv6(uint16_t port);
  asio::awaitable<void> GetRawTCPSocket();
  void StartMapping(const header::P2PMappingPort& m);
  void CloseListener(const std::string& name);
  void TearDown();
};

std::shared_ptr<Handler> SlotHandler(int slot) { return Clients().Slot(slot); }

// Runs fn on the handler's strand and waits for it (console threads only).
template <class F>
void RunOnStrand(const std::shared_ptr<Handler>& h, F fn) {
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  asio::post(h->strand, [fn = std::move(fn), done]() mutable {
    fn();
    done->set_value();
  });
  fut.wait_for(10s);
}

// ---- The tunnel -------------------------------------------------------------------

// On tio: what is queued goes out in gathered writes of up to kWriteBatch,
// and the owners are credited back on the slot strand, once per batch.
asio::awaitable<void> Handler::Writer(std::shared_ptr<tcp::socket> conn) {
  auto self = shared_from_this();
  std::vector<Out> batch;
  std::vector<asio::const_buffer> bufs;
  error_code ec;
  while (conn->is_open()) {
    batch.clear();
    bufs.clear();
    {
      std::lock_guard lock(out_mu);
      size_t bytes = 0;
      while (!outq.empty() && bytes < kWriteBatch) {
        bytes += outq.front().frame.size();
        batch.push_back(std::move(outq.front()));
        outq.pop_front();
      }
      if (batch.empty()) writer_idle = true;
    }
    if (batch.empty()) {
      // A Send posts the notify to this strand, so it cannot fall before this wait.
      co_await writer_signal.Wait();
      continue;
    }
    for (auto& o : batch) bufs.push_back(asio::buffer(o.frame.view()));
    // The owners are credited as their frames leave the queue, so that they
    // refill it while this batch is written: the queue holds at most a
    // window of each connection, and this batch is bounded on its own.
    std::vector<std::pair<std::weak_ptr<Fwd>, int>> credits;
    for (auto& o : batch) {
      if (!o.owner.expired()) credits.emplace_back(std::move(o.owner), o.frames);
    }
    if (!credits.empty()) {
      asio::post(strand, [self, credits = std::move(credits)] {
        for (auto& [owner, frames] : credits) {
          if (auto f = owner.lock()) {
            f->inflight -= frames;
            f->credit.Notify();
          }
        }
      });
    }
    {
      nv::base::Deadline d(tio, kWriteTimeout, nv::base::CloseOnExpiry(conn));
      co_await asio::async_write(*conn, bufs, AllAtOnce{}, asio::redirect_error(nv::base::use_awaitable, ec));
    }
    for (auto& o : batch) {
      if (o.pooled) up_buffers.Give(std::move(o.frame));
    }
    if (ec) {
      nvlog::Warn("encrypt write err:{}", ec.message());
      conn->close(ec);
      break;
    }
  }
  std::lock_guard lock(out_mu);
  writer_done = true;
  outq.clear();
}

// On tio: tunnel reads handed to the frame handler, at most kTunnelReads of
// them waiting; a full hand-over waits for room, so a frame handler held up
// by a slow connection holds up the tunnel's reads.
asio::awaitable<void> Handler::Pump(std::shared_ptr<tcp::socket> conn) {
  auto self = shared_from_this();
  error_code ec;
  for (;;) {
    bool full = false;
    {
      std::lock_guard lock(in_mu);
      full = inq.size() >= kTunnelReads;
      if (full) pump_waiting = true;
    }
    if (full) {
      if (!conn->is_open()) break;
      co_await pump_signal.Wait();
      continue;
    }
    auto [buf, room] = in_buffers.Take();
    size_t n = co_await conn->async_read_some(asio::buffer(room, buf.size()),
                                              asio::redirect_error(nv::base::use_awaitable, ec));
    if (ec) break;
    buf.Truncate(n);
    bool wake = false;
    {
      std::lock_guard lock(in_mu);
      inq.push_back(std::move(buf));
      wake = std::exchange(parser_waiting, false);
    }
    if (wake) asio::post(strand, [self] { self->parser_signal.Notify(); });
  }
  if (!ec) ec = asio::error::operation_aborted;
  bool wake = false;
  {
    std::lock_guard lock(in_mu);
    in_closed = true;
    in_error = ec;
    wake = std::exchange(parser_waiting, false);
  }
  if (wake) asio::post(strand, [self] { self->parser_signal.Notify(); });
}

// Slot strand: closes forwarded connections whose read waited longer than
// the idle time-out or whose write longer than the write time-out, until the
// tunnel ends.
asio::awaitable<void> Handler::Sweep() {
  auto self = shared_from_this();
  while (tunnel_open && !tasks.stopped()) {
    co_await nv::base::SleepFor(kSweepEvery);
    const auto now = Clock::now();
    for (auto* pool : {&ListenConnPool, &ConnectConnPool}) {
      for (auto& [id, f] : *pool) {
        if ((f->read_since != Clock::time_point::max() && now - f->read_since > kIdleTimeout) ||
            (f->write_since != Clock::time_point::max() && now - f->write_since > kWriteTimeout)) {
          error_code ignored;
          f->sock->close(ignored);  // the waiting read or write fails and ends its loop
        }
      }
    }
  }
}

// Slot strand: the frames of the tunnel reads that the pump hands over.
asio::awaitable<void> Handler::readTunnelData() {
  auto self = shared_from_this();
  FrameCutter cutter;
  std::vector<std::shared_ptr<Fwd>> opened;  // connect side, in the order of opening
  error_code ec;
  for (;;) {
    std::optional<Bytes> buf;
    bool closed = false, wake = false;
    {
      std::lock_guard lock(in_mu);
      if (!inq.empty()) {
        buf = std::move(inq.front());
        inq.pop_front();
        wake = std::exchange(pump_waiting, false);
      } else if (in_closed) {
        closed = true;
        ec = in_error;
      } else {
        parser_waiting = true;
      }
    }
    if (wake) asio::post(tio, [self] { self->pump_signal.Notify(); });
    if (closed) break;
    if (!buf) {
      // The pump posts its notify to this strand, so it cannot fall before this wait.
      co_await parser_signal.Wait();
      continue;
    }
    cutter.Feed(buf->view());
    DownRun run;
    while (auto payload = cutter.Next()) {
      auto f = ParsePayload(*payload);
      if (!f) {
        nvlog::Debug("short frame of {} bytes skipped", payload->size());
        continue;
      }
      // Data goes out in runs of one connection; anything else first
      // delivers the run before it, so a close never overtakes its data.
      if (run.fwd) {
        const bool same = (f->type == kConnectData && run.fwd->listen_side) ||
                          (f->type == kListenData && !run.fwd->listen_side);
        if (!same || run.fwd->id != f->id || run.count == run.bufs.size()) {
          DeliverDown(run);
          co_await SpillRoom();
        }
      }
      switch (f->type) {
        case kTypeOne:
          nvlog::Debug("[{}], id={}, ip={}, port={}", f->type, f->id, f->ip, f->port);
          break;
        case kTypeTwo:
          nvlog::Debug("[{}], port={}", f->type, f->id);
          break;
        case kListenRequest: {
          nvlog::Debug("[{}], id={}, ip={}, port={}", f->type, f->id, IpIntToString(f->ip), f->port);
          tasks.Spawn(strand, ListenPort(kPeerListenerName, f->id, f->ip, f->port, true));
          break;
        }
        case kClose: {
          nvlog::Debug("[{}], id={} close", f->type, f->id);
          auto it = ConnectConnPool.find(f->id);
          if (it != ConnectConnPool.end()) {
            it->second->CloseWhenWritten();  // the data before the close still reaches the target
            ConnectConnPool.erase(it);
          }
          break;
        }
        case kConnectData: {
          auto it = ListenConnPool.find(f->id);
          if (it == ListenConnPool.end()) {
            nvlog::Warn("id:{} unexist", f->id);
            break;
          }
          if (f->data.empty() || it->second->closed) break;
          run.Add(it->second, f->data);
          break;
        }
        case kListenData: {
          if (nvlog::Enabled(nvlog::kLevelDebug)) {
            nvlog::Debug("[{}], id={}, ip={}, port={}", f->type, f->id, IpIntToString(f->ip), f->port);
          }
          auto it = ConnectConnPool.find(f->id);
          std::shared_ptr<Fwd> fwd;
          if (it != ConnectConnPool.end()) {
            fwd = it->second;
          } else {
            // The first frame of this id: its target is dialled.
            if (ConnectConnPool.size() >= kMaxConnsPerSlot) {
              nvlog::Warn("too many forwarded connections, id:{} dropped", f->id);
              break;
            }
            fwd = std::make_shared<Fwd>(strand, f->id, false, spill);
            fwd->ip = f->ip;
            fwd->port = f->port;
            ConnectConnPool[f->id] = fwd;
            opened.push_back(fwd);
            tasks.Spawn(strand, DialTarget(fwd));
          }
          if (f->data.empty() || fwd->closed) break;
          run.Add(std::move(fwd), f->data);
          break;
        }
        default:
          nvlog::Debug("not support[{}]", f->type);
      }
      // A frame that arrived split is held by the cutter only until the
      // next call: its data goes out now.
      if (run.fwd && !InBuffer(*buf, f->data)) {
        DeliverDown(run);
        co_await SpillRoom();
      }
    }
    DeliverDown(run);
    co_await SpillRoom();
    in_buffers.Give(std::move(*buf));  // the cutter keeps nothing of it
    if (cutter.bad()) {
      ec = asio::error::message_size;
      nvlog::Warn("frame longer than {} bytes: tunnel closed", kMaxFrame);
      break;
    }
  }
  nvlog::Warn("decrypt read error:{}", ec.message());
  CurrentStatus = "decrypt read error:" + ec.message();
  TunnelStatus = false;
  tunnel_open = false;
  CloseTunnel();
  for (auto it = opened.rbegin(); it != opened.rend(); ++it) {
    auto& fwd = *it;
    nvlog::Debug("------------------------close:{}", fwd->id);
    fwd->Close();
    auto p = ConnectConnPool.find(fwd->id);
    if (p != ConnectConnPool.end() && p->second == fwd) {
      ConnectConnPool.erase(p);
    } else {
      nvlog::Debug("------3-------:{}", fwd->id);
    }
  }
  Publish();
}

asio::awaitable<void> Handler::DialTarget(std::shared_ptr<Fwd> f) {
  const std::string host = IpIntToString(f->ip);
  nv::base::DialOptions opt;
  opt.timeout = kTargetDialTimeout;
  auto r = co_await nv::base::Dial(strand, host, f->port, opt);
  if (!r.ok()) {
    nvlog::Warn("Connect to TCP({}:{}) failed ,err:{}", host, f->port, r.status().text);
    f->Close();
    auto it = ConnectConnPool.find(f->id);
    if (it != ConnectConnPool.end() && it->second == f) ConnectConnPool.erase(it);
    co_return;
  }
  if (f->closed) co_return;  // a close frame came during the dial
  nvlog::Debug("Connect to TCP({}:{}) success", host, f->port);
  *f->sock = std::move(r->socket);
  f->guard = std::move(r->guard);
  error_code nec;
  f->sock->non_blocking(true, nec);  // tunnel data is written straight to it without blocking
  f->connected = true;
  tasks.Spawn(strand, DownLoop(f));
  // The target's bytes back; the id stays until a close frame. A close that
  // came during the dial leaves only the queued data to write.
  if (!f->close_when_written) co_await UpLoop(f);
}

// Local socket -> tunnel frames, at most kWindowFrames of them queued. One
// read fills the data slots of up to kUpFrames frames laid out in one buffer,
// whose heads are then written in place: the buffer goes to the writer as it
// is, with no copy, as one queue entry.
asio::awaitable<void> Handler::UpLoop(std::shared_ptr<Fwd> f) {
  auto stop = tasks.OnStop(strand, [f] { f->Close(); });
  const size_t head = f->listen_side ? kListenDataHead : kConnectDataHead;
  const size_t stride = head + kMaxChunk;
  std::array<asio::mutable_buffer, kUpFrames> slots;
  while (!f->closed && tunnel_open) {
    if (f->inflight + static_cast<int>(kUpFrames) > kWindowFrames) {
      co_await f->credit.Wait();
      continue;
    }
    auto [buf, base] = up_buffers.Take();
    for (size_t i = 0; i < kUpFrames; ++i) slots[i] = asio::buffer(base + i * stride + head, kMaxChunk);
    error_code ec;
    f->read_since = Clock::now();
    size_t n = co_await f->sock->async_read_some(slots, asio::redirect_error(nv::base::use_awaitable, ec));
    f->read_since = Clock::time_point::max();
    if (ec) {
      nvlog::Warn("encrypt read err:{}", ec.message());
      break;
    }
    int count = 0;
    size_t used = 0;
    for (size_t at = 0; at < n; at += kMaxChunk, ++count) {
      const size_t len = std::min(kMaxChunk, n - at);
      char* frame = base + static_cast<size_t>(count) * stride;
      WriteDataFrameHead(frame, f->listen_side, f->id, f->ip, f->port, len);
      used = static_cast<size_t>(count) * stride + head + len;
    }
    if (count == 0) continue;
    buf.Truncate(used);
    if (Send(std::move(buf), f, count, true)) f->inflight += count;
  }
}

// Queued tunnel bytes -> local socket: what is queued goes out in one
// gathered write (at most kDownBatch); the sweep closes a write overdue.
asio::awaitable<void> Handler::DownLoop(std::shared_ptr<Fwd> f) {
  auto stop = tasks.OnStop(strand, [f] { f->Close(); });
  std::vector<std::string> chunks;
  std::vector<asio::const_buffer> bufs;
  while (!f->closed) {
    if (f->down.empty()) {
      if (f->close_when_written) {
        f->Close();
        break;
      }
      co_await f->down_signal.Wait();
      continue;
    }
    chunks.clear();
    bufs.clear();
    size_t bytes = 0;
    while (!f->down.empty() && bytes < kDownBatch) {
      bytes += f->down.front().size();
      chunks.push_back(std::move(f->down.front()));
      f->down.pop_front();
    }
    for (auto& c : chunks) bufs.push_back(asio::buffer(c));
    error_code ec;
    f->write_since = Clock::now();
    f->writing_bytes = bytes;
    co_await asio::async_write(*f->sock, bufs, AllAtOnce{}, asio::redirect_error(nv::base::use_awaitable, ec));
    f->writing_bytes = 0;
    f->write_since = Clock::time_point::max();
    f->SetDownBytes(f->down_bytes - bytes);
    if (ec) {
      nvlog::Warn("decrypt write err:{}\n", ec.message());
      f->Close();
    }
  }
  f->down.clear();
  f->SetDownBytes(0);
}

asio::awaitable<void> Handler::ProcessListenData(std::shared_ptr<Fwd> f) {
  tasks.Spawn(strand, DownLoop(f));
  co_await UpLoop(f);
  nvlog::Debug("------------------------close: {}", f->id);
  f->Close();
  if (tunnel_open) Send(CloseFrame(f->id));
  auto it = ListenConnPool.find(f->id);
  if (it != ListenConnPool.end() && it->second == f) {
    ListenConnPool.erase(it);
  } else {
    nvlog::Warn("id:{} unexist", f->id);
  }
}

asio::awaitable<void> Handler::ListenPort(std::string name, uint16_t listen_port, uint32_t ip, uint16_t port,
                                          bool peer) {
  if (peer) {
    // A port that a listen mapping of this slot holds stays the mapping's
    // (nodes that name a forward at both ends ask for it too).
    for (auto& [n, a] : ListenLocalConn) {
      error_code lec;
      if (a->is_open() && a->local_endpoint(lec).port() == listen_port && !lec) co_return;
    }
    // A repeated request is answered by the listener already open; a request
    // for another target on the same port replaces it.
    if (auto it = peer_listeners.find(listen_port); it != peer_listeners.end()) {
      if (it->second.acceptor->is_open() && it->second.ip == ip && it->second.port == port) co_return;
      error_code ignored;
      it->second.acceptor->close(ignored);
      peer_listeners.erase(it);
    }
    if (peer_listeners.size() >= kMaxPeerListeners) {
      nvlog::Warn("listen request for port {} refused: the peer holds {} listeners", listen_port, kMaxPeerListeners);
      co_return;
    }
  } else if (auto it = ListenLocalConn.find(name); it != ListenLocalConn.end() && it->second->is_open()) {
    co_return;  // one listener per mapping: the tunnel's start and the console's may both ask for it
  } else if (auto p = peer_listeners.find(listen_port); p != peer_listeners.end()) {
    // The mapping takes its port back from a listener the peer asked for first.
    error_code ignored;
    p->second.acceptor->close(ignored);
    peer_listeners.erase(p);
  }
  const uint64_t generation = next_generation++;
  listen_generation[name] = generation;
  auto acceptor = std::make_shared<tcp::acceptor>(strand);
  error_code ec;
  acceptor->open(tcp::v4(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(tcp::endpoint(asio::ip::address_v4::any(), listen_port), ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    if (listen_generation[name] == generation) SetMappingResult(slot, name, "listen error");
    nvlog::Error("Listen tcp server failed,err:{}", ec.message());
    co_return;
  }
  if (peer) {
    peer_listeners[listen_port] = {acceptor, ip, port};
  } else {
    if (auto old = ListenLocalConn[name]; old && old != acceptor) old->close(ec);
    ListenLocalConn[name] = acceptor;
  }
  SetMappingResult(slot, name, "success");
  nv::base::AcceptOptions accept;
  accept.executor = [this] { return asio::any_io_executor(strand); };
  auto take = [&](tcp::socket s) {
    if (ListenConnPool.size() >= kMaxConnsPerSlot) {
      nvlog::Warn("too many forwarded connections on {}, connection closed", name);
      return true;
    }
    // Ids wrap from 65535 to 0 and skip those still in use.
    while (ListenConnPool.count(InitKeyValue)) ++InitKeyValue;
    const uint16_t id = InitKeyValue++;
    error_code lec;
    nvlog::Debug("{} new connect:{}", id, EndpointText(s.local_endpoint(lec)));
    auto f = std::make_shared<Fwd>(strand, id, true, spill);
    *f->sock = std::move(s);
    f->sock->set_option(tcp::no_delay(true), lec);
    f->sock->non_blocking(true, lec);  // tunnel data is written straight to it without blocking
    f->ip = ip;
    f->port = port;
    ListenConnPool[id] = f;
    tasks.Spawn(strand, ProcessListenData(f));
    return true;
  };
  ec = co_await nv::base::AcceptLoop(*acceptor, tasks, std::move(accept), std::move(take));
  nvlog::Error("Listen.Accept failed,err:{}", ec.message());
  if (peer) {
    auto it = peer_listeners.find(listen_port);
    if (it != peer_listeners.end() && it->second.acceptor == acceptor) peer_listeners.erase(it);
  } else {
    auto it = ListenLocalConn.find(name);
    if (it != ListenLocalConn.end() && it->second == acceptor) ListenLocalConn.erase(it);
  }
  // A newer listener of this name writes its own result.
  if (listen_generation[name] == generation) SetMappingResult(slot, name, "failed");
}

void Handler::CloseListener(const std::string& name) {
  auto it = ListenLocalConn.find(name);
  if (it == ListenLocalConn.end()) return;
  error_code ignored;
  it->second->close(ignored);
  ListenLocalConn.erase(it);
}

void Handler::StartMapping(const header::P2PMappingPort& m) {
  if (m.Role == 2) {
    if (!tunnel_open) {
      nvlog::Error("gClientHandler P2PConn is nil");
      SetMappingResult(slot, m.Name, "gClientHandler P2PConn is nil");
      return;
    }
    Send(ListenRequestFrame(m.ListenPort, static_cast<uint32_t>(StringIpToInt(m.ConnectIP)), m.ConnectPort));
    return;
  }
  nvlog::Debug("{},{},{}.{}", m.Name, m.ListenPort, m.ConnectIP, m.ConnectPort);
  tasks.Spawn(strand, ListenPort(m.Name, m.ListenPort, static_cast<uint32_t>(StringIpToInt(m.ConnectIP)),
                                 m.ConnectPort));
}

asio::awaitable<void> Handler::ListenIPv6(uint16_t port) {
  auto acceptor = std::make_shared<tcp::acceptor>(strand);
  error_code ec;
  acceptor->open(tcp::v6(), ec);
  if (!ec) acceptor->set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor->bind(tcp::endpoint(tcp::v6(), port), ec);
  if (!ec) acceptor->listen(1, ec);
  if (ec) {
    nvlog::Error("Listen tcp server failed,err:{}", ec.message());
    co_return;
  }
  Ipv6TunnelConn = acceptor;
  nv::base::AcceptOptions accept;
  accept.executor = [this] { return asio::any_io_executor(strand); };
  auto take = [this](tcp::socket s) {
    // Only the peer the rendezvous server named may become the tunnel.
    error_code rec;
    auto remote = s.remote_endpoint(rec);
    auto peer = RemoteAddr;
    while (!peer.empty() && peer[0] == '[') peer.erase(0, 1);
    peer = peer.substr(0, peer.find(']'));
    if (rec || peer.empty() || remote.address().to_string() != peer || TunnelStatus) {
      nvlog::Warn("ipv6 call from {} refused", rec ? std::string("?") : EndpointText(remote));
      return true;
    }
    P2PConn = std::make_shared<tcp::socket>(std::move(s));
    TunnelStatus = true;
    return false;
  };
  ec = co_await nv::base::AcceptLoop(*acceptor, tasks, std::move(accept), std::move(take));
  if (ec) nvlog::Warn("Listen.Accept failed,err:{}", ec.message());
}

asio::awaitable<void> Handler::GetRawTCPSocket() {
  auto sock = std::make_shared<nv::platform::RawTcpV4Socket>(strand);
  if (auto st = sock->Open(LocalIP); !st) {
    nvlog::Error("{}", st.text);
    co_return;
  }
  syn_observer = sock;
  auto stop = tasks.OnStop(strand, [sock] { sock->Close(); });
  while (!TunnelStatus) {
    auto r = co_await sock->Receive();
    if (!r.ok()) {
      if (!TunnelStatus) nvlog::Error("{}", r.status().text);
      break;
    }
    auto h = nv::platform::ParseTcpHeader(r->segment);
    if (h && h->dst_port == LocalPort && r->from == RemoteIP && h->flags == 2) {
      nvlog::Info("[{}]{}:{}-{}:{}", h->flags, LocalIP, LocalPort, r->from, h->src_port);
      if (h->src_port != RemotePort) RemotePort = h->src_port;
    }
  }
  sock->Close();
}

void Handler::TearDown() {
  {
    std::lock_guard lock(nat_mu);
    nat_cache.clear();
  }
  for (auto& [id, f] : ListenConnPool) f->Close();
  ListenConnPool.clear();
  for (auto& [id, f] : ConnectConnPool) f->Close();
  ConnectConnPool.clear();
  error_code ignored;
  for (auto& [name, a] : ListenLocalConn) a->close(ignored);
  ListenLocalConn.clear();
  for (auto& [port, l] : peer_listeners) l.acceptor->close(ignored);
  peer_listeners.clear();
  if (Ipv6TunnelConn) Ipv6TunnelConn->close(ignored);
  Ipv6TunnelConn.reset();
  if (syn_observer) syn_observer->Close();
  CloseTunnel();
  if (ServerConn) ServerConn->close(ignored);
}

// ---- The slot loop ------------------------------------------------------------------

// Waits up to `seconds` seconds, one at a time, while the slot stays on.
asio::awaitable<void> WaitWhileOn(int slot, int seconds) {
  for (int i = 0; i < seconds && SlotOn(slot); ++i) co_await nv::base::SleepFor(1s);
}

asio::awaitable<void> ConnectPeerNode(std::shared_ptr<Handler> h, std::string address) {
  const int slot = h->slot;
  nvlog::Debug("++++++++++++++++++++1:{}", address);
  int attempts = 0, waits = 0;
  while (!h->TunnelStatus) {
    if (address.rfind("[[", 0) == 0) {
      if (waits < kIpv6Waits) {
        ++waits;
        co_await nv::base::SleepFor(100ms);
        continue;
      }
      address.erase(0, 1);
    }
    if (attempts >= kPunchAttempts) {
      nvlog::Warn("P2P establish failed");
      SetSlotResult(slot, "P2P建立失败");
      co_return;
    }
    nvlog::Debug("++++++++++++++++++++2:{}:{}", h->RemoteIP, h->RemotePort.load());
    const auto started = Clock::now();
    std::string host;
    uint16_t port = 0;
    if (address[0] == '[') {
      auto close = address.find(']');
      host = address.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      auto hp = GetIpPortFromAddr(close == std::string::npos ? "" : address.substr(close + 1));
      port = hp.port;
    } else {
      auto hp = GetIpPortFromAddr(address);
      host = hp.host;
      port = hp.port;
    }
    nv::base::DialOptions opt;
    opt.timeout = kDialTimeout;
    opt.local_port = address[0] == '[' ? 0 : h->LocalPort;
    opt.reuse_local = true;
    opt.keep_alive = true;
    auto r = co_await nv::base::Dial(h->strand, host, port, opt);
    if (h->TunnelStatus) break;  // the IPv6 listener took a call meanwhile
    if (r.ok()) {
      h->P2PConn = std::make_shared<tcp::socket>(std::move(r->socket));
      h->p2p_guard = std::move(r->guard);
      h->TunnelStatus = true;
      if (h->Ipv6TunnelConn) {
        error_code ignored;
        h->Ipv6TunnelConn->close(ignored);
        h->Ipv6TunnelConn.reset();
      }
      break;
    }
    ++attempts;
    nvlog::Warn("{}:request failed, targetAddr {}, err:{}", attempts, address, r.status().text);
    SetSlotResult(slot, fmt::format("第{}次请求失败, 目标地址：{}, 错误信息:{}", attempts, address, r.status().text));
    if (!SlotOn(slot)) co_return;
    auto spent = Clock::now() - started;
    if (spent < kAttemptPace) co_await nv::base::SleepFor(kAttemptPace - spent);
  }
  error_code ec;
  h->P2PConn->set_option(tcp::no_delay(true), ec);
  nv::base::KeepAlive(*h->P2PConn, kKeepAliveIdle);  // a peer gone without a word ends the tunnel
  if (auto l = h->P2PConn->local_endpoint(ec); !ec) h->tunnel_local = EndpointText(l);
  if (auto r = h->P2PConn->remote_endpoint(ec); !ec) h->tunnel_remote = EndpointText(r);
  nvlog::Info("P2P({}-{}) tunnel establish success", h->tunnel_local, h->tunnel_remote);
  SetSlotResult(slot, "P2P建立成功");
  h->CurrentStatus = "success";
  auto conn = h->P2PConn;
  // From here on the socket belongs to tio.
  h->tunnel_started = true;
  h->tunnel_open = true;
  h->Publish();
  auto closer = h->tasks.OnStop(h->tio, [weak = std::weak_ptr<Handler>(h)] {
    if (auto self = weak.lock()) self->CloseTunnelOnTio();
  });
  h->tasks.Spawn(h->tio, h->Writer(conn));
  h->tasks.Spawn(h->tio, h->Pump(conn));
  h->tasks.Spawn(h->strand, h->readTunnelData());
  h->tasks.Spawn(h->strand, h->Sweep());
  co_await nv::base::SleepFor(kMappingsDelay);
  std::vector<header::P2PMappingPort> mappings;
  {
    std::lock_guard lock(header::gConfigLock);
    for (auto& m : header::TotalData.P2PClient[slot].P2PMappingPort) {
      if (!m.Status) continue;
      if (m.Role == 1) m.Result = "try connect peer";
      mappings.push_back(m);
    }
  }
  if (h->TunnelStatus) {
    for (auto& m : mappings) h->StartMapping(m);
  }
  for (;;) {
    if (!SlotOn(slot)) {
      h->CloseTunnel();
      co_return;
    }
    if (!h->TunnelStatus) co_return;
    co_await nv::base::SleepFor(1s);
  }
}

asio::awaitable<void> WaitServerNotify(std::shared_ptr<Handler> h) {
  const int slot = h->slot;
  SetSlotResult(slot, "等待对端P2P节点");
  std::string buf(1024, '\0');
  error_code ec;
  size_t n = 0;
  {
    nv::base::Deadline d(h->strand, kAnswerTimeout, nv::base::CloseOnExpiry(h->ServerConn));
    n = co_await h->ServerConn->async_read_some(asio::buffer(buf), asio::redirect_error(nv::base::use_awaitable, ec));
  }
  if (ec) {
    nvlog::Error("get peer client failed:{}", ec.message());
    SetSlotResult(slot, "获取对端失败:" + ec.message());
    co_return;
  }
  std::map<std::string, std::string> answer;
  auto j = nv::base::JsonParse(std::string_view(buf.data(), n));
  bool ok = !j.is_discarded() && j.is_object();
  if (ok) {
    for (auto& [k, v] : j.items()) {
      if (!v.is_string()) {
        ok = false;
        break;
      }
      answer[k] = v.get<std::string>();
    }
  }
  if (!ok) {
    nvlog::Error("get peer client info failed:{}", "not a JSON object of texts");
    SetSlotResult(slot, "获取对端信息失败:not a JSON object of texts");
    co_return;
  }
  const std::string address = answer["address"];
  if (address == "failed") {
    nvlog::Error("more than 2 clients");
    SetSlotResult(slot, "已有两个P2P客户端连接");
    co_await WaitWhileOn(slot, kFullPoolSeconds);
    co_return;
  }
  SetSlotResult(slot, "获取对端地址:" + address);
  nvlog::Info("get peer ipaddr:{}", address);
  h->RemoteAddr = address;
  if (address.size() < 2 || address[0] != '[') {
    auto hp = GetIpPortFromAddr(address);
    if (address.size() < 2 || !hp.ok) {
      nvlog::Error("parse peer ipaddr:{} error", address);
      SetSlotResult(slot, "获取对端地址失败:" + address);
      co_return;
    }
    h->RemoteIP = hp.host;
    h->RemotePort = hp.port;
    h->tasks.Spawn(h->strand, h->GetRawTCPSocket());
  }
  h->RemoteNATType = answer["natType"];
  h->Publish();
  co_await ConnectPeerNode(h, address);
}

asio::awaitable<void> RunningP2PClient(int slot, asio::any_io_executor strand) {
  for (;;) {
    if (!SlotOn(slot)) {
      SetSlotResult(slot, "服务停止");
      break;
    }
    nvlog::Info("======================begin================");
    std::string server_addr, token;
    {
      std::lock_guard lock(header::gConfigLock);
      server_addr = header::TotalData.P2PClient[slot].ServerAddr;
      token = header::TotalData.P2PClient[slot].Token;
    }
    const auto drawn = static_cast<uint16_t>(RandPort(10000, 50000));
    auto hp = GetIpPortFromAddr(server_addr);
    nv::base::DialOptions opt;
    opt.timeout = kDialTimeout;
    opt.local_port = drawn;
    opt.reuse_local = true;
    opt.keep_alive = true;
    nv::base::Result<nv::base::DialedSocket> r = nv::base::Status::Fail("bad address " + server_addr);
    if (hp.ok) r = co_await nv::base::Dial(strand, hp.host, hp.port, opt);
    if (!r.ok()) {
      nvlog::Error("get server failed({})", r.status().text);
      SetSlotResult(slot, "获取服务端失败:" + r.status().text);
      co_await WaitWhileOn(slot, kServerRetrySeconds);
      continue;
    }
    auto server = std::make_shared<tcp::socket>(std::move(r->socket));
    // A server that vanished ends the wait for a peer; the probes also keep
    // the router's mapping of this connection alive.
    nv::base::KeepAlive(*server, kKeepAliveIdle);
    error_code ec;
    const auto local = server->local_endpoint(ec);
    const std::string local_text = EndpointText(local);
    auto lp = GetIpPortFromAddr(local_text);
    if (ec || !lp.ok || lp.port != drawn) {
      if (!lp.ok) {
        nvlog::Error("parse addr:{} error", local_text);
        SetSlotResult(slot, "解析地址错误:" + local_text);
      } else {
        nvlog::Error("port {}<--->{} error", drawn, lp.port);
        SetSlotResult(slot, fmt::format("端口错误：{}<--->{}", drawn, lp.port));
      }
      server->close(ec);
      co_await nv::base::SleepFor(kBadAddressWait);
      continue;
    }
    SetSlotResult(slot, "获取本地NAT类型");
    std::string nat = co_await CachedNatType();

    auto h = std::make_shared<Handler>(strand, slot);
    h->ServerConn = server;
    h->server_guard = std::move(r->guard);
    h->LocalIP = lp.host;
    h->LocalPort = lp.port;
    h->LocalNATType = nat;
    h->Publish();
    Clients().SetSlot(slot, h);
    nlohmann::json reg;  // sorted keys, as the peers write them
    reg["token"] = token;
    reg["ip"] = h->LocalIP;
    reg["natType"] = nat;
    std::string ipv6 = co_await GetNetworkIpv6();
    if (!ipv6.empty()) {
      nvlog::Info("get ipv6:{}", ipv6);
      uint16_t port = kFirstIpv6Port;
      while (port < 65535 && utils::PortUse(port)) ++port;
      reg["ipv6"] = fmt::format("[{}]:{}", ipv6, port);
      h->tasks.Spawn(strand, h->ListenIPv6(port));
    }
    const std::string text = reg.dump();
    {
      nv::base::Deadline d(strand, kWriteTimeout, nv::base::CloseOnExpiry(server));
      co_await asio::async_write(*server, asio::buffer(text), asio::redirect_error(nv::base::use_awaitable, ec));
    }
    if (ec) nvlog::Error("send notity failed:{}", ec.message());
    nvlog::Info("======================WaitServerNotify================");
    co_await WaitServerNotify(h);
    nvlog::Info("======================restart================");
    h->TearDown();
    co_await h->tasks.StopAndWait();
    Clients().ClearSlot(slot, h);
  }
}

asio::awaitable<void> SlotTask(int slot, asio::any_io_executor strand) {
  std::atomic<int>& loops = Clients().LoopsOf(slot);
  while (loops.load() > 0) co_await nv::base::SleepFor(100ms);
  ++loops;
  struct Done {
    std::atomic<int>& loops;
    ~Done() { --loops; }
  } done{loops};
  co_await RunningP2PClient(slot, strand);
}

void P2PServiceImpl::StartLoop(int slot) {
  std::lock_guard lock(loops_mu_);
  auto strand = asio::make_strand(nv::base::NextIoContext());
  // One loop per slot: a start while the previous loop has not yet seen the
  // switch go off waits for that loop to end first.
  loops_->Spawn(strand, SlotTask(slot, strand));
}

base::Status Save() { return header::SaveConfigStatus(); }

}  // namespace

SlotInfo GetSlotInfo(int slot) {
  auto h = SlotHandler(slot);
  if (!h) return {};
  std::lock_guard lock(h->info_mu);
  return h->info;
}

namespace {

// The client slots' part of the service start: result texts and the loops of
// the slots that are on.
void InitP2PClients() {
  for (int slot = 0; slot < kSlots; ++slot) Clients().SetSlot(slot, nullptr);
  for (int slot = 0; slot < kSlots; ++slot) {
    bool on;
    {
      std::lock_guard lock(header::gConfigLock);
      auto& c = header::TotalData.P2PClient[slot];
      for (auto& m : c.P2PMappingPort) m.Result = "not connect";
      c.Result = "not connect";
      on = c.ClientStatus;
      if (!on) c.Result = "服务停止";
    }
    if (on) Clients().StartLoop(slot);
  }
}

}  // namespace

void InitP2PService() {
  (void)P2PServerService()->Start();
  (void)P2PService()->Start();
}

namespace {

// One client slot as the console's switch routine sees it. It runs while its
// switch is on: its loop reads the switch, so the switch is stored before
// the start. Stop closes the current cycle's rendezvous connection; the
// loop, which then finds the switch off, ends by itself.
class SlotSwitch final : public nvInit::Service {
 public:
  explicit SlotSwitch(int slot) : slot_(slot), name_("p2pClient" + std::to_string(slot)) {}
  std::string_view Name() const override { return name_; }
  base::Status Start() override {
    Clients().StartLoop(slot_);
    return base::Status::Ok();
  }
  void Stop() override {
    if (auto h = SlotHandler(slot_)) {
      RunOnStrand(h, [h] {
        if (h->ServerConn) {
          error_code ignored;
          h->ServerConn->close(ignored);
        }
      });
    }
  }
  bool Running() const override { return SwitchOf(slot_); }

  static bool SwitchOf(int slot) {
    std::lock_guard lock(header::gConfigLock);
    return header::TotalData.P2PClient[slot].ClientStatus;
  }
  static void SetSwitch(int slot, bool on) {
    std::lock_guard lock(header::gConfigLock);
    header::TotalData.P2PClient[slot].ClientStatus = on;
  }

 private:
  const int slot_;
  const std::string name_;
};

static_assert(kSlots == 5);
SlotSwitch& SlotSwitchOf(int slot) {
  static auto* slots = new std::array<SlotSwitch, kSlots>{SlotSwitch(0), SlotSwitch(1), SlotSwitch(2), SlotSwitch(3),
                                                           SlotSwitch(4)};
  return (*slots)[slot];
}

// The steps of a start of the slot; `refusal` is the answer while it runs.
nvInit::SwitchSteps SlotStartSteps(int slot, std::string refusal) {
  nvInit::SwitchSteps steps;
  steps.validate = [slot, refusal = std::move(refusal)]() -> std::optional<base::Status> {
    if (SlotSwitch::SwitchOf(slot)) return base::Status::Fail(refusal);
    return std::nullopt;
  };
  steps.stop = false;  // it does not run
  steps.apply = [slot]() -> std::optional<base::Status> {
    SlotSwitch::SetSwitch(slot, true);
    return std::nullopt;
  };
  steps.undo = [slot] { SlotSwitch::SetSwitch(slot, false); };
  steps.store = [] { return true; };  // the switch went in with the settings
  return steps;
}

}  // namespace

base::Status StartP2PClient(int slot) {
  return nvInit::SwitchService(SlotSwitchOf(slot), SlotStartSteps(slot, "already running"));
}

base::Status StopP2PClient(int slot) {
  nvInit::SwitchSteps steps;
  steps.apply = [slot]() -> std::optional<base::Status> {
    SlotSwitch::SetSwitch(slot, false);
    return std::nullopt;
  };
  steps.start = false;
  steps.store = [] { return true; };  // saved, as the switch is off now
  return nvInit::SwitchService(SlotSwitchOf(slot), steps);
}

base::Status UpdateP2PClient(const std::string& server_addr, const std::string& token, int slot) {
  const bool defaults = server_addr == "000" && token == "000";
  nvInit::SwitchSteps steps = SlotStartSteps(slot, "please stop service");
  steps.apply = [slot, defaults, server_addr, token]() -> std::optional<base::Status> {
    std::lock_guard lock(header::gConfigLock);
    auto& c = header::TotalData.P2PClient[slot];
    if (defaults) {
      c.Token = c.DefaultToken;
      c.ServerAddr = header::gDefaultP2PServerAddr;
    } else {
      c.ServerAddr = server_addr;
      c.Token = token;
      c.ClientStatus = true;  // new settings start the slot
    }
    return std::nullopt;
  };
  // Back to the defaults the slot stays stopped, and the answer is the save's.
  steps.start = !defaults;
  steps.save = !defaults;
  base::Status st = nvInit::SwitchService(SlotSwitchOf(slot), steps);
  return defaults && st.ok() ? Save() : st;
}

base::Status StartP2PMapping(const std::string& name, uint16_t listen_port, const std::string& connect_ip,
                             uint16_t connect_port, int slot, uint8_t role) {
  auto h = SlotHandler(slot);
  if (!h) {
    nvlog::Error("gClientHandler is nil");
    return base::Status::Fail("gClientHandler is nil");
  }
  header::P2PMappingPort m;
  m.Name = name;
  m.ListenPort = listen_port;
  m.ConnectIP = connect_ip;
  m.ConnectPort = connect_port;
  m.Role = role == 2 ? 2 : 1;
  asio::post(h->strand, [h, m] { h->StartMapping(m); });
  return base::Status::Ok();
}

namespace {

// Sets the switch of every mapping of every slot; the switches they had,
// slot by slot, for an undo.
std::vector<std::vector<bool>> SetAllMappingSwitches(bool on) {
  std::vector<std::vector<bool>> was(kSlots);
  std::lock_guard lock(header::gConfigLock);
  for (int slot = 0; slot < kSlots; ++slot) {
    for (auto& m : header::TotalData.P2PClient[slot].P2PMappingPort) {
      was[slot].push_back(std::exchange(m.Status, on));
    }
  }
  return was;
}

// Stores the switches just set; when the file cannot be written they go
// back to `was` and the failure is the answer.
base::Status SaveMappingSwitches(const std::vector<std::vector<bool>>& was) {
  return header::SaveConfigOrUndo([&] {
    for (int slot = 0; slot < kSlots; ++slot) {
      auto& list = header::TotalData.P2PClient[slot].P2PMappingPort;
      for (size_t i = 0; i < list.size() && i < was[slot].size(); ++i) list[i].Status = was[slot][i];
    }
  });
}

}  // namespace

base::Status RestartAllP2PMapping() {
  for (int slot = 0; slot < kSlots; ++slot) {
    if (!SlotHandler(slot)) {
      nvlog::Error("gClientHandler is nil");
      return base::Status::Fail("gClientHandler is nil");
    }
  }
  // The switches are stored before anything starts.
  if (base::Status st = SaveMappingSwitches(SetAllMappingSwitches(true)); !st) return st;
  for (int slot = 0; slot < kSlots; ++slot) {
    auto h = SlotHandler(slot);
    std::vector<header::P2PMappingPort> mappings;
    {
      std::lock_guard lock(header::gConfigLock);
      for (auto& m : header::TotalData.P2PClient[slot].P2PMappingPort) {
        m.Result = "not connect";
        mappings.push_back(m);
      }
    }
    // Each mapping keeps its role: a listener here for a listen mapping, a
    // listen request to the peer for a connect mapping.
    RunOnStrand(h, [h, mappings] {
      for (auto& m : mappings) {
        h->CloseListener(m.Name);
        h->StartMapping(m);
      }
    });
  }
  return base::Status::Ok();
}

namespace {
void CloseListenerOf(int slot, const std::string& name) {
  if (auto h = SlotHandler(slot)) RunOnStrand(h, [h, name] { h->CloseListener(name); });
}
}  // namespace

void CloseP2PListener(const std::string& name, int slot) { CloseListenerOf(slot, name); }

base::Status StopP2PMapping(const std::string& name, int slot) {
  bool was;
  {
    std::lock_guard lock(header::gConfigLock);
    auto& list = header::TotalData.P2PClient[slot].P2PMappingPort;
    auto it = std::find_if(list.begin(), list.end(), [&](auto& m) { return m.Name == name; });
    if (it == list.end()) return base::Status::Fail("not found");
    was = std::exchange(it->Status, false);
  }
  // Stored before the listener closes.
  base::Status st = header::SaveConfigOrUndo([&] {
    for (auto& m : header::TotalData.P2PClient[slot].P2PMappingPort)
      if (m.Name == name) m.Status = was;
  });
  if (!st) return st;
  CloseListenerOf(slot, name);
  std::this_thread::sleep_for(2s);  // the closed listener's task writes its last result first
  SetMappingResult(slot, name, "not connect");
  Save();  // the status text; the switch is stored above
  return base::Status::Ok();
}

base::Status StopAllP2PMapping() {
  // The switches are stored before any listener closes.
  if (base::Status st = SaveMappingSwitches(SetAllMappingSwitches(false)); !st) return st;
  for (int slot = 0; slot < kSlots; ++slot) {
    std::vector<std::string> names;
    {
      std::lock_guard lock(header::gConfigLock);
      for (auto& m : header::TotalData.P2PClient[slot].P2PMappingPort) names.push_back(m.Name);
    }
    for (auto& n : names) CloseListenerOf(slot, n);
  }
  std::this_thread::sleep_for(2s);
  {
    std::lock_guard lock(header::gConfigLock);
    for (auto& c : header::TotalData.P2PClient)
      for (auto& m : c.P2PMappingPort) m.Result = "not connect";
  }
  Save();  // the status texts; the switches are stored above
  return base::Status::Ok();
}

base::Status DeleteP2PMapping(const std::string& name, int slot) {
  header::P2PMappingPort removed;
  size_t index;
  {
    std::lock_guard lock(header::gConfigLock);
    auto& list = header::TotalData.P2PClient[slot].P2PMappingPort;
    auto it = std::find_if(list.begin(), list.end(), [&](auto& m) { return m.Name == name; });
    if (it == list.end()) return base::Status::Fail("not found");
    index = static_cast<size_t>(it - list.begin());
    removed = std::move(*it);
    list.erase(it);
  }
  // Stored before the listener closes: a mapping whose removal cannot be
  // stored keeps serving.
  base::Status st = header::SaveConfigOrUndo([&] {
    auto& list = header::TotalData.P2PClient[slot].P2PMappingPort;
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(std::min(index, list.size())), std::move(removed));
  });
  if (!st) return st;
  CloseListenerOf(slot, name);
  return base::Status::Ok();
}

base::Status ConnectLocalPort(const std::string& name, uint16_t listen_port, const std::string& connect_ip,
                              uint16_t connect_port, int slot) {
  auto h = SlotHandler(slot);
  if (!h || !GetSlotInfo(slot).tunnel) {
    nvlog::Error("gClientHandler is nil");
    return base::Status::Fail("gClientHandler is nil");
  }
  (void)name;  // the name is not sent
  auto frame = ListenRequestFrame(listen_port, static_cast<uint32_t>(StringIpToInt(connect_ip)), connect_port);
  asio::post(h->strand, [h, frame] {
    if (h->tunnel_open) h->Send(frame);
  });
  return base::Status::Ok();
}

namespace {

base::Status P2PServiceImpl::Start() {
  if (started_) Stop();
  stopping_ = false;
  InitP2PClients();
  started_ = true;
  return base::Status::Ok();
}

void P2PServiceImpl::Stop() {
  stopping_ = true;
  std::unique_ptr<nv::base::TaskGroup> loops;
  {
    std::lock_guard lock(loops_mu_);
    loops = std::exchange(loops_, std::make_unique<nv::base::TaskGroup>());
  }
  std::array<std::shared_ptr<Handler>, kSlots> hs;
  {
    std::lock_guard lock(handlers_mu_);
    hs = handlers_;
  }
  for (auto& h : hs) {
    if (h) RunOnStrand(h, [h] { h->TearDown(); h->tasks.Stop(); });
  }
  loops->StopAndWaitBlocking();
  started_ = false;
}

// The rendezvous server's service owns the server; it lives as long as the
// process, as the client slots' service does.
class P2PServerServiceImpl : public nvInit::Service {
 public:
  std::string_view Name() const override { return "p2pServer"; }
  // Switch off: nothing listens. A port that cannot be listened on turns the
  // switch off in memory (StartP2PServer) and is answered as the console's
  // start-p2pServer answers it.
  base::Status Start() override {
    server_.Stop();
    bool on;
    uint16_t port;
    {
      std::lock_guard lock(header::gConfigLock);
      on = header::TotalData.P2PServer.ServerStatus;
      port = header::TotalData.P2PServer.ServerListenPort;
    }
    if (!on || StartP2PServer(port)) return base::Status::Ok();
    if (utils::PortUse(port)) return base::Status::Fail("address already in use(" + std::to_string(port) + ")");
    return base::Status::Fail("listen failed");
  }
  void Stop() override { server_.Stop(); }
  bool Running() const override { return server_.Running(); }
  std::string StatusText() const override {
    if (!Running()) return {};
    return "port " + std::to_string(server_.port()) + ", " + std::to_string(server_.Pools().size()) + " pools";
  }
  RendezvousServer& server() { return server_; }

 private:
  RendezvousServer server_;
};

const std::shared_ptr<P2PServerServiceImpl>& ServerInstance() {
  static auto* service = new std::shared_ptr<P2PServerServiceImpl>(std::make_shared<P2PServerServiceImpl>());
  return *service;
}

}  // namespace

RendezvousServer& ServerHandler() { return ServerInstance()->server(); }

std::shared_ptr<nvInit::Service> P2PService() { return ClientsInstance(); }

std::shared_ptr<nvInit::Service> P2PServerService() { return ServerInstance(); }

}  // namespace p2p
