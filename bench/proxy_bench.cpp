// Runs the HTTP and SOCKS5 proxies in this process and measures, side by side
// in one run: bulk throughput (client to target) directly on loopback, through
// a socat relay (its port given), through the byte relay alone (its splice
// path and its buffer path), through a CONNECT tunnel and through SOCKS5;
// new connections per second (handshake, one byte each way) directly, through
// CONNECT and through SOCKS5; plain requests per second through the HTTP proxy
// with keep-alive next to the same requests sent directly. Every figure is
// taken ROUNDS times (default 5), the paths taking turns within a round, and
// printed as min/median/max; a ratio is the median of the rounds' ratios, so
// both sides of it come from the same moment. Used by bench/proxy.sh.
// Peers, when their ports are given in the environment: TINYPROXY_PORT (an
// HTTP proxy: CONNECT throughput, requests per second), DANTE_PORT (SOCKS5
// throughput), MICROSOCKS_PORT (SOCKS5 connects per second); WRK_SCRIPT (the
// absolute-URI script) runs wrk against this HTTP proxy and tinyproxy.
// PROFILE=<path name> (say "CONNECT") runs only that path's throughput, and
// PROFILE="connects <path name>" only its connects per second, for perf record.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/io/dial.h"
#include "base/io/relay.h"
#include "base/io/runtime.h"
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

enum class Via { kDirect, kSocat, kRelaySplice, kRelayBuffer, kConnect, kSocks5, kPeerConnect, kPeerSocks5 };

uint16_t gPeer = 0;  // the peer's port for kPeerConnect and kPeerSocks5
uint16_t gRelaySplice = 0, gRelayBuffer = 0;  // the bare relay's ports, forwarding to the sink

namespace base = nv::base;
using base::awaitable;

awaitable<void> RelayToSink(base::tcp::socket client, uint16_t sink, base::RelayOptions o) {
  auto ex = co_await asio::this_coro::executor;
  base::Result<base::DialedSocket> d = co_await base::Dial(ex, "127.0.0.1", sink);
  if (!d) co_return;
  co_await base::Relay(client, d->socket, o);
}

awaitable<void> AcceptRelays(base::tcp::acceptor& acceptor, uint16_t sink, base::RelayOptions o) {
  for (;;) {
    base::tcp::socket s = co_await acceptor.async_accept(asio::make_strand(base::NextIoContext()), base::use_awaitable);
    auto ex = s.get_executor();
    asio::co_spawn(ex, RelayToSink(std::move(s), sink, o), asio::detached);
  }
}

// A listener whose every connection is relayed to `sink` by base::Relay alone.
uint16_t StartBareRelay(uint16_t sink, bool splice) {
  auto* acceptor = new base::tcp::acceptor(base::IoContext(), {asio::ip::address_v4::loopback(), 0});
  base::RelayOptions o;
  o.splice = splice;
  asio::co_spawn(base::IoContext(), AcceptRelays(*acceptor, sink, o), asio::detached);
  return acceptor->local_endpoint().port();
}

