// Hostile loads against the real binary, each while a logged-in user's and
// the administrator's console answers and an upload by the user goes
// through, and each followed by the descriptors coming back to where they
// started: silent connections to the tunnel control port, idle connections
// through a mapping port, keep-alive connections from a few addresses
// holding the console, trickling bodies from strangers, and office saves of
// one account from a document address that never answers. The service
// runs with its descriptor limit lowered (kLimit, soft and hard, set in the
// service's process only) and the loads are scaled to it, so that they pass
// the limit without thousands of connections.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <future>
#include <thread>
#include <vector>

#include "tunnel/msg/msg.h"
#include "tunnel/server/server.h"
#include "raw_conn.h"
#include "silent_peer.h"
#include "write_docserver.h"
#include "write_harness.h"

namespace {

using writetest::Account;
using writetest::json;
using writetest::Service;
using writetest::Sh;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::WaitUntil;

// The service's descriptor limit in these tests. Its budget (the service's
// own shares of it): 64 spare, 102 for the console, 858 for the others.
constexpr size_t kLimit = 1024;
constexpr size_t kSpare = 64;
constexpr size_t kOrdinary = kLimit - kSpare - 102;
constexpr const char* kToken = "admtok12";

using rawconn::AddIPv6;
using rawconn::Connect;
using rawconn::Connect6;
using rawconn::SendAll;

// Whether the service has closed (or reset) the connection.
bool ClosedByPeer(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  char c;
  return poll(&p, 1, 0) > 0 &&
         ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) || recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0);
}

// How many of `fds` the service has closed.
size_t ClosedByPeerCount(const std::vector<int>& fds) {
  size_t closed = 0;
  for (int fd : fds) closed += ClosedByPeer(fd);
  return closed;
}

// One line from `fd` (blocking, with a receive time-out set), "" at the end.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (recv(fd, &c, 1, 0) == 1) {
    line += c;
    if (c == '\n') break;
  }
  return line;
}

// The errCode of a JSON answer; -1 for anything else.
int ErrCode(const writetest::Reply& r) {
  const json j = r.Json();
  return j.is_object() && j.contains("errCode") && j["errCode"].is_number() ? j["errCode"].get<int>() : -1;
}

