// A peer that accepts every connection on 127.0.0.1 and never answers, as
// a stalled outside service would (a directory, a document server, a sync
// target); it counts what it accepted and what its callers closed since.
// Header-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace e2e {

class SilentPeer {
 public:
  // `port` 0: a free one (see port()).
  explicit SilentPeer(int port = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 512) == 0;
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (ok_) accept_ = std::thread([this] { Accept(); });
  }
  ~SilentPeer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    if (accept_.joinable()) accept_.join();
    std::lock_guard lock(mu_);
    for (int c : held_) close(c);
  }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;
  bool ok() const { return ok_; }
  int port() const { return port_; }
  size_t accepted() {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  // Of the accepted connections, those the caller has closed.
  size_t closed_by_caller() {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (int c : held_) {
      pollfd p{c, POLLRDHUP, 0};
      n += poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }
    return n;
  }

 private:
  void Accept() {
    for (int c; (c = accept(fd_, nullptr, nullptr)) >= 0;) {
      std::lock_guard lock(mu_);
      held_.push_back(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
  std::thread accept_;
  std::mutex mu_;
  std::vector<int> held_;  // guarded by mu_
};

}  // namespace e2e
