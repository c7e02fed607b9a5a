// The outbound client's Beast path for plain requests against libcurl's: the
// same scripted answers through both must give the same response (status,
// headers, body, failure text) and the server must see the same request.
#include "base/outbound/http_beast.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "time_scale.h"

namespace {

using nv::base::HttpRequest;
using nv::base::HttpResponse;

const std::function<bool()> kRunning = [] { return false; };  // a process that does not stop

// What the server does after it sent its script.
enum class Then { kClose, kHang, kReset };

// Answers every connection with one script, each on a thread of its own (a
// client may keep an earlier connection open): reads the request (head and
// a Content-Length body), keeps it, sends the script, then closes, resets
// or waits for the test to end.
class ScriptServer {
 public:
  ScriptServer(std::string script, Then then) : script_(std::move(script)), then_(then) {
    fd_ = nvtest::ListenLoopback(&port_, 16);
    thread_ = std::thread([this] { Loop(); });
  }
  ~ScriptServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();  // no connection comes after this
    ::close(fd_);
    {
      std::lock_guard lock(mu_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    for (std::thread& t : serving_) t.join();
  }
  uint16_t port() const { return port_; }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Loop() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::lock_guard lock(mu_);
      open_.push_back(c);
      serving_.emplace_back([this, c] { Serve(c); });
    }
  }
  void Serve(int c) {
    std::string in;
    char buf[4096];
    size_t head = std::string::npos;
    size_t want = 0;
    while (head == std::string::npos || in.size() < head + 4 + want) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      if (head == std::string::npos && (head = in.find("\r\n\r\n")) != std::string::npos) {
        const size_t at = in.find("Content-Length: ");
        if (at != std::string::npos && at < head) want = std::stoul(in.substr(at + 16));
      }
    }
    {
      std::lock_guard lock(mu_);
      requests_.push_back(in);
    }
    for (size_t at = 0; at < script_.size();) {
      const ssize_t n = ::send(c, script_.data() + at, script_.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    if (then_ == Then::kReset) {
      linger l{1, 0};
      ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    } else if (then_ == Then::kHang) {
      while (!stop_ && ::recv(c, buf, sizeof buf, 0) > 0) {
      }
    }
    std::lock_guard lock(mu_);
    open_.erase(std::find(open_.begin(), open_.end(), c));
    ::close(c);
  }

  std::string script_;
  Then then_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> serving_;  // touched by thread_ only, until it ends
  std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
  std::vector<int> open_;              // guarded by mu_
};

// The failure text without its measured times.
std::string Untimed(const std::string& text) {
  return std::regex_replace(text, std::regex("after [0-9]+ (ms|milliseconds)"), "after N $1");
}

void ExpectSame(const HttpResponse& plain, const HttpResponse& curl, bool exact_body) {
  EXPECT_EQ(Untimed(plain.error.text), Untimed(curl.error.text));
  EXPECT_EQ(plain.status, curl.status);
  EXPECT_EQ(plain.too_large, curl.too_large);
  EXPECT_EQ(plain.headers, curl.headers);
  if (exact_body) {
    EXPECT_EQ(plain.body, curl.body);
    EXPECT_EQ(plain.bytes, curl.bytes);
  }
}

TEST(HttpBeastTest, AnswersAndFailuresAreLibcurlsOwn) {
  const std::string big(100000, 'x');
  struct Case {
    const char* name;
    std::string script;
    Then then;
    int64_t max_body = 1 << 20;
    bool exact_body = true;
    // Set where the paths part: answers whose status line or line ends
    // libcurl reads with indulgence, and which Beast's parser refuses with
    // this text (no status, no headers, no body).
    const char* refused = nullptr;
  };
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: \t b\r\n\r\nhello", Then::kClose},
      {"length, more than framed", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello", Then::kHang},
      {"chunked with trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;x=y\r\n world\r\n0\r\nTrail: t\r\n\r\n",
       Then::kHang},
      {"until close, status ignored", "HTTP/1.0 500 Oops\r\nServer: s\r\n\r\nbody until close", Then::kClose},
      {"bare line ends", "HTTP/1.1 404 Nope\nContent-Length: 3\n\nabc", Then::kClose, 1 << 20, true, "Weird server reply"},
      {"interim answer first", "HTTP/1.1 100 Continue\r\nA: 1\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
       Then::kClose},
      {"no content", "HTTP/1.1 204 No Content\r\nB: 2\r\n\r\n", Then::kHang},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", Then::kClose},
      {"chunk cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", Then::kClose},
      {"nothing", "", Then::kClose},
      {"reset", "", Then::kReset},
      {"no status line", "hello\r\n\r\n", Then::kClose, 1 << 20, true, "Unsupported HTTP version in response"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", Then::kClose},
      {"status of four digits", "HTTP/1.1 2000 OK\r\nContent-Length: 1\r\n\r\na", Then::kClose, 1 << 20, true,
       "Unsupported response code in HTTP response"},
      {"status not a number", "HTTP/1.1 OK\r\nContent-Length: 1\r\n\r\na", Then::kClose, 1 << 20, true,
       "Unsupported response code in HTTP response"},
      {"status without a reason", "HTTP/1.1 200\r\nContent-Length: 1\r\n\r\na", Then::kClose, 1 << 20, true,
       "Unsupported response code in HTTP response"},
      {"unknown version", "HTTP/1.2 200 OK\r\nContent-Length: 1\r\n\r\na", Then::kClose, 1 << 20, true,
       "Unsupported HTTP version in response"},
      {"version 2", "HTTP/2 200\r\nContent-Length: 1\r\n\r\na", Then::kClose, 1 << 20, true, "Unsupported HTTP version in response"},
      {"version 3", "HTTP/3 200\r\nContent-Length: 1\r\n\r\na", Then::kClose, 1 << 20, true, "Unsupported HTTP version in response"},
      {"length over the bound", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", Then::kClose, 4},
      {"until close over the bound", "HTTP/1.1 200 OK\r\n\r\n" + big, Then::kClose, 65536, false},
      {"chunked over the bound", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       Then::kClose, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One server for both, so that the requests name the same host.
    ScriptServer server(c.script, c.then);
    HttpRequest req = nv::base::Get("http://127.0.0.1:" + std::to_string(server.port()) + "/a/b?c=d#e");
    req.max_body = c.max_body;
    const std::optional<nv::base::PlainUrl> url = nv::base::PlainRequestUrl(req);
    ASSERT_TRUE(url.has_value());
    HttpResponse got[2] = {nv::base::FetchPlain(req, *url, kRunning), nv::base::FetchThroughCurl(req)};
    if (c.refused != nullptr) {
      EXPECT_EQ(got[0].error.text, c.refused);
      EXPECT_EQ(got[0].status, 0);
      EXPECT_TRUE(got[0].headers.empty());
      EXPECT_TRUE(got[0].body.empty());
    } else {
      ExpectSame(got[0], got[1], c.exact_body);
    }
    const std::vector<std::string> requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], requests[1]);
    EXPECT_LE(got[0].body.size(), static_cast<size_t>(c.max_body));
  }
}

// The three calls an idle process makes on its own, as the peer sees them,
// and failures before any answer: the same through both transports.
TEST(HttpBeastTest, RequestsAndConnectFailuresAreLibcurlsOwn) {
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  ScriptServer server(answer, Then::kClose);
  const std::string at = std::to_string(server.port());
  HttpRequest timed = nv::base::Get("http://127.0.0.1:" + at + "/slow");
  timed.timeout = nvtest::Scaled(std::chrono::milliseconds(200));
  // The answer's first bytes must arrive before the time-out: a longer one,
  // so that a busy machine does not turn the case into the silent one.
  HttpRequest hung_body = timed;
  hung_body.timeout = nvtest::Scaled(std::chrono::milliseconds(1000));
  struct Case {
    const char* name;
    HttpRequest req;
    const char* script = nullptr;  // a server of its own with this script, kept waiting
  };
  const Case cases[] = {
      {"address lookup", nv::base::Get("http://127.0.0.1:" + at + "/ip")},
      {"directory call", nv::base::PostForm("http://127.0.0.1:" + at + "/api/v1/x?token=t&name=a%20b",
                                            {{"name", "n"}, {"ipAddr", "1.2.3.4"}})},
      {"version check", nv::base::PostJson("http://127.0.0.1:" + at, R"({"k":"v"})")},
      {"a name", nv::base::Get("http://localhost:" + at + "?q")},
      {"refused", nv::base::Get("http://127.0.0.1:" + std::to_string(nvtest::ClosedLoopbackPort()) + "/")},
      {"no such host", nv::base::Get("http://no-such-host.invalid:" + at + "/")},
      {"silent", timed, ""},
      {"body stalls", hung_body, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
      {"unframed body stalls", hung_body, "HTTP/1.1 200 OK\r\n\r\nabc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<nv::base::PlainUrl> url = nv::base::PlainRequestUrl(c.req);
    ASSERT_TRUE(url.has_value());
    HttpResponse got[2];
    for (int curl = 0; curl < 2; ++curl) {
      std::optional<ScriptServer> own;
      HttpRequest req = c.req;
      if (c.script != nullptr) {
        own.emplace(c.script, Then::kHang);
        req.url = "http://127.0.0.1:" + std::to_string(own->port()) + "/slow";
      }
      got[curl] = curl ? nv::base::FetchThroughCurl(req) : nv::base::FetchPlain(req, *nv::base::PlainRequestUrl(req), kRunning);
    }
    ExpectSame(got[0], got[1], true);
  }
  const std::vector<std::string> seen = server.Requests();
  ASSERT_EQ(seen.size() % 2, 0u);
  for (size_t i = 0; i + 1 < seen.size(); i += 2) EXPECT_EQ(seen[i], seen[i + 1]);
}

TEST(HttpBeastTest, OnlyRequestsLibcurlWouldSendUnchangedAreTaken) {
  struct Case {
    std::string url;
    const char* host;  // nullptr: left to libcurl
    int port;
    const char* authority;
    const char* target;
  };
  const Case cases[] = {
      {"http://127.0.0.1:18001/ip", "127.0.0.1", 18001, "127.0.0.1:18001", "/ip"},
      {"http://relay.example", "relay.example", 80, "relay.example", "/"},
      {"http://h-1.example?x=1", "h-1.example", 80, "h-1.example", "/?x=1"},
      {"http://[::1]:9/a%20b/c.d#frag", "::1", 9, "[::1]:9", "/a%20b/c.d"},
      {"http://10.0.0.1:65535/a/", "10.0.0.1", 65535, "10.0.0.1:65535", "/a/"},
      {"https://h/", nullptr, 0, "", ""},
      {"HTTP://h/", nullptr, 0, "", ""},
      {"http://user:pw@h/", nullptr, 0, "", ""},
      {"http://h:80/", nullptr, 0, "", ""},
      {"http://h:/", nullptr, 0, "", ""},
      {"http://h:0/", nullptr, 0, "", ""},
      {"http://h:08/", nullptr, 0, "", ""},
      {"http://h:65536/", nullptr, 0, "", ""},
      {"http://Host/", nullptr, 0, "", ""},
      {"http:///path", nullptr, 0, "", ""},
      {"http://127.1/", nullptr, 0, "", ""},
      {"http://0x7f.0.0.1/", nullptr, 0, "", ""},
      {"http://2130706433/", nullptr, 0, "", ""},
      {"http://[::1/", nullptr, 0, "", ""},
      {"http://[fe80::1%25eth0]/", nullptr, 0, "", ""},
      {"http://h/a/../b", nullptr, 0, "", ""},
      {"http://h/./b", nullptr, 0, "", ""},
      {"http://h/a/..?x", nullptr, 0, "", ""},
      {"http://h/a b", nullptr, 0, "", ""},
      {"http://h/a\\b", nullptr, 0, "", ""},
      {"http://h/\xc3\xa9", nullptr, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::optional<nv::base::PlainUrl> url = nv::base::PlainRequestUrl(nv::base::Get(c.url));
    ASSERT_EQ(url.has_value(), c.host != nullptr);
    if (!url) continue;
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->authority, c.authority);
    EXPECT_EQ(url->target, c.target);
  }

  const std::string to = "http://127.0.0.1:9/x";
  struct Shape {
    const char* name;
    void (*change)(HttpRequest&);
  };
  const Shape others[] = {
      {"extra header", [](HttpRequest& r) { r.headers = {{"X-A", "1"}}; }},
      {"user name", [](HttpRequest& r) { r.username = "u"; }},
      {"download", [](HttpRequest& r) { r.download_file = "/tmp/x"; }},
      {"upload", [](HttpRequest& r) { r.upload_file = "/tmp/x"; }},
      {"parts", [](HttpRequest& r) { r.mime = {{"a", "b", "", ""}}; }},
      {"redirects", [](HttpRequest& r) { r.follow_redirects = true; }},
      {"speed limit", [](HttpRequest& r) { r.low_speed_bytes = 1; r.low_speed_time = std::chrono::seconds(1); }},
      {"PUT", [](HttpRequest& r) { r.method = "PUT"; }},
      {"empty POST", [](HttpRequest& r) { r = nv::base::PostForm(r.url, {}); }},
      {"POST without a type", [](HttpRequest& r) { r.method = "POST"; r.body = "a"; }},
      {"POST of 1 MiB", [](HttpRequest& r) { r = nv::base::PostJson(r.url, std::string(1 << 20, 'a')); }},
  };
  for (const Shape& s : others) {
    SCOPED_TRACE(s.name);
    HttpRequest req = nv::base::Get(to);
    ASSERT_TRUE(nv::base::PlainRequestUrl(req).has_value());
    s.change(req);
    EXPECT_FALSE(nv::base::PlainRequestUrl(req).has_value());
  }
  EXPECT_TRUE(nv::base::PlainRequestUrl(nv::base::PostJson(to, std::string((1 << 20) - 1, 'a'))).has_value());
}

// Trailers, and interim answers, count against the head's bound: a peer
// that sends them without end is refused once they pass it, not read until
// the time-out.
TEST(HttpBeastTest, EndlessTrailersAndInterimAnswersAreRefused) {
  std::string trailers = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n";
  for (int i = 0; i < 20000; ++i) trailers += "T" + std::to_string(i) + ": value\r\n";
  std::string interim;
  for (int i = 0; i < 20000; ++i) interim += "HTTP/1.1 100 Continue\r\n\r\n";
  for (const std::string& script : {trailers, interim}) {
    SCOPED_TRACE(script.substr(0, 40));
    ScriptServer server(script, Then::kHang);
    HttpRequest req = nv::base::Get("http://127.0.0.1:" + std::to_string(server.port()) + "/");
    req.timeout = std::chrono::minutes(2);  // the refusal comes long before
    const HttpResponse res = nv::base::FetchPlain(req, *nv::base::PlainRequestUrl(req), kRunning);
    EXPECT_EQ(res.error.text, "Too large response headers");
    EXPECT_FALSE(res.ok());
  }
}

// A server that answers many requests a connection (each with a
// Content-Length body or none): `answer(connection, request)` gives the
// script for the request-th request (from 0) of the connection-th
// connection (from 0), and whether the connection ends after it; an empty
// script ends it without an answer.
class KeepAliveServer {
 public:
  struct Reply {
    std::string script;
    bool close = false;
  };
  using Answer = std::function<Reply(int connection, int request)>;
  explicit KeepAliveServer(Answer answer) : answer_(std::move(answer)) {
    fd_ = nvtest::ListenLoopback(&port_, 16);
    accepting_ = std::thread([this] {
      for (int n = 0;; ++n) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        open_.push_back(c);
        serving_.emplace_back([this, c, n] { Serve(c, n); });
      }
    });
  }
  ~KeepAliveServer() {
    ::shutdown(fd_, SHUT_RDWR);
    accepting_.join();
    ::close(fd_);
    {
      std::lock_guard lock(mu_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    for (std::thread& t : serving_) t.join();
    for (int c : open_) ::close(c);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int connections() {
    std::lock_guard lock(mu_);
    return static_cast<int>(serving_.size());
  }
  std::vector<std::string> targets() {  // the request lines, in order
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  void Serve(int c, int connection) {
    std::string in;
    char buf[4096];
    for (int request = 0;; ++request) {
      size_t head;
      while ((head = in.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
      }
      size_t length = 0;
      if (size_t at = in.find("Content-Length: "); at != std::string::npos && at < head) {
        length = std::stoul(in.substr(at + 16));
      }
      while (in.size() < head + 4 + length) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        targets_.push_back(in.substr(0, in.find("\r\n")));
      }
      in.erase(0, head + 4 + length);
      const Reply r = answer_(connection, request);
      if (!r.script.empty()) ::send(c, r.script.data(), r.script.size(), MSG_NOSIGNAL);
      if (r.script.empty() || r.close) {
        ::shutdown(c, SHUT_RDWR);
        return;
      }
    }
  }

  Answer answer_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread accepting_;
  std::mutex mu_;
  std::vector<std::thread> serving_;  // guarded by mu_
  std::vector<int> open_;             // guarded by mu_
  std::vector<std::string> targets_;  // guarded by mu_
};

// Requests of one thread to one server share a connection while its answers
// allow it; an answer that ends the connection, or one that does not frame
// itself on HTTP/1.1, makes the next request open a new one.
TEST(HttpBeastTest, AConnectionCarriesTheNextRequestWhileItsAnswersAllowIt) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  struct Case {
    const char* name;
    std::string second;  // the answer to the second request
    int connections;     // for three requests
  };
  const Case cases[] = {
      {"framed by length", ok, 1},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", 1},
      {"connection: close", "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 2\r\n\r\nok", 2},
      {"version 1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", 2},
      {"a failure status", "HTTP/1.1 500 Oops\r\nContent-Length: 2\r\n\r\nno", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeepAliveServer server([&](int, int request) {
      // Whatever the client does, the connection of a "close" ends.
      const bool ends = c.second.find("Close") != std::string::npos || c.second.starts_with("HTTP/1.0");
      return KeepAliveServer::Reply{request == 1 ? c.second : ok, request == 1 && ends};
    });
    for (int i = 0; i < 3; ++i) {
      const HttpRequest req = nv::base::Get(server.url("/" + std::to_string(i)));
      const HttpResponse res = nv::base::FetchPlain(req, *nv::base::PlainRequestUrl(req), kRunning);
      EXPECT_TRUE(res.error.ok()) << res.error.text;
      EXPECT_EQ(res.body.size(), 2u);
    }
    EXPECT_EQ(server.connections(), c.connections);
    EXPECT_EQ(server.targets(),
              (std::vector<std::string>{"GET /0 HTTP/1.1", "GET /1 HTTP/1.1", "GET /2 HTTP/1.1"}));
  }
}

// A kept connection that the server ends, while it waits or just as the
// next request arrives, costs the request nothing: it goes on a new
// connection. A new connection that ends without an answer is a failure.
TEST(HttpBeastTest, ARequestThatAKeptConnectionDropsGoesOnANewOne) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  {
    // The second request of the first connection is dropped unanswered.
    KeepAliveServer server([&](int connection, int request) {
      return KeepAliveServer::Reply{connection == 0 && request == 1 ? "" : ok};
    });
    for (int i = 0; i < 2; ++i) {
      const HttpRequest req = nv::base::Get(server.url("/" + std::to_string(i)));
      const HttpResponse res = nv::base::FetchPlain(req, *nv::base::PlainRequestUrl(req), kRunning);
      EXPECT_TRUE(res.error.ok()) << res.error.text;
      EXPECT_EQ(res.body, "ok");
    }
    EXPECT_EQ(server.connections(), 2);
    EXPECT_EQ(server.targets(), (std::vector<std::string>{"GET /0 HTTP/1.1", "GET /1 HTTP/1.1", "GET /1 HTTP/1.1"}));
  }
  {
    // The first connection ends after its answer, while it is kept.
    KeepAliveServer server([&](int, int) { return KeepAliveServer::Reply{ok, true}; });
    for (int i = 0; i < 2; ++i) {
      const HttpRequest req = nv::base::Get(server.url("/" + std::to_string(i)));
      const HttpResponse res = nv::base::FetchPlain(req, *nv::base::PlainRequestUrl(req), kRunning);
      EXPECT_TRUE(res.error.ok()) << res.error.text;
    }
    EXPECT_EQ(server.connections(), 2);
  }
  {
    // Every connection drops its second request: the retry's own new
    // connection answers; only a new connection's silence is a failure.
    KeepAliveServer server([&](int connection, int request) {
      return KeepAliveServer::Reply{request == 0 && connection < 2 ? ok : ""};
    });
    const HttpRequest first = nv::base::Get(server.url("/a"));
    EXPECT_TRUE(nv::base::FetchPlain(first, *nv::base::PlainRequestUrl(first), kRunning).error.ok());
    const HttpRequest second = nv::base::Get(server.url("/b"));
    EXPECT_TRUE(nv::base::FetchPlain(second, *nv::base::PlainRequestUrl(second), kRunning).error.ok());
    const HttpRequest third = nv::base::Get(server.url("/c"));
    // The connection of /b drops /c; the new one (the third) drops it too.
    EXPECT_EQ(nv::base::FetchPlain(third, *nv::base::PlainRequestUrl(third), kRunning).error.text,
              "Empty reply from server");
    EXPECT_EQ(server.connections(), 3);
  }
}

// libcurl's handle of a thread keeps its connections too: the uploads of a
// sync pass, a WebDAV client's calls, share one while the peer keeps it.
TEST(HttpBeastTest, LibcurlsCallsOfOneThreadShareAConnectionToo) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const std::string last = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok";
  const std::string file = ::testing::TempDir() + "nv_keep_part_" + std::to_string(::getpid());
  {
    std::ofstream(file) << "file bytes";
  }
  struct Case {
    const char* name;
    int ends_after;   // the answer of the first connection that ends it, -1 for none
    int connections;  // for the four calls
  };
  for (const Case& c : {Case{"kept", -1, 1}, Case{"ended after the second answer", 1, 2}}) {
    SCOPED_TRACE(c.name);
    KeepAliveServer server([&](int connection, int request) {
      const bool ends = connection == 0 && request == c.ends_after;
      return KeepAliveServer::Reply{ends ? last : ok, ends};
    });
    HttpRequest upload;
    upload.method = "POST";
    upload.url = server.url("/up");
    upload.mime = {{"path", "/x", "", ""}, {"upload", "", file, "part"}};
    for (const HttpRequest& req : {nv::base::Get(server.url("/0")), nv::base::PostForm(server.url("/1"), {{"k", "v"}}),
                                   upload, nv::base::Get(server.url("/3"))}) {
      const HttpResponse res = nv::base::FetchThroughCurl(req);
      EXPECT_TRUE(res.error.ok()) << res.error.text;
      EXPECT_EQ(res.body, "ok");
    }
    EXPECT_EQ(server.connections(), c.connections);
    EXPECT_EQ(server.targets(),
              (std::vector<std::string>{"GET /0 HTTP/1.1", "POST /1 HTTP/1.1", "POST /up HTTP/1.1", "GET /3 HTTP/1.1"}));
  }
  std::remove(file.c_str());
}

// A stopping process ends a transfer that waits on a silent peer.
TEST(HttpBeastTest, StopEndsAWaitingTransfer) {
  for (const char* script : {"", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}) {
    SCOPED_TRACE(script);
    ScriptServer server(script, Then::kHang);
    HttpRequest req = nv::base::Get("http://127.0.0.1:" + std::to_string(server.port()) + "/");
    req.timeout = std::chrono::hours(1);
    std::atomic<bool> stopped{false};
    std::thread stop([&] {
      while (server.Requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      stopped = true;
    });
    const HttpResponse res = nv::base::FetchPlain(req, *nv::base::PlainRequestUrl(req), [&stopped] { return stopped.load(); });
    stop.join();
    EXPECT_EQ(res.error.text, "Callback aborted");
  }
}

}  // namespace
