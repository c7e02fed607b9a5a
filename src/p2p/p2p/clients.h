// The client slots' shared internals: the limits and waits of a slot's
// cycle, the service that owns the slots' loops, one cycle's run-time record
// (the tunnel handler with its forwarded connections, spill and buffer
// pools) and the helpers the p2p.*.cpp sources share. For those sources
// only; the rest of the program uses p2p.h.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/io/admission.h"
#include "base/io/asio.hpp"
#include "base/io/dial.h"
#include "base/io/net.h"
#include "base/io/task_group.h"
#include "core/header/config.h"
#include "core/nvInit/services.h"
#include "core/nvlog/nvlog.h"
#include "p2p/p2p/frames.h"
#include "p2p/p2p/p2p.h"
#include "platform/raw_ipv4.h"
#include "tunnel/msg/pipe.h"

namespace p2p {

using boost::system::error_code;
using nv::base::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr auto kDialTimeout = 2s;             // rendezvous server and peer
inline constexpr int kServerRetrySeconds = 59;
inline constexpr int kPortDraws = 8;                 // local ports drawn for one rendezvous dial
inline constexpr auto kBadAddressWait = 30s;
inline constexpr int kFullPoolSeconds = 61;
inline constexpr auto kAnswerTimeout = 10min;        // waiting for a peer, then a new registration
inline constexpr auto kWriteTimeout = 30s;           // any write to the tunnel or a forwarded connection
inline constexpr auto kTargetDialTimeout = 10s;
inline constexpr int kPunchAttempts = 20;
inline constexpr auto kAttemptPace = 800ms;
inline constexpr auto kMappingsDelay = 2s;
inline constexpr int kIpv6Waits = 50;                // steps of 100 ms
inline constexpr uint16_t kFirstIpv6Port = 12345;
inline constexpr size_t kWriteBatch = 256 * 1024;    // frames joined into one write
inline constexpr size_t kUpFrames = 32;              // frames filled by one read from a forwarded connection (160 KiB)
static_assert(kUpFrames <= size_t{kWindowFrames});
inline constexpr size_t kUpBuffer = kUpFrames * (kListenDataHead + kMaxChunk);
inline constexpr size_t kDownBatch = 256 * 1024;     // queued bytes joined into one write to a forwarded connection
inline constexpr size_t kMaxTunnelQueue = kMaxConnsPerSlot * (kWindowFrames + 1) + 1024;
inline constexpr size_t kTunnelRead = 256 * 1024;    // one read from the tunnel
inline constexpr size_t kTunnelReads = 8;            // tunnel reads waiting for the frame handler
inline constexpr size_t kSpareBuffers = 16;          // written or handled buffers kept for reuse, each kind
inline constexpr auto kSweepEvery = 1s;              // how often the deadlines of forwarded connections are checked
inline constexpr size_t kCreditStep = 256 * 1024;    // delivered bytes of one connection credited to the peer at once
inline constexpr uint32_t kLeastPeerWindow = 64 * 1024;        // a peer's hello below this is raised to it
inline constexpr uint32_t kMostPeerWindow = 16 * 1024 * 1024;  // and above this lowered to it
inline const std::string kPeerListenerName = "null";  // the name a listener of the peer's request goes by

// ---- Small helpers -----------------------------------------------------------

void SetSlotResult(int slot, std::string text);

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

const std::shared_ptr<P2PServiceImpl>& ClientsInstance();
P2PServiceImpl& Clients();

// The slot's switch is on and the service is not stopping.
bool SlotOn(int slot);

// Sets the result of the first mapping of that name.
void SetMappingResult(int slot, const std::string& name, const std::string& text);

std::string EndpointText(const tcp::endpoint& ep);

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

// ---- NAT class cache and outside look-ups (p2p.nat.cpp) ---------------------------

// This node's NAT class as the STUN server tells it, discovered once and
// kept until ForgetNatType (the end of a cycle: the next one asks again).
asio::awaitable<std::string> CachedNatType();
void ForgetNatType();
// This node's public IPv6 address from the echo service (3 s at most), or
// empty. Only a text that is an IPv6 address is taken.
asio::awaitable<std::string> GetNetworkIpv6();

// ---- The dial of the rendezvous server (p2p.loop.cpp) ------------------------------

// Dials `host`:`port` from a local port that `draw` picks (the port the
// punching call later leaves from). A drawn port that another socket holds,
// seen before the dial or as its failure, is drawn again at once, kPortDraws
// times at most; `*drawn` is the port of the last try. Any failure but a
// taken port ends the tries. On the caller's strand.
asio::awaitable<nv::base::Result<nv::base::DialedSocket>> DialFromDrawnPort(std::string host, uint16_t port,
                                                                           nv::base::DialOptions opt,
                                                                           std::function<uint16_t()> draw,
                                                                           uint16_t* drawn);

// ---- One cycle's run-time record ------------------------------------------------

// What the forwarded connections of one tunnel hold towards their sockets.
// A peer that speaks window frames never sends a connection more than its
// window, so a reader that stops holds up nobody else. With a peer that
// does not, a connection past its window does not stop the tunnel either:
// its further data is kept while the sum beyond the windows stays within
// kTunnelSpillBytes, so frames for other connections behind it (a control
// connection's message, say) still get through. Past that bound, or past
// kSlotDownBytes in all, the tunnel waits. Slot strand.
struct Spill {
  explicit Spill(asio::any_io_executor ex) : room(ex) {}
  size_t bytes = 0;  // beyond the windows
  size_t total = 0;  // all of it
  bool Full() const { return bytes > kTunnelSpillBytes || total > kSlotDownBytes; }
  Signal room;  // notified when either falls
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
  bool wrote = false;      // something was written to the socket
  bool read_ended = false;  // the socket's own side ended (its end of stream, or a failed read)
  // Since when the current write waits (max(): none): while the tunnel waits
  // for room, the sweep closes a connection whose write is overdue.
  Clock::time_point write_since = Clock::time_point::max();
  // The last byte moved either way; the sweep closes a connection idle both
  // ways for the handler's idle limit.
  Clock::time_point last_active = Clock::now();
  // Window accounting with a peer that speaks window frames: data bytes sent
  // to the peer, credited back by it, and delivered to the socket but not
  // yet credited to it.
  uint64_t sent = 0;
  uint64_t acked = 0;
  uint64_t to_credit = 0;
  std::deque<std::string> down;  // towards the local socket
  size_t down_bytes = 0;          // queued in `down` or being written by DownLoop; set by SetDownBytes
  size_t writing_bytes = 0;       // DownLoop's write under way (never empty)
  std::shared_ptr<Spill> spill;
  Signal down_signal;
  int inflight = 0;  // frames of this connection queued towards the tunnel
  Signal credit;
  bool close_when_written = false;  // connect side: the peer closed; DownLoop closes once `down` is written
  asio::steady_timer drain_deadline;
  // Data of the peer's that never reaches the socket (queued when the
  // connection closes, a failed write, data after the close) is credited
  // back like delivered data: the peer's side then goes on reading its own
  // socket and sees its end, instead of waiting for credit that never comes.
  std::function<void(Fwd&, size_t)> lost;
  void Close() {
    if (closed) return;
    closed = true;
    error_code ignored;
    sock->close(ignored);
    drain_deadline.cancel();
    down.clear();  // a write under way ends with the socket
    const size_t dropped = down_bytes - writing_bytes;
    SetDownBytes(writing_bytes);
    if (dropped > 0) Lost(dropped);
    down_signal.Notify();
    credit.Notify();
  }
  void Lost(size_t n) {
    if (lost) lost(*this, n);
  }
  // Keeps the tunnel's spill in step with this connection's queue.
  void SetDownBytes(size_t n) {
    const auto over = [](size_t b) { return b > kDownWindowBytes ? b - kDownWindowBytes : 0; };
    spill->bytes = spill->bytes - over(down_bytes) + over(n);
    spill->total = spill->total - down_bytes + n;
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

using msg::Bytes;

inline Bytes BytesOf(std::string_view text) {
  Bytes b;
  b.append(text);
  return b;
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

struct DownRun;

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
  // Slot strand: the listener for the peer's call over IPv6, and the place
  // the call it took holds in that listener's admission.
  std::shared_ptr<tcp::acceptor> Ipv6TunnelConn;
  nv::base::Admission::TicketPtr ipv6_ticket;
  std::shared_ptr<nv::platform::RawTcpV4Socket> syn_observer;
  uint16_t InitKeyValue = 0;
  std::map<uint16_t, std::shared_ptr<Fwd>> ListenConnPool;
  std::map<uint16_t, std::shared_ptr<Fwd>> ConnectConnPool;
  std::shared_ptr<Spill> spill = std::make_shared<Spill>(strand);
  // Slot strand: the frame handler waits while the connections hold more
  // than the spill allows; meanwhile the sweep closes a connection whose
  // write is overdue, so the wait ends within one write deadline.
  Clock::time_point room_wait_since = Clock::time_point::max();
  asio::awaitable<void> SpillRoom() {
    if (!spill->Full()) co_return;
    room_wait_since = Clock::now();
    while (spill->Full()) co_await spill->room.Wait();
    room_wait_since = Clock::time_point::max();
  }
  // Slot strand: "id:%v unexist" for data of an id this node does not know,
  // which a peer can send at will: through the process's limiter of lines
  // from strangers, under the peer's address.
  void LogUnknownId(uint16_t id) {
    const std::string from = RemoteIP.empty() ? "p2p slot " + std::to_string(slot) : RemoteIP;
    const nv::base::LogLimiter::Verdict v = nv::base::StrangerLog().Check(from);
    if (v.write) nvlog::Warn("id:{} unexist{}", id, nv::base::HeldBackText(v, from));
  }
  // A forwarded connection idle both ways this long is closed (tests set it short).
  Clock::duration idle_limit = kIdleTimeout;

  // Slot strand: the peer's hello came: it speaks window frames and grants
  // each connection peer_window bytes on their way to it.
  bool peer_windows = false;
  uint64_t peer_window = 0;
  // Slot strand: data bytes queued towards the tunnel and not yet taken by
  // the writer, all connections together, and the connections that wait
  // for that sum to fall below kSlotUpBytes.
  size_t out_bytes = 0;
  std::vector<std::weak_ptr<Fwd>> out_waiters;
  // Slot strand: `n` bytes of `f` went to its socket, or were lost on their
  // way to it; credited to a peer that speaks window frames once they add up
  // to a step.
  void Delivered(Fwd& f, size_t n) {
    f.last_active = Clock::now();
    if (!peer_windows) return;
    f.to_credit += n;
    if (f.to_credit < kCreditStep) return;
    Send(WindowFrame(f.id, f.listen_side ? kWindowOfConnectSide : kWindowOfListenSide,
                     static_cast<uint32_t>(std::exchange(f.to_credit, 0))));
  }

  // Slot strand: a forwarded connection of this tunnel, its lost data
  // credited like delivered data.
  std::shared_ptr<Fwd> NewFwd(uint16_t id, bool listen_side) {
    auto f = std::make_shared<Fwd>(strand, id, listen_side, spill);
    f->lost = [weak = weak_from_this()](Fwd& of, size_t n) {
      if (auto self = weak.lock()) self->Delivered(of, n);
    };
    return f;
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
    size_t bytes = 0;          // counted in out_bytes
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
  bool Send(Bytes frame, std::weak_ptr<Fwd> owner = {}, int frames = 1, bool pooled = false, size_t bytes = 0) {
    if (!tunnel_open) return false;
    bool wake = false;
    {
      std::lock_guard lock(out_mu);
      if (writer_done) return false;
      if (outq.size() >= kMaxTunnelQueue) {
        nvlog::Warn("tunnel queue full, frame dropped");
        return false;
      }
      outq.push_back({std::move(frame), std::move(owner), frames, pooled, bytes});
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

  // Slot strand: the tunnel connection P2PConn is up: its writer, pump,
  // frame handler and sweep start, and the window hello goes out first.
  void StartTunnel();
  nv::base::TaskGroup::StopGuard tunnel_closer;  // a stop closes the tunnel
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
  void DeliverDown(DownRun& run);
  asio::awaitable<void> DialTarget(std::shared_ptr<Fwd> f);
  // Opens Ipv6TunnelConn on the first port from kFirstIpv6Port that is
  // free (one taken is passed over at once); answers its port, 0 when none
  // could be opened. Slot strand.
  uint16_t OpenIpv6Listener();
  // Takes the one call of the peer the rendezvous server named through the
  // process's admission; every other is closed at once. Slot strand.
  asio::awaitable<void> ListenIPv6();
  asio::awaitable<void> GetRawTCPSocket();
  void StartMapping(const header::P2PMappingPort& m);
  void CloseListener(const std::string& name);
  void TearDown();
};

// The handler of the slot's current cycle, or null.
std::shared_ptr<Handler> SlotHandler(int slot);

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

}  // namespace p2p
