// The established tunnel of one slot's cycle: its writer and reader, the
// frame handler, the forwarded connections both ways with their windows and
// the tunnel's spill, the listeners of the mappings and of the peer's
// requests, the IPv6 listener and the SYN observer.
#include "p2p/p2p/clients.h"

#include <span>

#include <fmt/format.h>

#include "base/io/admission.h"
#include "base/io/async.h"
#include "base/io/runtime.h"
#include "core/utils/utils.h"
#include "p2p/p2p/server.h"

namespace p2p {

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

namespace {

constexpr size_t kDownChunk = 64 * 1024;  // tunnel data joined into one queued piece

// Runs `served` while `ticket` holds the connection's place in its
// listener's admission.
asio::awaitable<void> Admitted(asio::awaitable<void> served, nv::base::Admission::TicketPtr ticket) {
  (void)ticket;
  co_await std::move(served);
}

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

// A failed write towards a forwarded connection's socket, in the words of
// its side: connect data at the listen side, the first data at a target
// just dialled, or later listen data.
void LogWriteFailure(const Fwd& f, const error_code& ec) {
  if (f.listen_side) {
    nvlog::Warn("decrypt write error:{}", ec.message());
  } else if (!f.wrote) {
    nvlog::Warn("客户端写入错误");
  } else {
    nvlog::Warn("decrypt write err:{}\n", ec.message());
  }
}

}  // namespace

// Delivers a run's data: written straight to the socket, without blocking,
// while nothing of this connection is queued or being written (a receiver
// that keeps up costs no copy and no hand-over to DownLoop); what the socket
// does not take is queued for DownLoop.
void Handler::DeliverDown(DownRun& run) {
  auto f = std::move(run.fwd);
  const size_t count = std::exchange(run.count, 0);
  const size_t bytes = std::exchange(run.bytes, 0);
  if (!f || bytes == 0) return;
  if (f->closed) {
    f->Lost(bytes);
    return;
  }
  f->last_active = Clock::now();
  size_t done = 0;
  if (f->down.empty() && f->writing_bytes == 0 && (f->listen_side || f->connected)) {
    error_code ec;
    done = f->sock->write_some(std::span<const asio::const_buffer>(run.bufs.data(), count), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      LogWriteFailure(*f, ec);
      f->Close();
      f->Lost(bytes);
      return;
    }
  }
  if (done > 0) {
    f->wrote = true;
    Delivered(*f, done);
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

namespace {

// A completion condition that lets a gathered write hand all its buffers to
// the kernel in one call: asio's own conditions stop each call at 64 KiB, and
// every further call is one more trip through the strand.
struct AllAtOnce {
  size_t operator()(const error_code& ec, size_t) const { return ec ? 0 : size_t{1} << 30; }
};

// True when `part` lies within the bytes of `b`.
bool InBuffer(const Bytes& b, std::string_view part) {
  const std::string_view all = b.view();
  return std::less_equal<const char*>()(all.data(), part.data()) &&
         std::less_equal<const char*>()(part.data() + part.size(), all.data() + all.size());
}

}  // namespace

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
    // window of each connection and kSlotUpBytes in all, and this batch is
    // bounded on its own.
    std::vector<std::pair<std::weak_ptr<Fwd>, int>> credits;
    size_t taken = 0;
    for (auto& o : batch) {
      taken += o.bytes;
      if (!o.owner.expired()) credits.emplace_back(std::move(o.owner), o.frames);
    }
    if (!credits.empty() || taken > 0) {
      asio::post(strand, [self, credits = std::move(credits), taken] {
        for (auto& [owner, frames] : credits) {
          if (auto f = owner.lock()) {
            f->inflight -= frames;
            f->credit.Notify();
          }
        }
        self->out_bytes -= std::min(self->out_bytes, taken);
        if (self->out_bytes < kSlotUpBytes) {
          for (auto& w : std::exchange(self->out_waiters, {})) {
            if (auto f = w.lock()) f->credit.Notify();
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

// Slot strand: until the tunnel ends, closes the forwarded connections that
// moved nothing either way for the idle limit, and those whose write waited
// longer than the write time-out while the frame handler waits for room or
// after the socket has ended its own side (a peer that has closed and takes
// nothing will take nothing more, and the data held for it holds the far
// side's window). A reader that merely stops holds its own queue and nobody
// else's.
asio::awaitable<void> Handler::Sweep() {
  auto self = shared_from_this();
  while (tunnel_open && !tasks.stopped()) {
    co_await nv::base::SleepFor(std::min<Clock::duration>(kSweepEvery, idle_limit / 4));
    const auto now = Clock::now();
    const bool stalled = room_wait_since != Clock::time_point::max();
    for (auto* pool : {&ListenConnPool, &ConnectConnPool}) {
      for (auto& [id, f] : *pool) {
        const bool overdue = f->write_since != Clock::time_point::max() && now - f->write_since > kWriteTimeout;
        if (now - f->last_active > idle_limit || (overdue && (stalled || f->read_ended))) {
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
        case kWindow: {
          if (f->side == kWindowHello) {
            peer_windows = true;
            peer_window = std::clamp(f->bytes, kLeastPeerWindow, kMostPeerWindow);
            break;
          }
          auto& pool = f->side == kWindowOfListenSide ? ListenConnPool : ConnectConnPool;
          auto it = pool.find(f->id);
          if (it == pool.end() || f->side > kWindowOfConnectSide) break;
          Fwd& w = *it->second;
          w.acked = std::min(w.sent, w.acked + f->bytes);
          w.credit.Notify();
          break;
        }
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
            LogUnknownId(f->id);
            break;
          }
          if (f->data.empty()) break;
          run.Add(it->second, f->data);  // a closed connection's data is credited back as lost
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
            fwd = NewFwd(f->id, false);
            fwd->ip = f->ip;
            fwd->port = f->port;
            ConnectConnPool[f->id] = fwd;
            opened.push_back(fwd);
            tasks.Spawn(strand, DialTarget(fwd));
          }
          if (f->data.empty()) break;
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
    size_t frames = kUpFrames;
    if (peer_windows) {
      // The peer's window: no more than that ahead of its credits.
      const uint64_t ahead = f->sent - f->acked;
      frames = std::min<uint64_t>(kUpFrames, ahead >= peer_window ? 0 : (peer_window - ahead) / kMaxChunk);
    }
    if (frames == 0 || f->inflight + static_cast<int>(kUpFrames) > kWindowFrames) {
      co_await f->credit.Wait();
      continue;
    }
    if (out_bytes >= kSlotUpBytes) {
      out_waiters.push_back(f);
      co_await f->credit.Wait();
      continue;
    }
    auto [buf, base] = up_buffers.Take();
    for (size_t i = 0; i < frames; ++i) slots[i] = asio::buffer(base + i * stride + head, kMaxChunk);
    error_code ec;
    size_t n = co_await f->sock->async_read_some(std::span(slots.data(), frames),
                                                 asio::redirect_error(nv::base::use_awaitable, ec));
    if (ec) {
      nvlog::Warn("encrypt read err:{}", ec.message());
      f->read_ended = true;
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
    f->last_active = Clock::now();
    const size_t bytes = buf.size();
    if (Send(std::move(buf), f, count, true, bytes)) {
      f->inflight += count;
      f->sent += n;
      out_bytes += bytes;
    }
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
    if (!ec) {
      f->wrote = true;
      Delivered(*f, bytes);
    } else {
      LogWriteFailure(*f, ec);
      f->Close();
      f->Lost(bytes);
    }
  }
  f->down.clear();
  f->SetDownBytes(0);
}

asio::awaitable<void> Handler::ProcessListenData(std::shared_ptr<Fwd> f) {
  // The far side dials the target on the first listen data frame of an id:
  // an empty one goes out at once, so a target that speaks first (a mail or
  // database server, a log tail) is reached before the client sends anything.
  if (tunnel_open) Send(ListenDataFrame(f->id, f->ip, f->port, {}));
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
  // The users of the port are admitted as those of every listener; a
  // forwarded connection is served from its start, never closed for room.
  auto admission = ListenerAdmission("p2p port " + std::to_string(listen_port));
  auto take = [&](tcp::socket s) {
    auto ticket = admission->TakeSocket(s);
    if (!ticket) return true;
    if (ListenConnPool.size() >= kMaxConnsPerSlot) {
      nvlog::Warn("too many forwarded connections on {}, connection closed", name);
      return true;
    }
    // Ids wrap from 65535 to 0 and skip those still in use.
    while (ListenConnPool.count(InitKeyValue)) ++InitKeyValue;
    const uint16_t id = InitKeyValue++;
    error_code lec;
    nvlog::Debug("{} new connect:{}", id, EndpointText(s.local_endpoint(lec)));
    auto f = NewFwd(id, true);
    *f->sock = std::move(s);
    f->sock->set_option(tcp::no_delay(true), lec);
    f->sock->non_blocking(true, lec);  // tunnel data is written straight to it without blocking
    f->ip = ip;
    f->port = port;
    ListenConnPool[id] = f;
    auto served = Admitted(ProcessListenData(f), std::move(ticket));
    tasks.Spawn(strand, std::move(served));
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

uint16_t Handler::OpenIpv6Listener() {
  error_code ec;
  for (uint32_t port = kFirstIpv6Port; port < 65535; ++port) {
    auto acceptor = std::make_shared<tcp::acceptor>(strand);
    acceptor->open(tcp::v6(), ec);
    if (!ec) acceptor->set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor->bind(tcp::endpoint(tcp::v6(), static_cast<uint16_t>(port)), ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      Ipv6TunnelConn = std::move(acceptor);
      return static_cast<uint16_t>(port);
    }
    if (ec != asio::error::address_in_use) break;
  }
  nvlog::Error("Listen tcp server failed,err:{}", ec.message());
  return 0;
}

asio::awaitable<void> Handler::ListenIPv6() {
  auto acceptor = Ipv6TunnelConn;
  if (!acceptor) co_return;
  error_code ec;
  const uint16_t port = acceptor->local_endpoint(ec).port();
  nv::base::AcceptOptions accept;
  accept.executor = [this] { return asio::any_io_executor(strand); };
  // Admitted as every listener of the process, so that callers other than
  // the peer cost no more than they do anywhere else.
  auto admission = ListenerAdmission("p2p ipv6 port " + std::to_string(port));
  auto take = [this, &admission](tcp::socket s) {
    auto ticket = admission->TakeSocket(s);
    if (!ticket) return true;
    // Only the peer the rendezvous server named may become the tunnel.
    error_code rec;
    auto remote = s.remote_endpoint(rec);
    auto peer = RemoteAddr;
    while (!peer.empty() && peer[0] == '[') peer.erase(0, 1);
    peer = peer.substr(0, peer.find(']'));
    error_code pec;
    const auto named = asio::ip::make_address(peer, pec);
    if (rec || pec || remote.address() != named || TunnelStatus) {
      const std::string from = rec ? std::string("?") : nv::base::ClientKeyText(remote.address());
      const nv::base::LogLimiter::Verdict v = nv::base::StrangerLog().Check(from);
      if (v.write)
        nvlog::Warn("ipv6 call from {} refused{}", rec ? from : EndpointText(remote), nv::base::HeldBackText(v, from));
      return true;  // closed here, its place given back
    }
    P2PConn = std::make_shared<tcp::socket>(std::move(s));
    ipv6_ticket = std::move(ticket);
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
  ForgetNatType();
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
  ipv6_ticket.reset();
  if (syn_observer) syn_observer->Close();
  CloseTunnel();
  if (ServerConn) ServerConn->close(ignored);
}

}  // namespace p2p
