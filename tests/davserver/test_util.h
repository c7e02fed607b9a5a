// In-memory stand-ins for a request body and an answer.
#pragma once

#include <string>

#include "base/http/request.h"
#include "davserver/webdav/adapter.h"
#include "davserver/webdav/http.h"

namespace davtest {

class StringBody final : public webdav::BodyReader {
 public:
  explicit StringBody(std::string s, size_t chunk = 7) : s_(std::move(s)), chunk_(chunk) {}
  long Read(char* buf, size_t n) override {
    size_t k = std::min({n, chunk_, s_.size() - pos_});
    s_.copy(buf, k, pos_);
    pos_ += k;
    return static_cast<long>(k);
  }
  size_t consumed() const { return pos_; }

 private:
  std::string s_;
  size_t chunk_;
  size_t pos_ = 0;
};

// A body that breaks off after `n` bytes.
class BrokenBody final : public webdav::BodyReader {
 public:
  explicit BrokenBody(size_t n) : left_(n) {}
  long Read(char* buf, size_t n) override {
    if (left_ == 0) return -1;
    size_t k = std::min(n, left_);
    std::fill(buf, buf + k, 'x');
    left_ -= k;
    return static_cast<long>(k);
  }

 private:
  size_t left_;
};

class Recorder final : public webdav::ResponseWriter {
 public:
  webdav::Headers& Header() override { return sent_ ? sentHeader : header_; }
  void WriteHeader(int s) override {
    if (sent_) return;
    sent_ = true;
    status = s;
    sentHeader = header_;
  }
  bool Write(std::string_view d) override {
    if (!sent_) WriteHeader(200);
    body.append(d);
    return true;
  }
  bool HeaderSent() const override { return sent_; }
  // Through the HTTP layer's file serving, as in production; the answer is
  // taken as the connection would send it.
  bool ServeFile(webdav::Request& r, const std::string& name, int64_t mod, int64_t size, int fd,
                 const std::string& contentType) override {
    namespace http = nv::base::http;
    http::Fields fields;
    for (const auto& [k, v] : r.header.fields()) fields.Add(k, v);
    http::Request q(r.method, r.path, 11, std::move(fields), {}, {}, false);
    http::Response res;
    if (!webdav::ServeFileAnswer(q, res, name, mod, size, fd, header_.Get("ETag"), contentType)) return false;
    for (const auto& f : res.header()) header_.Set(f.name_string(), std::string(f.value()));
    const auto& src = res.source();
    header_.Set("Content-Length", std::to_string(src ? src->size() : res.body().size()));
    WriteHeader(res.status());
    if (r.method == "HEAD") return true;
    if (!src) {
      body += res.body();
      return true;
    }
    for (const auto& seg : src->segments) {
      if (seg.length == 0) {
        body += seg.bytes;
        continue;
      }
      std::string piece(seg.length, '\0');
      int64_t got = src->read_at(seg.offset, piece.data(), piece.size());
      body.append(piece, 0, got > 0 ? static_cast<size_t>(got) : 0);
    }
    return true;
  }

  int status = 0;
  webdav::Headers sentHeader;
  std::string body;

 private:
  bool sent_ = false;
  webdav::Headers header_;
};

}  // namespace davtest
