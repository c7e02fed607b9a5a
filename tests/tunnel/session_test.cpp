// The tunnel client against the tunnel server, both in this process, with
// real local targets and curl as the outside user.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "base/io/file_util.h"
#include "tunnel/nvc/process.h"
#include "tunnel_fixture.h"

namespace {

using namespace tunnel_test;
using Clock = std::chrono::steady_clock;

// A local target on its own thread: each connection is served by `serve`.
class Target {
 public:
  template <class F>
  explicit Target(F serve) : listener_(0) {
    thread_ = std::thread([this, serve] {
      while (!stop_) {
        RawSocket c = listener_.Accept(std::chrono::milliseconds(100));
        if (!c.ok()) continue;
        workers_.emplace_back([serve, c = std::move(c)]() mutable { serve(c); });
      }
    });
  }
  ~Target() {
    stop_ = true;
    thread_.join();
    for (auto& w : workers_) w.join();
  }
  int port() const { return listener_.port(); }

 private:
  RawListener listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
};

std::string Body() {
  std::string b(300 * 1024, '\0');
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + (i * 31 + i / 977) % 26);
  return b;
}

void ServeHttp(RawSocket& c) {
  std::string req;
  while (req.find("\r\n\r\n") == std::string::npos) {
    std::string part = c.ReadN(1);
    if (part.empty()) return;
    req += part;
  }
  static const std::string body = Body();
  c.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

// Speaks first, like an SSH server, then echoes.
void ServeBannerEcho(RawSocket& c) {
  c.Send("SSH-2.0-NorvaneTest\r\n");
  for (;;) {
    std::string line = c.ReadLine();
    if (line.empty()) return;
    c.Send("echo:" + line);
  }
}

std::string Curl(int port) {
  std::string cmd = "curl -s --max-time 15 http://127.0.0.1:" + std::to_string(port) + "/ 2>/dev/null";
  FILE* f = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

class SessionTest : public TunnelFixture {
 protected:
  void SelectRelay(int port, const std::string& token = kToken) {
    std::lock_guard lock(header::gConfigLock);
    header::TotalData.SelectServer.IP = "127.0.0.1";
    header::TotalData.SelectServer.Port = port;
    header::TotalData.SelectServer.Token = token;
  }
  client::NVClientPtr AddMapping(const std::string& name, int target, int64_t mappingPort, bool gzip = false) {
    EXPECT_TRUE(client::InitMappingAddr(name, "127.0.0.1", target, mappingPort, true).ok());
    auto rec = client::GetMappingClient(name);
    std::lock_guard lock(client::gMappingClientsLock);
    rec->BaseConf.FlagGzip = gzip;
    return rec;
  }
  static std::string Status(const client::NVClientPtr& rec) { return client::GetFailedMsg(*rec); }
  // Waits for a logged-in status and answers the effective mapping port (0 when it never came).
  static int64_t WaitLoggedIn(const client::NVClientPtr& rec) {
    if (!WaitUntil([&] { return Status(rec).rfind("success(mappingport:", 0) == 0; })) return 0;
    std::lock_guard lock(client::gMappingClientsLock);
    return rec->SecondMappingport;
  }
  static bool WaitStatus(const client::NVClientPtr& rec, const std::string& want,
                         std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return WaitUntil([&] { return Status(rec) == want; }, limit);
  }
  static void Stop(const client::NVClientPtr& rec) {
    std::lock_guard lock(client::gMappingClientsLock);
    rec->ServerStatus = false;
    if (rec->ConnServer) rec->ConnServer->Close();
  }
};

TEST_F(SessionTest, CurlThroughTheMappingWithEncryptionAndGzipOnOrOff) {
  int ctl = StartServer();
  SelectRelay(ctl);
  Target http(ServeHttp);
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip on" : "gzip off");
    int p = FreePort();
    auto rec = AddMapping(gzip ? "web-gz" : "web", http.port(), p, gzip);
    nvc::StartControlProcess(rec);
    ASSERT_TRUE(WaitStatus(rec, "success(mappingport:" + std::to_string(p) + ")")) << Status(rec);
    auto srv = server::GetMappingServer(std::to_string(p));
    ASSERT_TRUE(srv);
    EXPECT_TRUE(srv->BaseConf.FlagEncryption);
    EXPECT_EQ(srv->BaseConf.FlagGzip, gzip);
    for (int i = 0; i < 3; ++i) {
      std::string got = Curl(p);
      EXPECT_EQ(got.size(), Body().size());
      EXPECT_TRUE(got == Body());
    }
  }
}

TEST_F(SessionTest, TargetThatSpeaksFirst) {
  int ctl = StartServer();
  SelectRelay(ctl);
  Target ssh(ServeBannerEcho);
  auto rec = AddMapping("ssh", ssh.port(), 0);
  nvc::StartControlProcess(rec);
  int64_t port = WaitLoggedIn(rec);
  ASSERT_NE(port, 0) << Status(rec);
  EXPECT_EQ(Status(rec), "success(mappingport:" + std::to_string(port) + ")");
  for (int i = 0; i < 3; ++i) {
    RawSocket user = RawSocket::Connect(static_cast<int>(port));
    ASSERT_TRUE(user.ok());
    EXPECT_EQ(user.ReadLine(), "SSH-2.0-NorvaneTest\r\n");  // before the user has sent anything
    user.Send("abc\n");
    EXPECT_EQ(user.ReadLine(), "echo:abc\n");
  }
}

// A pipe on which neither side sends anything ends at its idle deadline: the
// user's connection closes, and so does the target's, on the far end.
TEST_F(SessionTest, AnIdlePipeEndsAtItsDeadline) {
  SetTiming(&msg::Timings::PipeIdleTimeout, std::chrono::milliseconds(800));
  int ctl = StartServer();
  SelectRelay(ctl);
  std::atomic<int> targetEnded{0};  // connections that carried a line (not the login's probe) and ended
  Target ssh([&](RawSocket& c) {
    c.Send("SSH-2.0-NorvaneTest\r\n");
    bool used = false;
    for (std::string line; !(line = c.ReadLine()).empty(); used = true) c.Send("echo:" + line);
    if (used) ++targetEnded;
  });
  auto rec = AddMapping("idle", ssh.port(), 0);
  nvc::StartControlProcess(rec);
  int64_t port = WaitLoggedIn(rec);
  ASSERT_NE(port, 0) << Status(rec);
  RawSocket user = RawSocket::Connect(static_cast<int>(port));
  ASSERT_TRUE(user.ok());
  EXPECT_EQ(user.ReadLine(), "SSH-2.0-NorvaneTest\r\n");
  user.Send("abc\n");
  EXPECT_EQ(user.ReadLine(), "echo:abc\n");
  auto quiet = Clock::now();
  EXPECT_TRUE(user.WaitClosed());
  EXPECT_GE(Clock::now() - quiet, nvtest::Scaled(std::chrono::milliseconds(700)));
  EXPECT_TRUE(WaitUntil([&] { return targetEnded.load() == 1; }));
}

TEST_F(SessionTest, BothDirectionsBusyAtOnceKeepEveryByteInOrder) {
  int ctl = StartServer();
  SelectRelay(ctl);
  Target echo([](RawSocket& c) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
      if (n <= 0) return;
      if (!c.Send(std::string(buf, static_cast<size_t>(n)))) return;
    }
  });
  // Several MiB each way, more than the blocks a direction keeps in flight,
  // so reading, sending and back-pressure all take turns.
  std::string data(6 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip on" : "gzip off");
    int p = FreePort();
    auto rec = AddMapping(gzip ? "echo-gz" : "echo", echo.port(), p, gzip);
    nvc::StartControlProcess(rec);
    ASSERT_TRUE(WaitStatus(rec, "success(mappingport:" + std::to_string(p) + ")")) << Status(rec);
    RawSocket user = RawSocket::Connect(p);
    ASSERT_TRUE(user.ok());
    user.SetTimeout(std::chrono::seconds(20));
    std::thread sender([&] { user.Send(data); });
    std::string back = user.ReadN(data.size());
    sender.join();
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data);
  }
}

