// Runs this program's NAT discovery against a STUN server and prints the
// class text the slots would register, then the external address:
//   p2p_stun_probe 203.0.113.1:3478   ->  "NAT3 203.0.113.254:40123"
// The lab test runs it inside a host namespace behind each kind of router.
#include <cstdio>

#include "p2p/p2p/stun.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: p2p_stun_probe host:port\n");
    return 2;
  }
  p2p::Discovery d = p2p::DiscoverNat(argv[1]);
  std::printf("%s %s:%u\n", p2p::NatClassText(d.nat).c_str(), d.external ? d.external->ip.c_str() : "-",
              d.external ? unsigned{d.external->port} : 0u);
  return 0;
}
