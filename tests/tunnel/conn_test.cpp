#include "tunnel/conn/conn.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "base/io/async.h"
#include "base/io/runtime.h"
#include "raw_socket.h"
#include "time_scale.h"

namespace {

using nv::base::awaitable;
using tunnel_test::RawListener;
using tunnel_test::RawSocket;

// Runs a coroutine on `ex` (a fresh strand of the process's io_context) and waits for it.
template <class T>
T RunTask(awaitable<T> task, asio::any_io_executor ex = asio::make_strand(nv::base::IoContext())) {
  std::promise<T> p;
  auto wrap = [](awaitable<T> t, std::promise<T>* out) -> awaitable<void> { out->set_value(co_await std::move(t)); };
  asio::co_spawn(ex, wrap(std::move(task), &p), [&p](std::exception_ptr ep) {
    if (ep) p.set_exception(ep);
  });
  return p.get_future().get();
}

// Returns once `ex` (a strand, or a context that one thread runs) has run
// what was given to it before: a task spawned there has run up to its first
// wait, so whatever the caller does next finds it waiting.
void Settle(const asio::any_io_executor& ex) {
  std::promise<void> ran;
  asio::post(ex, [&ran] { ran.set_value(); });
  ran.get_future().wait();
}

// An integer socket option of `fd`.
int SockOpt(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
  return v;
}

class ConnTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { nv::base::StartIoThreads(); }

  // A Conn to a raw peer that this test drives.
  conn::ConnPtr Dial(RawSocket& peer) {
    RawListener l;
    auto c = RunTask(conn::ConnectServer("127.0.0.1", l.port()));
    EXPECT_TRUE(c.ok()) << c.status().text;
    peer = l.Accept();
    return c.ok() ? *c : nullptr;
  }
};

TEST_F(ConnTest, LinesThenPipeBytesFromOneBuffer) {
  RawSocket peer;
  auto c = Dial(peer);
  ASSERT_TRUE(c);
  // The login line and the first pipe bytes arrive in one segment.
  ASSERT_TRUE(peer.Send("first\nsecond\nPIPE-BYTES"));
  auto job = [c]() -> awaitable<std::string> {
    std::string out;
    conn::Line a = co_await c->ReadLine();
    conn::Line b = co_await c->ReadLine();
    out = a.text + b.text + "|";
    char buf[64];
    conn::error_code ec;
    size_t n = co_await c->ReadSome(asio::buffer(buf), ec);
    out.append(buf, n);
    co_return out;
  };
  EXPECT_EQ(RunTask(job()), "first\nsecond\n|PIPE-BYTES");
}

// Waits until `c` has bytes (or its end) to read; false after ten seconds.
bool Readable(conn::Conn& c) {
  pollfd p{c.socket().native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 10000) == 1;
}

// A line that is there is taken without a wait; a part of one stays for
// the next read, in order; the end comes with what was read before it.
TEST_F(ConnTest, TryReadLineTakesWhatIsThereWithoutWaiting) {
  RawSocket peer;
  auto c = Dial(peer);
  ASSERT_TRUE(c);
  conn::Line line;
  EXPECT_FALSE(c->TryReadLine(line));  // nothing sent yet
  ASSERT_TRUE(peer.Send("log"));
  ASSERT_TRUE(Readable(*c));
  EXPECT_FALSE(c->TryReadLine(line));  // no newline yet: kept
  ASSERT_TRUE(peer.Send("in\nnext\nPIPE"));
  ASSERT_TRUE(Readable(*c));
  ASSERT_TRUE(c->TryReadLine(line));
  EXPECT_EQ(line.text, "login\n");
  EXPECT_FALSE(line.ec);
  ASSERT_TRUE(c->TryReadLine(line));  // from the buffer, no read
  EXPECT_EQ(line.text, "next\n");
  auto rest = [c]() -> awaitable<std::string> {
    char buf[64];
    conn::error_code ec;
    size_t n = co_await c->ReadSome(asio::buffer(buf), ec);
    co_return std::string(buf, n);
  };
  EXPECT_EQ(RunTask(rest()), "PIPE");

  RawSocket peer2;
  auto d = Dial(peer2);
  ASSERT_TRUE(d);
  ASSERT_TRUE(peer2.Send("half"));
  peer2.Close();
  ASSERT_TRUE(Readable(*d));
  // The bytes and the end may come in one read or two.
  std::string got;
  for (int i = 0; i < 2 && !line.ec; ++i) {
    if (d->TryReadLine(line)) got += line.text;
    if (!line.ec) {
      ASSERT_TRUE(Readable(*d));
    }
  }
  EXPECT_EQ(got, "half");
  EXPECT_EQ(line.ec, asio::error::eof);
  EXPECT_TRUE(d->IsClosed());
  auto after = [d]() -> awaitable<conn::Line> { co_return co_await d->ReadLine(); };
  EXPECT_EQ(RunTask(after()).ec, asio::error::eof);
}

