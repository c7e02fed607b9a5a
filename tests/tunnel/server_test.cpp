// The tunnel server at the byte level: a raw socket plays the tunnel client.
#include <gtest/gtest.h>

#include "tunnel/msg/pipe.h"
#include "tunnel_fixture.h"

namespace {

using namespace tunnel_test;

class ServerTest : public TunnelFixture {};

std::string Frame(const std::string& s) { return msg::pkgMsg(s); }

TEST_F(ServerTest, LoginAnswerTable) {
  int ctl = StartServer();
  int p = FreePort();
  msg::ChannelResponse a;

  // Row 12: granted; the port now listens on all addresses.
  RawSocket first = ControlLogin(ctl, "web", p, &a);
  EXPECT_EQ(a.Type, msg::kTypeLoginAnswer);
  EXPECT_EQ(a.Code, 0);
  EXPECT_EQ(a.Msg, "");
  EXPECT_EQ(a.Port, p);
  EXPECT_TRUE(conn::PortUse(p));

  // Row 1 with a wrong digest: refused, and the working mapping stays.
  RawSocket intruder = ControlLogin(ctl, "web", p, &a, "wrong");
  EXPECT_EQ(a.Code, 2);
  EXPECT_EQ(a.Msg, "mappingport:" + std::to_string(p) + " already in use");
  EXPECT_TRUE(intruder.WaitClosed());
  EXPECT_EQ(server::GetMappingServer(std::to_string(p))->Status(), server::kStatusWorking);

  // Row 1 with a valid digest: refused, and the stale mapping is displaced.
  RawSocket again = ControlLogin(ctl, "web", p, &a);
  EXPECT_EQ(a.Code, 2);
  EXPECT_EQ(a.Msg, "mappingport:" + std::to_string(p) + " already in use");
  EXPECT_TRUE(again.WaitClosed());
  EXPECT_TRUE(first.WaitClosed());
  EXPECT_TRUE(WaitUntil([&] { return !conn::PortUse(p); }));
  // ... so that the next login is granted, telling that an entry existed.
  RawSocket third = ControlLogin(ctl, "web", p, &a);
  EXPECT_EQ(a.Code, 0);
  EXPECT_EQ(a.Msg, "mappingport:" + std::to_string(p) + " is exist");

  RawListener other(0);  // a port another program holds
  ASSERT_TRUE(other.ok());
  int q = FreePort();
  {
    std::lock_guard lock(header::gConfigLock);
    header::gValidPorts[static_cast<size_t>(q)] = false;
  }
  struct Case {
    std::string line;
    int64_t code;
    std::string msg;
    int64_t port;
  };
  // The digest with its hex letters in upper case is a different text.
  msg::ChannelResquest up;
  up.MappingName = "web";
  up.Timestamp = Now();
  up.MappingPort = q;
  up.PrivConnectToken = msg::LoginDigest("web", kToken, up.Timestamp);
  for (char& ch : up.PrivConnectToken) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string upper = msg::Encode(up) + "\n";
  msg::ChannelResquest odd;
  odd.Type = 7;
  odd.MappingName = "web";
  odd.Timestamp = Now();
  odd.PrivConnectToken = msg::LoginDigest("web", kToken, odd.Timestamp);
  for (const Case& c : {
           Case{LoginLine(msg::kTypeControlLogin, "web", q, "nottoken"), 2, "authorization failed(web)", q},
           Case{upper, 2, "authorization failed(web)", q},
           Case{msg::Encode(odd) + "\n", 2, "Unsupport login message type [7]", 0},
           Case{LoginLine(msg::kTypeControlLogin, "web", other.port()), 3,
                "mappingport:" + std::to_string(other.port()) + " already in use", other.port()},
           Case{LoginLine(msg::kTypeControlLogin, "web", 70000), 4, "mappingport:70000 invalid", 70000},
           Case{LoginLine(msg::kTypeControlLogin, "web", -1), 4, "mappingport:-1 invalid", -1},
           Case{LoginLine(msg::kTypeControlLogin, "web", q), 4,
                "mappingport:" + std::to_string(q) + " not in valid range", q},
       }) {
    SCOPED_TRACE(c.line);
    RawSocket s = RawSocket::Connect(ctl);
    s.Send(c.line);
    msg::ChannelResponse r = Answer(s.ReadLine());
    EXPECT_EQ(r.Type, msg::kTypeLoginAnswer);
    EXPECT_EQ(r.Code, c.code);
    EXPECT_EQ(r.Msg, c.msg);
    EXPECT_EQ(r.Port, c.port);
    EXPECT_TRUE(s.WaitClosed());  // a refused login is closed after its answer
  }

  // Row 9: no valid free port for an automatic choice.
  {
    std::lock_guard lock(header::gConfigLock);
    header::gValidPorts.reset();
  }
  RawSocket none = ControlLogin(ctl, "auto", 0, &a);
  EXPECT_EQ(a.Code, 4);
  EXPECT_EQ(a.Msg, "not found mappingport(0)");
  EXPECT_EQ(a.Port, 0);

  // Rows 4 and 5 (work logins) get no answer: row 4 is closed at once.
  RawSocket work = RawSocket::Connect(ctl);
  work.Send(LoginLine(msg::kTypeWorkLogin, "web", FreePort()));
  EXPECT_EQ(work.ReadAll(), "");
  // Lines that are not a login end the connection without an answer.
  for (std::string bad : {std::string("{\"type\":\"0\"}\n"), std::string("garbage\n")}) {
    RawSocket s = RawSocket::Connect(ctl);
    s.Send(bad);
    EXPECT_EQ(s.ReadAll(), "");
  }
}

TEST_F(ServerTest, ListenFailureAndAnEntryLostBeforeTheAnswer) {
  int ctl = StartServer();
  int p = FreePort();
  msg::ChannelResponse a;
  // Row 10: the port looked free but listening fails; the new entry stays
  // registered and is closed with the refused login. For an automatic
  // choice the answer names the chosen port.
  server::SetListenHookForTest([](int64_t) { return nv::base::Status::Fail("bind: address already in use"); });
  for (int64_t asked : {static_cast<int64_t>(p), int64_t{0}}) {
    SCOPED_TRACE(asked);
    RawSocket s = ControlLogin(ctl, "web", asked, &a);
    EXPECT_EQ(a.Type, msg::kTypeLoginAnswer);
    EXPECT_EQ(a.Code, 2);
    if (asked != 0) {
      EXPECT_EQ(a.Port, p);
    } else {
      EXPECT_GT(a.Port, 0);
    }
    EXPECT_EQ(a.Msg, "listen mapping port(" + std::to_string(a.Port) + ") error: bind: address already in use");
    EXPECT_TRUE(s.WaitClosed());
    auto srv = server::GetMappingServer(std::to_string(a.Port));
    ASSERT_NE(srv, nullptr);
    EXPECT_TRUE(WaitUntil([&] { return srv->Status() == server::kStatusClosed; }));
    EXPECT_FALSE(conn::PortUse(a.Port));
  }

  // Row 11: the login passed but its entry is gone when the answer is
  // formed: code 1, with the text of row 12 ("is exist" here, since the
  // closed entry of row 10 was registered under the port).
  server::SetListenHookForTest([](int64_t port) {
    server::ForgetMappingServer(std::to_string(port));
    return nv::base::Status::Ok();
  });
  RawSocket lost = ControlLogin(ctl, "web", p, &a);
  EXPECT_EQ(a.Code, 1);
  EXPECT_EQ(a.Msg, "mappingport:" + std::to_string(p) + " is exist");
  EXPECT_EQ(a.Port, p);
  EXPECT_TRUE(lost.WaitClosed());
  int q = FreePort();
  RawSocket fresh = ControlLogin(ctl, "web", q, &a);
  EXPECT_EQ(a.Code, 1);
  EXPECT_EQ(a.Msg, "");
  EXPECT_EQ(a.Port, q);
  EXPECT_TRUE(fresh.WaitClosed());
}

TEST_F(ServerTest, FirstLineHasATimeout) {
  SetTiming(&msg::Timings::FirstLineTimeout, std::chrono::milliseconds(400));
  int ctl = StartServer();
  RawSocket silent = RawSocket::Connect(ctl);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.WaitClosed());
  EXPECT_GE(std::chrono::steady_clock::now() - start, msg::GetTimings().FirstLineTimeout - std::chrono::milliseconds(50));
}