// Short pieces (sent by the reading side itself) and long ones (handed to
// the writing side) one after another, each way, with nothing awaited in
// between: every byte arrives once and in order.
TEST_F(SessionTest, ShortAndLongPiecesKeepTheirOrder) {
  int ctl = StartServer();
  SelectRelay(ctl);
  Target echo([](RawSocket& c) {
    char buf[4096];  // small reads: the way back is cut differently
    for (;;) {
      ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
      if (n <= 0) return;
      if (!c.Send(std::string(buf, static_cast<size_t>(n)))) return;
    }
  });
  std::vector<std::string> pieces;
  const size_t sizes[] = {1, 3, 700 * 1024, 1, 17, 40 * 1024, 5, 2 << 20, 1, 9000, 2};
  size_t total = 0;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    std::string p(sizes[i], '\0');
    for (size_t j = 0; j < p.size(); ++j) p[j] = static_cast<char>(((total + j) * 2654435761u) >> 11);
    total += p.size();
    pieces.push_back(std::move(p));
  }
  std::string all;
  for (const auto& p : pieces) all += p;
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip on" : "gzip off");
    int port = FreePort();
    auto rec = AddMapping(gzip ? "mix-gz" : "mix", echo.port(), port, gzip);
    nvc::StartControlProcess(rec);
    ASSERT_TRUE(WaitStatus(rec, "success(mappingport:" + std::to_string(port) + ")")) << Status(rec);
    for (int round = 0; round < 3; ++round) {
      RawSocket user = RawSocket::Connect(port);
      ASSERT_TRUE(user.ok());
      user.SetTimeout(std::chrono::seconds(20));
      std::thread sender([&] {
        for (const auto& p : pieces) user.Send(p);
      });
      std::string back = user.ReadN(all.size());
      sender.join();
      EXPECT_EQ(back.size(), all.size());
      EXPECT_TRUE(back == all);
    }
  }
}

