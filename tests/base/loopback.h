// Loopback sockets for the tests' own small servers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace nvtest {

// A socket listening on 127.0.0.1 at a port the system picked (*port), or -1.
inline int ListenLoopback(uint16_t* port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// A loopback port that nothing listens on any more.
inline uint16_t ClosedLoopbackPort() {
  uint16_t port = 0;
  const int fd = ListenLoopback(&port, 1);
  if (fd >= 0) ::close(fd);
  return port;
}

}  // namespace nvtest
