// The HTTP layer against slow, stalled and hostile clients, from the real
// binary: many connections that trickle a form body, trickle an upload or
// never read a large answer are held open while a normal client's small
// requests keep being answered; the rate rule then drops them, and the
// service is back to where it started once they are gone. While held, the
// trickling ones send a little faster than the minimum rate; then they stop.
// NV_STALLED_CONNECTIONS sets how many stalled connections there are
// (default 1000, spread over the kinds and over client addresses). Then
// thousands of silent connections from one address, which leave room for
// everyone else and are dropped by the head deadline, and many large bodies
// at once, which stay within the process's budget for held bodies.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "raw_conn.h"
#include "write_harness.h"

namespace {

using writetest::Account;
using writetest::json;
using writetest::Service;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::WaitUntil;

using rawconn::Connect;
using rawconn::SendAll;

// One small request on a connection of its own from 127.0.0.1 (the
// loopback login): the answer's status line and body.
std::string SmallRequest(int port) {
  int s = Connect(port, "127.0.0.1", false);
  if (s < 0) return "no connection";
  timeval tv{30, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SendAll(s, "GET /get-sysInfo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::string got;
  char buf[8192];
  for (ssize_t n; (n = recv(s, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(s);
  return got;
}


// Whether the service has closed (or reset) the connection.
bool ClosedByPeer(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  char c;
  return poll(&p, 1, 0) > 0 &&
         ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) || recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0);
}

// Raises this process's open-file limit to its hard limit; false when that
// leaves fewer than `need`.
bool RaiseFileLimit(size_t need) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  return rl.rlim_cur > need;
}

size_t OpenDescriptors(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

// The value of the session cookie in a curl jar ("name=value").
std::string CookieOf(const std::string& jar) {
  std::istringstream in(writetest::ReadText(jar));
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.empty() || (line[0] == '#' && line.rfind("#HttpOnly_", 0) != 0)) continue;
    std::vector<std::string> cols;
    std::istringstream l(line);
    for (std::string c; std::getline(l, c, '\t');) cols.push_back(c);
    if (cols.size() >= 7) out += (out.empty() ? "" : "; ") + cols[5] + "=" + cols[6];
  }
  return out;
}

TEST(HttpLimitsE2E, StalledClientsAreHeldWithoutHarmThenDroppedAndTheServiceRecovers) {
  size_t total = 1000;
  if (const char* n = std::getenv("NV_STALLED_CONNECTIONS")) total = std::max<size_t>(4, std::strtoul(n, nullptr, 10));
  // This process holds every stalled connection too.
  ASSERT_TRUE(RaiseFileLimit(total + 64)) << "open-file limit too small for this many connections";

  Service svc;
  svc.Start([&](json& cfg) {
    cfg["log"]["level"] = "error";
    cfg["user"] = json::array({Account("alice", "alicepw", svc.Win("root"))});
  });
  ASSERT_TRUE(svc.Running()) << svc.Output();
  ASSERT_TRUE(svc.Login("alice", "alicepw")) << svc.Output();
  const std::string cookie = CookieOf(svc.Jar("alice"));
  ASSERT_FALSE(cookie.empty());
  // A large file to download, far larger than socket buffers.
  {
    std::string chunk(1 << 20, 'd');
    fs::create_directories(svc.Native("root"));
    std::ofstream out(svc.Native("root/big.bin"), std::ios::binary);
    for (int i = 0; i < 64; ++i) out << chunk;
  }
  const int port = [&] {
    std::string url = svc.Url("");
    return std::atoi(url.substr(url.rfind(':') + 1).c_str());
  }();
  ASSERT_NE(SmallRequest(port).find("\"username\":\"nologin\""), std::string::npos);
  const size_t fds_before = OpenDescriptors(svc.pid());

  struct Kind {
    const char* name;
    std::string start;  // sent at once
    bool drip;          // then a byte a second; else never read the answer
  };
  const std::string upload_head = "--b\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\n" + svc.Win("root") +
                                  "\r\n--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"u.bin\"\r\n\r\n";
  // (A head that trickles is dropped by the head deadline: see below.)
  const Kind kinds[] = {
      {"form", "POST /login HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
               "Content-Length: 400000\r\n\r\nusername=",
       true},
      {"upload", "POST /upload-file HTTP/1.1\r\nHost: h\r\nCookie: " + cookie +
                     "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 900000000\r\n\r\n" +
                     upload_head,
       true},
      {"answer", "GET /download-file/?path=" + svc.Win("root/big.bin") + " HTTP/1.1\r\nHost: h\r\nCookie: " + cookie +
                     "\r\n\r\n",
       false},
  };
  struct Stalled {
    int fd;
    const Kind* kind;
    bool gone = false;
  };
  std::vector<Stalled> stalled;
  // While they are held, the dripping connections send a little more than
  // the minimum rate (a slow client the server must keep), so that a slow
  // setup on a busy machine does not get them dropped early; afterwards they
  // stall and must be dropped.
  constexpr double kDripRate = 600;  // bytes per second, above the build's 240
  bool dripping = true;
  auto last = std::chrono::steady_clock::now();
  auto gone_of = [](Stalled& s) {
    if (ClosedByPeer(s.fd)) s.gone = true;
  };
  auto drip_and_count = [&] {
    auto now = std::chrono::steady_clock::now();
    size_t n = static_cast<size_t>(std::chrono::duration<double>(now - last).count() * kDripRate) + 1;
    last = now;
    const std::string bytes(n, 'a');
    size_t gone = 0;
    for (Stalled& s : stalled) {
      if (!s.gone && s.kind->drip) {
        if (dripping && !SendAll(s.fd, bytes)) s.gone = true;
        if (!s.gone) gone_of(s);
      }
      gone += s.gone;
    }
    return gone;
  };
  for (size_t i = 0; i < total; ++i) {
    const Kind& k = kinds[i % std::size(kinds)];
    // Spread over client addresses, as many clients would be.
    const std::string from = "127.0.3." + std::to_string(1 + i / std::size(kinds) % 200);
    int fd = Connect(port, from, !k.drip);
    ASSERT_GE(fd, 0) << "connection " << i;
    ASSERT_TRUE(SendAll(fd, k.start)) << k.name;
    stalled.push_back({fd, &k});
    if (std::chrono::steady_clock::now() - last > 200ms) drip_and_count();
  }
  SCOPED_TRACE(std::to_string(total) + " stalled connections");

  // While they are all held, the normal client is answered, again and again;
  // a thread of its own keeps the drips going meanwhile, so that an answer
  // slow to come on a busy machine never holds them back.
  std::mutex drip_mu;
  std::atomic<bool> holding{true};
  std::thread dripper([&] {
    while (holding) {
      {
        std::lock_guard lock(drip_mu);
        drip_and_count();
      }
      std::this_thread::sleep_for(200ms);
    }
  });
  size_t answered = 0;
  for (int round = 0; round < 10; ++round) {
    std::string got = SmallRequest(port);
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got.substr(0, 200);
    answered += got.find("\"username\":\"nologin\"") != std::string::npos;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(answered, 10u);
  {
    std::lock_guard lock(drip_mu);
    EXPECT_EQ(drip_and_count(), 0u) << "stalled connections closed while the normal client was answered";
  }
  // The service holds them (accepted, each a descriptor), not only the listen queue.
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors(svc.pid()) >= fds_before + total * 9 / 10; }, 60s))
      << OpenDescriptors(svc.pid()) << " descriptors open, " << fds_before << " before";