// A target that stops reading holds every buffer of the way back to the
// user, so each writing side waits for room on a full socket (its waits
// run where the socket lives, which may be another thread than its
// sends); once the target reads again, every byte arrives in order.
TEST_F(SessionTest, TargetThatStopsReadingHoldsThePipeAndLosesNothing) {
  int ctl = StartServer();
  SelectRelay(ctl);
  std::string data(12 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 9);
  std::atomic<size_t> sent{0};
  std::atomic<bool> hold{true};
  std::mutex mu;
  std::string got;  // guarded by mu
  Target slow([&](RawSocket& c) {
    while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    c.SetTimeout(std::chrono::seconds(20));
    std::string part = c.ReadN(data.size());
    if (part.empty()) return;  // the client's probe of the target at its login
    std::lock_guard lock(mu);
    got = std::move(part);
  });
  int p = FreePort();
  auto rec = AddMapping("slow", slow.port(), p);
  nvc::StartControlProcess(rec);
  ASSERT_TRUE(WaitStatus(rec, "success(mappingport:" + std::to_string(p) + ")")) << Status(rec);
  RawSocket user = RawSocket::Connect(p);
  ASSERT_TRUE(user.ok());
  std::thread sender([&] {
    for (size_t at = 0; at < data.size(); at += 64 * 1024) {
      if (!user.Send(data.substr(at, 64 * 1024))) return;
      sent = at + 64 * 1024;
    }
  });
  // Until the sender makes no progress for a while (every buffer full) or
  // has sent everything; on a slow machine this may end early, which only
  // leaves less to hold.
  size_t last = 0;
  for (int still = 0; still < 30 && sent < data.size();) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    size_t now = sent;
    still = now == last ? still + 1 : 0;
    last = now;
  }
  hold = false;
  sender.join();
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return !got.empty();
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

