// One HTTP request as a handler sees it, and the answer it sets. Handlers run
// as plain synchronous functions on a worker pool (base::HandlerPool()) and
// never wait on the client: the connection reads a body of small declared
// length before the handler runs, sends a file answer from a BodySource after
// the handler returned, and hands a streamed body to a BodySink piece by
// piece. A Request and its Response belong to one handler call and are not
// shared between threads.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/core/status.h"
#include "base/http/form.h"
#include "base/io/asio.hpp"

namespace nv::base::http {

// Header fields in arrival order; names compare without letter case.
class Fields {
 public:
  class Field {
   public:
    Field(std::string name, std::string value) : name_(std::move(name)), value_(std::move(value)) {}
    std::string_view name_string() const { return name_; }
    std::string_view value() const { return value_; }

   private:
    friend class Fields;
    std::string name_, value_;
  };

  // The first value of `name`, "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of that name by one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value) {
    if (items_.capacity() == 0) items_.reserve(8);  // a head's few fields without growing one by one
    items_.emplace_back(std::string(name), std::string(value));
  }
  void Erase(std::string_view name);
  void clear() { items_.clear(); }
  bool empty() const { return items_.empty(); }
  std::vector<Field>::const_iterator begin() const { return items_.begin(); }
  std::vector<Field>::const_iterator end() const { return items_.end(); }

 private:
  std::vector<Field> items_;
};

bool EqualsNoCase(std::string_view a, std::string_view b);

// Limits of one form, URL-encoded or multipart. Past any of them the request
// fails with 413; nothing is cut short quietly.
struct FormLimits {
  size_t fields;       // number of fields
  size_t bytes;        // names and values together
  size_t field_bytes;  // one field's value held in memory
};
// The build's defaults (NV_HTTP_FORM_MAX_FIELDS, _BYTES, _FIELD_BYTES).
FormLimits DefaultFormLimits();

// Thrown by a handler (or by Request::PostForm) to fail the request with a
// status and a short plain-text body; the server answers it and goes on.
struct StatusError {
  int status;
  std::string text;
};

class Response;

// A streamed request body as it arrives. Piece() runs on the blocking pool
// for each piece read, one call at a time and in order; End() runs there
// once, after the last piece or when the body broke off.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Answers false to take no more (the connection then closes after the answer).
  virtual bool Piece(std::string_view data) = 0;
  // `body` is ok when the whole body came, else it tells why not (the client
  // went away, sent too slowly, or framed the body badly); the answer set on
  // `res` goes out when the client is still there.
  virtual void End(const Status& body, Response& res) = 0;
};

// What a file answer sends after the handler has returned: pieces of bytes
// held here and ranges read through `read_at` on the blocking pool, in order.
struct BodySource {
  // Reads up to n bytes at `offset`; the count (0 at the end) or -1.
  using ReadAt = std::function<int64_t(uint64_t offset, char* buf, size_t n)>;
  struct Segment {
    std::string bytes;  // sent as they are when length == 0
    uint64_t offset = 0, length = 0;
    // When set, the range is sent from these bytes in memory (not read_at).
    std::shared_ptr<const std::string> shared;
  };
  ReadAt read_at;
  // The open file that read_at reads, when there is one: over plain TCP the
  // connection sends its ranges with sendfile (no copy through a buffer).
  // It must stay open until `release` runs. With `memory` set it holds the
  // shared segments' bytes at the same offsets, in memory (a memfd): they
  // go from it with sendfile too, and never wait on a disk.
  int fd = -1;
  bool memory = false;
  std::vector<Segment> segments;
  size_t piece = 1 << 20;  // bytes read and written at a time
  // Called when the answer is done or abandoned (closes a descriptor).
  std::function<void()> release;

  ~BodySource() {
    if (release) release();
  }
  void AddBytes(std::string s) {
    if (!s.empty()) segments.push_back({std::move(s), 0, 0});
  }
  void AddRange(uint64_t offset, uint64_t length) {
    if (length > 0) segments.push_back({{}, offset, length, nullptr});
  }
  // A range of bytes that others hold too: sent without a copy.
  void AddShared(std::shared_ptr<const std::string> bytes, uint64_t offset, uint64_t length) {
    if (length > 0) segments.push_back({{}, offset, length, std::move(bytes)});
  }
  uint64_t size() const {
    uint64_t n = 0;
    for (const auto& s : segments) n += s.length ? s.length : s.bytes.size();
    return n;
  }
};