size_t OpenDescriptors(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

std::string Login(int64_t type, int64_t port) {
  msg::ChannelResquest r;
  r.Type = type;
  r.MappingName = "adm";
  r.Timestamp = std::time(nullptr);
  r.PrivConnectToken = msg::LoginDigest(r.MappingName, kToken, r.Timestamp);
  r.FlagEncryption = false;
  r.ProxyType = type == msg::kTypeControlLogin ? "tcp" : "";
  r.MappingPort = port;
  return msg::Encode(r) + "\n";
}

// Connections held open by a thread of their own from `addresses` in turn,
// `count` in all: each one the service closes is opened again (the hostile
// client comes back), until Stop.
class Flood {
 public:
  // `first`: what each connection sends at once.
  Flood(int port, std::vector<std::string> addresses, size_t count, std::string first = {})
      : port_(port), addresses_(std::move(addresses)), count_(count), first_(std::move(first)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Flood() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : fds_)
      if (fd >= 0) close(fd);
    fds_.clear();
  }
  // Connections opened so far, and those the service ended or refused.
  size_t opened() const { return opened_.load(); }
  size_t ended() const { return ended_.load(); }

 private:
  void Run() {
    fds_.assign(count_, -1);
    while (!stop_) {
      for (size_t i = 0; i < count_ && !stop_; ++i) {
        if (fds_[i] >= 0 && !ClosedByPeer(fds_[i])) continue;
        if (fds_[i] >= 0) {
          close(fds_[i]);
          ++ended_;
        }
        fds_[i] = Connect(port_, addresses_[i % addresses_.size()]);
        if (fds_[i] < 0) {
          ++ended_;
          continue;
        }
        ++opened_;
        if (!first_.empty()) SendAll(fds_[i], first_);
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  const int port_;
  const std::vector<std::string> addresses_;
  const size_t count_;
  const std::string first_;
  std::vector<int> fds_;  // the thread's
  std::atomic<bool> stop_{false};
  std::atomic<size_t> opened_{0}, ended_{0};
  std::thread thread_;
};

std::vector<std::string> Addresses(int first, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("127.0.0." + std::to_string(first + i));
  return out;
}

class AdmissionE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // This process holds the hostile connections, more than the service's
    // whole limit.
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < 3 * kLimit) GTEST_SKIP() << "this process may open only " << rl.rlim_cur << " descriptors";
  }

  // Starts the service with an ordinary account "alice", an administrator
  // "boss" and `adjust`, under kLimit descriptors; logs both in.
  template <class F>
  void StartService(F&& adjust) {
    svc_.set_descriptor_limit(kLimit);
    svc_.Start([&](json& cfg) {
      cfg["log"]["level"] = "warn";
      json boss = Account("boss", "bosspw", svc_.Win("root"));
      boss["IsAdmin"] = true;
      json alice = Account("alice", "alicepw", svc_.Win("root"));
      alice["webdavSwitch"] = true;
      alice["webdavDir"] = svc_.Native("root");
      cfg["user"] = json::array({alice, boss});
      adjust(cfg);
    });
    ASSERT_TRUE(svc_.Running()) << svc_.Output();
    ASSERT_TRUE(svc_.Login("alice", "alicepw")) << svc_.Output();
    ASSERT_TRUE(svc_.Login("boss", "bosspw")) << svc_.Output();
    fs::create_directories(svc_.Native("root"));
    writetest::WriteText(svc_.Native("upload.bin"), std::string(2 << 20, 'u'));
    ServiceAnswers("before the load");
    start_fds_ = OpenDescriptors(svc_.pid());
  }

  // The logged-in user's and the administrator's console answer, and an
  // upload by the user arrives whole.
  void ServiceAnswers(const std::string& when) {
    SCOPED_TRACE(when);
    const std::string t = " --max-time 60 ";
    writetest::Reply page = svc_.As("alice", t + Sh(svc_.Url("/")));
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("</html>"), std::string::npos) << page.body.substr(0, 300);
    EXPECT_NE(page.body.find("alice"), std::string::npos) << "the user's own page, not the login form";
    writetest::Reply me = svc_.As("alice", t + Sh(svc_.Url("/get-currentuser/api")));
    EXPECT_NE(me.body.find("alice"), std::string::npos) << me.status << " " << me.body;
    writetest::Reply users = svc_.As("boss", t + Sh(svc_.Url("/get-user")));
    EXPECT_EQ(ErrCode(users), 0) << users.status << " " << users.body;
    const std::string name = "up" + std::to_string(++uploads_) + ".bin";
    fs::remove(svc_.Native("root/" + name));
    writetest::Reply up = svc_.As("alice", t + "-F " + Sh("path=" + svc_.Win("root")) + " -F " +
                                               Sh("file=@" + svc_.Native("upload.bin") + ";filename=" + name) + " " +
                                               Sh(svc_.Url("/upload-file")));
    EXPECT_EQ(up.status, 201) << up.body;
    std::error_code ec;
    EXPECT_EQ(fs::file_size(svc_.Native("root/" + name), ec), 2u << 20) << ec.message();
  }

  // A WebDAV PUT by the user (on the WebDAV port `dav`) arrives.
  void DavPutAnswers(int dav, const std::string& when) {
    SCOPED_TRACE(when);
    writetest::Reply put = svc_.Curl("--max-time 60 -u alice:alicepw -T " + Sh(svc_.Native("upload.bin")) + " " +
                                         Sh("http://127.0.0.1:" + std::to_string(dav) + "/dav-put.bin"),
                                     "127.0.0.2");
    EXPECT_TRUE(put.status == 201 || put.status == 204) << put.status << " " << put.body;
  }

  // After the load: the descriptors come back near their start.
  void DescriptorsReturn() {
    size_t now = 0;
    EXPECT_TRUE(WaitUntil(
        [&] {
          now = OpenDescriptors(svc_.pid());
          return now <= start_fds_ + 16;
        },
        120s))
        << now << " descriptors open, " << start_fds_ << " at the start";
    EXPECT_EQ(svc_.Output().find("Too many open files"), std::string::npos) << "the table never ran full";
    EXPECT_TRUE(svc_.Running());
  }

  Service svc_;
  size_t start_fds_ = 0;
  int uploads_ = 0;
};

// Silent connections to the control port, more than the whole limit, from
// ten addresses, opened again as they are closed; and from one more address
// unparsable first lines, which the log reports once.
TEST_F(AdmissionE2E, SilentConnectionsToTheControlPort) {
  const int ctl = writetest::FreePort();
  ASSERT_NO_FATAL_FAILURE(StartService(
      [&](json& cfg) { cfg["nvs"] = {{"port", ctl}, {"token", kToken}, {"switch", true}, {"ip", "127.0.0.1"}}; }));
  ASSERT_TRUE(WaitUntil([&] { return writetest::CanConnect(ctl); }, 60s)) << svc_.Output();
  {
    Flood flood(ctl, Addresses(10, 10), kLimit + kLimit / 16);
    ASSERT_TRUE(WaitUntil([&] { return flood.opened() >= kLimit && flood.ended() > 0; }, 120s))
        << flood.opened() << " opened, " << flood.ended() << " ended";
    // The budget, not the table, bounds them: the spare part stays free
    // (but for a connection on its way to being refused).
    EXPECT_LE(OpenDescriptors(svc_.pid()), kLimit - kSpare / 2);
    ServiceAnswers("during the flood");

    // 200 unparsable first lines from one address.
    for (int i = 0; i < 200; ++i) {
      int fd = Connect(ctl, "127.0.0.30");
      if (fd < 0) continue;
      SendAll(fd, std::string(8000, 'x') + "\n");
      close(fd);
    }
  }
  ServiceAnswers("after the flood");
  DescriptorsReturn();
  const std::string out = svc_.Output();
  EXPECT_LE(e2e::CountOf(out, "Parse msg from nvc error"), 2) << "one line per address and minute";
  EXPECT_EQ(out.find(std::string(300, 'x')), std::string::npos) << "a long line quoted whole";
}

