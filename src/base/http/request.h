// One HTTP request as a handler sees it, and the response it writes. Handlers
// run as plain synchronous functions on a worker pool (base::HandlerPool());
// reading the body and writing a streamed response block the handler's thread
// while the connection's own strand does the socket work under the idle
// deadline. A Request and its Response belong to one handler call and are not
// shared between threads.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include "base/asio.hpp"
#include "base/http/form.h"
#include "base/status.h"

namespace nv::base::http {

namespace bhttp = boost::beast::http;

namespace detail {
// The connection side of a request: implemented by the server's session.
class Channel {
 public:
  virtual ~Channel() = default;
  // Reads up to n body bytes; 0 at the end of the body or on failure (ec set).
  virtual size_t ReadBody(char* buf, size_t n, boost::system::error_code& ec) = 0;
  virtual bool BodyDone() const = 0;
  virtual void WriteHeader(bhttp::response_header<>& header, bool chunked, boost::system::error_code& ec) = 0;
  // Writes body bytes of a streamed response; `last` ends the body.
  virtual void WriteBody(std::string_view data, bool last, boost::system::error_code& ec) = 0;
};
}  // namespace detail

class Request {
 public:
  Request(bhttp::request_header<>& header, detail::Channel* channel, tcp::endpoint peer, tcp::endpoint local,
          bool tls);

  // The method exactly as sent: GET, POST, PROPFIND, MKCOL, any token.
  std::string_view method() const { return header_.method_string(); }
  bool IsHead() const { return method() == "HEAD"; }
  // The request-target as sent ("/a%20b?x=1").
  std::string_view target() const { return header_.target(); }
  // The percent-decoded path, the part the router matches.
  const std::string& path() const { return path_; }
  // The raw query text after "?", without the "?".
  std::string_view raw_query() const { return raw_query_; }
  unsigned version() const { return header_.version(); }
  bool keep_alive() const;
  // Replaces the path (an internal rewrite, as for /favicon.ico); the query stays.
  void set_path(std::string path) { path_ = std::move(path); }

  // A header's value, "" when absent.
  std::string_view Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  const bhttp::request_header<>& header() const { return header_; }

  // First value of a query key ("" when absent) and all query values.
  std::string Query(std::string_view key) const { return query_.Get(key); }
  const Values& QueryValues() const { return query_; }

  // A cookie's value ("" when absent); the first one when the name repeats.
  std::string Cookie(std::string_view name) const;

  // A route wildcard (":name" or "*name" of the pattern that matched).
  std::string Param(std::string_view name) const;
  std::vector<std::pair<std::string, std::string>>& params() { return params_; }

  // The form fields of the body: application/x-www-form-urlencoded (at most
  // kMaxFormBytes) or the text fields of multipart/form-data (files are read
  // and dropped; use a MultipartReader to keep them). Reads the body once,
  // on first use. Values are empty when the body has neither form.
  const Values& PostForm();
  std::string PostForm(std::string_view key) { return PostForm().Get(key); }

  // The connection: peer and local address as the socket reports them, and
  // whether it is TLS. Headers never change these.
  const tcp::endpoint& peer() const { return peer_; }
  const tcp::endpoint& local() const { return local_; }
  bool tls() const { return tls_; }

  // Body length from Content-Length; nullopt for chunked or no length.
  std::optional<uint64_t> content_length() const;
  // Reads up to n body bytes, blocking; 0 at the end of the body or when the
  // client went away (body_status() then tells which). The first read answers
  // "Expect: 100-continue" with 100 Continue.
  size_t Read(char* buf, size_t n);
  // The whole remaining body; fails with {1, "http: request body too large"}
  // past `limit` and with the transport error's text when the read fails.
  Result<std::string> ReadAll(size_t limit);
  // Whether the whole body has been read.
  bool BodyDone() const;
  // The client waits for "100 Continue" before it sends the body.
  bool AwaitingContinue() const;
  const Status& body_status() const { return body_status_; }

  // Per-request values that middleware leaves for handlers, one per type.
  template <class T>
  T& Local() {
    auto& slot = locals_[std::type_index(typeid(T))];
    if (!slot.has_value()) slot = T{};
    return *std::any_cast<T>(&slot);
  }

  static constexpr size_t kMaxFormBytes = 10 << 20;  // 10 MiB of URL-encoded form

  std::chrono::steady_clock::time_point start_time() const { return start_; }

 private:
  bhttp::request_header<>& header_;
  detail::Channel* channel_;
  tcp::endpoint peer_, local_;
  bool tls_;
  std::string path_;
  std::string raw_query_;
  Values query_;
  std::optional<Values> form_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::unordered_map<std::type_index, std::any> locals_;
  bool continue_sent_ = false;
  Status body_status_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

class Response {
 public:
  Response(detail::Channel* channel, bool head, unsigned version, bool keep_alive);

  int status() const { return static_cast<int>(header_.result_int()); }
  void SetStatus(int code) { header_.result(static_cast<unsigned>(code)); }
  void SetHeader(std::string_view name, std::string_view value) { header_.set(name, value); }
  void AddHeader(std::string_view name, std::string_view value) { header_.insert(name, value); }
  void EraseHeader(std::string_view name) { header_.erase(name); }
  std::string_view Header(std::string_view name) const;
  bhttp::response_header<>& header() { return header_; }

  // A whole response, sent after the handler returns. `content_type` empty
  // keeps a Content-Type set before. Replaces an earlier Send.
  void Send(int status, std::string body, std::string_view content_type = {});
  // Status with Location; the body stays empty.
  void Redirect(int status, std::string_view location);

  // A streamed response: sends status and headers now, with Content-Length
  // when `length` is known, else chunked (HTTP/1.1) or close-delimited. Then
  // Write() the body and Finish(). On HEAD the header is sent and body bytes
  // are dropped. Each call answers false once the client has gone away.
  bool BeginStream(std::optional<uint64_t> length);
  bool Write(std::string_view data);
  bool Finish();

  bool started() const { return started_; }
  bool finished() const { return finished_; }
  // Whether the connection must close after this response.
  bool close_after() const { return close_; }
  void CloseAfter() { close_ = true; }
  // The buffered body of Send (the server writes it).
  std::string& body() { return body_; }
  // Bytes of body written or buffered, for the access log.
  uint64_t body_bytes() const { return streamed_ + body_.size(); }

 private:
  detail::Channel* channel_;
  bool head_;
  bhttp::response_header<> header_;
  std::string body_;
  unsigned version_;
  bool started_ = false, finished_ = false, close_ = false, failed_ = false, chunked_ = false;
  std::optional<uint64_t> length_;
  uint64_t streamed_ = 0;
};

}  // namespace nv::base::http
