// HTTP/1.x framing for the server: the request head, chunked request bodies
// and the response head. Incremental, bounded, no I/O: the connection feeds
// what the socket gave and writes what these produce.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/core/status.h"
#include "base/http/request.h"

namespace nv::base::http {

class HeadParser {
 public:
  explicit HeadParser(size_t limit) : limit_(limit) {}

  // Looks for the end of the head in `in` (everything received so far, the
  // head at its start). Answers the head's length once complete, 0 while
  // more is needed; fails with {431} past the limit, {400} when malformed.
  Result<size_t> Parse(std::string_view in);

  std::string method, target;
  unsigned version = 11;
  Fields fields;

 private:
  size_t limit_;
  size_t scanned_ = 0;  // bytes of `in` known to hold no end of head
};

// A growable byte buffer whose free room is not zero-filled, so that socket
// reads land in it directly. Growing keeps the bytes held.
class ByteBuffer {
 public:
  char* data() { return data_.get(); }
  const char* data() const { return data_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_.get(), size_}; }
  void clear() { size_ = 0; }
  // Room for n more bytes after size(); Commit(k) keeps k of them.
  char* Room(size_t n);
  void Commit(size_t k) { size_ += k; }
  void append(const char* p, size_t n) {
    if (n == 0) return;
    std::memcpy(Room(n), p, n);
    size_ += n;
  }

 private:
  std::unique_ptr<char[]> data_;
  size_t size_ = 0, cap_ = 0;
};

// A chunked body: Put() decodes what it can of `in` into `out` and answers
// the bytes of `in` it used; done() after the last chunk and its trailers.
class ChunkedDecoder {
 public:
  Result<size_t> Put(std::string_view in, std::string& out, size_t max_out);
  Result<size_t> Put(std::string_view in, ByteBuffer& out, size_t max_out);
  bool done() const { return state_ == kDone; }

 private:
  template <class Out>
  Result<size_t> Decode(std::string_view in, Out& out, size_t max_out);
  enum State { kSize, kExt, kSizeLf, kData, kDataCr, kDataLf, kTrailer, kTrailerLf, kTrailerLine, kDone };
  State state_ = kSize;
  uint64_t left_ = 0;
  int digits_ = 0;
  size_t line_ = 0;  // bytes of the current size or trailer line
};

// "HTTP/1.1 200 OK\r\n" and the fields, with Content-Length, Connection
// and the blank line; `version` 10 or 11.
std::string ResponseHead(int status, unsigned version, const Fields& fields, bool has_length, uint64_t length,
                         bool keep_alive);
// The same appended to `out` (a connection's buffer, reused answer after answer).
void AppendResponseHead(std::string& out, int status, unsigned version, const Fields& fields, bool has_length,
                        uint64_t length, bool keep_alive);
// The reason phrase of a status line; "<unknown-status>" for a code the
// table does not hold.
std::string_view ReasonPhrase(int status);
// The same table, "" for a code it does not hold (what WebDAV bodies carry).
std::string_view StandardReasonPhrase(int status);

}  // namespace nv::base::http