TEST_F(ServerTest, HeartbeatsKeepTheMappingAndTheirLackEndsIt) {
  SetTiming(&msg::Timings::ServerHeartbeatTimeout, std::chrono::milliseconds(400));
  int ctl = StartServer();
  int p = FreePort();
  msg::ChannelResponse a;
  RawSocket c = ControlLogin(ctl, "hb", p, &a);
  ASSERT_EQ(a.Code, 0);
  msg::ChannelResquest hb;
  hb.Type = msg::kTypeHeartbeat;
  // The server can read a heartbeat only after it was sent, so the time-out
  // runs from a moment after `last_sent`, however slow this machine is.
  auto last_sent = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; ++i) {  // twice the time-out of heartbeats, a quarter of it apart
    last_sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.Send(msg::Encode(hb) + "\n"));
    EXPECT_EQ(c.ReadLine(), "{\"type\":5,\"code\":0,\"msg\":\"\",\"port\":0}\n");
    std::this_thread::sleep_for(msg::GetTimings().ServerHeartbeatTimeout / 4);
  }
  // Unknown types and undecodable lines are skipped.
  c.Send("{\"type\":9}\nnonsense\n");
  EXPECT_TRUE(conn::PortUse(p));
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_GE(std::chrono::steady_clock::now() - last_sent, msg::GetTimings().ServerHeartbeatTimeout);
  EXPECT_TRUE(WaitUntil([&] { return !conn::PortUse(p); }));
  EXPECT_EQ(server::GetMappingServer(std::to_string(p))->Status(), server::kStatusClosed);
}

