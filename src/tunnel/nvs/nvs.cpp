#include "tunnel/nvs/nvs.h"

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/server.h"
#include "base/io/admission.h"
#include "base/io/async.h"
#include "base/io/net.h"
#include "base/io/runtime.h"
#include "core/header/config.h"
#include "core/nvlog/nvlog.h"
#include "tunnel/msg/timing.h"
#include "tunnel/server/server.h"

namespace nvs {

using conn::ConnPtr;
using msg::ChannelResponse;
using msg::ChannelResquest;
using nv::base::awaitable;
using nv::base::PopStatus;

namespace {

constexpr size_t kMessageQueueSize = 1024;  // answers waiting for the writer of one control connection
// A connection that has not sent its login line within this (or the
// protocol's first-line time-out, when shorter) is closed: the HTTP
// servers' head deadline, for the same kind of peer.
constexpr auto kLoginLineTimeout = std::chrono::milliseconds(10000);
// A line quoted from a peer that has not logged in, 256 bytes at most.
constexpr size_t kQuotedLine = 256;

// A warning about a peer that has not logged in, within the process's
// limiter of such lines.
template <class... Args>
void WarnStranger(const std::string& from, nvlog::Format<Args...> f, Args&&... args) {
  if (!nvlog::Enabled(nvlog::kLevelWarn)) return;
  const nv::base::LogLimiter::Verdict v = nv::base::StrangerLog().Check(from);
  if (!v.write) return;
  std::string line = fmt::format(f.fmt, std::forward<Args>(args)...);
  line += nv::base::HeldBackText(v, from);
  nvlog::Write(nvlog::kLevelWarn, f.loc, line);
}

std::string_view Quoted(std::string_view line) { return line.substr(0, kQuotedLine); }

// Control logins run one at a time from the registry look-up to the start of
// listening, so two logins never claim one port or move the cursor together.
std::mutex gLoginLock;

bool ValidPort(int64_t port) {
  std::lock_guard lock(header::gConfigLock);
  return header::gValidPorts[static_cast<size_t>(port)];
}

// The first valid port that is free, upward from the cursor, then once more
// over the whole range; 0 when there is none.
int64_t ChooseAutoPort() {
  int64_t start;
  {
    std::lock_guard lock(header::gConfigLock);
    start = header::gNextAutoPort;
  }
  if (start < 1 || start > 65535) start = 1;  // a hand-edited cursor must not index outside the table
  for (int pass = 0; pass < 2; ++pass) {
    for (int64_t p = pass == 0 ? start : 1; p <= 65535; ++p) {
      if (ValidPort(p) && !conn::PortUse(p)) return p;
    }
  }
  return 0;
}

// The two lines the server sends most, encoded once.
const std::string& Line(int64_t type) {
  static const std::string notice = msg::Encode(ChannelResponse{msg::kTypeNewWorkConn, 0, "", 0}) + '\n';
  static const std::string heartbeat = msg::Encode(ChannelResponse{msg::kTypeHeartbeatAnswer, 0, "", 0}) + '\n';
  return type == msg::kTypeNewWorkConn ? notice : heartbeat;
}

// The writer of one working control connection. A line goes out at once
// from the thread that sends it when nothing else of the connection waits
// to be written and the socket takes it whole (a request for a work
// connection leaves from the user connection's thread); otherwise it waits,
// in order, for the writer task, which writes on the connection's strand.
// At most kMessageQueueSize lines wait: a peer that reads nothing gets no
// more of them.
class ControlWriter : public server::WorkConnRequester {
 public:
  explicit ControlWriter(ConnPtr c) : c_(std::move(c)) {}

  // False once the writer has ended.
  bool Send(std::string_view line) {
    nvlog::Debug("{}", line.substr(0, line.size() - 1));
    std::lock_guard lock(mu_);
    if (closed_) return false;
    size_t sent = 0;
    if (!writing_) {
      // The writer task is not writing, so nothing waits: this thread may
      // write the socket. A failing send is left to the writer task, which
      // meets the same error and ends the connection.
      conn::error_code ec;
      sent = c_->TrySend(line, ec);
      if (sent == line.size()) return true;
    } else if (waiting_.size() >= kMessageQueueSize) {
      nvlog::Warn("message queue full, answer dropped");
      return true;
    }
    waiting_.emplace_back(line.substr(sent));
    if (!writing_) {
      writing_ = true;
      kick_.TryPush(1);
    }
    return true;
  }
  bool RequestWorkConn() override { return Send(Line(msg::kTypeNewWorkConn)); }

