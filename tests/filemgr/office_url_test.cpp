// The test of a new office address (oper::CheckOfficeUrl): what parses,
// what counts as an answer, and that the caller comes back within its
// limit even when every transfer slot of the outbound client is taken.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/io/runtime.h"
#include "base/outbound/http_client.h"
#include "filemgr/oper/office.h"

namespace {

using namespace std::chrono_literals;
namespace base = nv::base;

// A listener on 127.0.0.1 that takes connections into its backlog and never
// answers; closing it resets them.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 64);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { Close(); }
  void Close() {
    for (int c : held_) close(c);
    held_.clear();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Takes connections (and never answers them) until `n` are in, or 60 s pass.
  bool Accept(int n) {
    std::vector<int> held;
    const auto end = std::chrono::steady_clock::now() + 60s;
    timeval tv{0, 200000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (static_cast<int>(held.size()) < n && std::chrono::steady_clock::now() < end) {
      int c = accept(fd_, nullptr, nullptr);
      if (c >= 0) held.push_back(c);
    }
    held_ = std::move(held);
    return static_cast<int>(held_.size()) == n;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> held_;
};

class OfficeUrlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { base::StartIoThreads(); }
  static void TearDownTestSuite() { base::StopIoThreads(); }
};

TEST_F(OfficeUrlTest, TextsThatDoNotParseAreRefusedWithoutAConnection) {
  struct Case {
    const char* url;
    const char* head;  // the start of the refusal
  };
  for (const Case& c : {Case{"no scheme here", "parse \"no scheme here\": "},
                        Case{"http://[::1/", "parse \"http://[::1/\": "},
                        Case{"http://host:70000/", "parse \"http://host:70000/\": "},
                        Case{"http://a\tb/", "parse \"http://a\tb/\": "},
                        Case{"/office.js", "Get /office.js: "}}) {
    SCOPED_TRACE(c.url);
    base::Status st = oper::CheckOfficeUrl(c.url, 1000ms);
    EXPECT_EQ(st.code, 1);
    EXPECT_EQ(st.text.rfind(c.head, 0), 0u) << st.text;
  }
}

TEST_F(OfficeUrlTest, ComesBackInTimeWhenEveryTransferSlotIsTaken) {
  SilentServer busy, silent;
  // Every control place the process's own calls may take (all but the
  // reserved ones) waits on a server that never answers.
  const int open = base::kControlCalls - base::kReservedPlaces;
  std::vector<std::thread> transfers;
  for (int i = 0; i < open; ++i) {
    transfers.emplace_back([&busy] {
      base::HttpRequest r = base::Get(busy.Url());
      r.timeout = 120s;
      base::Fetch(r);
    });
  }
  // A transfer connects only once it holds its slot.
  ASSERT_TRUE(busy.Accept(open));
  const auto start = std::chrono::steady_clock::now();
  base::Status st = oper::CheckOfficeUrl(silent.Url(), 1000ms);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(st.code, 1);
  // Either its own wait or the wait for a place ends it, whichever comes first.
  EXPECT_TRUE(st.text.find("no answer within 1000 ms") != std::string::npos ||
              st.text.find("no outbound place within the time-out") != std::string::npos)
      << st.text;
  // Its limit and a margin; the transfers ahead of it would hold it two minutes.
  EXPECT_LT(took, 30s);
  busy.Close();  // the transfers end
  for (auto& t : transfers) t.join();
}

}  // namespace
