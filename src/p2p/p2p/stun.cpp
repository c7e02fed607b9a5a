/*
 * Finds out what kind of NAT lies between this host and a STUN server, over IPv4 and UDP.
 * DiscoverNat prepares a socket and a test function that sends a binding request and waits for the
 * answer with the same transaction id. Classify calls that function step by step and derives the
 * class from which answers arrive and which addresses they report; it touches no socket itself, so
 * it works with any test function.
 */
#include "p2p/p2p/stun.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/core/random.h"
#include "p2p/p2p/frames.h"

namespace p2p {

std::string NatClassText(NatClass c) {
  // There is no default case, so a compiler can warn when a class is added without a text; a value
  // outside the enum ends at "Unknown".
  switch (c) {
    case NatClass::kFullCone: return "NAT1";
    case NatClass::kRestrictedCone: return "NAT2";
    case NatClass::kPortRestrictedCone: return "NAT3";
    case NatClass::kSymmetric: return "NAT4";
    case NatClass::kBlocked: return "UDP is blocked";
    case NatClass::kOpenInternet: return "Not behind a NAT";
    case NatClass::kSymmetricFirewall: return "Symmetric UDP firewall";
    case NatClass::kUnexpected: return "Unexpected response from the STUN server";
    case NatClass::kTestFailed: return "Test failed";
    case NatClass::kUnknown: break;
  }
  return "Unknown";
}

// Runs at most four tests, each chosen by the results before it. Silence is a result too, so a
// lost answer can change the class; the test function is expected to do its own retries.
Discovery Classify(const BindingTest& test, const StunEndpoint& server, const StunEndpoint& local) {
  Discovery d;
  auto first = test(server, false, false);
  if (!first) {
    d.nat = NatClass::kBlocked;
    return d;
  }
  // Kept from the first answer, so the caller gets the external address even when a later step
  // cannot settle the class.
  d.external = first->mapped;
  if (!first->changed) {
    // Without the server's other address the remaining tests cannot be run.
    d.nat = NatClass::kUnexpected;
    return d;
  }
  // An unchanged mapping means no translation. The comparison needs the concrete local address,
  // not the wildcard.
  const bool translated = !(first->mapped == local);
  // Asks for an answer from an address and port this socket has never sent to; it gets through
  // only where unknown senders are not filtered.
  auto both_changed = test(server, true, true);
  if (!translated) {
    d.nat = both_changed ? NatClass::kOpenInternet : NatClass::kSymmetricFirewall;
    return d;
  }
  if (both_changed) {
    d.nat = NatClass::kFullCone;
    return d;
  }
  auto other = test(*first->changed, false, false);
  // The request went to this very address, so filtering does not explain the silence and no class
  // can be derived from it.
  if (!other) {
    d.nat = NatClass::kTestFailed;
    return d;
  }
  // Same local socket, other destination: if the first test showed port 40001 and this one 40002,
  // the mapping depends on the destination.
  if (!(other->mapped == first->mapped)) {
    d.nat = NatClass::kSymmetric;
    return d;
  }
  // The answer comes from the known IP but another port. If it arrives, the filter looks at the
  // address alone (NAT2); if not, at the port as well (NAT3).
  auto port_changed = test(server, false, true);
  d.nat = port_changed ? NatClass::kRestrictedCone : NatClass::kPortRestrictedCone;
  return d;
}

namespace {

constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingResponse = 0x0101;
constexpr uint16_t kAttrMapped = 0x0001;
constexpr uint16_t kAttrChangeRequest = 0x0003;
constexpr uint16_t kAttrChanged = 0x0005;
constexpr uint16_t kAttrXorMapped = 0x0020;
constexpr uint16_t kAttrSoftware = 0x8022;
constexpr uint16_t kAttrOtherAddress = 0x802c;
constexpr uint32_t kMagicCookie = 0x2112A442;

// Appends type, length and value, then pads to four bytes. The length field leaves the padding
// out: "StunClient" is written with length 10 and takes 4 + 10 + 2 = 16 bytes. Padding is counted
// from the start of `out`, which therefore must hold whole attributes only.
void PutAttr(std::string& out, uint16_t type, std::string_view value) {
  out += Number2Bytes(type, 2);
  out += Number2Bytes(static_cast<uint16_t>(value.size()), 2);
  out.append(value);
  while (out.size() % 4) out += '\0';
}

uint16_t Get16(std::string_view s, size_t at) {
  // The casts keep bytes from 0x80 up from being sign-extended where char is signed. The caller
  // must make sure that at + 1 lies inside the view.
  return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) | static_cast<uint8_t>(s[at + 1]));
}

std::optional<StunEndpoint> ParseAddress(std::string_view v, bool xored) {
  if (v.size() < 8 || v[1] != 0x01) return std::nullopt;  // IPv4 only
  uint16_t port = Get16(v, 2);
  uint32_t ip = (uint32_t{static_cast<uint8_t>(v[4])} << 24) | (uint32_t{static_cast<uint8_t>(v[5])} << 16) |
                (uint32_t{static_cast<uint8_t>(v[6])} << 8) | uint32_t{static_cast<uint8_t>(v[7])};
  if (xored) {
    // The port is masked with the upper half of the cookie: 0x3112 on the wire becomes 0x3112 ^
    // 0x2112 = 0x1000, port 4096.
    port ^= static_cast<uint16_t>(kMagicCookie >> 16);
    ip ^= kMagicCookie;
  }
  return StunEndpoint{IpIntToString(ip), port};
}

}  // namespace