  // The writer task: writes what waits, in order; a write error closes the mapping.
  static awaitable<void> Run(std::shared_ptr<ControlWriter> self, server::NVServerPtr srv) {
    const int64_t port = srv->BaseConf.MappingPort;
    for (;;) {
      auto r = co_await self->kick_.Pop();
      if (r.status != PopStatus::kValue) co_return;
      for (;;) {
        std::string text;
        {
          std::lock_guard lock(self->mu_);
          if (self->waiting_.empty()) {
            self->writing_ = false;
            break;
          }
          text = std::move(self->waiting_.front());
          self->waiting_.pop_front();
        }
        if (auto ec = co_await self->c_->Write(text); ec) {
          nvlog::Warn("write error(port:{})", port);
          self->Close();
          srv->Close();
          co_return;
        }
      }
    }
  }

  // Ends the writer; what still waits is dropped.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      waiting_.clear();
    }
    kick_.Close();
  }

 private:
  const ConnPtr c_;
  std::mutex mu_;
  bool closed_ = false;              // guarded by mu_
  bool writing_ = false;             // guarded by mu_: the writer task owns the socket's writes
  std::deque<std::string> waiting_;  // guarded by mu_
  nv::base::AsyncQueue<int> kick_{1};  // wakes the writer task
};
using WriterPtr = std::shared_ptr<ControlWriter>;

awaitable<void> recvMsg(server::NVServerPtr srv, ConnPtr c, WriterPtr out) {
  int64_t port = srv->BaseConf.MappingPort;
  auto ex = co_await asio::this_coro::executor;
  nv::base::Watchdog heartbeat(ex, [srv, port] {
    nvlog::Error("client heartbeat timeout(port:{})", port);
    srv->Close();
  });
  const auto timeout = msg::GetTimings().ServerHeartbeatTimeout;
  heartbeat.Arm(timeout);
  for (;;) {
    conn::Line line = co_await c->ReadLine();
    nvlog::Debug("{}", line.text);
    if (line.ec == asio::error::eof) {
      nvlog::Warn("client is exit(port:{})", port);
      co_return;
    }
    if (line.ec) {
      if (c->IsClosed()) {
        nvlog::Warn("client is closed(port:{})", port);
        co_return;
      }
      nvlog::Warn("read error(port:{}): {}", port, line.ec.message());
      continue;
    }
    ChannelResquest req;
    if (auto st = msg::Decode(line.text, req); !st) {
      nvlog::Warn("parse msg error(port:{}): {} : {}", port, st.text, line.text);
      continue;
    }
    if (req.Type == msg::kTypeHeartbeat) {
      nvlog::Debug("get heartbeat(port:{})", port);
      heartbeat.Arm(timeout);
      out->Send(Line(msg::kTypeHeartbeatAnswer));
    } else {
      nvlog::Warn("unsupport type(port:{}, type:{})", port, req.Type);
    }
  }
}

// Sends the requests that were queued while the connection had no writer
// (before its writer started); later ones go to the writer straight away.
awaitable<void> noticeClientThirdpartyConn(server::NVServerPtr srv, WriterPtr out) {
  int64_t port = srv->BaseConf.MappingPort;
  for (;;) {
    if (co_await srv->WaitThirdpartyConn()) {
      nvlog::Debug("thirdparty connect closed(port:{})", port);
      co_return;
    }
    if (!out->RequestWorkConn()) continue;  // the control connection ended: the request is dropped
    nvlog::Debug("notice client to add thirdparty connect(port:{})", port);
  }
}

using TasksPtr = std::shared_ptr<nv::base::TaskGroup>;