  // Then they stall, and the rate rule drops every one of them.
  holding = false;
  dripper.join();
  dripping = false;
  size_t drippers = 0;
  for (const Stalled& s : stalled) drippers += s.kind->drip;
  bool all_dropped = WaitUntil(
      [&] {
        std::this_thread::sleep_for(1s);
        return drip_and_count() == drippers;
      },
      180s);
  EXPECT_TRUE(all_dropped) << drip_and_count() << " of " << drippers << " dripping connections dropped";
  // The unread answers go the same way, each after a window of its own:
  // reading one before the service let it go would only speed it up.
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors(svc.pid()) <= fds_before + 4; }, 180s))
      << OpenDescriptors(svc.pid()) << " descriptors open, " << fds_before << " before";
  // A connection that never read its answer gets only what was in flight
  // when it was dropped, then the end.
  size_t cut = 0, answers = 0;
  for (Stalled& s : stalled) {
    if (s.kind->drip) continue;
    ++answers;
    timeval tv{60, 0};
    setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint64_t bytes = 0;
    char buf[65536];
    ssize_t n;
    while ((n = recv(s.fd, buf, sizeof buf, 0)) > 0) bytes += static_cast<uint64_t>(n);
    // Cut: the end (or a reset) came before the whole file; a read that
    // timed out means the connection was still held.
    const bool ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    if (ended) cut += bytes < (64ull << 20);
  }
  EXPECT_EQ(cut, answers) << "stalled downloads cut short by the rate rule";
  for (Stalled& s : stalled) close(s.fd);

  // Back to normal: descriptors released, requests answered.
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors(svc.pid()) <= fds_before + 8; }, 60s))
      << OpenDescriptors(svc.pid()) << " descriptors open, " << fds_before << " before";
  EXPECT_NE(SmallRequest(port).find("\"username\":\"nologin\""), std::string::npos);
  EXPECT_TRUE(svc.Running());
}

