// The two proxies on 127.0.0.1 with short deadlines, driven byte by byte by
// blocking clients against small local servers.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "base/io/runtime.h"
#include "net_util.h"
#include "proxy/proxy/proxy.h"
#include "proxy/proxy/socks5.h"
#include "time_scale.h"
#include "wait_until.h"

namespace {

using namespace ptest;

// Runs both proxies in this process and checks, over real loopback connections, the exact bytes
// they answer and what reaches the target behind them. The global environment starts the I/O
// threads before the first test and stops them after the last, so the fixtures and listeners share
// them. A fixture's StartServer fills the options and starts its server, Client connects a
// blocking socket to it, and TearDown stops it whatever the outcome. Targets are small TestServer
// threads whose accept counts and echoed text show what the proxy dialled and forwarded.
class IoEnv : public ::testing::Environment {
 public:
  void SetUp() override { nv::base::StartIoThreads(); }
  void TearDown() override { nv::base::StopIoThreads(); }
};
// Registration has to happen before RUN_ALL_TESTS, which the initializer of a namespace-scope
// constant ensures. GoogleTest takes ownership of the environment, so nothing here deletes it.
const auto* const kIoEnv = ::testing::AddGlobalTestEnvironment(new IoEnv);

// Long enough that a normal exchange does not meet them, yet below the 120 s after which a Sock
// read gives up, so a client waiting for a close sees the server's close first. A test about one
// deadline shortens that field and leaves the rest.
proxy::ProxyTimeouts ShortTimeouts() {
  proxy::ProxyTimeouts t;
  t.head = std::chrono::seconds(20);
  t.step = std::chrono::seconds(20);
  t.dial = std::chrono::seconds(20);
  t.idle = std::chrono::seconds(60);
  return t;
}

// ---- SOCKS5 -----------------------------------------------------------------

class Socks5Test : public ::testing::Test {
 protected:
  // Port 0 lets the kernel choose, so tests must ask server_.port(). Two empty strings mean no
  // authentication. A failed ASSERT here returns from this helper only, not from the test that
  // called it.
  void StartServer(const std::string& user, const std::string& pass, proxy::ProxyTimeouts t = ShortTimeouts()) {
    proxy::Socks5Options o;
    o.address = "127.0.0.1";
    o.port = 0;
    o.username = user;
    o.password = pass;
    o.timeouts = t;
    ASSERT_TRUE(server_.Start(o).ok());
  }
  void TearDown() override { server_.StopAll(); }
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value; a
  // failed connect yields a Sock whose ok() is false.
  Sock Client() {
    Sock s = Sock::Connect(server_.port());
    EXPECT_TRUE(s.ok());
    return s;
  }
  // Greeting with these methods; the two bytes of the choice.
  std::string Greet(Sock& s, std::initializer_list<int> methods) {
    // Version 5, then the number of methods, then one byte for each: {0, 2} goes out as 5, 2, 0,
    // 2.
    std::string g = Bytes({5, static_cast<int>(methods.size())});
    for (int m : methods) g.push_back(static_cast<char>(m));
    s.Send(g);
    return s.Recv(2);
  }
  // Version 1, then user and password, each behind a one-byte length, so neither may exceed 255
  // bytes. "alice" and "s3cret" give 1, 5, alice, 6, s3cret: 14 bytes.
  static std::string SubNeg(const std::string& user, const std::string& pass) {
    std::string m = Bytes({1, static_cast<int>(user.size())}) + user;
    m.push_back(static_cast<char>(pass.size()));
    return m + pass;
  }
  // Version, command, reserved byte, address type 1, the four address bytes, then the port with
  // its high byte first: 8080 becomes 31, 144. The command is a parameter so that a test can ask
  // for 2 (BIND) or 3 (UDP ASSOCIATE) with an otherwise good request.
  static std::string ConnectIPv4(uint16_t port, int cmd = 1) {
    return Bytes({5, cmd, 0, 1, 127, 0, 0, 1, port >> 8, port & 0xff});
  }
  // Address type 3 carries a length byte and the name without a terminator, then the port. An
  // empty host gives length 0, which one test sends on purpose.
  static std::string ConnectName(const std::string& host, uint16_t port) {
    std::string m = Bytes({5, 1, 0, 3, static_cast<int>(host.size())}) + host;
    return m + Bytes({port >> 8, port & 0xff});
  }
  proxy::Socks5Server server_;
};

// Version 5, success, reserved, address type 1, then a zero address and port: ten bytes, which is
// why the tests read Recv(10) before any payload. The bound address is left at zero whatever the
// target was.
const std::string kOkReply = Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});

// With credentials configured the server must pick method 2 and never fall back to 0; without them
// it must pick 0 and refuse a client that offers only 2. The byte 0xFF says that no offered method
// will do, and the connection ends after it.
TEST_F(Socks5Test, MethodChoiceFollowsConfiguredCredentials) {
  struct Case {
    const char* name;
    bool auth;
    std::vector<int> methods;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"auth, only none offered", true, {0}, Bytes({5, 0xFF})},
      {"auth, none and user/pass", true, {0, 2}, Bytes({5, 2})},
      {"no auth, none offered", false, {0}, Bytes({5, 0})},
      {"no auth, only user/pass", false, {2}, Bytes({5, 0xFF})},
      {"no methods at all", false, {}, Bytes({5, 0xFF})},
      {"auth, no methods at all", true, {}, Bytes({5, 0xFF})},
  };
  for (bool auth : {false, true}) {
    // The same server object is restarted with other credentials, so the previous run has to end
    // first. On the first pass this stops a server that has not been started.
    server_.StopAll();
    StartServer(auth ? "alice" : "", auth ? "s3cret" : "");
    for (const Case& c : cases) {
      if (c.auth != auth) continue;
      SCOPED_TRACE(c.name);
      Sock s = Client();
      std::string g = Bytes({5, static_cast<int>(c.methods.size())});
      for (int m : c.methods) g.push_back(static_cast<char>(m));
      s.Send(g);
      EXPECT_EQ(s.Recv(2), c.want);
      // The literal is a char like the string's element. Compared with the int 0xFF, the test
      // would be false wherever char is signed, and the close would go unchecked.
      if (c.want[1] == '\xFF') {
        EXPECT_TRUE(s.PeerClosed());
      }
    }
  }
}

