/*
 * Receives TCP packets on a raw IPv4 socket and reads the fields of their headers. Receive takes
 * one packet at a time, passes it through StripIPv4Header and loops until one yields a segment;
 * ParseTcpHeader is a separate step on that segment. Open has to succeed before Receive can
 * deliver anything, and a receive error ends the call with a failed result.
 */
#include "platform/raw_ipv4.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <boost/asio/generic/raw_protocol.hpp>

namespace nv::platform {

std::optional<std::string_view> StripIPv4Header(std::string_view packet) {
  if (packet.size() < 20) return std::nullopt;
  auto b0 = static_cast<uint8_t>(packet[0]);
  if ((b0 >> 4) != 4) return std::nullopt;
  // The low four bits count 32-bit words: a first byte of 0x46 gives 6 * 4 = 24, so the segment
  // starts at byte 24.
  size_t ihl = size_t{b0 & 0x0fu} * 4;
  if (ihl < 20 || packet.size() < ihl) return std::nullopt;
  if (static_cast<uint8_t>(packet[9]) != IPPROTO_TCP) return std::nullopt;
  return packet.substr(ihl);
}

std::optional<TcpHeaderInfo> ParseTcpHeader(std::string_view s) {
  if (s.size() < 20) return std::nullopt;
  auto u = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  // Ports travel high byte first: 0x01 0xBB gives 443.
  return TcpHeaderInfo{static_cast<uint16_t>((u(0) << 8) | u(1)), static_cast<uint16_t>((u(2) << 8) | u(3)), u(13)};
}

struct RawTcpV4Socket::Impl {
  explicit Impl(asio::any_io_executor ex) : socket(ex) {}
  asio::basic_raw_socket<asio::generic::raw_protocol> socket;
};

RawTcpV4Socket::RawTcpV4Socket(asio::any_io_executor ex) : impl_(std::make_unique<Impl>(ex)) {}
RawTcpV4Socket::~RawTcpV4Socket() = default;

base::Status RawTcpV4Socket::Open(const std::string& local_ip) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (inet_pton(AF_INET, local_ip.c_str(), &sa.sin_addr) != 1) return base::Status::Fail("bad IPv4 address " + local_ip);
  boost::system::error_code ec;
  impl_->socket.open(asio::generic::raw_protocol(AF_INET, IPPROTO_TCP), ec);
  if (!ec) impl_->socket.bind(asio::generic::raw_protocol::endpoint(&sa, sizeof sa), ec);
  if (ec) return base::Status::Fail("listen ip4:tcp " + local_ip + ": " + ec.message());
  return base::Status::Ok();
}

asio::awaitable<base::Result<RawPacket>> RawTcpV4Socket::Receive() {
  // A longer packet is cut to the buffer; both headers stand at the front and still fit.
  std::string buf(2048, '\0');
  for (;;) {
    asio::generic::raw_protocol::endpoint from;
    boost::system::error_code ec;
    size_t n = co_await impl_->socket.async_receive_from(asio::buffer(buf), from,
                                                         asio::redirect_error(base::use_awaitable, ec));
    if (ec) co_return base::Status::Fail(ec.message());
    auto seg = StripIPv4Header(std::string_view(buf.data(), n));
    if (!seg) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (from.data()->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(from.data())->sin_addr, text, sizeof text);
    }
    // The segment is copied because `seg` points into `buf`, which ends with this coroutine.
    co_return RawPacket{text, std::string(*seg)};
  }
}

void RawTcpV4Socket::Close() {
  boost::system::error_code ignored;
  impl_->socket.close(ignored);
}

}  // namespace nv::platform
