// The HTTP layer over real sockets: a server on 127.0.0.1:0 and a raw client,
// so that framing (100-continue, chunked, keep-alive, HEAD) is seen as sent,
// and slow or stalled clients are seen as the server sees them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/core/text.h"
#include "base/http/file_serve.h"
#include "base/http/multipart_sink.h"
#include "base/http/router.h"
#include "base/http/server.h"
#include "base/io/runtime.h"
#include "time_scale.h"
#include "wait_until.h"

namespace nv::base::http {
namespace {

using namespace std::chrono_literals;

// The network threads are joined before static destruction.
class IoThreadsEnv : public ::testing::Environment {
 public:
  void TearDown() override { StopIoThreads(); }
};
const auto* const kIoThreadsEnv = ::testing::AddGlobalTestEnvironment(new IoThreadsEnv);

using nvtest::WaitUntil;

// A gate that handlers wait at until the test opens it.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override { StartIoThreads(); }
  void TearDown() override {
    if (server_) server_->StopBlocking();
  }
  void Start(Handler h, ServerOptions opt = {}) {
    server_ = std::make_unique<Server>(IoContext(), std::move(h));
    opt.address = "127.0.0.1";
    opt.port = 0;
    ASSERT_TRUE(server_->Start(opt).ok());
  }
  // Starts with `opt` and a handler that answers "in", holding "/hold" until
  // `gate` opens; the server's notices are kept in `notices`, under `mu`.
  void StartHolding(Gate& gate, ServerOptions opt, std::mutex& mu, std::vector<std::string>& notices) {
    opt.on_notice = [&mu, &notices](std::string_view line) {
      std::lock_guard lock(mu);
      notices.emplace_back(line);
    };
    Start([&gate](Request& req, Response& res) {
      if (req.path() == "/hold") gate.Wait();
      res.Send(200, "in");
    }, std::move(opt));
  }
  // A connection from `from` (any 127.x address is this machine).
  tcp::socket Connect(const char* from = "127.0.0.1") {
    tcp::socket s(client_ioc_);
    s.open(tcp::v4());
    s.bind(tcp::endpoint(asio::ip::make_address(from), 0));
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
    return s;
  }
  static void Send(tcp::socket& s, std::string_view data) {
    boost::system::error_code ec;
    asio::write(s, asio::buffer(data), ec);
  }
  // Reads until `until` appears (or EOF) and answers everything read so far.
  static std::string ReadUntil(tcp::socket& s, std::string_view until) {
    std::string got;
    char buf[4096];
    while (got.find(until) == std::string::npos) {
      boost::system::error_code ec;
      size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec) break;
      got.append(buf, n);
    }
    return got;
  }
  static std::string ReadAll(tcp::socket& s) { return ReadUntil(s, std::string_view("\x01\x02never", 7)); }
  std::string Get(const std::string& path, const char* from = "127.0.0.1") {
    tcp::socket s = Connect(from);
    Send(s, "GET " + path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    return ReadAll(s);
  }

  asio::io_context client_ioc_;
  std::unique_ptr<Server> server_;
};

// A checksum of a body as it arrives, in pieces of any size.
struct BodyDigest {
  uint64_t bytes = 0;
  uint64_t hash = 1469598103934665603ull;  // FNV-1a
  void Add(std::string_view s) {
    bytes += s.size();
    for (unsigned char c : s) hash = (hash ^ c) * 1099511628211ull;
  }
  std::string Text() const { return std::to_string(bytes) + ":" + std::to_string(hash); }
};

std::string PatternBytes(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    out[i] = static_cast<char>(seed >> 24);
  }
  return out;
}

// A sink that digests the body and answers the digest (or the failure).
class DigestSink final : public BodySink {
 public:
  explicit DigestSink(std::string path, std::function<void(const Status&)> ended = {})
      : path_(std::move(path)), ended_(std::move(ended)) {}
  bool Piece(std::string_view data) override {
    ++pieces_;
    d_.Add(data);
    return true;
  }
  void End(const Status& body, Response& res) override {
    if (ended_) ended_(body);
    res.Send(200, path_ + "=" + d_.Text() + (body.ok() ? "" : " " + body.text));
  }

 private:
  std::string path_;
  std::function<void(const Status&)> ended_;
  BodyDigest d_;
  int pieces_ = 0;
};