class Request {
 public:
  Request(std::string method, std::string target, unsigned version, Fields fields, tcp::endpoint peer,
          tcp::endpoint local, bool tls);

  // The method exactly as sent: GET, POST, PROPFIND, MKCOL, any token.
  std::string_view method() const { return method_; }
  bool IsHead() const { return method_ == "HEAD"; }
  // The request-target as sent ("/a%20b?x=1").
  std::string_view target() const { return target_; }
  // The percent-decoded path, the part the router matches.
  const std::string& path() const { return path_; }
  // The raw query text after "?", without the "?".
  std::string_view raw_query() const { return raw_query_; }
  unsigned version() const { return version_; }
  bool keep_alive() const;
  // Replaces the path (an internal rewrite, as for /favicon.ico); the query stays.
  void set_path(std::string path) { path_ = std::move(path); }

  // A header's value, "" when absent.
  std::string_view Header(std::string_view name) const { return fields_.Get(name); }
  bool HasHeader(std::string_view name) const { return fields_.Has(name); }
  const Fields& header() const { return fields_; }

  // First value of a query key ("" when absent) and all query values.
  std::string Query(std::string_view key) const { return query_.Get(key); }
  const Values& QueryValues() const { return query_; }

  // A cookie's value ("" when absent); the first one when the name repeats.
  std::string Cookie(std::string_view name) const;

  // A route wildcard (":name" or "*name" of the pattern that matched).
  std::string Param(std::string_view name) const;
  std::vector<std::pair<std::string, std::string>>& params() { return params_; }

  // The form fields of the body: application/x-www-form-urlencoded or the
  // text fields of multipart/form-data (file parts are dropped; a handler
  // that keeps them uses a MultipartReader). Parsed once, on first use.
  // Throws StatusError{413} when the form passes the limits or the body is
  // too large to be held. Values are empty when the body has neither form.
  const Values& PostForm();
  std::string PostForm(std::string_view key) { return PostForm().Get(key); }

  // The connection: peer and local address as the socket reports them, and
  // whether it is TLS. Headers never change these.
  const tcp::endpoint& peer() const { return peer_; }
  const tcp::endpoint& local() const { return local_; }
  bool tls() const { return tls_; }
  // Whether the client has closed its side of the connection, or the
  // connection broke, looked at without reading from it: a handler that waits
  // on an outside peer gives up once nobody waits for its answer. False for
  // a request without a connection. Any thread, while the request lives.
  bool ClientGone() const;
  // For the server: the connection's socket, which ClientGone looks at.
  void SetConnectionFd(int fd) { conn_fd_ = fd; }

  // Body length from Content-Length; nullopt for chunked or no length.
  std::optional<uint64_t> content_length() const { return content_length_; }
  bool chunked() const { return chunked_; }
  // Whether the request has a body at all (a length above 0, or chunked).
  bool has_body() const { return chunked_ || content_length_.value_or(0) > 0; }
  // Whether the whole body was read before the handler ran (then Body() and
  // Read() give it); a larger one is taken through ReceiveBody.
  bool body_held() const { return body_held_; }
  // The whole body; {413, "http: request body too large"} when it is larger
  // than `limit` or was too large to be held.
  Result<std::string_view> Body(size_t limit) const;
  // Reads up to n bytes of the held body (or of a spooled one, see
  // SpoolBody); 0 at its end. Never waits on the client.
  size_t Read(char* buf, size_t n);
  const Status& body_status() const { return body_status_; }

