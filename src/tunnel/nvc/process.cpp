/*
 * Keeps a mapping's control connection to the selected relay logged in, redialling with growing
 * waits until its session ends. StartControlProcess numbers a session and spawns ControlProcess,
 * which logs in through sendtoServer and then stays in recvMsg, while a heartbeat task feeds a
 * queue that a single writer task drains. A message asking for a work connection spawns a tunnel
 * beside the loop. The mapping record is shared with other threads, so its session, status and
 * connection fields are touched under gMappingClientsLock, and a changed session number tells
 * older coroutines to finish.
 */
#include "tunnel/nvc/process.h"

#include <chrono>
#include <memory>

#include "base/io/async.h"
#include "base/io/net.h"
#include "base/io/runtime.h"
#include "core/header/config.h"
#include "core/nvlog/nvlog.h"
#include "tunnel/msg/msg.h"
#include "tunnel/msg/timing.h"

namespace nvc {

using client::NVClient;
using client::NVClientPtr;
using conn::ConnPtr;
using msg::ChannelResponse;
using msg::ChannelResquest;
using nv::base::awaitable;
using nv::base::PopStatus;
using nv::base::Result;
using nv::base::Status;
using TasksPtr = std::shared_ptr<nv::base::TaskGroup>;

namespace {

constexpr size_t kQueueSize = 1024;  // heartbeats waiting for the writer
using MsgQueue = nv::base::AsyncQueue<ChannelResquest>;

// A private copy of the selected relay, usable across suspensions without holding gConfigLock.
struct Relay {
  std::string ip;
  int64_t port = 0;
  std::string token;
};

// Called again for each dial and each tunnel, so a changed selection takes effect at the next one
// while an established control connection stays where it is.
Relay SelectedRelay() {
  std::lock_guard lock(header::gConfigLock);
  const auto& s = header::TotalData.SelectServer;
  return {s.IP, s.Port, s.Token};
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void SetConn(NVClient& rec, ConnPtr c) {
  std::lock_guard lock(client::gMappingClientsLock);
  rec.ConnServer = std::move(c);
}

// The flag alone is not enough: if session 5 is ended (number becomes 6) and a new one starts (7),
// ServerStatus is true again, but 5 no longer matches and the old coroutine still stops.
bool KeepRunning(const NVClient& rec, uint64_t session) {
  std::lock_guard lock(client::gMappingClientsLock);
  return rec.ServerStatus && rec.Session == session;
}

// True when something accepts TCP connections at the target within the probe time.
awaitable<bool> ProbeTarget(std::string host, int64_t port) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  // Accepts a dotted IPv4 address and resolves nothing, so a host name such as "localhost" counts
  // as unreachable.
  auto ip = asio::ip::make_address_v4(host, ec);
  if (ec || port < 1 || port > 65535) co_return false;
  conn::tcp::socket s(ex);
  // Closing the socket makes the pending connect complete with an error, so a timeout comes out as
  // false. The callback refers to s, so the deadline is declared after it and is destroyed first.
  nv::base::Deadline limit(ex, msg::GetTimings().TargetProbe, [&s] {
    boost::system::error_code ignored;
    s.close(ignored);
  });
  co_await s.async_connect(conn::tcp::endpoint(ip, static_cast<uint16_t>(port)),
                           asio::redirect_error(nv::base::use_awaitable, ec));
  co_return !ec;
}

// Ends a failed login attempt: `status` becomes the mapping's visible text, `error` goes back to
// the caller. `c` is null when the dial itself failed. The record's connection is dropped only if
// it is still `c`, so one stored since by another attempt survives.
Status Fail(NVClient& rec, const ConnPtr& c, std::string status, std::string error) {
  if (c) c->Close();
  {
    std::lock_guard lock(client::gMappingClientsLock);
    rec.FailedMsg = std::move(status);
    if (c && rec.ConnServer == c) rec.ConnServer.reset();
  }
  return Status::Fail(std::move(error));
}

// Queues heartbeats instead of writing them, which leaves sendMsg as the sole writer after login.
// It wakes once per interval, so a closed connection is noticed at the next wake, up to 30 s later
// with the default; a stop of the tasks ends the sleep loop as well.
awaitable<void> sendHeartbeat(TasksPtr tasks, std::string name, ConnPtr c, std::shared_ptr<MsgQueue> q) {
  nvlog::Info("start heartbeat({})", name);
  const auto interval = msg::GetTimings().ClientHeartbeatInterval;
  for (;;) {
    if (!co_await nv::base::Sleep(*tasks, interval)) break;
    if (!c || c->IsClosed()) break;
    nvlog::Debug("Send heartbeat to server");
    ChannelResquest hb;
    hb.Type = msg::kTypeHeartbeat;
    q->TryPush(hb);
  }
  nvlog::Error("heartbeat({}) exit", name);
}

// Runs until its queue is closed or a write fails. A failed write closes the connection, which is
// how recvMsg learns of it and starts to reconnect.
awaitable<void> sendMsg(NVClientPtr rec, ConnPtr c, std::shared_ptr<MsgQueue> q) {
  for (;;) {
    auto r = co_await q->Pop();
    if (r.status != PopStatus::kValue) co_return;
    std::string text = msg::Encode(*r.value);
    if (auto ec = co_await c->Write(text + "\n"); ec) {
      nvlog::Warn("Name[{}], write to server error, proxy exit", rec->BaseConf.Name);
      c->Close();
      co_return;
    }
    nvlog::Debug("{}", text);
  }
}

// Every connection gets a queue and a pair of tasks of its own. Whoever replaces the connection
// must close the returned queue, or the old writer keeps waiting on it.
std::shared_ptr<MsgQueue> StartConnectionTasks(const TasksPtr& tasks, const NVClientPtr& rec, const ConnPtr& c,
                                               const asio::any_io_executor& ex) {
  auto q = std::make_shared<MsgQueue>(kQueueSize);
  tasks->Spawn(ex, sendHeartbeat(tasks, rec->BaseConf.Name, c, q));
  tasks->Spawn(ex, sendMsg(rec, c, q));
  return q;
}

// The context under the control connection's strand, as it is; the next
// thread's for an executor of another kind.
asio::any_io_executor ThreadOf(const asio::any_io_executor& ex) {
  // target() gives null unless the executor holds exactly this strand type, hence the fallback
  // below.
  if (const auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>())
    return strand->get_inner_executor();
  return nv::base::NextIoContext().get_executor();
}

// Taking rec and tasks by value keeps both alive in this coroutine's frame until the tunnel ends.
awaitable<void> RunTunnel(TasksPtr tasks, NVClientPtr rec, std::string ip, int64_t port) {
  co_await rec->StartTunnel(std::move(ip), port, tasks);
}

awaitable<void> recvMsg(TasksPtr tasks, NVClientPtr rec, uint64_t session, ConnPtr first,
                        std::shared_ptr<MsgQueue> q) {
  const std::string name = rec->BaseConf.Name;
  auto ex = co_await asio::this_coro::executor;
  // Shared with the watchdog and the stop callback, so after a reconnect they close the current
  // connection and not the first one.
  auto cur = std::make_shared<ConnPtr>(first);
  const auto timings = msg::GetTimings();
  nv::base::Watchdog heartbeat(ex, [rec, cur, name] {
    if (*cur) (*cur)->Close();
    SetConn(*rec, nullptr);
    nvlog::Error("Name[{}], heartbeat timeout", name);
  });
  heartbeat.Arm(timings.ClientHeartbeatTimeout);
  // A stop closes the connection, which ends the pending ReadLine; the loop below then sees
  // tasks->stopped() and leaves instead of redialling.
  auto closer = tasks->OnStop([cur] {
    if (*cur) (*cur)->Close();
  });
  for (;;) {
    ConnPtr c = *cur;
    conn::Line line = co_await c->ReadLine();
    nvlog::Debug("{}", line.text);
    // A close from this side (watchdog, failed write, stop) is handled like the relay hanging up,
    // so all of them lead to the same reconnect path.
    if (line.ec == asio::error::eof || c->IsClosed()) {
      c->Close();
      {
        // A session that was stopped (and maybe followed by a new one) no
        // longer speaks for the mapping.
        std::lock_guard lock(client::gMappingClientsLock);
        if (rec->ConnServer == c) rec->ConnServer.reset();
        if (rec->Session == session) rec->FailedMsg = "not connect";
      }
      nvlog::Warn("Name[{}], nvs close this control conn!", name);
      if (!KeepRunning(*rec, session)) break;
      auto wait = timings.ReconnectFirstWait;
      ConnPtr next;
      for (;;) {
        // The first redial comes at once; waits follow failures only. Both checks run before every
        // attempt because the session may have ended during the sleep.
        if (!KeepRunning(*rec, session) || tasks->stopped()) break;
        Relay relay = SelectedRelay();
        nvlog::Info("Name[{}], reconnect to server({}:{})", name, relay.ip, relay.port);
        auto r = co_await sendtoServer(rec);
        if (r) {
          next = *r;
          break;
        }
        if (!co_await nv::base::Sleep(*tasks, wait)) break;
        // With the defaults the waits run 2, 4, 8, 16, 32, 64 s: 32 is below 60 and doubles once
        // more, 64 is not and stays.
        if (wait < timings.ReconnectDoubleBelow) wait *= 2;
      }
      // No connection here means the session ended or the tasks were stopped, since a failed login
      // alone keeps the inner loop going.
      if (!next) break;
      *cur = next;
      // Ends the old connection's writer before the new pair starts; the old heartbeat task
      // finishes by itself because its connection is closed.
      q->Close();
      q = StartConnectionTasks(tasks, rec, next, ex);
      continue;
    }
    if (line.ec) {
      nvlog::Warn("Name[{}], read from nvs error:{}", name, line.ec.message());
      continue;
    }
    ChannelResponse m;
    // A line that does not decode is skipped and the connection kept.
    if (auto st = msg::Decode(line.text, m); !st) {
      nvlog::Warn("Name[{}], parse msg from nvs error:{} : {}", name, st.text, line.text);
      continue;
    }
    // The tunnel is spawned, not awaited, so this loop goes on reading heartbeat answers while
    // user traffic flows.
    if (m.Type == msg::kTypeNewWorkConn) {
      nvlog::Debug("Name[{}], create thirdparty connect", name);
      Relay relay = SelectedRelay();
      // This thread's context as it is (not the control connection's
      // strand): one thread runs it, so the tunnel's handlers run one at a
      // time without a strand of their own, and its dials start without a
      // hand-off to another thread. Mappings spread over the threads by
      // their control connections; a busy direction of a pipe moves its
      // writes to another thread itself.
      tasks->Spawn(ThreadOf(ex), RunTunnel(tasks, rec, relay.ip, relay.port));
    } else if (m.Type == msg::kTypeHeartbeatAnswer) {
      nvlog::Debug("Name[{}], receive hearbeat", name);
      // Other messages do not extend the deadline. With the defaults, heartbeats leave at about
      // 30, 60 and 90 s, and if none is answered the connection is closed at 100 s.
      heartbeat.Arm(timings.ClientHeartbeatTimeout);
    } else {
      nvlog::Warn("Name[{}], unsupport type[{}]", name, m.Type);
    }
  }
  heartbeat.Stop();
  q->Close();
  if (*cur) (*cur)->Close();
}

// The first of the outcomes of a granted login that applies, as the status text.
void RecordLogin(NVClient& r, bool reached, const ChannelResponse& ans, const Relay& relay) {
  // An unreachable target does not fail the login; it only changes the status text. For an
  // automatic mapping (MappingPort 0), an answer with port 7001 sets SecondMappingport to 7001,
  // while a port outside 1 to 65535 leaves it as it was. A fixed mapping ignores the answered
  // port.
  const std::string& name = r.BaseConf.Name;
  std::lock_guard lock(client::gMappingClientsLock);
  bool automatic = r.BaseConf.MappingPort == 0;
  bool portOk = ans.Port >= 1 && ans.Port <= 65535;
  if (!reached) {
    // The allocated port is recorded here as well, so the work connections
    // of a target that comes up later name the right port.
    if (automatic && portOk) r.SecondMappingport = ans.Port;
    r.FailedMsg = "failed(port:" + std::to_string(r.LocalPort) + " is not in use)";
    nvlog::Warn("Name[{}]not found port({}) in use", name, r.LocalPort);
  } else if (!automatic) {
    nvlog::Debug("Name[{}]code[{}], connect to server[{}:{}] success", name, ans.Code, relay.ip, relay.port);
    r.FailedMsg = "success(mappingport:" + std::to_string(r.SecondMappingport) + ")";
  } else if (portOk) {
    r.SecondMappingport = ans.Port;
    r.FailedMsg = "success(mappingport:" + std::to_string(ans.Port) + ")";
    nvlog::Info("Name[{}]get server mappingport({}) success", name, ans.Port);
  } else {
    r.FailedMsg = "connect failed(get mappingport failed)";
    nvlog::Error("Name[{}]get server mappingport({}) failed", name, ans.Port);
  }
}

}  // namespace

// Makes one login attempt: dial, send the request, read one answer line, probe the local target.
// Each failure goes through Fail, so the caller gets either an open, accepted connection or an
// error with the status already recorded. Retrying is the caller's task.
awaitable<Result<ConnPtr>> sendtoServer(NVClientPtr rec) {
  NVClient& r = *rec;
  const std::string name = r.BaseConf.Name;
  Relay relay = SelectedRelay();
  auto dial = co_await conn::ConnectServer(relay.ip, relay.port);
  if (!dial) {
    nvlog::Error("name:{}, connect to server({}:{}) error, {}", name, relay.ip, relay.port, dial.status().text);
    co_return Fail(r, nullptr, "connect server failed", dial.status().text);
  }
  ConnPtr c = *dial;
  // Stored before the login is answered, so EndSessionLocked can hand it out for closing while the
  // answer is still awaited.
  SetConn(r, c);
  nvlog::Info("name:{}, connect to server({}:{}) success", name, relay.ip, relay.port);
  ChannelResquest req;
  req.Type = msg::kTypeControlLogin;
  req.MappingName = name;
  req.FlagEncryption = r.BaseConf.FlagEncryption;
  req.FlagGzip = r.BaseConf.FlagGzip;
  req.ProxyType = r.BaseConf.Type;
  req.MappingPort = r.BaseConf.MappingPort;
  req.Timestamp = NowSeconds();
  // The digest is computed over the very timestamp sent in the request, so the two must not be
  // taken from separate clock reads.
  req.PrivConnectToken = msg::LoginDigest(name, relay.token, req.Timestamp);
  nvlog::Info("Name[{}], login timestamp[{}]", name, req.Timestamp);
  std::string text = msg::Encode(req);
  if (auto ec = co_await c->Write(text + "\n"); ec) {
    nvlog::Error("Name[{}], write to server error, {}", name, ec.message());
    co_return Fail(r, c, "write server failed", ec.message());
  }
  nvlog::Debug("Name[{}], write[{}] to server succcess", name, text);
  conn::Line line;
  {
    // A relay server that never answers the login does not hold the session for ever.
    auto ex = co_await asio::this_coro::executor;
    // Closing the connection turns a silent relay into a read error, handled below. The block
    // confines the deadline to this one read, as the connection lives on long after it.
    nv::base::Deadline limit(ex, msg::GetTimings().FirstLineTimeout, [c] { c->Close(); });
    line = co_await c->ReadLine();
  }
  if (line.ec) {
    nvlog::Error("Name[{}], read from server error, {}", name, line.ec.message());
    co_return Fail(r, c, "read server failed", line.ec.message());
  }
  nvlog::Debug("Name[{}], read[{}]", name, line.text);
  ChannelResponse ans;
  if (auto st = msg::Decode(line.text, ans); !st) {
    nvlog::Error("Name[{}], format server response error, {}", name, st.text);
    co_return Fail(r, c, "check auth failed", st.text);
  }
  // A non-zero code is a refusal; the relay's text serves both as status and as error.
  if (ans.Code != 0) {
    nvlog::Error("Name[{}], start NV error, {}", name, ans.Msg);
    co_return Fail(r, c, "failed(" + ans.Msg + ")", ans.Msg);
  }
  bool reached = co_await ProbeTarget(r.LocalIP, r.LocalPort);
  RecordLogin(r, reached, ans, relay);
  co_return c;
}

awaitable<void> ControlProcess(TasksPtr tasks, NVClientPtr rec, uint64_t session) {
  // A destructor covers every co_return below. The number is compared so that a session ending
  // late does not clear the mark of its successor.
  struct Ended {  // the session number's running mark goes with the session
    NVClientPtr rec;
    uint64_t session;
    ~Ended() {
      std::lock_guard lock(client::gMappingClientsLock);
      if (rec->Session == session) rec->SessionRunning = false;
    }
  } ended{rec, session};
  Relay relay = SelectedRelay();
  if (relay.ip.empty()) {
    client::SetFailedMsg(*rec, "not connect");
    nvlog::Info("not set server ip, return...");
    co_return;
  }
  nvlog::Info("set control process");
  auto first = co_await sendtoServer(rec);
  // A relay that is down or refuses at the first login is tried again on the
  // reconnect waits, so the mapping does not wait for the periodic re-check.
  auto wait = msg::GetTimings().ReconnectFirstWait;
  while (!first) {
    {
      std::lock_guard lock(client::gMappingClientsLock);
      // Checked under the same lock as the write, so a replaced session cannot overwrite the
      // status of the new one.
      if (rec->Session != session) co_return;
      rec->FailedMsg = "connect server failed(" + first.status().text + ")";
    }
    nvlog::Error("Name:{}, connect to server failed, err:{}", rec->BaseConf.Name, first.status().text);
    // Checked before the sleep to leave promptly, and again after it because the session may have
    // ended during a wait of up to 64 s with the defaults.
    if (!KeepRunning(*rec, session) || !co_await nv::base::Sleep(*tasks, wait)) co_return;
    if (wait < msg::GetTimings().ReconnectDoubleBelow) wait *= 2;
    if (!KeepRunning(*rec, session)) co_return;
    relay = SelectedRelay();
    nvlog::Info("Name[{}], reconnect to server({}:{})", rec->BaseConf.Name, relay.ip, relay.port);
    first = co_await sendtoServer(rec);
  }
  if (!KeepRunning(*rec, session)) {  // stopped while the login was under way
    (*first)->Close();
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  auto q = StartConnectionTasks(tasks, rec, *first, ex);
  co_await recvMsg(tasks, rec, session, *first, q);
  nvlog::Info("client end");
  (*first)->Close();
}

// Returns true once the session is spawned, not once it is logged in; false means that no
// coroutine runs for it.
bool StartControlProcess(NVClientPtr rec) {
  TasksPtr tasks = client::RunningTasks();
  if (!tasks) {
    nvlog::Warn("Name[{}], tunnel client is not running", rec->BaseConf.Name);
    return false;
  }
  uint64_t session;
  {
    std::lock_guard lock(client::gMappingClientsLock);
    // The new number is set before the spawn, so the coroutine finds its own session current and
    // any earlier one finds itself outdated.
    session = ++rec->Session;
    rec->ServerStatus = true;
    rec->SessionRunning = true;
  }
  // A strand per session lets its receive, heartbeat and write coroutines run one at a time, while
  // sessions spread over the network threads.
  if (tasks->Spawn(asio::make_strand(nv::base::NextIoContext()), ControlProcess(tasks, rec, session))) return true;
  std::lock_guard lock(client::gMappingClientsLock);
  // The lock was released in between, so the mark is cleared only if no other call has started a
  // newer session.
  if (rec->Session == session) rec->SessionRunning = false;
  return false;
}

// The caller must hold gMappingClientsLock. The connection, or null if there was none, is returned
// open so that the caller can close it after releasing the lock; closing it is what wakes a
// pending read, as the raised number alone is noticed only at the next check.
ConnPtr EndSessionLocked(NVClient& rec) {
  rec.ServerStatus = false;
  ++rec.Session;
  rec.SessionRunning = false;
  ConnPtr c = std::move(rec.ConnServer);
  rec.ConnServer.reset();
  return c;
}

}  // namespace nvc