TEST_F(SessionTest, BackOffWhileTheServerIsGoneAndReturn) {
  // Waits long enough that a busy machine's delays stay well below the step
  // from one wait to the next.
  SetTiming(&msg::Timings::ReconnectFirstWait, std::chrono::milliseconds(250));
  SetTiming(&msg::Timings::ReconnectDoubleBelow, std::chrono::milliseconds(1500));
  int ctl = StartServer();
  SelectRelay(ctl);
  Target http(ServeHttp);
  int p = FreePort();
  auto rec = AddMapping("back", http.port(), p);
  nvc::StartControlProcess(rec);
  ASSERT_TRUE(WaitStatus(rec, "success(mappingport:" + std::to_string(p) + ")")) << Status(rec);

  // The relay goes away; what answers at the relay's address now accepts and
  // hangs up, so every attempt is seen and fails.
  RawListener dead(0);
  std::vector<Clock::time_point> attempts;
  std::mutex mu;
  std::atomic<bool> stop{false};
  std::thread watcher([&] {
    while (!stop) {
      RawSocket c = dead.Accept(std::chrono::milliseconds(50));
      if (!c.ok()) continue;
      std::lock_guard lock(mu);
      attempts.push_back(Clock::now());
    }
  });
  SelectRelay(dead.port());
  nvs_->Stop();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return attempts.size() >= 7;
  }, std::chrono::seconds(60)));
  EXPECT_EQ(Status(rec), "read server failed");
  {
    std::lock_guard lock(mu);
    // Waits of 250, 500, 1000, then 2000 ms every time (the doubling stops
    // once a wait reaches 1500 ms): the 2, 4, 8, ..., 64, 64 s rule at a
    // smaller scale. A wait is never shorter than its step; a late one stays
    // below what one more doubling would give.
    using std::chrono::milliseconds;
    const int want[] = {250, 500, 1000, 2000, 2000, 2000};
    for (int i = 0; i < 6; ++i) {
      auto gap = std::chrono::duration_cast<milliseconds>(attempts[i + 1] - attempts[i]);
      SCOPED_TRACE("gap " + std::to_string(i) + ": " + std::to_string(gap.count()) + " ms");
      EXPECT_GE(gap, nvtest::Scaled(milliseconds(want[i])) - milliseconds(5));
      if (i >= 3) {
        EXPECT_LT(gap, nvtest::Scaled(milliseconds(2 * want[i] - 500)));
      }
    }
    EXPECT_LT(attempts[3] - attempts[0], nvtest::Scaled(milliseconds(4000)));
  }

  // The relay comes back: the session logs in again and the mapping works.
  int ctl2 = StartServer();
  SelectRelay(ctl2);
  ASSERT_TRUE(WaitStatus(rec, "success(mappingport:" + std::to_string(p) + ")")) << Status(rec);
  const std::string back = Curl(p);
  EXPECT_TRUE(back == Body()) << back.size() << " bytes: " << back.substr(0, 200);

  // Stopped while it waits between attempts: no further attempt.
  SelectRelay(dead.port());
  nvs_->Stop();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return attempts.size() >= 10;
  }, std::chrono::seconds(60)));
  Stop(rec);
  size_t seen;
  {
    std::lock_guard lock(mu);
    seen = attempts.size();
  }
  // Watched over three of the longest waits between attempts: at most the
  // one attempt that was already under way.
  const auto until = Clock::now() + 3 * msg::GetTimings().ReconnectDoubleBelow;
  WaitUntil([&] {
    std::lock_guard lock(mu);
    return attempts.size() > seen + 1 || Clock::now() >= until;
  });
  {
    std::lock_guard lock(mu);
    EXPECT_LE(attempts.size(), seen + 1);
  }
  // The last attempt met the dead relay while writing its login or while
  // reading the answer, whichever the machine's timing gave.
  const std::string last = Status(rec);
  EXPECT_TRUE(last == "read server failed" || last == "write server failed") << last;
  stop = true;
  watcher.join();
}

