/*
 * Turns tunnel messages into length-prefixed frames and back, and converts IPv4 addresses and
 * ports between text and numbers. A frame is a 4-byte length, most significant byte first, then
 * the payload it counts, whose first byte is the type. On the way in, FrameCutter::Next cuts
 * payloads out of the stream and ParsePayload reads their fields. The cutter alone keeps state
 * between calls, and it alone enforces kMaxPayload: the builders take data of any size.
 */
#include "p2p/p2p/frames.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "base/core/random.h"

namespace p2p {

std::string pkgMsg(std::string_view payload) {
  std::string out = Number2Bytes(static_cast<uint32_t>(payload.size()), 4);
  out.append(payload);
  return out;
}

// Lays the value out as 8 big-endian bytes and keeps the first `width` of them: a width of 4 keeps
// the high half, so 5 gives four zero bytes, and a width above 8 pads zeros at the end.
std::string Number2Bytes64(uint64_t value, size_t width) {
  std::string out(width, '\0');
  for (size_t i = 0; i < 8 && i < width; ++i) out[i] = static_cast<char>((value >> (8 * (7 - i))) & 0xff);
  return out;
}

int64_t StringIpToInt(std::string_view text) {
  uint32_t result = 0;
  int index = 0;
  size_t start = 0;
  while (index < 4) {
    size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (ec != std::errc() || ptr != part.data() + part.size()) v = 0;
    // Parts are not limited to 255; a larger one runs into the bits of the part before it.
    result |= static_cast<uint32_t>(static_cast<uint64_t>(v) << (24 - 8 * index));
    ++index;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return static_cast<int64_t>(result);
}

std::string IpIntToString(int64_t ip) {
  auto v = static_cast<uint32_t>(ip);
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xff) + "." + std::to_string((v >> 8) & 0xff) +
         "." + std::to_string(v & 0xff);
}

// Splits at the first colon, so an IPv6 text fails on its further colons. An empty host and port 0
// are accepted.
HostPort GetIpPortFromAddr(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return {};
  std::string_view port = text.substr(colon + 1);
  // Five digits at most keep the sum below 100000, so it cannot overflow before the range check.
  if (port.empty() || port.size() > 5) return {};
  uint32_t v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return {};
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return {};
  return {true, std::string(text.substr(0, colon)), static_cast<uint16_t>(v)};
}

int64_t RandPort(int64_t min, int64_t max) {
  if (min > max) {
    std::fputs("the min is greater than max!\n", stderr);
    std::abort();
  }
  // Both ends are included: 5 to 7 gives a span of 3.
  auto span = static_cast<uint64_t>(max - min) + 1;
  return min + static_cast<int64_t>(nv::base::RandomBelow(span));
}

// The listen port sits where other frames carry the id, so ParsePayload returns it in `id`.
std::string ListenRequestFrame(uint16_t listen_port, uint32_t ip, uint16_t port) {
  std::string p = Number2Bytes(static_cast<uint8_t>(kListenRequest), 1);
  p += Number2Bytes(listen_port, 2);
  p += Number2Bytes(static_cast<long>(ip), 4);
  p += Number2Bytes(port, 2);
  return pkgMsg(p);
}

std::string CloseFrame(uint16_t id) {
  std::string p = Number2Bytes(static_cast<uint8_t>(kClose), 1);
  p += Number2Bytes(id, 4);  // a 16-bit id in a 4-byte field: two zero bytes follow
  return pkgMsg(p);
}

void AppendConnectDataFrame(std::string& out, uint16_t id, std::string_view data) {
  // The 3 counts type and id; the length field does not count itself.
  out += Number2Bytes(static_cast<uint32_t>(3 + data.size()), 4);
  out += static_cast<char>(kConnectData);
  out += Number2Bytes(id, 2);
  out.append(data);
}

void AppendListenDataFrame(std::string& out, uint16_t id, uint32_t ip, uint16_t port, std::string_view data) {
  out += Number2Bytes(static_cast<uint32_t>(9 + data.size()), 4);
  out += static_cast<char>(kListenData);
  out += Number2Bytes(id, 2);
  out += Number2Bytes(static_cast<long>(ip), 4);
  out += Number2Bytes(port, 2);
  out.append(data);
}

// Writes the head in place, so the data can already lie right behind it. `out` needs room for the
// head of the chosen kind, and `ip` and `port` count only for listen data. With 100 data bytes the
// length field says 109 for listen data and 103 for connect data.
size_t WriteDataFrameHead(char* out, bool listen, uint16_t id, uint32_t ip, uint16_t port, size_t data_len) {
  auto put = [&out](uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) *out++ = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  put((listen ? 9 : 3) + data_len, 4);
  put(listen ? kListenData : kConnectData, 1);
  put(id, 2);
  if (!listen) return kConnectDataHead;
  put(ip, 4);
  put(port, 2);
  return kListenDataHead;
}

std::string ConnectDataFrame(uint16_t id, std::string_view data) {
  std::string out;
  out.reserve(7 + data.size());
  AppendConnectDataFrame(out, id, data);
  return out;
}

std::string ListenDataFrame(uint16_t id, uint32_t ip, uint16_t port, std::string_view data) {
  std::string out;
  out.reserve(13 + data.size());
  AppendListenDataFrame(out, id, ip, port, data);
  return out;
}

// The side is needed because one id can be in use on both the listen and the connect side; it
// names the receiver's end, as Handler::Delivered fills it in.
std::string WindowFrame(uint16_t id, WindowSide side, uint32_t bytes) {
  std::string p = Number2Bytes(static_cast<uint8_t>(kWindow), 1);
  p += Number2Bytes(id, 2);
  p += Number2Bytes(static_cast<uint8_t>(side), 1);
  p += Number2Bytes(bytes, 4);
  return pkgMsg(p);
}

namespace {

// The casts to uint8_t keep bytes from 0x80 up from being sign-extended. Callers check the length
// first.
uint16_t Be16(std::string_view s, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) | static_cast<uint8_t>(s[at + 1]));
}

