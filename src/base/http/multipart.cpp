#include "base/http/multipart.h"

#include <algorithm>
#include <cstring>

#include "base/http/request.h"

namespace nv::base::http {

namespace {
constexpr size_t kReadChunk = 256 << 10;

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The value of `param` in a header like `form-data; name="a"; filename="b"`.
bool HeaderParam(std::string_view header, std::string_view param, std::string* out) {
  size_t i = 0;
  while (i < header.size()) {
    size_t semi = header.find(';', i);
    if (semi == std::string_view::npos) return false;
    i = semi + 1;
    while (i < header.size() && (header[i] == ' ' || header[i] == '\t')) ++i;
    size_t eq = header.find('=', i);
    if (eq == std::string_view::npos) return false;
    std::string_view key = TrimSpace(header.substr(i, eq - i));
    size_t v = eq + 1;
    std::string value;
    if (v < header.size() && header[v] == '"') {
      ++v;
      while (v < header.size() && header[v] != '"') {
        // Browsers send a file name's quote as %22 and keep a backslash as it is.
        if (header[v] == '\\' && v + 1 < header.size() && header[v + 1] == '"') ++v;
        value += header[v++];
      }
      ++v;
    } else {
      size_t end = header.find(';', v);
      value = std::string(TrimSpace(header.substr(v, end == std::string_view::npos ? end : end - v)));
      v = end == std::string_view::npos ? header.size() : end;
    }
    if (EqualsNoCase(key, param)) {
      *out = std::move(value);
      return true;
    }
    i = v;
  }
  return false;
}
// A part's header lines (each ending in "\r\n").
PartHeader ParsePartHeader(std::string_view block) {
  PartHeader header;
  while (!block.empty()) {
    size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view{} : block.substr(eol + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = TrimSpace(line.substr(0, colon));
    std::string_view value = TrimSpace(line.substr(colon + 1));
    if (EqualsNoCase(name, "Content-Disposition")) {
      HeaderParam(value, "name", &header.form_name);
      header.has_file_name = HeaderParam(value, "filename", &header.file_name);
    } else if (EqualsNoCase(name, "Content-Type")) {
      header.content_type = std::string(value);
    }
  }
  return header;
}
}  // namespace

std::string MultipartBoundary(std::string_view content_type) {
  std::string_view t = TrimSpace(content_type);
  if (!(t.size() >= 19 && EqualsNoCase(t.substr(0, 19), "multipart/form-data")) &&
      !(t.size() >= 15 && EqualsNoCase(t.substr(0, 15), "multipart/mixed")))
    return {};
  std::string b;
  if (!HeaderParam(t, "boundary", &b) || b.empty() || b.size() > 200) return {};
  return b;
}

MultipartReader::MultipartReader(ReadFn read, std::string boundary)
    : read_(std::move(read)), delim_("\r\n--" + boundary), buf_("\r\n"), end_(2) {
  if (boundary.empty()) status_ = Status::Fail("multipart: no boundary");
  buf_.resize(kReadChunk);
}

MultipartReader::MultipartReader(std::string_view body, std::string boundary)
    : MultipartReader(
          [body, pos = size_t{0}](char* b, size_t n) mutable {
            size_t take = std::min(n, body.size() - pos);
            std::memcpy(b, body.data() + pos, take);
            pos += take;
            return take;
          },
          std::move(boundary)) {}

// The input is read into a buffer of fixed room: what is left unread moves to
// its front (a tail shorter than a delimiter, or a part header), and the read
// fills the rest, so each byte is copied once on its way to the caller and no
// read clears memory it does not use.
bool MultipartReader::Fill() {
  if (eof_) return false;
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  if (buf_.size() - end_ < kReadChunk / 2) buf_.resize(end_ + kReadChunk);  // a long part header
  safe_ = 0;
  safe_is_delim_ = false;
  size_t got = read_(buf_.data() + end_, buf_.size() - end_);
  end_ += got;
  if (got == 0) eof_ = true;
  return got > 0;
}

Result<bool> MultipartReader::NextPart(PartHeader& header) {
  if (!status_.ok()) return status_;
  if (finished_) return false;
  if (in_part_ && !part_done_) {
    char scratch[16 << 10];
    while (ReadPart(scratch, sizeof scratch) > 0) {
    }
    if (!status_.ok()) return status_;
  }
  // Find the delimiter; before the first part anything else is preamble.
  for (;;) {
    size_t k = Held().find(delim_, pos_);
    if (k != std::string::npos) {
      if (started_ && k != pos_) {
        status_ = Status::Fail("multipart: malformed part");
        return status_;
      }
      pos_ = k + delim_.size();
      break;
    }
    if (started_ && end_ - pos_ >= delim_.size()) {
      status_ = Status::Fail("multipart: malformed part");
      return status_;
    }
    // Keep what may be the start of a delimiter split over two reads.
    if (!started_ && end_ > pos_ + delim_.size()) pos_ = end_ - delim_.size();
    if (!Fill()) {
      status_ = Status::Fail("multipart: unexpected end of body");
      return status_;
    }
  }
  started_ = true;
  while (end_ - pos_ < 2)
    if (!Fill()) {
      status_ = Status::Fail("multipart: unexpected end of body");
      return status_;
    }
  if (Held().substr(pos_, 2) == "--") {
    finished_ = true;
    in_part_ = false;
    return false;
  }
  // Transport padding, then the line end that closes the delimiter line.
  size_t headers_at;
  for (;;) {
    size_t eol = Held().find("\r\n", pos_);
    if (eol != std::string::npos) {
      if (TrimSpace(Held().substr(pos_, eol - pos_)).size() != 0) {
        status_ = Status::Fail("multipart: malformed delimiter line");
        return status_;
      }
      headers_at = eol;  // points at the "\r\n" before the first header line
      break;
    }
    if (end_ - pos_ > 256 || !Fill()) {
      status_ = Status::Fail("multipart: malformed delimiter line");
      return status_;
    }
  }
  size_t end;
  for (;;) {
    end = Held().find("\r\n\r\n", headers_at);
    if (end != std::string::npos) break;
    if (end_ - headers_at > kMaxPartHeaderBytes) {
      status_ = Status::Fail("multipart: part header too large");
      return status_;
    }
    size_t rel = headers_at - pos_;
    if (!Fill()) {
      status_ = Status::Fail("multipart: unexpected end of body");
      return status_;
    }
    headers_at = pos_ + rel;
  }
  header = ParsePartHeader(Held().substr(headers_at + 2, end - headers_at - 2 + 2));
  // The data starts behind the blank line; its end is the next delimiter,
  // which for an empty part follows at once.
  pos_ = end + 4;
  safe_ = 0;
  safe_is_delim_ = false;
  in_part_ = true;
  part_done_ = false;
  return true;
}

size_t MultipartReader::ReadPart(char* out, size_t n) {
  if (!in_part_ || part_done_ || !status_.ok() || n == 0) return 0;
  for (;;) {
    if (safe_ <= pos_ && !safe_is_delim_) {
      // Search the held input once; the bytes before a delimiter, or all but
      // a tail that may begin one, are then part data.
      const void* hit = memmem(buf_.data() + pos_, end_ - pos_, delim_.data(), delim_.size());
      if (hit != nullptr) {
        safe_ = static_cast<size_t>(static_cast<const char*>(hit) - buf_.data());
        safe_is_delim_ = true;
      } else {
        size_t have = end_ - pos_;
        safe_ = pos_ + (have >= delim_.size() ? have - (delim_.size() - 1) : 0);
      }
    }
    if (safe_ > pos_) {
      size_t take = std::min(n, safe_ - pos_);
      std::memcpy(out, buf_.data() + pos_, take);
      pos_ += take;
      return take;
    }
    if (safe_is_delim_) {
      part_done_ = true;
      return 0;
    }
    if (!Fill()) {
      status_ = Status::Fail("multipart: unexpected end of body");
      return 0;
    }
  }
}

MultipartStream::MultipartStream(std::string boundary, Events events)
    : delim_("\r\n--" + boundary), events_(std::move(events)), held_("\r\n") {
  if (boundary.empty()) status_ = Status::Fail("multipart: no boundary");
}

size_t MultipartStream::Fail(std::string text) {
  status_ = Status::Fail(std::move(text));
  return 0;
}

const Status& MultipartStream::Feed(std::string_view data) {
  while (!data.empty() && status_.ok() && state_ != State::kDone) {
    if (held_.empty()) {
      // The usual case: part data goes out as views of the piece.
      size_t used = Process(data);
      if (status_.ok() && state_ != State::kDone) held_.assign(data.substr(used));
      return status_;
    }
    // A kept tail: join it with as much of the new bytes as resolves it
    // (for part data, a delimiter's length), so the piece is not copied.
    size_t take = state_ == State::kData ? std::min(data.size(), delim_.size()) : data.size();
    held_.append(data.substr(0, take));
    data.remove_prefix(take);
    size_t used = Process(held_);
    held_.erase(0, used);
  }
  return status_;
}

Status MultipartStream::Finish() const {
  if (!status_.ok()) return status_;
  if (state_ != State::kDone) return Status::Fail("multipart: unexpected end of body");
  return Status::Ok();
}

size_t MultipartStream::Process(std::string_view in) {
  size_t pos = 0;
  for (;;) {
    std::string_view rest = in.substr(pos);
    switch (state_) {
      case State::kPreamble: {
        size_t k = rest.find(delim_);
        if (k == std::string_view::npos) {
          // Keep what may be the start of a delimiter split over two pieces.
          return rest.size() > delim_.size() ? in.size() - delim_.size() : pos;
        }
        pos += k + delim_.size();
        state_ = State::kAfterDelim;
        break;
      }
      case State::kAfterDelim:
        if (rest.size() < 2) return pos;
        if (rest.substr(0, 2) == "--") {
          state_ = State::kDone;  // what follows is the epilogue
          return in.size();
        }
        state_ = State::kDelimLine;
        break;
      case State::kDelimLine: {
        // Transport padding, then the line end that closes the delimiter line.
        size_t eol = rest.find("\r\n");
        if (eol == std::string_view::npos) {
          if (rest.size() > 256) return Fail("multipart: malformed delimiter line");
          return pos;
        }
        if (!TrimSpace(rest.substr(0, eol)).empty()) return Fail("multipart: malformed delimiter line");
        pos += eol;  // at the "\r\n" before the first header line
        state_ = State::kHeaders;
        break;
      }
      case State::kHeaders: {
        size_t end = rest.find("\r\n\r\n");
        if (end == std::string_view::npos) {
          if (rest.size() > MultipartReader::kMaxPartHeaderBytes) return Fail("multipart: part header too large");
          return pos;
        }
        PartHeader header = ParsePartHeader(rest.substr(2, end));
        pos += end + 4;
        state_ = State::kData;
        if (events_.begin) events_.begin(header);
        break;
      }
      case State::kData: {
        const void* hit = memmem(rest.data(), rest.size(), delim_.data(), delim_.size());
        if (hit != nullptr) {
          size_t k = static_cast<size_t>(static_cast<const char*>(hit) - rest.data());
          if (k > 0 && events_.data) events_.data(rest.substr(0, k));
          if (events_.end) events_.end();
          pos += k + delim_.size();
          state_ = State::kAfterDelim;
          break;
        }
        // All but a tail that begins a delimiter is part data.
        size_t keep = 0;
        for (size_t t = rest.size() > delim_.size() ? rest.size() - delim_.size() + 1 : 0; t < rest.size(); ++t) {
          if (rest[t] == '\r' && std::string_view(delim_).starts_with(rest.substr(t))) {
            keep = rest.size() - t;
            break;
          }
        }
        if (rest.size() > keep && events_.data) events_.data(rest.substr(0, rest.size() - keep));
        return in.size() - keep;
      }
      case State::kDone:
        return in.size();
    }
  }
}

}  // namespace nv::base::http