// A mapping whose client opens a work connection for every user; users
// from ten addresses open more connections than the limit and leave them
// idle, each one a pipe that never gives way. The port holds at most its
// share of the descriptors (half of the ordinary part, two for each pipe),
// so that WebDAV, another ordinary listener, still answers.
TEST_F(AdmissionE2E, IdleConnectionsThroughAMappingPort) {
  const int ctl = writetest::FreePort(), mport = writetest::FreePort(), dav = writetest::FreePort();
  ASSERT_NO_FATAL_FAILURE(StartService([&](json& cfg) {
    cfg["nvs"] = {{"port", ctl}, {"token", kToken}, {"switch", true}, {"ip", "127.0.0.1"}};
    cfg["dav"] = {{"port", dav}, {"flag", true}, {"protocol", "http"}};
  }));
  ASSERT_TRUE(WaitUntil([&] { return writetest::CanConnect(ctl) && writetest::CanConnect(dav); }, 60s))
      << svc_.Output();
  int control = Connect(ctl, "127.0.0.5");
  ASSERT_GE(control, 0);
  timeval tv{1, 0};
  setsockopt(control, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_TRUE(SendAll(control, Login(msg::kTypeControlLogin, mport)));
  std::string answer;
  ASSERT_TRUE(WaitUntil([&] { return !(answer = ReadLine(control)).empty(); }, 30s));
  msg::ChannelResponse a;
  ASSERT_TRUE(msg::Decode(answer, a).ok()) << answer;
  ASSERT_EQ(a.Code, 0) << answer;

  // The tunnel client: a work connection (from 127.0.0.5) for every request.
  std::atomic<bool> stop{false};
  std::atomic<size_t> work_opened{0};
  std::vector<int> work;
  std::thread client([&] {
    std::string pending;
    auto last_beat = std::chrono::steady_clock::now();
    while (!stop) {
      if (std::chrono::steady_clock::now() - last_beat > 10s) {
        msg::ChannelResquest beat;
        beat.Type = msg::kTypeHeartbeat;
        SendAll(control, msg::Encode(beat) + "\n");
        last_beat = std::chrono::steady_clock::now();
      }
      const std::string line = ReadLine(control);
      msg::ChannelResponse r;
      if (line.empty() || !msg::Decode(line, r).ok() || r.Type != msg::kTypeNewWorkConn) continue;
      int w = Connect(ctl, "127.0.0.5");
      if (w < 0) continue;
      SendAll(w, Login(msg::kTypeWorkLogin, mport));
      work.push_back(w);
      ++work_opened;
    }
  });
  {
    Flood users(mport, Addresses(10, 10), kLimit + kLimit / 16);
    ASSERT_TRUE(WaitUntil([&] { return users.opened() >= kLimit && users.ended() > 0; }, 120s))
        << users.opened() << " opened, " << users.ended() << " ended";
    // Pairs are made as fast as the client answers, up to the port's share
    // (a user and its work connection each); beside them wait the pool's
    // work connections that users who gave way left.
    constexpr size_t kPortPipes = kOrdinary / 2 / 2;
    EXPECT_TRUE(WaitUntil([&] { return work_opened.load() >= kPortPipes * 9 / 10; }, 120s))
        << work_opened.load() << " users were paired";
    const size_t held = OpenDescriptors(svc_.pid());
    EXPECT_LE(held, start_fds_ + 2 * kPortPipes + server::kWorkPoolSize + 16)
        << "the port's pipes hold at most its share";
    ServiceAnswers("during the flood");
    DavPutAnswers(dav, "during the flood");
  }
  stop = true;
  client.join();
  for (int w : work) close(w);
  ServiceAnswers("after the flood");
  DescriptorsReturn();
  close(control);
}

// Keep-alive connections from nine addresses, each after one answered
// request, more than the console's share of the limit: the longest-idle
// ones give way, and a new address is served.
TEST_F(AdmissionE2E, KeepAliveConnectionsFromNineAddresses) {
  ASSERT_NO_FATAL_FAILURE(StartService([](json&) {}));
  const int port = svc_.port();
  const std::string get = "GET /about HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<int> held;
  const size_t per_address = (kLimit + kLimit / 16) / 9;
  for (const std::string& from : Addresses(10, 9)) {
    for (size_t i = 0; i < per_address; ++i) {
      int fd = Connect(port, from);
      if (fd < 0) continue;
      timeval tv{30, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SendAll(fd, get);
      char buf[4096];
      recv(fd, buf, sizeof buf, 0);  // the answer (or the close of one that gave way)
      held.push_back(fd);
    }
  }
  size_t closed = 0;
  EXPECT_TRUE(WaitUntil(
      [&] {
        closed = ClosedByPeerCount(held);
        return closed > 0;
      },
      60s))
      << "idle keep-alive connections gave way";
  EXPECT_LE(OpenDescriptors(svc_.pid()), kLimit - kSpare / 2);
  ServiceAnswers("while they are kept");
  for (int fd : held) close(fd);
  DescriptorsReturn();
}

// Connections from 127.0.0.1 that some local process opens and leaves
// silent or idle, more than the address's bound, leave the loopback
// administrator served: they only wait, so they give way to his new ones.
TEST_F(AdmissionE2E, LoopbackConnectionsOfAnyLocalProcessLeaveTheAdministratorServed) {
  ASSERT_NO_FATAL_FAILURE(StartService([](json&) {}));
  const int port = svc_.port();
  constexpr size_t kClientBound = 512, kHeld = kClientBound + 64;
  const std::string get = "GET /about HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<int> held;
  for (size_t i = 0; i < kHeld; ++i) {
    int fd = Connect(port, "127.0.0.1");
    ASSERT_GE(fd, 0) << i << ": " << std::strerror(errno);
    if (i % 2 == 0) {  // half of them after one answered request, half silent
      timeval tv{30, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SendAll(fd, get);
      char buf[4096];
      recv(fd, buf, sizeof buf, 0);
    }
    held.push_back(fd);
  }
  EXPECT_TRUE(WaitUntil([&] { return ClosedByPeerCount(held) >= kHeld - kClientBound; }, 60s))
      << "the address holds at most its bound";
  const writetest::Reply users = svc_.Curl("--max-time 60 " + Sh(svc_.Url("/get-user")), "127.0.0.1");
  EXPECT_EQ(ErrCode(users), 0) << "the loopback administrator: " << users.status << " " << users.body;
  ServiceAnswers("while the local process holds its connections");
  for (int fd : held) close(fd);
  DescriptorsReturn();
}

// Started with a soft descriptor limit far below its hard one, the service
// runs with the hard one.
TEST_F(AdmissionE2E, TheSoftDescriptorLimitIsRaisedToTheHardOneAtStart) {
  rlimit mine{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max == RLIM_INFINITY || mine.rlim_max <= 512) GTEST_SKIP() << "hard limit " << mine.rlim_max;
  rlimit low = mine;
  low.rlim_cur = 512;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  svc_.set_descriptor_limit(0);  // the service inherits this process's limits
  svc_.Start([](json& cfg) { cfg["log"]["level"] = "warn"; });
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &mine), 0);
  ASSERT_TRUE(svc_.Running()) << svc_.Output();
  // "Max open files            <soft>               <hard>               files"
  std::ifstream limits("/proc/" + std::to_string(svc_.pid()) + "/limits");
  std::string line, soft, hard;
  while (std::getline(limits, line))
    if (line.rfind("Max open files", 0) == 0) {
      std::istringstream fields(line.substr(std::strlen("Max open files")));
      fields >> soft >> hard;
    }
  EXPECT_EQ(soft, std::to_string(mine.rlim_max));
  EXPECT_EQ(hard, std::to_string(mine.rlim_max));
}

// Keep-alive connections to the console from six addresses of one IPv6
// /64, more than one client's bound in all: the host is one client, so its
// own longest-idle connections give way, and another network is served.
TEST_F(AdmissionE2E, ManyIPv6AddressesOfOneHostAreOneClient) {
  std::vector<std::string> host;
  for (int i = 1; i <= 6; ++i) host.push_back("2001:db8:1:2::" + std::to_string(i));
  const std::string other = "2001:db8:1:3::1";
  std::vector<std::string> all = host;
  all.push_back(other);
  if (!AddIPv6(all)) GTEST_SKIP() << "no IPv6 addresses in this network namespace";
  ASSERT_NO_FATAL_FAILURE(StartService([](json&) {}));
  const int port = svc_.port();
  const std::string get = "GET /about HTTP/1.1\r\nHost: h\r\n\r\n";
  // One client's bound (the build's 512) and a hundred more.
  constexpr size_t kClientBound = 512, kHeld = kClientBound + 100;
  auto kept_alive = [&](int fd) {
    timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (!SendAll(fd, get)) return false;
    char buf[4096];
    return recv(fd, buf, sizeof buf, 0) > 0;
  };
  std::vector<int> held;
  for (size_t i = 0; i < kHeld; ++i) {
    int fd = Connect6(port, host[i % host.size()], host[0]);
    ASSERT_GE(fd, 0) << i << ": " << std::strerror(errno);
    kept_alive(fd);  // answered, or closed at once for room
    held.push_back(fd);
  }
  size_t closed = 0;
  EXPECT_TRUE(WaitUntil(
      [&] {
        closed = ClosedByPeerCount(held);
        return closed >= kHeld - kClientBound;
      },
      60s))
      << closed << " of " << kHeld << " closed: the host's addresses are one client";
  // Another /64 is another client, and is served at once.
  const int neighbour = Connect6(port, other, host[0]);
  ASSERT_GE(neighbour, 0);
  EXPECT_TRUE(kept_alive(neighbour));
  EXPECT_FALSE(ClosedByPeer(neighbour));
  close(neighbour);
  ServiceAnswers("while the host's connections are kept");
  for (int fd : held) close(fd);
  DescriptorsReturn();
}

// The lock-out tables count a client as admission does: wrong tokens to
// the peer file API and wrong share-link passwords from one address of an
// IPv6 /64 hold up its other addresses too (a host with a /64 cannot try from
// 2^64 addresses), while another /64, and another IPv4 address, are not held
// up by them.
TEST_F(AdmissionE2E, LockOutsCountAClientAsAdmissionDoes) {
  const std::string a1 = "2001:db8:7:1::1", a2 = "2001:db8:7:1:ffff::2", b = "2001:db8:7:2::1";
  if (!AddIPv6({a1, a2, b})) GTEST_SKIP() << "no IPv6 addresses in this network namespace";
  ASSERT_NO_FATAL_FAILURE(StartService([](json&) {}));
  ASSERT_EQ(ErrCode(svc_.As("boss", "-d password=peerpass1 " + Sh(svc_.Url("/update-syncToken")))), 0);
  const std::string token = writetest::Md5Hex("peerpass1");
  auto url = [&](const std::string& from, int port, const std::string& path) {
    const std::string host = from.find(':') != std::string::npos ? "[" + a1 + "]" : std::string("127.0.0.1");
    return "http://" + host + ":" + std::to_string(port) + path;
  };
  auto check_token = [&](const std::string& from, const std::string& tok) {
    const json j = svc_.Curl("-X POST -d token=" + tok + " " + Sh(url(from, svc_.port(), "/check-file-token")), from).Json();
    return j.is_object() ? j.value("errMsg", std::string("no message")) : std::string("no answer");
  };
  // The table: where the failures come from, then who asks with the right
  // token, and whether that one is shut out with them.
  struct Case {
    std::string failing;
    std::string asking;
    bool shut_out;
  };
  const std::vector<Case> cases = {
      {a1, a1, true},                  // the address itself
      {a1, a2, true},                  // another address of its /64
      {a1, b, false},                  // the next /64
      {a1, "127.0.0.3", false},        // an IPv4 client
      {"127.0.0.4", "127.0.0.4", true},
      {"127.0.0.4", "127.0.0.5", false},  // IPv4 clients are counted by their whole address
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing + " fails, " + c.asking + " asks");
    for (int i = 0; i < 10; ++i) ASSERT_EQ(check_token(c.failing, "wrong" + std::to_string(i)), "token is error");
    // The shut-out lasts a minute from the last failure; the right token
    // follows at once.
    EXPECT_EQ(check_token(c.asking, token), c.shut_out ? "token is error" : "success");
  }

  // Share-link passwords: after a wrong one, the next try of the same
  // client on the link waits a second. The first try of a neighbour's /64
  // and of an IPv4 client is never held up; another address of the failing
  // /64 is, while the wait lasts (a slow machine may let it pass first).
  fs::create_directories(svc_.Native("root/pub"));
  const std::string pub = svc_.Win("root/pub");
  ASSERT_EQ(ErrCode(svc_.As("alice", "--data-urlencode " + Sh("path=" + pub) + " " + Sh(svc_.Url("/add-shareLink")))), 0);
  std::string id;
  const json links = svc_.As("alice", Sh(svc_.Url("/get-shareLink/api"))).Json();
  for (const json& l : links["data"])
    if (l["Path"] == pub) id = l["NO"];
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(ErrCode(svc_.As("alice", "--data-urlencode id=" + id + " -d name=alice -d validTime=0 -d password=letmein1 -d edit=0 " +
                                         Sh(svc_.Url("/update-shareLink")))),
            0);
  auto share_auth = [&](const std::string& from, const std::string& password) {
    const json j = svc_.Curl("--data-urlencode shareID=" + id + " --data-urlencode password=" + password + " " +
                                 Sh(url(from, svc_.port(), "/auth-shareLink")),
                             from)
                       .Json();
    return j.is_object() ? j.value("errMsg", std::string("no message")) : std::string("no answer");
  };
  ASSERT_EQ(share_auth(a1, "wrong-pw"), "认证失败");
  const auto failed_at = std::chrono::steady_clock::now();
  const std::string neighbour = share_auth(a2, "letmein1");
  if (std::chrono::steady_clock::now() - failed_at < 900ms) {
    EXPECT_EQ(neighbour, "尝试过于频繁，请稍后再试");
  }
  EXPECT_EQ(share_auth(b, "letmein1"), "认证成功");
  EXPECT_EQ(share_auth("127.0.0.3", "letmein1"), "认证成功");
  DescriptorsReturn();
}