uint32_t Be32(std::string_view s, size_t at) {
  return (uint32_t{static_cast<uint8_t>(s[at])} << 24) | (uint32_t{static_cast<uint8_t>(s[at + 1])} << 16) |
         (uint32_t{static_cast<uint8_t>(s[at + 2])} << 8) | uint32_t{static_cast<uint8_t>(s[at + 3])};
}

}  // namespace

// Answers nullopt only for an empty payload or one too short for its type. Surplus bytes behind
// the fixed fields are ignored, as with the two padding bytes of a close frame.
std::optional<Frame> ParsePayload(std::string_view payload) {
  if (payload.empty()) return std::nullopt;
  Frame f;
  f.type = static_cast<uint8_t>(payload[0]);
  switch (f.type) {
    case kTypeOne:
    case kListenRequest:
    case kListenData:
      if (payload.size() < 9) return std::nullopt;
      f.id = Be16(payload, 1);
      f.ip = Be32(payload, 3);
      f.port = Be16(payload, 7);
      if (f.type == kListenData) f.data = payload.substr(9);
      return f;
    case kTypeTwo:
    case kClose:
    case kConnectData:
      if (payload.size() < 3) return std::nullopt;
      f.id = Be16(payload, 1);
      if (f.type == kConnectData) f.data = payload.substr(3);
      return f;
    case kWindow:
      if (payload.size() < 8) return std::nullopt;
      f.id = Be16(payload, 1);
      f.side = static_cast<uint8_t>(payload[3]);
      f.bytes = Be32(payload, 4);
      return f;
    default:
      // An unknown type still gives a frame, with just its type set, so the caller can tell it
      // from a malformed one.
      return f;
  }
}

// Call until it answers nullopt: only then has an unfinished tail of the fed bytes been copied to
// buf_. A returned view points into the fed bytes or buf_, so use it before the next call. An
// oversized length ends the cutter for good, since no later frame boundary can be found.
std::optional<std::string_view> FrameCutter::Next() {
  if (bad_) return std::nullopt;
  // Drop what earlier calls consumed once it is worth the move.
  if (pos_ > 0 && (pos_ == buf_.size() || pos_ >= 64 * 1024)) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  if (!feed_.empty()) {
    if (pos_ == buf_.size()) {
      // Nothing buffered: a whole frame comes straight out of the fed bytes.
      if (feed_.size() >= 4) {
        uint32_t len = Be32(feed_, 0);
        if (len > kMaxPayload) {
          bad_ = true;
          feed_ = {};
          return std::nullopt;
        }
        if (feed_.size() >= 4 + size_t{len}) {
          std::string_view payload = feed_.substr(4, len);
          feed_.remove_prefix(4 + len);
          return payload;
        }
      }
      // The beginning of a frame: kept until the rest arrives.
      buf_.append(feed_);
      feed_ = {};
      return std::nullopt;
    }
    // A frame begun in an earlier piece: completed from the fed bytes, up to its end.
    for (;;) {
      // Runs first for the length, then for the body: with 2 bytes held and a payload of 10, it
      // takes 2, learns that 14 are wanted, and takes 10 more. Later frames stay in feed_ and need
      // no copy.
      size_t have = buf_.size() - pos_;
      size_t want = 4;
      if (have >= 4) {
        uint32_t len = Be32(buf_, pos_);
        if (len > kMaxPayload) break;  // reported below
        want = 4 + size_t{len};
      }
      if (have >= want || feed_.empty()) break;
      size_t take = std::min(want - have, feed_.size());
      buf_.append(feed_.substr(0, take));
      feed_.remove_prefix(take);
    }
  }
  if (buf_.size() - pos_ < 4) return std::nullopt;
  uint32_t len = Be32(buf_, pos_);
  if (len > kMaxPayload) {
    bad_ = true;
    feed_ = {};
    return std::nullopt;
  }
  if (buf_.size() - pos_ < 4 + size_t{len}) return std::nullopt;
  std::string_view payload(buf_.data() + pos_ + 4, len);
  // Only the position moves here; erasing now would invalidate the view about to be returned.
  pos_ += 4 + len;
  return payload;
}

}  // namespace p2p
