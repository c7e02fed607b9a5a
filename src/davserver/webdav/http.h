// The thin HTTP seam of the WebDAV handler: what it needs of a request and an
// answer, so that it runs as a plain synchronous function on a handler thread
// and is tested without sockets. The server adapter fills Request and
// implements ResponseWriter and BodyReader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace webdav {

// Header fields in arrival order; names compare without letter case.
class Headers {
 public:
  // The first value of `name`, "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of that name by one.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool EqualFold(std::string_view a, std::string_view b);

// The request body, read as it arrives.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Up to n bytes into buf: the count, 0 at the end of the body, -1 when the
  // connection failed.
  virtual long Read(char* buf, size_t n) = 0;
};

struct Request {
  std::string method;
  std::string path;     // the decoded URL path
  std::string host;     // the Host header
  Headers header;
  int64_t content_length = -1;  // -1: not declared
  BodyReader* body = nullptr;   // never null when served
};

class ResponseWriter;

// A request body taken as it arrives, after ServeHTTP has returned (see
// ResponseWriter::StreamBody). Piece and End run one at a time, in order.
class BodyConsumer {
 public:
  virtual ~BodyConsumer() = default;
  // The next bytes of the body; false to take no more.
  virtual bool Piece(std::string_view data) = 0;
  // Once, after the last piece (`whole`: the body came complete) or when it
  // broke off; sets the answer on `w`, which no client may see when not whole.
  virtual void End(bool whole, ResponseWriter& w) = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Fields to send; changes after WriteHeader have no effect.
  virtual Headers& Header() = 0;
  // Sends the status line and the fields (once; later calls are ignored).
  virtual void WriteHeader(int status) = 0;
  // Body bytes; the first write sends status 200 when no status was sent.
  // False when the client is gone.
  virtual bool Write(std::string_view data) = 0;
  // The same for bytes handed over whole: a writer that keeps the body takes
  // them without a copy.
  virtual bool WriteOwned(std::string data) { return Write(data); }
  virtual bool HeaderSent() const = 0;
  // Serves the whole body of a GET, HEAD or POST of an open file through the
  // HTTP layer's file serving (ranges, conditional requests against the
  // "ETag" set on Header(), `contentType`); the writer keeps what it needs
  // of `fd` (the caller closes it). False when it cannot.
  virtual bool ServeFile(Request& r, const std::string& name, int64_t modTimeSeconds, int64_t size, int fd,
                         const std::string& contentType) = 0;
  // Hands the rest of the request body to `consumer` as the connection
  // receives it, after ServeHTTP has returned; the consumer's End then sets
  // the answer. False when this writer cannot (the handler then reads the
  // body from Request::body itself).
  virtual bool StreamBody(std::shared_ptr<BodyConsumer>) { return false; }
};

// The standard reason phrase of a status ("" for an unknown code).
std::string_view StatusText(int status);

}  // namespace webdav
