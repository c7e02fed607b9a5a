#include "base/outbound/http_beast.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "base/io/asio.hpp"

namespace nv::base {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr size_t kMaxHead = 100 << 10;      // bytes of one answer's status line and headers
constexpr size_t kMaxPostBody = 1 << 20;    // bodies this large go to libcurl (past it, it asks for 100-continue)
constexpr size_t kMaxBuffered = kMaxHead + (64 << 10);  // bytes read and not yet parsed
constexpr size_t kReadPiece = 16 << 10;     // bytes one receive may take, as libcurl's buffer
constexpr int kMaxInterim = 8;              // interim (1xx) answers before the real one
constexpr size_t kMaxKept = 5;              // connections kept per thread, as libcurl's cache of one handle
constexpr auto kMaxIdle = std::chrono::seconds(118);  // libcurl's longest idle reuse
constexpr auto kStopCheck = std::chrono::seconds(1);  // how often a wait looks at the stop check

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

// A connection whose last answer left it fit for another request.
struct Kept {
  std::string key;  // host and port
  std::unique_ptr<beast::tcp_stream> stream;
  Clock::time_point since;
};

// The thread's own context for its outbound requests, and the connections
// kept for its next ones (destroyed before the context).
struct ThreadIo {
  asio::io_context ioc{1};
  std::vector<Kept> kept;  // oldest first

  // An open, quiet connection to `key`; a kept connection that the server
  // closed (or that holds bytes nobody asked for) is dropped here.
  std::unique_ptr<beast::tcp_stream> Take(const std::string& key) {
    const auto now = Clock::now();
    for (size_t i = 0; i < kept.size();) {
      const bool stale = now - kept[i].since > kMaxIdle;
      if (!stale && kept[i].key != key) {
        ++i;
        continue;
      }
      std::unique_ptr<beast::tcp_stream> s = std::move(kept[i].stream);
      kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(i));
      pollfd p{s->socket().native_handle(), POLLIN, 0};
      if (!stale && ::poll(&p, 1, 0) == 0) return s;
    }
    return nullptr;
  }
  void Put(std::string key, std::unique_ptr<beast::tcp_stream> s) {
    if (kept.size() == kMaxKept) kept.erase(kept.begin());
    kept.push_back({std::move(key), std::move(s), Clock::now()});
  }
};

ThreadIo& Io() {
  thread_local ThreadIo io;
  return io;
}

// Runs the thread's context until `done` (set by the operation's handler),
// looking at `stopped` at least every kStopCheck. A stop closes `stream`, so
// that its operation ends at once; false then.
bool Await(const bool& done, beast::tcp_stream& stream, const std::function<bool()>& stopped) {
  asio::io_context& ioc = Io().ioc;
  bool stop = false;
  while (!done) {
    if (!stop && stopped()) {
      stop = true;
      stream.close();
    }
    ioc.restart();
    ioc.run_one_for(kStopCheck);
  }
  return !stop;
}

// A name's addresses. The look-up runs on Asio's resolver thread and may
// outlive the request (a resolver that does not answer costs the request
// its time-out, not more), so what it fills is shared with its handler.
struct Lookup {
  bool done = false;
  error_code ec;
  tcp::resolver::results_type results;
};

bool Resolve(const PlainUrl& url, Clock::time_point start, Clock::time_point deadline,
             const std::function<bool()>& stopped, tcp::resolver::results_type* out, std::string* error) {
  asio::io_context& ioc = Io().ioc;
  auto lookup = std::make_shared<Lookup>();
  tcp::resolver resolver(ioc);
  resolver.async_resolve(url.host, std::to_string(url.port), [lookup](error_code ec, tcp::resolver::results_type r) {
    lookup->done = true;
    lookup->ec = ec;
    lookup->results = std::move(r);
  });
  while (!lookup->done) {
    if (stopped()) {
      *error = "Callback aborted";
      return false;
    }
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      *error = "Resolving timed out after " + Ms(start) + " milliseconds";
      return false;
    }
    ioc.restart();
    ioc.run_one_for(std::min<Clock::duration>(left, kStopCheck));
  }
  if (lookup->ec || lookup->results.empty()) {
    *error = "Could not resolve host: " + url.host;
    return false;
  }
  *out = std::move(lookup->results);
  return true;
}