// `from`: the peer's address, for the log.
awaitable<void> processThirdparty(TasksPtr tasks, ConnPtr c, nv::base::Admission::TicketPtr ticket,
                                  std::string from) {
  auto closer = tasks->OnStop([c] { c->Close(); });
  auto ex = co_await asio::this_coro::executor;
  conn::Line line;
  // A client sends its login with the connect: most often it is there
  // already, and is taken without a wait, a deadline or a handler.
  if (!c->TryReadLine(line)) {
    // A connection that never sends its first line is not held for long,
    // and gives way to new ones meanwhile.
    ticket->Waiting([c] { c->Close(); });
    const auto due = std::min<msg::Duration>(msg::GetTimings().FirstLineTimeout, kLoginLineTimeout);
    nv::base::Deadline first(ex, due, [c] { c->Close(); });
    line = co_await c->ReadLine();
    ticket->Busy();
  }
  if (line.ec) {
    WarnStranger(from, "Read error, {}", line.ec.message());
    c->Close();
    co_return;
  }
  nvlog::Debug("Get msg from nvc: {}", Quoted(line.text));
  ChannelResquest req;
  if (auto st = msg::Decode(line.text, req); !st) {
    WarnStranger(from, "Parse msg from nvc error: {} : {}", st.text, Quoted(line.text));
    c->Close();
    co_return;
  }
  std::shared_ptr<nv::base::Admission::Ticket> held(std::move(ticket));
  AuthResult auth = authProcess(req, c, ex, tasks, held);
  // A login that passed no longer counts towards its address's bound: a
  // client's work connections all come from one address.
  if (auth.code == 0) held->LoggedIn();
  std::string portText = std::to_string(req.MappingPort);
  server::NVServerPtr srv = server::GetMappingServer(portText);
  if (auth.code == 0 && !srv) {
    nvlog::Warn("port:{} is not exist", req.MappingPort);
    auth.code = 1;
  }
  if (req.Type == msg::kTypeWorkLogin) {
    nvlog::Error("+++++++++++++++++cliReq.Type:{}++++++++++++++++++++++", req.Type);
    // A pooled work connection now belongs to its mapping; a paired one
    // runs its pipe in this task; anything else ends here.
    if (auth.code != 0) c->Close();
    if (auth.pipe) co_await std::move(*auth.pipe);
    co_return;
  }
  nvlog::Info("+++++++++++++++++cliReq.Type:{}++++++++++++++++++++++", req.Type);
  std::string answer = msg::Encode(ChannelResponse{msg::kTypeLoginAnswer, auth.code, auth.text, req.MappingPort});
  answer += '\n';
  if (auto ec = co_await c->Write(answer); ec) {
    nvlog::Warn("send client exit({})", req.MappingPort);
    co_await nv::base::SleepFor(msg::GetTimings().AnswerFailPause);
  } else if (auth.code == 0) {
    auto out = std::make_shared<ControlWriter>(c);
    tasks->Spawn(ex, ControlWriter::Run(out, srv));
    srv->SetRequester(out);
    tasks->Spawn(ex, noticeClientThirdpartyConn(srv, out));
    co_await recvMsg(srv, c, out);
    out->Close();
    nvlog::Info("exiting(port:{})", srv->BaseConf.MappingPort);
  } else {
    nvlog::Error("++++++++++++++++ret:{}+++++++++++++++++++++++", auth.code);
  }
  nvlog::Error("+++++++++++++++++++++++++++++++++++++++");
  c->Close();
  // A refused login with a valid digest displaces a stale mapping of its port.
  if (auth.digestValid && srv) srv->Close();
}

awaitable<void> AcceptLoop(TasksPtr tasks, conn::ListenerPtr l, std::shared_ptr<nv::base::Admission> admission) {
  auto closer = tasks->OnStop([l] { l->Close(); });
  for (;;) {
    auto r = co_await l->Accept();
    if (!r) co_return;
    ConnPtr c = *r;
    auto ticket = conn::Admit(*admission, *c);
    if (!ticket) continue;
    conn::error_code ec;
    const auto peer = c->Peer(ec);
    if (nvlog::Enabled(nvlog::kLevelDebug)) nvlog::Debug("thirdparty connection, {}", c->GetRemoteAddr());
    auto served = processThirdparty(tasks, c, std::move(ticket), peer.address().to_string());
    if (!tasks->Spawn(c->socket().get_executor(), std::move(served))) c->Close();
  }
}

std::shared_ptr<NvsService> Registered() {
  return std::dynamic_pointer_cast<NvsService>(nvInit::FindService("nvs"));
}

}  // namespace

