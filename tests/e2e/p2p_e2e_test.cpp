// P2P tunnels from the real binary, on the test's own loopback.
//  - A node against a fake peer written here: the peer registers at the
//    node's own rendezvous server, takes the node's punching call on its
//    registered port and then speaks the frames byte for byte: the listen
//    request of a connect mapping, listen data through a listen mapping,
//    connect data and close frames; a listener and a target that no mapping
//    of the slot names, which any holder of the token may ask for, up to the
//    bound on the peer's listeners.
//  - Two nodes (the second in a PID namespace of its own, as two copies of
//    the program stop each other) punching a direct connection and carrying
//    curl and iperf3 both ways through the mappings of one node alone.
//    Plain loopback answers a SYN to a port that nobody listens on with a
//    reset, which no NAT router in front of a punching peer would let
//    through: the test drops those resets with nftables in its own network
//    namespace, so that both calls meet as a simultaneous open.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "e2e_harness.h"
#include "net_util.h"
#include "p2p_fake_peer.h"
#include "raw_conn.h"
#include "stream_then_ping.h"

namespace {

using namespace e2e;
using p2ptest::FakePeer;
using ptest::Sock;

std::string Hex(std::string_view s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string Be(uint64_t v, int width) {
  std::string out(static_cast<size_t>(width), '\0');
  for (int i = 0; i < width; ++i) out[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * (width - 1 - i))) & 0xff);
  return out;
}
std::string Frame(const std::string& payload) { return Be(payload.size(), 4) + payload; }

// Reads whole frames from the tunnel.
class FrameReader {
 public:
  explicit FrameReader(Sock& s) : s_(s) {}
  // The next payload; empty when the tunnel ended.
  std::string Next() {
    std::string len = s_.Recv(4);
    if (len.size() < 4) return {};
    size_t n = (size_t{static_cast<uint8_t>(len[0])} << 24) | (size_t{static_cast<uint8_t>(len[1])} << 16) |
               (size_t{static_cast<uint8_t>(len[2])} << 8) | size_t{static_cast<uint8_t>(len[3])};
    std::string p = s_.Recv(n);
    last_ = len + p;
    return p;
  }
  // The next payload of type `type`, skipping others.
  std::string NextOf(uint8_t type) {
    for (;;) {
      std::string p = Next();
      if (p.empty() || static_cast<uint8_t>(p[0]) == type) return p;
    }
  }
  const std::string& last() const { return last_; }

 private:
  Sock& s_;
  std::string last_;
};

json Mapping(const std::string& name, int lport, int cport, int role) {
  return {{"name", name}, {"listenPort", lport}, {"connectIP", "127.0.0.1"}, {"connectPort", cport},
          {"role", role}, {"status", true}, {"result", ""}};
}

json NodeConfig(int web, int rendezvous, bool serve, const std::string& token, const json& mappings) {
  json cfg = BaseConfig(web);
  cfg["admin"]["loAuthLogin"] = true;  // the console is driven from 127.0.0.1
  cfg["p2pServer"] = {{"serverListenPort", rendezvous}, {"serverStatus", serve}};
  json slot0 = {{"serverAddr", "127.0.0.1:" + std::to_string(rendezvous)}, {"token", token},
                {"defaultToken", "defaultTok12345"}, {"status", true}, {"result", ""},
                {"P2PMappingPort", mappings}};
  json slots = json::array({slot0});
  for (int i = 1; i < 5; ++i) slots.push_back({{"serverAddr", "127.0.0.1:6999"}, {"token", "t"}, {"status", false}});
  cfg["p2pClient"] = slots;
  return cfg;
}

std::string SlotPage(Instance& node) {
  return node.Curl("-s " + Quote(node.Url("/get-p2pList?id=0")), "127.0.0.1").body;
}

// Slot 0 of the node registered and waits for a peer.
bool WaitingForAPeer(Instance& node) {
  return WaitUntil([&] { return SlotPage(node).find("等待对端P2P节点") != std::string::npos; });
}

