// New connections per second, and the echo target they are counted against.
//   bench_conn_rate echo PORT
//       echoes what each connection sends on 127.0.0.1:PORT until it closes
//       (a thread per connection; prints "ready" once it listens)
//   bench_conn_rate rate PORT CONNS SECONDS
//       CONNS loops side by side, each: connect, send one byte, read one
//       byte back, close; prints the finished loops per second (a loop that
//       fails counts nothing and is printed on stderr at the end)
// Used by bench/tunnel.sh.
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

int Echo(int port) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Loopback(port);
  if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 4096) != 0) {
    std::perror("listen");
    return 1;
  }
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

int Rate(int port, int conns, double seconds) {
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
        bool ok = connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 && write(s, &b, 1) == 1 &&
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
  if (argc == 5 && std::strcmp(argv[1], "rate") == 0) return Rate(std::atoi(argv[2]), std::atoi(argv[3]), std::atof(argv[4]));
  std::fprintf(stderr, "usage: %s echo PORT | rate PORT CONNS SECONDS\n", argv[0]);
  return 2;
}
