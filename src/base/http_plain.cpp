#include "base/http_plain.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/text.h"

namespace nv::base {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadPiece = 16 << 10;     // libcurl's receive buffer: the answer bound is applied per piece
constexpr size_t kMaxHead = 100 << 10;      // bytes of one answer's status line and headers
constexpr size_t kMaxChunkLine = 4 << 10;   // bytes of a chunk-size line or a trailer line
constexpr size_t kMaxPostBody = 1 << 20;    // bodies this large go to libcurl (past it, it asks for 100-continue)
constexpr auto kStopCheck = std::chrono::seconds(1);  // how often a wait looks at the stop flag

bool HostChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-'; }

bool TargetChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~:/?@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// A label libcurl reads as a number of an IPv4 address (decimal, octal or
// hex), so that it rewrites a host made of such labels ("127.1", "0x7f.1").
bool NumberLabel(std::string_view s) {
  if (s.size() > 1 && s[0] == '0' && s[1] == 'x') s.remove_prefix(2);
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }) &&
         !s.empty();
}

// True when `pred` holds for every part of `s` between the separators.
template <class Pred>
bool EveryPart(std::string_view s, char sep, Pred pred) {
  for (;;) {
    const size_t at = s.find(sep);
    if (!pred(s.substr(0, at))) return false;
    if (at == std::string_view::npos) return true;
    s.remove_prefix(at + 1);
  }
}

bool AllNumberLabels(std::string_view host) { return EveryPart(host, '.', NumberLabel); }

std::string Ms(Clock::time_point since) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Whether the transfer is to end: the process stops, or its requester has gone.
struct StopCheck {
  const std::atomic<bool>& flag;
  const std::function<bool()>* gone;
  bool operator()() const { return flag.load() || (gone != nullptr && *gone && (*gone)()); }
};

// Why a wait ended early.
enum class Wait { kReady, kTimedOut, kStopped };

// Waits until `fd` is ready for `events`, `deadline` passes or the stop flag
// is seen (at least every kStopCheck).
Wait WaitFor(int fd, short events, Clock::time_point deadline, const StopCheck& stopped) {
  for (;;) {
    if (stopped()) return Wait::kStopped;
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return Wait::kTimedOut;
    const auto slice = std::min<Clock::duration>(left, kStopCheck);
    pollfd p{fd, events, 0};
    const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
    const int n = ::poll(&p, 1, ms);
    if (n > 0) return Wait::kReady;
    if (n < 0 && errno != EINTR) return Wait::kReady;  // the call that follows says what is wrong
  }
}

// The addresses of `url`'s host: a literal as it is, a name through the
// system resolver on a thread of its own, so that a resolver that does not
// answer costs the request its time-out and not more (the thread ends when
// the resolver does). Fills `error` on failure.
struct Resolved {
  std::vector<sockaddr_storage> addrs;
  std::vector<socklen_t> lens;
  void Add(const void* addr, socklen_t len) {
    addrs.emplace_back();
    std::memcpy(&addrs.back(), addr, len);
    lens.push_back(len);
  }
};

struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
  int rc = 0;         // guarded by mu
  addrinfo* list = nullptr;  // guarded by mu
  ~Lookup() {
    if (list != nullptr) ::freeaddrinfo(list);
  }
};

bool Resolve(const PlainUrl& url, Clock::time_point start, Clock::time_point deadline, const StopCheck& stopped,
             Resolved* out, std::string* error) {
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET, url.host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(url.port);
    out->Add(&v4, sizeof v4);
    return true;
  }
  if (::inet_pton(AF_INET6, url.host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(url.port);
    out->Add(&v6, sizeof v6);
    return true;
  }
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, host = url.host, port = std::to_string(url.port)] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* list = nullptr;
      const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
      std::lock_guard lock(lookup->mu);
      lookup->rc = rc;
      lookup->list = list;
      lookup->done = true;
      lookup->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    *error = "Could not resolve host: " + url.host;
    return false;
  }
  std::unique_lock lock(lookup->mu);
  while (!lookup->done) {
    if (stopped()) {
      *error = "Callback aborted";
      return false;
    }
    if (Clock::now() >= deadline) {
      *error = "Resolving timed out after " + Ms(start) + " milliseconds";
      return false;
    }
    lookup->cv.wait_until(lock, std::min(deadline, Clock::now() + kStopCheck));
  }
  if (lookup->rc != 0 || lookup->list == nullptr) {
    *error = "Could not resolve host: " + url.host;
    return false;
  }
  for (const addrinfo* ai = lookup->list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen <= sizeof(sockaddr_storage)) out->Add(ai->ai_addr, ai->ai_addrlen);
  }
  if (out->addrs.empty()) {
    *error = "Could not resolve host: " + url.host;
    return false;
  }
  return true;
}

