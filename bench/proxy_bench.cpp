// Runs the HTTP and SOCKS5 proxies in this process and measures, side by side
// in one run: bulk throughput (client to target) directly on loopback, through
// a socat relay (its port given), through a CONNECT tunnel and through SOCKS5;
// new connections per second (handshake, one byte each way) directly, through
// CONNECT and through SOCKS5; plain requests per second through the HTTP proxy
// with keep-alive next to the same requests sent directly. Used by bench/proxy.sh.
// Peers, when their ports are given in the environment: TINYPROXY_PORT (an
// HTTP proxy: CONNECT throughput, requests per second), DANTE_PORT (SOCKS5
// throughput), MICROSOCKS_PORT (SOCKS5 connects per second); WRK_SCRIPT (the
// absolute-URI script) runs wrk against this HTTP proxy and tinyproxy.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.h"
#include "proxy/proxy/proxy.h"
#include "proxy/proxy/socks5.h"

namespace {

using Clock = std::chrono::steady_clock;

int Listen(uint16_t& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4096) != 0) std::abort();
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

int Connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  return fd;
}

void SendAll(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = send(fd, c, n, MSG_NOSIGNAL);
    if (w <= 0) std::abort();
    c += w;
    n -= static_cast<size_t>(w);
  }
}

void RecvExact(int fd, void* p, size_t n) {
  char* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = recv(fd, c, n, 0);
    if (r <= 0) std::abort();
    c += r;
    n -= static_cast<size_t>(r);
  }
}

std::string RecvHead(int fd) {
  std::string h;
  char ch;
  while (h.size() < 4 || h.compare(h.size() - 4, 4, "\r\n\r\n") != 0) {
    if (recv(fd, &ch, 1, 0) != 1) std::abort();
    h.push_back(ch);
  }
  return h;
}

// Servers of the target side, each connection on a thread of its own.
void Serve(int lfd, void (*fn)(int)) {
  std::thread([lfd, fn] {
    for (;;) {
      int c = accept(lfd, nullptr, nullptr);
      if (c < 0) continue;
      std::thread([c, fn] {
        fn(c);
        close(c);
      }).detach();
    }
  }).detach();
}

void Sink(int fd) {
  std::vector<char> buf(1 << 20);
  while (recv(fd, buf.data(), buf.size(), 0) > 0) {
  }
}

void OneByte(int fd) {
  char c;
  if (recv(fd, &c, 1, 0) == 1) send(fd, &c, 1, MSG_NOSIGNAL);
}

void HttpOrigin(int fd) {
  std::string buf;
  char tmp[4096];
  static const char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nok";
  for (;;) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t r = recv(fd, tmp, sizeof tmp, 0);
      if (r <= 0) return;
      buf.append(tmp, static_cast<size_t>(r));
    }
    buf.erase(0, end + 4);
    SendAll(fd, kAnswer, sizeof kAnswer - 1);
  }
}

enum class Via { kDirect, kSocat, kConnect, kSocks5, kPeerConnect, kPeerSocks5 };

uint16_t gPeer = 0;  // the peer's port for kPeerConnect and kPeerSocks5

// A connection to the target port by way of `via`.
int Open(Via via, uint16_t target, uint16_t socat, uint16_t http, uint16_t socks) {
  switch (via) {
    case Via::kDirect:
      return Connect(target);
    case Via::kSocat:
      return Connect(socat);
    case Via::kPeerConnect:
    case Via::kConnect: {
      int fd = Connect(via == Via::kConnect ? http : gPeer);
      std::string req = "CONNECT 127.0.0.1:" + std::to_string(target) + " HTTP/1.1\r\n\r\n";
      SendAll(fd, req.data(), req.size());
      const std::string head = RecvHead(fd);
      if (head.rfind("HTTP/1.1 200", 0) != 0 && head.rfind("HTTP/1.0 200", 0) != 0) std::abort();
      return fd;
    }
    case Via::kPeerSocks5:
    case Via::kSocks5: {
      int fd = Connect(via == Via::kSocks5 ? socks : gPeer);
      const unsigned char greet[3] = {5, 1, 0};
      SendAll(fd, greet, 3);
      unsigned char r[10];
      RecvExact(fd, r, 2);
      const unsigned char req[10] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(target >> 8),
                                     static_cast<unsigned char>(target & 0xff)};
      SendAll(fd, req, 10);
      RecvExact(fd, r, 10);
      if (r[1] != 0) std::abort();
      return fd;
    }
  }
  return -1;
}

