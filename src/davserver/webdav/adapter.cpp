#include "davserver/webdav/adapter.h"

#include <unistd.h>

#include <optional>

#include "base/http/file_serve.h"

namespace webdav {
namespace {

namespace http = nv::base::http;

class LayerBody final : public BodyReader {
 public:
  explicit LayerBody(http::Request& q) : q_(q) {}
  long Read(char* buf, size_t n) override {
    size_t k = q_.Read(buf, n);
    if (k == 0 && !q_.body_status().ok()) return -1;
    return static_cast<long>(k);
  }

 private:
  http::Request& q_;
};

// The status and fields are kept until the first body byte or the end, so an
// answer without a body goes out with a zero length.
class LayerWriter final : public ResponseWriter {
 public:
  explicit LayerWriter(http::Response& res) : res_(res) {}

  Headers& Header() override { return h_; }
  bool HeaderSent() const override { return status_ != 0; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }

  bool Write(std::string_view data) override {
    if (!Begin(true)) return false;
    return res_.Write(data);
  }

  bool ServeFile(Request&, const std::string& name, int64_t modTimeSeconds, int64_t size, int fd,
                 const std::string& contentType) override {
    if (status_ != 0 || !q_) return false;
    status_ = 200;
    Copy();
    http::ServeOptions opt;
    opt.content_type = contentType;
    opt.etag = h_.Get("ETag");
    auto readAt = [fd](uint64_t offset, char* buf, size_t n) -> int64_t {
      for (;;) {
        ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(offset));
        if (r >= 0 || errno != EINTR) return r;
      }
    };
    http::ServeContent(*q_, res_, name, modTimeSeconds, static_cast<uint64_t>(size), readAt, opt);
    served_ = true;
    return true;
  }

  void End() {
    if (served_) return;
    if (!res_.started()) Begin(false);
    res_.Finish();
  }

  void set_request(http::Request* q) { q_ = q; }

 private:
  void Copy() {
    res_.SetStatus(status_ ? status_ : 200);
    for (const auto& [k, v] : h_.fields()) {
      if (EqualFold(k, "Content-Length")) continue;
      res_.AddHeader(k, v);
    }
  }

  bool Begin(bool body) {
    if (res_.started()) return true;
    if (status_ == 0) status_ = 200;
    Copy();
    std::optional<uint64_t> length;
    if (std::string cl = h_.Get("Content-Length"); !cl.empty()) {
      length = std::stoull(cl);
    } else if (!body) {
      length = 0;
    }
    return res_.BeginStream(length);
  }

  http::Response& res_;
  http::Request* q_ = nullptr;
  Headers h_;
  int status_ = 0;
  bool served_ = false;
};

}  // namespace

void ServeOnHTTPLayer(Handler& handler, http::Request& req, http::Response& res) {
  Request r;
  r.method = std::string(req.method());
  r.path = req.path();
  r.host = std::string(req.Header("Host"));
  for (const auto& f : req.header()) r.header.Add(std::string(f.name_string()), std::string(f.value()));
  if (auto cl = req.content_length()) r.content_length = static_cast<int64_t>(*cl);
  LayerBody body(req);
  r.body = &body;
  LayerWriter w(res);
  w.set_request(&req);
  handler.ServeHTTP(w, r);
  w.End();
}

}  // namespace webdav
