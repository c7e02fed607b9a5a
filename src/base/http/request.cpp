/*
 * Turns a parsed request head into what a handler asks for, and gives it the body from memory or
 * from a file. The constructor settles path, query and body framing once; SetHeldBody then
 * supplies the bytes on which Body, Read and PostForm work. Read goes on to a spool file when the
 * held bytes are used up, and SpoolBody arranges for that file through a sink that runs after the
 * handler. PostForm parses held_ without moving the read position, so it does not disturb Read.
 */
#include "base/http/request.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/core/text.h"
#include "base/http/cookie.h"
#include "base/http/multipart.h"
#include "base/io/spool.h"

#ifndef NV_HTTP_FORM_MAX_FIELDS
#define NV_HTTP_FORM_MAX_FIELDS 10000
#endif
#ifndef NV_HTTP_FORM_MAX_BYTES
#define NV_HTTP_FORM_MAX_BYTES (24 << 20)
#endif
#ifndef NV_HTTP_FORM_MAX_FIELD_BYTES
// By default one value may take 17 MiB of the 24 MiB for the whole form, so a value at its limit
// leaves 7 MiB for names and other values.
#define NV_HTTP_FORM_MAX_FIELD_BYTES (17 << 20)
#endif

namespace nv::base::http {

namespace {

// Folds ASCII letters only, whatever the locale; other bytes must match exactly.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

[[noreturn]] void TooLarge() { throw StatusError{413, "http: request body too large"}; }

// A URL-encoded form within the limits; the count and sizes are checked
// before anything is decoded into memory.
Values ParseBoundedQuery(std::string_view body, const FormLimits& lim) {
  size_t fields = 0, bytes = 0;
  for (std::string_view rest = body; !rest.empty();) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    // Empty pairs, as in "a=1&&b=2", do not count as fields.
    if (pair.empty()) continue;
    if (++fields > lim.fields) TooLarge();
    size_t eq = pair.find('=');
    size_t value = eq == std::string_view::npos ? 0 : pair.size() - eq - 1;
    // Decoding never makes a text longer: only a long one is measured.
    if (value > lim.field_bytes && PercentDecodedSize(pair.substr(eq + 1)) > lim.field_bytes) TooLarge();
    // Sums the text as sent, without the first '=': "a=b%20c" adds 6, though it decodes to 4
    // bytes.
    bytes += pair.size() - (eq == std::string_view::npos ? 0 : 1);
  }
  // The sum as sent is an upper bound of the decoded size, so a form within it passes without a
  // second scan. Above it the exact size decides: a form made mostly of %XX shrinks to about a
  // third and may still fit.
  if (bytes > lim.bytes) {
    size_t decoded = 0;
    for (std::string_view rest = body; !rest.empty();) {
      size_t amp = rest.find('&');
      std::string_view pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
      size_t eq = pair.find('=');
      decoded += eq == std::string_view::npos ? PercentDecodedSize(pair) : PercentDecodedSize(pair.substr(0, eq)) +
                                                                       PercentDecodedSize(pair.substr(eq + 1));
    }
    if (decoded > lim.bytes) TooLarge();
  }
  return ParseQuery(body);
}

}  // namespace

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

FormLimits DefaultFormLimits() {
  return {NV_HTTP_FORM_MAX_FIELDS, NV_HTTP_FORM_MAX_BYTES, NV_HTTP_FORM_MAX_FIELD_BYTES};
}

std::string_view Fields::Get(std::string_view name) const {
  for (const auto& f : items_)
    if (EqualsNoCase(f.name_, name)) return f.value_;
  return {};
}

bool Fields::Has(std::string_view name) const {
  for (const auto& f : items_)
    if (EqualsNoCase(f.name_, name)) return true;
  return false;
}

// Overwrites the first match where it stands, so the field keeps its place and the spelling of its
// name, then removes later duplicates.
void Fields::Set(std::string_view name, std::string_view value) {
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (!EqualsNoCase(it->name_, name)) continue;
    it->value_.assign(value);
    // Erasing behind `it` leaves `it` valid; erase gives the next element, so j advances only when
    // nothing was removed.
    for (auto j = it + 1; j != items_.end();) j = EqualsNoCase(j->name_, name) ? items_.erase(j) : j + 1;
    return;
  }
  Add(name, value);
}

void Fields::Erase(std::string_view name) {
  for (auto it = items_.begin(); it != items_.end();) it = EqualsNoCase(it->name_, name) ? items_.erase(it) : it + 1;
}

