// The HTTP layer over real sockets: a server on 127.0.0.1:0 and a raw client,
// so that framing (100-continue, chunked, keep-alive, HEAD) is seen as sent.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "base/http/file_serve.h"
#include "base/http/multipart.h"
#include "base/http/router.h"
#include "base/http/server.h"
#include "base/runtime.h"

namespace nv::base::http {
namespace {

// The network threads are joined before static destruction.
class IoThreadsEnv : public ::testing::Environment {
 public:
  // Runs once after all tests, whereas the fixture starts the threads before each one.
  void TearDown() override { StopIoThreads(); }
};
// The call has to be made before the tests run, hence the initializer of a global. GoogleTest
// takes ownership of the object and deletes it, so nothing here may.
const auto* const kIoThreadsEnv = ::testing::AddGlobalTestEnvironment(new IoThreadsEnv);

// Gives each test its own Server on the shared network threads and blocking client sockets to talk
// to it. A test calls Start first, since Connect asks the server for its port, then sends raw text
// and checks the raw text that returns.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override { StartIoThreads(); }
  void TearDown() override {
    // A test that failed before Start has no server to stop.
    if (server_) server_->StopBlocking();
  }
  // Address and port in opt are overwritten, so tests set just the limits they are about. Port 0
  // lets the system pick a free one, which keeps parallel runs apart.
  void Start(Handler h, ServerOptions opt = {}) {
    server_ = std::make_unique<Server>(IoContext(), std::move(h));
    opt.address = "127.0.0.1";
    opt.port = 0;
    // ASSERT leaves only this function: on a failed start the test body still goes on.
    ASSERT_TRUE(server_->Start(opt).ok());
  }
  tcp::socket Connect() {
    tcp::socket s(client_ioc_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
    return s;
  }
  // asio::write returns after all the bytes are handed to the system and throws on an error.
  static void Send(tcp::socket& s, std::string_view data) { asio::write(s, asio::buffer(data)); }
  // Reads until `until` appears (or EOF) and answers everything read so far.
  static std::string ReadUntil(tcp::socket& s, std::string_view until) {
    std::string got;
    char buf[4096];
    // The whole text is searched again after each read, so a mark split between two reads is
    // found. More than the mark may have been read, and on an early close the result lacks it,
    // which is why callers check the content.
    while (got.find(until) == std::string::npos) {
      boost::system::error_code ec;
      size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec) break;
      got.append(buf, n);
    }
    return got;
  }
  // Waits for bytes that the answers do not contain, so it returns only once the connection is
  // closed. The request must ask for the close or the server must decide on it, otherwise this
  // blocks.
  static std::string ReadAll(tcp::socket& s) { return ReadUntil(s, std::string_view("\x01\x02never", 7)); }