// Once a read has met the end of the stream, every later read answers the
// end again at once: the line reader's, the pipe's, the wait's and the
// read that never waits, whichever of them met it first.
TEST_F(ConnTest, ReadsAfterTheEndAnswerTheEnd) {
  enum class First { kLine, kPipe, kWait };
  for (First first : {First::kLine, First::kPipe, First::kWait}) {
    SCOPED_TRACE(static_cast<int>(first));
    RawSocket peer;
    auto c = Dial(peer);
    ASSERT_TRUE(c);
    ASSERT_TRUE(peer.Send("tail"));
    peer.Close();
    auto job = [c, first]() -> awaitable<std::string> {
      std::string out;
      conn::error_code ec;
      char buf[64];
      if (first == First::kWait) {
        co_await c->WaitReadable(ec);  // takes "tail" (and perhaps the end) into the connection
        out += ec ? "wait failed;" : "";
      }
      if (first == First::kPipe) {
        // The bytes, then the end.
        for (size_t n = 1; n > 0 && !ec;) {
          n = co_await c->ReadSome(asio::buffer(buf), ec);
          out.append(buf, n);
        }
        out += ec == asio::error::eof ? "|eof" : "|" + ec.message();
      } else {
        conn::Line l = co_await c->ReadLine();
        out += l.text + (l.ec == asio::error::eof ? "|eof" : "|" + l.ec.message());
      }
      for (int i = 0; i < 2; ++i) {
        size_t n = co_await c->ReadSome(asio::buffer(buf), ec);
        out += ";some " + std::to_string(n) + (ec == asio::error::eof ? " eof" : " " + ec.message());
        conn::Line l = co_await c->ReadLine();
        out += ";line '" + l.text + (l.ec == asio::error::eof ? "' eof" : "' " + l.ec.message());
        co_await c->WaitReadable(ec);
        out += ec ? ";wait " + ec.message() : ";wait";
        n = c->TryReadSome(asio::buffer(buf), ec);
        out += ";try " + std::to_string(n) + (ec == asio::error::eof ? " eof" : " " + ec.message());
      }
      co_return out;
    };
    const std::string after = ";some 0 eof;line '' eof;wait;try 0 eof";
    EXPECT_EQ(RunTask(job()), "tail|eof" + after + after);
  }
}

// The pipe's keep-alive: a dead peer is found by probes, and data that stays
// unacknowledged ends the connection after as long.
TEST_F(ConnTest, KeepAliveSetsProbesAndTheUnacknowledgedLimit) {
  RawSocket peer;
  auto c = Dial(peer);
  ASSERT_TRUE(c);
  int fd = c->socket().native_handle();
  auto get = [fd](int level, int name) { return SockOpt(fd, level, name); };
  EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 0);
  c->KeepAlive(std::chrono::seconds(60));
  EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), 60);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), 10);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPCNT), 6);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_USER_TIMEOUT), 120000);
  // Below a second it is still a second.
  c->KeepAlive(std::chrono::milliseconds(10));
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), 1);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), 1);
}