// A connection to the target port by way of `via`.
int Open(Via via, uint16_t target, uint16_t socat, uint16_t http, uint16_t socks) {
  switch (via) {
    case Via::kDirect:
      return Connect(target);
    case Via::kSocat:
      return Connect(socat);
    case Via::kRelaySplice:
      return Connect(gRelaySplice);
    case Via::kRelayBuffer:
      return Connect(gRelayBuffer);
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

// "min/median/max" of the values.
std::string Spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  char out[96];
  std::snprintf(out, sizeof out, "%.0f/%.0f/%.0f", v.front(), v[(v.size() - 1) / 2], v.back());
  return out;
}

// The median of the rounds' ratios a[i] / b[i].
double Ratio(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(b[i] > 0 ? a[i] / b[i] : 0);
  std::sort(r.begin(), r.end());
  return r.empty() ? 0 : r[(r.size() - 1) / 2];
}

// Named figures, one value a round.
struct Table {
  std::vector<std::string> order;
  std::map<std::string, std::vector<double>> rows;
  void Add(const std::string& name, double v) {
    if (rows.find(name) == rows.end()) order.push_back(name);
    rows[name].push_back(v);
  }
  bool Has(const std::string& name) const { return rows.count(name) > 0; }
  const std::vector<double>& operator[](const std::string& name) const { return rows.at(name); }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <sink port> <socat port> <MiB> <seconds>\n", argv[0]);
    return 2;
  }
  // As the program sets them at start (a buffer relay's 256 KiB blocks come from the heap).
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_MMAP_THRESHOLD, 16 << 20);
  mallopt(M_ARENA_MAX, 4);
  uint16_t sink = static_cast<uint16_t>(std::atoi(argv[1]));
  const uint16_t socat = static_cast<uint16_t>(std::atoi(argv[2]));
  const size_t bytes = static_cast<size_t>(std::atol(argv[3])) << 20;
  const double secs = std::atof(argv[4]);
  const int rounds = std::getenv("ROUNDS") != nullptr ? std::max(1, std::atoi(std::getenv("ROUNDS"))) : 5;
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
  gRelaySplice = StartBareRelay(sink, true);
  gRelayBuffer = StartBareRelay(sink, false);
  const uint16_t hp = http.port(), sp = socks.port();
  const uint16_t tiny = EnvPort("TINYPROXY_PORT"), dante = EnvPort("DANTE_PORT"), micro = EnvPort("MICROSOCKS_PORT");

  std::printf("%d rounds, each figure min/median/max; ratios: the median of the rounds' ratios\n", rounds);
  std::fflush(stdout);
  struct Path {
    const char* name;
    Via via;
    uint16_t peer;
  };
  std::vector<Path> bulk = {{"direct", Via::kDirect, 0},          {"socat", Via::kSocat, 0},
                            {"relay splice", Via::kRelaySplice, 0}, {"relay buffer", Via::kRelayBuffer, 0},
                            {"CONNECT", Via::kConnect, 0},        {"SOCKS5", Via::kSocks5, 0}};
  if (tiny != 0) bulk.push_back({"tinyproxy CONNECT", Via::kPeerConnect, tiny});
  if (dante != 0) bulk.push_back({"dante SOCKS5", Via::kPeerSocks5, dante});
  const char* profile = std::getenv("PROFILE");
  const std::string_view kConnects = "connects ";
  if (profile != nullptr && std::string_view(profile).starts_with(kConnects)) {
    const std::string_view name = std::string_view(profile).substr(kConnects.size());
    const Via via = name == "direct" ? Via::kDirect : name == "CONNECT" ? Via::kConnect : Via::kSocks5;
    for (int r = 0; r < rounds; ++r) std::printf("  %.0f connects/s\n", ConnectsPerSecond(via, one, socat, hp, sp, secs));
    std::fflush(stdout);
    std::_Exit(0);
  }
  if (profile != nullptr) {
    std::erase_if(bulk, [profile](const Path& p) { return p.name != std::string_view(profile); });
    if (bulk.empty()) return 2;
  }
  Table tp;
  for (int r = 0; r < rounds; ++r)
    for (const Path& p : bulk) {
      gPeer = p.peer;
      tp.Add(p.name, Throughput(p.via, sink, socat, hp, sp, bytes));
    }
  std::printf("throughput, %zu MiB through one connection (MB/s):\n", bytes >> 20);
  for (const std::string& name : tp.order) {
    std::printf("  %-18s %-18s", name.c_str(), Spread(tp[name]).c_str());
    if (name != "direct" && tp.Has("direct")) std::printf("  (%.2f of direct)", Ratio(tp[name], tp["direct"]));
    std::printf("\n");
  }
  if (tp.Has("tinyproxy CONNECT") && tp.Has("CONNECT"))
    std::printf("  CONNECT here / tinyproxy: %.2f\n", Ratio(tp["CONNECT"], tp["tinyproxy CONNECT"]));
  if (tp.Has("dante SOCKS5") && tp.Has("SOCKS5") && tp.Has("CONNECT"))
    std::printf("  SOCKS5 here / dante: %.2f, CONNECT here / dante: %.2f\n", Ratio(tp["SOCKS5"], tp["dante SOCKS5"]),
                Ratio(tp["CONNECT"], tp["dante SOCKS5"]));
  std::fflush(stdout);
  if (std::getenv("PROFILE") != nullptr) std::_Exit(0);

  std::vector<Path> conns = {{"direct", Via::kDirect, 0}, {"CONNECT", Via::kConnect, 0}, {"SOCKS5", Via::kSocks5, 0}};
  if (micro != 0) conns.push_back({"microsocks", Via::kPeerSocks5, micro});
  Table cps;
  for (int r = 0; r < rounds; ++r)
    for (const Path& p : conns) {
      gPeer = p.peer;
      cps.Add(p.name, ConnectsPerSecond(p.via, one, socat, hp, sp, secs));
    }
  std::printf("new connections per second (handshake, one byte each way), %.0f s each:\n", secs);
  for (const std::string& name : cps.order) {
    std::printf("  %-18s %-18s", name.c_str(), Spread(cps[name]).c_str());
    if (name != "direct") std::printf("  (%.2f of direct)", Ratio(cps[name], cps["direct"]));
    std::printf("\n");
  }
  if (cps.Has("microsocks"))
    std::printf("  SOCKS5 here / microsocks: %.2f\n", Ratio(cps["SOCKS5"], cps["microsocks"]));
  std::fflush(stdout);

  Table rps;
  for (int r = 0; r < rounds; ++r) {
    rps.Add("direct", RequestsPerSecond(origin, hp, false, 4, secs));
    rps.Add("HTTP proxy", RequestsPerSecond(origin, hp, true, 4, secs));
  }
  std::printf("plain GET requests per second, 4 keep-alive clients, %.0f s each:\n", secs);
  std::printf("  %-18s %-18s\n", "direct", Spread(rps["direct"]).c_str());
  std::printf("  %-18s %-18s  (%.2f of direct)\n", "HTTP proxy", Spread(rps["HTTP proxy"]).c_str(),
              Ratio(rps["HTTP proxy"], rps["direct"]));
  std::fflush(stdout);
  if (const char* script = std::getenv("WRK_SCRIPT")) {
    Table wrk;
    for (int r = 0; r < rounds; ++r) {
      wrk.Add("HTTP proxy", WrkRps(script, hp, origin, secs));
      if (tiny != 0) wrk.Add("tinyproxy", WrkRps(script, tiny, origin, secs));
    }
    std::printf("wrk, 2 threads, 32 connections, absolute-URI requests, %.0f s each:\n", secs);
    std::printf("  %-18s %-18s\n", "HTTP proxy", Spread(wrk["HTTP proxy"]).c_str());
    if (wrk.Has("tinyproxy"))
      std::printf("  %-18s %-18s  (HTTP proxy / tinyproxy: %.2f)\n", "tinyproxy", Spread(wrk["tinyproxy"]).c_str(),
                  Ratio(wrk["HTTP proxy"], wrk["tinyproxy"]));
  }
  std::fflush(stdout);
  std::_Exit(0);
}