TEST(P2PE2eTest, FramesWithAFakePeer) {
  ptest::TestServer echo([](Sock& c) {
    for (;;) {
      char buf[4096];
      ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
      if (n <= 0) return;
      if (!c.Send(std::string_view(buf, static_cast<size_t>(n)))) return;
    }
  });
  // A target that starts reading late and then reads slowly, and keeps what
  // it got until the connection ends.
  std::string sunk;
  std::atomic<bool> sink_done{false};
  ptest::TestServer sink([&](Sock& c) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (;;) {
      char buf[16384];
      ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
      if (n <= 0) break;
      sunk.append(buf, static_cast<size_t>(n));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    sink_done = true;
  });
  const int web = FreePort(), rdv = FreePort(), lport_out = FreePort(), lport_back = FreePort();
  const int far_target = 7777;
  Instance node("nv-p2p");
  node.WriteConfig(NodeConfig(web, rdv, true, "fakeToken123",
                              json::array({Mapping("back", lport_back, echo.port(), 2),
                                           Mapping("out", lport_out, far_target, 1)})));
  node.Start(web);
  ASSERT_TRUE(node.Running()) << node.Output();
  ASSERT_TRUE(WaitUntil([&] { return Reachable(rdv); }));

  FakePeer fake;
  ASSERT_TRUE(fake.Join(rdv, "fakeToken123", [&] { return WaitingForAPeer(node); })) << node.Output();
  const auto& answer = fake.answer;
  EXPECT_EQ(answer["natType"], "UDP is blocked");  // no STUN server answers on this loopback
  const std::string node_addr = answer["address"];
  ASSERT_EQ(node_addr.rfind("127.0.0.1:", 0), 0u) << node_addr;
  // The node's punching call came from the port it registered.
  EXPECT_EQ(fake.caller, node_addr);
  Sock& tunnel = fake.tunnel;
  Sock& rendezvous = fake.rendezvous;
  const uint16_t my_port = fake.my_port;
  FrameReader frames(tunnel);
  // The node announces each accepted connection with an empty listen-data
  // frame (so the target is dialled before the client speaks); the data
  // frames are the ones after it. The ids announced so far:
  std::set<std::string> announced;
  auto nextData = [&] {
    for (;;) {
      std::string p = frames.NextOf(6);
      if (p.size() != 9) return p;
      announced.insert(p.substr(1, 2));
    }
  };

  // 1. The connect mapping asks us to listen: 13 bytes exactly.
  std::string req = frames.NextOf(3);
  EXPECT_EQ(Hex(frames.last()), Hex(Frame(std::string("\x03", 1) + Be(lport_back, 2) + Be(0x7F000001, 4) +
                                          Be(echo.port(), 2))));
  ASSERT_TRUE(WaitUntil([&] { return SlotPage(node).find("P2P建立成功") != std::string::npos; }));

  // 2. The listen mapping: a client of the node's port reaches us as listen data.
  ASSERT_TRUE(WaitUntil([&] { return Reachable(lport_out); }));
  Sock client = Sock::Connect(static_cast<uint16_t>(lport_out));
  ASSERT_TRUE(client.Send("ping"));
  std::string data = nextData();
  ASSERT_GE(data.size(), 9u);
  const std::string id = data.substr(1, 2);
  EXPECT_TRUE(announced.count(id)) << "the connection was not announced before its data";
  EXPECT_EQ(Hex(data.substr(3, 6)), Hex(Be(0x7F000001, 4) + Be(far_target, 2)));
  EXPECT_EQ(data.substr(9), "ping");
  ASSERT_TRUE(tunnel.Send(Frame(std::string("\x05", 1) + id + "pong")));
  EXPECT_EQ(client.Recv(4), "pong");
  client.Close();
  std::string close_frame = frames.NextOf(4);
  EXPECT_EQ(Hex(close_frame), Hex(std::string("\x04", 1) + id + std::string(2, '\0')));

  // 2b. Bulk both ways through the listen mapping, byte for byte: what the
  // node reads in large pieces goes out as frames of at most 5120 data bytes
  // with the mapping's target, and what we send as many frames joined into
  // one large write (split across the node's reads anywhere) reaches the
  // client unchanged.
  {
    const size_t kBulk = 3 * 1024 * 1024 + 777;
    std::string up(kBulk, '\0'), down(kBulk, '\0');
    for (size_t i = 0; i < kBulk; ++i) {
      up[i] = static_cast<char>((i * 7 + i / 5120) & 0xff);
      down[i] = static_cast<char>((i * 13 + 1) & 0xff);
    }
    Sock bulk = Sock::Connect(static_cast<uint16_t>(lport_out));
    ASSERT_TRUE(bulk.ok());
    std::thread writer([&] { EXPECT_TRUE(bulk.Send(up)); });
    std::string got, bulk_id;
    size_t longest = 0;
    while (got.size() < kBulk) {
      std::string p = nextData();
      if (p.size() < 9) break;
      if (bulk_id.empty()) bulk_id = p.substr(1, 2);
      if (Hex(p.substr(1, 8)) != Hex(bulk_id + Be(0x7F000001, 4) + Be(far_target, 2))) {
        ADD_FAILURE() << "listen data fields " << Hex(p.substr(1, 8));
        bulk.Close();  // the writer stops
        break;
      }
      longest = std::max(longest, p.size() - 9);
      got.append(p, 9);
    }
    writer.join();
    EXPECT_LE(longest, 5120u);
    ASSERT_EQ(got.size(), kBulk);
    EXPECT_TRUE(got == up) << "the bytes of the listen data frames differ from what the client sent";

    std::string joined;
    for (size_t at = 0; at < kBulk;) {
      const size_t n = std::min<size_t>(1 + (at * 31) % 5120, kBulk - at);  // every size up to 5120
      joined += Frame(std::string("\x05", 1) + bulk_id + down.substr(at, n));
      at += n;
    }
    std::string back;
    std::thread reader([&] { back = bulk.Recv(kBulk); });
    EXPECT_TRUE(tunnel.Send(joined));
    reader.join();
    ASSERT_EQ(back.size(), kBulk);
    EXPECT_TRUE(back == down) << "what the client read differs from the connect data sent";
    bulk.Close();
    EXPECT_EQ(Hex(frames.NextOf(4)), Hex(std::string("\x04", 1) + bulk_id + std::string(2, '\0')));
  }

  // 2c. A client that reads nothing holds up no other connection, even with
  // data well past its own window (1 MiB) queued for it: the frames for
  // another connection behind that data still get through, and the slow
  // client, once it reads, gets all of it (a tunnel that waited for the slow
  // client would only go on once the write deadline closed it).
  {
    Sock slow = Sock::Connect(static_cast<uint16_t>(lport_out));
    ASSERT_TRUE(slow.Send("s"));
    const std::string slow_id = nextData().substr(1, 2);
    Sock fast = Sock::Connect(static_cast<uint16_t>(lport_out));
    ASSERT_TRUE(fast.Send("f"));
    const std::string fast_id = nextData().substr(1, 2);
    ASSERT_NE(slow_id, fast_id);
    constexpr int kFlood = 1200;  // frames of 5120 bytes: about 6 MiB
    std::string flood;
    for (int i = 0; i < kFlood; ++i) flood += Frame(std::string("\x05", 1) + slow_id + std::string(5120, 'x'));
    ASSERT_TRUE(tunnel.Send(flood + Frame(std::string("\x05", 1) + fast_id + "pong")));
    EXPECT_EQ(fast.Recv(4), "pong");
    EXPECT_TRUE(slow.Recv(5120 * kFlood) == std::string(5120 * kFlood, 'x'));  // and the slow one gets all of its data
    slow.Close();
    fast.Close();
    std::set<std::string> closed;
    while (closed.size() < 2) {
      std::string c = frames.NextOf(4);
      if (c.size() < 3) break;
      closed.insert(c.substr(1, 2));
    }
    EXPECT_EQ(closed, (std::set<std::string>{slow_id, fast_id}));
  }

  // 3. Listen data towards the target of the connect mapping is dialled and
  // answered as connect data of the same id; our close ends it.
  ASSERT_TRUE(tunnel.Send(Frame(std::string("\x06", 1) + Be(9, 2) + Be(0x7F000001, 4) + Be(echo.port(), 2) + "hello")));
  std::string back = frames.NextOf(5);
  EXPECT_EQ(Hex(back), Hex(std::string("\x05", 1) + Be(9, 2) + "hello"));
  ASSERT_TRUE(tunnel.Send(Frame(std::string("\x04", 1) + Be(9, 2) + Be(0, 2))));

  // 3b. Listen data for a target slower than the tunnel (one that no mapping
  // names), and the close right behind it: everything sent before the close
  // still reaches the target, and then its connection ends.
  {
    const size_t kDrain = 6 * 1024 * 1024 + 333;
    std::string sent, burst;
    for (size_t at = 0; at < kDrain; at += 5120) {
      std::string piece(std::min<size_t>(5120, kDrain - at), '\0');
      for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(((at + i) * 11 + (at + i) / 4093) & 0xff);
      sent += piece;
      burst += Frame(std::string("\x06", 1) + Be(12, 2) + Be(0x7F000001, 4) + Be(sink.port(), 2) + piece);
    }
    burst += Frame(std::string("\x04", 1) + Be(12, 2) + Be(0, 2));
    ASSERT_TRUE(tunnel.Send(burst));
    ASSERT_TRUE(WaitUntil([&] { return sink_done.load(); }));
    EXPECT_EQ(sunk.size(), sent.size());
    EXPECT_TRUE(sunk == sent) << "the target got other bytes than the listen data before the close";
  }

  // 4. Whoever holds the token may reach any target of the node and open
  // listeners on it: listen data towards the node's own console, which no
  // mapping names, is dialled and answered; a listen request for a port no
  // mapping names opens that listener, whose clients reach us as listen data
  // with the target asked for.
  ASSERT_TRUE(tunnel.Send(Frame(std::string("\x06", 1) + Be(10, 2) + Be(0x7F000001, 4) + Be(web, 2) +
                                "GET /nothing HTTP/1.0\r\n\r\n")));
  std::string console = frames.NextOf(5);
  ASSERT_GE(console.size(), 3u);
  EXPECT_EQ(Hex(console.substr(1, 2)), Hex(Be(10, 2)));
  EXPECT_EQ(console.substr(3, 7), "HTTP/1.") << console;
  ASSERT_TRUE(tunnel.Send(Frame(std::string("\x04", 1) + Be(10, 2) + Be(0, 2))));
  const int stray = FreePort(), stray_target = 4321;
  ASSERT_TRUE(tunnel.Send(Frame(std::string("\x03", 1) + Be(stray, 2) + Be(0x7F000001, 4) + Be(stray_target, 2))));
  ASSERT_TRUE(WaitUntil([&] { return Reachable(stray); })) << node.Output();
  {
    Sock via = Sock::Connect(static_cast<uint16_t>(stray));
    ASSERT_TRUE(via.Send("knock"));
    std::string knock = nextData();
    ASSERT_GE(knock.size(), 9u);
    EXPECT_EQ(Hex(knock.substr(3, 6)), Hex(Be(0x7F000001, 4) + Be(stray_target, 2)));
    EXPECT_EQ(knock.substr(9), "knock");
  }
  // A request for the port of the node's own listen mapping leaves that
  // listener and its target alone (a forward named at both ends).
  ASSERT_TRUE(tunnel.Send(Frame(std::string("\x03", 1) + Be(lport_out, 2) + Be(0x7F000001, 4) + Be(stray_target, 2))));
  {
    Sock own = Sock::Connect(static_cast<uint16_t>(lport_out));
    ASSERT_TRUE(own.Send("own"));
    std::string d = nextData();
    ASSERT_GE(d.size(), 9u);
    EXPECT_EQ(Hex(d.substr(3, 6)), Hex(Be(0x7F000001, 4) + Be(far_target, 2)));
  }
  // An echo round trip behind the request: by its answer the request was handled.
  ASSERT_TRUE(tunnel.Send(Frame(std::string("\x06", 1) + Be(13, 2) + Be(0x7F000001, 4) + Be(echo.port(), 2) + "later")));
  std::string later;
  do {
    later = frames.NextOf(5);  // the console's answer to id 10 may still come first
  } while (later.size() >= 3 && later.substr(1, 2) != Be(13, 2));
  EXPECT_EQ(later.substr(std::min<size_t>(3, later.size())), "later");
  ASSERT_TRUE(tunnel.Send(Frame(std::string("\x04", 1) + Be(13, 2) + Be(0, 2))));
  EXPECT_EQ(node.Output().find("Listen tcp server failed"), std::string::npos) << node.Output();
  // The peer's listeners are bounded (64): the one asked for so far and 63
  // more are opened, the next refused.
  std::vector<int> more;
  while (more.size() < 64) {
    const int p = FreePort();
    if (p != stray && std::find(more.begin(), more.end(), p) == more.end()) more.push_back(p);
  }
  std::string requests;
  for (int p : more) requests += Frame(std::string("\x03", 1) + Be(p, 2) + Be(0x7F000001, 4) + Be(stray_target, 2));
  ASSERT_TRUE(tunnel.Send(requests));
  EXPECT_TRUE(node.WaitLogged("refused: the peer holds 64 listeners")) << node.Output();
  EXPECT_TRUE(WaitUntil([&] { return Reachable(more[62]); }));
  EXPECT_FALSE(Reachable(more[63]));
  // A frame too long for the tunnel ends it, below.
  // Unknown types and short frames are skipped; the tunnel lives on.
  ASSERT_TRUE(tunnel.Send(Frame("\x09") + Frame(std::string("\x05", 1))));
  ASSERT_TRUE(tunnel.Send(Frame(std::string("\x06", 1) + Be(11, 2) + Be(0x7F000001, 4) + Be(echo.port(), 2) + "again")));
  EXPECT_EQ(frames.NextOf(5).substr(3), "again");

  // Restart-all with slot 0 in use and the four others unused restarts slot
  // 0's listener and answers success.
  auto post = [&](const std::string& route, const std::string& form) {
    return node.Curl("-s --max-time 60 -d " + Quote(form) + " " + Quote(node.Url("/" + route)), "127.0.0.1").Json();
  };
  {
    const int restarts = CountOf(node.Output(), "Listen.Accept failed");
    json r = post("restart-all-p2pListen", "flag=on");
    EXPECT_EQ(r["errCode"], 0) << r.dump();
    EXPECT_EQ(r["errMsg"], "success") << r.dump();
    EXPECT_TRUE(WaitUntil([&] { return CountOf(node.Output(), "Listen.Accept failed") > restarts; })) << node.Output();
    ASSERT_TRUE(WaitUntil([&] { return Reachable(lport_out); }));
    Sock again = Sock::Connect(static_cast<uint16_t>(lport_out));
    ASSERT_TRUE(again.Send("again"));
    std::string d = nextData();
    ASSERT_GE(d.size(), 9u);
    EXPECT_EQ(d.substr(9), "again");
    again.Close();
    EXPECT_EQ(Hex(frames.NextOf(4)), Hex(std::string("\x04", 1) + d.substr(1, 2) + std::string(2, '\0')));
  }

  std::string page = SlotPage(node);
  EXPECT_NE(page.find("UDP is blocked"), std::string::npos);
  EXPECT_NE(page.find("127.0.0.1:" + std::to_string(my_port)), std::string::npos);  // the peer row

  // Data for a connection nobody opened, as a peer may send at will: the
  // log says so once, not once a frame.
  std::string unknown;
  for (int i = 0; i < 200; ++i) unknown += Frame(std::string("\x05\xBE\xEF", 3) + "x");
  const int unknown_lines = CountOf(node.Output(), " unexist");
  ASSERT_TRUE(tunnel.Send(unknown));

  // We leave the rendezvous pool first, so that the node's next
  // registration waits for a peer again.
  rendezvous.Close();
  ASSERT_TRUE(tunnel.Send(Be(0xFFFFFF, 4)));  // a declared length no sender makes: the node ends the tunnel
  EXPECT_EQ(frames.Next(), "");
  EXPECT_TRUE(node.WaitLogged("tunnel closed"));
  // Read before the end: at most one line for them all.
  EXPECT_LE(CountOf(node.Output(), " unexist"), unknown_lines + 1);
  // The node starts over and waits for a peer again.
  EXPECT_TRUE(WaitUntil([&] { return SlotPage(node).find("等待对端P2P节点") != std::string::npos; }));

  // A stop while it waits: refused while mappings run, then, once they are
  // stopped, the loop ends without registering again.
  json refused = post("stop-p2pClient", "id=0");
  EXPECT_EQ(refused["errCode"], 1) << refused.dump();
  EXPECT_EQ(refused["errMsg"], "请先停止所有P2P端口映射");
  EXPECT_EQ(post("stop-all-p2pListen", "flag=on")["errMsg"], "success");
  const std::string before_stop = node.Output();
  json stopped = post("stop-p2pClient", "id=0");
  EXPECT_EQ(stopped["errCode"], 0) << stopped.dump();
  EXPECT_EQ(stopped["errMsg"], "success") << stopped.dump();
  EXPECT_TRUE(WaitUntil([&] { return SlotPage(node).find("服务停止") != std::string::npos; })) << node.Output();
  EXPECT_EQ(CountOf(node.Output(), "======================begin"), CountOf(before_stop, "======================begin"))
      << "the stopped slot registered again:\n" << node.Output();
  EXPECT_EQ(node.Config()["p2pClient"][0]["status"], false);
}

