// The pipe between a plain connection and a work connection: the plain bytes
// travel on the work connection as frames (4-byte big-endian length, then the
// payload), each payload compressed first (gzip flag) and encrypted then
// (encryption flag), each frame on its own. A frame carries at most
// kFrameData bytes of plain data, so every peer reads it; a large read on the
// plain side is cut into such frames and the frames go out in one write.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/asio.hpp"
#include "base/status.h"
#include "core/utils/utils.h"
#include "tunnel/conn/conn.h"
#include "tunnel/pcrypto/pcrypto.h"

namespace msg {

inline constexpr size_t kFrameData = 5120;         // plain bytes in one frame at most
inline constexpr size_t kMaxFrame = 64 * 1024;     // a longer frame closes the pipe
inline constexpr size_t kPipeReadMin = 16 * 1024;  // first read buffer of a direction
inline constexpr size_t kPipeReadMax = 256 * 1024; // grown while reads fill it

// One frame around `payload`.
std::string pkgMsg(std::string_view payload);

// The transforms of one direction of a pipe.
class FrameCodec {
 public:
  nv::base::Status Init(std::string_view token, bool encryption, bool gzip);
  // Cuts `data` into frames of at most kFrameData plain bytes and appends them to `out`.
  // Fails with the text of the failing transform; `which` names it ("compression", "encrypt").
  nv::base::Status Encode(std::string_view data, std::string& out, const char** which = nullptr);
  // Handles the whole frames at the front of `in` (from `pos`), appending
  // their plain data to `out` and moving `pos` past them. A frame longer than
  // kMaxFrame or a failing transform is an error (`which`: "frame", "decrypt",
  // "decompression").
  nv::base::Status Decode(std::string_view in, size_t& pos, std::string& out, const char** which = nullptr);

 private:
  pcrypto::Pcrypto crypto_;
  bool encryption_ = false;
  bool gzip_ = false;
  std::string tmp_;
};

// Runs both directions until both have ended; each direction, when it ends,
// closes the work connection and then the plain connection. `conf.Name`
// labels the log lines. Both connections must not be used by anyone else
// meanwhile; the pipe runs on the calling coroutine's executor (one strand).
nv::base::awaitable<void> DataInteraction(conn::ConnPtr plain, conn::ConnPtr work, utils::BaseConf conf,
                                          std::string token);

}  // namespace msg