// An accepted connection has TCP_NODELAY, and the keep-alive its listener was
// given, from the listener itself; asking for that keep-alive again changes
// nothing, asking for another sets it.
TEST_F(ConnTest, AcceptedConnectionsHaveTheListenersOptions) {
  struct Case {
    std::chrono::seconds keep_alive;
    int want_keep_alive, want_idle, want_unacked;
  };
  for (const Case& c : {Case{std::chrono::seconds(0), 0, -1, -1}, Case{std::chrono::seconds(60), 1, 60, 120000},
                        Case{std::chrono::seconds(12), 1, 12, 24000}}) {
    SCOPED_TRACE(c.keep_alive.count());
    auto strand = asio::make_strand(nv::base::IoContext());
    auto l = conn::Listener::Listen(strand, "127.0.0.1", 0, {.keep_alive = c.keep_alive});
    ASSERT_TRUE(l.ok()) << l.status().text;
    auto listener = *l;
    std::promise<conn::ConnPtr> got;
    auto accept = [listener]() -> awaitable<conn::ConnPtr> {
      auto a = co_await listener->Accept();
      co_return a.ok() ? *a : nullptr;
    };
    asio::co_spawn(strand, accept(), [&got](std::exception_ptr, conn::ConnPtr a) { got.set_value(a); });
    RawSocket peer = RawSocket::Connect(listener->port());
    ASSERT_TRUE(peer.ok());
    conn::ConnPtr a = got.get_future().get();
    ASSERT_TRUE(a);
    int fd = a->socket().native_handle();
    auto get = [fd](int level, int name) { return SockOpt(fd, level, name); };
    EXPECT_EQ(get(IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), c.want_keep_alive);
    if (c.want_keep_alive) {
      EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), c.want_idle);
      EXPECT_EQ(get(IPPROTO_TCP, TCP_USER_TIMEOUT), c.want_unacked);
    }
    a->KeepAlive(std::chrono::seconds(30));
    EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), 30);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_USER_TIMEOUT), 60000);
    EXPECT_EQ(a->GetLocalAddr(), "127.0.0.1:" + std::to_string(listener->port()));
    // The remote end as the accept gave it: the peer's own end.
    sockaddr_in own{};
    socklen_t len = sizeof own;
    ASSERT_EQ(::getsockname(peer.fd(), reinterpret_cast<sockaddr*>(&own), &len), 0);
    EXPECT_EQ(a->GetRemoteAddr(), "127.0.0.1:" + std::to_string(ntohs(own.sin_port)));
    conn::error_code ec;
    EXPECT_EQ(a->Peer(ec).port(), ntohs(own.sin_port));
    EXPECT_FALSE(ec);
    listener->Close();
  }
}