// The node's listener for the peer's call over IPv6 is admitted as every
// listener of the process: it takes the call of the peer the rendezvous
// server named, closes every other at once with one line in the log for a
// stranger's many calls, and passes over a port another socket holds.
TEST(P2PE2eTest, TheIpv6ListenerTakesOnlyTheNamedPeer) {
  const std::string node6 = "2001:db8:9:1::1", peer6 = "2001:db8:9:1::2", stranger6 = "2001:db8:9:2::3";
  if (!rawconn::AddIPv6({node6, peer6, stranger6})) GTEST_SKIP() << "no IPv6 addresses in this network namespace";
  // The build's external-address service, which tells the node its IPv6
  // address.
  const std::string ip6_url = NV_EXTERNAL_IP6_URL;
  const std::string ip6_prefix = "http://127.0.0.1:";
  if (ip6_url.rfind(ip6_prefix, 0) != 0) GTEST_SKIP() << "the IPv6 address service is not on loopback: " << ip6_url;
  const uint16_t ip6_port = static_cast<uint16_t>(std::atoi(ip6_url.c_str() + ip6_prefix.size()));
  ptest::TestServer ip6(
      [&](Sock& c) {
        const std::string head = c.RecvUntil("\r\n\r\n");
        const std::string body = head.rfind("GET /ip6 ", 0) == 0 ? node6 : std::string();
        c.Send(std::string(body.empty() ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK") +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
      },
      ip6_port);
  ASSERT_EQ(ip6.port(), ip6_port) << "the address service's port is taken";
  // The first port of the IPv6 listener is taken by another socket.
  int taken = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_port = htons(12345);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&any), sizeof any), 0) << std::strerror(errno);
  ASSERT_EQ(listen(taken, 1), 0);

  const int web = FreePort(), rdv = FreePort(), lport_back = FreePort();
  Instance node("nv-p2p6");
  node.WriteConfig(NodeConfig(web, rdv, true, "sixToken1234", json::array({Mapping("back", lport_back, 9, 2)})));
  node.Start(web);
  ASSERT_TRUE(node.Running()) << node.Output();
  ASSERT_TRUE(WaitUntil([&] { return Reachable(rdv); }));
  ASSERT_TRUE(WaitingForAPeer(node)) << node.Output();
  // We register with an IPv6 address on which nothing listens, so that the
  // node's own calls fail and its listener takes ours.
  Sock rendezvous = Sock::Connect(static_cast<uint16_t>(rdv));
  ASSERT_TRUE(rendezvous.Send(R"({"ip":"127.0.0.1","natType":"NAT3","token":"sixToken1234","ipv6":"[)" + peer6 +
                              R"(]:9"})"));
  char buf[1024];
  const ssize_t n = ::recv(rendezvous.fd(), buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  const json answer = json::parse(std::string(buf, static_cast<size_t>(n)), nullptr, false);
  const std::string address = answer.is_object() ? answer.value("address", "") : "";
  const std::string want = "[[" + node6 + "]:";
  ASSERT_EQ(address.rfind(want, 0), 0u) << address << "\n" << node.Output();
  const int port = std::atoi(address.c_str() + want.size());
  EXPECT_EQ(port, 12346) << "the taken port was passed over";

  // Strangers, from another /64, are closed at once; the log says so once.
  constexpr int kStrangers = 20;
  for (int i = 0; i < kStrangers; ++i) {
    SCOPED_TRACE(i);
    Sock stranger(rawconn::Connect6(port, stranger6, node6));
    ASSERT_TRUE(stranger.ok()) << std::strerror(errno);
    EXPECT_TRUE(stranger.PeerClosed());
  }
  // The named peer's call becomes the tunnel: the node asks for the
  // connect mapping's listener through it.
  Sock tunnel(rawconn::Connect6(port, peer6, node6));
  ASSERT_TRUE(tunnel.ok()) << std::strerror(errno);
  FrameReader frames(tunnel);
  EXPECT_FALSE(frames.NextOf(3).empty()) << node.Output();
  EXPECT_TRUE(WaitUntil([&] { return SlotPage(node).find("P2P建立成功") != std::string::npos; }));
  const std::string out = node.Output();
  EXPECT_LE(CountOf(out, "ipv6 call from"), 2) << "one line per address and minute";
  ::close(taken);
}

