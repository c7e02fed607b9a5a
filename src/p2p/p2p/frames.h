// The frames of a P2P tunnel and the small text helpers of the slots.
//
// A frame is a 4-byte big-endian payload length and the payload, whose first
// byte is the type. Every forwarded TCP connection travels inside one tunnel
// connection as such frames, named by a 16-bit connection id:
//   3 listen request  type, listen port(2), target IPv4(4), target port(2)
//   4 close           type, id(2), two zero bytes
//   5 connect data    type, id(2), data (0..5120)
//   6 listen data     type, id(2), target IPv4(4), target port(2), data (0..5120)
//   7 window          type, id(2), side(1), bytes(4)
// Types 1 and 2 are accepted and only logged. Type 7 is this program's own:
// per-connection flow control between two nodes that both speak it (p2p.h);
// a node that does not skips it as a type it does not know. All functions
// are pure and thread-safe.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace p2p {

inline constexpr size_t kMaxChunk = 5120;                // data bytes per frame
inline constexpr size_t kMaxPayload = 9 + kMaxChunk;     // the longest payload (listen data)
inline constexpr size_t kMaxFrame = 4 + kMaxPayload;     // the longest frame

enum FrameType : uint8_t {
  kTypeOne = 1,
  kTypeTwo = 2,
  kListenRequest = 3,
  kClose = 4,
  kConnectData = 5,
  kListenData = 6,
  kWindow = 7,
};

// The side byte of a window frame: which table of the receiver the id names.
// A node that delivered listen data (the connect side) credits the peer's
// listen-side connection; one that delivered connect data, its connect-side
// connection. A window frame with side kWindowHello (id 0) opens the
// tunnel: its sender speaks window frames and lets each connection of the
// peer have `bytes` bytes on their way to it that it has not credited.
enum WindowSide : uint8_t {
  kWindowHello = 0,
  kWindowOfListenSide = 1,
  kWindowOfConnectSide = 2,
};

// The frame for a payload: its length big-endian, then the payload.
std::string pkgMsg(std::string_view payload);

// `width` bytes, zero, with the value written big-endian from the start: one
// byte for 8-bit types, two for 16-bit, four for 32-bit and for the
// platform-sized integers (their low 32 bits), eight for 64-bit; any other
// type gives an empty text. A width below the bytes written is a caller error.
template <class T>
std::string Number2Bytes(T value, size_t width) {
  size_t n = 0;
  uint64_t v = 0;
  if constexpr (std::is_same_v<T, long> || std::is_same_v<T, unsigned long> || std::is_same_v<T, long long> ||
                std::is_same_v<T, unsigned long long>) {
    // long and long long stand for the wire format's platform-sized
    // integers, written as their low 32 bits; fixed 64-bit values go
    // through Number2Bytes64.
    n = 4;
    v = static_cast<uint64_t>(value) & 0xffffffffu;
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    n = sizeof(T);
    v = static_cast<uint64_t>(value);
    if (n < 8) v &= (uint64_t{1} << (8 * n)) - 1;
  } else {
    return {};
  }
  std::string out(width, '\0');
  for (size_t i = 0; i < n && i < width; ++i) out[i] = static_cast<char>((v >> (8 * (n - 1 - i))) & 0xff);
  return out;
}
// Eight bytes big-endian (the 64-bit row).
std::string Number2Bytes64(uint64_t value, size_t width);

// A dotted IPv4 text as a number: parts shifted by 24, 16, 8, 0 and OR-ed,
// a part that does not parse counts as 0, parts after the fourth ignored.
int64_t StringIpToInt(std::string_view text);
// The low 32 bits as a dotted text.
std::string IpIntToString(int64_t ip);

struct HostPort {
  bool ok = false;
  std::string host;
  uint16_t port = 0;
};
// Splits at the first ":"; the rest must be a decimal 0..65535.
HostPort GetIpPortFromAddr(std::string_view text);

// A uniform number in [min, max] from the secure source; aborts with "the
// min is greater than max!" when min > max.
int64_t RandPort(int64_t min, int64_t max);

// ---- Frame builders ---------------------------------------------------------
std::string ListenRequestFrame(uint16_t listen_port, uint32_t ip, uint16_t port);
std::string CloseFrame(uint16_t id);
std::string ConnectDataFrame(uint16_t id, std::string_view data);
std::string ListenDataFrame(uint16_t id, uint32_t ip, uint16_t port, std::string_view data);
std::string WindowFrame(uint16_t id, WindowSide side, uint32_t bytes);
// The same two frames appended to `out`: the frames of one read go out as one piece.
void AppendConnectDataFrame(std::string& out, uint16_t id, std::string_view data);
void AppendListenDataFrame(std::string& out, uint16_t id, uint32_t ip, uint16_t port, std::string_view data);
// The bytes in front of a data frame's data (its length, type and fields):
// kConnectDataHead for connect data, kListenDataHead for listen data. A
// reader fills the data slots of a buffer and then writes the heads in place.
inline constexpr size_t kConnectDataHead = 4 + 3;
inline constexpr size_t kListenDataHead = 4 + 9;
// Writes the head of a connect data frame (listen = false) or a listen data
// frame (listen = true) for `data_len` bytes to `out`; answers its size.
size_t WriteDataFrameHead(char* out, bool listen, uint16_t id, uint32_t ip, uint16_t port, size_t data_len);

// ---- Frame parsing ----------------------------------------------------------
struct Frame {
  uint8_t type = 0;
  uint16_t id = 0;     // connection id, or the listen port of a listen request, or the port of type 2
  uint32_t ip = 0;     // target address (types 1, 3, 6)
  uint16_t port = 0;   // target port (types 1, 3, 6)
  std::string_view data;  // types 5 and 6; points into the payload
  uint8_t side = 0;       // type 7
  uint32_t bytes = 0;     // type 7
};
// The fields of a payload; nullopt when it is empty or shorter than its type
// needs (9 bytes for types 1, 3, 6; 3 for 2, 4, 5; 8 for 7). Unknown types
// parse with only `type` set.
std::optional<Frame> ParsePayload(std::string_view payload);

// Cuts a byte stream into frames. Append (or Feed) what arrives, then take
// payloads until Next answers nothing. A declared length above kMaxPayload is
// a broken stream (bad() turns true): nothing from this peer is buffered
// beyond one longest frame.
class FrameCutter {
 public:
  // Copies the bytes in.
  void Append(std::string_view bytes) { buf_.append(bytes); }
  // Cuts whole frames straight out of `bytes` without copying them: the bytes
  // must stay valid until Next answers nothing, and Next must be called until
  // then before the next Feed or Append. Only a frame split between two
  // pieces is copied (at most one longest frame).
  void Feed(std::string_view bytes) { feed_ = bytes; }
  // The next whole payload (valid until the next call), or nullopt.
  std::optional<std::string_view> Next();
  bool bad() const { return bad_; }
  size_t pending() const { return buf_.size() - pos_ + feed_.size(); }

 private:
  std::string buf_;
  size_t pos_ = 0;
  std::string_view feed_;  // fed bytes not yet cut
  bool bad_ = false;
};

}  // namespace p2p
