// A long stream one way, then short messages back and forth, through a
// forward (a P2P mapping, a port mapping): every short message has to get
// through at once, whatever the stream before it left queued. A forward that
// holds a message until more data comes, or lets one connection's unread
// bytes hold up the others, fails here.
//
// The far end is a StreamTarget in this process; each connection starts with
// one command byte:
//   'U' + 8-byte size: the target reads that many bytes, then echoes lines.
//   'D' + 8-byte size: the target sends that many bytes down, counting what
//       it sent (the client reads a little of them, then nothing for a while).
//   'S': the target reads 256 KiB, then nothing until told to go on.
//   'E': the target echoes lines.
// Header-only.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "net_util.h"

namespace e2e {

inline std::string Be64(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * (7 - i))) & 0xff);
  return out;
}

// Echoes lines until the connection ends.
inline void EchoLines(ptest::Sock& c) {
  std::string line;
  char ch;
  while (::recv(c.fd(), &ch, 1, 0) == 1) {
    line += ch;
    if (ch != '\n') continue;
    if (!c.Send(line)) return;
    line.clear();
  }
}

class StreamTarget {
 public:
  StreamTarget() : server_([this](ptest::Sock& c) { Serve(c); }) {}
  uint16_t port() const { return server_.port(); }
  // Bytes the current 'D' connection has sent so far.
  uint64_t down_sent() const { return down_sent_.load(); }
  // The current 'D' connection failed: the forward cut it.
  bool down_cut() const { return down_cut_.load(); }
  // Bytes the current 'S' connection has taken in.
  uint64_t sink_read() const { return sink_read_.load(); }
  // The current 'S' connection ended: the forward cut it.
  bool sink_cut() const { return sink_cut_.load(); }
  // The current 'S' connection reads again.
  void ResumeSink() { resume_ = true; }
  // The connections of before are done with: what they see from now on is
  // not counted.
  void NextRound() {
    ++round_;
    resume_ = false;
    down_sent_ = 0;
    down_cut_ = false;
    sink_read_ = 0;
    sink_cut_ = false;
  }

 private:
  static uint64_t ReadSize(ptest::Sock& c) {
    std::string s = c.Recv(8);
    uint64_t v = 0;
    for (unsigned char b : s) v = (v << 8) | b;
    return s.size() == 8 ? v : 0;
  }
  void Serve(ptest::Sock& c) {
    const int round = round_.load();
    auto mine = [&] { return round == round_.load(); };
    std::string cmd = c.Recv(1);
    if (cmd == "U") {
      uint64_t left = ReadSize(c);
      char buf[65536];
      while (left > 0) {
        ssize_t n = ::recv(c.fd(), buf, std::min<uint64_t>(sizeof buf, left), 0);
        if (n <= 0) return;
        left -= static_cast<uint64_t>(n);
      }
      EchoLines(c);
    } else if (cmd == "D") {
      const std::string chunk(64 * 1024, 'd');
      for (uint64_t left = ReadSize(c); left > 0 && mine();) {
        // Waits for room a second at a time, so that a new round ends it.
        pollfd p{c.fd(), POLLOUT, 0};
        if (::poll(&p, 1, 1000) == 0) continue;
        ssize_t n = ::send(c.fd(), chunk.data(), std::min<uint64_t>(chunk.size(), left), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) {
          if (mine()) down_cut_ = true;
          return;
        }
        left -= static_cast<uint64_t>(n);
        if (mine()) down_sent_ += static_cast<uint64_t>(n);
      }
    } else if (cmd == "S") {
      char buf[65536];
      while (mine()) {
        if (sink_read_ >= 256 * 1024 && !resume_) {
          // Nothing is read meanwhile: the client's stream backs up.
          pollfd p{c.fd(), POLLRDHUP, 0};
          if (::poll(&p, 1, 100) > 0 && mine()) {
            sink_cut_ = true;
            return;
          }
          continue;
        }
        ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
        if (n <= 0) {
          if (mine()) sink_cut_ = true;
          return;
        }
        if (mine()) sink_read_ += static_cast<uint64_t>(n);
      }
    } else if (cmd == "E") {
      EchoLines(c);
    }
  }

  std::atomic<int> round_{0};
  std::atomic<uint64_t> down_sent_{0};
  std::atomic<bool> down_cut_{false};
  std::atomic<uint64_t> sink_read_{0};
  std::atomic<bool> sink_cut_{false};
  std::atomic<bool> resume_{false};
  ptest::TestServer server_;
};

// One short message there and back on `c`.
inline bool PingPong(ptest::Sock& c, const std::string& text) {
  const std::string line = text + "\n";
  return c.Send(line) && c.Recv(line.size()) == line;
}