// The reads and sends that never wait: nothing there is would_block, data
// is read once it is there, the peer's end is eof; a send takes what fits
// and then says would_block too.
TEST_F(ConnTest, ReadsAndSendsWithoutWaiting) {
  RawSocket peer;
  auto c = Dial(peer);
  ASSERT_TRUE(c);
  char buf[64];
  conn::error_code ec;
  EXPECT_EQ(c->TryReadSome(asio::buffer(buf), ec), 0u);
  EXPECT_EQ(ec, asio::error::would_block);
  auto wait = [c]() -> awaitable<conn::error_code> {
    conn::error_code e;
    co_await c->WaitReadable(e);
    co_return e;
  };
  ASSERT_TRUE(peer.Send("ab"));
  EXPECT_FALSE(RunTask(wait()));
  size_t n = c->TryReadSome(asio::buffer(buf), ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(std::string(buf, n), "ab");

  std::string block(64 << 20, 'z');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
  size_t sent = c->TrySend(block, ec);
  EXPECT_FALSE(ec);
  EXPECT_GT(sent, 0u);
  // The peer reads nothing: the buffers fill and a send takes nothing more.
  for (int i = 0; i < 1000 && !ec; ++i) sent += c->TrySend(std::string_view(block).substr(sent), ec);
  EXPECT_EQ(ec, asio::error::would_block);
  EXPECT_LT(sent, block.size());
  EXPECT_TRUE(peer.ReadN(sent) == block.substr(0, sent));

  // The wait reads the first bytes itself: the reads hand them out first,
  // in order, and read on behind a wait that filled its buffer.
  std::string longer(3 * conn::kWaitRead + 17, '\0');
  for (size_t i = 0; i < longer.size(); ++i) longer[i] = static_cast<char>('a' + i % 26);
  for (const std::string& piece : {std::string("xyz"), longer}) {
    ASSERT_TRUE(peer.Send(piece));
    std::string got;
    char big[4096];
    while (got.size() < piece.size()) {
      EXPECT_FALSE(RunTask(wait()));
      size_t m = c->TryReadSome(asio::buffer(big), ec);
      if (ec == asio::error::would_block) continue;
      ASSERT_FALSE(ec) << ec.message();
      got.append(big, m);
    }
    EXPECT_EQ(got, piece);
  }

  ::shutdown(peer.fd(), SHUT_WR);
  EXPECT_FALSE(RunTask(wait()));
  EXPECT_EQ(c->TryReadSome(asio::buffer(buf), ec), 0u);
  EXPECT_EQ(ec, asio::error::eof);
}

// A block many times the socket's buffers goes out whole and in order while
// the peer reads it late (the sends stop part-way and resume when the socket
// can take more); a peer that vanishes mid-way ends the write with an error.
TEST_F(ConnTest, LargeWriteArrivesWholeOrFails) {
  RawSocket peer;
  auto c = Dial(peer);
  ASSERT_TRUE(c);
  std::string block(24 << 20, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::promise<conn::error_code> done;
  auto job = [c, &block]() -> awaitable<conn::error_code> { co_return co_await c->Write(block); };
  asio::co_spawn(asio::make_strand(nv::base::IoContext()), job(),
                 [&done](std::exception_ptr, conn::error_code ec) { done.set_value(ec); });
  auto written = done.get_future();
  // Nothing is read yet: the write cannot be over.
  EXPECT_EQ(written.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_TRUE(peer.ReadN(block.size()) == block);
  ASSERT_EQ(written.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(written.get());

  RawSocket gone;
  auto d = Dial(gone);
  ASSERT_TRUE(d);
  std::promise<conn::error_code> failed;
  auto job2 = [d, &block]() -> awaitable<conn::error_code> { co_return co_await d->Write(block); };
  asio::co_spawn(asio::make_strand(nv::base::IoContext()), job2(),
                 [&failed](std::exception_ptr, conn::error_code ec) { failed.set_value(ec); });
  gone.ReadN(1 << 20);
  gone = RawSocket();  // closed with unread data: the writer sees a reset
  auto end = failed.get_future();
  ASSERT_EQ(end.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(end.get());
}

TEST_F(ConnTest, EndOfStreamMarksClosed) {
  RawSocket peer;
  auto c = Dial(peer);
  ASSERT_TRUE(c);
  ASSERT_TRUE(peer.Send("no newline"));
  ::shutdown(peer.fd(), SHUT_WR);
  auto job = [c]() -> awaitable<conn::Line> { co_return co_await c->ReadLine(); };
  conn::Line l = RunTask(job());
  EXPECT_EQ(l.text, "no newline");
  EXPECT_EQ(l.ec, asio::error::eof);
  EXPECT_TRUE(c->IsClosed());
  // Close after that still shuts the socket down, so the peer sees the end.
  c->Close();
  c->Close();
  EXPECT_TRUE(peer.WaitClosed());
}

TEST_F(ConnTest, OverlongLineClosesTheConnection) {
  RawSocket peer;
  auto c = Dial(peer);
  ASSERT_TRUE(c);
  std::thread writer([&peer] { peer.Send(std::string(conn::kMaxLineLength + 5000, 'x')); });
  auto job = [c]() -> awaitable<conn::Line> { co_return co_await c->ReadLine(); };
  conn::Line l = RunTask(job());
  writer.join();
  EXPECT_EQ(l.ec, asio::error::message_size);
  EXPECT_TRUE(c->IsClosed());
  EXPECT_TRUE(peer.WaitClosed());
}

TEST_F(ConnTest, CloseFromAnotherThreadWakesAPendingRead) {
  RawSocket peer;
  auto c = Dial(peer);
  ASSERT_TRUE(c);
  std::promise<conn::Line> p;
  auto job = [c]() -> awaitable<conn::Line> { co_return co_await c->ReadLine(); };
  auto strand = asio::make_strand(nv::base::IoContext());
  asio::co_spawn(strand, job(), [&p](std::exception_ptr, conn::Line l) { p.set_value(std::move(l)); });
  Settle(strand);  // the read waits
  c->Close();
  auto f = p.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(f.get().ec);
  EXPECT_TRUE(c->IsClosed());
}

// A connection moved to another thread's context keeps what it had read
// behind a line and is served there from then on: reads that wait, sends
// and the close.
TEST_F(ConnTest, MovedConnectionKeepsItsBytesAndServesOnTheNewThread) {
  RawSocket peer;
  auto c = Dial(peer);
  ASSERT_TRUE(c);
  ASSERT_TRUE(peer.Send("login\nBEHIND"));
  auto line = [c]() -> awaitable<conn::Line> { co_return co_await c->ReadLine(); };
  EXPECT_EQ(RunTask(line()).text, "login\n");
  // With one network thread the other context is this one: a move that changes nothing.
  asio::io_context& other = nv::base::NextIoContextBesides(c->socket().get_executor());
  c->MoveTo(other.get_executor());
  EXPECT_EQ(&asio::query(c->socket().get_executor(), asio::execution::context), &other);
  auto read = [c]() -> awaitable<std::string> {
    char buf[64];
    conn::error_code ec;
    size_t n = co_await c->ReadSome(asio::buffer(buf), ec);
    co_return ec ? "error: " + ec.message() : std::string(buf, n);
  };
  EXPECT_EQ(RunTask(read(), other.get_executor()), "BEHIND");
  std::promise<std::string> later;
  asio::co_spawn(other, read(), [&later](std::exception_ptr, std::string got) { later.set_value(std::move(got)); });
  Settle(other.get_executor());  // the read waits in the new reactor
  ASSERT_TRUE(peer.Send("LATER"));
  EXPECT_EQ(later.get_future().get(), "LATER");
  auto write = [c]() -> awaitable<conn::error_code> { co_return co_await c->Write("back\n"); };
  EXPECT_FALSE(RunTask(write(), other.get_executor()));
  EXPECT_EQ(peer.ReadLine(), "back\n");
  c->Close();
  EXPECT_TRUE(peer.WaitClosed());
}

TEST_F(ConnTest, ConnectServerIsIPv4Only) {
  auto v6 = RunTask(conn::ConnectServer("::1", 80));
  EXPECT_FALSE(v6.ok());
  auto bad = RunTask(conn::ConnectServer("127.0.0.1", 70000));
  EXPECT_FALSE(bad.ok());
  auto host = [] { return conn::ConnectServer("localhost", tunnel_test::FreePort()); };
  auto refused = RunTask(host());  // resolves, then nobody listens
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(refused.status().text.find("127.0.0.1"), std::string::npos) << refused.status().text;
}

TEST_F(ConnTest, ListenerAcceptAndClose) {
  auto strand = asio::make_strand(nv::base::IoContext());
  auto l = conn::Listener::Listen(strand, "0.0.0.0", 0);
  ASSERT_TRUE(l.ok()) << l.status().text;
  auto listener = *l;
  int port = listener->port();
  EXPECT_TRUE(conn::PortUse(port));
  std::promise<std::string> first;
  auto accept = [listener]() -> awaitable<std::string> {
    auto c = co_await listener->Accept();
    co_return c.ok() ? std::string("conn") : c.status().text;
  };
  asio::co_spawn(strand, accept(), [&first](std::exception_ptr, std::string s) { first.set_value(s); });
  RawSocket peer = RawSocket::Connect(port);
  ASSERT_TRUE(peer.ok());
  EXPECT_EQ(first.get_future().get(), "conn");

  std::promise<std::string> second;
  asio::co_spawn(strand, accept(), [&second](std::exception_ptr, std::string s) { second.set_value(s); });
  Settle(strand);  // the accept waits
  EXPECT_TRUE(listener->Close().ok());
  EXPECT_TRUE(listener->Close().ok());
  EXPECT_EQ(second.get_future().get(), "channel close");
  EXPECT_TRUE(tunnel_test::WaitUntil([&] { return !conn::PortUse(port); }));
  std::promise<std::string> third;
  asio::co_spawn(strand, accept(), [&third](std::exception_ptr, std::string s) { third.set_value(s); });
  EXPECT_EQ(third.get_future().get(), "channel close");
}

// One listener per network thread, each on a thread of its own wherever
// the shared cursor stands; port 0 gets one.
TEST_F(ConnTest, ListenersOnEveryThreadTakeDistinctThreads) {
  const int threads = nv::base::IoThreadCount();
  for (int turn = 0; turn < threads; ++turn) {
    SCOPED_TRACE(turn);
    for (int i = 0; i < turn; ++i) nv::base::NextIoContext();  // the cursor elsewhere
    std::vector<conn::ListenerPtr> opened;
    const int port = tunnel_test::FreePort();
    ASSERT_TRUE(conn::ListenOnEveryThread(nv::base::IoContext().get_executor(), "127.0.0.1", port, {}, opened).ok());
    ASSERT_EQ(opened.size(), static_cast<size_t>(threads));
    std::set<const asio::execution_context*> contexts;
    for (auto& l : opened) contexts.insert(&asio::query(l->executor(), asio::execution::context));
    EXPECT_EQ(contexts.size(), static_cast<size_t>(threads));
    EXPECT_EQ(&asio::query(opened.front()->executor(), asio::execution::context), &nv::base::IoContext());
    for (auto& l : opened) l->Close();
    for (auto& l : opened) l->AwaitClose();
  }
  std::vector<conn::ListenerPtr> one;
  ASSERT_TRUE(conn::ListenOnEveryThread(nv::base::IoContext().get_executor(), "127.0.0.1", 0, {}, one).ok());
  EXPECT_EQ(one.size(), 1u);
  for (auto& l : one) l->Close();
  for (auto& l : one) l->AwaitClose();
}

TEST_F(ConnTest, PortUse) {
  EXPECT_FALSE(conn::PortUse(0));
  RawListener other(0);  // another program on 127.0.0.1
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(conn::PortUse(other.port()));
  RawSocket s = RawSocket::Connect(other.port());  // its socket is untouched
  EXPECT_TRUE(s.ok());
  EXPECT_FALSE(conn::PortUse(tunnel_test::FreePort()));
}

TEST_F(ConnTest, QueueHandsOverAcrossStrandsWithTimeoutAndClose) {
  auto q = std::make_shared<nv::base::AsyncQueue<int>>(2);
  EXPECT_EQ(q->TryPush(1), nv::base::PushResult::kOk);
  EXPECT_EQ(q->TryPush(2), nv::base::PushResult::kOk);
  EXPECT_EQ(q->TryPush(3), nv::base::PushResult::kFull);
  auto pop = [q](std::chrono::milliseconds t) -> awaitable<nv::base::PopResult<int>> { co_return co_await q->Pop(t); };
  EXPECT_EQ(*RunTask(pop(std::chrono::milliseconds(10))).value, 1);
  EXPECT_EQ(*RunTask(pop(std::chrono::milliseconds(10))).value, 2);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunTask(pop(std::chrono::milliseconds(50))).status, nv::base::PopStatus::kTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));

  // A waiting taker gets a value put from another thread.
  std::promise<int> got;
  auto taker = asio::make_strand(nv::base::IoContext());
  asio::co_spawn(taker, pop(std::chrono::seconds(30)),
                 [&got](std::exception_ptr, nv::base::PopResult<int> r) { got.set_value(r.value.value_or(-1)); });
  Settle(taker);  // the taker waits
  EXPECT_EQ(q->TryPush(7), nv::base::PushResult::kOk);
  EXPECT_EQ(got.get_future().get(), 7);

  // Close wakes a waiting taker; held values are still taken first.
  std::promise<nv::base::PopStatus> woke;
  asio::co_spawn(taker, pop(std::chrono::seconds(30)),
                 [&woke](std::exception_ptr, nv::base::PopResult<int> r) { woke.set_value(r.status); });
  Settle(taker);  // the taker waits
  q->Close();
  EXPECT_EQ(woke.get_future().get(), nv::base::PopStatus::kClosed);
  EXPECT_EQ(q->TryPush(1), nv::base::PushResult::kClosed);
  nv::base::AsyncQueue<int> held(4);
  held.TryPush(5);
  held.Close();
  bool closed = false;
  EXPECT_EQ(held.TryPop(&closed).value_or(0), 5);
  EXPECT_FALSE(held.TryPop(&closed));
  EXPECT_TRUE(closed);
}

// What a taker sets off once it waits finds it in line: a value put from
// inside the call (as a work connection can come back before its user
// would otherwise wait) goes to this taker, never to the pool for a later
// one; a value already there is taken without the call; a call that fails
// ends the wait as closed.
TEST_F(ConnTest, QueueRunsTheWaitingCallOnlyOnceTheTakerWaits) {
  auto q = std::make_shared<nv::base::AsyncQueue<int>>(4);
  int calls = 0;
  auto pop = [q, &calls](std::function<bool()> then) {
    return q->Pop(std::chrono::seconds(30), [&calls, then] {
      ++calls;
      return then();
    });
  };
  auto r = RunTask(pop([q] { return q->TryPush(8) == nv::base::PushResult::kOk; }));
  EXPECT_EQ(r.value.value_or(-1), 8);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(q->size(), 0u);  // handed to the taker, not held for a later one

  q->TryPush(9);
  r = RunTask(pop([] { return true; }));
  EXPECT_EQ(r.value.value_or(-1), 9);
  EXPECT_EQ(calls, 1);  // a value was there: nothing set off

  r = RunTask(pop([] { return false; }));
  EXPECT_EQ(r.status, nv::base::PopStatus::kClosed);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(q->TryPush(1), nv::base::PushResult::kOk);  // the queue itself stays open
  EXPECT_EQ(q->size(), 1u);
}

TEST_F(ConnTest, WatchdogFiresUnlessRearmed) {
  auto job = []() -> awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    int fired = 0;
    nv::base::Watchdog w(ex, [&fired] { ++fired; });
    // Re-armed well within its time, also on a busy machine: it never fires.
    const auto limit = nvtest::Scaled(std::chrono::milliseconds(500));
    w.Arm(limit);
    for (int i = 0; i < 4; ++i) {
      co_await nv::base::SleepFor(std::chrono::milliseconds(20));
      w.Arm(limit);
    }
    int before = fired;
    // Left alone, it fires once.
    for (int i = 0; i < 3000 && fired == 0; ++i) co_await nv::base::SleepFor(std::chrono::milliseconds(10));
    co_await nv::base::SleepFor(limit);
    co_return before * 10 + fired;
  };
  EXPECT_EQ(RunTask(job()), 1);
}

}  // namespace