// Targets that end while the peer's data for it is still on its way: what
// never reaches them is credited back all the same, so that the peer's side
// goes on reading its client and sees that client's end (a peer waiting for
// credit that never comes would hold its client half-closed for good). A
// target that closes has its data dropped at once; one that ends its side
// and takes nothing more is closed after the write time-out.
TEST(P2PE2eTest, DataForATargetThatEndedIsStillCredited) {
  std::atomic<bool> release{false};
  ptest::TestServer closes([](Sock& c) { c.Recv(64 * 1024); });  // then closes, the rest unread
  ptest::TestServer ends([&](Sock& c) {
    c.Recv(64 * 1024);
    ::shutdown(c.fd(), SHUT_WR);
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = true; }
  } release_at_end{release};
  const int web = FreePort(), rdv = FreePort();
  Instance node("nv-p2pq");
  node.WriteConfig(NodeConfig(web, rdv, true, "quitToken123", json::array()));
  node.Start(web);
  ASSERT_TRUE(node.Running()) << node.Output();
  ASSERT_TRUE(WaitUntil([&] { return Reachable(rdv); }));
  FakePeer fake;
  ASSERT_TRUE(fake.Join(rdv, "quitToken123", [&] { return WaitingForAPeer(node); })) << node.Output();
  Sock& tunnel = fake.tunnel;
  FrameReader frames(tunnel);
  constexpr uint32_t kWindow = 1 << 20;   // what the node lets each of our connections have on its way
  constexpr uint32_t kStep = 256 * 1024;  // the node credits in steps of this
  ASSERT_TRUE(tunnel.Send(Frame(std::string("\x07", 1) + Be(0, 2) + std::string(1, '\0') + Be(kWindow, 4))));

  struct Case {
    const char* what;
    uint16_t target;
    uint16_t id;
  };
  for (const Case& c : {Case{"a target that closes", closes.port(), 21}, Case{"a target that ends its side", ends.port(), 22}}) {
    SCOPED_TRACE(c.what);
    // As a peer that keeps to the node's window: 8 MiB to the target, never
    // more than the window ahead of the node's credits.
    constexpr uint64_t kTotal = 8 << 20;
    const std::string piece(5120, 'q');
    const std::string data = Frame(std::string("\x06", 1) + Be(c.id, 2) + Be(0x7F000001, 4) + Be(c.target, 2) + piece);
    uint64_t sent = 0, credited = 0;
    while (credited + kStep <= kTotal) {
      std::string burst;
      for (; sent < kTotal && sent - credited + piece.size() <= kWindow; sent += piece.size()) burst += data;
      ASSERT_TRUE(burst.empty() || tunnel.Send(burst));
      std::string w = frames.NextOf(7);
      ASSERT_EQ(w.size(), 8u) << "no credit after " << credited << " of " << sent << " bytes sent\n" << node.Output();
      if (w.substr(1, 3) != Be(c.id, 2) + std::string(1, '\1')) continue;  // the node's own hello
      credited += (uint64_t{static_cast<uint8_t>(w[4])} << 24) | (uint64_t{static_cast<uint8_t>(w[5])} << 16) |
                  (uint64_t{static_cast<uint8_t>(w[6])} << 8) | uint64_t{static_cast<uint8_t>(w[7])};
    }
    EXPECT_LE(credited, sent);
    ASSERT_TRUE(tunnel.Send(Frame(std::string("\x04", 1) + Be(c.id, 2) + Be(0, 2))));
  }
  EXPECT_NE(node.Output().find("decrypt write err"), std::string::npos) << node.Output();
  // The tunnel serves on.
  ptest::TestServer echo([](Sock& c) { c.Send(c.RecvUntil("\n")); });
  ASSERT_TRUE(tunnel.Send(Frame(std::string("\x06", 1) + Be(23, 2) + Be(0x7F000001, 4) + Be(echo.port(), 2) + "on\n")));
  EXPECT_EQ(frames.NextOf(5).substr(3), "on\n");
}