TEST_F(Socks5Test, BadVersionsCloseWithoutAnswer) {
  StartServer("", "");
  for (const std::string& greeting : {Bytes({4, 1, 0}), Bytes({1, 1, 0})}) {
    SCOPED_TRACE(static_cast<int>(greeting[0]));
    Sock s = Client();
    s.Send(greeting);
    EXPECT_EQ(s.RecvAll(), "");
  }
  // A request whose version byte is wrong after a good greeting.
  Sock s = Client();
  EXPECT_EQ(Greet(s, {0}), Bytes({5, 0}));
  // A complete IPv4 request for port 80 but for its first byte, so nothing except the version can
  // be the reason for the close.
  s.Send(Bytes({4, 1, 0, 1, 127, 0, 0, 1, 0, 80}));
  EXPECT_EQ(s.RecvAll(), "");
}

TEST_F(Socks5Test, UserAndPasswordSubNegotiation) {
  // The target is declared before the client sockets and so destroyed after them. Its destructor
  // joins the connection threads, and an Echo thread ends once the relay closes its side, which
  // the client's close brings about. The other tests with a local target keep the same order.
  TestServer echo(Echo);
  StartServer("alice", "s3cret");
  struct Case {
    const char* user;
    const char* pass;
    bool ok;
  };
  // Each wrong pair differs in one way: another password of the same length, another letter case,
  // one character too many, one too few. A comparison by prefix, by length or without regard to
  // case would let one of them through.
  for (const Case& c : {Case{"alice", "s3cret", true}, Case{"alice", "wrong1", false}, Case{"ALICE", "s3cret", false},
                        Case{"alice", "s3cret!", false}, Case{"alic", "s3cret", false}}) {
    SCOPED_TRACE(std::string(c.user) + ":" + c.pass);
    Sock s = Client();
    ASSERT_EQ(Greet(s, {0, 2}), Bytes({5, 2}));
    s.Send(SubNeg(c.user, c.pass));
    if (!c.ok) {
      // A well-formed but wrong pair gets a status byte other than 0 before the close, unlike a
      // malformed message, which gets no answer.
      EXPECT_EQ(s.Recv(2), Bytes({1, 1}));
      EXPECT_TRUE(s.PeerClosed());
      continue;
    }
    EXPECT_EQ(s.Recv(2), Bytes({1, 0}));
    s.Send(ConnectIPv4(echo.port()));
    EXPECT_EQ(s.Recv(10), kOkReply);
    s.Send("ping");
    EXPECT_EQ(s.Recv(4), "ping");
  }
  // The mark dies with its connection: a new one must authenticate again,
  // and a request in place of the sub-negotiation is never dialled.
  const int before = echo.accepted();
  Sock s = Client();
  ASSERT_EQ(Greet(s, {2}), Bytes({5, 2}));
  // The request starts with 5 where the sub-negotiation's version 1 is due. The target is the live
  // echo server, so a dial would show in its accept count.
  s.Send(ConnectIPv4(echo.port()));
  EXPECT_EQ(s.RecvAll(), "");
  EXPECT_EQ(echo.accepted(), before);
}

// One read on the server may bring several messages at once. It has to take just the bytes of the
// current message and keep the rest for the next step, and at the end pass what remains to the
// target; anything dropped would leave a later Recv short.
TEST_F(Socks5Test, MessagesSentTogetherAreAnsweredInTurnAndTheRestReachesTheTarget) {
  TestServer echo(Echo);
  for (bool auth : {false, true}) {
    SCOPED_TRACE(auth ? "user and password" : "no authentication");
    StartServer(auth ? "alice" : "", auth ? "s3cret" : "");
    Sock s = Client();
    // Greeting, sub-negotiation, request and the first payload in one send,
    // as an optimistic client does.
    std::string all = auth ? Bytes({5, 1, 2}) + SubNeg("alice", "s3cret") : Bytes({5, 1, 0});
    // "early bytes" is 11 bytes long and follows the request with no gap, so it arrives before the
    // client can know that the dial succeeded.
    all += ConnectIPv4(echo.port()) + "early bytes";
    ASSERT_TRUE(s.Send(all));
    EXPECT_EQ(s.Recv(2), Bytes({5, auth ? 2 : 0}));
    if (auth) {
      EXPECT_EQ(s.Recv(2), Bytes({1, 0}));
    }
    EXPECT_EQ(s.Recv(10), kOkReply);
    EXPECT_EQ(s.Recv(11), "early bytes");
    s.Send("later");
    EXPECT_EQ(s.Recv(5), "later");
  }
}

// An empty user name (length 0) and an empty password after a good name are both format errors
// here: the connection closes without the 1, 1 that a wrong pair gets.
TEST_F(Socks5Test, MalformedSubNegotiationsEndTheConnection) {
  StartServer("alice", "s3cret");
  for (const std::string& m : {Bytes({1, 0}), Bytes({1, 5, 'a', 'l', 'i', 'c', 'e', 0})}) {
    SCOPED_TRACE(m.size());
    Sock s = Client();
    ASSERT_EQ(Greet(s, {2}), Bytes({5, 2}));
    s.Send(m);
    EXPECT_EQ(s.RecvAll(), "");
  }
}

TEST_F(Socks5Test, RequestsByAddressType) {
  TestServer echo(Echo);
  StartServer("", "");
  const uint16_t refused = ClosedPort();
  struct Case {
    const char* name;
    std::string request;
    std::string reply;  // the 10-byte answer; "" for none
    bool relays;
  };
  // The requests that get no reply are complete in themselves, so the server is not just waiting
  // for more. The IPv6 one, for example, has 4 + 16 + 2 = 22 bytes and names ::1, port 80. BIND
  // and UDP ASSOCIATE name the live echo port, which leaves the command as the only reason to
  // refuse them.
  const std::vector<Case> cases = {
      {"IPv4", ConnectIPv4(echo.port()), kOkReply, true},
      {"domain name", ConnectName("localhost", echo.port()), kOkReply, true},
      // Refusals close the connection without a reply byte.
      {"IPv6", Bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}), "", false},
      {"unknown address type", Bytes({5, 1, 0, 9, 1, 2, 3, 4, 0, 80}), "", false},
      {"BIND", ConnectIPv4(echo.port(), 2), "", false},
      {"UDP ASSOCIATE", ConnectIPv4(echo.port(), 3), "", false},
      {"refused target", ConnectIPv4(refused), "", false},
      {"unknown host", ConnectName("no-such-host.invalid", 80), "", false},
      {"empty host name", ConnectName("", echo.port()), "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sock s = Client();
    ASSERT_EQ(Greet(s, {0}), Bytes({5, 0}));
    s.Send(c.request);
    if (c.relays) {
      EXPECT_EQ(s.Recv(10), c.reply);
      // The success reply alone would not show that a target is connected; the echo does.
      s.Send("hello");
      EXPECT_EQ(s.Recv(5), "hello");
    } else {
      EXPECT_TRUE(s.PeerClosed());  // EOF, no byte before it
    }
  }
}