TEST_F(ServerTest, PairsUsersWithWorkConnections) {
  int ctl = StartServer();
  int p = FreePort();
  msg::ChannelResponse a;
  RawSocket c = ControlLogin(ctl, "pair", p, &a);
  ASSERT_EQ(a.Code, 0);

  // Two users at once: two requests, two work connections, each its own.
  RawSocket u1 = RawSocket::Connect(p), u2 = RawSocket::Connect(p);
  ASSERT_TRUE(u1.ok() && u2.ok());
  EXPECT_EQ(c.ReadLine(), "{\"type\":2,\"code\":0,\"msg\":\"\",\"port\":0}\n");
  EXPECT_EQ(Answer(c.ReadLine()).Type, msg::kTypeNewWorkConn);
  RawSocket w1 = RawSocket::Connect(ctl), w2 = RawSocket::Connect(ctl);
  // The first pipe frame travels in the same segment as the login.
  w1.Send(LoginLine(msg::kTypeWorkLogin, "pair", p) + Frame("one"));
  w2.Send(LoginLine(msg::kTypeWorkLogin, "pair", p) + Frame("two"));
  std::string g1 = u1.ReadN(3), g2 = u2.ReadN(3);
  EXPECT_TRUE((g1 == "one" && g2 == "two") || (g1 == "two" && g2 == "one")) << g1 << "/" << g2;
  RawSocket& for_u1 = g1 == "one" ? w1 : w2;
  // No answer line on the work connection: the first bytes are frames.
  u1.Send("hello");
  EXPECT_EQ(for_u1.ReadN(9), Frame("hello"));
  // Closing the user ends its work connection.
  u1.Close();
  EXPECT_TRUE(for_u1.WaitClosed());

  // A work connection that arrives first waits in the pool and serves the
  // next user without a request.
  RawSocket spare = RawSocket::Connect(ctl);
  spare.Send(LoginLine(msg::kTypeWorkLogin, "pair", p));
  auto pair = server::GetMappingServer(std::to_string(p));
  ASSERT_TRUE(WaitUntil([&] { return pair->PooledWorkConns() == 1; }));
  RawSocket u3 = RawSocket::Connect(p);
  u3.Send("ping");
  EXPECT_EQ(spare.ReadN(8), Frame("ping"));
  c.SetTimeout(std::chrono::milliseconds(200));
  EXPECT_EQ(c.ReadLine(), "");  // no type 2 was sent
  c.SetTimeout(std::chrono::seconds(30));

  // A pooled connection whose client has gone is not handed out: the next
  // user asks afresh, and one the client never answers is closed after the wait.
  SetTiming(&msg::Timings::WorkConnWait, std::chrono::milliseconds(400));
  RawSocket gone = RawSocket::Connect(ctl);
  gone.Send(LoginLine(msg::kTypeWorkLogin, "pair", p));
  ASSERT_TRUE(WaitUntil([&] { return pair->PooledWorkConns() == 1; }));
  gone.Close();
  auto start = std::chrono::steady_clock::now();
  RawSocket u4 = RawSocket::Connect(p);
  EXPECT_EQ(Answer(c.ReadLine()).Type, msg::kTypeNewWorkConn);
  EXPECT_TRUE(u4.WaitClosed());
  EXPECT_GE(std::chrono::steady_clock::now() - start, msg::GetTimings().WorkConnWait - std::chrono::milliseconds(100));
  EXPECT_EQ(pair->PooledWorkConns(), 0u);
}