// The slot routes of the console: their refusals, codes and texts, and what
// they store.
TEST(P2PE2eTest, SlotRoutesAnswerAndStore) {
  const int web = FreePort(), rdv = FreePort();
  Instance node("nv-p2pr");
  json cfg = NodeConfig(web, rdv, false, "routeToken12", json::array({Mapping("keep", FreePort(), 80, 1)}));
  cfg["p2pClient"][0]["status"] = false;
  cfg["p2pClient"][3]["P2PMappingPort"] = json::array({Mapping("three", 4567, 80, 2)});
  cfg["p2pClient"][4]["defaultToken"] = "slotFourDefault";
  node.WriteConfig(cfg);
  node.Start(web);
  ASSERT_TRUE(node.Running()) << node.Output();
  auto post = [&](const std::string& route, const std::string& form) {
    return node.Curl("-s --max-time 60 -d " + Quote(form) + " " + Quote(node.Url("/" + route)), "127.0.0.1").Json();
  };
  auto get = [&](const std::string& path) { return node.Curl("-s " + Quote(node.Url(path)), "127.0.0.1").Json(); };
  struct Case {
    std::string route, form;
    int code;
    std::string msg;
  };
  const std::string busy = std::to_string(web);
  for (const Case& c : std::vector<Case>{
           {"start-p2pClient", "id=5", 1, "id(5) is error"},
           {"start-p2pClient", "id=-1", 1, "id(-1) is error"},
           {"stop-p2pClient", "id=x", 1, "id(x) is error"},
           {"start-p2pServer", "lport=", 0, "lport is null"},
           {"start-p2pServer", "lport=0", 1, "invalid(0)"},
           {"start-p2pServer", "lport=70000", 1, "invalid(70000)"},
           {"start-p2pServer", "lport=abc", 1, "illegal symbol(abc)"},
           {"start-p2pServer", "lport=" + busy, 1, "address already in use(" + busy + ")"},
           {"update-p2pClient", "id=1&serverAddr=10.0.0.1:127.0.0.1:1&token=abcdefghij", 0, "serverAddr不能使用127.0.0.1"},
           {"update-p2pClient", "id=1&serverAddr=&token=abcdefghij", 0, "serverAddr is null"},
           {"update-p2pClient", "id=1&serverAddr=h:1&token=", 0, "token is null"},
           {"start-p2pListen", "id=1&lport=5000&cip=127.0.0.1&cport=80", 0, "name is null"},
           {"start-p2pListen", "id=0&name=keep&lport=" + std::to_string(FreePort()) + "&cip=127.0.0.1&cport=80", 1,
            "name already exist"},
           // Refusals are failures, with their texts.
           {"start-p2pListen", "id=2&name=new2&lport=" + std::to_string(FreePort()) + "&cip=10.0.0.1&cport=80", 1,
            "gClientHandler is nil"},
           {"start-p2pClient", "id=2", 1, "请先停止所有P2P端口映射"},  // the stored mapping's result is that error
           {"stop-p2pClient", "id=2", 1, "请先停止所有P2P端口映射"},
           {"update-p2pClient", "id=2&serverAddr=10.0.0.1:1&token=abcdefghij", 1, "请先停止所有P2P端口映射"},
           {"start-p2pConnect", "id=2&name=con2&lport=5001&cip=10.0.0.1&cport=80", 1, "gClientHandler is nil"},
           {"start-p2pConnect", "id=2&name=con3&lport=5001&cip=10.0.0.1&cport=80", 1, "mapping ipaddr already exist"},
           {"stop-p2pListen", "id=2&name=none", 0, "not found"},
           {"delete-p2pListen", "id=2&name=none", 0, "not found"},
           {"update-p2pListen", "id=2&name=none&lport=1&cip=1.2.3.4&cport=2", 1, "none unexist"},
           {"restart-all-p2pListen", "flag=on", 0, "success"},  // no slot in use: nothing fails
           // New settings start the slot; a running slot is neither started nor updated.
           {"update-p2pClient", "id=4&serverAddr=10.0.0.1:1&token=slotFourNew", 0, "success"},
           {"start-p2pClient", "id=4", 0, "already running"},
           {"update-p2pClient", "id=4&serverAddr=000&token=000", 0, "please stop service"},
           {"stop-p2pClient", "id=4", 0, "success"},
           {"start-p2pClient", "id=4", 0, "success"},
           {"start-p2pClient", "id=4", 0, "already running"},
           {"stop-p2pClient", "id=4", 0, "success"},
           {"update-p2pClient", "id=4&serverAddr=000&token=000", 0, "success"},
           {"stop-p2pClient", "id=4", 0, "success"},
       }) {
    SCOPED_TRACE(c.route + " " + c.form);
    json r = post(c.route, c.form);
    EXPECT_EQ(r["errCode"], c.code) << r.dump();
    EXPECT_EQ(r["errMsg"], c.msg) << r.dump();
  }
  json three = get("/get-p2pMapping?id=3");
  ASSERT_EQ(three["data"].size(), 1u) << three.dump();
  EXPECT_EQ(three["data"][0]["name"], "three");
  EXPECT_EQ(get("/get-p2pList?id=7")["errMsg"], "id(7) is error");

  json saved = node.Config()["p2pClient"];
  EXPECT_EQ(saved[2]["P2PMappingPort"][0]["result"], "gClientHandler is nil");
  EXPECT_EQ(saved[2]["P2PMappingPort"][0]["status"], true);
  EXPECT_EQ(saved[2]["P2PMappingPort"][1]["role"], 2);
  EXPECT_EQ(saved[4]["token"], "slotFourDefault");
  EXPECT_EQ(saved[4]["serverAddr"], "127.0.0.1:6999");
  EXPECT_EQ(saved[4]["status"], false);
  // A stop of a known mapping answers after its wait, leaving it off and "not connect".
  json stopped = post("stop-p2pListen", "id=2&name=new2");
  EXPECT_EQ(stopped["errMsg"], "success");
  saved = node.Config()["p2pClient"];
  EXPECT_EQ(saved[2]["P2PMappingPort"][0]["status"], false);
  EXPECT_EQ(saved[2]["P2PMappingPort"][0]["result"], "not connect");
  // Without a session: the login page, also on the JSON routes.
  Reply anon = node.Curl("-s -d id=0 " + Quote(node.Url("/stop-p2pClient")), "127.0.0.2");
  EXPECT_FALSE(anon.IsJson());
}