// The client's end of sending must travel through the proxy as a half-close. If the proxy held it
// back, the target's RecvAll would go on waiting; if it closed both directions, the answer would
// be lost.
TEST_F(Socks5Test, HalfCloseReachesTargetAndAnswerStillComes) {
  // The target answers only once the client has finished sending.
  TestServer target([](Sock& s) {
    std::string got = s.RecvAll();
    s.Send("got " + std::to_string(got.size()));
  });
  StartServer("", "");
  Sock s = Client();
  ASSERT_EQ(Greet(s, {0}), Bytes({5, 0}));
  s.Send(ConnectIPv4(target.port()));
  ASSERT_EQ(s.Recv(10), kOkReply);
  // 3 << 20 is 3145728 bytes, far more than one read takes. The count in the answer shows that all
  // of them arrived before the end of stream did.
  s.Send(std::string(3 << 20, 'x'));
  s.ShutWrite();
  EXPECT_EQ(s.RecvAll(), "got " + std::to_string(3 << 20));
}

TEST_F(Socks5Test, SilentClientsAndIdleRelaysAreClosed) {
  TestServer echo(Echo);
  proxy::ProxyTimeouts t = ShortTimeouts();
  // Only step and idle are shortened. head stays at 20 s, so the first two cases are closed by the
  // step deadline and the last by the idle one.
  t.step = nvtest::Scaled(std::chrono::milliseconds(300));
  t.idle = nvtest::Scaled(std::chrono::milliseconds(300));
  StartServer("", "", t);
  {
    SCOPED_TRACE("silent before the greeting");
    Sock s = Client();
    EXPECT_TRUE(s.PeerClosed());
  }
  {
    SCOPED_TRACE("half a request");
    Sock s = Client();
    ASSERT_EQ(Greet(s, {0}), Bytes({5, 0}));
    // Three bytes stop short of the address type, so the server is left waiting in the middle of a
    // message.
    s.Send(Bytes({5, 1, 0}));
    EXPECT_TRUE(s.PeerClosed());
  }
  {
    SCOPED_TRACE("idle relay");
    Sock s = Client();
    ASSERT_EQ(Greet(s, {0}), Bytes({5, 0}));
    s.Send(ConnectIPv4(echo.port()));
    ASSERT_EQ(s.Recv(10), kOkReply);
    // One byte goes round first, which shows that the relay was working before it fell idle.
    s.Send("a");
    EXPECT_EQ(s.Recv(1), "a");
    EXPECT_TRUE(s.PeerClosed());  // nothing more moves: the relay ends both sides
  }
}

// Each byte well within its step, yet the whole handshake past its deadline:
// the greeting is complete at a quarter of the deadline, the request would
// be at one and a half.
TEST_F(Socks5Test, AHandshakeThatTricklesPastItsDeadlineIsClosed) {
  TestServer echo(Echo);
  proxy::ProxyTimeouts t = ShortTimeouts();
  t.head = nvtest::Scaled(std::chrono::milliseconds(1000));
  StartServer("", "", t);
  Sock s = Client();
  // With head at 1000 ms the pause is 125 ms. The greeting's third byte leaves after two pauses,
  // at 250 ms; the request starts at 375 ms and its tenth byte would leave at 375 + 9 * 125 = 1500
  // ms. A failed send ends the drip, since the server may close halfway through. step stays at 20
  // s and plays no part.
  auto drip = [&s, pause = t.head / 8](const std::string& bytes) {
    for (char c : bytes) {
      if (!s.Send(std::string(1, c))) return;
      std::this_thread::sleep_for(pause);
    }
  };
  drip(Bytes({5, 1, 0}));
  ASSERT_EQ(s.Recv(2), Bytes({5, 0}));
  drip(ConnectIPv4(echo.port()));
  EXPECT_TRUE(s.PeerClosed()) << "no reply: the connection was closed";
}

// A target slow to take the connection (its listen queue is full, so the
// dial's first SYN goes unanswered): the dial has a deadline of its own,
// which the handshake's does not cut short.
TEST_F(Socks5Test, ASlowDialOutlastsTheHandshakeDeadline) {
  // head is far below the 700 ms that the target makes the dial wait, while dial stays at 20 s. If
  // the handshake deadline still ran during the dial, the client would see a close instead of the
  // reply.
  proxy::ProxyTimeouts t = ShortTimeouts();
  t.head = std::chrono::milliseconds(300);
  StartServer("", "", t);
  const int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(l, 0), 0);  // one waiting connection fills the queue
  socklen_t len = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t port = ntohs(a.sin_port);
  // This connection completes in the kernel without an accept and takes the only place in the
  // queue. It must be there before the proxy dials, or the dial would succeed at once.
  Sock filler = Sock::Connect(port);
  ASSERT_TRUE(filler.ok());
  Sock s = Client();
  ASSERT_EQ(Greet(s, {0}), Bytes({5, 0}));
  s.Send(ConnectIPv4(port));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // the handshake's deadline passes meanwhile
  // Takes the filler off the queue. The dial then completes when the kernel repeats its SYN, so
  // the reply may come some time after this line.
  const int first = accept(l, nullptr, nullptr);  // room for the dial's next SYN
  EXPECT_EQ(s.Recv(10), kOkReply);
  ::close(first);
  ::close(l);
}

// Stopping has two stages: StopAccepting closes the listening port but leaves established relays
// alone, and StopAll ends those too.
TEST_F(Socks5Test, StopAcceptingKeepsRelaysGoing) {
  TestServer echo(Echo);
  StartServer("", "");
  const uint16_t port = server_.port();
  Sock s = Client();
  ASSERT_EQ(Greet(s, {0}), Bytes({5, 0}));
  s.Send(ConnectIPv4(echo.port()));
  ASSERT_EQ(s.Recv(10), kOkReply);
  server_.StopAccepting();
  EXPECT_FALSE(server_.accepting());
  EXPECT_FALSE(Sock::Connect(port).ok());
  s.Send("still here");
  EXPECT_EQ(s.Recv(10), "still here");
  server_.StopAll();
  EXPECT_TRUE(s.PeerClosed());
}