// A user waiting for its work connection holds no task: the mapping's close
// and the service's stop end it all the same, at once.
TEST_F(ServerTest, WaitingUsersEndWithTheirMapping) {
  SetTiming(&msg::Timings::WorkConnWait, std::chrono::hours(1));
  int ctl = StartServer();
  msg::ChannelResponse a;
  auto waiting = [&](const std::string& name, RawSocket& control, RawSocket& user) {
    int p = FreePort();
    control = ControlLogin(ctl, name, p, &a);
    ASSERT_EQ(a.Code, 0);
    user = RawSocket::Connect(p);
    ASSERT_TRUE(user.ok());
    ASSERT_EQ(Answer(control.ReadLine()).Type, msg::kTypeNewWorkConn);
    auto srv = server::GetMappingServer(std::to_string(p));
    ASSERT_TRUE(srv);
    ASSERT_TRUE(WaitUntil([&] { return srv->UnpairedUsers() == 1; }));
  };
  {
    SCOPED_TRACE("the control connection goes");
    RawSocket control, user;
    waiting("gone", control, user);
    if (HasFatalFailure()) return;
    auto srv = server::AllMappingServers();
    control.Close();
    EXPECT_TRUE(user.WaitClosed());
    for (auto& s : srv) EXPECT_TRUE(WaitUntil([&] { return s->UnpairedUsers() == 0; }));
  }
  {
    SCOPED_TRACE("the service stops");
    RawSocket control, user;
    waiting("stop", control, user);
    if (HasFatalFailure()) return;
    auto srv = server::AllMappingServers();
    nvs_->Stop();
    EXPECT_TRUE(user.WaitClosed());
    for (auto& s : srv) EXPECT_EQ(s->UnpairedUsers(), 0u);
  }
}