// MB/s of `bytes` sent through one connection, until the target has read them all.
double Throughput(Via via, uint16_t sink, uint16_t socat, uint16_t http, uint16_t socks, size_t bytes) {
  std::vector<char> buf(1 << 20, 'x');
  int fd = Open(via, sink, socat, http, socks);
  auto t0 = Clock::now();
  for (size_t sent = 0; sent < bytes; sent += buf.size()) SendAll(fd, buf.data(), buf.size());
  shutdown(fd, SHUT_WR);
  char c;
  while (recv(fd, &c, 1, 0) > 0) {
  }
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  close(fd);
  return bytes / s / 1e6;
}

double ConnectsPerSecond(Via via, uint16_t target, uint16_t socat, uint16_t http, uint16_t socks, double secs) {
  int n = 0;
  auto t0 = Clock::now();
  while (std::chrono::duration<double>(Clock::now() - t0).count() < secs) {
    int fd = Open(via, target, socat, http, socks);
    char c = 'x';
    SendAll(fd, &c, 1);
    RecvExact(fd, &c, 1);
    close(fd);
    ++n;
  }
  return n / std::chrono::duration<double>(Clock::now() - t0).count();
}

// Requests per second of `clients` keep-alive connections for `secs`.
double RequestsPerSecond(uint16_t origin, uint16_t http, bool through_proxy, int clients, double secs) {
  std::atomic<long> total{0};
  std::vector<std::thread> ts;
  const std::string req = through_proxy
                              ? "GET http://127.0.0.1:" + std::to_string(origin) + "/ HTTP/1.1\r\nHost: x\r\n\r\n"
                              : "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < clients; ++i) {
    ts.emplace_back([&] {
      int fd = Connect(through_proxy ? http : origin);
      auto t0 = Clock::now();
      long n = 0;
      while (std::chrono::duration<double>(Clock::now() - t0).count() < secs) {
        SendAll(fd, req.data(), req.size());
        std::string h = RecvHead(fd);
        char body[2];
        RecvExact(fd, body, 2);
        ++n;
      }
      close(fd);
      total += n;
    });
  }
  for (auto& t : ts) t.join();
  return total / secs;
}

uint16_t EnvPort(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? static_cast<uint16_t>(std::atoi(v)) : 0;
}

