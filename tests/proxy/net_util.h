// Blocking sockets for the proxy tests: a client with generous time-outs and
// small servers on 127.0.0.1 that each test drives step by step.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ptest {

using namespace std::chrono_literals;

// A listener on 127.0.0.1 at a port the kernel picks, with `backlog`, that
// nobody accepts from unless the caller does: its descriptor (-1 when it
// could not be made) and, in `port`, its port.
inline int ListenLoopback(int backlog, uint16_t& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// Reads and writes give up after 30 s, so a fault shows as a failure, never a hang.
class Sock {
 public:
  Sock() = default;
  explicit Sock(int fd) : fd_(fd) { SetTimeouts(); }
  Sock(Sock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Sock& operator=(Sock&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Sock() { Close(); }

  // From `from` when given (any 127.x address is this machine).
  static Sock Connect(uint16_t port, const char* host = "127.0.0.1", const char* from = nullptr) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (from != nullptr) {
      sockaddr_in l{};
      l.sin_family = AF_INET;
      inet_pton(AF_INET, from, &l.sin_addr);
      if (bind(fd, reinterpret_cast<sockaddr*>(&l), sizeof l) != 0) {
        ::close(fd);
        return Sock();
      }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, host, &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return Sock();
    }
    return Sock(fd);
  }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void ShutWrite() { shutdown(fd_, SHUT_WR); }

  bool Send(std::string_view s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // Exactly n bytes, or what came before the end / the time-out.
  std::string Recv(size_t n) {
    std::string out;
    char buf[65536];
    while (out.size() < n) {
      ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }
  // Everything until the peer closes.
  std::string RecvAll() {
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }
  // Up to and including `delim`.
  std::string RecvUntil(std::string_view delim) {
    std::string out;
    char c;
    while (out.size() < (1 << 20)) {
      ssize_t r = ::recv(fd_, &c, 1, 0);
      if (r <= 0) break;
      out.push_back(c);
      if (out.size() >= delim.size() && out.compare(out.size() - delim.size(), delim.size(), delim) == 0) break;
    }
    return out;
  }
  // True when the peer has closed (a read answers end of stream or a reset).
  bool PeerClosed() {
    char c;
    ssize_t r = ::recv(fd_, &c, 1, 0);
    return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  void SetTimeouts() {
    timeval tv{120, 0};  // a sanitized build on a busy machine moves megabytes slowly
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  int fd_ = -1;
};

// A listener on 127.0.0.1 whose connections go to `serve`, each on a thread.
class TestServer {
 public:
  // On `port`, or one the kernel picks (0); port() tells which.
  explicit TestServer(std::function<void(Sock&)> serve, uint16_t port = 0) : serve_(std::move(serve)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 64);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~TestServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (auto& t : conns_) t.join();
  }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  void Loop() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      ++accepted_;
      std::lock_guard lock(mu_);
      conns_.emplace_back([this, c] {
        Sock s(c);
        serve_(s);
      });
    }
  }
  std::function<void(Sock&)> serve_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::thread thread_;
};

// Echoes until the peer ends, then closes.
inline void Echo(Sock& s) {
  char buf[65536];
  for (;;) {
    ssize_t r = ::recv(s.fd(), buf, sizeof buf, 0);
    if (r <= 0) break;
    if (!s.Send(std::string_view(buf, static_cast<size_t>(r)))) break;
  }
}

// A port that nothing listens on.
inline uint16_t ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A one-shot signal between a test and a server thread.
class Flag {
 public:
  void Set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

inline std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

}  // namespace ptest