Request::Request(std::string method, std::string target, unsigned version, Fields fields, tcp::endpoint peer,
                 tcp::endpoint local, bool tls)
    : method_(std::move(method)),
      target_(std::move(target)),
      version_(version),
      fields_(std::move(fields)),
      peer_(peer),
      local_(local),
      tls_(tls) {
  // The views t and p look into the member target_, not the moved-from parameter.
  std::string_view t = target_;
  size_t q = t.find('?');
  std::string_view p = t.substr(0, q);
  if (q != std::string_view::npos) raw_query_ = std::string(t.substr(q + 1));
  // An absolute-form target ("http://host/path") routes by its path.
  if (StartsWithNoCase(p, "http://") || StartsWithNoCase(p, "https://")) {
    size_t slash = p.find('/', p.find("//") + 2);
    p = slash == std::string_view::npos ? std::string_view("/") : p.substr(slash);
  }
  // Decoded only after the split at '?', so an encoded %3F stays part of the path and starts no
  // query.
  path_ = PercentDecode(p, false);
  query_ = ParseQuery(raw_query_);
  std::string_view te = fields_.Get("Transfer-Encoding");
  if (!te.empty()) {
    size_t comma = te.rfind(',');
    // The last coding in the list decides: "gzip, chunked" is chunked, "chunked, gzip" is not.
    chunked_ = EqualsNoCase(TrimBlanks(comma == std::string_view::npos ? te : te.substr(comma + 1)), "chunked");
  }
  // With chunked framing a Content-Length is not looked at, and content_length_ stays empty.
  if (!chunked_) {
    std::string_view cl = fields_.Get("Content-Length");
    // At most 19 digits keep n from overflowing: nineteen nines are still below 2^64.
    if (!cl.empty() && cl.size() <= 19) {
      uint64_t n = 0;
      bool ok = true;
      for (char c : cl) {
        if (c < '0' || c > '9') ok = false;
        n = n * 10 + static_cast<uint64_t>(c - '0');
      }
      if (ok) content_length_ = n;
    }
  }
  // Without a body there is nothing to wait for, so it counts as held; otherwise this stays false
  // until SetHeldBody reports the body whole.
  body_held_ = !has_body();
}

Request::~Request() {
  if (spool_fd_ >= 0) ::close(spool_fd_);
}

bool Request::ClientGone() const {
  if (conn_fd_ < 0) return false;
  // POLLRDHUP is the peer's FIN, seen also behind bytes not read yet (a
  // pipelined request, a TLS alert).
  pollfd p{conn_fd_, POLLRDHUP, 0};
  // Timeout 0 makes this a look that returns at once. A failed poll counts as "not gone", so the
  // handler carries on.
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool Request::keep_alive() const {
  bool close = false, keep = false;
  std::string_view list = fields_.Get("Connection");
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view t = TrimBlanks(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (EqualsNoCase(t, "close")) close = true;
    if (EqualsNoCase(t, "keep-alive")) keep = true;
  }
  // From version 11 on the connection stays open unless "close" is listed; below that only
  // "keep-alive" keeps it open.
  return version_ >= 11 ? !close : keep;
}

std::string Request::Cookie(std::string_view name) const {
  for (const auto& f : fields_) {
    if (!EqualsNoCase(f.name_string(), "Cookie")) continue;
    // Goes on to the next Cookie field when this one lacks the name, so cookies spread over
    // several fields are found too.
    for (auto& [k, v] : ParseCookieHeader(f.value()))
      if (k == name) return v;
  }
  return {};
}

std::string Request::Param(std::string_view name) const {
  for (const auto& [k, v] : params_)
    if (k == name) return v;
  return {};
}

Result<std::string_view> Request::Body(size_t limit) const {
  // A body held only in part is refused whatever the limit, so a caller never takes a beginning
  // for the whole.
  if (!body_held_ || held_.size() > limit) return Status::Fail("http: request body too large", 413);
  return std::string_view(held_);
}

// Takes ownership of fd, closing an earlier one, and starts reading at the file's beginning.
void Request::SetSpool(int fd) {
  if (spool_fd_ >= 0) ::close(spool_fd_);
  spool_fd_ = fd;
  spool_pos_ = 0;
}

// One call reads from the held bytes or from the spool, never both. A count below n is therefore
// not the end; callers read until 0.
size_t Request::Read(char* buf, size_t n) {
  if (n == 0) return 0;
  if (read_pos_ < held_.size()) {
    size_t take = std::min(n, held_.size() - read_pos_);
    std::memcpy(buf, held_.data() + read_pos_, take);
    read_pos_ += take;
    return take;
  }
  if (spool_fd_ < 0) {
    // Returning 0 looks like the end of the body, so body_status() has to tell that the body was
    // never held. An error already set is kept.
    if (!body_held_ && body_status_.ok()) body_status_ = Status::Fail("http: request body too large", 413);
    return 0;
  }
  for (;;) {
    // pread goes by spool_pos_, so it does not matter where the descriptor's own offset stands
    // after the writing.
    ssize_t got = ::pread(spool_fd_, buf, n, static_cast<off_t>(spool_pos_));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      body_status_ = Status::Fail(std::string("http: spooled body: ") + ErrnoText(errno));
      return 0;
    }
    spool_pos_ += static_cast<uint64_t>(got);
    return static_cast<size_t>(got);
  }
}

namespace {

// Writes the body to an unnamed temporary file, then runs the handler's
// continuation with the file as the body.
class SpoolSink final : public BodySink {
 public:
  SpoolSink(Request& req, std::function<void(Request&, Response&)> then, std::string dir)
      : req_(req), then_(std::move(then)), dir_(std::move(dir)) {}