// Fourteen clients without a session each send most of a large body at
// once, then trickle: those to a route that needs a login, and those to
// WebDAV without its credentials or with a wrong password, are refused
// before their body is read; those to the login form hold at most the
// strangers' share, the rest are refused, and the tricklers are dropped.
// Meanwhile the user's upload, text save and WebDAV PUT go through.
TEST_F(AdmissionE2E, TricklingBodiesFromStrangers) {
  const int dav = writetest::FreePort();
  ASSERT_NO_FATAL_FAILURE(
      StartService([&](json& cfg) { cfg["dav"] = {{"port", dav}, {"flag", true}, {"protocol", "http"}}; }));
  ASSERT_TRUE(WaitUntil([&] { return writetest::CanConnect(dav); }, 60s)) << svc_.Output();
  const int port = svc_.port();
  constexpr size_t kBody = 19 << 20;
  struct Case {
    const char* request;  // method and target
    int port;
    std::string fields;   // more header fields
    bool refused_at_once;
  };
  const std::vector<Case> cases = {
      {"POST /save-text", port, "", true},
      {"PROPFIND /", dav, "", true},
      {"PROPFIND /", dav, "Authorization: Basic YWxpY2U6d3Jvbmdwdw==\r\n", true},  // alice:wrongpw
      {"POST /login", port, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.request) + " " + std::to_string(c.port) + " " + c.fields);
    struct Trickler {
      int fd;
      std::string answer;
      bool closed = false;
    };
    std::vector<Trickler> clients;
    const std::string head = std::string(c.request) +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
                             c.fields + "Content-Length: " + std::to_string(kBody) + "\r\n\r\nusername=";
    const std::string most(kBody - (1 << 20), 'x');
    for (const std::string& from : Addresses(40, 14)) {
      int fd = Connect(c.port, from);
      ASSERT_GE(fd, 0);
      SendAll(fd, head);
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      size_t sent = 0;
      // What the socket takes: a refused body is not read, and its writes stall.
      for (int idle = 0; sent < most.size() && idle < 200;) {
        ssize_t n = send(fd, most.data() + sent, most.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
          sent += static_cast<size_t>(n);
          idle = 0;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          ++idle;
          std::this_thread::sleep_for(5ms);
        } else {
          break;
        }
      }
      clients.push_back({fd});
    }
    // Trickle 300 bytes a second each, reading what comes back.
    auto step = [&] {
      size_t open = 0;
      for (Trickler& t : clients) {
        if (t.closed) continue;
        char buf[4096];
        ssize_t n;
        while ((n = recv(t.fd, buf, sizeof buf, 0)) > 0) t.answer.append(buf, static_cast<size_t>(n));
        bool gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        if (!gone) {
          const ssize_t w = send(t.fd, std::string(30, 'y').data(), 30, MSG_NOSIGNAL);
          gone = w < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
        }
        t.closed = gone;
        open += !t.closed;
      }
      return open;
    };
    if (c.refused_at_once) {
      EXPECT_TRUE(WaitUntil(
          [&] {
            step();
            // Answered, or closed with a reset that overtook the answer.
            size_t refused = 0;
            for (const Trickler& t : clients) refused += t.answer.rfind("HTTP/1.1 ", 0) == 0 || t.closed;
            return refused == clients.size();
          },
          60s))
          << "each refused before its body";
    } else {
      step();
    }
    ServiceAnswers("while they trickle");
    const std::string text = svc_.Native("text.form");
    writetest::WriteText(svc_.Native("root/note.txt"), "old");
    writetest::WriteText(text, "content=" + std::string(10 << 10, 't'));
    writetest::Reply saved = svc_.As("alice", "--max-time 60 --data-urlencode " +
                                                  Sh("path=" + svc_.Win("root/note.txt")) + " --data-binary @" +
                                                  Sh(text) + " " + Sh(svc_.Url("/save-text")));
    EXPECT_EQ(ErrCode(saved), 0) << saved.status << " " << saved.body;
    DavPutAnswers(dav, "while they trickle");
    if (!c.refused_at_once) {
      size_t refused = 0;
      for (const Trickler& t : clients) refused += t.answer.rfind("HTTP/1.1 503", 0) == 0;
      EXPECT_GT(refused, 0u) << "the strangers' share holds a few of them";
      EXPECT_TRUE(WaitUntil(
          [&] {
            std::this_thread::sleep_for(100ms);
            return step() == 0;
          },
          120s))
          << "the tricklers are dropped below the floor rate";
    }
    for (Trickler& t : clients) close(t.fd);
  }
  DescriptorsReturn();
}

