// The dial's connect: a handshake that is over when connect(2) returns
// needs no wait (and no call of on_wait), one that goes on is waited for in
// the reactor, and either way the outcome is the connection or the refusal.
#include "base/io/dial.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "loopback.h"

namespace nv::base {
namespace {

struct Outcome {
  bool ok = false;
  std::string text;    // the failure's
  int waits = 0;       // calls of on_wait
  uint16_t peer = 0;   // the dialled socket's local port
};

// Dials host:port from a coroutine on its own io_context, run on this
// thread until the dial ends; `waiting` runs in on_wait too.
Outcome DialOnce(const std::string& host, uint16_t port, std::chrono::steady_clock::duration timeout,
                 std::function<void()> waiting = {}) {
  asio::io_context ioc;
  Outcome out;
  auto job = [&]() -> awaitable<void> {
    DialOptions o;
    o.timeout = timeout;
    o.on_wait = [&out, &waiting] {
      ++out.waits;
      if (waiting) waiting();
    };
    auto r = co_await Dial(ioc.get_executor(), host, port, std::move(o));
    out.ok = r.ok();
    if (r.ok()) {
      out.peer = r->socket.local_endpoint().port();
    } else {
      out.text = r.status().text;
    }
  };
  asio::co_spawn(ioc, job(), asio::detached);
  ioc.run();
  return out;
}

TEST(DialConnect, AtOnceOrAfterAWait) {
  uint16_t open = 0;
  const int listening = nvtest::ListenLoopback(&open, 16);
  ASSERT_GE(listening, 0);
  const uint16_t closed = nvtest::ClosedLoopbackPort();
  struct Case {
    const char* what;
    const char* host;
    uint16_t port;
    bool ok;
    int waits;
    std::string text;
  };
  const Case cases[] = {
      {"a loopback listener answers at once", "127.0.0.1", open, true, 0, ""},
      {"a refusal comes at once", "127.0.0.1", closed, false, 0,
       "dial tcp 127.0.0.1:" + std::to_string(closed) + ": Connection refused"},
      {"a name is resolved first", "localhost", open, true, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = DialOnce(c.host, c.port, std::chrono::seconds(10));
    EXPECT_EQ(o.ok, c.ok);
    EXPECT_EQ(o.text, c.text);
    EXPECT_EQ(o.waits, c.waits);
  }
  ::close(listening);
}

// A listener whose accept queue is full drops the handshake, so connect(2)
// leaves it going on; once the queue has room the peer's next try gets
// through, and the wait in the reactor ends with the connection.
TEST(DialConnect, AHandshakeThatGoesOnIsWaitedFor) {
  uint16_t port = 0;
  const int listening = nvtest::ListenLoopback(&port, 0);
  ASSERT_GE(listening, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int first = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(first, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);  // fills the queue
  std::promise<void> pending;
  auto waiting = pending.get_future();
  auto dialled = std::async(std::launch::async, [port, &pending] {
    return DialOnce("127.0.0.1", port, std::chrono::seconds(30), [&pending] { pending.set_value(); });
  });
  // Once the dial waits: room for the peer's next try, then that connection.
  while (waiting.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    ASSERT_NE(dialled.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the dial never waited";
  }
  const int taken = ::accept(listening, nullptr, nullptr);
  ASSERT_GE(taken, 0);
  const int second = ::accept(listening, nullptr, nullptr);
  ASSERT_GE(second, 0);
  Outcome o = dialled.get();
  EXPECT_TRUE(o.ok) << o.text;
  EXPECT_EQ(o.waits, 1);
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  ASSERT_EQ(::getpeername(second, reinterpret_cast<sockaddr*>(&peer), &len), 0);
  EXPECT_EQ(ntohs(peer.sin_port), o.peer) << "the listener accepted another connection than the dial's";
  for (int fd : {second, taken, first, listening}) ::close(fd);
}

}  // namespace
}  // namespace nv::base
