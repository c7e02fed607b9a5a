// The P2P layers without the service: frames and their helpers, the NAT
// classifier (its decision table and a real exchange with a small STUN
// server on loopback), the raw IPv4 reception of the SYN observer, and a
// tunnel's handler against the test as its peer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/io/runtime.h"
#include "base/core/json.h"
#include "core/header/config.h"
#include "net_util.h"
#include "p2p/p2p/clients.h"
#include "p2p/p2p/frames.h"
#include "p2p/p2p/stun.h"
#include "platform/raw_ipv4.h"
#include "wait_until.h"

namespace {

using namespace p2p;

// The network threads that the raw-socket and rendezvous tests start.
class IoThreadsEnv : public ::testing::Environment {
 public:
  // Several tests start the I/O threads and leave them running for the next one, so they are
  // stopped here, once, after the last test has ended.
  void TearDown() override { nv::base::StopIoThreads(); }
};
// The variable exists to make the call run during static initialisation, before the tests begin.
// GoogleTest takes ownership of the environment and deletes it, so nothing here may.
const auto* const kIoThreadsEnv = ::testing::AddGlobalTestEnvironment(new IoThreadsEnv);

// Two uppercase digits a byte with a space between bytes, so a failed comparison shows the frame
// readably: the bytes 3 and 31 become "03 1F". Empty input gives an empty string.
std::string Hex(std::string_view s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: with a signed char a byte such as 0xC0 would be negative and the
  // shift below would index before the digit table.
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST(Frames, BuildersWriteTheLayoutsByteForByte) {
  // The first four bytes are a big-endian length that doesn't count itself. Here it is 9: one byte
  // of type, two of port (0x1F90 is 8080), four of address and two of port (0x0050 is 80).
  EXPECT_EQ(Hex(ListenRequestFrame(8080, static_cast<uint32_t>(StringIpToInt("192.168.1.10")), 80)),
            "00 00 00 09 03 1F 90 C0 A8 01 0A 00 50");
  // The payload is type, id and two zero bytes, five in all. The parser test below also accepts a
  // close payload of three bytes, without those zeros.
  EXPECT_EQ(Hex(CloseFrame(0x1234)), "00 00 00 05 04 12 34 00 00");
  EXPECT_EQ(Hex(ConnectDataFrame(0x0102, "")), "00 00 00 03 05 01 02");
  // 0x0B is 11: type 1, id 2, address 4, port 2 and the two bytes of "hi".
  EXPECT_EQ(Hex(ListenDataFrame(7, 0x7F000001, 443, "hi")), "00 00 00 0B 06 00 07 7F 00 00 01 01 BB 68 69");
  // The listen kind has the longer head, so a full chunk behind it has to come to exactly
  // kMaxFrame.
  EXPECT_EQ(ListenDataFrame(1, 0, 0, std::string(kMaxChunk, 'x')).size(), kMaxFrame);
}

TEST(Frames, NumberAndAddressHelpers) {
  // The value is written big-endian in its own width and the rest is filled with zeros on the
  // right, so a 16-bit 0x1234 asked for as four bytes is not 00 00 12 34.
  EXPECT_EQ(Hex(Number2Bytes(static_cast<uint16_t>(0x1234), 4)), "12 34 00 00");
  // This value needs 33 bits; the low 32 are kept and the leading 1 is dropped.
  EXPECT_EQ(Hex(Number2Bytes(static_cast<long>(0x1C0A8010AL), 4)), "C0 A8 01 0A");
  EXPECT_EQ(Hex(Number2Bytes(static_cast<int8_t>(-1), 2)), "FF 00");
  EXPECT_EQ(Hex(Number2Bytes64(0x0102030405060708ULL, 8)), "01 02 03 04 05 06 07 08");
  // A type that is not a number gives an empty string rather than an error.
  EXPECT_EQ(Number2Bytes(std::string("text"), 4), "");

  struct Case {
    const char* text;
    uint32_t want;
  };
  for (const Case& c : {Case{"10.0.0.1", 0x0A000001}, Case{"192.168.1.10.99", 0xC0A8010A}, Case{"example.com", 0},
                        Case{"10.1", 0x0A010000}, Case{"", 0}, Case{"1.2.3.256", 0x01020300 | 0x100},
                        Case{"300.0.0.0", static_cast<uint32_t>(300u << 24)}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(static_cast<uint32_t>(StringIpToInt(c.text)), c.want);
  }
  EXPECT_EQ(IpIntToString(0xC0A8010A), "192.168.1.10");
  EXPECT_EQ(IpIntToString(0x1C0A8010AL), "192.168.1.10");
}

TEST(Frames, HostAndPortSplit) {
  auto ok = GetIpPortFromAddr("203.0.113.7:40000");
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.host, "203.0.113.7");
  EXPECT_EQ(ok.port, 40000);
  // Port 0 is accepted and the host need not be an IP address.
  EXPECT_TRUE(GetIpPortFromAddr("h:0").ok);
  // In order: a port one past the 16-bit range, no colon, more than one colon, an empty port, then
  // a sign, a space and a letter that a lenient number parser would let through. Each failure must
  // also leave host and port empty, so no half-parsed value can be used.
  for (const char* bad : {"1.2.3.4:65536", "1.2.3.4", "[::1]:80", "1.2.3.4:", "1.2.3.4:+80", "1.2.3.4: 80",
                          "1.2.3.4:8a"}) {
    SCOPED_TRACE(bad);
    auto r = GetIpPortFromAddr(bad);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.host, "");
    EXPECT_EQ(r.port, 0);
  }
}

TEST(Frames, RandPortCoversBothEnds) {
  std::set<int64_t> seen;
  // Both bounds are inclusive, so three values are possible. The loop ends as soon as all have
  // been seen; with even draws, missing one of them 2000 times over is practically impossible.
  for (int i = 0; i < 2000 && seen.size() < 3; ++i) {
    int64_t v = RandPort(-1, 1);
    ASSERT_GE(v, -1);
    ASSERT_LE(v, 1);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 3u);
  for (int i = 0; i < 1000; ++i) {
    int64_t v = RandPort(10000, 50000);
    ASSERT_TRUE(v >= 10000 && v <= 50000) << v;
  }
  // The check ends the process, so GoogleTest runs the call in a child process and matches the
  // message against its error output.
  EXPECT_DEATH(RandPort(2, 1), "the min is greater than max!");
}

TEST(Frames, ParsePayloadChecksLengthPerType) {
  struct Case {
    std::string payload;
    bool ok;
  };
  // Lengths are given explicitly where a payload holds a zero byte, since a plain literal would
  // end there. Eight bytes of type 6 are one short of its head (1 + 2 + 4 + 2 = 9), and two of
  // type 5 are one short of type and id. The unknown type 9 passes, so a caller can't take a
  // parsed frame for one of a known type.
  for (const Case& c : {Case{"", false}, Case{std::string("\x03\x00", 2), false}, Case{std::string(8, '\x06'), false},
                        Case{std::string(9, '\x01'), true}, Case{std::string("\x04\x00\x01", 3), true},
                        Case{std::string("\x05\x00", 2), false}, Case{std::string("\x09", 1), true}}) {
    SCOPED_TRACE(Hex(c.payload));
    EXPECT_EQ(ParsePayload(c.payload).has_value(), c.ok);
  }
  // The literal is split before "data" because d and a are hex digits and would otherwise be read
  // as part of the \xBB escape. The length is 13: a head of 9 and 4 bytes of data.
  auto f = ParsePayload(std::string_view("\x06\x00\x07\x7F\x00\x00\x01\x01\xBB" "data", 13));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->id, 7);
  EXPECT_EQ(f->ip, 0x7F000001u);
  EXPECT_EQ(f->port, 443);
  EXPECT_EQ(f->data, "data");
}