// Sixteen office saves by one account from a document address that never
// answers, each given up by its client: the account runs at most its share
// of the transfers' places, and only while its clients wait; meanwhile the
// administrator's office save and version check are answered.
TEST_F(AdmissionE2E, OfficeSavesFromASilentAddressByOneAccount) {
  ASSERT_NO_FATAL_FAILURE(StartService([](json&) {}));
  e2e::SilentPeer silent;
  ASSERT_TRUE(silent.ok());
  writetest::DocServer docs({{"/edited", {200, "edited document", false}}});
  const std::string doc = svc_.Native("root/doc.docx");
  writetest::WriteText(doc, "original");
  auto save = [&](const std::string& user, const std::string& url, int seconds) {
    const json callback = {{"key", "k1"}, {"status", 2}, {"url", url}};
    return svc_.As(user, "--max-time " + std::to_string(seconds) + " -H 'Content-Type: application/json' --data-binary " +
                             Sh(callback.dump()) + " " +
                             Sh(svc_.Url("/save-file?path=" + e2e::UrlEncode(svc_.Win("root/doc.docx")))));
  };
  // Connections to the silent address open now: transfers under way.
  auto running = [&] { return silent.accepted() - silent.closed_by_caller(); };
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(silent.port()) + "/never";
  std::vector<std::future<writetest::Reply>> hostile;
  for (int i = 0; i < 16; ++i)
    hostile.push_back(std::async(std::launch::async, [&] { return save("alice", nowhere, 30); }));
  ASSERT_TRUE(WaitUntil([&] { return silent.accepted() >= 4; }, 120s)) << svc_.Output();
  ServiceAnswers("while the saves hang");
  EXPECT_LE(running(), 4u) << "one account runs at most its share of the places";
  const writetest::Reply boss = save("boss", docs.Url("/edited"), 60);
  EXPECT_EQ(boss.body, R"({"error":0})");
  EXPECT_EQ(writetest::ReadText(doc), "edited document");
  const writetest::Reply version = svc_.As("boss", "--max-time 60 " + Sh(svc_.Url("/check-version")));
  EXPECT_EQ(version.status, 200) << version.body;
  EXPECT_EQ(version.body.find("too many outbound calls"), std::string::npos) << version.body;
  EXPECT_LE(running(), 4u);
  for (auto& h : hostile) h.get();
  // The clients have gone: so do their transfers, waiting or under way.
  EXPECT_TRUE(WaitUntil([&] { return running() == 0; }, 120s)) << running() << " still open";
  writetest::WriteText(doc, "again");
  EXPECT_EQ(save("alice", docs.Url("/edited"), 60).body, R"({"error":0})") << "the account's places came back";
  EXPECT_EQ(writetest::ReadText(doc), "edited document");
  DescriptorsReturn();
}