// Whether a fresh connection through the forward echoes a line: a forward
// whose far side is still being set up may drop or hold the first ones, so
// callers poll this before they start. A probe that gets no answer within
// a few seconds counts as none; the caller asks again.
inline bool Echoes(uint16_t port) {
  ptest::Sock c = ptest::Sock::Connect(port);
  if (!c.ok() || !c.Send("E") || !c.Send("ready\n")) return false;
  std::string got;
  while (got.size() < 6) {
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    char buf[16];
    ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return got == "ready\n";
}

// Short messages on a connection of their own while another connection's
// stream stands still: they go on until the stream's progress (`moved`)
// has stopped across three round trips in a row, so the last ones travel
// while the stalled stream fills whatever the forward holds for it.
template <class Moved>
void PingWhileStalled(uint16_t port, const std::string& what, Moved moved) {
  ptest::Sock echo = ptest::Sock::Connect(port);
  ASSERT_TRUE(echo.ok()) << what;
  ASSERT_TRUE(echo.Send("E")) << what;
  uint64_t last = moved();
  for (int i = 0, still = 0; still < 3; ++i) {
    SCOPED_TRACE(what + " message " + std::to_string(i));
    ASSERT_TRUE(PingPong(echo, what + " " + std::to_string(i))) << "no answer";
    const uint64_t now = moved();
    still = now == last ? still + 1 : 0;
    last = now;
  }
}

// `rounds` times, through the forward at `port` to `target`:
//  1. a stream of 8 MiB up, then short messages back and forth on the same
//     connection;
//  2. a stream down that the client stops reading, and short messages on
//     another connection beside it; then the client reads again and the
//     stream goes on: the forward held it, it did not cut it to let the
//     messages through;
//  3. the same with a stream up that the target stops reading.
inline void StreamThenPing(uint16_t port, StreamTarget& target, int rounds) {
  ASSERT_TRUE(WaitUntil([&] { return Echoes(port); })) << "the forward never echoed";
  constexpr uint64_t kMore = 4 << 20;  // what a stalled stream moves once it may go on
  for (int r = 0; r < rounds; ++r) {
    SCOPED_TRACE("round " + std::to_string(r));
    target.NextRound();
    {
      constexpr uint64_t kUp = 8 << 20;
      ptest::Sock c = ptest::Sock::Connect(port);
      ASSERT_TRUE(c.ok());
      ASSERT_TRUE(c.Send("U" + Be64(kUp) + std::string(kUp, 'u')));
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(PingPong(c, "after the stream " + std::to_string(i))) << i;
    }
    {
      ptest::Sock d = ptest::Sock::Connect(port);
      ASSERT_TRUE(d.ok());
      ASSERT_TRUE(d.Send("D" + Be64(uint64_t{1} << 40)));
      ASSERT_EQ(d.Recv(64 * 1024).size(), 64u * 1024);  // then nothing, for a while
      PingWhileStalled(port, "beside a stalled stream down", [&] { return target.down_sent(); });
      const uint64_t at = target.down_sent();
      char buf[65536];
      while (target.down_sent() < at + kMore && !target.down_cut()) {
        if (::recv(d.fd(), buf, sizeof buf, 0) <= 0) break;
      }
      EXPECT_GE(target.down_sent(), at + kMore) << "the stalled stream down did not go on";
      EXPECT_FALSE(target.down_cut()) << "the forward cut the stalled stream down";
    }
    target.NextRound();
    {
      ptest::Sock s = ptest::Sock::Connect(port);
      ASSERT_TRUE(s.ok());
      ASSERT_TRUE(s.Send("S"));
      std::atomic<uint64_t> sent{0};
      std::atomic<bool> failed{false}, stop{false};
      std::thread writer([&] {
        const std::string chunk(64 * 1024, 's');
        while (!stop) {
          pollfd p{s.fd(), POLLOUT, 0};
          if (::poll(&p, 1, 100) == 0) continue;
          ssize_t n = ::send(s.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
          if (n <= 0) {
            failed = true;
            return;
          }
          sent += static_cast<uint64_t>(n);
        }
      });
      struct Join {
        std::atomic<bool>& stop;
        std::thread& t;
        ~Join() {
          stop = true;
          t.join();
        }
      } join{stop, writer};
      PingWhileStalled(port, "beside a stalled stream up", [&] { return sent.load(); });
      const uint64_t at = target.sink_read();
      target.ResumeSink();
      EXPECT_TRUE(WaitUntil([&] { return target.sink_read() >= at + kMore || target.sink_cut() || failed; }));
      EXPECT_GE(target.sink_read(), at + kMore) << "the stalled stream up did not go on";
      EXPECT_FALSE(target.sink_cut() || failed) << "the forward cut the stalled stream up";
    }
  }
  target.NextRound();
}

}  // namespace e2e
