// The orderly stop of the real binary: SIGTERM while an upload is under way,
// a mapping carries traffic through the node's own relay and a sync task
// waits on a target that never answers. The copy ends with status 0 within
// a few seconds, its log ends with the stop lines, the user-action entry of
// the last seconds is saved, and the next start is clean. Once as a child of
// the test, once as PID 1 of a PID namespace of its own (which ignores every
// signal it has no handler for).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "e2e_harness.h"

namespace {

namespace fs = std::filesystem;
using e2e::json;
using e2e::Quote;
using namespace std::chrono_literals;

constexpr const char* kDirToken = "stopDirTok012";
constexpr const char* kSelfName = "Nstopnode00-a";
constexpr const char* kSelfToken = "stopTok1";
constexpr const char* kSecond = "sec2pass";
// An orderly stop takes a few seconds at most; a sanitized build on a busy
// machine gets more.
constexpr auto kStopWithin = 15s;

// The process id of the only child of `parent`, or -1.
pid_t ChildOf(pid_t parent) {
  const std::string text = e2e::ReadText("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

class StopE2E : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    pid1_ = GetParam();
    web_ = e2e::FreePort();
    dir_port_ = e2e::FreePort();
    ctl_port_ = e2e::FreePort();
    target_ = e2e::FreePort();
    e2e::WriteText(inst_.Dir() / "www" / "hello.txt", "through the mapping\n");
    helper_ = e2e::Spawn(inst_.Dir().string(), (inst_.Dir() / "web.log").string(),
                         {"python3", "-m", "http.server", std::to_string(target_), "--bind", "127.0.0.1",
                          "--directory", (inst_.Dir() / "www").string()});
    json cfg = e2e::BaseConfig(web_);
    cfg["admin"]["loAuthLogin"] = true;
    cfg["admin"]["DCIpAddr"] = "127.0.0.1";
    cfg["admin"]["DCPort"] = std::to_string(dir_port_);
    cfg["admin"]["DCToken"] = kDirToken;
    cfg["BRServer"] = {{"port", dir_port_}, {"status", true}, {"token", kDirToken}};
    cfg["nvs"] = {{"name", kSelfName}, {"ip", "127.0.0.1"}, {"port", ctl_port_}, {"token", kSelfToken},
                  {"switch", true}, {"global", "on"}, {"maxConnectNum", 10}, {"remark", "own relay"},
                  {"secondToken", kSecond}};
    cfg["dav"]["flag"] = true;
    cfg["dav"]["protocol"] = "http";
    cfg["proxy"]["switch"] = true;
    cfg["socks5"]["switch"] = true;
    cfg["p2pServer"]["serverStatus"] = true;
    inst_.WriteConfig(cfg);
    // A sync task whose WebDAV target accepts and never answers.
    fs::create_directories(inst_.Dir() / "src");
    e2e::WriteText(inst_.Dir() / "src" / "a.txt", "to sync\n");
    const json task = {{"Name", "stuck"},
                       {"LocalPath", "C:" + (inst_.Dir() / "src").string()},
                       {"RemoteAddr", "http://127.0.0.1:" + std::to_string(silent_port_)},
                       {"RemotePath", "/"},
                       {"RemoteUsername", "u"},
                       {"RemotePassword", e2e::Md5("p")},
                       {"Switch", true},
                       {"Channel", 1}};
    e2e::WriteText(inst_.Svc() / "conf" / "nvsync.cfg", json{{"Switch", true}, {"SyncNode", {{"stuck", task}}}}.dump(2));
  }
  void TearDown() override {
    if (out_pipe_ >= 0) close(out_pipe_);
    e2e::KillGroup(upload_);
    e2e::KillGroup(helper_);
    e2e::KillGroup(wrapper_);
  }

  void Start() {
    if (pid1_) {
      inst_.set_port(web_);
      wrapper_ = e2e::Spawn(inst_.Svc().string(), inst_.Out().string(),
                            {"unshare", "--pid", "--fork", "--kill-child", "--mount-proc", inst_.Exe().string()});
      ASSERT_TRUE(e2e::WaitUntil([&] { return e2e::Reachable(web_); })) << Printed();
      service_ = ChildOf(wrapper_);
    } else {
      inst_.Start(web_);
      service_ = inst_.pid();
    }
    ASSERT_GT(service_, 0);
    ASSERT_TRUE(e2e::Reachable(web_)) << Printed();
  }
  // What the copy printed so far. With its output on a pipe (HoldOutput) it
  // is what the pipe holds, read without waiting.
  std::string Printed() {
    if (out_pipe_ < 0) return inst_.Output();
    char buf[65536];
    for (ssize_t n; (n = read(out_pipe_, buf, sizeof buf)) > 0;) printed_.append(buf, static_cast<size_t>(n));
    return printed_;
  }
  // The copy's output goes to a pipe of the test, which it reads only in
  // Printed(): once HoldOutput filled it, the copy's log writer waits on its
  // next line for good, and so does an orderly stop that drains the log
  // (for some seconds, then it ends with status 0).
  void OutputToPipe() {
    ASSERT_EQ(mkfifo(inst_.Out().c_str(), 0600), 0);
    out_pipe_ = open(inst_.Out().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(out_pipe_, 0);
  }
  void HoldOutput() {
    Printed();
    const int fill = open(inst_.Out().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fill, 0);
    const std::string block(4096, '.');
    while (write(fill, block.data(), block.size()) > 0) {
    }
    for (char c = '.'; write(fill, &c, 1) == 1;) {
    }
    close(fill);
  }
  // The signal `sig` was sent to the service and is no longer pending: a
  // thread of it has taken it.
  bool Taken(int sig) const {
    std::ifstream in("/proc/" + std::to_string(service_) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("ShdPnd:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) & (1ULL << (sig - 1))) == 0;
    }
    return false;
  }
  // Sends SIGTERM to the service itself; its exit status once it ended
  // within kStopWithin (nullopt otherwise).
  std::optional<int> Terminate() {
    EXPECT_EQ(kill(service_, SIGTERM), 0);
    if (!pid1_) return inst_.WaitExit(kStopWithin);
    // unshare ends with the status of its child.
    std::optional<int> status;
    e2e::WaitUntil(
        [&] {
          int st = 0;
          if (waitpid(wrapper_, &st, WNOHANG) != wrapper_) return false;
          status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          wrapper_ = -1;
          return true;
        },
        kStopWithin);
    return status;
  }
  e2e::Reply Admin(const std::string& args) const { return inst_.Curl("--max-time 30 " + args, ""); }
  json Post(const std::string& path, const std::string& form) const {
    std::string args;
    std::stringstream in(form);
    for (std::string field; std::getline(in, field, '&');) args += "--data-urlencode " + Quote(field) + " ";
    return Admin(args + Quote(inst_.Url(path))).Json();
  }
  std::string MappingResult(const std::string& name) const {
    json m = Admin(Quote(inst_.Url("/mapping/api"))).Json();
    if (m["data"].is_array())
      for (const auto& r : m["data"])
        if (r["name"] == name) return r["result"];
    return "";
  }

  bool pid1_ = false;
  e2e::Instance inst_{"nv-stop"};
  int web_ = 0, dir_port_ = 0, ctl_port_ = 0, target_ = 0;
  const int silent_port_ = e2e::FreePort();
  e2e::PortBlocker silent_{silent_port_};  // listens, never accepts: a target that never answers
  pid_t helper_ = -1, upload_ = -1, wrapper_ = -1, service_ = -1;
  int out_pipe_ = -1;
  std::string printed_;
};

TEST_P(StopE2E, TerminateStopsEveryServiceSavesAndStartsCleanAgain) {
  ASSERT_TRUE(silent_.ok());
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(e2e::WaitUntil([&] { return e2e::Reachable(dir_port_) && e2e::Reachable(target_); }, 60s))
      << inst_.Output();

  // A mapping through the node's own relay, carrying traffic.
  const int mport = e2e::FreePort();
  ASSERT_EQ(Post("/mapping", "name=web&targetIP=127.0.0.1&targetPort=" + std::to_string(target_) +
                                 "&mappingPort=" + std::to_string(mport))["errCode"],
            0);
  std::string self;
  ASSERT_TRUE(e2e::WaitUntil(
      [&] {
        json page = Admin(Quote(inst_.Url("/get-server"))).Json();
        if (page["data"].is_array())
          for (const auto& r : page["data"])
            if (r["Name"].get<std::string>().rfind("Nstopnode00", 0) == 0) self = r["Name"];
        return !self.empty();
      },
      60s))
      << inst_.Output();
  ASSERT_EQ(Post("/select-server", "name=" + self + "&secondToken=" + e2e::Md5(kSecond))["errMsg"],
            "connect self success");
  const std::string up = "success(mappingport:" + std::to_string(mport) + ")";
  ASSERT_TRUE(e2e::WaitUntil([&] { return MappingResult("web") == up; }, 60s)) << inst_.Output();
  EXPECT_EQ(Admin(Quote("http://127.0.0.1:" + std::to_string(mport) + "/hello.txt")).body, "through the mapping\n");

  // An upload that is still sending when the signal comes.
  e2e::WriteText(inst_.Dir() / "big.bin", std::string(4 << 20, 'x'));
  fs::create_directories(inst_.Dir() / "up");
  upload_ = e2e::Spawn(inst_.Dir().string(), (inst_.Dir() / "upload.log").string(),
                       {"curl", "-s", "--trace-ascii", (inst_.Dir() / "upload.trace").string(), "--limit-rate", "64k",
                        "--form-string", "path=C:" + (inst_.Dir() / "up").string(),
                        "-F", "file=@" + (inst_.Dir() / "big.bin").string() + ";filename=big.bin",
                        inst_.Url("/upload-file")});
  // Under way: curl has sent the head and the first bytes of the body (the
  // service holds a body of this size until it is whole, so no file shows it).
  auto sending = [&] { return e2e::ReadText(inst_.Dir() / "upload.trace").find("=> Send data") != std::string::npos; };
  ASSERT_TRUE(e2e::WaitUntil(sending, 60s)) << inst_.Output();

  const auto t0 = std::chrono::steady_clock::now();
  std::optional<int> status = Terminate();
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM\n" << inst_.Output();
  EXPECT_EQ(*status, 0) << inst_.Output();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kStopWithin);

  std::string out = inst_.Output();
  std::string last = out.substr(out.find_last_of('\n', out.size() - 2) + 1);
  EXPECT_NE(last.find("every service stopped, exiting"), std::string::npos) << last;
  for (const char* name : {"console", "nvs", "nvc", "webdav", "brServer", "fileSync", "p2pServer", "cleaner"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(out.find(std::string("service ") + name + " stopped"), std::string::npos);
  }
  // The entry of the last seconds reached the file, with no retention pass since.
  EXPECT_NE(e2e::ReadText(inst_.Svc() / "conf" / "userlog.data").find("add mapping("), std::string::npos);
  // Every port is free again.
  for (int port : {web_, dir_port_, ctl_port_, mport}) {
    SCOPED_TRACE(port);
    EXPECT_FALSE(e2e::Reachable(port));
  }

  // The next start finds every port free and serves at once.
  const size_t mark = out.size();
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(e2e::WaitUntil([&] { return e2e::Reachable(dir_port_); }, 60s)) << inst_.Output();
  std::string again = inst_.Output().substr(mark);
  EXPECT_EQ(again.find("Try "), std::string::npos) << again;
  EXPECT_EQ(again.find("already in use"), std::string::npos) << again;
  std::optional<int> second = Terminate();
  ASSERT_TRUE(second.has_value()) << inst_.Output();
  EXPECT_EQ(*second, 0);
}

// A second SIGTERM while the first one's stop is held up (here by a log
// output that takes nothing more, beside the sync task's silent target) ends
// the copy at once with status 128 + 15, without waiting for the stop.
TEST_P(StopE2E, SecondTerminateDuringAHeldStopEndsAtOnce) {
  ASSERT_TRUE(silent_.ok());
  ASSERT_NO_FATAL_FAILURE(OutputToPipe());
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(e2e::WaitUntil([&] { return e2e::Reachable(dir_port_); }, 60s)) << Printed();
  ASSERT_NO_FATAL_FAILURE(HoldOutput());

  ASSERT_EQ(kill(service_, SIGTERM), 0);
  ASSERT_TRUE(e2e::WaitUntil([&] { return Taken(SIGTERM); }, 30s));
  std::optional<int> status = Terminate();
  ASSERT_TRUE(status.has_value()) << "still running after the second SIGTERM";
  EXPECT_EQ(*status, 128 + SIGTERM);
  // The output up to the first signal's line, as far as the pipe held it.
  EXPECT_NE(Printed().find("main begin"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Modes, StopE2E, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Pid1" : "Child"; });

}  // namespace