bool HaveNft() { return RunCommand("nft --version >/dev/null 2>&1").first == 0; }

// The punching ports' resets are dropped while a pair lives (below); every
// other socket of this namespace (clients, targets, the nodes' own dials)
// takes its port above the punching range, so that its resets still arrive
// and a connection whose peer has gone ends as it would on any network.
const bool kEphemeralAbovePunching = [] {
  if (!kIsolated) return false;
  std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
  range << "50001 60999\n";
  range.flush();
  return static_cast<bool>(range);
}();

// A free port outside the punching range.
int PortOutsidePunching() {
  for (;;) {
    int p = FreePort();
    if (p < 10000 || p > 50000) return p;
  }
}

// Two copies of the program, A and B (the second in a PID namespace of its
// own: copies stop each other by name), whose slot 0 pairs at A's
// rendezvous server and punches a direct connection; A alone names every
// forward. Resets from the punching ports would refuse the first call
// before the second one is made (routers in front of peers drop such
// segments): they are dropped here while the pair lives.
class PunchedPair {
 public:
  // Why the pair cannot run here, or empty.
  static std::string Unsupported() {
    if (!kIsolated) return "needs the test's own network namespace (unshare --net)";
    if (!HaveNft()) return "needs nftables (nft) to drop loopback resets";
    if (!kEphemeralAbovePunching) return "needs to move the namespace's own ports above the punching range";
    return "";
  }
  PunchedPair() : web_a(PortOutsidePunching()), web_b(PortOutsidePunching()), rdv(PortOutsidePunching()) {}
  ~PunchedPair() {
    KillGroup(bpid_);
    if (nft_) RunCommand("nft delete table ip p2ptest 2>/dev/null");
  }
  // Starts both with A's mappings; true once both slots show the tunnel.
  bool Start(const json& mappings_of_a) {
    nft_ = RunCommand("nft add table ip p2ptest && nft add chain ip p2ptest out '{ type filter hook output priority 0; }'"
                      " && nft add rule ip p2ptest out tcp sport 10000-50000 tcp flags rst drop")
               .first == 0;
    if (!nft_) return false;
    a.WriteConfig(NodeConfig(web_a, rdv, true, "pairToken1234", mappings_of_a));
    b.WriteConfig(NodeConfig(web_b, rdv, false, "pairToken1234", json::array()));
    a.Start(web_a);
    if (!a.Running()) return false;
    bpid_ = Spawn(b.Svc().string(), b.Out().string(),
                  {"unshare", "--pid", "--fork", "--kill-child", "--mount-proc", b.Exe().string()});
    if (!WaitUntil([&] { return Reachable(web_b); })) return false;
    return WaitUntil([&] {
      return Page(a, web_a).find("P2P建立成功") != std::string::npos &&
             Page(b, web_b).find("P2P建立成功") != std::string::npos;
    });
  }
  static std::string Page(Instance& i, int web) {
    return i.Curl("-s " + Quote("http://127.0.0.1:" + std::to_string(web) + "/get-p2pList?id=0"), "127.0.0.1").body;
  }
  std::string Outputs() const { return a.Output() + "\n---- b\n" + b.Output(); }