TEST(Frames, CutterHandlesSplitsJoinsAndOversize) {
  const std::string a = ConnectDataFrame(1, "first"), b = CloseFrame(2);
  FrameCutter c;
  c.Append(a + b);  // two frames in one read
  auto p1 = c.Next();
  ASSERT_TRUE(p1);
  EXPECT_EQ(ParsePayload(*p1)->data, "first");
  auto p2 = c.Next();
  ASSERT_TRUE(p2);
  EXPECT_EQ(ParsePayload(*p2)->type, kClose);
  EXPECT_FALSE(c.Next());

  // Byte by byte, also inside the length: dispatched only once complete.
  FrameCutter d;
  int got = 0;
  // With one byte per Append, the cutter has to remember a partial length as well as a partial
  // payload.
  for (char ch : a + b) {
    d.Append(std::string_view(&ch, 1));
    while (d.Next()) ++got;
  }
  EXPECT_EQ(got, 2);
  EXPECT_EQ(d.pending(), 0u);

  FrameCutter e;
  // The four length bytes alone are enough for the refusal; no payload has to arrive first. Next
  // answers nothing here just as for an incomplete frame, so bad() is what tells the two apart.
  e.Append(Number2Bytes(static_cast<uint32_t>(kMaxPayload + 1), 4));
  EXPECT_FALSE(e.Next());
  EXPECT_TRUE(e.bad());
  FrameCutter f;
  // The limit is inclusive: a payload of exactly kMaxPayload still comes through.
  f.Append(Number2Bytes(static_cast<uint32_t>(kMaxPayload), 4) + std::string(kMaxPayload, '\x05'));
  EXPECT_TRUE(f.Next());
  EXPECT_FALSE(f.bad());
}

// Heads written in front of data already in place make the same bytes as the
// builders, for an empty, a short and a longest chunk of either kind.
TEST(Frames, HeadsWrittenInPlaceMatchTheBuilders) {
  for (size_t len : {size_t{0}, size_t{1}, size_t{300}, kMaxChunk}) {
    const std::string data(len, static_cast<char>('a' + len % 26));
    for (bool listen : {false, true}) {
      const std::string want = listen ? ListenDataFrame(0xBEEF, 0xC0A8010A, 8443, data) : ConnectDataFrame(0xBEEF, data);
      const size_t head = listen ? kListenDataHead : kConnectDataHead;
      // The head is prefilled with 0xEE so that a byte the writer leaves out shows up in the
      // comparison.
      std::string buf(head + len, '\xEE');
      std::copy(data.begin(), data.end(), buf.begin() + static_cast<long>(head));
      // Address and port are passed for both kinds, but a connect frame has no room for them.
      // Writing them anyway would run into the data, which the comparison below would show.
      EXPECT_EQ(WriteDataFrameHead(buf.data(), listen, 0xBEEF, 0xC0A8010A, 8443, len), head);
      EXPECT_EQ(Hex(buf), Hex(want)) << "listen=" << listen << " len=" << len;
    }
  }
}