TEST_F(SessionTest, StatusTexts) {
  // Heartbeats every 100 ms against a relay that gives up after 2 s of
  // silence; a user whose work connection never comes is let go soon.
  SetTiming(&msg::Timings::ServerHeartbeatTimeout, std::chrono::seconds(2));
  SetTiming(&msg::Timings::WorkConnWait, std::chrono::milliseconds(400));
  int ctl = StartServer();
  SelectRelay(ctl);
  // Nothing at the target: logged in, but the status tells; work requests fail locally.
  int nobody = FreePort();
  auto idle = AddMapping("idle", nobody, 0);
  nvc::StartControlProcess(idle);
  ASSERT_TRUE(WaitStatus(idle, "failed(port:" + std::to_string(nobody) + " is not in use)")) << Status(idle);
  int64_t port;
  {
    std::lock_guard lock(client::gMappingClientsLock);
    port = idle->SecondMappingport;
  }
  ASSERT_NE(port, 0);
  RawSocket user = RawSocket::Connect(static_cast<int>(port));
  EXPECT_TRUE(WaitStatus(idle, "connect local failed"));
  EXPECT_TRUE(user.WaitClosed());
  // Heartbeats keep the session: the same connection, logged in, watched
  // over three of the relay's heartbeat time-outs.
  conn::ConnPtr session;
  {
    std::lock_guard lock(client::gMappingClientsLock);
    session = idle->ConnServer;
  }
  ASSERT_TRUE(session);
  const auto until = Clock::now() + 3 * msg::GetTimings().ServerHeartbeatTimeout;
  auto kept = [&] {
    std::lock_guard lock(client::gMappingClientsLock);
    return idle->ConnServer == session && !session->IsClosed() && conn::PortUse(port);
  };
  WaitUntil([&] { return !kept() || Clock::now() >= until; });
  EXPECT_TRUE(kept());

  // A wrong token: the first attempt's refusal ends the session.
  SelectRelay(ctl, "wrongtok");
  auto refused = AddMapping("refused", nobody, FreePort());
  nvc::StartControlProcess(refused);
  EXPECT_TRUE(WaitStatus(refused, "connect server failed(authorization failed(refused))")) << Status(refused);

  // No relay address: nothing is tried.
  {
    std::lock_guard lock(header::gConfigLock);
    header::TotalData.SelectServer.IP = "";
  }
  auto none = AddMapping("none", nobody, 0);
  {
    std::lock_guard lock(client::gMappingClientsLock);
    none->FailedMsg = "try connect server";
  }
  nvc::StartControlProcess(none);
  EXPECT_TRUE(WaitStatus(none, "not connect"));
  // Nothing listens at the relay's address.
  SelectRelay(FreePort());
  auto gone = AddMapping("gone", nobody, 0);
  nvc::StartControlProcess(gone);
  EXPECT_TRUE(WaitUntil([&] { return Status(gone).rfind("connect server failed(dial tcp4 127.0.0.1:", 0) == 0; }))
      << Status(gone);
}