  const int web_a, web_b, rdv;
  Instance a{"nv-p2pa"}, b{"nv-p2pb"};

 private:
  bool nft_ = false;
  pid_t bpid_ = -1;
};

TEST(P2PE2eTest, TwoNodesPunchAndCarryCurlAndIperfBothWays) {
  if (auto why = PunchedPair::Unsupported(); !why.empty()) GTEST_SKIP() << why;
  if (RunCommand("which iperf3 >/dev/null 2>&1").first != 0) GTEST_SKIP() << "needs iperf3";
  // One HTTP server and one iperf3 server per side, on ports outside the punching range.
  auto port = PortOutsidePunching;
  const int http_a = port(), http_b = port(), iperf_a = port(), iperf_b = port();
  const int l_http_ab = port(), l_http_ba = port(), l_iperf_ab = port(), l_iperf_ba = port();
  PunchedPair pair;
  Instance &a = pair.a, &b = pair.b;
  WriteText(a.Dir() / "index.html", "served by A");
  WriteText(b.Dir() / "index.html", "served by B");
  Fixture ha, hb, ia, ib;
  auto http = [&](Fixture& f, Instance& i, int p) {
    return f.Start(i.Dir().string(), (i.Dir() / "http.log").string(),
                   {"sh", "-c", "python3 -u -m http.server --bind 127.0.0.1 " + std::to_string(p) +
                                    " & sleep 0.1; while ! curl -s -o /dev/null 127.0.0.1:" + std::to_string(p) +
                                    "; do sleep 0.1; done; echo ready; wait"});
  };
  auto iperf = [&](Fixture& f, Instance& i, int p) {
    return f.Start(i.Dir().string(), (i.Dir() / "iperf.log").string(),
                   {"bash", "-c", "iperf3 -s -B 127.0.0.1 -p " + std::to_string(p) + " --forceflush --logfile " +
                                    Quote((i.Dir() / "iperf3.log").string()) + " & while ! (echo > /dev/tcp/127.0.0.1/" +
                                    std::to_string(p) + ") 2>/dev/null; do sleep 0.1; done; echo ready; wait"});
  };
  ASSERT_TRUE(http(ha, a, http_a));
  ASSERT_TRUE(http(hb, b, http_b));
  // Listen mappings (role 1) that listen at A and are dialled by B, connect
  // mappings (role 2) that B listens for.
  ASSERT_TRUE(pair.Start(json::array({Mapping("httpB", l_http_ab, http_b, 1), Mapping("iperfB", l_iperf_ab, iperf_b, 1),
                                      Mapping("httpA", l_http_ba, http_a, 2), Mapping("iperfA", l_iperf_ba, iperf_a, 2)})))
      << pair.Outputs();
  // curl both ways through the punched connection.
  auto get = [&](int p) {
    return RunCommand("curl -s --max-time 30 http://127.0.0.1:" + std::to_string(p) + "/index.html").second;
  };
  EXPECT_TRUE(WaitUntil([&] { return get(l_http_ab) == "served by B"; })) << a.Output();
  EXPECT_TRUE(WaitUntil([&] { return get(l_http_ba) == "served by A"; })) << b.Output();

  // iperf3 both ways, each direction of the data (-R) too.
  ASSERT_TRUE(iperf(ia, a, iperf_a));
  ASSERT_TRUE(iperf(ib, b, iperf_b));
  // A run starts only while the far server listens (it opens its listener
  // anew after every test); a run that stalls ends with its own output.
  for (auto [p, far] : {std::pair{l_iperf_ab, &b}, std::pair{l_iperf_ba, &a}}) {
    for (bool reverse : {false, true}) {
      SCOPED_TRACE(std::to_string(p) + (reverse ? " -R" : ""));
      const fs::path server_log = far->Dir() / "iperf3.log";
      ASSERT_TRUE(WaitUntil([&] { return IperfServerListening(server_log); })) << ReadText(server_log);
      auto [rc, out] = RunCommand(IperfClient(p, reverse));
      std::string why;
      const double bytes = IperfReceivedBytes(out, why);
      ASSERT_GE(bytes, 0) << why << " (exit " << rc << ")\n" << out << "\n---- server\n" << ReadText(server_log);
      EXPECT_EQ(rc, 0) << out;
      EXPECT_GT(bytes, 1e6) << out;
    }
  }
  // The node page of A's rendezvous server lists both nodes, without tokens.
  std::string nodes =
      a.Curl("-s " + Quote("http://127.0.0.1:" + std::to_string(pair.web_a) + "/get-p2pNode/"), "127.0.0.1").body;
  EXPECT_EQ(CountOf(nodes, "<tr><td>***</td>"), 2) << nodes;
  EXPECT_EQ(nodes.find("pairToken1234"), std::string::npos);
}