TEST_F(ServerTest, LostControlClosesThePortWhileRunningPipesGoOn) {
  int ctl = StartServer();
  int p = FreePort();
  msg::ChannelResponse a;
  RawSocket c = ControlLogin(ctl, "lost", p, &a);
  ASSERT_EQ(a.Code, 0);
  RawSocket user = RawSocket::Connect(p);
  EXPECT_EQ(Answer(c.ReadLine()).Type, msg::kTypeNewWorkConn);
  RawSocket work = RawSocket::Connect(ctl);
  work.Send(LoginLine(msg::kTypeWorkLogin, "lost", p));
  user.Send("before");
  EXPECT_EQ(work.ReadN(10), Frame("before"));
  // A pooled work connection that nobody took yet.
  RawSocket pooled = RawSocket::Connect(ctl);
  pooled.Send(LoginLine(msg::kTypeWorkLogin, "lost", p));
  auto lost = server::GetMappingServer(std::to_string(p));
  ASSERT_TRUE(WaitUntil([&] { return lost->PooledWorkConns() == 1; }));

  c.Close();
  EXPECT_TRUE(WaitUntil([&] { return !RawSocket::Connect(p).ok(); }));  // refused at the TCP level
  EXPECT_TRUE(pooled.WaitClosed());
  user.Send("after");
  EXPECT_EQ(work.ReadN(9), Frame("after"));
  work.Send(Frame("reply"));
  EXPECT_EQ(user.ReadN(5), "reply");
  // A work login for the closed mapping is refused without an answer.
  RawSocket late = RawSocket::Connect(ctl);
  late.Send(LoginLine(msg::kTypeWorkLogin, "lost", p));
  EXPECT_EQ(late.ReadAll(), "");
}

TEST_F(ServerTest, AutomaticPortSearchAndItsCursor) {
  int ctl = StartServer();
  // Three consecutive ports, the first held by another program.
  int base = 0;
  for (int tries = 0; tries < 50 && !base; ++tries) {
    int b = FreePort();
    if (b < 65000 && !conn::PortUse(b + 1) && !conn::PortUse(b + 2)) base = b;
  }
  ASSERT_NE(base, 0);
  RawListener other(base);
  ASSERT_TRUE(other.ok());
  {
    std::lock_guard lock(header::gConfigLock);
    header::gValidPorts.reset();
    for (int i = 0; i < 3; ++i) header::gValidPorts[static_cast<size_t>(base + i)] = true;
    header::gNextAutoPort = base;
  }
  msg::ChannelResponse a;
  RawSocket m1 = ControlLogin(ctl, "a1", 0, &a);
  EXPECT_EQ(a.Code, 0);
  EXPECT_EQ(a.Port, base + 1);
  {
    std::lock_guard lock(header::gConfigLock);
    EXPECT_EQ(header::gNextAutoPort, base + 1);  // left on the chosen port
  }
  RawSocket m2 = ControlLogin(ctl, "a2", 0, &a);
  EXPECT_EQ(a.Port, base + 2);
  // The chosen port is what the work connections name.
  RawSocket user = RawSocket::Connect(base + 2);
  EXPECT_EQ(Answer(m2.ReadLine()).Type, msg::kTypeNewWorkConn);
  RawSocket w = RawSocket::Connect(ctl);
  w.Send(LoginLine(msg::kTypeWorkLogin, "a2", base + 2) + Frame("x"));
  EXPECT_EQ(user.ReadN(1), "x");

  // With the cursor above every valid port, the search goes round from 1.
  m1.Close();
  EXPECT_TRUE(WaitUntil([&] { return !conn::PortUse(base + 1); }));
  {
    std::lock_guard lock(header::gConfigLock);
    header::gNextAutoPort = 65500;
  }
  RawSocket m3 = ControlLogin(ctl, "a3", 0, &a);
  EXPECT_EQ(a.Code, 0);
  EXPECT_EQ(a.Port, base + 1);
  // A cursor outside the table does not read outside it.
  {
    std::lock_guard lock(header::gConfigLock);
    header::gNextAutoPort = 999999;
  }
  RawSocket m4 = ControlLogin(ctl, "a4", 0, &a);
  EXPECT_EQ(a.Code, 4);
  EXPECT_EQ(a.Msg, "not found mappingport(0)");
}

