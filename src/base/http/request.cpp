#include "base/http/request.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "base/http/cookie.h"
#include "base/http/multipart.h"

namespace nv::base::http {

namespace {
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && boost::beast::iequals(s.substr(0, prefix.size()), prefix);
}
}  // namespace

Request::Request(bhttp::request_header<>& header, detail::Channel* channel, tcp::endpoint peer, tcp::endpoint local,
                 bool tls)
    : header_(header), channel_(channel), peer_(peer), local_(local), tls_(tls) {
  std::string_view t = header_.target();
  size_t q = t.find('?');
  std::string_view p = t.substr(0, q);
  if (q != std::string_view::npos) raw_query_ = std::string(t.substr(q + 1));
  // An absolute-form target ("http://host/path") routes by its path.
  if (StartsWithNoCase(p, "http://") || StartsWithNoCase(p, "https://")) {
    size_t slash = p.find('/', p.find("//") + 2);
    p = slash == std::string_view::npos ? std::string_view("/") : p.substr(slash);
  }
  path_ = UrlDecode(p, false);
  query_ = ParseQuery(raw_query_);
}

bool Request::keep_alive() const {
  auto it = header_.find(bhttp::field::connection);
  bhttp::token_list tokens(it == header_.end() ? std::string_view{} : it->value());
  bool close = false, keep = false;
  for (auto t : tokens) {
    if (boost::beast::iequals(t, "close")) close = true;
    if (boost::beast::iequals(t, "keep-alive")) keep = true;
  }
  return header_.version() >= 11 ? !close : keep;
}

std::string_view Request::Header(std::string_view name) const {
  auto it = header_.find(name);
  return it == header_.end() ? std::string_view{} : it->value();
}

bool Request::HasHeader(std::string_view name) const { return header_.find(name) != header_.end(); }

std::string Request::Cookie(std::string_view name) const {
  for (auto it = header_.find(bhttp::field::cookie); it != header_.end() && it->name() == bhttp::field::cookie;
       ++it) {
    for (auto& [k, v] : ParseCookieHeader(it->value()))
      if (k == name) return v;
  }
  return {};
}

std::string Request::Param(std::string_view name) const {
  for (const auto& [k, v] : params_)
    if (k == name) return v;
  return {};
}

std::optional<uint64_t> Request::content_length() const {
  auto it = header_.find(bhttp::field::content_length);
  if (it == header_.end()) return std::nullopt;
  uint64_t n = 0;
  for (char c : it->value()) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

bool Request::BodyDone() const { return channel_ == nullptr || channel_->BodyDone(); }

bool Request::AwaitingContinue() const {
  return !continue_sent_ && version() >= 11 && boost::beast::iequals(Header("Expect"), "100-continue");
}

size_t Request::Read(char* buf, size_t n) {
  if (BodyDone() || n == 0 || !body_status_.ok()) return 0;
  if (!continue_sent_) {
    continue_sent_ = true;
    // The body of an "Expect: 100-continue" request comes only once asked for,
    // so a handler that refuses it without reading saves the upload.
    if (version() >= 11 && boost::beast::iequals(Header("Expect"), "100-continue")) {
      bhttp::response_header<> cont;
      cont.result(bhttp::status::continue_);
      cont.version(11);
      boost::system::error_code ec;
      channel_->WriteHeader(cont, false, ec);
      if (ec) {
        body_status_ = Status::Fail(ec.message());
        return 0;
      }
    }
  }
  boost::system::error_code ec;
  size_t got = channel_->ReadBody(buf, n, ec);
  if (ec) body_status_ = Status::Fail(ec.message());
  return got;
}

Result<std::string> Request::ReadAll(size_t limit) {
  std::string out;
  if (auto len = content_length(); len && *len > limit) return Status::Fail("http: request body too large");
  char buf[64 << 10];
  for (;;) {
    size_t got = Read(buf, sizeof buf);
    if (got == 0) break;
    if (out.size() + got > limit) return Status::Fail("http: request body too large");
    out.append(buf, got);
  }
  if (!body_status_.ok()) return body_status_;
  return out;
}

const Values& Request::PostForm() {
  if (form_) return *form_;
  form_.emplace();
  std::string_view type = Header("Content-Type");
  if (StartsWithNoCase(type, "application/x-www-form-urlencoded")) {
    auto body = ReadAll(kMaxFormBytes);
    if (body.ok()) *form_ = ParseQuery(*body);
  } else if (!MultipartBoundary(type).empty()) {
    MultipartReader reader(*this);
    PartHeader part;
    char buf[16 << 10];
    size_t held = 0;
    for (;;) {
      auto more = reader.NextPart(part);
      if (!more.ok() || !*more) break;
      std::string value;
      for (size_t got; (got = reader.ReadPart(buf, sizeof buf)) > 0;) {
        if (!part.is_file() && held + value.size() + got <= kMaxFormBytes) value.append(buf, got);
      }
      if (!part.is_file()) {
        held += value.size();
        form_->Add(part.form_name, std::move(value));
      }
    }
  }
  return *form_;
}

Response::Response(detail::Channel* channel, bool head, unsigned version, bool keep_alive)
    : channel_(channel), head_(head), version_(version) {
  header_.version(version);
  header_.result(bhttp::status::ok);
  close_ = !keep_alive;
}

std::string_view Response::Header(std::string_view name) const {
  auto it = header_.find(name);
  return it == header_.end() ? std::string_view{} : it->value();
}

void Response::Send(int status, std::string body, std::string_view content_type) {
  SetStatus(status);
  if (!content_type.empty()) header_.set(bhttp::field::content_type, content_type);
  body_ = std::move(body);
}

void Response::Redirect(int status, std::string_view location) {
  SetStatus(status);
  header_.set(bhttp::field::location, location);
  body_.clear();
}

bool Response::BeginStream(std::optional<uint64_t> length) {
  if (started_) return !failed_;
  started_ = true;
  length_ = length;
  header_.version(version_);
  if (length) {
    header_.set(bhttp::field::content_length, std::to_string(*length));
  } else if (version_ >= 11) {
    chunked_ = !head_;
  } else {
    close_ = true;
  }
  if (close_ && version_ >= 11) header_.set(bhttp::field::connection, "close");
  if (!close_ && version_ < 11) header_.set(bhttp::field::connection, "keep-alive");
  boost::system::error_code ec;
  channel_->WriteHeader(header_, chunked_, ec);
  if (ec) failed_ = true;
  return !failed_;
}

bool Response::Write(std::string_view data) {
  if (!started_ && !BeginStream(std::nullopt)) return false;
  if (failed_ || finished_) return false;
  if (head_ || data.empty()) return true;
  if (length_ && streamed_ + data.size() > *length_) data = data.substr(0, *length_ - streamed_);
  boost::system::error_code ec;
  channel_->WriteBody(data, false, ec);
  if (ec) {
    failed_ = true;
    return false;
  }
  streamed_ += data.size();
  return true;
}

bool Response::Finish() {
  if (!started_ && !BeginStream(uint64_t{0})) return false;
  if (finished_) return !failed_;
  finished_ = true;
  if (failed_) return false;
  if (head_) return true;
  if (length_ && streamed_ != *length_) {
    // The body fell short of its announced length: the client must not take
    // the connection for the next response.
    close_ = true;
    failed_ = true;
    return false;
  }
  boost::system::error_code ec;
  channel_->WriteBody({}, true, ec);
  if (ec) failed_ = true;
  return !failed_;
}

}  // namespace nv::base::http