// A short exchange from `from`: what came back, up to `want` bytes or the
// end (30 s at most).
std::string Ask(int port, const std::string& from, const std::string& request, size_t want) {
  int s = Connect(port, from, false);
  if (s < 0) return "no connection";
  timeval tv{30, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SendAll(s, request);
  std::string got;
  char buf[4096];
  for (ssize_t n; got.size() < want && (n = recv(s, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(s);
  return got;
}

// One address opens far more connections than its cap to every listener
// (the console, WebDAV, the relay directory and both proxies) and sends
// nothing; another trickles a request head faster than the minimum rate.
// Another client and the loopback administrator are still served; the
// connections past the address's cap are closed at once, and the rest, with
// the trickling head, are dropped by the head deadline.
TEST(HttpLimitsE2E, SilentConnectionsFromOneAddressLeaveRoomAndAreDropped) {
  constexpr size_t kClientCap = 512;  // the build's NV_HTTP_MAX_CLIENT_CONNECTIONS
  const int dav = writetest::FreePort(), directory = writetest::FreePort(), proxy = writetest::FreePort(),
            socks = writetest::FreePort();
  Service svc;
  svc.Start([&](json& cfg) {
    cfg["log"]["level"] = "error";
    cfg["dav"] = {{"port", dav}, {"flag", true}, {"protocol", "http"}};
    cfg["BRServer"] = {{"port", directory}, {"status", true}};
    cfg["proxy"] = {{"ip", "0.0.0.0"}, {"port", proxy}, {"switch", true}};
    cfg["socks5"] = {{"ip", "0.0.0.0"}, {"port", socks}, {"switch", true}};
  });
  ASSERT_TRUE(svc.Running()) << svc.Output();
  const int port = svc.port();
  const std::string get = " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  struct Listener {
    const char* name;
    int port;
    size_t silent;         // connections the one address opens
    std::string request;   // another client's
    std::string answer;    // how its answer starts
  };
  const std::vector<Listener> listeners = {
      {"console", port, 5000, "GET /about" + get, "HTTP/1.1 200"},
      {"webdav", dav, 600, "OPTIONS /" + get, "HTTP/1.1 "},
      {"directory", directory, 600, "GET /api/v1/list" + get, "HTTP/1.1 "},
      // The proxies ask for their default credentials: an answer is enough.
      {"http proxy", proxy, 600, "GET http://127.0.0.1:" + std::to_string(port) + "/about" + get, "HTTP/1.1 "},
      {"socks5", socks, 600, std::string("\x05\x01\x00", 3), std::string("\x05", 1)},
  };
  size_t total = 0;
  for (const Listener& l : listeners) {
    ASSERT_TRUE(WaitUntil([&] { return writetest::CanConnect(l.port); }, 60s)) << l.name << "\n" << svc.Output();
    total += l.silent;
  }
  ASSERT_TRUE(RaiseFileLimit(total + 256)) << "open-file limit too small for this many connections";
  std::vector<std::vector<int>> silent(listeners.size());
  // Those past the cap are reset at once: on a busy machine the reset can
  // come before connect() returns, which then answers ECONNRESET.
  std::vector<size_t> reset_at_connect(listeners.size());
  for (size_t i = 0; i < listeners.size(); ++i) {
    for (size_t n = 0; n < listeners[i].silent; ++n) {
      int fd = Connect(listeners[i].port, "127.0.0.3", false);
      if (fd < 0 && errno == ECONNRESET && n >= kClientCap) {
        ++reset_at_connect[i];
        continue;
      }
      ASSERT_GE(fd, 0) << listeners[i].name << " connection " << n << ": " << std::strerror(errno);
      silent[i].push_back(fd);
    }
  }
  int trickle = Connect(port, "127.0.0.4", false);
  ASSERT_GE(trickle, 0);
  ASSERT_TRUE(SendAll(trickle, "GET /about HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
  bool trickle_gone = false;
  auto drip = [&] {  // 60 bytes every 100 ms: above the build's minimum rate of 240 bytes a second
    if (!trickle_gone && (!SendAll(trickle, std::string(60, 'a')) || ClosedByPeer(trickle))) trickle_gone = true;
    return trickle_gone;
  };
  auto closed = [&](size_t i) {
    size_t n = reset_at_connect[i];
    for (int fd : silent[i]) n += ClosedByPeer(fd);
    return n;
  };

  for (size_t i = 0; i < listeners.size(); ++i) {
    const Listener& l = listeners[i];
    SCOPED_TRACE(l.name);
    std::string got;
    EXPECT_TRUE(WaitUntil(
        [&] {
          drip();
          got = Ask(l.port, "127.0.0.2", l.request, l.answer.size());
          return got.rfind(l.answer, 0) == 0;
        },
        60s))
        << "another client is served: " << got.substr(0, 100);
    EXPECT_TRUE(WaitUntil(
        [&] {
          drip();
          return closed(i) >= l.silent - kClientCap;
        },
        60s))
        << closed(i) << " of " << l.silent << " closed: those past the address's cap go at once";
  }
  EXPECT_TRUE(WaitUntil(
      [&] {
        drip();
        return SmallRequest(port).find("\"username\":\"nologin\"") != std::string::npos;
      },
      60s))
      << "the loopback administrator is served";
  // The head deadline is seconds; the keep-alive wait (two minutes) is
  // longer than this wait, and the trickling head would reach its size limit
  // only after more than a minute and a half.
  for (size_t i = 0; i < listeners.size(); ++i) {
    SCOPED_TRACE(listeners[i].name);
    EXPECT_TRUE(WaitUntil(
        [&] {
          std::this_thread::sleep_for(100ms);
          drip();
          return closed(i) == listeners[i].silent;
        },
        90s))
        << closed(i) << " of " << listeners[i].silent << " silent connections dropped";
  }
  EXPECT_TRUE(WaitUntil([&] { return drip(); }, 90s)) << "the trickling head is dropped";
  for (auto& fds : silent)
    for (int fd : fds) close(fd);
  close(trickle);
  EXPECT_NE(SmallRequest(port).find("\"username\":\"nologin\""), std::string::npos);
  EXPECT_TRUE(svc.Running());
}

// Sixty unauthenticated clients send a body of 49 MiB each at once: the
// bodies held in memory stay within the process's budget (256 MiB, the
// build's NV_HTTP_BODY_BUDGET), the others are refused, and the service
// goes on. A login with a user name of 16 MiB is refused at once and
// leaves nothing large in the logs.
TEST(HttpLimitsE2E, LargeBodiesStayWithinTheBudgetAndHugeNamesAreRefused) {
  constexpr size_t kClients = 60;
  constexpr size_t kBody = 49 << 20;
  constexpr long kBudgetKiB = 256 << 10;
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer keeps an eighth more for every byte in use, and freed
  // blocks for a while (its quarantine is kept small here: what is measured
  // is the program); its allocator's per-thread caches and size classes add
  // 40 to 70 MiB more over a run like this one. Without the budget the
  // bodies alone would take 2.9 GiB.
  constexpr long kAllowedKiB = kBudgetKiB + kBudgetKiB / 8 + (64 << 10);
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=16").c_str(), 1);
#else
  constexpr long kAllowedKiB = kBudgetKiB + (16 << 10);
#endif
  ASSERT_TRUE(RaiseFileLimit(kClients + 64));
  Service svc;
  svc.Start([&](json& cfg) { cfg["log"]["level"] = "info"; });
  ASSERT_TRUE(svc.Running()) << svc.Output();
  const int port = svc.port();
  ASSERT_NE(SmallRequest(port).find("nologin"), std::string::npos);
  const long before = svc.VmHWM();
  ASSERT_GT(before, 0);

  struct Client {
    int fd;
    size_t sent = 0;
    bool done = false;
    std::string answer;
  };
  std::vector<Client> clients;
  const std::string head = "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                           "Content-Length: " + std::to_string(kBody) + "\r\n\r\n";
  for (size_t i = 0; i < kClients; ++i) {
    // Spread over addresses: each client a caller of its own.
    int fd = Connect(port, "127.0.4." + std::to_string(1 + i), false);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, head));
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    clients.push_back({fd});
  }
  // Round robin, a piece at a time, so that every body is under way at once.
  const std::string piece(256 << 10, 'x');
  auto pending = [&] {
    size_t n = 0;
    for (Client& c : clients) {
      if (c.done) continue;
      char buf[4096];
      ssize_t got;
      while ((got = recv(c.fd, buf, sizeof buf, 0)) > 0) c.answer.append(buf, static_cast<size_t>(got));
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        c.done = true;
        continue;
      }
      if (c.sent < kBody) {
        ssize_t w = send(c.fd, piece.data(), std::min(piece.size(), kBody - c.sent), MSG_NOSIGNAL);
        if (w > 0) c.sent += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) c.done = true;
      } else if (c.answer.find("\r\n\r\n") != std::string::npos) {
        c.done = true;
      }
      n += !c.done;
    }
    return n;
  };
  EXPECT_TRUE(WaitUntil([&] { return pending() == 0; }, 300s));
  size_t refused = 0;
  for (Client& c : clients) {
    refused += c.answer.rfind("HTTP/1.1 503", 0) == 0 || c.sent < kBody;
    close(c.fd);
  }
  EXPECT_GT(refused, 0u) << "the budget holds a few bodies at a time, not sixty";
  const long peak = svc.VmHWM();
  EXPECT_LT(peak - before, kAllowedKiB) << "peak resident memory " << peak << " KiB, " << before << " KiB before";
  EXPECT_NE(SmallRequest(port).find("nologin"), std::string::npos);

  // A user name of 16 MiB: refused before it is looked up, hashed or logged.
  const std::string name(16 << 20, 'n');
  const std::string form = svc.Dir() + "/huge-name.form";
  writetest::WriteText(form, "username=" + name + "&password=" + writetest::Md5Hex("x"));
  writetest::Reply r = svc.Curl("--data-binary @" + writetest::Sh(form) + " " + writetest::Sh(svc.Url("/login")), "127.0.0.2");
  EXPECT_EQ(r.body, R"({"errCode":1,"errMsg":"username or password too long"})");
  const std::string shown = std::string(64, 'n') + "...(" + std::to_string(name.size() - 64) + " bytes cut)";
  EXPECT_TRUE(svc.Logged(shown, shown + " login failed(username or password too long)"));
  const std::string out = svc.Output();
  EXPECT_EQ(out.find(std::string(4096, 'n')), std::string::npos) << "a long run of the name reached the log";
  EXPECT_TRUE(svc.Running());
}

}  // namespace