TEST_F(ServerTest, StopKeepsRunningMappingsAndStartTwiceChangesNothing) {
  int ctl = StartServer();
  EXPECT_EQ(nvs::GetControlStatus(), "success");
  nvs::StartNVSService();  // already running: nothing
  EXPECT_EQ(nvs::ListeningPort(), ctl);
  int p = FreePort();
  msg::ChannelResponse a;
  RawSocket c = ControlLogin(ctl, "keep", p, &a);
  ASSERT_EQ(a.Code, 0);
  nvs::StopNVSService();
  EXPECT_EQ(nvs::GetControlStatus(), "not connect");
  EXPECT_TRUE(WaitUntil([&] { return !RawSocket::Connect(ctl).ok(); }));
  msg::ChannelResquest hb;
  hb.Type = msg::kTypeHeartbeat;
  c.Send(msg::Encode(hb) + "\n");
  EXPECT_EQ(Answer(c.ReadLine()).Type, msg::kTypeHeartbeatAnswer);
  EXPECT_TRUE(RawSocket::Connect(p).ok());
}

TEST_F(ServerTest, SwitchOffStartsNothing) {
  {
    std::lock_guard lock(header::gConfigLock);
    header::TotalData.LocalServer.Switch = false;
  }
  EXPECT_TRUE(nvs_->Start().ok());
  EXPECT_FALSE(nvs_->Running());
  EXPECT_EQ(nvs::GetControlStatus(), "not connect");
  EXPECT_EQ(nvs::ListeningPort(), 0);
}

TEST_F(ServerTest, LoadConfMovesATakenControlPort) {
  RawListener other(0);
  ASSERT_TRUE(other.ok());
  {
    std::lock_guard lock(header::gConfigLock);
    header::TotalData.LocalServer.Port = other.port();
  }
  testing::internal::CaptureStdout();
  server::LoadConf();
  std::string out = testing::internal::GetCapturedStdout();
  int64_t moved;
  {
    std::lock_guard lock(header::gConfigLock);
    moved = header::TotalData.LocalServer.Port;
  }
  EXPECT_GT(moved, other.port());
  EXPECT_FALSE(conn::PortUse(moved));
  EXPECT_EQ(out.find("Try server Port " + std::to_string(other.port() + 1) + "\n"), 0u) << out;
}

}  // namespace

namespace {

using namespace tunnel_test;

// Users waiting for their work connection are bounded per mapping: past the
// bound a new one is closed at once, and a pair that forms makes room.
TEST_F(ServerTest, UsersWaitingForTheirPairAreBoundedPerMapping) {
  msg::Timings t = msg::GetTimings();
  t.WorkConnWait = std::chrono::hours(1);
  t.ServerHeartbeatTimeout = std::chrono::hours(1);
  msg::SetTimings(t);
  int ctl = StartServer();
  int p = FreePort();
  msg::ChannelResponse a;
  RawSocket control = ControlLogin(ctl, "web", p, &a);
  ASSERT_EQ(a.Code, 0);
  server::NVServerPtr srv = server::GetMappingServer(std::to_string(p));
  ASSERT_TRUE(srv);
  std::vector<RawSocket> users;
  for (size_t i = 0; i < server::kMaxUnpairedUsers; ++i) users.push_back(RawSocket::Connect(p));
  ASSERT_TRUE(WaitUntil([&] { return srv->UnpairedUsers() == server::kMaxUnpairedUsers; }));
  {
    SCOPED_TRACE("one past the bound");
    RawSocket extra = RawSocket::Connect(p);
    EXPECT_TRUE(extra.WaitClosed());
    EXPECT_EQ(srv->UnpairedUsers(), server::kMaxUnpairedUsers);
  }
  for (size_t i = 0; i < server::kMaxUnpairedUsers; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(Answer(control.ReadLine()).Type, msg::kTypeNewWorkConn) << "one request per waiting user";
  }
  RawSocket work = RawSocket::Connect(ctl);
  work.Send(LoginLine(msg::kTypeWorkLogin, "web", p));
  ASSERT_TRUE(WaitUntil([&] { return srv->UnpairedUsers() == server::kMaxUnpairedUsers - 1; }));
  RawSocket next = RawSocket::Connect(p);
  EXPECT_TRUE(WaitUntil([&] { return srv->UnpairedUsers() == server::kMaxUnpairedUsers; }));
  EXPECT_EQ(Answer(control.ReadLine()).Type, msg::kTypeNewWorkConn) << "the newcomer asked for its own";
}

}  // namespace