AuthResult authProcess(ChannelResquest& req, const ConnPtr& c, const asio::any_io_executor& ex,
                       const TasksPtr& tasks, std::shared_ptr<nv::base::Admission::Ticket> ticket) {
  std::unique_lock<std::mutex> serial;
  if (req.Type == msg::kTypeControlLogin) serial = std::unique_lock(gLoginLock);
  if (nvlog::Enabled(nvlog::kLevelDebug))
    nvlog::Debug("authProcessRequest l[{}] r[{}])", c->GetLocalAddr(), c->GetRemoteAddr());
  AuthResult out;
  std::string token;
  {
    std::lock_guard lock(header::gConfigLock);
    token = header::TotalData.LocalServer.Token;
  }
  // Known for every decoded login, also where the answer is decided before the check.
  out.digestValid = msg::LoginDigest(req.MappingName, token, req.Timestamp) == req.PrivConnectToken;
  auto refuse = [&out, &c](int64_t code, std::string text) {
    out.code = code;
    out.text = std::move(text);
    if (out.digestValid) {
      nvlog::Warn("{}", out.text);
    } else {
      // A peer without the token: its lines are limited like any stranger's.
      const std::string& remote = c->GetRemoteAddr();
      WarnStranger(remote.substr(0, remote.rfind(':')), "{}", Quoted(out.text));
    }
    return out;
  };
  std::string portText = std::to_string(req.MappingPort);
  std::string success;
  server::NVServerPtr srv = server::GetMappingServer(portText);
  if (srv) {
    success = "mappingport:" + portText + " is exist";
    if (srv->Status() == server::kStatusWorking && req.Type == msg::kTypeControlLogin) {
      return refuse(2, "mappingport:" + portText + " already in use");
    }
  }
  if (!out.digestValid) return refuse(2, "authorization failed(" + req.MappingName + ")");
  if (req.Type != msg::kTypeControlLogin && req.Type != msg::kTypeWorkLogin) {
    return refuse(2, "Unsupport login message type [" + std::to_string(req.Type) + "]");
  }
  if (req.Type == msg::kTypeWorkLogin) {
    nvlog::Debug("---------------------------MappingName[{}], FirstConnect", req.MappingName);
    if (!srv || srv->Status() != server::kStatusWorking) {
      nvlog::Warn("MappingName [{}], is not working when it gets one new work connnection", req.MappingName);
      out.code = 2;
      out.text = success;
      return out;
    }
    if (auto pipe = srv->RegisterFirstConnect({c, std::move(ticket)}))
      out.pipe = std::make_shared<nv::base::awaitable<void>>(std::move(*pipe));
    out.text = success;
    return out;
  }
  if (conn::PortUse(req.MappingPort)) return refuse(3, "mappingport:" + portText + " already in use");
  if (req.MappingPort < 0 || req.MappingPort > 65535) return refuse(4, "mappingport:" + portText + " invalid");
  if (req.MappingPort != 0 && !ValidPort(req.MappingPort)) {
    return refuse(4, "mappingport:" + portText + " not in valid range");
  }
  if (req.MappingPort == 0) {
    int64_t chosen = ChooseAutoPort();
    if (chosen == 0) {
      out.code = 4;
      out.text = "not found mappingport(" + portText + ")";
      nvlog::Error("{}", out.text);
      return out;
    }
    {
      std::lock_guard lock(header::gConfigLock);
      header::gNextAutoPort = chosen;  // the cursor stays on the chosen port
    }
    req.MappingPort = chosen;
    portText = std::to_string(chosen);
  }
  server::NewMappingServer(portText, "tcp", "0.0.0.0", req.MappingPort, tasks);
  srv = server::GetMappingServer(portText);
  srv->BaseConf.FlagEncryption = req.FlagEncryption;
  srv->BaseConf.FlagGzip = req.FlagGzip;
  if (auto st = srv->StartMapService(c, req.MappingPort, ex); !st) {
    return refuse(2, "listen mapping port(" + std::to_string(req.MappingPort) + ") error: " + st.text);
  }
  nvlog::Info("start mapping({}) success", req.MappingPort);
  out.code = 0;
  out.text = success;
  return out;
}

std::string NvsService::ControlStatus() const {
  std::lock_guard lock(mu_);
  return status_;
}

int NvsService::ListeningPort() const {
  std::lock_guard lock(mu_);
  return listeners_.empty() ? 0 : listeners_.front()->port();
}

