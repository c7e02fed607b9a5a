// New connections per second, and the echo target they are counted against.
//   bench_conn_rate echo PORT
//       echoes what each connection sends on 127.0.0.1:PORT until it closes
//       (one thread, one epoll set; prints "ready" once it listens)
//   bench_conn_rate echo-threads PORT
//       the same with a thread per connection
//   bench_conn_rate rate PORT CONNS SECONDS [TARGET]
//       CONNS loops side by side, each: connect, send one byte, read one
//       byte back, close; prints the finished loops per second (a loop that
//       fails counts nothing and is printed on stderr at the end). With
//       TARGET, PORT is a SOCKS5 proxy: each loop first greets it (no
//       authentication), waits for its choice, asks for a CONNECT to
//       127.0.0.1:TARGET and waits for the success reply, as a client does
//   bench_conn_rate floor PORT TARGET
//       the least any mapping with a work connection per user connection
//       can cost the kernel: the same TCP steps as the mapping, with nothing
//       else. For each user connection on 127.0.0.1:PORT a request line on a
//       standing control connection, the target and a work connection
//       dialled, the work connection accepted and its login line read, each
//       read passed on as a frame (4-byte length) over the work connection,
//       the answer back the same way, then every socket shut down and
//       closed. Blocking calls, one thread per connection in progress (8),
//       no cipher, no event loop. Prints "ready" once it listens.
// Used by bench/tunnel.sh.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A listening socket on 127.0.0.1:port (0: any free port), -1 on failure;
// `no_delay`: with TCP_NODELAY, which accepted sockets take over.
int ListenOn(int port, bool no_delay) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (no_delay) setsockopt(l, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a = Loopback(port);
  if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 4096) != 0) {
    std::perror("listen");
    close(l);
    return -1;
  }
  return l;
}

int Dial(const sockaddr_in& a) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

bool ReadFull(int s, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = read(s, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// One frame (4-byte big-endian length, then the data) from `s` into buf;
// its data's length, -1 at the end or on an error.
long ReadFrame(int s, char* buf, size_t cap) {
  unsigned char h[4];
  if (!ReadFull(s, reinterpret_cast<char*>(h), 4)) return -1;
  size_t n = (size_t{h[0]} << 24) | (size_t{h[1]} << 16) | (size_t{h[2]} << 8) | h[3];
  if (n > cap || !ReadFull(s, buf, n)) return -1;
  return static_cast<long>(n);
}

bool WriteFrame(int s, const char* data, size_t n, char* scratch) {
  scratch[0] = static_cast<char>(n >> 24);
  scratch[1] = static_cast<char>(n >> 16);
  scratch[2] = static_cast<char>(n >> 8);
  scratch[3] = static_cast<char>(n);
  std::memcpy(scratch + 4, data, n);
  return write(s, scratch, n + 4) == static_cast<ssize_t>(n + 4);
}

// A line (up to its newline) from `s`; false at the end or on an error.
bool ReadLine(int s, char* buf, size_t cap) {
  size_t got = 0;
  while (got < cap) {
    ssize_t r = read(s, buf + got, cap - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
    if (std::memchr(buf, '\n', got)) return true;
  }
  return false;
}

// One user connection through the floor relay (see the usage above); the
// answer is read whole before the user's next read (an echo target).
void FloorOne(int user, int ctlServer, int ctlClient, int workListener, const sockaddr_in& work,
              const sockaddr_in& target) {
  static const char kRequest[] = "{\"type\":2,\"code\":0,\"msg\":\"\",\"mapping_port\":0}\n";
  static const char kLogin[] =
      "{\"type\":1,\"proxy_name\":\"bench\",\"use_encryption\":false,\"use_gzip\":false,"
      "\"auth_key\":\"0123456789abcdef0123456789abcdef\",\"mapping_port\":25209,\"timestamp\":1700000000}\n";
  char buf[8192], frame[8192 + 4];
  int t = -1, w1 = -1, w2 = -1;
  bool ok = write(ctlServer, kRequest, sizeof kRequest - 1) > 0 && ReadLine(ctlClient, buf, sizeof buf);
  if (ok) t = Dial(target);
  if (t >= 0) w1 = Dial(work);
  if (w1 >= 0) w2 = accept(workListener, nullptr, nullptr);
  ok = w2 >= 0 && write(w1, kLogin, sizeof kLogin - 1) > 0 && ReadLine(w2, buf, sizeof buf);
  while (ok) {
    ssize_t n = read(user, buf, sizeof buf);
    if (n <= 0) break;
    long m;
    ok = WriteFrame(w2, buf, static_cast<size_t>(n), frame) && (m = ReadFrame(w1, buf, sizeof buf)) >= 0 &&
         write(t, buf, static_cast<size_t>(m)) == m && (n = read(t, buf, sizeof buf)) > 0 &&
         WriteFrame(w1, buf, static_cast<size_t>(n), frame) && (m = ReadFrame(w2, buf, sizeof buf)) >= 0 &&
         write(user, buf, static_cast<size_t>(m)) == m;
  }
  // The user's end closes the work connection, and its other end the target's.
  for (int s : {w2, user}) shutdown(s, SHUT_RDWR);
  if (w1 >= 0) read(w1, buf, sizeof buf);
  for (int s : {t, w1}) shutdown(s, SHUT_RDWR);
  for (int s : {t, w1, w2, user}) close(s);
}

int Floor(int port, int targetPort) {
  int l = ListenOn(port, true);
  if (l < 0) return 1;
  const sockaddr_in target = Loopback(targetPort);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([l, target] {
      // Each thread has its own work listener, so the work connection it
      // dials is the one it accepts, and its own standing control connection.
      int wl = ListenOn(0, true);
      sockaddr_in work{};
      socklen_t len = sizeof work;
      getsockname(wl, reinterpret_cast<sockaddr*>(&work), &len);
      int ctlClient = Dial(work);
      int ctlServer = accept(wl, nullptr, nullptr);
      if (wl < 0 || ctlClient < 0 || ctlServer < 0) {
        std::fprintf(stderr, "floor: no control connection\n");
        return;
      }
      for (;;) {
        int u = accept(l, nullptr, nullptr);
        if (u >= 0) FloorOne(u, ctlServer, ctlClient, wl, work, target);
      }
    });
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (auto& t : threads) t.join();
  return 0;
}

// One thread and one epoll set for every connection: a target that costs a
// new connection no more than its accept, so the rate measures the path to
// it rather than the target.
int Echo(int port) {
  int l = ListenOn(port, false);
  if (l < 0) return 1;
  fcntl(l, F_SETFL, O_NONBLOCK);  // accepts until none is waiting
  int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = l;
  if (ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, l, &ev) != 0) {
    std::perror("epoll");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::vector<char> buf(65536);
  epoll_event events[256];
  for (;;) {
    int n = epoll_wait(ep, events, 256, -1);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == l) {
        for (;;) {
          int c = accept4(l, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          epoll_event cev{};
          cev.events = EPOLLIN;
          cev.data.fd = c;
          if (epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev) != 0) close(c);
        }
        continue;
      }
      // A few bytes each way: what is read goes back at once, and a write
      // the socket cannot take whole ends the connection (never here).
      ssize_t r = read(fd, buf.data(), buf.size());
      if (r < 0 && errno == EAGAIN) continue;
      if (r <= 0 || write(fd, buf.data(), static_cast<size_t>(r)) != r) close(fd);  // close leaves the set
    }
  }
}

// As Echo, with a thread per connection: a target that pays for each new
// connection as a simple forking server does.
int EchoThreads(int port) {
  int l = ListenOn(port, false);
  if (l < 0) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    int c = accept(l, nullptr, nullptr);
    if (c < 0) continue;
    std::thread([c] {
      char buf[65536];
      for (;;) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0 || write(c, buf, static_cast<size_t>(n)) != n) break;
      }
      close(c);
    }).detach();
  }
}