TEST_F(SessionTest, SilentRelayIsLeftAfterTheHeartbeatTimeout) {
  // A relay that grants the login and then never answers a heartbeat.
  SetTiming(&msg::Timings::ClientHeartbeatTimeout, std::chrono::milliseconds(400));
  RawListener relay(0);
  SelectRelay(relay.port());
  Target http(ServeHttp);
  auto rec = AddMapping("silent", http.port(), 4242);
  nvc::StartControlProcess(rec);
  RawSocket s = relay.Accept();
  ASSERT_TRUE(s.ok());
  msg::ChannelResquest login;
  ASSERT_TRUE(msg::Decode(s.ReadLine(), login).ok());
  EXPECT_EQ(login.Type, msg::kTypeControlLogin);
  EXPECT_EQ(login.MappingName, "silent");
  EXPECT_EQ(login.PrivConnectToken, msg::LoginDigest("silent", kToken, login.Timestamp));
  EXPECT_TRUE(login.FlagEncryption);
  EXPECT_EQ(login.ProxyType, "tcp");
  EXPECT_EQ(login.MappingPort, 4242);
  // The client's timer starts once it reads on after this answer, so the
  // time-out is measured from here.
  auto start = Clock::now();
  s.Send(msg::Encode(msg::ChannelResponse{3, 0, "", 4242}) + "\n{\"type\":3}\n");
  ASSERT_TRUE(WaitStatus(rec, "success(mappingport:4242)"));
  // Heartbeats arrive, all eight keys with zero values.
  msg::ChannelResquest hb0;
  hb0.Type = msg::kTypeHeartbeat;
  EXPECT_EQ(s.ReadLine(), msg::Encode(hb0) + "\n");
  EXPECT_TRUE(s.WaitClosed());  // no answer: the client gives up on this connection
  EXPECT_GE(Clock::now() - start, msg::GetTimings().ClientHeartbeatTimeout - std::chrono::milliseconds(10));
  // ... and logs in again at once.
  RawSocket again = relay.Accept();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(Answer(again.ReadLine()).Type, msg::kTypeControlLogin);
}

// Takes connections on its own thread and keeps them open, unread, until
// it is destroyed.
class Keeper {
 public:
  explicit Keeper(RawListener& l) : l_(l) {
    thread_ = std::thread([this] {
      while (!stop_) {
        RawSocket c = l_.Accept(std::chrono::milliseconds(100));
        if (!c.ok()) continue;
        std::lock_guard lock(mu_);
        kept_.push_back(std::move(c));
      }
    });
  }
  ~Keeper() {
    stop_ = true;
    thread_.join();
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return kept_.size();
  }
  // Closes every connection kept so far.
  void CloseAll() {
    std::lock_guard lock(mu_);
    for (RawSocket& c : kept_) c.Close();
  }

 private:
  RawListener& l_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<RawSocket> kept_;  // guarded by mu_
  std::thread thread_;
};

// A relay that asks for far more work connections than a mapping may hold:
// the client opens kMaxWorkConns of them, each with its target connection,
// follows none of the rest, and lets a target connection go with its work
// connection.
TEST_F(SessionTest, AHostileRelaysWorkRequestsAreFollowedUpToTheBound) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < 8 * client::kMaxWorkConns) GTEST_SKIP() << "this process may open only " << rl.rlim_cur << " descriptors";
  RawListener relay(0), target(0);
  SelectRelay(relay.port());
  auto rec = AddMapping("hostile", target.port(), 4545);
  nvc::StartControlProcess(rec);
  RawSocket s = relay.Accept();
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(Answer(s.ReadLine()).Type, msg::kTypeControlLogin);
  s.Send(msg::Encode(msg::ChannelResponse{3, 0, "", 4545}) + "\n");
  ASSERT_TRUE(WaitStatus(rec, "success(mappingport:4545)"));
  RawSocket probe = target.Accept();  // the client's look at the target before its login
  ASSERT_TRUE(probe.ok());
  Keeper works(relay), targets(target);
  constexpr size_t kAsked = client::kMaxWorkConns + 100;
  std::string asks;
  for (size_t i = 0; i < kAsked; ++i) asks += msg::Encode(msg::ChannelResponse{msg::kTypeNewWorkConn, 0, "", 0}) + "\n";
  ASSERT_TRUE(s.Send(asks));
  EXPECT_TRUE(WaitUntil([&] { return works.count() >= client::kMaxWorkConns && targets.count() >= client::kMaxWorkConns; }))
      << works.count() << " work connections, " << targets.count() << " target connections";
  EXPECT_EQ(works.count(), client::kMaxWorkConns);
  EXPECT_EQ(targets.count(), client::kMaxWorkConns);
  // The relay lets its work connections go: so does the client, and a new
  // request is followed again.
  works.CloseAll();
  EXPECT_TRUE(WaitUntil([&] {
    s.Send(msg::Encode(msg::ChannelResponse{msg::kTypeNewWorkConn, 0, "", 0}) + "\n");
    return works.count() > client::kMaxWorkConns;
  })) << works.count();
  Stop(rec);
}