bool NvsService::Running() const {
  std::lock_guard lock(mu_);
  return !listeners_.empty();
}

base::Status NvsService::Start() {
  std::lock_guard serial(start_mu_);
  if (Running()) StopLocked();
  header::LocalServer ls;
  {
    std::lock_guard lock(header::gConfigLock);
    ls = header::TotalData.LocalServer;
  }
  if (!ls.Switch) {
    nvlog::Info("nvs({}:{}) switch is off", ls.IP, ls.Port);
    return base::Status::Ok();
  }
  // Work connections arrive here and become one side of a pipe: they have
  // the pipe's keep-alive from the listener (control connections too, which
  // their heartbeats keep busy anyway). The port has one listener per
  // network thread, as a mapping port has, and a connection is served on
  // the thread that accepted it: a work connection's login, its pairing and
  // its side of the pipe start without a hand-off to another thread. A
  // listener and what it accepts use its thread's context as it is: one
  // thread runs each context, so its handlers already run one at a time
  // and in order, and a strand would only add a second queue to every
  // completion.
  std::vector<conn::ListenerPtr> opened;
  const conn::ListenOptions options{msg::GetTimings().PipeKeepAlive, conn::Placement::kHere};
  const nv::base::Status failed =
      conn::ListenOnEveryThread(nv::base::IoContext().get_executor(), "0.0.0.0", ls.Port, options, opened);
  if (!failed.ok()) {
    for (auto& o : opened) o->AwaitClose();
    nvlog::Error("Create server listener error, {}", failed.text);
    std::lock_guard lock(mu_);
    status_ = "failed";
    return failed;
  }
  TasksPtr tasks;
  {
    std::lock_guard lock(mu_);
    // After StopListener the mappings of the earlier listener still run in
    // their group; the new listener joins it.
    if (!tasks_) tasks_ = std::make_shared<nv::base::TaskGroup>();
    tasks = tasks_;
    listeners_ = opened;
    status_ = "success";
  }
  nvlog::Info("start nvs({}:{}) success", ls.IP, ls.Port);
  const auto& d = nv::base::http::BuildDefaults();
  auto admission = nv::base::Admission::Make({d.max_connections, d.max_client_connections, d.loopback_reserve, false},
                                             "tunnel port " + std::to_string(ls.Port),
                                             [](std::string_view line) { nvlog::Warn("{}", line); });
  for (auto& l : opened) tasks->Spawn(l->executor(), AcceptLoop(tasks, l, admission));
  return base::Status::Ok();
}

void NvsService::StopListener() {
  std::vector<conn::ListenerPtr> ls;
  {
    std::lock_guard lock(mu_);
    status_ = "not connect";
    ls.swap(listeners_);
  }
  nvlog::Info("close nvs conn----------");
  if (ls.empty()) return;
  nvlog::Info("close nvs conn");
  for (auto& l : ls) l->Close();
}

void NvsService::Stop() {
  std::lock_guard serial(start_mu_);
  StopLocked();
}

void NvsService::StopLocked() {
  TasksPtr tasks;
  std::vector<conn::ListenerPtr> ls;
  {
    std::lock_guard lock(mu_);
    if (!tasks_ && listeners_.empty()) return;
    tasks = std::move(tasks_);
    ls = listeners_;
  }
  StopListener();
  auto servers = server::CloseAllMappingServers();
  if (tasks) tasks->StopAndWaitBlocking();
  // The ports are free again when Stop returns.
  for (auto& l : ls) l->AwaitClose();
  for (auto& s : servers) s->AwaitClosed();
}

std::string GetControlStatus() {
  auto s = Registered();
  return s ? s->ControlStatus() : "not connect";
}

int ListeningPort() {
  auto s = Registered();
  return s ? s->ListeningPort() : 0;
}

void StartNVSService() {
  auto s = Registered();
  if (!s) return;
  bool on;
  header::LocalServer ls;
  {
    std::lock_guard lock(header::gConfigLock);
    ls = header::TotalData.LocalServer;
    on = ls.Switch;
  }
  if (on && s->ControlStatus() == "success") {
    nvlog::Info("nvs({}:{}) switch is off", ls.IP, ls.Port);
    return;
  }
  (void)s->Start();
}

void StopNVSService() {
  if (auto s = Registered()) s->StopListener();
}

}  // namespace nvs