  // Never run, as the client uses blocking calls alone. The sockets refer to it and must be gone
  // before the fixture is.
  asio::io_context client_ioc_;
  std::unique_ptr<Server> server_;
};

TEST_F(HttpServerTest, AnyMethodNameAndKeepAlive) {
  Start([](Request& req, Response& res) {
    res.Send(200, std::string(req.method()) + " " + req.path() + " q=" + req.Query("q"), "text/plain");
  });
  tcp::socket s = Connect();
  // Both requests go out in one write, so the second is already waiting while the first is
  // answered. Neither method has special handling in the test's handler, and the path and the
  // query arrive decoded.
  Send(s, "PROPFIND /a%20b/c?q=x+y HTTP/1.1\r\nHost: h\r\n\r\nMKCOL /d HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string got = ReadUntil(s, "MKCOL /d q=");
  EXPECT_NE(got.find("PROPFIND /a b/c q=x y"), std::string::npos) << got;
  EXPECT_NE(got.find("MKCOL /d q="), std::string::npos) << got;
}

TEST_F(HttpServerTest, ExpectContinueOnlyWhenTheHandlerReads) {
  Start([](Request& req, Response& res) {
    if (req.path() == "/refuse") {
      res.Send(403, "no");
      return;
    }
    // Reading is what brings out the 100 Continue; the /refuse branch above answers without
    // touching the body.
    auto body = req.ReadAll(1 << 20);
    res.Send(200, "got:" + *body);
  });
  {
    tcp::socket s = Connect();
    Send(s, "PUT /take HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    // The client holds its five bytes back until the interim answer is here, as a real one would;
    // a server that waited for the body first would leave both sides stuck.
    std::string first = ReadUntil(s, "\r\n\r\n");
    EXPECT_EQ(first.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << first;
    Send(s, "hello");
    EXPECT_NE(ReadUntil(s, "got:hello").find("got:hello"), std::string::npos);
  }
  {
    tcp::socket s = Connect();
    Send(s, "PUT /refuse HTTP/1.1\r\nHost: h\r\nContent-Length: 5000000\r\nExpect: 100-continue\r\n\r\n");
    // The announced 5,000,000 bytes are never sent. That this returns shows the server closing the
    // connection instead of waiting for them.
    std::string got = ReadAll(s);
    EXPECT_EQ(got.rfind("HTTP/1.1 403", 0), 0u) << got;
    EXPECT_EQ(got.find("100 Continue"), std::string::npos);
  }
}

TEST_F(HttpServerTest, StreamsChunkedBodiesBothWays) {
  Start([](Request& req, Response& res) {
    char buf[3];
    res.SetHeader("Content-Type", "text/plain");
    // No length is given, so the answer has to be chunked.
    res.BeginStream(std::nullopt);
    // The buffer of 3 is smaller than the first chunk of 4, so chunk borders of the request cannot
    // simply pass through to the handler.
    for (size_t n; (n = req.Read(buf, sizeof buf)) > 0;) res.Write(std::string_view(buf, n));
    res.Finish();
  });
  tcp::socket s = Connect();
  Send(s, "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n3\r\nefg\r\n0\r\n\r\n");
  std::string got = ReadUntil(s, "0\r\n\r\n");
  EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos) << got;
  std::string body = got.substr(got.find("\r\n\r\n") + 4);
  std::string plain;
  // Undoes the chunking whatever sizes the server chose. Sizes are hexadecimal, and each step
  // skips the size line, the data and the line break after it: for a chunk of 3 with a one-digit
  // size that is 1 + 2 + 3 + 2 = 8 bytes.
  while (true) {
    size_t eol = body.find("\r\n");
    size_t len = std::stoul(body.substr(0, eol), nullptr, 16);
    if (len == 0) break;
    plain += body.substr(eol + 2, len);
    body = body.substr(eol + 2 + len + 2);
  }
  EXPECT_EQ(plain, "abcdefg");
}

// A checksum of a body as a handler reads it, in pieces of changing size.
struct BodyDigest {
  uint64_t bytes = 0;
  uint64_t hash = 1469598103934665603ull;  // FNV-1a
  // The result depends on the bytes and their order, not on how they were cut into pieces, so a
  // handler's uneven reads can be compared with one Add of the whole.
  void Add(std::string_view s) {
    bytes += s.size();
    for (unsigned char c : s) hash = (hash ^ c) * 1099511628211ull;
  }
  std::string Text() const { return std::to_string(bytes) + ":" + std::to_string(hash); }
};

// Repeatable bytes: the same seed gives the same text. The top byte is taken because the low bits
// of such a generator repeat after short periods.
std::string PatternBytes(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    out[i] = static_cast<char>(seed >> 24);
  }
  return out;
}

TEST_F(HttpServerTest, BodiesArriveExactlyAndPipelinedRequestsStayApart) {
  Start([](Request& req, Response& res) {
    static constexpr size_t kSizes[] = {1, 4093, 256 << 10, 17, 65536, 1 << 20};
    std::vector<char> buf(1 << 20);
    BodyDigest d;
    for (size_t i = 0;; ++i) {
      // Read may give less than asked for; 0 alone means the end, or a failure that body_status
      // then tells.
      size_t n = req.Read(buf.data(), kSizes[i % std::size(kSizes)]);
      if (n == 0) break;
      d.Add(std::string_view(buf.data(), n));
    }
    res.Send(200, req.path() + "=" + d.Text() + (req.body_status().ok() ? "" : " " + req.body_status().text));
  });
  const std::string known = PatternBytes(3 << 20, 7);
  const std::string chunked = PatternBytes(700001, 8);
  std::string framed;
  // Chunk sizes grow as 1, 4, 13, 40, 121 and wrap around below 100004. The offset has to advance
  // by the old step before the new one is worked out.
  for (size_t off = 0, step = 1; off < chunked.size(); off += step, step = step * 3 % 100003 + 1) {
    size_t len = std::min(step, chunked.size() - off);
    char head[32];
    std::snprintf(head, sizeof head, "%zx\r\n", len);
    framed += head + chunked.substr(off, len) + "\r\n";
  }
  framed += "0\r\n\r\n";
  BodyDigest want_known, want_chunked;
  want_known.Add(known);
  want_chunked.Add(chunked);
  tcp::socket s = Connect();
  // Three requests sent at once on one connection: a body of known length,
  // a chunked one in pieces of every size, and a request without a body.
  std::thread sender([&s, &known, &framed] {
    // Sent from a second thread so that the main one can read at the same time; these megabytes
    // are more than socket buffers can be counted on to hold. The last request alone asks for the
    // close that ends ReadAll.
    Send(s, "PUT /known HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(known.size()) + "\r\n\r\n" + known +
                "POST /chunked HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + framed +
                "GET /last HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  });
  std::string got = ReadAll(s);
  sender.join();
  // The next answer has to begin directly after the digest, which shows that no error text was
  // added and that the body ended where its length says.
  EXPECT_NE(got.find("/known=" + want_known.Text() + "HTTP/1.1"), std::string::npos) << got;
  EXPECT_NE(got.find("/chunked=" + want_chunked.Text() + "HTTP/1.1"), std::string::npos) << got;
  // No body leaves the digest at its starting value, with 0 bytes.
  EXPECT_NE(got.find("/last=0:1469598103934665603"), std::string::npos) << got;
}

TEST_F(HttpServerTest, ABodyAlreadyReceivedComesInOneRead) {
  // The handler reads only once the whole body has been sent, so the body
  // waits in the socket; a large buffer must then take it in one call, not
  // in a trip to the network thread per few hundred bytes.
  std::promise<void> sent;
  // A shared future can be copied along with the handler; a plain one would make the lambda
  // move-only.
  std::shared_future<void> sent_f = sent.get_future().share();
  Start([sent_f](Request& req, Response& res) {
    sent_f.wait();
    std::vector<char> buf(1 << 20);
    // The closing read that gives 0 is not counted, so reads=1 means that one call took
    // everything.
    size_t reads = 0, total = 0;
    while (size_t n = req.Read(buf.data(), buf.size())) {
      ++reads;
      total += n;
    }
    res.Send(200, "reads=" + std::to_string(reads) + " bytes=" + std::to_string(total));
  });
  // 48 KiB, or 49152 bytes, has to fit into the socket buffers: the handler reads nothing until
  // Send has returned, so a body too large for them would block the test for good.
  const std::string body = PatternBytes(48 << 10, 9);
  tcp::socket s = Connect();
  Send(s, "PUT /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n\r\n" + body);
  sent.set_value();
  std::string got = ReadAll(s);
  EXPECT_NE(got.find("reads=1 bytes=49152"), std::string::npos) << got;
}

TEST_F(HttpServerTest, ABodyCutShortFailsTheReadAndTheServerGoesOn) {
  Start([](Request& req, Response& res) {
    auto body = req.ReadAll(1 << 20);
    res.Send(200, body.ok() ? "whole:" + *body : "failed:" + body.status().text);
  });
  {
    tcp::socket s = Connect();
    Send(s, "PUT /x HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nonly this");
    // Closes the sending side alone after 9 of the 100 bytes, so the server sees the end of input
    // while the client can still read its answer.
    s.shutdown(tcp::socket::shutdown_send);
    EXPECT_NE(ReadAll(s).find("failed:partial message"), std::string::npos);
  }
  // A fresh connection, since the first one's framing was lost with its body.
  tcp::socket t = Connect();
  Send(t, "PUT /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 4\r\n\r\nfine");
  EXPECT_NE(ReadAll(t).find("whole:fine"), std::string::npos);
}

TEST_F(HttpServerTest, ALargeBodyStreamsInBoundedMemory) {
  // 256 MiB through a handler that reads and drops it: the server holds only
  // its buffers, whatever the body's size.
  auto hwm = [] {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1L;
  };
  Start([](Request& req, Response& res) {
    std::vector<char> buf(256 << 10);
    uint64_t total = 0;
    while (size_t n = req.Read(buf.data(), buf.size())) total += n;
    res.Send(200, "bytes=" + std::to_string(total));
  });
  const uint64_t kSize = 256ull << 20;
  const std::string piece = PatternBytes(1 << 20, 10);
  // Taken once the 1 MiB piece exists, so the client's own data is not counted as growth.
  const long before = hwm();
  tcp::socket s = Connect();
  std::thread sender([&] {
    Send(s, "PUT /big HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: " + std::to_string(kSize) +
                "\r\n\r\n");
    // 256 sends of the same piece make up the body, so the client does not need its full size in
    // memory either.
    for (uint64_t sent = 0; sent < kSize; sent += piece.size()) Send(s, piece);
  });
  std::string got = ReadAll(s);
  sender.join();
  EXPECT_NE(got.find("bytes=" + std::to_string(kSize)), std::string::npos) << got.substr(0, 300);
  // The limit is 32 MiB, an eighth of the body, so a server that gathered the body before handing
  // it on would exceed it. Client and server share the process, so both are measured.
  EXPECT_LT(hwm() - before, 32L << 10) << "KiB of peak growth";
}

TEST_F(HttpServerTest, HeadersBeyondTheLimitAnswer431) {
  ServerOptions opt;
  opt.header_limit = 8 << 10;
  Start([](Request&, Response& res) { res.Send(200, "ok"); }, opt);
  tcp::socket s = Connect();
  // 9000 bytes of cookie are beyond the limit of 8192 by themselves. The request does not ask for
  // a close, so the server must end the connection after its 431 for ReadAll to return.
  Send(s, "GET / HTTP/1.1\r\nHost: h\r\nCookie: " + std::string(9000, 'a') + "\r\n\r\n");
  EXPECT_EQ(ReadAll(s).rfind("HTTP/1.1 431", 0), 0u);
  // A browser-sized header of 6 KiB passes.
  tcp::socket t = Connect();
  Send(t, "GET / HTTP/1.1\r\nHost: h\r\nCookie: " + std::string(6000, 'a') + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(ReadAll(t).rfind("HTTP/1.1 200", 0), 0u);
}

TEST_F(HttpServerTest, AHandlerThatThrowsAnswers500AndTheServerGoesOn) {
  ServerOptions opt;
  // Takes the exception's text and drops it, as the throw is intended here.
  opt.on_handler_exception = [](std::string_view) {};
  Start([](Request& req, Response& res) {
    if (req.path() == "/boom") throw std::runtime_error("boom");
    res.Send(200, "fine");
  }, opt);
  tcp::socket s = Connect();
  Send(s, "GET /boom HTTP/1.1\r\nHost: h\r\n\r\n");
  // Returns only because the server closes the connection after the 500, which the request did not
  // ask for.
  std::string got = ReadAll(s);
  EXPECT_EQ(got.rfind("HTTP/1.1 500", 0), 0u) << got;
  // The exception's text stays out of the answer.
  EXPECT_NE(got.find("Content-Length: 0"), std::string::npos) << got;
  tcp::socket t = Connect();
  Send(t, "GET /ok HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_NE(ReadAll(t).find("fine"), std::string::npos);
}

TEST_F(HttpServerTest, IdleConnectionsAreClosed) {
  ServerOptions opt;
  opt.idle_timeout = std::chrono::milliseconds(200);
  Start([](Request&, Response& res) { res.Send(200, "ok"); }, opt);
  tcp::socket s = Connect();
  Send(s, "GET / HTTP/1.1\r\n");  // never finishes its header
  auto t0 = std::chrono::steady_clock::now();
  ReadAll(s);
  // Far more than the 200 ms of the timeout, so a slow machine passes, but a connection left open
  // would keep ReadAll waiting.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST_F(HttpServerTest, BusyPortFailsAtStartWithTheSystemText) {
  Start([](Request&, Response&) {});
  Server second(IoContext(), [](Request&, Response&) {});
  ServerOptions opt;
  opt.address = "127.0.0.1";
  // The port the first server was given, which it holds until TearDown, so the second bind is
  // bound to fail.
  opt.port = server_->port();
  Status st = second.Start(opt);
  EXPECT_EQ(st.code, 1);
  EXPECT_NE(st.text.find("bind: Address already in use"), std::string::npos) << st.text;
}

TEST_F(HttpServerTest, ServesFileRangesAndConditionals) {
  std::string content;
  // Byte i is the letter i % 26, so a range can be checked by its text: bytes 1-2 are bc and 5-6
  // are fg.
  for (int i = 0; i < 1000; ++i) content += static_cast<char>('a' + i % 26);
  Start([&content](Request& req, Response& res) { ServeBytes(req, res, "x.txt", 1700000000, content); });
  struct Case {
    std::string headers;
    std::string want_status;
    std::string want_in;
  };
  // The ETag is time and size in hexadecimal: 1700000000 is 6553f100 and 1000 is 3e8. That time is
  // also 22:13:20 on 14 Nov 2023, so a condition with the same second gives 304 and one a day
  // older gives the file. A suffix range of 2 means bytes 998-999. If-Range with another tag drops
  // the range and sends everything.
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
    // The status is the three characters after the nine of "HTTP/1.1 ".
    EXPECT_EQ(got.substr(9, 3), c.want_status) << got.substr(0, 300);
    EXPECT_NE(got.find(c.want_in), std::string::npos) << got.substr(0, 300);
  }
  tcp::socket s = Connect();
  Send(s, "GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\nRange: bytes=1-2,5-6\r\n\r\n");
  std::string got = ReadAll(s);
  // Each part of a multi-range answer carries its own Content-Range and type, followed by just its
  // bytes.
  EXPECT_NE(got.find("Content-Range: bytes 1-2/1000\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nbc"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find("Content-Range: bytes 5-6/1000\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nfg"),
            std::string::npos);
  tcp::socket h = Connect();
  Send(h, "HEAD /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  got = ReadAll(h);
  EXPECT_NE(got.find("Content-Length: 1000"), std::string::npos);
  // HEAD gives the length of the full file, but nothing may follow the blank line.
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), "");
}

TEST_F(HttpServerTest, MultipartKeepsFieldsAndSpillsLargeFilesToDisk) {
  std::string big(100000, 'z');
  Start([](Request& req, Response& res) {
    MultipartReader reader(req);
    // 1000 is the limit for file data kept in memory: the 12 bytes of small stay in data, while
    // the 100000 of large go to a file named by temp_path.
    auto form = ParseMultipartForm(reader, 1000);
    if (!form.ok()) {
      res.Send(400, form.status().text);
      return;
    }
    const FormFile* small = form->File("small");
    const FormFile* large = form->File("large");
    res.Send(200, form->values.Get("path") + "|" + form->values.Get("empty") + "|" + small->header.file_name + "=" +
                      small->data + "|" + std::to_string(large->size) + (large->temp_path.empty() ? "mem" : "disk"));
  });
  std::string body =
      "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\nC:/a b\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"empty\"\r\n\r\n\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"small\"; filename=\"s.txt\"\r\nContent-Type: text/plain\r\n\r\n"
      "line1\r\nline2\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"large\"; filename=\"l.bin\"\r\n\r\n" +
      big + "\r\n--XyZ--\r\n";
  tcp::socket s = Connect();
  Send(s, "POST /up HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  std::string got = ReadAll(s);
  // The two bars side by side are the empty field, which is kept as present but empty. The line
  // break inside small survives, and the one before the delimiter is not part of the data.
  EXPECT_NE(got.find("C:/a b||s.txt=line1\r\nline2|100000disk"), std::string::npos) << got.substr(0, 400);
  tcp::socket t = Connect();
  // 200 bytes are more than the closing delimiter's 11, so the cut falls inside the large file.
  // Content-Length below is that of the cut body, so the HTTP message is complete and the error
  // comes from the multipart reader.
  std::string cut = body.substr(0, body.size() - 200);
  Send(t, "POST /up HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
          "Content-Length: " + std::to_string(cut.size()) + "\r\n\r\n" + cut);
  got = ReadAll(t);
  EXPECT_NE(got.find("multipart: unexpected end of body"), std::string::npos) << got.substr(0, 400);
}

}  // namespace
}  // namespace nv::base::http