// The SOCKS5 greeting and CONNECT request for 127.0.0.1:target, each
// answer waited for before the next message; false on any refusal.
bool Socks5Connect(int s, int target) {
  const unsigned char greet[3] = {5, 1, 0};
  const unsigned char req[10] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(target >> 8),
                                 static_cast<unsigned char>(target & 0xff)};
  char r[10];
  return write(s, greet, sizeof greet) == 3 && ReadFull(s, r, 2) && r[0] == 5 && r[1] == 0 &&
         write(s, req, sizeof req) == 10 && ReadFull(s, r, 10) && r[0] == 5 && r[1] == 0;
}

// `socksTarget` 0: connections straight to `port`.
int Rate(int port, int conns, double seconds, int socksTarget) {
  std::atomic<long> done{0}, failed{0};
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> loops;
  for (int i = 0; i < conns; ++i) {
    loops.emplace_back([&] {
      const sockaddr_in a = Loopback(port);
      while (std::chrono::steady_clock::now() < end) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char b = 'x';
        bool ok = connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
                  (socksTarget == 0 || Socks5Connect(s, socksTarget)) && write(s, &b, 1) == 1 &&
                  read(s, &b, 1) == 1 && b == 'x';
        close(s);
        ++(ok ? done : failed);
      }
    });
  }
  for (auto& t : loops) t.join();
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.0f\n", static_cast<double>(done) / took);
  if (failed) std::fprintf(stderr, "%ld loops failed\n", static_cast<long>(failed));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "echo") == 0) return Echo(std::atoi(argv[2]));
  if (argc == 3 && std::strcmp(argv[1], "echo-threads") == 0) return EchoThreads(std::atoi(argv[2]));
  if (argc == 4 && std::strcmp(argv[1], "floor") == 0) return Floor(std::atoi(argv[2]), std::atoi(argv[3]));
  if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "rate") == 0)
    return Rate(std::atoi(argv[2]), std::atoi(argv[3]), std::atof(argv[4]), argc == 6 ? std::atoi(argv[5]) : 0);
  std::fprintf(stderr,
               "usage: %s echo PORT | echo-threads PORT | rate PORT CONNS SECONDS [TARGET] | floor PORT TARGET\n",
               argv[0]);
  return 2;
}