TEST_F(SessionTest, RegistrationChecks) {
  struct Case {
    std::string name, ip;
    int64_t target, mapping;
    std::string want;
  };
  for (const Case& c : {
           Case{"", "127.0.0.1", 80, 0, "name:  invalid!"},
           Case{"a", "127.0.0.1", 0, 0, "port: 0 invalid!"},
           Case{"a", "127.0.0.1", 65536, 0, "port: 65536 invalid!"},
           Case{"a", "127.0.0.1", 80, 65536, "mappingPort: 65536 invalid!"},
           Case{"a", "127.0.0.1", 80, -1, "mappingPort: -1 invalid!"},
           Case{"a", "localhost", 80, 0, "ip: localhost invalid!"},
           Case{"m0", "127.0.0.1", 65535, 0, "add m0 success!"},
           Case{"m1", "::1", 22, 65535, "add m1 success!"},
           Case{"m0", "10.0.0.1", 80, 1, "add m0 exist!"},
       }) {
    SCOPED_TRACE(c.name + "/" + c.ip);
    EXPECT_EQ(client::InitMappingAddr(c.name, c.ip, c.target, c.mapping, false).text, c.want);
  }
  auto m0 = client::GetMappingClient("m0");
  ASSERT_TRUE(m0);
  EXPECT_EQ(m0->FailedMsg, "not connect");
  EXPECT_TRUE(m0->ServerStatus);
  EXPECT_EQ(m0->LocalPort, 65535);  // the refused duplicate changed nothing
  EXPECT_TRUE(m0->BaseConf.FlagEncryption);
  EXPECT_FALSE(m0->BaseConf.FlagGzip);
  EXPECT_EQ(m0->BaseConf.Type, "tcp");
}

TEST_F(SessionTest, LoadConfDropsRefusedEntriesAndSaves) {
  auto dir = std::filesystem::temp_directory_path() / ("tunnel_load_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string saved_path = header::gConfigPath;
  {
    std::lock_guard lock(header::gConfigLock);
    header::gConfigPath = (dir / "norvane.cfg").string();
    header::TotalData.MappingData = {
        {"bad", "tcp", "not-an-ip", 80, 0, true, ""},
        {"one", "tcp", "127.0.0.1", 80, 0, true, ""},
        {"one", "tcp", "127.0.0.1", 81, 0, false, ""},
        {"two", "tcp", "127.0.0.1", 82, 20001, false, ""},
    };
  }
  client::LoadConf();
  std::vector<std::string> names;
  {
    std::lock_guard lock(header::gConfigLock);
    for (auto& m : header::TotalData.MappingData) names.push_back(m.Name + ":" + std::to_string(m.TargetPort));
    header::gConfigPath = saved_path;
    header::TotalData.MappingData.clear();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"one:80", "two:82"}));
  EXPECT_TRUE(client::GetMappingClient("one")->StartStatus);
  EXPECT_EQ(client::GetMappingClient("two")->SecondMappingport, 20001);
  auto read = nv::base::ReadFile((dir / "norvane.cfg").string());
  std::string file = read.ok() ? *read : "";
  EXPECT_NE(file.find("\"two\""), std::string::npos);
  EXPECT_EQ(file.find("not-an-ip"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
