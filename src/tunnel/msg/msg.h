// The tunnel control protocol: one compact JSON object per line, client to
// server (ChannelResquest) and server to client (ChannelResponse), with every
// key present in a fixed order. Decoding matches keys without regard to case,
// ignores unknown keys, leaves absent keys at zero and refuses a line whose
// values have the wrong JSON type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/core/status.h"

namespace msg {

inline constexpr int64_t kTypeControlLogin = 0;
inline constexpr int64_t kTypeWorkLogin = 1;
inline constexpr int64_t kTypeNewWorkConn = 2;
inline constexpr int64_t kTypeLoginAnswer = 3;
inline constexpr int64_t kTypeHeartbeat = 4;
inline constexpr int64_t kTypeHeartbeatAnswer = 5;

struct ChannelResquest {
  int64_t Type = 0;               // "type"
  std::string MappingName;        // "proxy_name"
  std::string PrivConnectToken;   // "auth_key": the login digest
  bool FlagEncryption = false;    // "use_encryption"
  bool FlagGzip = false;          // "use_gzip"
  std::string ProxyType;          // "proxy_type"
  int64_t MappingPort = 0;        // "mapping_port"
  int64_t Timestamp = 0;          // "timestamp"
};

struct ChannelResponse {
  int64_t Type = 0;  // "type"
  int64_t Code = 0;  // "code"
  std::string Msg;   // "msg"
  int64_t Port = 0;  // "port"
};

// The JSON text without its newline.
std::string Encode(const ChannelResquest& m);
std::string Encode(const ChannelResponse& m);
// Decodes one line (a trailing newline is allowed). Fails on anything that is
// not one JSON object or on a value of the wrong type.
nv::base::Status Decode(std::string_view line, ChannelResquest& m);
nv::base::Status Decode(std::string_view line, ChannelResponse& m);

// EncryptedToken(name + token + decimal timestamp): the digest of a login.
std::string LoginDigest(std::string_view name, std::string_view token, int64_t timestamp);

}  // namespace msg
