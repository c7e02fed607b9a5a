// Raw IPv4 reception of TCP segments (the P2P SYN observer). Linux hands a
// raw IPv4 socket the whole packet, IP header included: StripIPv4Header cuts
// it off. Opening needs CAP_NET_RAW; without it Open answers the system's
// text and the caller goes on without the observer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/status.h"
#include "base/io/asio.hpp"

namespace nv::platform {

// The TCP segment inside an IPv4 packet; nullopt for anything that is not a
// whole IPv4 header of a TCP packet.
std::optional<std::string_view> StripIPv4Header(std::string_view packet);

struct TcpHeaderInfo {
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  uint8_t flags = 0;  // byte 13: 0x02 is SYN alone
};
// The ports and flags of a segment of at least 20 bytes.
std::optional<TcpHeaderInfo> ParseTcpHeader(std::string_view segment);

struct RawPacket {
  std::string from;     // the sender's dotted address
  std::string segment;  // the TCP segment without the IP header
};

// One raw socket receiving TCP segments addressed to `local_ip`. Use it on
// one executor (strand); Close() from that executor ends a pending Receive.
class RawTcpV4Socket {
 public:
  explicit RawTcpV4Socket(asio::any_io_executor ex);
  ~RawTcpV4Socket();
  base::Status Open(const std::string& local_ip);
  // The next TCP packet (other packets of the socket are skipped).
  asio::awaitable<base::Result<RawPacket>> Receive();
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nv::platform
