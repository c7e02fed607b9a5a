// multipart/form-data, streamed: MultipartReader hands out one part after the
// other and reads a part's bytes in pieces from a body already received (a
// held form), MultipartStream parses a body as it arrives (under
// MultipartSink, multipart_sink.h), so an upload of gigabytes goes to its
// file without being held. One reader or stream per request thread; neither
// ever waits on a client.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/core/status.h"

namespace nv::base::http {

// The boundary parameter of a multipart Content-Type; "" when it is not
// multipart/form-data (or multipart/mixed) or carries no boundary.
std::string MultipartBoundary(std::string_view content_type);

struct PartHeader {
  std::string form_name;     // name="..." of Content-Disposition
  std::string file_name;     // filename="..." ("" for a text field); the browser's text as sent
  std::string content_type;  // "" when absent
  bool is_file() const { return has_file_name; }
  bool has_file_name = false;
};

class MultipartReader {
 public:
  // `read` gives up to n bytes of the body, 0 at its end.
  using ReadFn = std::function<size_t(char*, size_t)>;
  MultipartReader(ReadFn read, std::string boundary);
  // A body held in memory (which must outlive the reader).
  MultipartReader(std::string_view body, std::string boundary);

  // Moves to the next part. Answers true with its header, false after the
  // last part; errors {1, "multipart: ..."} for a malformed or truncated body.
  Result<bool> NextPart(PartHeader& header);
  // Reads up to n bytes of the current part; 0 at its end. A truncated body
  // sets the error (status()).
  size_t ReadPart(char* buf, size_t n);
  const Status& status() const { return status_; }

  static constexpr size_t kMaxPartHeaderBytes = 16 << 10;

 private:
  bool Fill();  // reads more input into buf_; false at the end of input
  std::string_view Held() const { return {buf_.data(), end_}; }
  ReadFn read_;
  std::string delim_;  // "\r\n--" + boundary
  std::string buf_;    // input in [pos_, end_); its size is the room for reads
  size_t pos_ = 0, end_ = 0;
  // Part data in [pos_, safe_) is known to hold no delimiter (a delimiter
  // starts at safe_ when safe_is_delim_), so it is handed out unsearched.
  size_t safe_ = 0;
  bool safe_is_delim_ = false;
  bool eof_ = false;
  bool in_part_ = false, part_done_ = false, finished_ = false, started_ = false;
  Status status_;
};

// The same parsing for a body taken as it arrives (a BodySink's pieces):
// Feed never waits for input, it keeps what a later piece completes (a part
// header, a tail that may begin a delimiter) and hands out the rest of the
// part data as views of the piece itself. Parts, headers and errors are
// those of MultipartReader.
class MultipartStream {
 public:
  struct Events {
    std::function<void(const PartHeader&)> begin;  // a part starts
    std::function<void(std::string_view)> data;    // bytes of the current part, in order
    std::function<void()> end;                     // the current part is complete
  };
  MultipartStream(std::string boundary, Events events);

  // Takes the next bytes of the body. After an error or the closing
  // delimiter further input is ignored; the error stays in status().
  const Status& Feed(std::string_view data);
  // The body has ended: ok when the closing delimiter came, else the error.
  Status Finish() const;
  const Status& status() const { return status_; }
  bool finished() const { return state_ == State::kDone; }

 private:
  enum class State { kPreamble, kAfterDelim, kDelimLine, kHeaders, kData, kDone };
  size_t Process(std::string_view in);  // the bytes of `in` used up
  size_t Fail(std::string text);
  std::string delim_;  // "\r\n--" + boundary
  Events events_;
  std::string held_;   // input that a later piece completes
  State state_ = State::kPreamble;
  Status status_;
};

}  // namespace nv::base::http