// Connects to the first address that takes the connection. An address that
// is not the last gets half the time left, as libcurl moves on to the next.
int Connect(const PlainUrl& url, const Resolved& to, Clock::time_point start, Clock::time_point deadline,
            const StopCheck& stopped, std::string* error) {
  for (size_t i = 0; i < to.addrs.size(); ++i) {
    const auto* sa = reinterpret_cast<const sockaddr*>(&to.addrs[i]);
    Fd s{::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    if (s.fd < 0) continue;
    const int one = 1;
    ::setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const bool last = i + 1 == to.addrs.size();
    const auto until = last ? deadline : Clock::now() + (deadline - Clock::now()) / 2;
    int err = 0;
    if (::connect(s.fd, sa, to.lens[i]) != 0) {
      if (errno != EINPROGRESS) continue;
      switch (WaitFor(s.fd, POLLOUT, until, stopped)) {
        case Wait::kStopped:
          *error = "Callback aborted";
          return -1;
        case Wait::kTimedOut:
          if (last) {
            *error = "Connection timed out after " + Ms(start) + " milliseconds";
            return -1;
          }
          continue;
        case Wait::kReady:
          break;
      }
      socklen_t len = sizeof err;
      if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
    if (err == 0) return std::exchange(s.fd, -1);
  }
  *error = "Failed to connect to " + url.host + " port " + std::to_string(url.port) + " after " + Ms(start) +
           " ms: Couldn't connect to server";
  return -1;
}

// Reads one answer, decoding its framing, into the response as libcurl's
// callbacks would fill it (headers of the last answer, body within the bound).
class AnswerReader {
 public:
  AnswerReader(HttpResponse* res, int64_t limit) : res_(res), limit_(limit) {}

  // Takes bytes as they arrive; false once the answer is complete or failed.
  bool Feed(std::string_view data) {
    pending_.append(data);
    std::string_view in(pending_);
    const bool more = Step(in);
    pending_.erase(0, pending_.size() - in.size());
    return more && error_.empty();
  }
  // The connection closed: the failure that makes, if any.
  void Closed() {
    if (!error_.empty() || phase_ == Phase::kDone) return;
    if (!any_) {
      error_ = "Empty reply from server";
    } else if (phase_ == Phase::kBody && length_ < 0) {
      phase_ = Phase::kDone;  // framed by the close
      by_close_ = true;
    } else if (phase_ == Phase::kBody) {
      error_ = "transfer closed with " + std::to_string(length_ - res_->bytes) + " bytes remaining to read";
    } else if (phase_ == Phase::kStatus || phase_ == Phase::kHeaders) {
      error_ = "Empty reply from server";
    } else {
      error_ = "transfer closed with outstanding read data remaining";
    }
  }
  void Saw() { any_ = true; }
  bool any() const { return any_; }
  bool done() const { return phase_ == Phase::kDone; }
  // The answer ended where its own framing says, on an HTTP/1.1 connection
  // that the server did not say it closes: it can carry the next request.
  bool KeepsConnection() const { return phase_ == Phase::kDone && !by_close_ && http11_ && !close_ && error_.empty(); }
  const std::string& error() const { return error_; }
  int64_t length() const { return chunked_ ? -1 : length_; }

 private:
  enum class Phase { kStatus, kHeaders, kBody, kChunkSize, kChunkData, kChunkEnd, kTrailers, kDone };

  // The next line of `in` without its end (LF or CRLF), when complete.
  bool Line(std::string_view& in, std::string_view* line, size_t bound) {
    const size_t lf = in.find('\n');
    if (lf == std::string_view::npos) {
      if (in.size() > bound) error_ = phase_ == Phase::kStatus || phase_ == Phase::kHeaders
                                          ? "Too large response headers"
                                          : "Illegal or missing hexadecimal sequence in chunked-encoding";
      return false;
    }
    *line = in.substr(0, lf);
    if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
    in.remove_prefix(lf + 1);
    return true;
  }

  bool Body(std::string_view data) {
    if (res_->bytes + static_cast<int64_t>(data.size()) > limit_) {
      res_->too_large = true;
      return false;
    }
    res_->bytes += static_cast<int64_t>(data.size());
    res_->body.append(data);
    return true;
  }

  void Header(std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    std::string_view v = value;
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (phase_ != Phase::kHeaders) {
      // A trailer: passed on as a header, as libcurl does.
    } else if (name.size() == 14 && strncasecmp(name.data(), "Content-Length", 14) == 0) {
      int64_t n = -1;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec == std::errc() && end == v.data() + v.size() && n >= 0) length_ = n;
    } else if (name.size() == 17 && strncasecmp(name.data(), "Transfer-Encoding", 17) == 0) {
      if (AsciiLower(v).find("chunked") != std::string::npos) chunked_ = true;
    } else if (name.size() == 10 && strncasecmp(name.data(), "Connection", 10) == 0) {
      if (AsciiLower(v).find("close") != std::string::npos) close_ = true;
    }
    res_->headers.emplace_back(std::string(name), std::string(value));
    // libcurl refuses an announced body past the bound at its header.
    if (length_ > limit_) res_->too_large = true;
  }

  // The status line as libcurl reads it: "HTTP/<major>[.<minor>] <3 digits>"
  // and then an end or a blank.
  void StatusLine(std::string_view line) {
    if (!line.starts_with("HTTP/")) {
      error_ = "Received HTTP/0.9 when not allowed";
      return;
    }
    auto digit = [&line](size_t at) { return at < line.size() && line[at] >= '0' && line[at] <= '9'; };
    size_t at = 5;
    int major = -1, minor = -1;
    if (digit(at)) major = line[at++] - '0';
    if (major >= 0 && at < line.size() && line[at] == '.' && digit(at + 1)) {
      minor = line[at + 1] - '0';
      at += 2;
    }
    if (major < 0 || at >= line.size() || line[at] != ' ' || !digit(at + 1) || !digit(at + 2) || !digit(at + 3)) {
      error_ = "Unsupported HTTP version in response";
      return;
    }
    const std::string_view code = line.substr(at + 1, 3);
    if (at + 4 < line.size() && line[at + 4] != ' ') {
      error_ = "Unsupported response code in HTTP response";
      return;
    }
    if (!(major == 1 && (minor == 0 || minor == 1)) && !(major == 2 && minor < 0)) {
      error_ = "Unsupported HTTP version (" + std::to_string(major) + "." + std::to_string(minor < 0 ? 0 : minor) +
               ") in response";
      return;
    }
    res_->status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    res_->headers.clear();  // an interim answer's headers do not count
    length_ = -1;
    chunked_ = false;
    close_ = false;
    http11_ = major == 1 && minor == 1;
    phase_ = Phase::kHeaders;
  }

  // The head is complete: how the body is framed.
  void HeadDone() {
    if (res_->status >= 100 && res_->status < 200) {
      // An interim answer: the real one follows, and its head counts on
      // from this one's, so that interim answers without end are refused.
      phase_ = Phase::kStatus;
      return;
    }
    head_bytes_ = 0;
    if (res_->status == 204 || res_->status == 304) {
      phase_ = Phase::kDone;
      return;
    }
    if (chunked_) {
      phase_ = Phase::kChunkSize;
      return;
    }
    phase_ = length_ == 0 ? Phase::kDone : Phase::kBody;
  }

  // Works through `in` as far as it goes; false when nothing more is wanted.
  bool Step(std::string_view& in) {
    std::string_view line;
    for (;;) {
      if (!error_.empty() || res_->too_large) return false;
      switch (phase_) {
        case Phase::kStatus:
        case Phase::kHeaders: {
          const size_t before = in.size();
          if (!Line(in, &line, kMaxHead - head_bytes_)) return error_.empty();
          head_bytes_ += before - in.size();
          if (head_bytes_ > kMaxHead) {
            error_ = "Too large response headers";
            return false;
          }
          if (phase_ == Phase::kStatus) {
            StatusLine(line);
          } else if (line.empty()) {
            HeadDone();
          } else {
            Header(line);
          }
          break;
        }
        case Phase::kBody: {
          if (in.empty()) return true;
          std::string_view piece = in;
          if (length_ >= 0) piece = piece.substr(0, static_cast<size_t>(length_ - res_->bytes));
          if (!Body(piece)) return false;
          in.remove_prefix(piece.size());
          if (length_ >= 0 && res_->bytes == length_) phase_ = Phase::kDone;
          break;
        }
        case Phase::kChunkSize: {
          if (!Line(in, &line, kMaxChunkLine)) return error_.empty();
          std::string_view digits = line.substr(0, line.find(';'));
          while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) digits.remove_suffix(1);
          uint64_t n = 0;
          auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, 16);
          if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || n > (uint64_t{1} << 62)) {
            error_ = "Illegal or missing hexadecimal sequence in chunked-encoding";
            return false;
          }
          chunk_left_ = static_cast<int64_t>(n);
          phase_ = n == 0 ? Phase::kTrailers : Phase::kChunkData;
          break;
        }
        case Phase::kChunkData: {
          if (in.empty()) return true;
          std::string_view piece = in.substr(0, static_cast<size_t>(std::min<int64_t>(chunk_left_, in.size())));
          if (!Body(piece)) return false;
          in.remove_prefix(piece.size());
          chunk_left_ -= static_cast<int64_t>(piece.size());
          if (chunk_left_ == 0) phase_ = Phase::kChunkEnd;
          break;
        }
        case Phase::kChunkEnd:
          if (!Line(in, &line, kMaxChunkLine)) return error_.empty();
          if (!line.empty()) {
            error_ = "Illegal or missing hexadecimal sequence in chunked-encoding";
            return false;
          }
          phase_ = Phase::kChunkSize;
          break;
        case Phase::kTrailers: {
          // Trailers count against the head's bound: a peer cannot send them forever.
          const size_t before = in.size();
          if (!Line(in, &line, kMaxChunkLine)) return error_.empty();
          head_bytes_ += before - in.size();
          if (head_bytes_ > kMaxHead) {
            error_ = "Too large response headers";
            return false;
          }
          if (line.empty()) {
            phase_ = Phase::kDone;
          } else {
            Header(line);
          }
          break;
        }
        case Phase::kDone:
          return false;
      }
    }
  }

  HttpResponse* res_;
  int64_t limit_;
  std::string pending_;  // bytes not yet taken (a line not yet complete)
  Phase phase_ = Phase::kStatus;
  bool any_ = false;     // a byte of the answer arrived
  bool chunked_ = false;
  bool close_ = false;     // "Connection: close"
  bool http11_ = false;
  bool by_close_ = false;  // the body ended with the connection
  int64_t length_ = -1;  // Content-Length, -1 when none
  int64_t chunk_left_ = 0;
  size_t head_bytes_ = 0;
  std::string error_;
};