// Many frames of every kind joined into one stream and fed without copying in
// pieces of many sizes (inside a length, at a frame's edge, larger than a
// frame, the whole stream at once) come back whole, in order and unchanged;
// each piece stays the caller's until Next answers nothing.
TEST(Frames, FedPiecesGiveBackEveryFrameOfAJoinedStream) {
  std::vector<std::string> frames;
  for (int i = 0; i < 200; ++i) {
    // The multiplier scatters the lengths over 0 to kMaxChunk, both included; the first frame,
    // with i = 0, has no data.
    const size_t len = (static_cast<size_t>(i) * 977) % (kMaxChunk + 1);
    const std::string data(len, static_cast<char>(i));
    // Remainders 3 and 4 both fall to the default, so of the 200 frames 80 are connect data and 40
    // are of each other kind.
    switch (i % 5) {
      case 0: frames.push_back(ListenDataFrame(static_cast<uint16_t>(i), 0x7F000001, 80, data)); break;
      case 1: frames.push_back(CloseFrame(static_cast<uint16_t>(i))); break;
      case 2: frames.push_back(ListenRequestFrame(static_cast<uint16_t>(i), 0x0A000001, 22)); break;
      default: frames.push_back(ConnectDataFrame(static_cast<uint16_t>(i), data)); break;
    }
  }
  frames.push_back(ListenDataFrame(9, 1, 2, std::string(kMaxChunk, 'z')));  // a longest frame last
  std::string stream;
  for (auto& f : frames) stream += f;

  // Pieces of 1, 2 and 3 bytes cut inside the four-byte length, 13 is exactly one listen request
  // frame, and the sizes around kMaxFrame put cuts just before, at and just after the end of a
  // longest frame.
  for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{13}, kMaxFrame - 1, kMaxFrame,
                       kMaxFrame + 1, size_t{64 * 1024}, size_t{256 * 1024}, stream.size()}) {
    FrameCutter c;
    std::vector<std::string> got;
    for (size_t at = 0; at < stream.size(); at += piece) {
      std::string copy = stream.substr(at, piece);  // freed before the next piece
      // The cutter may read from this buffer until Next answers nothing, so the loop below has to
      // drain it first. What remains of an unfinished frame must by then be in the cutter's own
      // storage.
      c.Feed(copy);
      while (auto p = c.Next()) got.emplace_back(*p);
      std::fill(copy.begin(), copy.end(), '\0');  // nothing of it may be read later
    }
    EXPECT_FALSE(c.bad()) << piece;
    EXPECT_EQ(c.pending(), 0u) << piece;
    ASSERT_EQ(got.size(), frames.size()) << "piece " << piece;
    for (size_t i = 0; i < frames.size(); ++i) {
      // Next gives the payload without the four length bytes, hence the offset.
      ASSERT_EQ(got[i], frames[i].substr(4)) << "piece " << piece << ", frame " << i;
    }
  }

  // A declared length no sender makes ends the stream, fed whole or split
  // after a frame begun in an earlier piece.
  const std::string oversize = Number2Bytes(static_cast<uint32_t>(kMaxPayload + 1), 4) + "xx";
  FrameCutter whole;
  whole.Feed(oversize);
  EXPECT_FALSE(whole.Next());
  EXPECT_TRUE(whole.bad());
  FrameCutter split;
  // frames[1] is a close frame. Behind it come two of the four length bytes, so the oversized
  // length is itself split between the two pieces.
  const std::string first = frames[1] + oversize.substr(0, 2), second = oversize.substr(2);
  split.Feed(first);
  EXPECT_TRUE(split.Next());
  // Half a length can't be judged yet: nothing comes out, and the refusal waits for the other two
  // bytes.
  EXPECT_FALSE(split.Next());
  split.Feed(second);
  EXPECT_FALSE(split.Next());
  EXPECT_TRUE(split.bad());
}

// ---- NAT classification -----------------------------------------------------

// A NAT that answers per test as the table says.
struct FakeNat {
  // The address that each of the server's two endpoints reports back for the client. An empty one
  // means that endpoint gives no answer at all.
  std::optional<StunEndpoint> mapped_primary, mapped_other;
  // Whether an answer gets through when the server sends it from another address and port, or from
  // another port alone, and whether answers name the server's second endpoint.
  bool answer_both_changed = false, answer_port_changed = false, has_changed = true;
  Discovery Run(const StunEndpoint& local) {
    const StunEndpoint server{"203.0.113.1", 3478}, other{"203.0.113.2", 3479};
    // The flags ask the server to answer from a changed address (ci) and a changed port (cp). The
    // lambda captures locals by reference, which holds because Classify runs within this call.
    BindingTest t = [&](const StunEndpoint& to, bool ci, bool cp) -> std::optional<BindingAnswer> {
      // The report depends on the destination; two different values here are what makes a NAT
      // symmetric.
      std::optional<StunEndpoint> mapped = to == other ? mapped_other : mapped_primary;
      if (!mapped) return std::nullopt;
      // A plain request has neither flag set and passes both filters, so it is answered whenever a
      // mapped address exists.
      if (ci && cp && !answer_both_changed) return std::nullopt;
      if (!ci && cp && !answer_port_changed) return std::nullopt;
      BindingAnswer a{*mapped, has_changed ? std::optional(other) : std::nullopt};
      return a;
    };
    return Classify(t, server, local);
  }
};