// ---- HTTP proxy ---------------------------------------------------------------

class HttpProxyTest : public ::testing::Test {
 protected:
  // Credentials are set on the server, not in the options, and go in before Start so that no
  // connection is served without them. With a null tls the proxy does not trust a test's own
  // certificate.
  void StartServer(const std::string& user = "", const std::string& pass = "",
                   std::shared_ptr<asio::ssl::context> tls = nullptr) {
    server_.SetCredentials(user, pass);
    proxy::HttpProxyOptions o;
    o.address = "127.0.0.1";
    o.timeouts = ShortTimeouts();
    o.tls_client = std::move(tls);
    ASSERT_TRUE(server_.Start(o).ok());
  }
  void TearDown() override { server_.StopAll(); }
  Sock Client() {
    Sock s = Sock::Connect(server_.port());
    EXPECT_TRUE(s.ok());
    return s;
  }
  // One request without a body; the whole answer (status line to body end)
  // with Content-Length framing.
  std::string Ask(Sock& s, const std::string& head) {
    s.Send(head);
    std::string h = s.RecvUntil("\r\n\r\n");
    size_t cl = h.find("Content-Length: ");
    if (cl == std::string::npos) return h;
    // "Content-Length: " is 16 characters long, and stoul stops at the carriage return after the
    // digits. The search respects case, so a header spelled otherwise counts as absent and only
    // the head is returned. The connection stays open for another Ask.
    size_t n = std::stoul(h.substr(cl + 16));
    return h + s.Recv(n);
  }
  proxy::HttpProxyServer server_;
};

