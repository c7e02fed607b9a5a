#include "davserver/webdav/adapter.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/http/file_serve.h"

namespace webdav {
namespace {

namespace http = nv::base::http;

// The body as the layer holds it: in memory, or in the file it was received into.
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

// The status and fields are kept until the first body byte or the end; the
// body is collected and sent whole with its length.
class LayerWriter final : public ResponseWriter {
 public:
  explicit LayerWriter(http::Response& res) : res_(res) {}

  Headers& Header() override { return h_; }
  bool HeaderSent() const override { return status_ != 0; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }

  bool Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    res_.Append(data);
    return true;
  }

  bool WriteOwned(std::string data) override {
    if (!res_.body().empty()) return Write(data);
    if (status_ == 0) status_ = 200;
    res_.body() = std::move(data);
    return true;
  }

  bool ServeFile(Request&, const std::string& name, int64_t modTimeSeconds, int64_t size, int fd,
                 const std::string& contentType) override {
    if (status_ != 0 || !q_) return false;
    status_ = 200;
    Copy();
    if (!ServeFileAnswer(*q_, res_, name, modTimeSeconds, size, fd, h_.Get("ETag"), contentType)) return false;
    served_ = true;
    return true;
  }

  // A body that is not held goes to the handler's consumer as it arrives;
  // the consumer's End sets the answer then.
  bool StreamBody(std::shared_ptr<BodyConsumer> consumer) override;

  void End() {
    if (served_ || streaming_) return;
    std::string body = std::move(res_.body());
    Copy();
    res_.Send(status_ ? status_ : 200, std::move(body));
  }

  void set_request(http::Request* q) { q_ = q; }
  // What a streamed body keeps alive until its end (the handler's share).
  void set_owner(std::shared_ptr<Handler> owner) { owner_ = std::move(owner); }

 private:
  void Copy() {
    res_.SetStatus(status_ ? status_ : 200);
    for (const auto& [k, v] : h_.fields()) {
      if (EqualFold(k, "Content-Length")) continue;
      res_.AddHeader(k, v);
    }
  }

  http::Response& res_;
  http::Request* q_ = nullptr;
  Headers h_;
  std::shared_ptr<Handler> owner_;
  int status_ = 0;
  bool served_ = false;
  bool streaming_ = false;
};

// The HTTP layer's side of a streamed body: pieces go to the consumer, and
// its End answers through a writer of its own.
class LayerSink final : public http::BodySink {
 public:
  LayerSink(std::shared_ptr<BodyConsumer> consumer, std::shared_ptr<Handler> owner)
      : consumer_(std::move(consumer)), owner_(std::move(owner)) {}
  bool Piece(std::string_view data) override { return consumer_->Piece(data); }
  void End(const nv::base::Status& body, http::Response& res) override {
    LayerWriter w(res);
    consumer_->End(body.ok(), w);
    if (body.ok()) w.End();
    consumer_.reset();
  }

 private:
  std::shared_ptr<BodyConsumer> consumer_;
  std::shared_ptr<Handler> owner_;
};

bool LayerWriter::StreamBody(std::shared_ptr<BodyConsumer> consumer) {
  if (!q_ || q_->body_held() || status_ != 0 || streaming_) return false;
  q_->ReceiveBody(std::make_shared<LayerSink>(std::move(consumer), owner_));
  streaming_ = true;
  return true;
}

void Serve(Handler& handler, http::Request& req, http::Response& res, std::shared_ptr<Handler> owner = nullptr) {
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
  w.set_owner(std::move(owner));
  handler.ServeHTTP(w, r);
  w.End();
}

}  // namespace

bool ServeFileAnswer(http::Request& req, http::Response& res, const std::string& name, int64_t modTimeSeconds,
                     int64_t size, int fd, const std::string& etag, const std::string& contentType) {
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return false;
  http::ServeOptions opt;
  opt.content_type = contentType;
  opt.etag = etag;
  http::ServeFdAs(req, res, name, own, true, modTimeSeconds, static_cast<uint64_t>(size), opt);
  return true;
}

void ServeOnHTTPLayer(Handler& handler, http::Request& req, http::Response& res) {
  // A large PUT streams into its file; another large body is received
  // first, then served from the received copy.
  if (req.body_held() || req.method() == "PUT") return Serve(handler, req, res);
  req.SpoolBody([&handler](http::Request& q, http::Response& r) { Serve(handler, q, r); });
}

void ServeOnHTTPLayer(std::shared_ptr<Handler> handler, http::Request& req, http::Response& res) {
  if (req.body_held()) return Serve(*handler, req, res);
  if (req.method() == "PUT") {
    Handler& h = *handler;
    return Serve(h, req, res, std::move(handler));
  }
  req.SpoolBody([handler = std::move(handler)](http::Request& q, http::Response& r) { Serve(*handler, q, r); });
}

}  // namespace webdav