TEST(Stun, ClassifiesEveryOutcome) {
  // pub2 differs from pub in the port alone, which is already enough for NAT4.
  const StunEndpoint local{"192.0.2.2", 5000}, pub{"203.0.113.254", 5000}, pub2{"203.0.113.254", 6000};
  struct Case {
    const char* name;
    FakeNat nat;
    StunEndpoint local;
    std::string want;
  };
  // The initialisers follow the field order: both mapped addresses, both-changed, port-changed,
  // has_changed. A mapped address equal to the local one means no translation, and then the
  // both-changed answer separates open from firewall. Behind a NAT that answer means NAT1; without
  // it, differing mapped addresses mean NAT4, and with equal ones the port-changed answer
  // separates NAT2 from NAT3.
  std::vector<Case> cases = {
      {"blocked", FakeNat{}, local, "UDP is blocked"},
      {"open", FakeNat{local, local, true, true}, local, "Not behind a NAT"},
      {"firewall", FakeNat{local, local, false, false}, local, "Symmetric UDP firewall"},
      {"full cone", FakeNat{pub, pub, true, true}, local, "NAT1"},
      {"restricted", FakeNat{pub, pub, false, true}, local, "NAT2"},
      {"port restricted", FakeNat{pub, pub, false, false}, local, "NAT3"},
      {"symmetric", FakeNat{pub, pub2, false, false}, local, "NAT4"},
      {"other address silent", FakeNat{pub, std::nullopt, false, false}, local, "Test failed"},
      {"no changed address", FakeNat{pub, pub, false, false, false}, local, "Unexpected response from the STUN server"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Discovery d = c.nat.Run(c.local);
    EXPECT_EQ(NatClassText(d.nat), c.want);
  }
  EXPECT_EQ(NatClassText(NatClass::kUnknown), "Unknown");
}

TEST(Stun, ParsesAnswersAndRejectsStrangers) {
  const std::string tid(16, 'T');
  std::string req = BuildBindingRequest(tid, true, false);
  EXPECT_EQ(Hex(req.substr(0, 2)), "00 01");
  EXPECT_NE(req.find("StunClient"), std::string::npos);
  EXPECT_NE(Hex(req).find("00 03 00 04 00 00 00 04"), std::string::npos);  // CHANGE-REQUEST, change IP

  // Builds one address attribute: type, length 8, a zero byte, family 1 for IPv4, then port and
  // address in network order.
  auto attr = [](uint16_t type, uint32_t ip, uint16_t port) {
    return Number2Bytes(type, 2) + Number2Bytes(static_cast<uint16_t>(8), 2) + std::string("\x00\x01", 2) +
           Number2Bytes(port, 2) + Number2Bytes(ip, 4);
  };
  std::string attrs = attr(0x0020, 0xC0000202 ^ 0x2112A442, static_cast<uint16_t>(5000 ^ 0x2112)) +
                      attr(0x802c, 0xCB007102, 3479);
  // The 20-byte header is type, attribute length and the 16-byte transaction id. Two attributes of
  // 12 bytes make the length 24 and the message 44 bytes.
  std::string msg = std::string("\x01\x01", 2) + Number2Bytes(static_cast<uint16_t>(attrs.size()), 2) + tid + attrs;
  auto a = ParseBindingResponse(msg, tid);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->mapped, (StunEndpoint{"192.0.2.2", 5000}));
  ASSERT_TRUE(a->changed);
  EXPECT_EQ(*a->changed, (StunEndpoint{"203.0.113.2", 3479}));
  EXPECT_FALSE(ParseBindingResponse(msg, std::string(16, 'X')));   // another transaction
  // Thirty bytes leave 10 after the header while it still announces 24.
  EXPECT_FALSE(ParseBindingResponse(msg.substr(0, 30), tid));       // cut short
}

