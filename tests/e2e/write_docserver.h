// A tiny document server for the office bridge's tests: answers GET requests
// on 127.0.0.1 from a table of paths, and can hold a request without
// answering. Runs on its own thread; stopped by the destructor.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

namespace writetest {

// Binds a loopback socket to a port the kernel picks, then serves it from one background thread,
// one connection at a time: read the headers, look the path up, write the answer, close. A route
// marked hang holds that thread, so later clients wait until its client leaves. The routes don't
// change after construction and are read without a lock; the stop flag and the request count are
// atomic because both threads use them.
class DocServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    bool hang = false;  // accept, read, never answer
  };
  explicit DocServer(std::map<std::string, Answer> routes) : routes_(std::move(routes)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    // No port was set before bind, so the kernel chose a free one, and it has to be read back
    // before Url can name it.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~DocServer() {
    // An idle Loop sees the flag within its 50 ms poll timeout. The join comes before close so
    // that the thread can't use a closed descriptor.
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int requests() const { return requests_; }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      ++requests_;
      size_t sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
      // For "GET /edited HTTP/1.1" the spaces are at 3 and 11, so this takes 7 characters from
      // position 4: "/edited".
      std::string path = sp1 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
      auto it = routes_.find(path);
      Answer a = it == routes_.end() ? Answer{404, "not found"} : it->second;
      if (a.hang) {
        // Keep the connection open until the client gives up or the test ends.
        while (!stop_) {
          pollfd q{c, POLLIN, 0};
          if (poll(&q, 1, 50) > 0 && recv(c, buf, sizeof buf, 0) <= 0) break;
        }
        close(c);
        continue;
      }
      std::string head = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Length: " +
                         std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n";
      std::string out = head + a.body;
      for (size_t off = 0; off < out.size();) {
        // MSG_NOSIGNAL makes a departed client an error here instead of a SIGPIPE that would end
        // the test program.
        ssize_t n = send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      close(c);
    }
  }
  std::map<std::string, Answer> routes_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace writetest
