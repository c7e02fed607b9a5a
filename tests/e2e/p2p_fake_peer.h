// The peer's side of a P2P tunnel with a node, written in a test: it
// registers at the node's own rendezvous server under the slot's token and
// takes the node's punching call on its registered port, after which the
// test speaks the frames itself. Header-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "net_util.h"

namespace p2ptest {

// A socket bound with address and port reuse to `port` (0: any).
inline int ReuseSocket(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

inline uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

struct FakePeer {
  ptest::Sock rendezvous, tunnel;
  nlohmann::json answer;  // the rendezvous server's answer to us
  uint16_t my_port = 0;
  std::string caller;     // where the node's call came from
  // Registers at 127.0.0.1:rdv once the node's slot waits there (`waiting`
  // polls for that) and takes the node's call.
  template <class Waiting>
  bool Join(int rdv, const std::string& token, Waiting waiting) {
    int lfd = ReuseSocket(0);
    my_port = LocalPort(lfd);
    if (listen(lfd, 4) != 0) return false;
    int rfd = ReuseSocket(my_port);
    sockaddr_in srv{};
    srv.sin_family = AF_INET;
    srv.sin_port = htons(static_cast<uint16_t>(rdv));
    inet_pton(AF_INET, "127.0.0.1", &srv.sin_addr);
    if (!waiting()) return false;
    if (connect(rfd, reinterpret_cast<sockaddr*>(&srv), sizeof srv) != 0) return false;
    rendezvous = ptest::Sock(rfd);
    if (!rendezvous.Send(R"({"ip":"127.0.0.1","natType":"NAT3","token":")" + token + R"("})")) return false;
    char buf[1024];
    ssize_t n = ::recv(rendezvous.fd(), buf, sizeof buf, 0);
    if (n <= 0) return false;
    answer = nlohmann::json::parse(std::string(buf, static_cast<size_t>(n)), nullptr, false);
    if (!answer.is_object()) return false;
    tunnel = ptest::Sock(accept(lfd, nullptr, nullptr));
    ::close(lfd);
    if (!tunnel.ok()) return false;
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    getpeername(tunnel.fd(), reinterpret_cast<sockaddr*>(&peer), &plen);
    caller = "127.0.0.1:" + std::to_string(ntohs(peer.sin_port));
    return true;
  }
};

}  // namespace p2ptest
