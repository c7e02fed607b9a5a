// Plain sockets for tests that hold many raw connections to the service:
// a connection from a chosen loopback address, and a send of every byte.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace rawconn {

// A connection to 127.0.0.1:`port` from the address `from`; -1 when it
// fails. `small_window` keeps the receive buffer at 4 KiB, so a client that
// reads slowly is felt at once.
inline int Connect(int port, const std::string& from, bool small_window = false) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  if (small_window) {
    int size = 4096;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

inline bool SendAll(int s, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(s, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace rawconn