  bool Piece(std::string_view data) override {
    // After a failed write no further piece is taken; End reports the kept error.
    if (!error_.ok()) return false;
    if (!spool_.is_open() && !Open()) return false;
    if (int e = spool_.Write(data); e != 0) {
      error_ = Status::Fail(std::string("http: spool the body: ") + ErrnoText(e));
      return false;
    }
    return true;
  }

  void End(const Status& body, Response& res) override {
    if (!body.ok()) return;
    if (!error_.ok()) {
      res.Send(500, error_.text, "text/plain; charset=utf-8");
      // Piece stopped taking the body, so unread bytes may remain on the connection, and they must
      // not be parsed as the next request.
      res.CloseAfter();
      return;
    }
    // A chunked body can end without a single piece. Opening the file here still gives Read a
    // spool, which answers 0 instead of the "too large" error for a body not held.
    if (!spool_.is_open() && !Open()) {
      res.Send(500, error_.text, "text/plain; charset=utf-8");
      return;
    }
    // The bytes read earlier came through Piece as well and are in the file; left in held_, Read
    // would give them twice.
    req_.held().clear();
    // The descriptor now belongs to the request, whose destructor closes it.
    req_.SetSpool(spool_.Release());
    then_(req_, res);
  }

 private:
  bool Open() {
    std::string dir = dir_;
    std::error_code ec;
    // The error_code overload reports a missing temporary directory without throwing out of the
    // sink.
    if (dir.empty()) dir = std::filesystem::temp_directory_path(ec).string();
    if (int e = spool_.Open(dir); e != 0) error_ = Status::Fail("http: spool the body in " + dir + ": " + ErrnoText(e));
    return spool_.is_open();
  }

  Request& req_;
  std::function<void(Request&, Response&)> then_;
  std::string dir_;
  Spool spool_;
  Status error_;
};

}  // namespace

void Request::SpoolBody(std::function<void(Request&, Response&)> then, std::string dir) {
  if (body_held_) {
    sink_.reset();
    // Run by the server right after the handler, on the handler's thread.
    class Held final : public BodySink {
     public:
      Held(Request& req, std::function<void(Request&, Response&)> then) : req_(req), then_(std::move(then)) {}
      // The bytes are already in held_, where `then` gets them through Read or Body, so nothing is
      // stored here.
      bool Piece(std::string_view) override { return true; }
      void End(const Status& body, Response& res) override {
        if (body.ok()) then_(req_, res);
      }

     private:
      Request& req_;
      std::function<void(Request&, Response&)> then_;
    };
    sink_ = std::make_shared<Held>(*this, std::move(then));
    return;
  }
  sink_ = std::make_shared<SpoolSink>(*this, std::move(then), std::move(dir));
}

const Values& Request::PostForm() {
  // form_ is set even after a throw, so a second call returns the empty form and does not throw
  // again.
  if (form_) return *form_;
  std::string_view type = Header("Content-Type");
  bool urlencoded = StartsWithNoCase(type, "application/x-www-form-urlencoded");
  bool multipart = !urlencoded && !MultipartBoundary(type).empty();
  // A form that cannot be read stays empty for every later look: a caller
  // that goes on past the failure sees no field at all, never a part of one.
  form_.emplace();
  if ((urlencoded || multipart) && !body_held_) TooLarge();
  Values parsed;
  if (urlencoded) {
    parsed = ParseBoundedQuery(held_, limits_);
  } else if (multipart) {
    MultipartReader reader(std::string_view(held_), MultipartBoundary(type));
    PartHeader part;
    char buf[16 << 10];
    size_t fields = 0, bytes = 0;
    for (;;) {
      auto more = reader.NextPart(part);
      if (!more.ok() || !*more) break;
      if (part.is_file()) continue;  // NextPart skips its bytes
      if (++fields > limits_.fields) TooLarge();
      std::string value;
      for (size_t got; (got = reader.ReadPart(buf, sizeof buf)) > 0;) {
        // Checked before the append, so value never grows past field_bytes. The 16 KiB buffer is
        // the most that is read beyond the limit.
        if (value.size() + got > limits_.field_bytes) TooLarge();
        value.append(buf, got);
      }
      // Names count as well, so many long names with empty values still reach the limit.
      bytes += part.form_name.size() + value.size();
      if (bytes > limits_.bytes) TooLarge();
      parsed.Add(part.form_name, std::move(value));
    }
  }
  *form_ = std::move(parsed);
  return *form_;
}

// Drops an earlier source, as SendSource clears body_, so whichever was called last alone decides
// what is sent.
void Response::Send(int status, std::string body, std::string_view content_type) {
  SetStatus(status);
  if (!content_type.empty()) fields_.Set("Content-Type", content_type);
  body_ = std::move(body);
  source_.reset();
}

void Response::Redirect(int status, std::string_view location) {
  SetStatus(status);
  fields_.Set("Location", location);
  body_.clear();
  source_.reset();
}

void Response::SendSource(int status, std::shared_ptr<BodySource> source) {
  SetStatus(status);
  body_.clear();
  source_ = std::move(source);
}

}  // namespace nv::base::http