// A relay directory that answers 32 MB of tiny values (16 million of
// them), asked by a logged-in user eight times at once: each answer costs
// what its call's bounds allow, the service answers meanwhile, and the
// memory comes back.
TEST_F(AdmissionE2E, TinyValuesFromTheDirectory) {
  // Sanitizer figures: freed blocks are not kept aside for checks.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string saved = asan ? asan : "";
  setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "quarantine_size_mb=8").c_str(), 1);
  e2e::Fixture directory;
  const std::string work = fs::temp_directory_path().string();
  ASSERT_TRUE(directory.Start(work, work + "/directory.out",
                              {"python3", NV_HOSTILE_SERVER, work + "/directory.log", "0:tiny32"}))
      << directory.Output();
  ASSERT_NO_FATAL_FAILURE(StartService([&](json& cfg) {
    cfg["admin"]["DCIpAddr"] = "127.0.0.1";
    cfg["admin"]["DCPort"] = std::to_string(directory.Port(0));
  }));
  setenv("ASAN_OPTIONS", saved.c_str(), 1);
  const long start = svc_.VmRSS();
  ASSERT_GT(start, 0);
  std::vector<std::future<writetest::Reply>> calls;
  for (int i = 0; i < 8; ++i)
    calls.push_back(std::async(std::launch::async,
                               [&] { return svc_.As("alice", "--max-time 300 " + Sh(svc_.Url("/get-server"))); }));
  ASSERT_TRUE(WaitUntil([&] { return e2e::ReadText(work + "/directory.log").find("tiny32") != std::string::npos; },
                        120s));
  ServiceAnswers("while the directory's answers are parsed");
  // The page answers with what it has: the directory's part fails at its
  // bound of values, or at its call's deadline on a slow machine.
  for (auto& c : calls) EXPECT_EQ(c.get().status, 200);
  // The figure: 80 MB an answer beside its text, eight of them.
  constexpr long kFigureKiB = 8 * (80 + 32) * 1000;
  const long peak = svc_.VmHWM();
  std::printf("service resident memory %ld KiB at the start, peak %ld KiB\n", start, peak);
  EXPECT_LT(peak - start, kFigureKiB) << "from " << start << " KiB to a peak of " << peak << " KiB";
  EXPECT_TRUE(WaitUntil([&] { return svc_.VmRSS() - start < kFigureKiB / 4; }, 120s))
      << "resident memory stayed at " << svc_.VmRSS() << " KiB (" << start << " KiB at the start)";
  DescriptorsReturn();
}

