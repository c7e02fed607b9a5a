// The outbound HTTP client against a small local server of the test's own
// that speaks just enough HTTP/1.1 to answer, echo, stall and break off.
#include "base/outbound/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/io/file_util.h"
#include "base/io/runtime.h"
#include "loopback.h"
#include "time_scale.h"

namespace {

namespace fs = std::filesystem;
using nv::base::HttpRequest;
using nv::base::HttpResponse;

// Two MiB of lower-case letters, the same on each call, so a test can compare against a fresh
// copy. The i * 7 part alone repeats every 26 bytes; i / 1031 shifts the pattern by one letter
// every 1031 bytes (byte 1031 is 'q', not 'p'), so a block that is lost or moved is likely to show
// in a comparison.
std::string BigBody() {
  std::string b(2 << 20, '\0');
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + (i * 7 + i / 1031) % 26);
  return b;
}

// One thread accepts and each connection gets a worker that reads a single request and answers by
// its path. The destructor has to wake threads blocked in accept or recv before it can join them.
class TestServer {
 public:
  TestServer() {
    fd_ = nvtest::ListenLoopback(&port_, 64);
    // Started in the constructor's body, when all members exist: the loop uses mu_, conns_ and
    // workers_, which are declared after accept_.
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  ~TestServer() {
    // Set before the listener is shut down, so a connection accepted during the teardown is closed
    // by AcceptLoop and gets no worker.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // From here on nothing is added to conns_ or workers_, which is why the last loop can join the
    // workers without the lock.
    accept_.join();
    {
      std::lock_guard lock(mu_);
      // Wakes workers still blocked in recv, such as those of /silent; without it their join would
      // wait for the client to hang up.
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  void AcceptLoop() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // Taken after accept returns, so the lock is not held while the loop waits for a client.
      std::lock_guard lock(mu_);
      if (stop_) {
        ::close(c);
        return;
      }
      conns_.push_back(c);
      workers_.emplace_back([this, c] { Serve(c); });
    }
  }

  // Appends what one recv delivers, up to 64 KiB. An orderly close and an error both give false,
  // since either way no more of the request will come.
  static bool ReadMore(int c, std::string& buf) {
    char tmp[65536];
    ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }
  static void SendAll(int c, const std::string& s) {
    for (size_t at = 0; at < s.size();) {
      // MSG_NOSIGNAL turns a client that hung up early, as one over its body limit may, into a
      // failed send; a SIGPIPE would end the whole test process. A short send continues from the
      // new offset.
      ssize_t n = ::send(c, s.data() + at, s.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  }
  // `more` is spliced in between header lines, so it must be empty or whole lines that each end in
  // CRLF.
  static std::string Answer(int status, const std::string& body, const std::string& more = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + more + "Connection: close\r\n\r\n" + body;
  }

  void Serve(int c) {
    std::string buf;
    // The header may arrive in pieces, so the whole buffer is searched again after each read.
    while (buf.find("\r\n\r\n") == std::string::npos) {
      if (!ReadMore(c, buf)) return;
    }
    size_t end = buf.find("\r\n\r\n");
    // The + 2 keeps the CRLF of the last header line and drops the blank line, so a test can look
    // for "Name: value\r\n" wherever the header stands.
    std::string head = buf.substr(0, end + 2);
    // Body bytes that came along with the header; the loop below reads only what is still lacking.
    std::string body = buf.substr(end + 4);
    // Field names are matched without regard to case. Lowering keeps the length, so an offset
    // found here is valid in head too.
    std::string lower = head;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // A client that asks this way may hold its body back until the interim answer arrives.
    if (lower.find("expect: 100-continue") != std::string::npos) SendAll(c, "HTTP/1.1 100 Continue\r\n\r\n");
    size_t length = 0;
    // 15 is the length of "content-length:"; stoul skips the space after it and stops at the CR.
    // Without the header the length stays 0 and no body is awaited.
    if (size_t at = lower.find("content-length:"); at != std::string::npos) length = std::stoul(head.substr(at + 15));
    while (body.size() < length) {
      if (!ReadMore(c, body)) return;
    }
    std::istringstream line(head);
    std::string method, path;
    line >> method >> path;
    if (path == "/echo") {
      // The header ends in CRLF, so the extra newline makes "\r\n\n" the border before the echoed
      // body. The tests match on that border.
      SendAll(c, Answer(200, head + "\n" + body, "X-Echo: yes\r\n"));
    } else if (path == "/big") {
      static const std::string big = BigBody();
      SendAll(c, Answer(200, big));
    } else if (path == "/missing") {
      SendAll(c, Answer(404, "missing"));
    } else if (path == "/redirect") {
      SendAll(c, Answer(302, "", "Location: /echo\r\n"));
    } else if (path == "/broken") {
      // Promises 1000 bytes and sends 10; the shutdown at the end of Serve then cuts the answer
      // short.
      SendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\nonly ten b");
    } else if (path == "/silent") {
      // Never answers: the worker stays here until the client hangs up or the destructor shuts the
      // connection down.
      std::string ignored;
      while (ReadMore(c, ignored)) {
      }
    }
    ::shutdown(c, SHUT_WR);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  // Atomic because the destructor sets it without holding mu_.
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::mutex mu_;
  std::vector<int> conns_;  // guarded by mu_
  std::vector<std::thread> workers_;
};

// Each test gets a fresh server and an empty folder named after the process, so test processes
// running side by side do not share files.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("nv_http_client_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Slurp(const fs::path& p) {
    auto r = nv::base::ReadFile(p.string());
    return r.ok() ? *r : "<missing>";
  }
  // Counts regular files directly in the folder, which reveals a partial download left beside the
  // target.
  size_t FilesIn() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir_)) n += e.is_regular_file();
    return n;
  }
  TestServer server_;
  fs::path dir_;
};