// Connections whose last answer left them fit for another request, kept for
// the next request of the same thread to the same server, as libcurl's
// connection cache keeps them: a chain of calls to one peer pays one
// connection. A kept connection that the server closed (or that has bytes
// nobody asked for) is dropped when it is looked for.
class KeptConnections {
 public:
  ~KeptConnections() {
    for (const Kept& k : kept_) ::close(k.fd);
  }
  // An open, quiet connection to `key`, or -1.
  int Take(const std::string& key) {
    const auto now = Clock::now();
    for (size_t i = 0; i < kept_.size();) {
      Kept& k = kept_[i];
      const bool stale = now - k.since > kMaxIdle;
      if (!stale && k.key != key) {
        ++i;
        continue;
      }
      const int fd = k.fd;
      kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
      pollfd p{fd, POLLIN, 0};
      if (!stale && ::poll(&p, 1, 0) == 0) return fd;
      ::close(fd);
    }
    return -1;
  }
  void Put(std::string key, int fd) {
    if (kept_.size() == kMaxKept) {
      ::close(kept_.front().fd);
      kept_.erase(kept_.begin());
    }
    kept_.push_back({std::move(key), fd, Clock::now()});
  }

 private:
  static constexpr size_t kMaxKept = 5;                  // libcurl's cache of one handle
  static constexpr auto kMaxIdle = std::chrono::seconds(118);  // libcurl's longest idle reuse
  struct Kept {
    std::string key;
    int fd;
    Clock::time_point since;
  };
  std::vector<Kept> kept_;  // oldest first
};