  // Takes the body as it arrives (see BodySink). Pieces already read come
  // first; the sink runs after the handler has returned.
  void ReceiveBody(std::shared_ptr<BodySink> sink) { sink_ = std::move(sink); }
  std::shared_ptr<BodySink>& sink() { return sink_; }
  // Runs `then` once the whole body is there: at once when it is held, else
  // after the connection has written it to an unnamed temporary file in
  // `dir` ("" for the system's) that Read() then gives. `then` runs on the
  // blocking pool and sets the answer; when the body breaks off it does not
  // run and the connection closes.
  void SpoolBody(std::function<void(Request&, Response&)> then, std::string dir = {});

  // Hands the rest of the request to a coroutine: after the handler has
  // returned, the connection awaits `rest` on its own strand, then sends the
  // answer it set. A handler that waits on an outside peer does so here
  // (see OnPool), holding no handler thread. Not with a streamed body.
  void Defer(std::function<awaitable<void>()> rest) { deferred_ = std::move(rest); }
  std::function<awaitable<void>()> TakeDeferred() { return std::exchange(deferred_, nullptr); }
  bool deferred() const { return static_cast<bool>(deferred_); }

  // Per-request values that middleware leaves for handlers, one per type.
  template <class T>
  T& Local() {
    auto& slot = locals_[std::type_index(typeid(T))];
    if (!slot.has_value()) slot = T{};
    return *std::any_cast<T>(&slot);
  }

  std::chrono::steady_clock::time_point start_time() const { return start_; }

  // For the server: the body bytes read before the handler ran.
  void SetHeldBody(std::string body, bool whole) {
    held_ = std::move(body);
    body_held_ = whole;
  }
  std::string& held() { return held_; }
  void SetFormLimits(FormLimits limits) { limits_ = limits; }
  // Reads from a spool descriptor (owned) after the held bytes.
  void SetSpool(int fd);
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

 private:
  std::string method_, target_;
  unsigned version_;
  Fields fields_;
  tcp::endpoint peer_, local_;
  bool tls_;
  int conn_fd_ = -1;
  std::string path_;
  std::string raw_query_;
  Values query_;
  std::optional<Values> form_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::unordered_map<std::type_index, std::any> locals_;
  std::optional<uint64_t> content_length_;
  bool chunked_ = false;
  bool body_held_ = false;
  std::string held_;
  size_t read_pos_ = 0;
  int spool_fd_ = -1;
  uint64_t spool_pos_ = 0;
  FormLimits limits_ = DefaultFormLimits();
  std::shared_ptr<BodySink> sink_;
  std::function<awaitable<void>()> deferred_;
  Status body_status_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

class Response {
 public:
  Response() = default;

  int status() const { return status_; }
  void SetStatus(int code) { status_ = code; }
  void SetHeader(std::string_view name, std::string_view value) { fields_.Set(name, value); }
  void AddHeader(std::string_view name, std::string_view value) { fields_.Add(name, value); }
  void EraseHeader(std::string_view name) { fields_.Erase(name); }
  std::string_view Header(std::string_view name) const { return fields_.Get(name); }
  Fields& header() { return fields_; }

  // A whole answer, sent after the handler returns. `content_type` empty
  // keeps a Content-Type set before. Replaces an earlier Send or SendSource.
  void Send(int status, std::string body, std::string_view content_type = {});
  // Status with Location; the body stays empty.
  void Redirect(int status, std::string_view location);
  // Appends to the body of the answer (a body computed in pieces).
  void Append(std::string_view data) { body_.append(data); }
  // A file answer: the connection sends the source's bytes (with its size as
  // Content-Length) after the handler returns. On HEAD only the length goes.
  void SendSource(int status, std::shared_ptr<BodySource> source);

  // Whether the connection must close after this response.
  bool close_after() const { return close_; }
  void CloseAfter() { close_ = true; }
  // The body of Send (the server writes it).
  std::string& body() { return body_; }
  const std::shared_ptr<BodySource>& source() const { return source_; }
  // Bytes of body sent, for the access log (set by the server).
  uint64_t body_bytes() const { return sent_; }
  void set_body_bytes(uint64_t n) { sent_ = n; }

 private:
  int status_ = 200;
  Fields fields_;
  std::string body_;
  std::shared_ptr<BodySource> source_;
  bool close_ = false;
  uint64_t sent_ = 0;
};

}  // namespace nv::base::http