// An origin that answers every request with its request line and headers as the body.
void MirrorOrigin(Sock& s) {
  for (;;) {
    // An empty head means that the proxy closed the connection or the read timed out; until then
    // one connection serves request after request, which lets tests count connections to check
    // reuse.
    std::string head = s.RecvUntil("\r\n\r\n");
    if (head.empty()) return;
    std::string body = head;
    // Two of the header names are in lower case on purpose, so that a test can see the proxy
    // rewrite them.
    if (!s.Send("HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nx-origin: yes\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body))
      return;
  }
}

// The header's value is compared as text with the one value the proxy computes, so another
// spelling of the scheme, extra blanks or missing padding all fail, even where the decoded pair
// would be the same.
TEST_F(HttpProxyTest, ProxyAuthorizationMustMatchExactly) {
  TestServer origin(MirrorOrigin);
  StartServer("alice", "s3cret");
  // "alice:s3cret" has 12 bytes and encodes to 16 characters without padding; "ab:c" has 4 and
  // needs "==". Both shapes are pinned, as the cases below rely on them.
  EXPECT_EQ(proxy::ProxyAuthHeader("alice", "s3cret"), "Basic YWxpY2U6czNjcmV0");
  EXPECT_EQ(proxy::ProxyAuthHeader("ab", "c"), "Basic YWI6Yw==");
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/x";
  struct Case {
    const char* name;
    std::optional<std::string> header;
    bool ok;
  };
  // An absent optional sends no header at all, while "" sends one with an empty value. Blanks
  // before the value belong to the header syntax and are dropped, but a trailing blank or tab
  // counts as part of the value. substr(6) removes "Basic " from the computed header.
  const std::vector<Case> cases = {
      {"exact", "Basic YWxpY2U6czNjcmV0", true},
      {"missing", std::nullopt, false},
      {"lower-case scheme", "basic YWxpY2U6czNjcmV0", false},
      {"two blanks after the scheme", "Basic  YWxpY2U6czNjcmV0", false},
      {"trailing characters", "Basic YWxpY2U6czNjcmV0x", false},
      {"trailing blank", "Basic YWxpY2U6czNjcmV0 ", false},
      {"trailing tab", "Basic YWxpY2U6czNjcmV0\t", false},
      {"blanks before the value only", "  Basic YWxpY2U6czNjcmV0", true},
      {"wrong password", "Basic " + proxy::ProxyAuthHeader("alice", "s3creT").substr(6), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* method : {"GET", "CONNECT"}) {
      SCOPED_TRACE(method);
      Sock s = Client();
      // GET names its target by a full URL, CONNECT by host and port alone.
      std::string target = std::string(method) == "GET" ? url : "127.0.0.1:" + std::to_string(origin.port());
      std::string req = std::string(method) + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
      if (c.header) req += "Proxy-Authorization: " + *c.header + "\r\n";
      std::string a = Ask(s, req + "\r\n");
      if (c.ok) {
        // rfind with position 0 looks only at the start of the text, so a result of 0 means
        // "starts with". The later tests use the same form.
        EXPECT_EQ(a.rfind("HTTP/1.1 200", 0), 0u) << a;
        if (std::string(method) == "GET") {
          // The origin mirrors the request head as its body, so a forwarded credential would show
          // up here.
          EXPECT_EQ(a.find("Proxy-Authorization"), std::string::npos) << a;
        }
      } else {
        // The whole answer: status, plain-text body, no challenge.
        EXPECT_EQ(a.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << a;
        EXPECT_NE(a.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << a;
        EXPECT_NE(a.find("\r\nContent-Length: 12\r\n"), std::string::npos) << a;
        // Guards the substr below, whose start would wrap round for a shorter answer and throw.
        // Sixteen is the 4 bytes of the blank line plus the 12 of "auth failed" and its newline.
        ASSERT_GE(a.size(), 16u);
        EXPECT_EQ(a.substr(a.size() - 16), "\r\n\r\nauth failed\n") << a;
        EXPECT_EQ(a.find("Proxy-Authenticate"), std::string::npos) << a;
      }
    }
  }
  // An unpadded value differs from the padded one the proxy expects.
  server_.SetCredentials("ab", "c");
  Sock s = Client();
  EXPECT_EQ(Ask(s, "GET " + url + " HTTP/1.1\r\nProxy-Authorization: Basic YWI6Yw\r\n\r\n").rfind("HTTP/1.1 500", 0), 0u);
}

TEST_F(HttpProxyTest, CredentialsOnlyWithBothAndRenewedWhileRunning) {
  TestServer origin(MirrorOrigin);
  const std::string req = "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/ HTTP/1.1\r\n\r\n";
  struct Case {
    const char* user;
    const char* pass;
    bool needs;
  };
  StartServer();
  // A user or a password alone leaves the proxy open, just as an empty pair does. The last case
  // follows one that demands a password, so it also shows that the demand can be lifted.
  for (const Case& c : {Case{"alice", "", false}, Case{"", "s3cret", false}, Case{"alice", "s3cret", true},
                        Case{"", "", false}}) {
    SCOPED_TRACE(std::string(c.user) + ":" + c.pass);
    server_.SetCredentials(c.user, c.pass);  // the running server takes the new pair
    Sock s = Client();
    EXPECT_EQ(Ask(s, req).rfind(c.needs ? "HTTP/1.1 500" : "HTTP/1.1 200", 0), 0u);
  }
}

TEST_F(HttpProxyTest, PlainRequestsGoOutInOriginFormWithoutHopHeaders) {
  TestServer origin(MirrorOrigin);
  StartServer("alice", "s3cret");
  const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
  Sock s = Client();
  // Two requests on one client connection: one target connection serves both.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // The request carries one of each thing that must not reach the origin: a fragment, a Host
    // that disagrees with the URL, the proxy's own headers, and X-Hop, which counts as a hop
    // header only because Connection names it. X-Kept is the control that must get through. The
    // credentials are sent with both requests.
    std::string a = Ask(s, "GET http://" + authority + "/a/b?q=" + std::to_string(i) +
                               "#frag HTTP/1.1\r\nHost: elsewhere\r\nProxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n"
                               "Proxy-Connection: keep-alive\r\nConnection: keep-alive, X-Hop\r\nX-Hop: 1\r\n"
                               "X-Kept: 2\r\n\r\n");
    ASSERT_EQ(a.rfind("HTTP/1.1 200", 0), 0u) << a;
    const std::string body = a.substr(a.find("\r\n\r\n") + 4);
    // The origin gets path and query only, without scheme, authority or fragment.
    EXPECT_EQ(body.rfind("GET /a/b?q=" + std::to_string(i) + " HTTP/1.1\r\n", 0), 0u) << body;
    EXPECT_NE(body.find("Host: " + authority + "\r\n"), std::string::npos) << body;
    EXPECT_NE(body.find("X-Kept: 2\r\n"), std::string::npos) << body;
    for (const char* gone : {"Proxy-Authorization", "Proxy-Connection", "X-Hop", "elsewhere"})
      EXPECT_EQ(body.find(gone), std::string::npos) << gone << "\n" << body;
    // The answer's header names in canonical form.
    EXPECT_NE(a.find("Content-Type: text/plain\r\n"), std::string::npos) << a;
    EXPECT_NE(a.find("X-Origin: yes\r\n"), std::string::npos) << a;
  }
  EXPECT_EQ(origin.accepted(), 1);
}

TEST_F(HttpProxyTest, TargetsThatCannotBeForwardedAnswer503) {
  StartServer();
  const uint16_t refused = ClosedPort();
  struct Case {
    std::string line;
    std::string body;
  };
  // The status is 503 for each of these, where failed authentication gives 500. The first three
  // fail on scheme or dial of a plain request and the last two on a CONNECT target. The body needs
  // only to contain the given text, since the dial errors also name the address.
  for (const Case& c : {Case{"GET /only/a/path HTTP/1.1", "unsupported protocol scheme \"\"\n"},
                        Case{"GET ftp://127.0.0.1/x HTTP/1.1", "unsupported protocol scheme \"ftp\"\n"},
                        Case{"GET http://127.0.0.1:" + std::to_string(refused) + "/ HTTP/1.1", "Connection refused"},
                        Case{"CONNECT 127.0.0.1:" + std::to_string(refused) + " HTTP/1.1", "Connection refused"},
                        Case{"CONNECT no-port-here HTTP/1.1", "missing port in address"}}) {
    SCOPED_TRACE(c.line);
    Sock s = Client();
    std::string a = Ask(s, c.line + "\r\nHost: x\r\n\r\n");
    EXPECT_EQ(a.rfind("HTTP/1.1 503", 0), 0u) << a;
    EXPECT_NE(a.find(c.body), std::string::npos) << a;
  }
}

// A self-signed certificate for the name "localhost" only, made with the
// openssl tool in a folder of its own.
struct TestCertificate {
  TestCertificate() {
    char tmpl[] = "/tmp/nv-proxy-tls-XXXXXX";
    // mkdtemp replaces the X characters in place, so the template has to be a writable array, not
    // a string literal.
    dir = mkdtemp(tmpl);
    cert = dir + "/cert.pem";
    key = dir + "/key.pem";
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                            "-subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout " + key + " -out " +
                            cert + " >/dev/null 2>&1";
    // Zero means that the shell ran openssl and it succeeded. A test must check made before it
    // uses the files.
    made = std::system(cmd.c_str()) == 0;
  }
  ~TestCertificate() { std::filesystem::remove_all(dir); }
  std::string dir, cert, key;
  bool made = false;
};

// An https origin that answers every request with its request line and
// headers as the body; the handshake fails for a client that refuses it.
class TlsMirror {
 public:
  explicit TlsMirror(const TestCertificate& c) : ctx_(SSL_CTX_new(TLS_server_method())) {
    // Both files are read here. A failure is only recorded in ok_, and the server starts
    // regardless, so callers check ok() before they connect.
    ok_ = SSL_CTX_use_certificate_chain_file(ctx_, c.cert.c_str()) == 1 &&
          SSL_CTX_use_PrivateKey_file(ctx_, c.key.c_str(), SSL_FILETYPE_PEM) == 1;
    // Started last, because a connection may be served as soon as the listener exists and Serve
    // needs the finished ctx_. Holding the server in an optional makes this order possible.
    server_.emplace([this](Sock& s) { Serve(s); });
  }
  ~TlsMirror() {
    // Destroying the server joins its connection threads, and those use ctx_, so the context may
    // be freed only afterwards.
    server_.reset();
    SSL_CTX_free(ctx_);
  }
  bool ok() const { return ok_; }
  uint16_t port() const { return server_->port(); }
  int accepted() const { return server_->accepted(); }

 private:
  void Serve(Sock& s) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, s.fd());
    if (SSL_accept(ssl) == 1) {
      // Holds what was read but not yet answered. A read may end inside a head or run past it, so
      // the buffer outlives a single request.
      std::string in;
      char buf[4096];
      for (bool open = true; open;) {
        size_t end;
        // Reads until a whole head is buffered. When the loop ends with open still true, end is
        // the position of the blank line; when the connection ended first, end may hold no
        // position, so open is checked before end is used.
        while (open && (end = in.find("\r\n\r\n")) == std::string::npos) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) open = false;
          else in.append(buf, static_cast<size_t>(n));
        }
        if (!open) break;
        const std::string head = in.substr(0, end + 4);
        in.erase(0, end + 4);
        const std::string answer = "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nContent-Length: " +
                                   std::to_string(head.size()) + "\r\n\r\n" + head;
        open = SSL_write(ssl, answer.data(), static_cast<int>(answer.size())) > 0;
      }
    }
    // SSL_free does not close the descriptor given by SSL_set_fd; the Sock still owns it and
    // closes it when the handler returns.
    SSL_free(ssl);
  }
  SSL_CTX* ctx_;
  bool ok_ = false;
  std::optional<TestServer> server_;
};