KeptConnections& ThreadConnections() {
  thread_local KeptConnections kept;
  return kept;
}

std::string RequestText(const HttpRequest& req, const PlainUrl& url) {
  std::string out = req.method + " " + url.target + " HTTP/1.1\r\nHost: " + url.authority + "\r\nAccept: */*\r\n";
  if (!req.content_type.empty()) out += "Content-Type: " + req.content_type + "\r\n";
  if (req.method == "POST") out += "Content-Length: " + std::to_string(req.body.size()) + "\r\n\r\n" + req.body;
  else out += "\r\n";
  return out;
}

}  // namespace

std::string AnswerTooLargeText(int64_t max_body) { return "answer larger than " + std::to_string(max_body) + " bytes"; }

std::optional<PlainUrl> PlainRequestUrl(const HttpRequest& req) {
  const bool post = req.method == "POST";
  if (req.method != "GET" && !post) return std::nullopt;
  if (post && (req.body.empty() || req.body.size() >= kMaxPostBody || req.content_type.empty())) return std::nullopt;
  if (!req.headers.empty() || !req.username.empty() || !req.upload_file.empty() || !req.download_file.empty() ||
      !req.mime.empty() || req.follow_redirects || req.low_speed_bytes > 0)
    return std::nullopt;
  std::string_view u = req.url;
  if (!u.starts_with("http://")) return std::nullopt;
  u.remove_prefix(7);
  const size_t end = u.find_first_of("/?#");
  const std::string_view authority = u.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : u.substr(end);
  PlainUrl out;
  std::string_view hostport = authority;
  if (hostport.starts_with("[")) {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(hostport.substr(1, close - 1));
    in6_addr a{};
    if (out.host.find_first_not_of("0123456789abcdef:.") != std::string::npos ||
        ::inet_pton(AF_INET6, out.host.c_str(), &a) != 1)
      return std::nullopt;
    hostport.remove_prefix(close + 1);
  } else {
    const size_t colon = hostport.find(':');
    out.host = std::string(hostport.substr(0, colon));
    hostport.remove_prefix(colon == std::string_view::npos ? hostport.size() : colon);
    in_addr a{};
    if (out.host.empty() || !std::all_of(out.host.begin(), out.host.end(), HostChar) ||
        (AllNumberLabels(out.host) && ::inet_pton(AF_INET, out.host.c_str(), &a) != 1))
      return std::nullopt;
  }
  if (!hostport.empty()) {
    const std::string_view digits = hostport.substr(1);
    unsigned port = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (hostport[0] != ':' || digits.empty() || digits[0] == '0' || ec != std::errc() ||
        p != digits.data() + digits.size() || port > 65535 || port == 80)
      return std::nullopt;
    out.port = static_cast<uint16_t>(port);
  }
  out.authority = std::string(authority);
  rest = rest.substr(0, rest.find('#'));
  if (!std::all_of(rest.begin(), rest.end(), TargetChar)) return std::nullopt;
  const std::string_view path = rest.substr(0, rest.find('?'));
  if (!EveryPart(path, '/', [](std::string_view seg) { return seg != "." && seg != ".."; })) return std::nullopt;
  out.target = rest.empty() || rest[0] == '?' ? "/" + std::string(rest) : std::string(rest);
  return out;
}