// A classic STUN server on 127.0.0.1 and 127.0.0.2, ports p and p+1, that
// answers from the address the CHANGE-REQUEST asks for (or never, when told).
class LoopStun {
 public:
  explicit LoopStun(bool answer_changes) : answer_changes_(answer_changes) {
    // The start depends on the process id, so test processes running side by side begin at
    // different ports. Each attempt needs a pair of ports, hence the step of two.
    for (uint16_t base = 20000 + static_cast<uint16_t>(getpid() % 20000);; base += 2) {
      if (Bind(base)) break;
      // Bind stores a descriptor before trying to bind it, so the failed one is closed here too.
      // Resetting to -1 keeps a later round from closing a number that may by then belong to
      // something else.
      for (int& fd : fds_) if (fd >= 0) ::close(fd), fd = -1;
    }
    thread_ = std::thread([this] { Serve(); });
  }
  // The thread sees the flag after at most one pass over the sockets, each of which waits up to 20
  // ms. It is joined before the descriptors are closed because it still reads from them.
  ~LoopStun() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  bool Bind(uint16_t port) {
    port_ = port;
    const char* ips[2] = {"127.0.0.1", "127.0.0.2"};
    for (int i = 0; i < 4; ++i) {
      fds_[i] = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port + (i & 1)));
      inet_pton(AF_INET, ips[i >> 1], &a.sin_addr);
      if (bind(fds_[i], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    }
    return true;
  }
  void Serve() {
    while (!stop_) {
      for (int i = 0; i < 4; ++i) {
        // One thread polls four sockets in turn; the short timeout keeps a silent one from holding
        // up the others or the stop.
        timeval tv{0, 20000};
        setsockopt(fds_[i], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[1024];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fds_[i], buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // Covers a timeout or error, where n is -1, as well as anything shorter than the STUN
        // header.
        if (n < 20) continue;
        std::string_view req(buf, static_cast<size_t>(n));
        uint32_t flags = 0;
        // CHANGE-REQUEST is recognised when it is the first attribute: its type is at offset 20,
        // its value at 24 to 27, and the flags are in the last byte.
        if (n >= 28 && req[20] == 0 && req[21] == 3) flags = static_cast<uint8_t>(req[27]);
        if (flags && !answer_changes_) continue;
        int out = i ^ ((flags & 4) ? 2 : 0) ^ ((flags & 2) ? 1 : 0);
        auto attr = [](uint16_t type, uint32_t ip, uint16_t port) {
          return Number2Bytes(type, 2) + Number2Bytes(static_cast<uint16_t>(8), 2) + std::string("\x00\x01", 2) +
                 Number2Bytes(port, 2) + Number2Bytes(ip, 4);
        };
        // Reports the sender as seen on the socket, then the server's other endpoint, which is
        // given as socket 3 whichever socket was asked.
        std::string attrs = attr(0x0001, ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)) +
                            attr(0x0005, 0x7F000002, static_cast<uint16_t>(port_ + 1));
        // Bytes 4 to 19 of the request are its transaction id; the client drops an answer that
        // doesn't repeat it.
        std::string msg = std::string("\x01\x01", 2) + Number2Bytes(static_cast<uint16_t>(attrs.size()), 2) +
                          std::string(req.substr(4, 16)) + attrs;
        sendto(fds_[out], msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }
  bool answer_changes_;
  uint16_t port_ = 0;
  int fds_[4] = {-1, -1, -1, -1};
  // Atomic because the destructor sets it while the server thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(Stun, DiscoversOverRealUdp) {
  {
    // Loopback translates nothing, so the mapped address equals the local one. Whether the
    // changed-address requests are answered then decides between this outcome and the firewall one
    // below.
    LoopStun server(true);
    Discovery d = DiscoverNat(server.Address(), std::chrono::milliseconds(2000), 3);
    EXPECT_EQ(NatClassText(d.nat), "Not behind a NAT");
    ASSERT_TRUE(d.external);
    EXPECT_EQ(d.external->ip, "127.0.0.1");
  }
  {
    LoopStun server(false);
    // The unanswered requests have to run out their full wait here, so the timeout is shorter than
    // above.
    Discovery d = DiscoverNat(server.Address(), std::chrono::milliseconds(300), 2);
    EXPECT_EQ(NatClassText(d.nat), "Symmetric UDP firewall");
  }
  // Nobody listens: blocked, after a bounded wait.
  Discovery none = DiscoverNat("127.0.0.1:9", std::chrono::milliseconds(200), 1);
  EXPECT_EQ(NatClassText(none.nat), "UDP is blocked");
  EXPECT_EQ(DiscoverNat("not-an-address").nat, NatClass::kUnknown);
}

// ---- Raw IPv4 ---------------------------------------------------------------

TEST(RawIpv4, StripsTheIpHeader) {
  // A 20-byte TCP header: the ports take 4 bytes and the next 9 are zero, which puts the flags at
  // offset 13, where 0x02 is SYN alone.
  std::string tcp = Number2Bytes(static_cast<uint16_t>(40001), 2) + Number2Bytes(static_cast<uint16_t>(12345), 2) +
                    std::string(9, '\0') + std::string("\x02", 1) + std::string(6, '\0');
  std::string ip(24, '\0');  // a header with options: IHL 6
  // Version 4 and a header of 6 words, 24 bytes. Code that assumed the usual 20 would read the
  // zero option bytes as ports and get 0 for both.
  ip[0] = 0x46;
  ip[9] = IPPROTO_TCP;
  const std::string packet = ip + tcp;
  auto seg = nv::platform::StripIPv4Header(packet);
  ASSERT_TRUE(seg);
  auto h = nv::platform::ParseTcpHeader(*seg);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->src_port, 40001);
  EXPECT_EQ(h->dst_port, 12345);
  EXPECT_EQ(h->flags, 2);
  ip[9] = IPPROTO_UDP;
  const std::string udp = ip + tcp;
  EXPECT_FALSE(nv::platform::StripIPv4Header(udp));
  // The first byte announces a 20-byte header, but the packet has only 10 bytes.
  EXPECT_FALSE(nv::platform::StripIPv4Header(std::string(10, '\x45')));
  // One byte short of the smallest TCP header.
  EXPECT_FALSE(nv::platform::ParseTcpHeader(tcp.substr(0, 19)));
}

TEST(RawIpv4, SeesASynFromLoopback) {
  nv::base::StartIoThreads();
  auto& ioc = nv::base::IoContext();
  auto strand = asio::make_strand(ioc);
  auto sock = std::make_shared<nv::platform::RawTcpV4Socket>(strand);
  if (auto st = sock->Open("127.0.0.1"); !st) GTEST_SKIP() << "raw sockets need CAP_NET_RAW: " << st.text;
  // A SYN to a port nobody listens on, from a port of our choosing.
  int target_fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  // The port is still 0, so the kernel picks a free one, and getsockname reads back which. Without
  // a listen on it, a connect is refused, but its SYN still crosses the loopback interface.
  bind(target_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(target_fd, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t closed_port = ntohs(a.sin_port);
  ::close(target_fd);  // the port is now closed

  std::promise<std::pair<uint16_t, uint16_t>> seen;
  auto fut = seen.get_future();
  // A coroutine lambda reads its captures from the closure, not from the coroutine's own frame, so
  // the closure is a named local that must outlive the running coroutine.
  auto task = [sock, closed_port, &seen]() -> asio::awaitable<void> {
    for (;;) {
      auto r = co_await sock->Receive();
      if (!r.ok()) co_return;
      auto h = nv::platform::ParseTcpHeader(r->segment);
      // A raw socket also sees unrelated TCP traffic of the host, so the port is matched too.
      // Comparing the flags with exactly 2 leaves out segments that carry more than SYN.
      if (h && h->dst_port == closed_port && h->flags == 2 && r->from == "127.0.0.1") {
        seen.set_value({h->src_port, h->dst_port});
        co_return;
      }
    }
  };
  asio::co_spawn(strand, task(), asio::detached);
  int c = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in me{};
  me.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &me.sin_addr);
  // Binding before connecting makes the source port known in advance, so the test can check that
  // the observer reports that very port.
  bind(c, reinterpret_cast<sockaddr*>(&me), sizeof me);
  len = sizeof me;
  getsockname(c, reinterpret_cast<sockaddr*>(&me), &len);
  a.sin_port = htons(closed_port);
  (void)connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::close(c);
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto [src, dst] = fut.get();
  EXPECT_EQ(src, ntohs(me.sin_port));
  EXPECT_EQ(dst, closed_port);
  // Closing runs on the strand, like the receiving, and the captured pointer keeps the socket
  // alive until then.
  asio::post(strand, [sock] { sock->Close(); });
}

// The local port of the rendezvous dial: one that another socket holds,
// a listener or a connection from it to the same server, is drawn again at
// once, and the dial leaves from the next free one.
TEST(RendezvousDial, ATakenLocalPortIsDrawnAgainAtOnce) {
  nv::base::StartIoThreads();
  uint16_t server_port = 0;
  const int server = ptest::ListenLoopback(16, server_port);
  ASSERT_GE(server, 0);
  // Opens a TCP socket on a port the kernel picks, reports that port and returns the descriptor,
  // which the caller has to close.
  auto bound = [](bool reuse, uint16_t* port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    if (reuse) {
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
  };
  uint16_t listening = 0, connected = 0, free_port = 0;
  // Without the reuse options this listener holds its port exclusively, so the dial fails already
  // at bind.
  const int l = bound(false, &listening);
  ASSERT_EQ(listen(l, 1), 0);
  // Bound as the dial binds (address and port reuse), and connected to the
  // server: the dial's own bind passes, its connect cannot.
  const int c = bound(true, &connected);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(server_port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  // This takes the combination of local port, server address and server port. A second connection
  // with the same four values can't exist, which is why the dial fails at connect for this port.
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ::close(bound(false, &free_port));

  // The order matters: a port that fails at bind, one that fails at connect, then one that works.
  const std::vector<uint16_t> ports{listening, connected, free_port};
  size_t draws = 0;
  uint16_t drawn = 0;
  std::promise<nv::base::Result<nv::base::DialedSocket>> done;
  auto dial = [&]() -> asio::awaitable<void> {
    nv::base::DialOptions opt;
    opt.timeout = kDialTimeout;
    opt.reuse_local = true;
    // The index stops at the last entry, so a surplus draw gives the free port again instead of
    // reading past the end. The counter still rises, and the check for three draws would notice.
    auto draw = [&] { return ports[std::min(draws++, ports.size() - 1)]; };
    done.set_value(co_await DialFromDrawnPort("127.0.0.1", server_port, opt, std::move(draw), &drawn));
  };
  asio::co_spawn(asio::make_strand(nv::base::NextIoContext()), dial(), asio::detached);
  // Waits for the result; the coroutine uses the locals above by reference, so they have to stay
  // in place until it has delivered.
  auto got = done.get_future().get();
  ASSERT_TRUE(got.ok()) << got.status().text;
  EXPECT_EQ(draws, 3u);
  EXPECT_EQ(drawn, free_port);
  boost::system::error_code ec;
  EXPECT_EQ(got->socket.local_endpoint(ec).port(), free_port);
  ::close(c);
  ::close(l);
  ::close(server);
}

// A tunnel's handler with its idle limit set short, the test as its peer:
// a forwarded connection that only receives (a download whose client sends
// nothing) lives on while the data flows, however long that is; one that
// moves nothing either way is closed once the limit has passed.
TEST(Tunnel, OnlyAConnectionIdleBothWaysIsClosed) {
  nv::base::StartIoThreads();
  {
    // The configuration is shared with the I/O threads, so its lock is held even for this resize.
    // The handler below is created for slot 0.
    std::lock_guard lock(header::gConfigLock);
    header::TotalData.P2PClient.resize(kSlots);
  }
  // The targets: each keeps what it got and notes its end.
  struct Seen {
    std::atomic<uint64_t> bytes{0};
    std::atomic<bool> ended{false};
  };
  std::map<int, Seen> seen;  // by the first byte each connection sends
  // Both entries are made before the server starts. Its connections then look them up with at(),
  // which doesn't insert, so the map itself stays unchanged while they run.
  Seen& streamed = seen[0];
  Seen& quiet = seen[1];
  ptest::TestServer target([&](ptest::Sock& c) {
    std::string first = c.Recv(1);
    if (first.empty()) return;
    // The first byte, '0' or '1', says which entry the connection belongs to. It is consumed here
    // and not counted, so the quiet connection must end with a count of zero.
    Seen& mine = seen.at(first[0] - '0');
    char buf[65536];
    for (ssize_t n; (n = ::recv(c.fd(), buf, sizeof buf, 0)) > 0;) mine.bytes += static_cast<uint64_t>(n);
    mine.ended = true;
  });

  uint16_t lport = 0;
  const int lfd = ptest::ListenLoopback(1, lport);
  ASSERT_GE(lfd, 0);

  auto strand = asio::make_strand(nv::base::NextIoContext());
  auto h = std::make_shared<Handler>(strand, 0);
  // Set before StartTunnel runs, so that the whole life of the tunnel is under the short limit.
  h->idle_limit = std::chrono::seconds(3);
  h->P2PConn = std::make_shared<tcp::socket>(strand);
  error_code ec;
  // The kernel completes the connection through the listen backlog, so one thread can connect
  // first and accept afterwards.
  h->P2PConn->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), lport), ec);
  ASSERT_FALSE(ec) << ec.message();
  ptest::Sock peer(accept(lfd, nullptr, nullptr));
  ::close(lfd);
  ASSERT_TRUE(peer.ok());
  asio::post(strand, [h] { h->StartTunnel(); });
  // Somebody has to read the handler's output; left unread, it could fill the socket buffers and
  // hold the tunnel up.
  std::thread drain([&] {  // the node's frames: the hello, window frames
    char buf[65536];
    while (::recv(peer.fd(), buf, sizeof buf, 0) > 0) {
    }
  });

  auto data = [&](uint16_t id, std::string_view bytes) {
    return ListenDataFrame(id, 0x7F000001, target.port(), bytes);
  };
  // Two frames in one send open two forwarded connections, ids 1 and 2, each with its identifying
  // digit as first data.
  ASSERT_TRUE(peer.Send(data(1, "0") + data(2, "1")));
  // Data towards the streamed target only, until the quiet one has been
  // closed and twice the limit has passed: the stream went through longer
  // than the limit without a byte back.
  const auto start = std::chrono::steady_clock::now();
  const std::string piece(1024, 's');
  // Both conditions must be met to leave: the quiet connection has ended and at least 6 seconds,
  // twice the limit of 3, have passed. At one piece about every 20 ms the stream is never near its
  // own limit.
  while (!quiet.ended || std::chrono::steady_clock::now() - start < 2 * h->idle_limit) {
    ASSERT_FALSE(streamed.ended) << "the connection that only received was closed";
    ASSERT_TRUE(peer.Send(data(1, piece)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120)) << "the quiet connection stayed";
  }
  EXPECT_GT(streamed.bytes.load(), 0u);
  EXPECT_FALSE(streamed.ended);
  EXPECT_EQ(quiet.bytes.load(), 0u);

  ::shutdown(peer.fd(), SHUT_RDWR);
  // The shutdown above makes the thread's recv return 0, so the join can finish.
  drain.join();
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  // The teardown runs on the handler's strand and then waits for its tasks. The lambda is passed
  // without being called, so co_spawn keeps it, and the handler it holds, for as long as the
  // coroutine runs.
  asio::co_spawn(strand, [h]() -> asio::awaitable<void> {
    h->TearDown();
    co_await h->tasks.StopAndWait();
  }, [done](std::exception_ptr) { done->set_value(); });
  EXPECT_EQ(fut.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // The target notices the closed connection on its own thread, a little after the teardown, so
  // this waits rather than checks once.
  EXPECT_TRUE(nvtest::WaitUntil([&] { return streamed.ended.load(); }));
}

}  // namespace

namespace {

// The adding of a slot's mapping: checks, append and save as one step.
class AddMappingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder.
    dir_ = std::filesystem::temp_directory_path() / ("nv-p2p-add-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::lock_guard lock(header::gConfigLock);
    saved_path_ = header::gConfigPath;
    header::gConfigPath = (dir_ / "norvane.cfg").string();
    // The slots a loaded configuration always has.
    if (header::TotalData.P2PClient.size() < static_cast<size_t>(p2p::kSlots))
      header::TotalData.P2PClient.resize(p2p::kSlots);
    // The configuration is global and outlives a test, so the slot is emptied before each one as
    // well as after.
    header::TotalData.P2PClient[kSlot].P2PMappingPort.clear();
  }
  // Puts back the former path before the folder goes, so that a later save isn't sent into a
  // removed one. The lock is released before the files are deleted.
  void TearDown() override {
    {
      std::lock_guard lock(header::gConfigLock);
      header::gConfigPath = saved_path_;
      header::TotalData.P2PClient[kSlot].P2PMappingPort.clear();
    }
    std::filesystem::remove_all(dir_);
  }
  // A mapping to a fixed target, so that name, listening port and role are what tells two of them
  // apart. It starts enabled for role 1 and disabled otherwise.
  static header::P2PMappingPort Mapping(const std::string& name, uint16_t lport, uint8_t role) {
    header::P2PMappingPort m;
    m.Name = name;
    m.ListenPort = lport;
    m.ConnectIP = "127.0.0.1";
    m.ConnectPort = 22;
    m.Role = role;
    m.Status = role == 1;
    return m;
  }
  // "name/role" of each mapping of the slot, in memory and in the file.
  static std::vector<std::string> InMemory() {
    std::vector<std::string> out;
    std::lock_guard lock(header::gConfigLock);
    for (const auto& m : header::TotalData.P2PClient[kSlot].P2PMappingPort)
      out.push_back(m.Name + "/" + std::to_string(m.Role));
    return out;
  }
  std::vector<std::string> InFile() const {
    std::ifstream in(dir_ / "norvane.cfg");
    // Parsing is told not to throw; a missing file and a broken one both come back as discarded
    // and give the "(no file)" entry, which no expected list contains.
    const nv::base::json cfg = nv::base::json::parse(in, nullptr, false);
    std::vector<std::string> out;
    if (cfg.is_discarded()) return {"(no file)"};
    for (const auto& m : cfg["p2pClient"][kSlot]["P2PMappingPort"])
      out.push_back(m["name"].get<std::string>() + "/" + std::to_string(m["role"].get<int>()));
    return out;
  }

  static constexpr int kSlot = 3;
  std::filesystem::path dir_;
  std::string saved_path_;
};

TEST_F(AddMappingTest, RefusesATakenNameOrTheSameMappingOfARole) {
  struct Case {
    const char* what;
    header::P2PMappingPort m;
    base::Status want;
  };
  // The cases build on each other, since each accepted mapping stays for the next. A name must be
  // unique across both roles, while the same ports clash only within one role: "back" may share
  // 8080 with "web", and "back2" then clashes with "back". An empty status means success.
  const Case cases[] = {
      {"a listen mapping", Mapping("web", 8080, 1), {}},
      {"the name again, as a connect mapping", Mapping("web", 9090, 2), {1, "name already exist"}},
      {"the same ports under another name", Mapping("web2", 8080, 1), {1, "mapping ipaddr already exist"}},
      {"the same ports, the other role", Mapping("back", 8080, 2), {}},
      {"and that again", Mapping("back2", 8080, 2), {1, "mapping ipaddr already exist"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(p2p::AddP2PMapping(kSlot, c.m), c.want);
  }
  const std::vector<std::string> want{"web/1", "back/2"};
  EXPECT_EQ(InMemory(), want);
  // The file must hold the same list in the same order, so the refused mappings left no trace
  // there either.
  EXPECT_EQ(InFile(), want);
}

TEST_F(AddMappingTest, OfTwoAddsOfOneNameAtOnceOneSucceeds) {
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "m" + std::to_string(round);
    std::atomic<int> ready{0};
    base::Status got[2];
    auto add = [&](int i) {
      // Each thread counts itself in and then waits for the other, so that both calls start as
      // close together as possible.
      ++ready;
      while (ready < 2) std::this_thread::yield();
      // The ports differ between the threads and between rounds (20000 and 20001, then 20002 and
      // 20003), so only the shared name can cause a refusal. Each thread writes its own element of
      // got.
      got[i] = p2p::AddP2PMapping(kSlot, Mapping(name, static_cast<uint16_t>(20000 + 2 * round + i), 1));
    };
    std::thread a(add, 0), b(add, 1);
    a.join();
    b.join();
    EXPECT_EQ(got[0].ok() + got[1].ok(), 1);
    const base::Status& refused = got[0].ok() ? got[1] : got[0];
    EXPECT_EQ(refused, base::Status::Fail("name already exist"));
    const std::vector<std::string> names = InMemory();
    EXPECT_EQ(std::count(names.begin(), names.end(), name + "/1"), 1);
    // The mappings of earlier rounds stay, so each round has to add exactly one.
    EXPECT_EQ(names.size(), static_cast<size_t>(round + 1));
  }
  // If saves could overtake one another, an older list written last would leave the file short of
  // a mapping that memory has.
  EXPECT_EQ(InFile(), InMemory());
}

TEST_F(AddMappingTest, AMappingWhoseSaveFailsIsNotKept) {
  ASSERT_TRUE(p2p::AddP2PMapping(kSlot, Mapping("kept", 8080, 1)).ok());
  // A folder with something in it where the file goes: no rename lands.
  std::filesystem::create_directories(dir_ / "in the way.cfg" / "x");
  {
    std::lock_guard lock(header::gConfigLock);
    // The target is now a non-empty directory, which a file can't replace, so the save fails
    // whatever rights the test runs with.
    header::gConfigPath = (dir_ / "in the way.cfg").string();
  }
  const base::Status st = p2p::AddP2PMapping(kSlot, Mapping("lost", 8081, 1));
  EXPECT_EQ(st.code, 1);
  // With a start position of 0, rfind tests for a prefix; the rest of the message depends on the
  // system's error.
  EXPECT_EQ(st.text.rfind("save config failed(", 0), 0u) << st.text;
  // The append has to be undone when the save fails; otherwise memory would offer a mapping that
  // is gone after a restart.
  EXPECT_EQ(InMemory(), (std::vector<std::string>{"kept/1"}));
}

}  // namespace