TEST_F(HttpServerTest, AnyMethodNameAndKeepAlive) {
  Start([](Request& req, Response& res) {
    res.Send(200, std::string(req.method()) + " " + req.path() + " q=" + req.Query("q"), "text/plain");
  });
  tcp::socket s = Connect();
  Send(s, "PROPFIND /a%20b/c?q=x+y HTTP/1.1\r\nHost: h\r\n\r\nMKCOL /d HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string got = ReadUntil(s, "MKCOL /d q=");
  EXPECT_NE(got.find("PROPFIND /a b/c q=x y"), std::string::npos) << got;
  EXPECT_NE(got.find("MKCOL /d q="), std::string::npos) << got;
}

TEST_F(HttpServerTest, SmallBodiesComeBeforeTheHandlerLargeOnesOnlyWhenTaken) {
  ServerOptions opt;
  opt.body_in_memory = 1 << 10;
  Start([](Request& req, Response& res) {
    if (req.path() == "/refuse") return res.Send(403, "no");
    if (req.path() == "/stream") return req.ReceiveBody(std::make_shared<DigestSink>("/stream"));
    auto body = req.Body(1 << 20);
    res.Send(200, body.ok() ? "got:" + std::string(*body) : "failed:" + body.status().text);
  }, opt);
  {
    // Held: 100 Continue comes before the handler runs.
    tcp::socket s = Connect();
    Send(s, "PUT /take HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    std::string first = ReadUntil(s, "\r\n\r\n");
    EXPECT_EQ(first.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << first;
    Send(s, "hello");
    EXPECT_NE(ReadUntil(s, "got:hello").find("got:hello"), std::string::npos);
  }
  {
    // Too large to hold and refused: no 100 Continue, the upload is saved.
    tcp::socket s = Connect();
    Send(s, "PUT /refuse HTTP/1.1\r\nHost: h\r\nContent-Length: 5000000\r\nExpect: 100-continue\r\n\r\n");
    std::string got = ReadAll(s);
    EXPECT_EQ(got.rfind("HTTP/1.1 403", 0), 0u) << got;
    EXPECT_EQ(got.find("100 Continue"), std::string::npos);
  }
  {
    // Too large to hold and taken: 100 Continue once the handler asked.
    const std::string body = PatternBytes(300000, 3);
    BodyDigest want;
    want.Add(body);
    tcp::socket s = Connect();
    Send(s, "PUT /stream HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(ReadUntil(s, "\r\n\r\n").rfind("HTTP/1.1 100 Continue\r\n", 0), 0u);
    Send(s, body);
    EXPECT_NE(ReadAll(s).find("/stream=" + want.Text()), std::string::npos);
  }
  // A handler that asks for a body too large to hold is told so.
  tcp::socket s = Connect();
  Send(s, "PUT /take HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 2000\r\n\r\n" +
              std::string(2000, 'x'));
  EXPECT_NE(ReadAll(s).find("failed:http: request body too large"), std::string::npos);
}

TEST_F(HttpServerTest, BodiesArriveExactlyAndPipelinedRequestsStayApart) {
  ServerOptions opt;
  opt.body_in_memory = 64 << 10;
  Start([](Request& req, Response& res) {
    if (req.body_held()) {
      BodyDigest d;
      d.Add(req.held());
      return res.Send(200, req.path() + "=" + d.Text() + " held");
    }
    req.ReceiveBody(std::make_shared<DigestSink>(req.path()));
  }, opt);
  const std::string known = PatternBytes(3 << 20, 7);
  const std::string small = PatternBytes(5000, 9);
  auto chunk = [](const std::string& data) {
    std::string framed;
    for (size_t off = 0, step = 1; off < data.size(); off += step, step = step * 3 % 100003 + 1) {
      size_t len = std::min(step, data.size() - off);
      char head[32];
      std::snprintf(head, sizeof head, "%zx;ext=1\r\n", len);
      framed += head + data.substr(off, len) + "\r\n";
    }
    return framed + "0\r\nTrailer: x\r\n\r\n";
  };
  const std::string chunked = PatternBytes(700001, 8);
  BodyDigest want_known, want_chunked, want_small;
  want_known.Add(known);
  want_chunked.Add(chunked);
  want_small.Add(small);
  tcp::socket s = Connect();
  // Five requests sent at once on one connection: a body of known length
  // that streams, a chunked one that streams (it passes the held size), a
  // small chunked one and a small known one that are held, and one without
  // a body.
  std::thread sender([&] {
    Send(s, "PUT /known HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(known.size()) + "\r\n\r\n" + known +
                "POST /chunked HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(chunked) +
                "POST /small-chunked HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(small) +
                "POST /small HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n\r\n" + small +
                "GET /last HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  });
  std::string got = ReadAll(s);
  sender.join();
  EXPECT_NE(got.find("/known=" + want_known.Text() + "HTTP/1.1"), std::string::npos) << got;
  EXPECT_NE(got.find("/chunked=" + want_chunked.Text() + "HTTP/1.1"), std::string::npos) << got;
  EXPECT_NE(got.find("/small-chunked=" + want_small.Text() + " held"), std::string::npos) << got;
  EXPECT_NE(got.find("/small=" + want_small.Text() + " held"), std::string::npos) << got;
  EXPECT_NE(got.find("/last=0:1469598103934665603 held"), std::string::npos) << got;
}

TEST_F(HttpServerTest, ABodyCutShortNeverReachesAHandlerAndTheServerGoesOn) {
  ServerOptions opt;
  opt.body_in_memory = 1 << 10;
  std::atomic<int> handled{0};
  std::promise<Status> ended;
  Start([&](Request& req, Response& res) {
    ++handled;
    if (req.path() == "/stream") {
      req.ReceiveBody(std::make_shared<DigestSink>("/stream", [&](const Status& s) { ended.set_value(s); }));
      return;
    }
    res.Send(200, "whole:" + std::string(req.held()));
  }, opt);
  {
    tcp::socket s = Connect();
    Send(s, "PUT /x HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nonly this");
    s.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(ReadAll(s), "");
  }
  {
    tcp::socket s = Connect();
    Send(s, "PUT /stream HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'a'));
    s.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(ReadAll(s), "");
    auto f = ended.get_future();
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(f.get().text, "http: partial message");
  }
  {
    // Bad chunk framing: 400, and the handler never sees it.
    tcp::socket s = Connect();
    Send(s, "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
    EXPECT_EQ(ReadAll(s).rfind("HTTP/1.1 400", 0), 0u);
  }
  EXPECT_EQ(handled.load(), 1);
  tcp::socket t = Connect();
  Send(t, "PUT /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 4\r\n\r\nfine");
  EXPECT_NE(ReadAll(t).find("whole:fine"), std::string::npos);
}

TEST_F(HttpServerTest, ALargeBodyStreamsInBoundedMemory) {
  // 256 MiB through a sink that drops it: the server holds only its
  // buffers, whatever the body's size.
  auto hwm = [] {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1L;
  };
  ServerOptions opt;
  opt.body_in_memory = 1 << 20;
  Start([](Request& req, Response&) { req.ReceiveBody(std::make_shared<DigestSink>("/big")); }, opt);
  const uint64_t kSize = 256ull << 20;
  const std::string piece = PatternBytes(1 << 20, 10);
  const long before = hwm();
  tcp::socket s = Connect();
  std::thread sender([&] {
    Send(s, "PUT /big HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: " + std::to_string(kSize) +
                "\r\n\r\n");
    for (uint64_t sent = 0; sent < kSize; sent += piece.size()) Send(s, piece);
  });
  std::string got = ReadAll(s);
  sender.join();
  EXPECT_NE(got.find("/big=" + std::to_string(kSize) + ":"), std::string::npos) << got.substr(0, 300);
  EXPECT_LT(hwm() - before, 32L << 10) << "KiB of peak growth";
}

TEST_F(HttpServerTest, ASpooledBodyIsReadFromItsFileAfterItArrived) {
  ServerOptions opt;
  opt.body_in_memory = 1 << 10;
  Start([](Request& req, Response&) {
    req.SpoolBody([](Request& q, Response& r) {
      BodyDigest d;
      char buf[7000];
      for (size_t n; (n = q.Read(buf, sizeof buf)) > 0;) d.Add(std::string_view(buf, n));
      r.Send(200, (q.body_held() ? "held " : "spooled ") + d.Text());
    });
  }, opt);
  for (size_t size : {size_t{10}, size_t{200000}}) {
    SCOPED_TRACE(size);
    const std::string body = PatternBytes(size, 4);
    BodyDigest want;
    want.Add(body);
    tcp::socket s = Connect();
    Send(s, "PUT /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body);
    EXPECT_NE(ReadAll(s).find((size < 1024 ? "held " : "spooled ") + want.Text()), std::string::npos);
  }
}

TEST_F(HttpServerTest, HeadersBeyondTheLimitAnswer431AndMalformedOnes400) {
  ServerOptions opt;
  opt.header_limit = 8 << 10;
  Start([](Request&, Response& res) { res.Send(200, "ok"); }, opt);
  tcp::socket s = Connect();
  Send(s, "GET / HTTP/1.1\r\nHost: h\r\nCookie: " + std::string(9000, 'a') + "\r\n\r\n");
  EXPECT_EQ(ReadAll(s).rfind("HTTP/1.1 431", 0), 0u);
  // A browser-sized header of 6 KiB passes.
  tcp::socket t = Connect();
  Send(t, "GET / HTTP/1.1\r\nHost: h\r\nCookie: " + std::string(6000, 'a') + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(ReadAll(t).rfind("HTTP/1.1 200", 0), 0u);
  for (const char* bad : {"GET /a b HTTP/1.1\r\nHost: h\r\n\r\n", "GET / HTTP/1.1\r\nHost: h\r\n folded\r\n\r\n",
                          "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
                          "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"}) {
    SCOPED_TRACE(bad);
    tcp::socket b = Connect();
    Send(b, bad);
    EXPECT_EQ(ReadAll(b).rfind("HTTP/1.1 400", 0), 0u);
  }
}

TEST_F(HttpServerTest, AHandlerThatThrowsAnswers500AndARefusalItsStatus) {
  ServerOptions opt;
  opt.on_handler_exception = [](std::string_view) {};
  Start([](Request& req, Response& res) {
    if (req.path() == "/boom") throw std::runtime_error("boom");
    if (req.path() == "/form") return res.Send(200, req.PostForm("a"));
    res.Send(200, "fine");
  }, opt);
  std::string got = Get("/boom");
  EXPECT_EQ(got.rfind("HTTP/1.1 500", 0), 0u) << got;
  EXPECT_NE(got.find("Content-Length: 0"), std::string::npos) << got;
  EXPECT_NE(Get("/ok").find("fine"), std::string::npos);
  tcp::socket s = Connect();
  std::string form;
  for (int i = 0; i < 20000; ++i) form += "a&";
  Send(s, "POST /form HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Type: application/x-www-form-urlencoded\r\n"
          "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form);
  got = ReadAll(s);
  EXPECT_EQ(got.rfind("HTTP/1.1 413", 0), 0u) << got.substr(0, 200);
}

// A handler that waits on an outside peer runs deferred on a pool of its
// own: with the one handler thread free the server goes on answering, and
// what the deferred handler throws is answered as from any handler.
TEST_F(HttpServerTest, ADeferredHandlerHoldsNoHandlerThread) {
  nv::base::ThreadPool handlers(1), outbound(2);
  Gate gate;
  Router router;
  router.Get("/wait", OnPool(outbound, [&gate](Request&, Response& res) {
    gate.Wait();
    res.Send(200, "waited");
  }));
  router.Get("/refuse", OnPool(outbound, [](Request&, Response&) { throw StatusError{403, "no"}; }));
  router.Get("/boom", OnPool(outbound, [](Request&, Response&) { throw std::runtime_error("boom"); }));
  router.Get("/plain", [](Request&, Response& res) { res.Send(200, "plain"); });
  ServerOptions opt;
  opt.pool = &handlers;
  opt.on_handler_exception = [](std::string_view) {};
  Start([&router](Request& req, Response& res) { router.Dispatch(req, res); }, opt);
  std::vector<tcp::socket> waiting;
  for (int i = 0; i < 2; ++i) {
    waiting.push_back(Connect());
    Send(waiting.back(), "GET /wait HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  }
  ASSERT_TRUE(WaitUntil([&] { return gate.waiting() == 2; }));
  EXPECT_NE(Get("/plain").find("plain"), std::string::npos);
  gate.Open();
  for (auto& s : waiting) EXPECT_NE(ReadAll(s).find("waited"), std::string::npos);
  std::string got = Get("/refuse");
  EXPECT_EQ(got.rfind("HTTP/1.1 403", 0), 0u) << got;
  EXPECT_NE(got.find("no"), std::string::npos) << got;
  got = Get("/boom");
  EXPECT_EQ(got.rfind("HTTP/1.1 500", 0), 0u) << got;
}

// A route marked quick runs on the connection's own thread: it answers while
// every handler thread is taken, with the bytes it answers from the pool; a
// quick tail marks only that form of a page route.
TEST_F(HttpServerTest, QuickRoutesAnswerWhileEveryHandlerThreadIsBusy) {
  nv::base::ThreadPool handlers(1);
  Gate gate;
  Router router;
  router.Get("/wait", [&gate](Request&, Response& res) {
    gate.Wait();
    res.Send(200, "waited");
  });
  auto json = [](Request& req, Response& res) {
    res.Send(200, "{\"path\":\"" + std::string(req.path()) + "\"}", "application/json");
  };
  router.Get("/json", json);
  router.Get("/page/*t", json);
  router.SetQuick("GET", "/json");
  router.SetQuick("GET", "/page/*t", "/api");
  ServerOptions opt;
  opt.pool = &handlers;
  opt.quick = [&router](const Request& req) { return router.IsQuick(req.method(), req.path()); };
  Start([&router](Request& req, Response& res) { router.Dispatch(req, res); }, opt);
  const std::string onPool = Get("/json");  // the pool is free: answered either way
  tcp::socket held = Connect();
  Send(held, "GET /wait HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(WaitUntil([&] { return gate.waiting() == 1; }));
  EXPECT_EQ(Get("/json"), onPool);
  std::string api = Get("/page/api");
  EXPECT_EQ(api.rfind("HTTP/1.1 200", 0), 0u) << api;
  EXPECT_NE(api.find("{\"path\":\"/page/api\"}"), std::string::npos) << api;
  // The page form waits for the pool.
  tcp::socket page = Connect();
  Send(page, "GET /page/x/api HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_NE(Get("/json").find("/json"), std::string::npos);  // answered meanwhile
  gate.Open();
  EXPECT_NE(ReadAll(held).find("waited"), std::string::npos);
  EXPECT_NE(ReadAll(page).find("{\"path\":\"/page/x/api\"}"), std::string::npos);
}

TEST_F(HttpServerTest, IdleAndSilentConnectionsAreClosed) {
  ServerOptions opt;
  opt.idle_timeout = nvtest::Scaled(200ms);
  Start([](Request&, Response& res) { res.Send(200, "ok"); }, opt);
  tcp::socket s = Connect();
  EXPECT_EQ(ReadAll(s), "");  // sends nothing: closed after the idle time
  tcp::socket t = Connect();
  Send(t, "GET / HTTP/1.1\r\n");  // never finishes its head
  EXPECT_EQ(ReadAll(t), "");
}

// The stalled clients of the table hold sockets, never the one handler
// thread: a normal client is answered while they are held, and each of them
// is dropped by the rate rule.
TEST_F(HttpServerTest, SlowClientsCostASocketNotAThreadAndAreDropped) {
  char tmpl[] = "/tmp/nv-http-test-XXXXXX";
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  const std::string big = PatternBytes(64 << 20, 5);
  ASSERT_EQ(::write(fd, big.data(), big.size()), static_cast<ssize_t>(big.size()));
  ::close(fd);
  const std::string file = tmpl;

  nv::base::ThreadPool one(1);
  ServerOptions opt;
  opt.pool = &one;
  opt.min_rate = 1 << 20;
  opt.rate_grace = nvtest::Scaled(2s);
  opt.body_in_memory = 1 << 20;
  Start([&file](Request& req, Response& res) {
    if (req.path() == "/big") {
      ServeFile(req, res, file);
      return;
    }
    if (req.path() == "/upload") return req.ReceiveBody(std::make_shared<DigestSink>("/upload"));
    res.Send(200, "pong " + req.PostForm("a"));
  }, opt);

  struct Case {
    const char* name;
    std::string start;  // sent at once
    std::string drip;   // then one byte of it at a time
  };
  const Case cases[] = {
      {"head", "GET / HTTP/1.1\r\nHost: h\r\n", "X-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {"form", "POST /form HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
               "Content-Length: 1000\r\n\r\n",
       std::string(1000, 'a')},
      {"upload", "PUT /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 100000000\r\n\r\n", std::string(1000, 'u')},
      {"answer", "GET /big HTTP/1.1\r\nHost: h\r\n\r\n", ""},  // never reads its answer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t dropped = server_->dropped_slow();
    tcp::socket slow = Connect("127.0.0.2");
    if (std::string_view(c.name) == "answer") {
      slow.set_option(asio::socket_base::receive_buffer_size(4096));
    }
    Send(slow, c.start);
    std::atomic<bool> stop{false};
    std::thread drip([&] {
      for (size_t i = 0; i < c.drip.size() && !stop; ++i) {
        Send(slow, c.drip.substr(i, 1));
        std::this_thread::sleep_for(20ms);
      }
    });
    // Answered while the slow one is held (it is still open: not dropped yet).
    EXPECT_NE(Get("/ping").find("pong"), std::string::npos);
    EXPECT_EQ(server_->dropped_slow(), dropped);
    EXPECT_TRUE(WaitUntil([&] { return server_->dropped_slow() > dropped; }));
    stop = true;
    drip.join();
  }
  EXPECT_TRUE(WaitUntil([&] { return server_->connections() == 0; }));
  EXPECT_NE(Get("/ping").find("pong"), std::string::npos);
  server_->StopBlocking();  // before its pool goes
  server_.reset();
  ::unlink(tmpl);
}

// An answer held in memory leaves from the handler's thread as far as the
// socket takes it; a client that does not read the rest holds the socket
// only, and gets every byte, the next answer after it, once it reads.
TEST_F(HttpServerTest, AnAnswerLargerThanTheSocketTakesReachesAClientThatReadsLateAndHoldsNoThread) {
  nv::base::ThreadPool one(1);
  ServerOptions opt;
  opt.pool = &one;
  const std::string big = PatternBytes(16 << 20, 13);
  Start([&big](Request& req, Response& res) {
    if (req.path() == "/big") return res.Send(200, big);
    res.Send(200, "pong " + req.path());
  }, opt);
  tcp::socket late = Connect();
  Send(late, "GET /big HTTP/1.1\r\nHost: h\r\n\r\nGET /after HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  // The only handler thread answers others while the large answer waits.
  EXPECT_NE(Get("/ping").find("pong /ping"), std::string::npos);
  EXPECT_NE(Get("/ping2").find("pong /ping2"), std::string::npos);
  std::string got;
  std::vector<char> buf(1 << 20);
  for (boost::system::error_code ec; !ec;) got.append(buf.data(), late.read_some(asio::buffer(buf), ec));
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n";
  ASSERT_EQ(got.compare(0, head.size(), head), 0) << got.substr(0, 200);
  EXPECT_TRUE(got.compare(head.size(), big.size(), big) == 0);
  EXPECT_EQ(got.substr(head.size() + big.size()),
            "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\npong /after");
  server_->StopBlocking();  // before its pool goes
  server_.reset();
}

TEST_F(HttpServerTest, RequestsInProgressAreCappedPerClientAddress) {
  nv::base::ThreadPool pool(4);
  Gate gate;
  ServerOptions opt;
  opt.pool = &pool;
  opt.max_client_requests = 2;
  Start([&gate](Request& req, Response& res) {
    if (req.path() == "/wait") gate.Wait();
    res.Send(200, "done");
  }, opt);
  tcp::socket a = Connect(), b = Connect();
  Send(a, "GET /wait HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  Send(b, "GET /wait HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(WaitUntil([&] { return gate.waiting() == 2; }));
  EXPECT_EQ(Get("/now").rfind("HTTP/1.1 429", 0), 0u);
  EXPECT_NE(Get("/now", "127.0.0.2").find("done"), std::string::npos);  // another client is not held back
  gate.Open();
  EXPECT_NE(ReadAll(a).find("done"), std::string::npos);
  EXPECT_NE(ReadAll(b).find("done"), std::string::npos);
  EXPECT_TRUE(WaitUntil([&] { return Get("/now").find("done") != std::string::npos; }));
  server_->StopBlocking();  // before its pool goes
  server_.reset();
}

// Past the connection cap: connections that only wait give way to a new
// client; with every connection busy only the loopback administrator gets
// in, from the reserve, and past that accepting waits.
TEST_F(HttpServerTest, PastTheConnectionCapWaitingConnectionsGiveWayElseOnlyTheAdministratorGetsIn) {
  nv::base::ThreadPool pool(6);
  Gate gate;
  std::mutex mu;
  std::vector<std::string> notices;
  ServerOptions opt;
  opt.pool = &pool;
  opt.max_connections = 3;
  opt.loopback_reserve = 1;
  StartHolding(gate, opt, mu, notices);
  const std::string hold = "GET /hold HTTP/1.1\r\nHost: h\r\n\r\n";
  {
    SCOPED_TRACE("silent connections give way to a new client");
    std::vector<tcp::socket> idle;
    for (int i = 0; i < 3; ++i) idle.push_back(Connect("127.0.0.2"));
    ASSERT_TRUE(WaitUntil([&] { return server_->connections() == 3; }));
    EXPECT_NE(Get("/", "127.0.0.3").find("in"), std::string::npos);
    EXPECT_EQ(ReadAll(idle[0]), "") << "the longest-waiting one was closed";
  }
  ASSERT_TRUE(WaitUntil([&] { return server_->connections() == 0; }));
  std::vector<tcp::socket> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(Connect("127.0.0.2"));
    Send(held.back(), hold);
  }
  ASSERT_TRUE(WaitUntil([&] { return gate.waiting() == 3; }));
  {
    SCOPED_TRACE("another client past the cap is closed at once");
    tcp::socket other = Connect("127.0.0.3");
    Send(other, "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(ReadAll(other), "");
  }
  EXPECT_NE(Get("/").find("in"), std::string::npos) << "the administrator is served from the reserve";
  ASSERT_TRUE(WaitUntil([&] { return server_->connections() == 3; }));
  tcp::socket admin = Connect();
  Send(admin, hold);
  ASSERT_TRUE(WaitUntil([&] { return gate.waiting() == 4; }));
  // Every place is busy. An outsider and the administrator come: the first
  // connection the accept loop still takes is refused, and then it waits,
  // the others left in the listen queue. Whether the loop looked for room
  // before or after the administrator's request arrived decides which of
  // the two it is, so neither is read before the gate opens.
  tcp::socket probe = Connect("127.0.0.3");
  Send(probe, "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  tcp::socket late = Connect();
  Send(late, "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  // Accepting waits and says so: the last word on the limit is the wait.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    for (auto n = notices.rbegin(); n != notices.rend(); ++n) {
      if (n->find("below the connection limit again") != std::string::npos) return false;
      if (n->find("4 connections open") != std::string::npos) return true;
    }
    return false;
  }));
  EXPECT_EQ(server_->connections(), 4u) << "nothing past the reserve got in";
  EXPECT_EQ(gate.waiting(), 4);
  gate.Open();  // the held requests end: their connections wait, and give way
  EXPECT_NE(ReadAll(late).find("in"), std::string::npos);
  const std::string outsider = ReadAll(probe);
  EXPECT_TRUE(outsider.empty() || outsider.find("in") != std::string::npos)
      << "refused at once, or served once there was room: " << outsider;
  server_->StopBlocking();  // before the notices it writes to go
  server_.reset();
}

TEST_F(HttpServerTest, AtItsAddressBoundAClientsWaitingConnectionGivesWayElseItsNewOneIsClosed) {
  nv::base::ThreadPool pool(4);
  Gate gate;
  std::mutex mu;
  std::vector<std::string> notices;
  ServerOptions opt;
  opt.pool = &pool;
  opt.max_client_connections = 2;
  StartHolding(gate, opt, mu, notices);
  // The busy case comes last: its gate opens only at the end.
  for (bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "busy" : "waiting");
    std::vector<tcp::socket> held;
    for (int i = 0; i < 2; ++i) {
      held.push_back(Connect("127.0.0.2"));
      if (busy) Send(held.back(), "GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
    }
    ASSERT_TRUE(WaitUntil([&] { return busy ? gate.waiting() == 2 : server_->connections() == 2; }));
    const std::string third = Get("/", "127.0.0.2");
    EXPECT_NE(Get("/", "127.0.0.3").find("in"), std::string::npos);
    EXPECT_NE(Get("/").find("in"), std::string::npos);
    if (busy) {
      EXPECT_EQ(third, "") << "a third connection of the same client is closed at once";
      std::lock_guard lock(mu);
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_NE(notices[0].find("client 127.0.0.2 has 2 connections open"), std::string::npos) << notices[0];
    } else {
      EXPECT_NE(third.find("in"), std::string::npos);
      EXPECT_EQ(ReadAll(held[0]), "") << "its longest-waiting connection was closed";
      std::lock_guard lock(mu);
      EXPECT_TRUE(notices.empty());
    }
    if (busy) gate.Open();
    held.clear();
    ASSERT_TRUE(WaitUntil([&] { return server_->connections() == 0; }));
  }
  EXPECT_NE(Get("/", "127.0.0.2").find("in"), std::string::npos);
  server_->StopBlocking();  // before the notices it writes to go
  server_.reset();
}

// Silent and trickling clients are dropped by the head deadline, whatever
// their rate; a kept connection may wait for its next request longer.
TEST_F(HttpServerTest, ARequestHeadMustBeCompleteWithinItsDeadline) {
  ServerOptions opt;
  opt.head_timeout = nvtest::Scaled(300ms);
  opt.idle_timeout = std::chrono::hours(1);
  opt.min_rate = 0;
  Start([](Request&, Response& res) { res.Send(200, "in"); }, opt);
  {
    SCOPED_TRACE("silent");
    tcp::socket s = Connect();
    EXPECT_EQ(ReadAll(s), "");
  }
  {
    SCOPED_TRACE("trickling");
    tcp::socket s = Connect();
    Send(s, "GET / HTTP/1.1\r\n");
    std::atomic<bool> stop{false};
    std::thread drip([&] {
      while (!stop) {
        boost::system::error_code ec;
        asio::write(s, asio::buffer(std::string_view("X-A: b\r\n")), ec);
        if (ec) return;
        std::this_thread::sleep_for(20ms);
      }
    });
    EXPECT_EQ(ReadAll(s), "");
    stop = true;
    drip.join();
  }
  {
    SCOPED_TRACE("kept alive between requests");
    tcp::socket s = Connect();
    Send(s, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_NE(ReadUntil(s, "in").find("200"), std::string::npos);
    std::this_thread::sleep_for(opt.head_timeout * 3);
    Send(s, "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_NE(ReadAll(s).find("in"), std::string::npos);
  }
}

// Held bodies are counted against the process's budget while their request
// runs, and given back after it.
TEST_F(HttpServerTest, HeldBodiesAreCountedWhileTheirRequestRuns) {
  nv::base::ThreadPool pool(2);
  Gate gate;
  ServerOptions opt;
  opt.pool = &pool;
  Start([&gate](Request& req, Response& res) {
    gate.Wait();
    res.Send(200, std::to_string(req.held().size()));
  }, opt);
  const uint64_t before = HeldBodyBytes();
  tcp::socket s = Connect();
  Send(s, "POST / HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 1048576\r\n\r\n" +
              std::string(1 << 20, 'b'));
  ASSERT_TRUE(WaitUntil([&] { return gate.waiting() == 1; }));
  EXPECT_GE(HeldBodyBytes(), before + (1u << 20));
  gate.Open();
  EXPECT_NE(ReadAll(s).find("1048576"), std::string::npos);
  EXPECT_TRUE(WaitUntil([&] { return HeldBodyBytes() == before; }));
  server_->StopBlocking();  // before its pool goes
  server_.reset();
}

// Who sends a body decides before it is read: a refused sender's body is
// never held (the handler answers at once), a stranger has a smaller share
// of the budget than a known sender.
TEST_F(HttpServerTest, BodiesAreReadAsTheirSenderIsAllowed) {
  ServerOptions opt;
  opt.sender = [](Request& req) {
    const std::string_view who = req.Header("X-Who");
    return who == "refused" ? Sender::kRefused : who == "stranger" ? Sender::kStranger : Sender::kKnown;
  };
  Start([](Request& req, Response& res) { res.Send(200, "held=" + std::to_string(req.held().size())); }, opt);
  const size_t over_share = BuildDefaults().body_budget / 8 + (1 << 20);
  struct Case {
    const char* who;
    size_t bytes;
    std::string want;
  };
  const Case cases[] = {
      {"refused", 1 << 20, "held=0"},
      {"stranger", 1 << 20, "held=1048576"},
      {"stranger", over_share, "503"},
      {"known", over_share, "held=" + std::to_string(over_share)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.who) + " " + std::to_string(c.bytes));
    // Made before connecting: the head then follows the connect at once,
    // well within the server's head deadline however busy the machine is.
    const std::string request = "POST / HTTP/1.1\r\nHost: h\r\nConnection: close\r\nX-Who: " + std::string(c.who) +
                                "\r\nContent-Length: " + std::to_string(c.bytes) + "\r\n\r\n" +
                                std::string(c.bytes, 'b');
    tcp::socket s = Connect();
    std::thread send([&s, &request] { Send(s, request); });
    const std::string got = ReadAll(s);
    send.join();  // the write ends with the body or with the server's close
    s.close();
    EXPECT_NE(got.find(c.want), std::string::npos) << got.size() << " bytes: " << got.substr(0, 200);
  }
  EXPECT_TRUE(WaitUntil([&] { return HeldBodyBytes() == 0; }));
}

// A refusal that comes while the client is still sending its body reaches
// the client: the server ends its side and reads what still comes until the
// client closes. Closed at once with bytes unread, the connection would be
// reset, the client's writes would fail and the answer could be lost with it.
TEST_F(HttpServerTest, AfterARefusalTheRestOfTheBodyIsReadUntilTheClientCloses) {
  ServerOptions opt;
  opt.sender = [](Request&) { return Sender::kStranger; };
  Start([](Request&, Response& res) { res.Send(200, "read"); }, opt);
  // Past the stranger's share by more than both ends' socket buffers hold.
  const size_t bytes = BuildDefaults().body_budget / 8 + (16 << 20);
  tcp::socket s = Connect();
  boost::system::error_code ec;
  const std::string request = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(bytes) + "\r\n\r\n";
  asio::write(s, asio::buffer(request), ec);
  const size_t sent = asio::write(s, asio::buffer(std::string(bytes, 'b')), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(sent, bytes);
  const std::string got = ReadAll(s);
  EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 503") << got.substr(0, 200);
  s.close();
  EXPECT_TRUE(WaitUntil([&] { return server_->connections() == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return HeldBodyBytes() == 0; }));
}

TEST_F(HttpServerTest, BusyPortFailsAtStartWithTheSystemText) {
  Start([](Request&, Response&) {});
  Server second(IoContext(), [](Request&, Response&) {});
  ServerOptions opt;
  opt.address = "127.0.0.1";
  opt.port = server_->port();
  Status st = second.Start(opt);
  EXPECT_EQ(st.code, 1);
  EXPECT_NE(st.text.find("bind: Address already in use"), std::string::npos) << st.text;
}

TEST_F(HttpServerTest, SharedBytesWithTheirMemoryFdAnswerTheSameBytesWholeAndInRanges) {
  // Large enough that whole answers and large ranges go from the memfd.
  std::string content;
  for (int i = 0; i < 300000; ++i) content += static_cast<char>('a' + (i * 7 + i / 26) % 26);
  auto shared = std::make_shared<const std::string>(content);
  int mfd = ::memfd_create("http-test", MFD_CLOEXEC);
  ASSERT_GE(mfd, 0);
  ASSERT_EQ(::write(mfd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  Start([&shared, mfd](Request& req, Response& res) { ServeShared(req, res, "x.txt", 1700000000, shared, {}, mfd); });
  struct Case {
    std::string range;
    size_t start, length;
  };
  const std::vector<Case> cases = {
      {"", 0, 300000}, {"bytes=70000-299999", 70000, 230000}, {"bytes=5-9", 5, 5}, {"bytes=-100000", 200000, 100000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    tcp::socket s = Connect();
    Send(s, "GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n" +
                (c.range.empty() ? std::string() : "Range: " + c.range + "\r\n") + "\r\n");
    std::string got = ReadAll(s);
    size_t end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << got.substr(0, 300);
    EXPECT_EQ(got.substr(9, 3), c.range.empty() ? "200" : "206");
    EXPECT_NE(got.find("Content-Length: " + std::to_string(c.length) + "\r\n"), std::string::npos) << got.substr(0, end);
    EXPECT_TRUE(got.compare(end + 4, std::string::npos, content, c.start, c.length) == 0);
  }
  // Two ranges, each behind its part head.
  tcp::socket s = Connect();
  Send(s, "GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\nRange: bytes=0-1,100000-199999\r\n\r\n");
  std::string got = ReadAll(s);
  EXPECT_NE(got.find("Content-Range: bytes 0-1/300000\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
                     content.substr(0, 2) + "\r\n--"),
            std::string::npos);
  EXPECT_NE(got.find("Content-Range: bytes 100000-199999/300000\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
                     content.substr(100000, 100000) + "\r\n--"),
            std::string::npos);
  server_->StopBlocking();
  server_.reset();
  ::close(mfd);
}

TEST_F(HttpServerTest, ServesFileRangesAndConditionals) {
  std::string content;
  for (int i = 0; i < 1000; ++i) content += static_cast<char>('a' + i % 26);
  char tmpl[] = "/tmp/nv-http-test-XXXXXX";
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, content.data(), content.size()), 1000);
  ::close(fd);
  const std::string file = tmpl;
  Start([&content, &file](Request& req, Response& res) {
    if (req.path() == "/f") {
      ServeOptions o;
      o.content_type = "text/plain; charset=utf-8";
      o.buffer_size = 7;  // many pieces
      ServeFile(req, res, file, o);
      return;
    }
    ServeBytes(req, res, "x.txt", 1700000000, content);
  });
  struct Case {
    std::string headers;
    std::string want_status;
    std::string want_in;
  };
  std::vector<Case> cases = {
      {"", "200", "Content-Length: 1000"},
      {"Range: bytes=0-3\r\n", "206", "Content-Range: bytes 0-3/1000"},
      {"Range: bytes=-2\r\n", "206", "Content-Range: bytes 998-999/1000"},
      {"Range: bytes=990-\r\n", "206", "Content-Range: bytes 990-999/1000"},
      {"Range: bytes=0-1,10-11\r\n", "206", "multipart/byteranges; boundary="},
      {"Range: bytes=2000-3000\r\n", "416", "Content-Range: bytes */1000"},
      {"If-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT\r\n", "304", "ETag"},
      {"If-Modified-Since: Mon, 13 Nov 2023 22:13:20 GMT\r\n", "200", "Content-Length: 1000"},
      {"If-None-Match: \"6553f100-3e8\"\r\n", "304", "ETag: \"6553f100-3e8\""},
      {"If-Match: \"other\"\r\n", "412", ""},
      {"Range: bytes=0-3\r\nIf-Range: \"stale\"\r\n", "200", "Content-Length: 1000"},
      {"Range: bytes=0-3\r\nIf-Range: \"6553f100-3e8\"\r\n", "206", "Content-Length: 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    tcp::socket s = Connect();
    Send(s, "GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n" + c.headers + "\r\n");
    std::string got = ReadAll(s);
    EXPECT_EQ(got.substr(9, 3), c.want_status) << got.substr(0, 300);
    EXPECT_NE(got.find(c.want_in), std::string::npos) << got.substr(0, 300);
  }
  // The same answers from a file, read in pieces by the connection.
  for (const char* path : {"/x", "/f"}) {
    SCOPED_TRACE(path);
    tcp::socket s = Connect();
    Send(s, std::string("GET ") + path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\nRange: bytes=1-2,5-6\r\n\r\n");
    std::string got = ReadAll(s);
    EXPECT_NE(got.find("Content-Range: bytes 1-2/1000\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nbc"),
              std::string::npos)
        << got;
    EXPECT_NE(got.find("Content-Range: bytes 5-6/1000\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nfg"),
              std::string::npos);
    std::string whole = Get(path);
    EXPECT_EQ(whole.substr(whole.find("\r\n\r\n") + 4), content);
    tcp::socket h = Connect();
    Send(h, std::string("HEAD ") + path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    got = ReadAll(h);
    EXPECT_NE(got.find("Content-Length: 1000"), std::string::npos);
    EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), "");
  }
  ::unlink(tmpl);
}

// Reads one answer of a kept-alive connection: its head and exactly the
// Content-Length bytes of body it announces (fewer when the server closes).
std::pair<std::string, std::string> ReadAnswer(tcp::socket& s, std::string& rest) {
  char buf[1 << 16];
  size_t end;
  while ((end = rest.find("\r\n\r\n")) == std::string::npos) {
    boost::system::error_code ec;
    size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) return {rest, {}};
    rest.append(buf, n);
  }
  std::string head = rest.substr(0, end + 4);
  rest.erase(0, end + 4);
  size_t at = head.find("Content-Length: ");
  size_t length = at == std::string::npos ? 0 : std::stoull(head.substr(at + 16));
  while (rest.size() < length) {
    boost::system::error_code ec;
    size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    rest.append(buf, n);
  }
  std::string body = rest.substr(0, std::min(length, rest.size()));
  rest.erase(0, body.size());
  return {head, body};
}

// A temporary file that holds `content`, written `piece` bytes at a time
// (0: at once); its path ("" when it cannot be made).
std::string TempFileWith(const std::string& content, size_t piece = 0) {
  char tmpl[] = "/tmp/nv-http-test-XXXXXX";
  int fd = ::mkstemp(tmpl);
  if (fd < 0) return {};
  if (piece == 0) piece = content.size();
  bool whole = true;
  for (size_t at = 0; whole && at < content.size(); at += piece) {
    const size_t n = std::min(piece, content.size() - at);
    whole = ::write(fd, content.data() + at, n) == static_cast<ssize_t>(n);
  }
  ::close(fd);
  if (!whole) ::unlink(tmpl);
  return whole ? tmpl : "";
}

TEST_F(HttpServerTest, FileAnswersGoWholeAndInRangesOnAKeptConnection) {
  // Large enough that the connection sends it from the file itself
  // (sendfile over plain TCP), answer after answer on one connection.
  const std::string content = PatternBytes(5 << 20, 11);
  const std::string file = TempFileWith(content);
  ASSERT_FALSE(file.empty());
  Start([&file](Request& req, Response& res) {
    ASSERT_TRUE(ServeFile(req, res, file).ok());
    // The file shrinks after its answer was decided: the answer cannot be
    // completed and its connection ends rather than pad or hang.
    if (req.path() == "/shrinks") {
      ASSERT_EQ(::truncate(file.c_str(), 100 << 10), 0);
    }
  });
  tcp::socket s = Connect();
  std::string rest;
  struct Case {
    std::string range;
    std::string want_status;
    std::string want_body;  // "" for the multipart answer
  };
  const std::vector<Case> cases = {
      {"", "200", content},
      {"bytes=1000001-2500000", "206", content.substr(1000001, 1500000)},
      {"bytes=-70000", "206", content.substr(content.size() - 70000)},
      {"bytes=10-20", "206", content.substr(10, 11)},
      {"bytes=0-99999,3000000-3199999", "206", ""},
      {"", "200", content},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    Send(s, "GET /f HTTP/1.1\r\nHost: h\r\n" + (c.range.empty() ? "" : "Range: " + c.range + "\r\n") + "\r\n");
    auto [head, body] = ReadAnswer(s, rest);
    ASSERT_EQ(head.substr(9, 3), c.want_status) << head;
    if (!c.want_body.empty()) {
      EXPECT_EQ(body.size(), c.want_body.size());
      EXPECT_TRUE(body == c.want_body) << "the bytes differ";
      continue;
    }
    EXPECT_NE(body.find("Content-Range: bytes 0-99999/5242880\r\n"), std::string::npos);
    EXPECT_NE(body.find("\r\n\r\n" + content.substr(0, 100000) + "\r\n--"), std::string::npos);
    EXPECT_NE(body.find("\r\n\r\n" + content.substr(3000000, 200000) + "\r\n--"), std::string::npos);
  }
  Send(s, "GET /shrinks HTTP/1.1\r\nHost: h\r\n\r\n");
  auto [head, body] = ReadAnswer(s, rest);
  EXPECT_NE(head.find("Content-Length: 5242880"), std::string::npos) << head;
  EXPECT_LT(body.size(), content.size());
  EXPECT_TRUE(body == content.substr(0, body.size()));
  EXPECT_EQ(ReadAll(s), "") << "the connection goes on after a short answer";
  ::unlink(file.c_str());
}

// Whether each page of [off, off + len) of `fd` is in the page cache, as
// mincore tells through a mapping that is never touched.
std::vector<bool> CachedPages(int fd, size_t off, size_t len) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  void* m = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(off));
  if (m == MAP_FAILED) return {};
  std::vector<unsigned char> v((len + page - 1) / page);
  std::vector<bool> out;
  if (::mincore(m, len, v.data()) == 0)
    for (unsigned char c : v) out.push_back((c & 1) != 0);
  ::munmap(m, len);
  return out;
}

TEST_F(HttpServerTest, AFilePartlyOutOfThePageCacheAnswersEveryByte) {
  // What is cached goes from the connection's thread, what is not from the
  // blocking pool: a file whose cached and evicted stretches alternate,
  // inside and across the stretches the connection asks about at a time,
  // must come whole and in order, from its start and from inside a gap.
  constexpr size_t kMiB = 1 << 20;
  const std::string content = PatternBytes(12 * kMiB, 29);
  // Each request names its file: /tmp/<name> is served.
  Start([](Request& req, Response& res) { ASSERT_TRUE(ServeFile(req, res, "/tmp" + std::string(req.path())).ok()); });
  struct Gap {
    size_t off, len;
  };
  const std::vector<Gap> gaps = {{3 * kMiB, 2 * kMiB}, {7 * kMiB + 4096, 12288}, {9 * kMiB, 3 * kMiB}};
  // A fresh copy for each request, written a page at a time so that the
  // page cache holds it in pages that can be evicted one by one (a large
  // write, or the reading of an answer, takes large folios), then the gaps
  // evicted. "" when the file system keeps its pages (tmpfs).
  auto partly_cached = [&]() -> std::string {
    const std::string file = TempFileWith(content, 4096);
    int fd = file.empty() ? -1 : ::open(file.c_str(), O_RDONLY);
    if (fd < 0) return {};
    bool evicted = ::fdatasync(fd) == 0;
    for (const Gap& g : gaps)
      ::posix_fadvise(fd, static_cast<off_t>(g.off), static_cast<off_t>(g.len), POSIX_FADV_DONTNEED);
    for (const Gap& g : gaps) {
      std::vector<bool> pages = CachedPages(fd, g.off, g.len);
      evicted = evicted && !pages.empty() && std::find(pages.begin(), pages.end(), true) == pages.end();
    }
    ::close(fd);
    if (!evicted) ::unlink(file.c_str());
    return evicted ? file : "";
  };
  struct Case {
    std::string range;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", content},
      {"bytes=4194304-", content.substr(4 * kMiB)},
      {"bytes=7000000-10000000", content.substr(7000000, 3000001)},
  };
  // One kept connection: a byte sent past an answer's end shows in the next.
  tcp::socket s = Connect();
  std::string rest;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    const std::string file = partly_cached();
    if (file.empty()) GTEST_SKIP() << "this file system keeps the file's pages (tmpfs?)";
    Send(s, "GET " + file.substr(4) + " HTTP/1.1\r\nHost: h\r\n" +
                (c.range.empty() ? "" : "Range: " + c.range + "\r\n") + "\r\n");
    auto [head, body] = ReadAnswer(s, rest);
    ::unlink(file.c_str());
    ASSERT_EQ(head.substr(0, 12), c.range.empty() ? "HTTP/1.1 200" : "HTTP/1.1 206") << head.substr(0, 64);
    EXPECT_EQ(body.size(), c.want.size());
    EXPECT_TRUE(body == c.want) << "the bytes differ";
  }
  const std::string file = TempFileWith("0123456789abc");
  ASSERT_FALSE(file.empty());
  Send(s, "GET " + file.substr(4) + " HTTP/1.1\r\nHost: h\r\nRange: bytes=0-9\r\nConnection: close\r\n\r\n");
  auto [head, body] = ReadAnswer(s, rest);
  ::unlink(file.c_str());
  EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 206") << head.substr(0, 64);
  EXPECT_EQ(body, "0123456789");
  EXPECT_EQ(rest.size() + ReadAll(s).size(), 0u) << "bytes follow the last answer";
}

TEST_F(HttpServerTest, ASlowSinkGetsEveryPieceInOrder) {
  // The connection receives the next piece while the sink still takes the
  // last one: what the sink sees is the body, byte for byte.
  ServerOptions opt;
  opt.body_in_memory = 1 << 16;
  std::atomic<int> pieces{0};
  class SlowSink final : public BodySink {
   public:
    explicit SlowSink(std::atomic<int>& pieces) : pieces_(pieces) {}
    bool Piece(std::string_view data) override {
      ++pieces_;
      std::this_thread::sleep_for(2ms);
      d_.Add(data);
      return true;
    }
    void End(const Status& body, Response& res) override { res.Send(200, "got " + d_.Text() + " " + body.text); }

   private:
    std::atomic<int>& pieces_;
    BodyDigest d_;
  };
  Start([&pieces](Request& req, Response&) { req.ReceiveBody(std::make_shared<SlowSink>(pieces)); }, opt);
  const std::string body = PatternBytes(24 << 20, 12);
  BodyDigest want;
  want.Add(body);
  tcp::socket s = Connect();
  std::thread sender([&] {
    Send(s, "PUT /slow HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body);
  });
  std::string got = ReadAll(s);
  sender.join();
  EXPECT_NE(got.find("got " + want.Text()), std::string::npos) << got.substr(0, 300);
  EXPECT_GT(pieces.load(), 1);
}

TEST_F(HttpServerTest, AStreamedBodyReachesItsSinkHoweverItArrivesAndTheSinkMayStopIt) {
  // A sink that digests the body, and stops taking it (or throws) once it
  // has seen `stop_at` bytes; 0: never.
  class StoppingSink final : public BodySink {
   public:
    StoppingSink(uint64_t stop_at, bool throws) : stop_at_(stop_at), throws_(throws) {}
    bool Piece(std::string_view data) override {
      d_.Add(data);
      if (stop_at_ == 0 || d_.bytes < stop_at_) return true;
      if (throws_) throw std::runtime_error("sink broke");
      return false;
    }
    void End(const Status& body, Response& res) override {
      res.Send(200, "got " + d_.Text() + (body.ok() ? "" : " " + body.text));
    }

   private:
    uint64_t stop_at_;
    bool throws_;
    BodyDigest d_;
  };
  ServerOptions opt;
  opt.body_in_memory = 1 << 10;
  Start([](Request& req, Response& res) {
    if (req.method() == "GET") return res.Send(200, "after");
    const uint64_t stop_at = std::strtoull(req.Query("stop").c_str(), nullptr, 10);
    req.ReceiveBody(std::make_shared<StoppingSink>(stop_at, req.Query("throw") == "1"));
  }, opt);

  struct Case {
    const char* name;
    size_t size;              // the body's length
    std::vector<size_t> cuts;  // sent in parts that end at these offsets, a pause after each
    const char* query;
    bool whole;  // the sink takes the whole body: the connection serves the next request
    int status;
    bool next_apart = false;  // the next request comes after a pause, not with the body's end
  };
  const Case cases[] = {
      {"all with the head", 5000, {}, "", true, 200},
      {"with the head and then some", 70000, {3000}, "", true, 200},
      {"in parts with pauses", 3 << 20, {1, 4097, 300000, 2 << 20}, "", true, 200},
      {"then the next request later", 3 << 20, {1 << 20}, "", true, 200, true},
      {"the sink stops taking it", 4 << 20, {1 << 20}, "?stop=100000", false, 200},
      {"the sink throws", 4 << 20, {1 << 20}, "?stop=100000&throw=1", false, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = PatternBytes(c.size, static_cast<uint32_t>(c.size));
    const std::string head = std::string("PUT /up") + c.query + " HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                             std::to_string(c.size) + "\r\n\r\n";
    const std::string next = "GET /next HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    tcp::socket s = Connect();
    std::thread sender([&] {
      size_t from = 0;
      std::string first = head;
      for (size_t cut : c.cuts) {
        Send(s, first + body.substr(from, cut - from));
        first.clear();
        from = cut;
        std::this_thread::sleep_for(20ms);
      }
      if (c.next_apart) {
        Send(s, first + body.substr(from));
        std::this_thread::sleep_for(20ms);
        Send(s, next);
      } else {
        Send(s, first + body.substr(from) + next);
      }
    });
    std::string got = ReadAll(s);
    sender.join();
    EXPECT_EQ(got.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << got.substr(0, 300);
    if (c.whole) {
      BodyDigest want;
      want.Add(body);
      EXPECT_NE(got.find("got " + want.Text() + "HTTP/1.1 200"), std::string::npos) << got.substr(0, 300);
      EXPECT_NE(got.find("after"), std::string::npos) << got.substr(0, 300);
    } else {
      // Stopped partway: answered, then the connection ends, the rest of
      // the body never read as a request.
      EXPECT_EQ(got.find("after"), std::string::npos) << got.substr(0, 300);
      if (c.status == 200) {
        EXPECT_NE(got.find("got "), std::string::npos) << got.substr(0, 300);
      }
    }
  }
  EXPECT_NE(Get("/ping").find("after"), std::string::npos);
}

// A form taken as it arrives: its text fields, then the browser's name and
// the bytes of the file part named `file_field`, which wait in the spool (on
// disk) until the whole body has come.
class FormEcho final : public MultipartSink {
 public:
  FormEcho(std::string boundary, std::string file_field)
      : MultipartSink({.boundary = std::move(boundary), .file_field = std::move(file_field), .max_field_bytes = 1 << 20}) {}

 private:
  void FileBegins(const PartHeader& part) override {
    name_ = part.file_name;
    if (int e = spool().Open(std::filesystem::temp_directory_path().string())) FailStore(Status::Fail(ErrnoText(e)));
  }
  Status StoreFile(std::string_view data) override {
    size_ += data.size();
    const int e = spool().Write(data);
    return e == 0 ? Status{} : Status::Fail(ErrnoText(e));
  }
  void Answer(Response& res) override {
    if (!body_error().ok()) return res.Send(400, body_error().text);
    if (!has_file() || !store_error().ok()) return res.Send(500, "no file: " + store_error().text);
    std::string bytes(size_, '\0');
    if (pread(spool().fd(), bytes.data(), size_, 0) != static_cast<ssize_t>(size_)) return res.Send(500, "read back");
    res.Send(200, fields().Get("path") + "|" + fields().Get("empty") + "|" + name_ + "=" + bytes);
  }
  std::string name_;
  size_t size_ = 0;
};

TEST_F(HttpServerTest, MultipartFormsStreamThroughASinkAndTheSpool) {
  ServerOptions opt;
  opt.body_in_memory = 1 << 10;  // the forms come in pieces
  Start([](Request& req, Response&) {
    req.ReceiveBody(std::make_shared<FormEcho>(MultipartBoundary(req.Header("Content-Type")), req.Query("file")));
  }, opt);
  const std::string big(100000, 'z');
  const std::string body =
      "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\nC:/a b\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"empty\"\r\n\r\n\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"small\"; filename=\"s.txt\"\r\nContent-Type: text/plain\r\n\r\n"
      "line1\r\nline2\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"large\"; filename=\"l.bin\"\r\n\r\n" +
      big + "\r\n--XyZ--\r\n";
  struct Case {
    const char* name;
    std::string target, body, want;
  };
  const Case cases[] = {
      {"a small file part", "/up?file=small", body, "C:/a b||s.txt=line1\r\nline2"},
      {"a large file part", "/up?file=large", body, "C:/a b||l.bin=" + big},
      {"cut before its end", "/up?file=large", body.substr(0, body.size() - 200), "multipart: unexpected end of body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tcp::socket s = Connect();
    Send(s, "POST " + c.target + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n"
            "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " + std::to_string(c.body.size()) +
            "\r\n\r\n" + c.body);
    const std::string got = ReadAll(s);
    const size_t head = got.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos) << got.substr(0, 400);
    EXPECT_EQ(got.substr(head + 4), c.want) << got.substr(0, 400);
  }
}

}  // namespace
}  // namespace nv::base::http