// A sync peer whose folder listing is 60 MB of tiny values (30 million
// of them), within the listing's bound of bytes: the node refuses it at its
// bound of values, the pair says so, the service answers meanwhile, and the
// memory comes back.
TEST_F(AdmissionE2E, TinyValuesFromASyncPeer) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string saved = asan ? asan : "";
  setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "quarantine_size_mb=8").c_str(), 1);
  e2e::Fixture peer;
  const std::string work = fs::temp_directory_path().string();
  const std::string log = work + "/peer.log";
  ASSERT_TRUE(peer.Start(work, work + "/peer.out", {"python3", NV_HOSTILE_SERVER, log, "0:file-stat=folder,tiny60"}))
      << peer.Output();
  ASSERT_NO_FATAL_FAILURE(StartService([](json&) {}));
  setenv("ASAN_OPTIONS", saved.c_str(), 1);
  fs::create_directories(svc_.Native("root/src"));
  const long start = svc_.VmRSS();
  ASSERT_GT(start, 0);
  const writetest::Reply add = svc_.As(
      "boss", "--max-time 60 --data-urlencode " + Sh("pathA=" + svc_.Win("root/src")) + " -d pathB=C:/dst " +
                  "--data-urlencode " + Sh("addrB=http://127.0.0.1:" + std::to_string(peer.Port(0))) +
                  " -d usernameB=peertoken1 -d passwordB=unused1 -d switch=on -d model=0 -d period=5 " +
                  Sh(svc_.Url("/add-node")));
  ASSERT_EQ(ErrCode(add), 0) << add.status << " " << add.body;
  ASSERT_TRUE(WaitUntil([&] { return e2e::ReadText(log).find("tiny60") != std::string::npos; }, 120s))
      << svc_.Output();
  ServiceAnswers("while the peer's answer is parsed");
  EXPECT_TRUE(WaitUntil([&] { return svc_.Output().find("json too many values") != std::string::npos; }, 120s))
      << "the listing is refused at its bound of values\n"
      << svc_.Output();
  const std::string pair = "/get-node?path=" + e2e::UrlEncode(svc_.Win("root/src"));
  EXPECT_TRUE(WaitUntil(
      [&] { return svc_.As("boss", "--max-time 60 " + Sh(svc_.Url(pair))).body.find("get remote dir error") != std::string::npos; },
      60s))
      << "the pair says why it stopped";
  // The figure: the text (64 MiB at most) and what its values may cost
  // beside it, 64 MiB.
  constexpr long kFigureKiB = 2 * 64 * 1024 + 32 * 1024;
  const long peak = svc_.VmHWM();
  std::printf("service resident memory %ld KiB at the start, peak %ld KiB\n", start, peak);
  EXPECT_LT(peak - start, kFigureKiB) << "from " << start << " KiB to a peak of " << peak << " KiB";
  EXPECT_TRUE(WaitUntil([&] { return svc_.VmRSS() - start < kFigureKiB / 4; }, 120s))
      << "resident memory stayed at " << svc_.VmRSS() << " KiB (" << start << " KiB at the start)";
  ServiceAnswers("after the answers");
  DescriptorsReturn();
}

}  // namespace