// A new connection to `url`: an address literal as it is, a name through
// the resolver, its addresses tried in turn.
std::unique_ptr<beast::tcp_stream> Connect(const PlainUrl& url, Clock::time_point start, Clock::time_point deadline,
                                           const std::function<bool()>& stopped, std::string* error) {
  auto s = std::make_unique<beast::tcp_stream>(Io().ioc);
  error_code ec;
  const asio::ip::address literal = asio::ip::make_address(url.host, ec);
  tcp::resolver::results_type names;
  if (ec && !Resolve(url, start, deadline, stopped, &names, error)) return nullptr;
  bool done = false;
  s->expires_at(deadline);
  if (!ec) {
    s->async_connect(tcp::endpoint(literal, url.port), [&](error_code e) {
      ec = e;
      done = true;
    });
  } else {
    s->async_connect(names, [&](error_code e, const tcp::endpoint&) {
      ec = e;
      done = true;
    });
  }
  if (!Await(done, *s, stopped)) {
    *error = "Callback aborted";
    return nullptr;
  }
  if (ec == beast::error::timeout) {
    *error = "Connection timed out after " + Ms(start) + " milliseconds";
    return nullptr;
  }
  if (ec) {
    *error = "Failed to connect to " + url.host + " port " + std::to_string(url.port) + " after " + Ms(start) +
             " ms: Couldn't connect to server";
    return nullptr;
  }
  s->socket().set_option(tcp::no_delay(true), ec);
  return s;
}

// How one request and its answer went over a connection; the response
// holds the answer or the failure in each case.
enum class Exchanged {
  kDone,
  kKeep,      // the connection can carry another request
  kNoAnswer,  // the connection broke before a byte of the answer came
};

// libcurl's text for an answer that Beast's parser could not read to its end.
std::string ReadFailureText(const error_code& ec, const bhttp::response_parser<bhttp::string_body>& p,
                            Clock::time_point start, int64_t bytes) {
  // The declared length as a flag and a number: a copied boost::optional
  // here made GCC 12 at -O3 warn that its value may be used unset.
  const bool has_length = p.is_header_done() && p.content_length().has_value();
  const uint64_t length = has_length ? *p.content_length() : 0;
  if (ec == beast::error::timeout) {
    std::string text = "Operation timed out after " + Ms(start) + " milliseconds with " + std::to_string(bytes);
    if (has_length) text += " out of " + std::to_string(length);
    return text + " bytes received";
  }
  if (ec == bhttp::error::end_of_stream || (ec == bhttp::error::partial_message && !p.is_header_done())) {
    return "Empty reply from server";
  }
  if (ec == bhttp::error::partial_message) {
    if (has_length) return "transfer closed with " + std::to_string(length - static_cast<uint64_t>(bytes)) + " bytes remaining to read";
    return "transfer closed with outstanding read data remaining";
  }
  if (ec == bhttp::error::header_limit) return "Too large response headers";
  if (ec == bhttp::error::bad_version) return "Unsupported HTTP version in response";
  if (ec == bhttp::error::bad_status) return "Unsupported response code in HTTP response";
  if (ec == bhttp::error::bad_chunk || ec == bhttp::error::bad_chunk_extension) {
    return "Illegal or missing hexadecimal sequence in chunked-encoding";
  }
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_field).category()) return "Weird server reply";
  return "Recv failure: " + ec.message();
}