// Through the punched tunnel, both ways (a listen mapping of A, a connect
// mapping that B listens for): a long stream, then short messages back and
// forth; and short messages beside a stream whose reader has stopped, which
// must neither wait for that reader nor get through only once the stalled
// stream is cut; and the greeting of a target that speaks first reaches a
// client that has sent nothing.
TEST(P2PE2eTest, ShortMessagesGetThroughBesideLongAndStalledStreams) {
  if (auto why = PunchedPair::Unsupported(); !why.empty()) GTEST_SKIP() << why;
  StreamTarget target;
  // A target that speaks first, as a mail or database server does.
  ptest::TestServer greeter([](ptest::Sock& c) {
    if (c.Send("220 ready\n")) c.RecvAll();
  });
  const int l_ab = PortOutsidePunching(), l_ba = PortOutsidePunching();
  const int g_ab = PortOutsidePunching(), g_ba = PortOutsidePunching();
  PunchedPair pair;
  ASSERT_TRUE(pair.Start(json::array({Mapping("toB", l_ab, target.port(), 1), Mapping("toA", l_ba, target.port(), 2),
                                      Mapping("greetB", g_ab, greeter.port(), 1),
                                      Mapping("greetA", g_ba, greeter.port(), 2)})))
      << pair.Outputs();
  for (int port : {l_ab, l_ba}) {
    SCOPED_TRACE(port == l_ab ? "listen mapping of A" : "connect mapping of A, listened at B");
    ASSERT_TRUE(WaitUntil([&] { return Reachable(port); })) << pair.Outputs();
    StreamThenPing(static_cast<uint16_t>(port), target, 3);
  }
  // The greeting reaches a client that has sent nothing.
  for (int port : {g_ab, g_ba}) {
    SCOPED_TRACE(port == g_ab ? "greeting through a listen mapping" : "greeting through a connect mapping");
    ASSERT_TRUE(WaitUntil([&] { return Reachable(port); })) << pair.Outputs();
    ptest::Sock c = ptest::Sock::Connect(static_cast<uint16_t>(port));
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.RecvUntil("\n"), "220 ready\n");
  }
}

// Resident memory of a process in MiB, or -1.
double RssMiB(pid_t pid) {
  std::istringstream in(ReadText("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  }
  return -1;
}

// A peer that holds the token pushes data on 1,024 connections to a target
// that never reads: the node queues what the slot's bounds allow (48 MiB in
// all), holds the rest back through the tunnel, and gives it up when the
// peer goes. Meanwhile and after, its console's pages and an upload answer.
TEST(P2PE2eTest, APeersUnreadConnectionsHoldBoundedMemory) {
  constexpr double kBoundMiB = 160;  // above the start; the sanitized build's overhead included
  // Connections the target's kernel completes but nobody accepts or reads.
  uint16_t listened = 0;
  const int target = ptest::ListenLoopback(4096, listened);
  ASSERT_GE(target, 0);
  const int target_port = listened;
  struct CloseTarget {
    int fd;
    ~CloseTarget() { ::close(fd); }
  } close_target{target};

  const int web = FreePort(), rdv = FreePort();
  Instance node("nv-p2pm");
  node.WriteConfig(NodeConfig(web, rdv, true, "memToken1234", json::array()));
  node.Start(web, {"ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=8"});  // freed memory is not kept for checks
  ASSERT_TRUE(node.Running()) << node.Output();
  ASSERT_TRUE(WaitUntil([&] { return Reachable(rdv); }));
  FakePeer fake;
  ASSERT_TRUE(fake.Join(rdv, "memToken1234", [&] { return WaitingForAPeer(node); })) << node.Output();
  ASSERT_TRUE(WaitUntil([&] { return SlotPage(node).find("P2P建立成功") != std::string::npos; }));
  const double start = RssMiB(node.pid());
  ASSERT_GT(start, 0);
  int uploads = 0;
  std::atomic<bool> stop{false};
  std::thread drain([&] {  // whatever the node sends us
    char buf[65536];
    while (!stop && ::recv(fake.tunnel.fd(), buf, sizeof buf, 0) > 0) {
    }
  });

  // 1 MiB for each of 1,024 connections, a frame at a time round the ids.
  std::atomic<uint64_t> pushed{0};
  std::atomic<bool> done{false};
  std::thread push([&] {
    std::string frames;
    for (int round = 0; round < 205 && !stop; ++round) {
      frames.clear();
      for (int id = 0; id < 1024; ++id) {
        frames += Frame(std::string("\x06", 1) + Be(id, 2) + Be(0x7F000001, 4) + Be(target_port, 2) +
                        std::string(5120, 'm'));
      }
      if (!fake.tunnel.Send(frames)) break;
      pushed += frames.size();
    }
    done = true;
  });
  // Sampled until the push ends or stands still for three samples (the node
  // holds it back): meanwhile the node stays within the bound.
  double most = start;
  uint64_t last = 0;
  for (int still = 0; !done && still < 3;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    most = std::max(most, RssMiB(node.pid()));
    const uint64_t now = pushed.load();
    still = now == last ? still + 1 : 0;
    last = now;
  }
  EXPECT_LT(most - start, kBoundMiB) << "resident memory grew from " << start << " MiB to " << most << " MiB with "
                                     << pushed.load() / (1 << 20) << " MiB pushed";
  // While the peer holds them, the console's pages and an upload are
  // answered (the deadlines are the clients' patience, not a figure).
  const fs::path upload = node.Dir() / "upload.bin", into = node.Dir() / "uploads";
  WriteText(upload, std::string(2 << 20, 'u'));
  fs::create_directories(into);
  auto console_answers = [&](const std::string& when) {
    SCOPED_TRACE(when);
    const Reply page = node.Curl("-s --max-time 120 " + Quote(node.Url("/")), "127.0.0.1");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("</html>"), std::string::npos) << page.body.substr(0, 300);
    const Reply slot = node.Curl("-s --max-time 120 " + Quote(node.Url("/get-p2pList?id=0")), "127.0.0.1");
    EXPECT_EQ(slot.status, 200);
    EXPECT_NE(slot.body.find("</html>"), std::string::npos) << slot.body.substr(0, 300);
    const std::string name = "up-" + std::to_string(++uploads) + ".bin";
    const Reply up = node.Curl("-s --max-time 120 -F " + Quote("path=C:" + into.string()) + " -F " +
                                   Quote("file=@" + upload.string() + ";filename=" + name) + " " +
                                   Quote(node.Url("/upload-file")),
                               "127.0.0.1");
    EXPECT_EQ(up.status, 201) << up.body;
    std::error_code ec;
    EXPECT_EQ(fs::file_size(into / name, ec), 2u << 20) << ec.message();
  };
  console_answers("while the peer's connections are unread");
  // The peer goes: the tunnel's buffers go with it.
  stop = true;
  ::shutdown(fake.tunnel.fd(), SHUT_RDWR);
  push.join();
  drain.join();
  EXPECT_TRUE(WaitUntil([&] { return SlotPage(node).find("P2P建立成功") == std::string::npos; })) << node.Output();
  EXPECT_TRUE(WaitUntil([&] { return RssMiB(node.pid()) - start < kBoundMiB / 2; }))
      << "resident memory stayed at " << RssMiB(node.pid()) << " MiB after the peer left (" << start << " at the start)";
  console_answers("after the peer left");
}

}  // namespace
