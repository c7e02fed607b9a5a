// NAT discovery over UDP in the manner of RFC 3489: up to four binding tests
// against a STUN server that listens on two addresses and two ports, and the
// class they show. The class decides nothing in this program: it travels to
// the peer and both P2P pages show it.
//
// The outcome is split from the transport so that the decision table is
// tested without sockets: Classify runs the tests through a callback.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace p2p {

struct StunEndpoint {
  std::string ip;  // dotted IPv4
  uint16_t port = 0;
  bool operator==(const StunEndpoint&) const = default;
};

enum class NatClass {
  kFullCone,            // "NAT1"
  kRestrictedCone,      // "NAT2"
  kPortRestrictedCone,  // "NAT3"
  kSymmetric,           // "NAT4"
  kBlocked,             // "UDP is blocked"
  kOpenInternet,        // "Not behind a NAT"
  kSymmetricFirewall,   // "Symmetric UDP firewall"
  kUnexpected,          // "Unexpected response from the STUN server"
  kTestFailed,          // "Test failed"
  kUnknown,             // "Unknown"
};

// The text the slots register and the pages show.
std::string NatClassText(NatClass c);

// One binding answer: the mapped (external) address the server saw, and the
// server's other address (CHANGED-ADDRESS or OTHER-ADDRESS) when it named one.
struct BindingAnswer {
  StunEndpoint mapped;
  std::optional<StunEndpoint> changed;
};

// Sends one binding request to `to` (with CHANGE-REQUEST flags) from the one
// local socket of the discovery; nullopt when no answer came in time.
using BindingTest = std::function<std::optional<BindingAnswer>(const StunEndpoint& to, bool change_ip,
                                                               bool change_port)>;

struct Discovery {
  NatClass nat = NatClass::kUnknown;
  std::optional<StunEndpoint> external;  // the mapped address of the first test
};

// The RFC 3489 decision: `local` is the socket's own address.
Discovery Classify(const BindingTest& test, const StunEndpoint& server, const StunEndpoint& local);

// The wire: a binding request (type 0x0001, a random 16-byte transaction id,
// CHANGE-REQUEST when a flag is set, SOFTWARE "StunClient") and the parse of
// its answer (MAPPED-ADDRESS or XOR-MAPPED-ADDRESS, CHANGED-ADDRESS or
// OTHER-ADDRESS); the parse checks the type and the transaction id.
std::string BuildBindingRequest(const std::string& transaction, bool change_ip, bool change_port);
std::optional<BindingAnswer> ParseBindingResponse(std::string_view msg, const std::string& transaction);

// The whole discovery over a real UDP socket against `server` ("host:port",
// an IPv4 literal). Each test waits at most `wait` per try and tries
// `tries` times, so a silent network costs at most 4 * tries * wait. Blocks:
// call it on the blocking pool. A socket failure gives {kUnknown}.
Discovery DiscoverNat(const std::string& server, std::chrono::milliseconds wait = std::chrono::milliseconds(500),
                      int tries = 2);

}  // namespace p2p