Exchanged Exchange(const HttpRequest& req, const PlainUrl& url, beast::tcp_stream& s, Clock::time_point start,
                   Clock::time_point deadline, const std::function<bool()>& stopped, HttpResponse& res) {
  const bool post = req.method == "POST";
  bhttp::request<bhttp::string_body> out{post ? bhttp::verb::post : bhttp::verb::get, url.target, 11};
  out.set(bhttp::field::host, url.authority);
  out.set(bhttp::field::accept, "*/*");
  if (!req.content_type.empty()) out.set(bhttp::field::content_type, req.content_type);
  if (post) {
    out.body() = req.body;
    out.content_length(req.body.size());
  }
  s.expires_at(deadline);
  bool done = false;
  error_code ec;
  bhttp::async_write(s, out, [&](error_code e, size_t) {
    ec = e;
    done = true;
  });
  if (!Await(done, s, stopped)) {
    res.error = Status::Fail("Callback aborted");
    return Exchanged::kDone;
  }
  if (ec == beast::error::timeout) {
    res.error = Status::Fail("Operation timed out after " + Ms(start) + " milliseconds with 0 bytes received");
    return Exchanged::kDone;
  }
  if (ec) {
    res.error = Status::Fail("Send failure: " + ec.message());
    return Exchanged::kNoAnswer;
  }

  // Bounded: bytes the parser has not taken yet (a head, a trailer) wait
  // here, and a peer that sends trailers without end is refused once they
  // pass it.
  beast::flat_buffer in(kMaxBuffered);
  in.reserve(kReadPiece);  // Beast reads as much as the buffer holds free: 512 bytes a call otherwise
  std::optional<bhttp::response_parser<bhttp::string_body>> p;
  bool any = false;   // a byte of an answer arrived
  bool died = false;  // the connection broke (not a time-out or a stop)
  // Reads the head (or, with `body`, the rest of the answer) and takes what
  // arrived into the response; false when the exchange ends here.
  auto read = [&](bool body) {
    done = false;
    auto then = [&](error_code e, size_t) {
      ec = e;
      done = true;
    };
    if (body) {
      bhttp::async_read(s, in, *p, then);
    } else {
      bhttp::async_read_header(s, in, *p, then);
    }
    const bool running = Await(done, s, stopped);
    any = any || p->got_some();
    if (p->is_header_done()) {
      res.status = p->get().result_int();
      res.headers.clear();  // an interim answer's headers do not count; trailers do
      for (const auto& f : p->get()) res.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    res.body = std::move(p->get().body());  // the head leaves it empty; the rest of the answer is read once
    res.bytes = static_cast<int64_t>(res.body.size());
    if (!running) {
      res.error = Status::Fail("Callback aborted");
      return false;
    }
    // Beast checks a Content-Length against the bound only when it reads the
    // head alone (reading on into the body it forgets the refusal): the
    // length is tested here too.
    const bool announced_too_large = !ec && !body && p->is_header_done() && p->content_length() &&
                                     *p->content_length() > static_cast<uint64_t>(req.max_body);
    if (ec == bhttp::error::body_limit || announced_too_large) {
      res.too_large = true;
      res.error = Status::Fail(AnswerTooLargeText(req.max_body));
      return false;
    }
    if (ec == bhttp::error::buffer_overflow) {
      res.error = Status::Fail("Too large response headers");
      return false;
    }
    if (ec) {
      died = ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
             ec == asio::error::connection_reset || ec == asio::error::broken_pipe || ec == asio::error::eof;
      res.error = Status::Fail(ReadFailureText(ec, *p, start, res.bytes));
      return false;
    }
    return true;
  };
  for (int interim = 0;; ++interim) {
    p.emplace();
    p->header_limit(static_cast<uint32_t>(kMaxHead));
    p->body_limit(static_cast<uint64_t>(req.max_body));
    if (!read(false)) return died && !any ? Exchanged::kNoAnswer : Exchanged::kDone;
    if (res.status >= 200 || res.status < 100) break;
    if (interim == kMaxInterim) {
      res.error = Status::Fail("Too large response headers");
      return Exchanged::kDone;
    }
  }
  if (!p->is_done() && !read(true)) return Exchanged::kDone;
  return p->keep_alive() && in.size() == 0 ? Exchanged::kKeep : Exchanged::kDone;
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

HttpResponse FetchPlain(const HttpRequest& req, const PlainUrl& url, const std::function<bool()>& stopped) {
  const auto start = Clock::now();
  const auto deadline = start + req.timeout;
  const auto connect_deadline = std::min(deadline, start + req.connect_timeout);
  const std::string key = url.host + " " + std::to_string(url.port);
  ThreadIo& io = Io();
  // A kept connection that the server closed meanwhile fails before any
  // answer: the request goes again on the next one, then on a new one, as
  // libcurl retries a request of a reused connection.
  for (auto s = io.Take(key); s; s = io.Take(key)) {
    HttpResponse res;
    switch (Exchange(req, url, *s, start, deadline, stopped, res)) {
      case Exchanged::kKeep: io.Put(key, std::move(s)); return res;
      case Exchanged::kDone: return res;
      case Exchanged::kNoAnswer: break;
    }
  }
  HttpResponse res;
  std::string error;
  std::unique_ptr<beast::tcp_stream> s = Connect(url, start, connect_deadline, stopped, &error);
  if (!s) {
    res.error = Status::Fail(error);
    return res;
  }
  if (Exchange(req, url, *s, start, deadline, stopped, res) == Exchanged::kKeep) io.Put(key, std::move(s));
  return res;
}

}  // namespace nv::base