TEST_F(HttpClientTest, GetSendsHeadersAndBasicAuthAndReadsTheAnswer) {
  HttpRequest req = nv::base::Get(server_.Url("/echo"));
  req.headers = {{"X-Test", "one two"}};
  req.username = "u";
  // The colon in the password must survive: "u:p:w" encodes to dTpwOnc=.
  req.password = "p:w";
  HttpResponse res = nv::base::Fetch(req);
  ASSERT_TRUE(res.ok()) << res.error.text;
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(res.body.starts_with("GET /echo HTTP/1.1\r\n")) << res.body;
  EXPECT_NE(res.body.find("X-Test: one two\r\n"), std::string::npos);
  EXPECT_NE(res.body.find("Authorization: Basic dTpwOnc=\r\n"), std::string::npos);
  // The server sends X-Echo, so this lookup also shows that case does not matter; a header that is
  // absent reads as an empty string.
  EXPECT_EQ(res.Header("x-echo"), "yes");
  EXPECT_EQ(res.Header("X-None"), "");
  EXPECT_EQ(res.bytes, static_cast<int64_t>(res.body.size()));
}

TEST_F(HttpClientTest, PostsFormsJsonAndOtherMethodsWithTheirBodies) {
  struct Case {
    std::string name;
    HttpRequest req;
    std::string method, type, body;
  };
  HttpRequest put = nv::base::PostJson(server_.Url("/echo"), "[1]");
  put.method = "PUT";
  HttpRequest empty = nv::base::PostForm(server_.Url("/echo"), {});
  // The form row covers the escaping: space becomes %20, & becomes %26, = becomes %3D and é its
  // two UTF-8 bytes %C3%A9, while ~ . _ - stay as they are.
  const Case cases[] = {
      {"form", nv::base::PostForm(server_.Url("/echo"), {{"name", "a b&c=d"}, {"é", "~x.y_z-"}}), "POST",
       "application/x-www-form-urlencoded", "name=a%20b%26c%3Dd&%C3%A9=~x.y_z-"},
      {"json", nv::base::PostJson(server_.Url("/echo"), R"({"k":"v"})"), "POST", "application/json", R"({"k":"v"})"},
      {"put json", put, "PUT", "application/json", "[1]"},
      {"empty form", empty, "POST", "application/x-www-form-urlencoded", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse res = nv::base::Fetch(c.req);
    ASSERT_TRUE(res.ok()) << res.error.text;
    EXPECT_TRUE(res.body.starts_with(c.method + " /echo ")) << res.body;
    EXPECT_NE(res.body.find("Content-Type: " + c.type + "\r\n"), std::string::npos) << res.body;
    // The empty form is held to this too: it must announce a length of 0.
    EXPECT_NE(res.body.find("Content-Length: " + std::to_string(c.body.size()) + "\r\n"), std::string::npos);
    // Matching the border along with the body proves that nothing precedes the body, and for the
    // empty form that nothing follows the header.
    EXPECT_TRUE(res.body.ends_with("\r\n\n" + c.body)) << res.body;
  }
}

TEST_F(HttpClientTest, UploadsAFileAsTheBody) {
  const std::string content = BigBody();
  const fs::path file = dir_ / "upload.bin";
  ASSERT_TRUE(nv::base::WriteFileAtomic(file.string(), content).ok());
  HttpRequest req;
  req.method = "PUT";
  req.url = server_.Url("/echo");
  req.upload_file = file.string();
  req.content_type = "application/octet-stream";
  HttpResponse res = nv::base::Fetch(req);
  ASSERT_TRUE(res.ok()) << res.error.text;
  EXPECT_TRUE(res.body.starts_with("PUT /echo ")) << res.body.substr(0, 200);
  // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of text.
  EXPECT_TRUE(res.body.ends_with("\r\n\n" + content));

  req.upload_file = (dir_ / "absent").string();
  res = nv::base::Fetch(req);
  EXPECT_FALSE(res.ok());
  EXPECT_TRUE(res.error.text.starts_with("open ")) << res.error.text;

  // The same file as the part of a form, beside a text field; a part whose
  // file is missing or not a regular file fails the request before it goes.
  HttpRequest form;
  form.method = "POST";
  form.url = server_.Url("/echo");
  form.mime = {{"path", "/x", "", ""}, {"upload", "", file.string(), "part.bin"}};
  res = nv::base::Fetch(form);
  ASSERT_TRUE(res.ok()) << res.error.text;
  // The blank line comes straight after the name, so a text part carries no content type, and "--"
  // starts the next boundary.
  EXPECT_NE(res.body.find("Content-Disposition: form-data; name=\"path\"\r\n\r\n/x\r\n--"), std::string::npos);
  EXPECT_NE(res.body.find("Content-Disposition: form-data; name=\"upload\"; filename=\"part.bin\"\r\n"
                          "Content-Type: application/octet-stream\r\n\r\n" +
                          content + "\r\n--"),
            std::string::npos);
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The FIFO has to come last: the check after the loop reads the error left by the final round.
  for (const fs::path& bad : {dir_ / "absent", fifo}) {
    SCOPED_TRACE(bad);
    form.mime[1].file = bad.string();
    res = nv::base::Fetch(form);
    EXPECT_FALSE(res.ok());
    EXPECT_TRUE(res.error.text.starts_with("open " + bad.string() + ": ")) << res.error.text;
  }
  EXPECT_TRUE(res.error.text.ends_with("not a regular file")) << res.error.text;
}

TEST_F(HttpClientTest, DownloadsReplaceTheFileOnlyWhenTheTransferCompletes) {
  const fs::path file = dir_ / "archive.bin";
  ASSERT_TRUE(nv::base::WriteFileAtomic(file.string(), "old").ok());
  HttpRequest req = nv::base::Get(server_.Url("/big"));
  req.download_file = file.string();
  HttpResponse res = nv::base::Fetch(req);
  ASSERT_TRUE(res.ok()) << res.error.text;
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(res.body.empty());
  // The bytes are counted although they went to the file and res.body stayed empty.
  EXPECT_EQ(res.bytes, int64_t{2} << 20);
  EXPECT_TRUE(Slurp(file) == BigBody());

  struct Case {
    std::string path;
    int64_t max_body;
  };
  // Broken off, over the limit, no server: the earlier file stays, no partial file is left.
  for (const Case& c : {Case{"/broken", int64_t{64} << 20}, Case{"/big", 1000}}) {
    SCOPED_TRACE(c.path);
    req.url = server_.Url(c.path);
    req.max_body = c.max_body;
    res = nv::base::Fetch(req);
    EXPECT_FALSE(res.ok());
    EXPECT_TRUE(Slurp(file) == BigBody());
    // Just archive.bin; a temporary file left behind would make it 2.
    EXPECT_EQ(FilesIn(), 1u);
  }
  // res still holds the last round, /big with a limit of 1000.
  EXPECT_TRUE(res.too_large);
  EXPECT_EQ(res.error.text, "answer larger than 1000 bytes");

  // Any completed answer replaces it, whatever its status.
  req.url = server_.Url("/missing");
  // The request is reused and still carries the limit of 1000 from the loop.
  req.max_body = 1 << 20;
  res = nv::base::Fetch(req);
  ASSERT_TRUE(res.ok()) << res.error.text;
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(Slurp(file), "missing");
  EXPECT_EQ(FilesIn(), 1u);
}

TEST_F(HttpClientTest, FailuresTimeOutsLimitsAndRedirects) {
  HttpRequest req = nv::base::Get(server_.Url("/silent"));
  req.timeout = nvtest::Scaled(std::chrono::milliseconds(300));
  HttpResponse res = nv::base::Fetch(req);
  EXPECT_FALSE(res.ok());
  // No status line ever arrived, so the status keeps 0.
  EXPECT_EQ(res.status, 0);
  EXPECT_NE(res.error.text.find("timed out"), std::string::npos) << res.error.text;

  req = nv::base::Get(server_.Url("/big"));
  req.max_body = 4096;
  res = nv::base::Fetch(req);
  EXPECT_TRUE(res.too_large);
  EXPECT_FALSE(res.ok());
  // Only an upper bound: how much was kept before the limit struck is left open.
  EXPECT_LE(res.body.size(), 4096u);

  // Nothing listens there any more.
  res = nv::base::Fetch(nv::base::Get("http://127.0.0.1:" + std::to_string(nvtest::ClosedLoopbackPort()) + "/"));
  EXPECT_FALSE(res.ok());
  EXPECT_EQ(res.status, 0);

  // Only http and https are spoken.
  res = nv::base::Fetch(nv::base::Get("file:///etc/hostname"));
  EXPECT_FALSE(res.ok());

  req = nv::base::Get(server_.Url("/redirect"));
  res = nv::base::Fetch(req);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.Header("Location"), "/echo");
  req.follow_redirects = true;
  res = nv::base::Fetch(req);
  ASSERT_TRUE(res.ok()) << res.error.text;
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("X-Echo"), "yes");  // the headers of the last answer only
  EXPECT_EQ(res.Header("Location"), "");
}