// wrk's requests per second against the proxy at `port`, every request with
// the absolute URI of the origin (the script reads ORIGIN_URL); 0 on failure.
double WrkRps(const char* script, uint16_t port, uint16_t origin, double secs) {
  const std::string cmd = "ORIGIN_URL=http://127.0.0.1:" + std::to_string(origin) + "/ wrk -t2 -c32 -d" +
                          std::to_string(static_cast<int>(secs)) + "s -s " + script + " http://127.0.0.1:" +
                          std::to_string(port) + "/ 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return 0;
  char line[512];
  double rps = 0;
  while (std::fgets(line, sizeof line, p) != nullptr) std::sscanf(line, "Requests/sec: %lf", &rps);
  pclose(p);
  return rps;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <sink port> <socat port> <MiB> <seconds>\n", argv[0]);
    return 2;
  }
  uint16_t sink = static_cast<uint16_t>(std::atoi(argv[1]));
  const uint16_t socat = static_cast<uint16_t>(std::atoi(argv[2]));
  const size_t bytes = static_cast<size_t>(std::atol(argv[3])) << 20;
  const double secs = std::atof(argv[4]);
  Serve(Listen(sink), Sink);
  uint16_t one = 0, origin = 0;
  Serve(Listen(one), OneByte);
  Serve(Listen(origin), HttpOrigin);

  nv::base::StartIoThreads();
  proxy::HttpProxyServer http;
  proxy::HttpProxyOptions ho;
  ho.address = "127.0.0.1";
  if (!http.Start(ho).ok()) return 1;
  proxy::Socks5Server socks;
  proxy::Socks5Options so;
  so.address = "127.0.0.1";
  if (!socks.Start(so).ok()) return 1;
  const uint16_t hp = http.port(), sp = socks.port();

  std::printf("throughput, %zu MiB through one connection (MB/s):\n", bytes >> 20);
  const double direct = Throughput(Via::kDirect, sink, socat, hp, sp, bytes);
  const double viasocat = Throughput(Via::kSocat, sink, socat, hp, sp, bytes);
  const double connect = Throughput(Via::kConnect, sink, socat, hp, sp, bytes);
  const double socks5 = Throughput(Via::kSocks5, sink, socat, hp, sp, bytes);
  std::printf("  direct      %8.0f\n", direct);
  std::printf("  socat       %8.0f  (%.2f of direct)\n", viasocat, viasocat / direct);
  std::printf("  CONNECT     %8.0f  (%.2f of direct, %.2f of socat)\n", connect, connect / direct, connect / viasocat);
  std::printf("  SOCKS5      %8.0f  (%.2f of direct, %.2f of socat)\n", socks5, socks5 / direct, socks5 / viasocat);
  if ((gPeer = EnvPort("TINYPROXY_PORT")) != 0) {
    const double peer = Throughput(Via::kPeerConnect, sink, socat, hp, sp, bytes);
    std::printf("  tinyproxy CONNECT %8.0f  (CONNECT here / tinyproxy: %.2f)\n", peer, connect / peer);
  }
  if ((gPeer = EnvPort("DANTE_PORT")) != 0) {
    const double peer = Throughput(Via::kPeerSocks5, sink, socat, hp, sp, bytes);
    std::printf("  dante SOCKS5      %8.0f  (SOCKS5 here / dante: %.2f, CONNECT here / dante: %.2f)\n", peer,
                socks5 / peer, connect / peer);
  }

  std::printf("new connections per second (handshake, one byte each way), %.0f s each:\n", secs);
  const double cd = ConnectsPerSecond(Via::kDirect, one, socat, hp, sp, secs);
  const double cc = ConnectsPerSecond(Via::kConnect, one, socat, hp, sp, secs);
  const double cs = ConnectsPerSecond(Via::kSocks5, one, socat, hp, sp, secs);
  std::printf("  direct      %8.0f\n  CONNECT     %8.0f  (%.2f of direct)\n  SOCKS5      %8.0f  (%.2f of direct)\n", cd, cc,
              cc / cd, cs, cs / cd);
  if ((gPeer = EnvPort("MICROSOCKS_PORT")) != 0) {
    const double peer = ConnectsPerSecond(Via::kPeerSocks5, one, socat, hp, sp, secs);
    std::printf("  microsocks  %8.0f  (SOCKS5 here / microsocks: %.2f)\n", peer, cs / peer);
  }

  std::printf("plain GET requests per second, 4 keep-alive clients, %.0f s each:\n", secs);
  const double rd = RequestsPerSecond(origin, hp, false, 4, secs);
  const double rp = RequestsPerSecond(origin, hp, true, 4, secs);
  std::printf("  direct      %8.0f\n  HTTP proxy  %8.0f  (%.2f of direct)\n", rd, rp, rp / rd);
  if (const char* script = std::getenv("WRK_SCRIPT")) {
    std::printf("wrk, 2 threads, 32 connections, absolute-URI requests, %.0f s each:\n", secs);
    const double wh = WrkRps(script, hp, origin, secs);
    std::printf("  HTTP proxy  %8.0f\n", wh);
    if (const uint16_t tp = EnvPort("TINYPROXY_PORT"); tp != 0) {
      const double wt = WrkRps(script, tp, origin, secs);
      std::printf("  tinyproxy   %8.0f  (HTTP proxy / tinyproxy: %.2f)\n", wt, wh / wt);
    }
  }
  std::fflush(stdout);
  std::_Exit(0);
}
