// In-memory stand-ins for a request body and an answer.
#pragma once

#include <string>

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

  int status = 0;
  webdav::Headers sentHeader;
  std::string body;

 private:
  bool sent_ = false;
  webdav::Headers header_;
};

}  // namespace davtest