TEST_F(HttpClientTest, FetchAsyncRunsOnAnOutboundExecutorAndResumesOnTheCallersExecutor) {
  // Outlives the pool thread's last copy of its executor.
  static auto* context = new asio::io_context();
  asio::io_context& ioc = *context;
  // Carries the answer and whether the coroutine was on its strand after the co_await.
  std::promise<std::pair<HttpResponse, bool>> done;
  auto strand = asio::make_strand(ioc);
  // The url is taken by value, so it lives in the coroutine's frame; the promise is a reference
  // and must outlive the run, which the test's scope ensures.
  auto task = [](std::string url, std::promise<std::pair<HttpResponse, bool>>& out,
                 asio::strand<asio::io_context::executor_type> s) -> nv::base::awaitable<void> {
    HttpRequest req = nv::base::Get(std::move(url));
    HttpResponse res = co_await nv::base::FetchAsync(std::move(req));
    out.set_value({std::move(res), s.running_in_this_thread()});
  };
  asio::co_spawn(strand, task(server_.Url("/echo"), done, strand), asio::detached);
  ioc.restart();  // a context that ran out of work stays stopped: a repeated test would never resume
  ioc.run();
  auto [res, on_strand] = done.get_future().get();
  ASSERT_TRUE(res.ok()) << res.error.text;
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(on_strand);
}