// The transaction must be 16 bytes long to complete the 20-byte header. The attributes are built
// first because the header carries their total size: 16 without change flags, 24 with them.
std::string BuildBindingRequest(const std::string& transaction, bool change_ip, bool change_port) {
  std::string attrs;
  if (change_ip || change_port) {
    // Both flags together give 6.
    uint32_t flags = (change_ip ? 4u : 0u) | (change_port ? 2u : 0u);
    PutAttr(attrs, kAttrChangeRequest, Number2Bytes(flags, 4));
  }
  PutAttr(attrs, kAttrSoftware, "StunClient");
  std::string out = Number2Bytes(kBindingRequest, 2);
  out += Number2Bytes(static_cast<uint16_t>(attrs.size()), 2);
  out += transaction;
  out += attrs;
  return out;
}

std::optional<BindingAnswer> ParseBindingResponse(std::string_view msg, const std::string& transaction) {
  // The size test comes first, since Get16 does not check its bounds.
  if (msg.size() < 20 || Get16(msg, 0) != kBindingResponse) return std::nullopt;
  if (msg.substr(4, 16) != transaction) return std::nullopt;
  size_t len = Get16(msg, 2);
  // A message shorter than its stated length is dropped; bytes beyond that length are ignored.
  if (20 + len > msg.size()) return std::nullopt;
  std::optional<StunEndpoint> mapped, xor_mapped, changed;
  size_t at = 20;
  while (at + 4 <= 20 + len) {
    uint16_t type = Get16(msg, at);
    size_t alen = Get16(msg, at + 2);
    // An attribute that runs past the end stops the loop, and what was read before it still
    // counts.
    if (at + 4 + alen > 20 + len) break;
    std::string_view value = msg.substr(at + 4, alen);
    if (type == kAttrMapped) mapped = ParseAddress(value, false);
    if (type == kAttrXorMapped) xor_mapped = ParseAddress(value, true);
    // The changed address takes precedence over the other-address attribute in whichever order
    // they come.
    if (type == kAttrChanged || (type == kAttrOtherAddress && !changed)) changed = ParseAddress(value, false);
    // Skips the padding too: a length of 10 is rounded up to 12, so the position moves by 16.
    at += 4 + ((alen + 3) & ~size_t{3});
  }
  // The plain mapped address is preferred and the masked one fills in for it. A missing changed
  // address is no error here; Classify deals with it.
  if (!mapped) mapped = xor_mapped;
  if (!mapped) return std::nullopt;
  return BindingAnswer{*mapped, changed};
}

Discovery DiscoverNat(const std::string& server, std::chrono::milliseconds wait, int tries) {
  HostPort hp = GetIpPortFromAddr(server);
  in_addr server_ip{};
  // inet_pton resolves no names, so the server has to be given as a numeric IPv4 address with a
  // port. This and the setup failures below return a default Discovery.
  if (!hp.ok || inet_pton(AF_INET, hp.host.c_str(), &server_ip) != 1) return {};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(hp.port);
  to.sin_addr = server_ip;
  // The local address the route towards the server takes, from a probe
  // socket; the discovery socket is then bound to it, since answers come
  // from the server's other addresses too.
  sockaddr_in me{};
  {
    int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return {};
    socklen_t me_len = sizeof me;
    // Connecting a UDP socket sends nothing; it makes the system choose the route and with it the
    // local address.
    bool ok = connect(probe, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
              getsockname(probe, reinterpret_cast<sockaddr*>(&me), &me_len) == 0;
    ::close(probe);
    if (!ok) return {};
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Drops the probe's port so that the bind picks a free one, which getsockname then reads back
  // for the comparison in Classify.
  me.sin_port = 0;
  socklen_t me_len = sizeof me;
  if (bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&me), &me_len) != 0)
    return {};
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &me.sin_addr, buf, sizeof buf);
  StunEndpoint local{buf, ntohs(me.sin_port)};

  BindingTest test = [&](const StunEndpoint& dest, bool change_ip, bool change_port) -> std::optional<BindingAnswer> {
    sockaddr_in d{};
    d.sin_family = AF_INET;
    d.sin_port = htons(dest.port);
    if (inet_pton(AF_INET, dest.ip.c_str(), &d.sin_addr) != 1) return std::nullopt;
    // One id for all tries of a test, so a late answer to the first try is still accepted during
    // the second.
    std::string transaction = nv::base::RandomBytes(16);
    std::string req = BuildBindingRequest(transaction, change_ip, change_port);
    // A silent test lasts about tries times wait: 3 tries of 500 ms take 1.5 s.
    for (int i = 0; i < tries; ++i) {
      if (sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&d), sizeof d) < 0) return std::nullopt;
      auto deadline = std::chrono::steady_clock::now() + wait;
      for (;;) {
        // Computed anew on each round, so unrelated datagrams cannot prolong the wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        // A timeout or a poll error ends this try only; the next one sends the request again.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char in[2048];
        ssize_t n = recv(fd, in, sizeof in, 0);
        if (n <= 0) continue;
        // Answers of earlier tries or tests carry other transaction ids.
        if (auto a = ParseBindingResponse(std::string_view(in, static_cast<size_t>(n)), transaction)) return a;
      }
    }
    return std::nullopt;
  };
  return Classify(test, StunEndpoint{hp.host, hp.port}, local);
}

}  // namespace p2p