TEST_F(HttpProxyTest, HttpsTargetsGoOverTlsWithTheirCertificateChecked) {
  TestCertificate cert;
  ASSERT_TRUE(cert.made);
  TlsMirror origin(cert);
  ASSERT_TRUE(origin.ok());
  TestServer plain(MirrorOrigin);
  TestServer notTls([](Sock& s) { s.Send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"); });
  // This context trusts the test's certificate and loads no other roots.
  auto trust = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  trust->load_verify_file(cert.cert);
  StartServer("", "", trust);
  const std::string authority = "localhost:" + std::to_string(origin.port());
  {
    // Two requests on one client connection: one TLS connection serves both.
    Sock s = Client();
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      std::string a = Ask(s, "GET https://" + authority + "/a?q=" + std::to_string(i) +
                                 " HTTP/1.1\r\nHost: elsewhere\r\nProxy-Connection: keep-alive\r\n\r\n");
      ASSERT_EQ(a.rfind("HTTP/1.1 200", 0), 0u) << a;
      const std::string body = a.substr(a.find("\r\n\r\n") + 4);
      EXPECT_EQ(body.rfind("GET /a?q=" + std::to_string(i) + " HTTP/1.1\r\n", 0), 0u) << body;
      EXPECT_NE(body.find("Host: " + authority + "\r\n"), std::string::npos) << body;
      EXPECT_EQ(body.find("Proxy-Connection"), std::string::npos) << body;
      EXPECT_NE(a.find("Content-Type: text/plain\r\n"), std::string::npos) << a;
    }
    // A plain target on the same client connection: the TLS one is put aside.
    std::string a = Ask(s, "GET http://127.0.0.1:" + std::to_string(plain.port()) + "/p HTTP/1.1\r\n\r\n");
    // The mirrored body begins right after the answer's blank line, so this finds the request line
    // exactly as the plain origin received it.
    EXPECT_NE(a.find("\r\n\r\nGET /p HTTP/1.1\r\n"), std::string::npos) << a;
  }
  // Both https requests shared one connection, and the plain request in between did not open
  // another to this origin.
  EXPECT_EQ(origin.accepted(), 1);

  struct Case {
    const char* name;
    std::string url;
    std::string error;
  };
  const std::vector<Case> refused = {
      {"a name the certificate does not carry", "https://127.0.0.1:" + std::to_string(origin.port()) + "/",
       "certificate verify failed"},
      {"a target that does not speak TLS", "https://localhost:" + std::to_string(notTls.port()) + "/", "tls: "},
      {"nothing on the default port 443", "https://127.0.0.1/", "Connection refused"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    Sock s = Client();
    std::string a = Ask(s, "GET " + c.url + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(a.rfind("HTTP/1.1 503", 0), 0u) << a;
    EXPECT_NE(a.find(c.error), std::string::npos) << a;
  }

  // Without the test's certificate among the trusted roots, no answer passes.
  server_.StopAll();
  StartServer();
  Sock s = Client();
  std::string a = Ask(s, "GET https://" + authority + "/ HTTP/1.1\r\n\r\n");
  EXPECT_EQ(a.rfind("HTTP/1.1 503", 0), 0u) << a;
  EXPECT_NE(a.find("certificate verify failed"), std::string::npos) << a;
}

TEST_F(HttpProxyTest, ConnectTunnelsBytesWithHalfClose) {
  TestServer target([](Sock& s) {
    std::string got = s.RecvAll();
    s.Send("got " + std::to_string(got.size()));
  });
  StartServer();
  Sock s = Client();
  // Bytes sent right behind the request line are the tunnel's first bytes.
  s.Send("CONNECT 127.0.0.1:" + std::to_string(target.port()) + " HTTP/1.1\r\nHost: x\r\n\r\nearly");
  EXPECT_EQ(s.RecvUntil("\r\n\r\n"), "HTTP/1.1 200 OK\r\n\r\n");
  s.Send(std::string(2 << 20, 'y'));
  s.ShutWrite();
  // The five extra bytes are "early", which were sent with the CONNECT head: 2097152 + 5 =
  // 2097157. A proxy that dropped what it had read past the head would give 2097152.
  EXPECT_EQ(s.RecvAll(), "got " + std::to_string((2 << 20) + 5));
}

TEST_F(HttpProxyTest, TunnelOutlivesStopAccepting) {
  TestServer echo(Echo);
  StartServer();
  Sock s = Client();
  s.Send("CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\n\r\n");
  ASSERT_EQ(s.RecvUntil("\r\n\r\n"), "HTTP/1.1 200 OK\r\n\r\n");
  const uint16_t port = server_.port();
  server_.StopAccepting();
  EXPECT_FALSE(Sock::Connect(port).ok());
  s.Send("echo");
  EXPECT_EQ(s.Recv(4), "echo");
}

// Chunked request body, sized answer: the target sees the first piece before
// the client has sent the second, and the client sees the answer's first
// piece before the target has sent the rest. Nothing waits for a whole body.
TEST_F(HttpProxyTest, BodiesStreamBothWays) {
  // The two flags put the test and the origin in lockstep. They are declared before the origin,
  // whose destructor joins the thread that uses them, and so outlive it; target_saw does too.
  Flag first_piece_at_target, first_piece_at_client;
  std::string target_saw;
  TestServer origin([&](Sock& s) {
    std::string head = s.RecvUntil("\r\n\r\n");
    target_saw = head;
    std::string piece = s.RecvUntil("hello");
    // Set while the client still holds back the second chunk. A proxy that collected the whole
    // body first would never let the origin get here, and the test's Wait would run out after 30
    // s.
    first_piece_at_target.Set();
    target_saw += piece + s.RecvUntil("0\r\n\r\n");
    s.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nfirst");
    // If the client never gets "first", the handler gives up and closes, so the test fails on a
    // short read instead of hanging.
    if (!first_piece_at_client.Wait()) return;
    s.Send("-rest");
  });
  StartServer();
  Sock c = Client();
  c.Send("POST http://127.0.0.1:" + std::to_string(origin.port()) +
         "/up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
  ASSERT_TRUE(first_piece_at_target.Wait());
  c.Send("6\r\n world\r\n0\r\n\r\n");
  std::string head = c.RecvUntil("\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Length: 10\r\n"), std::string::npos) << head;
  EXPECT_EQ(c.Recv(5), "first");
  first_piece_at_client.Set();
  EXPECT_EQ(c.Recv(5), "-rest");
  // target_saw is written by the origin's thread before it answers and read here after the whole
  // answer has arrived, which is why it needs no lock.
  EXPECT_NE(target_saw.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << target_saw;
  EXPECT_NE(target_saw.find("hello"), std::string::npos);
  EXPECT_NE(target_saw.find(" world"), std::string::npos) << target_saw;
}

// Sized request body, chunked answer, large enough to take many pieces.
TEST_F(HttpProxyTest, LargeSizedUploadAndChunkedDownload) {
  const size_t kSize = 5 << 20;
  TestServer origin([&](Sock& s) {
    std::string head = s.RecvUntil("\r\n\r\n");
    size_t cl = head.find("Content-Length: ");
    // A missing length counts as 0, which can never equal kSize, so the origin then answers
    // "wrong" rather than waiting for a body.
    size_t n = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
    std::string body = s.Recv(n);
    size_t zs = std::count(body.begin(), body.end(), 'z');
    std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Forty chunks of 100000 bytes, each announced as 186a0 in hexadecimal and filled with a
    // letter of its own turn, from a to z and round again.
    for (int i = 0; i < 40; ++i) {
      std::string chunk(100000, static_cast<char>('a' + i % 26));
      char len[16];
      snprintf(len, sizeof len, "%zx\r\n", chunk.size());
      out += len + chunk + "\r\n";
    }
    // The verdict on the upload travels as the last five bytes of the download, so one read checks
    // both directions. Both words have five letters to fit the chunk size.
    out += "5\r\n" + std::string(zs == n && n == kSize ? "match" : "wrong") + "\r\n0\r\n\r\n";
    s.Send(out);
  });
  StartServer();
  Sock c = Client();
  c.Send("PUT http://127.0.0.1:" + std::to_string(origin.port()) + "/big HTTP/1.1\r\nContent-Length: " +
         std::to_string(kSize) + "\r\n\r\n");
  c.Send(std::string(kSize, 'z'));
  std::string head = c.RecvUntil("\r\n\r\n");
  ASSERT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  // Read the chunked body back.
  std::string body;
  for (;;) {
    std::string line = c.RecvUntil("\r\n");
    // An empty line means that the connection ended inside the body. Stopping here also keeps
    // stoul from throwing on an empty string.
    ASSERT_FALSE(line.empty()) << body.size();
    // Sizes are read from the stream and not assumed, as the proxy may cut the chunks differently
    // from the origin. stoul with base 16 stops at the line end.
    size_t n = std::stoul(line, nullptr, 16);
    if (n == 0) break;
    body += c.Recv(n);
    // Skips the line end that closes a chunk's data; left in place, it would be taken for the next
    // size line.
    c.Recv(2);
  }
  // 40 * 100000 + 5 = 4000005 bytes of content, without the chunk framing.
  EXPECT_EQ(body.size(), 40u * 100000 + 5);
  EXPECT_EQ(body.substr(body.size() - 5), "match");
}

TEST_F(HttpProxyTest, ExpectContinueIsAnsweredByTheProxy) {
  std::string target_saw;
  TestServer origin([&](Sock& s) {
    target_saw = s.RecvUntil("\r\n\r\n");
    target_saw += s.Recv(4);
    s.Send("HTTP/1.1 204 No Content\r\n\r\n");
  });
  StartServer();
  Sock c = Client();
  c.Send("POST http://127.0.0.1:" + std::to_string(origin.port()) +
         "/ HTTP/1.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  // The origin sends no 100 of its own, and the client holds its body back until this line
  // arrives, so the interim answer can come only from the proxy.
  EXPECT_EQ(c.RecvUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("data");
  EXPECT_EQ(c.RecvUntil("\r\n\r\n").rfind("HTTP/1.1 204", 0), 0u);
  // The proxy has met the expectation itself, so the header must not go on to the target.
  EXPECT_EQ(target_saw.find("Expect"), std::string::npos) << target_saw;
  EXPECT_EQ(target_saw.substr(target_saw.size() - 4), "data");
}

// The answer has neither a length nor chunks, so only the end of the connection marks the end of
// its body. The proxy must pass that end on by closing the client's connection, or RecvAll would
// wait for more.
TEST_F(HttpProxyTest, CloseDelimitedAnswerEndsTheClientConnection) {
  TestServer origin([](Sock& s) {
    s.RecvUntil("\r\n\r\n");
    s.Send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end");
  });
  StartServer();
  Sock c = Client();
  c.Send("GET http://127.0.0.1:" + std::to_string(origin.port()) + "/ HTTP/1.1\r\n\r\n");
  std::string all = c.RecvAll();
  EXPECT_EQ(all.rfind("HTTP/1.1 200", 0), 0u) << all;
  EXPECT_EQ(all.substr(all.size() - 13), "until the end");
}

TEST_F(HttpProxyTest, AFirstRequestHeadThatTricklesPastItsDeadlineIsClosed) {
  server_.SetCredentials("", "");
  // Fills the options by hand, because StartServer has no parameter for the timeouts.
  proxy::HttpProxyOptions o;
  o.address = "127.0.0.1";
  o.timeouts = ShortTimeouts();
  o.timeouts.head = nvtest::Scaled(std::chrono::milliseconds(600));
  ASSERT_TRUE(server_.Start(o).ok());
  Sock s = Client();
  // The head never gets its closing blank line, so the target on port 9 plays no part.
  s.Send("GET http://127.0.0.1:9/ HTTP/1.1\r\n");
  bool sent = true;
  for (int i = 0; i < 40 && sent; ++i) {  // six and a half deadlines' worth
    sent = s.Send("X-Slow: a\r\n");
    std::this_thread::sleep_for(o.timeouts.head / 6);
  }
  // A send can still succeed just after the server has closed, because the kernel learns of it
  // from the reply. The close may therefore show as a failed send or only in the read.
  EXPECT_TRUE(!sent || s.PeerClosed()) << "closed before the head was complete";
}

// A session that says "in" and holds its connection until the client closes.
nv::base::awaitable<void> Hold(nv::base::tcp::socket s, nv::base::TaskGroup& group) {
  // Closing the socket makes the pending read below finish with an error. Without this, StopAll
  // would find a session that waits for its client.
  auto closer = group.OnStop(s.get_executor(), [&s] {
    boost::system::error_code ec;
    s.close(ec);
  });
  boost::system::error_code ec;
  // The text is a literal, so the buffer stays valid while the coroutine is suspended.
  // redirect_error puts a failure into ec instead of throwing it.
  co_await asio::async_write(s, asio::buffer(std::string_view("in")), asio::redirect_error(nv::base::use_awaitable, ec));
  char c;
  // Whether a byte, the client's end or the stop arrives, the read finishes and the session is
  // over.
  co_await s.async_read_some(asio::buffer(&c, 1), asio::redirect_error(nv::base::use_awaitable, ec));
}

TEST(ProxyListener, ClientsAndTheTotalAreCappedAndTheAdministratorKeepsRoom) {
  proxy::Listener listener;
  ASSERT_TRUE(listener.Start("127.0.0.1", 0, Hold, proxy::ListenerLimits{3, 2, 1}).ok());
  // Binding the client's end to another 127.x address makes one machine look like several clients.
  auto connect = [&](const char* from) { return Sock::Connect(listener.port(), "127.0.0.1", from); };
  std::vector<Sock> held;
  for (const char* from : {"127.0.0.2", "127.0.0.2", "127.0.0.3"}) {
    SCOPED_TRACE(from);
    held.push_back(connect(from));
    EXPECT_EQ(held.back().Recv(2), "in");
  }
  for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
    SCOPED_TRACE(std::string(from) + " past its cap or the total");
    Sock s = connect(from);
    EXPECT_TRUE(s.PeerClosed());
  }
  Sock admin = connect("127.0.0.1");
  EXPECT_EQ(admin.Recv(2), "in") << "the loopback administrator has room kept";
  held[0].Close();
  admin.Close();
  // The listener notices a close some time after it happens, so an attempt may still be refused;
  // it then reads nothing and the next one is tried. Each attempt closes its socket when it ends.
  EXPECT_TRUE(nvtest::WaitUntil([&] {  // until the listener has seen the close
    Sock again = connect("127.0.0.3");
    return again.Recv(2) == "in";
  }));
  listener.StopAll();
}

// The threads that sessions of the fixed-port test ran on.
std::mutex gSessionThreadsMu;
// Guarded by gSessionThreadsMu and shared by all listeners that run Greet. It is never emptied.
std::set<std::thread::id> gSessionThreads;
nv::base::awaitable<void> Greet(nv::base::tcp::socket s, nv::base::TaskGroup&) {
  {
    std::lock_guard lock(gSessionThreadsMu);
    // Recorded before the greeting is written, so a client that has read "in" knows its session's
    // thread is in the set. The block releases the lock before the co_await, because a mutex must
    // not stay locked while the coroutine is suspended.
    gSessionThreads.insert(std::this_thread::get_id());
  }
  boost::system::error_code ec;
  co_await asio::async_write(s, asio::buffer(std::string_view("in")), asio::redirect_error(nv::base::use_awaitable, ec));
}

// A fixed port is listened on from every network thread, and its sessions
// run on them all; a port in use (by another listener of this process, or
// by a plain socket) still fails as it did with one socket.
TEST(ProxyListener, AFixedPortIsServedFromEveryNetworkThreadAndABusyOneStillFails) {
  uint16_t port = 0;
  {
    proxy::Listener any;  // a port the system chooses: free once closed
    ASSERT_TRUE(any.Start("127.0.0.1", 0, Greet).ok());
    port = any.port();
  }
  proxy::Listener listener;
  ASSERT_TRUE(listener.Start("127.0.0.1", port, Greet).ok());
  EXPECT_EQ(listener.port(), port);
  // Each connection may land on any of the network threads. With two threads and an even spread,
  // all 64 would fall on the same one about once in 2^63 runs.
  for (int i = 0; i < 64; ++i) {
    Sock s = Sock::Connect(port);
    ASSERT_EQ(s.Recv(2), "in") << i;
  }
  {
    std::lock_guard lock(gSessionThreadsMu);
    // Compares two conditions, so the check also holds on a machine with a single network thread,
    // where both are false.
    EXPECT_EQ(gSessionThreads.size() > 1, nv::base::IoThreadCount() > 1) << "sessions stayed on one thread";
  }
  proxy::Listener second;
  nv::base::Status st = second.Start("127.0.0.1", port, Greet);
  EXPECT_FALSE(st.ok());
  // Only the start of the message is fixed; the system's reason follows the last colon.
  EXPECT_EQ(st.text.rfind("listen tcp 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u) << st.text;
  listener.StopAll();
  ASSERT_TRUE(second.Start("127.0.0.1", port, Greet).ok()) << "the port is free again";
  second.StopAll();
  // A plain listening socket on the port.
  boost::asio::io_context ioc;
  // The constructor opens, binds and listens, and throws if any of these fails. The io_context is
  // never run, as a listening socket in the kernel is enough to occupy the port.
  nv::base::tcp::acceptor plain(ioc, nv::base::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  EXPECT_FALSE(listener.Start("127.0.0.1", port, Greet).ok());
}

// Texts of different length are unequal, also when one is a prefix of the other or empty. These
// checks cover the result, not the time the comparison takes.
TEST(ConstantTimeEqual, ComparesWholeTexts) {
  EXPECT_TRUE(proxy::ConstantTimeEqual("abc", "abc"));
  EXPECT_TRUE(proxy::ConstantTimeEqual("", ""));
  EXPECT_FALSE(proxy::ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(proxy::ConstantTimeEqual("abc", "abc "));
  EXPECT_FALSE(proxy::ConstantTimeEqual("", "a"));
}

}  // namespace