// Control calls and bulk transfers each have a budget of their own: a full
// budget of stalled transfers leaves the control calls free and the other way
// round, and the blocking pool serves the disk beside both.
TEST_F(HttpClientTest, StalledCallsOfOneClassLeaveTheOtherClassAndTheBlockingPoolFree) {
  struct Case {
    const char* name;
    bool stalled_bulk;
    int stalled;
  };
  for (const Case& c : {Case{"bulk stalled", true, nv::base::kBulkTransfers},
                        Case{"control stalled", false, nv::base::kControlCalls}}) {
    SCOPED_TRACE(c.name);
    // A server of its own, so that destroying it ends the stalled calls without touching server_,
    // which answers the quick one.
    auto silent = std::make_unique<TestServer>();
    std::vector<std::future<HttpResponse>> slow;
    for (int i = 0; i < c.stalled; ++i) {
      HttpRequest req = nv::base::Get(silent->Url("/silent"));
      req.bulk = c.stalled_bulk;
      if (c.stalled_bulk) {
        // A stalled upload as a sync step makes it.
        req.method = "PUT";
        req.upload_file = (dir_ / "up.bin").string();
        nv::base::WriteFileAtomic(req.upload_file, std::string(1000, 'u'));
      }
      // Far longer than the test needs, so no stalled call times out and gives its place back
      // early.
      req.timeout = std::chrono::minutes(10);
      // Fetch blocks, so each stalled call needs a thread of its own.
      slow.push_back(std::async(std::launch::async, [req] { return nv::base::Fetch(req); }));
    }
    // Polls without waiting; a single finished call makes it false.
    auto pending = [&slow] {
      for (auto& f : slow) {
        if (f.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return false;
      }
      return true;
    };
    HttpRequest quick = nv::base::Get(server_.Url("/echo"));
    quick.bulk = !c.stalled_bulk;
    HttpResponse res = nv::base::Fetch(quick);
    EXPECT_TRUE(res.ok()) << res.error.text;
    EXPECT_EQ(res.status, 200);
    auto job = [] { return 7; };
    std::future<int> disk = asio::post(nv::base::BlockingPool(), std::packaged_task<int()>(job));
    EXPECT_EQ(disk.get(), 7);
    // Had a stalled call ended by now, its budget would not have been full and the success above
    // would prove little.
    EXPECT_TRUE(pending()) << "the stalled calls were still waiting when the others had finished";
    silent.reset();  // the stalled peer goes away: every call ends
    for (auto& f : slow) EXPECT_FALSE(f.get().ok());
  }
}

}  // namespace