namespace {

// How one request and its answer went over a connection; the response
// holds the answer or the failure in each case.
enum class Exchanged {
  kDone,
  kKeep,      // the connection can carry another request
  kNoAnswer,  // the connection broke before a byte of the answer came
};

Exchanged Exchange(const HttpRequest& req, int fd, Clock::time_point start, Clock::time_point deadline,
                   const StopCheck& stopped, const std::string& request, HttpResponse& res) {
  std::string error;
  AnswerReader answer(&res, req.max_body);
  auto timed_out = [&] {
    std::string text = "Operation timed out after " + Ms(start) + " milliseconds with " + std::to_string(res.bytes);
    if (answer.length() >= 0) text += " out of " + std::to_string(answer.length());
    return text + " bytes received";
  };
  bool died = false;  // the connection broke (not a time-out or a stop)
  // A send or receive that did not go through: waits when it would block,
  // else sets the failure.
  auto not_done = [&](const char* what, short events) {
    if (errno == EINTR) return;
    if (errno != EAGAIN) {
      error = what + ErrnoText(errno);
      died = true;
      return;
    }
    switch (WaitFor(fd, events, deadline, stopped)) {
      case Wait::kStopped: error = "Callback aborted"; break;
      case Wait::kTimedOut: error = timed_out(); break;
      case Wait::kReady: break;
    }
  };
  for (size_t sent = 0; sent < request.size() && error.empty();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
    } else {
      not_done("Send failure: ", POLLOUT);
    }
  }
  std::string buf(kReadPiece, '\0');
  while (error.empty()) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n > 0) {
      answer.Saw();
      if (!answer.Feed(std::string_view(buf.data(), static_cast<size_t>(n)))) break;
      // A peer that keeps the socket readable never makes a read wait, where
      // the stop flag and the time-out are looked at: look here too.
      if (stopped()) {
        error = "Callback aborted";
      } else if (Clock::now() >= deadline) {
        error = timed_out();
      }
      continue;
    }
    if (n == 0) {
      died = true;
      answer.Closed();
      break;
    }
    not_done("Recv failure: ", POLLIN);
  }
  if (error.empty()) error = answer.error();
  if (res.too_large) {
    res.error = Status::Fail(AnswerTooLargeText(req.max_body));
  } else if (!error.empty()) {
    res.error = Status::Fail(error);
  }
  if (died && !answer.any()) return Exchanged::kNoAnswer;
  return res.error.ok() && answer.KeepsConnection() ? Exchanged::kKeep : Exchanged::kDone;
}

}  // namespace

