// The pipe between a plain connection and a work connection: the plain bytes
// travel on the work connection as frames (4-byte big-endian length, then the
// payload), each payload compressed first (gzip flag) and encrypted then
// (encryption flag), each frame on its own. A frame carries at most
// kFrameData bytes of plain data, so every peer reads it; a large read on the
// plain side is cut into such frames and the frames go out in one write.
//
// With encryption alone, the frames of one read are encrypted side by side
// (each is a chain of its own) straight into the block that goes out, and
// frames are decrypted straight into the block that goes to the plain side:
// nothing is zero-filled and a busy direction allocates nothing per frame.
//
// A pipe whose two directions read nothing for the idle deadline ends, and
// both connections send TCP keep-alives (a dialled one from a sixth of the
// keep-alive time into the pipe's life on), so a peer that vanished without
// a word does not hold a pipe for ever.
//
// Each connection of a pipe stays on one strand for its whole life: the
// plain connection on the caller's, the work connection on its own or, when
// it was accepted or dialled there (or moved there before the pipe, as the
// tunnel server does), on the same thread. A direction reads and
// transforms on its source's strand and hands whole blocks to its
// destination's strand for writing, so a busy direction keeps two threads
// going (the cipher on one, the sending on the other). Where both
// connections share a thread, the writing side runs on a strand of another
// network thread and sends beside the socket's owner: sends and waits for
// room only, which touch nothing the owner's reads use; with one network
// thread it writes on the owner's strand. A small block
// that finds nothing of its direction waiting to be written is sent by the
// reading side itself, without waiting (short exchanges, a new connection's
// first bytes): no hand-off to the other thread and back; what the socket
// does not take at once goes to the writing side as usual. The writing side
// then writes nothing, so the socket is still written by one thread at a
// time and the bytes keep their order.
//
// A direction that reads little gives its buffers back whenever its source
// has nothing more; one that has grown its reads keeps them for a moment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/core/status.h"
#include "base/io/asio.hpp"
#include "core/utils/utils.h"
#include "tunnel/conn/conn.h"
#include "tunnel/pcrypto/pcrypto.h"

namespace msg {

inline constexpr size_t kFrameData = 5120;         // plain bytes in one frame at most
inline constexpr size_t kMaxFrame = 64 * 1024;     // a longer frame closes the pipe
inline constexpr size_t kPipeReadMin = 16 * 1024;  // first read buffer of a direction
inline constexpr size_t kPipeReadMax = 512 * 1024; // grown while reads fill it
inline constexpr size_t kBlocksInFlight = 3;       // blocks of one direction read but not yet written
inline constexpr size_t kDirectSend = 16 * 1024;   // a block up to this size may skip the hand-off (below)

// One frame around `payload`.
std::string pkgMsg(std::string_view payload);

// A growable byte buffer that never zero-fills what it adds; kept across
// uses, so a block reused by a busy direction allocates nothing.
class Bytes {
 public:
  Bytes() = default;
  Bytes(Bytes&& o) noexcept;
  Bytes& operator=(Bytes&& o) noexcept;
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {p_.get(), size_}; }
  void clear() { size_ = 0; }
  // `n` more bytes at the end, not initialised: the caller writes them.
  char* Extend(size_t n);
  // Drops the bytes from `n` on (n <= size()).
  void Truncate(size_t n) { size_ = n; }
  void append(std::string_view s);
  // Drops the first `n` bytes (n <= size()).
  void DropFront(size_t n);
  // Gives the memory back.
  void Release();

 private:
  std::unique_ptr<char[]> p_;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// The transforms of one direction of a pipe.
class FrameCodec {
 public:
  nv::base::Status Init(std::string_view token, bool encryption, bool gzip);
  // Cuts `data` into frames of at most kFrameData plain bytes and appends them to `out`.
  // Fails with the text of the failing transform; `which` names it ("compression", "encrypt").
  nv::base::Status Encode(std::string_view data, Bytes& out, const char** which = nullptr);
  nv::base::Status Encode(std::string_view data, std::string& out, const char** which = nullptr);
  // Handles the whole frames at the front of `in` (from `pos`), appending
  // their plain data to `out` and moving `pos` past them; stops after the
  // frame that takes `out` to `limit` bytes or more. A frame longer than
  // kMaxFrame or a failing transform is an error (`which`: "frame", "decrypt",
  // "decompression").
  nv::base::Status Decode(std::string_view in, size_t& pos, Bytes& out, const char** which = nullptr,
                          size_t limit = SIZE_MAX);
  nv::base::Status Decode(std::string_view in, size_t& pos, std::string& out, const char** which = nullptr,
                          size_t limit = SIZE_MAX);
  // True when `in` holds, from `pos`, a whole frame or a length that Decode refuses.
  static bool FrameReady(std::string_view in, size_t pos);

 private:
  pcrypto::Pcrypto crypto_;
  bool encryption_ = false;
  bool gzip_ = false;
  std::string tmp_;   // compressed or inflated bytes of one frame
  std::string dtmp_;  // decrypted bytes of one frame that is inflated next
};

// Runs both directions until both have ended; each direction, when it ends,
// closes the work connection and then the plain connection. `conf.Name`
// labels the log lines. Both connections must not be used by anyone else
// meanwhile. The plain side runs on the calling coroutine's executor (the
// plain socket's strand), the work side beside it on another network thread.
nv::base::awaitable<void> DataInteraction(conn::ConnPtr plain, conn::ConnPtr work, utils::BaseConf conf,
                                          std::string token);

}  // namespace msg
