// Plain sockets for tests that hold many raw connections to the service:
// a connection from a chosen loopback address (IPv4, or IPv6 addresses the
// test puts on the loopback device), and a send of every byte.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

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

// A connection from the IPv6 address `from` to [`to`]:`port`; -1 when it fails.
inline int Connect6(int port, const std::string& from, const std::string& to) {
  int s = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in6 local{}, a{};
  local.sin6_family = a.sin6_family = AF_INET6;
  inet_pton(AF_INET6, from.c_str(), &local.sin6_addr);
  inet_pton(AF_INET6, to.c_str(), &a.sin6_addr);
  a.sin6_port = htons(static_cast<uint16_t>(port));
  if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// Puts `addresses` on the loopback device of the test's network namespace
// (each in a /64); false where it may not.
inline bool AddIPv6(const std::vector<std::string>& addresses) {
  for (const std::string& a : addresses) {
    const std::string add = "ip -6 addr add " + a + "/64 dev lo nodad 2>/dev/null";
    const std::string have = "ip -6 addr show dev lo | grep -q ' " + a + "/64 '";
    if (std::system(add.c_str()) != 0 && std::system(have.c_str()) != 0) return false;
  }
  return true;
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