HttpResponse FetchPlain(const HttpRequest& req, const PlainUrl& url, const std::atomic<bool>& stopped_flag,
                        const std::function<bool()>* gone) {
  const StopCheck stopped{stopped_flag, gone};
  const auto start = Clock::now();
  const auto deadline = start + req.timeout;
  const auto connect_deadline = std::min(deadline, start + req.connect_timeout);
  const std::string request = RequestText(req, url);
  const std::string key = url.host + " " + std::to_string(url.port);
  KeptConnections& kept = ThreadConnections();
  // A kept connection that the server closed meanwhile fails before any
  // answer: the request goes again on the next one, then on a new one, as
  // libcurl retries a request of a reused connection.
  for (int fd = kept.Take(key); fd >= 0; fd = kept.Take(key)) {
    Fd s{fd};
    HttpResponse res;
    switch (Exchange(req, s.fd, start, deadline, stopped, request, res)) {
      case Exchanged::kKeep: kept.Put(key, std::exchange(s.fd, -1)); return res;
      case Exchanged::kDone: return res;
      case Exchanged::kNoAnswer: break;
    }
  }
  HttpResponse res;
  std::string error;
  Resolved to;
  if (!Resolve(url, start, connect_deadline, stopped, &to, &error)) {
    res.error = Status::Fail(error);
    return res;
  }
  Fd s{Connect(url, to, start, connect_deadline, stopped, &error)};
  if (s.fd < 0) {
    res.error = Status::Fail(error);
    return res;
  }
  if (Exchange(req, s.fd, start, deadline, stopped, request, res) == Exchanged::kKeep) {
    kept.Put(key, std::exchange(s.fd, -1));
  }
  return res;
}

}  // namespace nv::base
