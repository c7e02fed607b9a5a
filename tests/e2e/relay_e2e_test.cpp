// The relay directory service in the real binary: the port fix-up and the
// upward search at start saved in conf/norvane.cfg, the end of the process
// past 65535, the API from outside with curl, and switching the service on,
// off, to a new token and a new port from the console's settings.
#include <gtest/gtest.h>

#include <iostream>

#include "console_harness.h"

namespace {

using contest::json;
using contest::Quote;
using contest::Reply;
using contest::Service;
using namespace std::chrono_literals;

std::string AdminPassword() {
  const char* p = std::getenv("NV_DEFAULT_ADMIN_PASSWORD");
  return p ? p : "";
}

std::string Answer(int code, const std::string& msg) {
  return json{{"errCode", code}, {"errMsg", msg}}.dump();
}

bool IsLoginPage(const Reply& r) { return r.status == 200 && r.body.find("<title>登陆") != std::string::npos; }

// A port P with P + 1 free as well.
int FreePair() {
  for (;;) {
    int p = contest::FreePort();
    if (p < 65535 && contest::PortBlocker(p + 1).ok()) return p;
  }
}

// A directory API call with curl.
Reply Api(const Service& svc, int port, const std::string& method, const std::string& pathAndQuery,
          const std::string& form = "") {
  std::string args = "-X " + method + " ";
  if (!form.empty()) args += "--data " + Quote(form) + " ";
  return svc.Curl(args + Quote("http://127.0.0.1:" + std::to_string(port) + pathAndQuery));
}

TEST(RelayStartTest, PortFixUpAndUpwardSearch) {
  struct Case {
    const char* name;
    bool fixed_ports;        // needs the namespace's own ports
    int configured;          // -1: a free port with a free one above it
    std::vector<int> taken;  // -1: the configured port, -2: the one above it
    int serves;              // -1: the configured port, -2: the one above it, 0: the process ends
    std::vector<std::string> texts;  // {P}: the configured port, {Q}: the one above it
  };
  const Case cases[] = {
      {"port 0 becomes 9900", true, 0, {}, 9900, {"port 0 Invalid， set 9900 "}},
      {"port 70000 becomes 9900", true, 70000, {}, 9900, {"port 70000 Invalid， set 9900 "}},
      {"a taken port moves up", false, -1, {-1}, -2, {"Try webPort {Q}"}},
      {"past 65535 the process ends", true, 65535, {65535}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fixed_ports && !e2e::kIsolated) {
      std::cout << "skipped without a network namespace: " << c.name << "\n";
      continue;
    }
    Service svc;
    const int configured = c.configured >= 0 ? c.configured : FreePair();
    auto pick = [&](int p) { return p == -1 ? configured : p == -2 ? configured + 1 : p; };
    std::vector<std::unique_ptr<contest::PortBlocker>> blockers;
    for (int p : c.taken) {
      blockers.push_back(std::make_unique<contest::PortBlocker>(pick(p)));
      ASSERT_TRUE(blockers.back()->ok());
    }
    svc.StartWith([&](json& cfg) { cfg["BRServer"] = {{"port", configured}, {"status", true}}; });
    if (c.serves == 0) {
      EXPECT_EQ(svc.WaitExit(60s), 1) << svc.Output();
      continue;
    }
    const int serves = pick(c.serves);
    ASSERT_TRUE(contest::WaitUntil([&] { return contest::Reachable(serves); }, 60s)) << svc.Output();
    Reply r = Api(svc, serves, "GET", "/api/v1/heartbeat");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, Answer(1, "Token required"));
    EXPECT_EQ(svc.Config()["BRServer"]["port"], serves);
    EXPECT_EQ(svc.Config()["BRServer"]["status"], true);
    // The log is written from a thread of its own: a line may follow the
    // port by a moment.
    EXPECT_TRUE(svc.WaitLogged("start brserver :" + std::to_string(serves), 30s)) << svc.Output();
    for (std::string t : c.texts) {
      for (auto [key, value] : {std::pair{"{P}", configured}, {"{Q}", configured + 1}}) {
        size_t at = t.find(key);
        if (at != std::string::npos) t.replace(at, 3, std::to_string(value));
      }
      EXPECT_TRUE(svc.WaitLogged(t, 30s)) << t << "\n" << svc.Output();
    }
  }
}

class RelayConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = contest::FreePort();
    svc_.StartWith([&](json& cfg) {
      cfg["BRServer"] = {{"port", port_}, {"status", false}, {"token", "startToken01"}};
      cfg["user"] = json::array({{{"username", "nora"},
                                  {"password", contest::Md5("nora12345")},
                                  {"IsAdmin", false},
                                  {"localFileSwitch", true},
                                  {"localFileDir", "C:" + svc_.Dir().string()}}});
    });
    ASSERT_TRUE(svc_.Running()) << svc_.Output();
    ASSERT_EQ(svc_.Login("admin", AdminPassword()).Json()["errCode"], 0);
    ASSERT_EQ(svc_.Login("nora", "nora12345").Json()["errCode"], 0);
  }
  Reply Update(const std::string& port, const std::string& token, const std::string& user = "admin") {
    return svc_.As(user, "/update-brServerService",
                   "--data-urlencode " + Quote("BrServerServicePort=" + port) + " --data-urlencode " +
                       Quote("BrServerServiceToken=" + token));
  }
  Reply StopService(const std::string& user = "admin") { return svc_.As(user, "/stop-brServerService", "-X POST"); }
  bool ShownRunning() {
    json page = svc_.As("admin", "/setting/api").Json();
    return page["BRServerStatus"] == true;
  }
  // A registration with `token`; answers the reply.
  Reply Register(int port, const std::string& token, const std::string& name = "relayA") {
    return Api(svc_, port, "POST", "/api/v1/create-client-service?token=" + token,
               "name=" + name + "&status=on&ipAddr=10.0.0.1&port=16818&privToken=tok12&global=on&maxConnectNum=3");
  }

  Service svc_;
  int port_ = 0;
};

TEST_F(RelayConsoleTest, AccessAndRefusals) {
  // Without a session the login page, for a user who is no administrator the file manager.
  EXPECT_TRUE(IsLoginPage(svc_.Curl("-X POST " + Quote(svc_.Url("/update-brServerService")))));
  EXPECT_TRUE(IsLoginPage(svc_.Curl("-X POST " + Quote(svc_.Url("/stop-brServerService")))));
  for (Reply r : {Update("", "abcdefghij12", "nora"), StopService("nora")})
    EXPECT_NE(r.body.find("<title>文件管理</title>"), std::string::npos) << r.body.substr(0, 300);
  EXPECT_FALSE(contest::Reachable(port_));

  struct Case {
    std::string port, token, reply;
  };
  const int busy = contest::FreePort();
  contest::PortBlocker busyBlocker(busy);
  ASSERT_TRUE(busyBlocker.ok());
  for (const Case& c : {
           Case{"99999", "abcdefghij12", Answer(1, "invalid(99999)")},
           Case{"9a", "abcdefghij12", Answer(1, "illegal symbol(9a)")},
           Case{"0", "abcdefghij12", Answer(1, "invalid(0)")},
           Case{std::to_string(busy), "abcdefghij12", Answer(1, "address already in use(" + std::to_string(busy) + ")")},
           Case{"", "abcdefghi", Answer(1, "token(abcdefghi) is error(length 10-20)")},
           Case{"", std::string(21, 't'), Answer(1, "token(" + std::string(21, 't') + ") is error(length 10-20)")},
       }) {
    SCOPED_TRACE(c.port + "/" + c.token);
    Reply r = Update(c.port, c.token);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.reply);
  }
  EXPECT_FALSE(contest::Reachable(port_));
  EXPECT_EQ(svc_.Config()["BRServer"]["status"], false);
  EXPECT_EQ(svc_.Config()["BRServer"]["token"], "startToken01");
  EXPECT_EQ(StopService().body, Answer(1, "already stop"));
  EXPECT_FALSE(ShownRunning());
  // Neither action writes a user-action entry.
  std::istringstream lines(svc_.Output());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("content:") == std::string::npos) continue;
    EXPECT_EQ(line.find("rServer"), std::string::npos) << line;
  }
}

TEST_F(RelayConsoleTest, SwitchOnChangeTokenAndPortSwitchOff) {
  // On, on the configured port (empty field) with a new token.
  EXPECT_EQ(Update("", "firstToken01").body, Answer(0, "success"));
  ASSERT_TRUE(contest::Reachable(port_));
  EXPECT_TRUE(ShownRunning());
  json br = svc_.Config()["BRServer"];
  EXPECT_EQ(br["status"], true);
  EXPECT_EQ(br["port"], port_);
  EXPECT_EQ(br["token"], "firstToken01");

  // The API from outside: exact answers.
  EXPECT_EQ(Register(port_, "startToken01").body, Answer(1, "Invalid Token"));
  Reply created = Register(port_, "firstToken01");
  ASSERT_EQ(created.status, 200);
  const std::string key = created.Json()["errMsg"].get<std::string>();
  ASSERT_EQ(key.size(), 10u) << created.body;
  EXPECT_EQ(created.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(Register(port_, "firstToken01").body, Answer(0, key));
  Reply list = Api(svc_, port_, "GET", "/api/v1/list-client-service?token=firstToken01&pn=relayA&ks=" + key);
  EXPECT_EQ(list.body,
            "{\"data\":[{\"Name\":\"relayA\",\"IpAddr\":\"10.0.0.1\",\"Port\":16818,\"PrivToken\":\"tok12\","
            "\"SecondToken\":\"\",\"ConnectNum\":0,\"MaxConnectNum\":3,\"Remark\":\"\",\"Status\":true,"
            "\"Global\":true,\"IsBelong\":false}],\"errCode\":0,\"errMsg\":\"success\",\"tips\":\"\"}");
  EXPECT_EQ(Api(svc_, port_, "GET", "/api/v1/heartbeat?token=firstToken01&pn=relayA&ks=" + key).body,
            Answer(0, "success"));
  Reply wrongMethod = Api(svc_, port_, "GET", "/api/v1/create-client-service?token=firstToken01");
  EXPECT_EQ(wrongMethod.status, 404);
  EXPECT_EQ(wrongMethod.body, Answer(404, "404, page not exists!"));
  // The access log leaves the secrets out (its lines come from a thread of
  // their own, a moment after the answer).
  EXPECT_TRUE(svc_.WaitLogged("ks=***", 30s)) << svc_.Output();
  const std::string out = svc_.Output();
  EXPECT_EQ(out.find("firstToken01"), std::string::npos);
  EXPECT_EQ(out.find(key), std::string::npos);

  // A new token on the same port: the service goes on, the old token is refused.
  EXPECT_EQ(Update(std::to_string(port_), "secondToken2").body, Answer(0, "success"));
  EXPECT_EQ(svc_.Config()["BRServer"]["token"], "secondToken2");
  EXPECT_EQ(Register(port_, "firstToken01").body, Answer(1, "Invalid Token"));
  EXPECT_EQ(Register(port_, "secondToken2").body, Answer(0, key));  // same registry

  // A new free port: the old one closes, the new one serves the same registry.
  const int moved = contest::FreePort();
  EXPECT_EQ(Update(std::to_string(moved), "secondToken2").body, Answer(0, "success"));
  EXPECT_FALSE(contest::Reachable(port_));
  EXPECT_EQ(Register(moved, "secondToken2").body, Answer(0, key));
  EXPECT_EQ(svc_.Config()["BRServer"]["port"], moved);
  EXPECT_TRUE(ShownRunning());
  // Moving to a taken port is refused and the service stays where it is.
  const int busy = contest::FreePort();
  contest::PortBlocker blocker(busy);
  EXPECT_EQ(Update(std::to_string(busy), "secondToken2").body,
            Answer(1, "address already in use(" + std::to_string(busy) + ")"));
  EXPECT_TRUE(contest::Reachable(moved));
  // A bad token after a valid new port leaves the running service alone.
  EXPECT_EQ(Update(std::to_string(contest::FreePort()), "short").body,
            Answer(1, "token(short) is error(length 10-20)"));
  EXPECT_TRUE(contest::Reachable(moved));
  EXPECT_EQ(svc_.Config()["BRServer"]["port"], moved);

  // Off.
  EXPECT_EQ(StopService().body, Answer(0, "success"));
  EXPECT_FALSE(contest::Reachable(moved));
  EXPECT_FALSE(ShownRunning());
  EXPECT_EQ(svc_.Config()["BRServer"]["status"], false);
  EXPECT_EQ(StopService().body, Answer(1, "already stop"));

  // The switch is what the next start runs.
  svc_.Start(svc_.port());
  ASSERT_TRUE(svc_.Running());
  ASSERT_EQ(svc_.Login("admin", AdminPassword()).Json()["errCode"], 0);
  EXPECT_FALSE(ShownRunning());
  EXPECT_EQ(Update("", "thirdToken03").body, Answer(0, "success"));
  svc_.Start(svc_.port());
  ASSERT_TRUE(contest::WaitUntil([&] { return contest::Reachable(moved); }, 60s)) << svc_.Output();
  ASSERT_EQ(svc_.Login("admin", AdminPassword()).Json()["errCode"], 0);
  EXPECT_TRUE(ShownRunning());
  // A restart starts with an empty registry.
  EXPECT_EQ(Api(svc_, moved, "GET", "/api/v1/heartbeat?token=thirdToken03&pn=relayA&ks=" + key).body,
            Answer(1, "not found name"));
}

// With the real clock: an entry that sends nothing more goes 96 to about 106
// seconds after its last refresh (the scan runs every 10 s), while one that
// keeps its heartbeats stays.
TEST_F(RelayConsoleTest, SilentEntryExpiresWithTheRealClock) {
  ASSERT_EQ(Update("", "clockToken01").body, Answer(0, "success"));
  ASSERT_TRUE(contest::WaitUntil([&] { return contest::Reachable(port_); }, 60s)) << svc_.Output();
  Reply kept = Register(port_, "clockToken01", "relayKept");
  ASSERT_EQ(kept.status, 200);
  const std::string keptKey = kept.Json()["errMsg"].get<std::string>();
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(Register(port_, "clockToken01", "relaySilent").Json()["errCode"], 0);
  auto listed = [&](const std::string& name) {
    Reply all = Api(svc_, port_, "GET", "/api/v1/list-client-service?token=clockToken01&pn=x&ks=all");
    return all.body.find("\"Name\":\"" + name + "\"") != std::string::npos;
  };
  ASSERT_TRUE(listed("relaySilent"));
  auto lastBeat = before;
  const bool gone = contest::WaitUntil(
      [&] {
        if (std::chrono::steady_clock::now() - lastBeat > 20s) {
          EXPECT_EQ(Api(svc_, port_, "GET", "/api/v1/heartbeat?token=clockToken01&pn=relayKept&ks=" + keptKey).body,
                    Answer(0, "success"));
          lastBeat = std::chrono::steady_clock::now();
        }
        return !listed("relaySilent");
      },
      200s);
  const auto after = std::chrono::steady_clock::now() - before;
  ASSERT_TRUE(gone) << svc_.Output();
  // Removed only once more than 95 whole seconds passed; an upper bound with
  // room for a busy machine.
  EXPECT_GE(after, 95s);
  EXPECT_LT(after, 150s);
  std::cout << "expired after " << std::chrono::duration_cast<std::chrono::seconds>(after).count() << " s\n";
  EXPECT_TRUE(listed("relayKept"));
}

}  // namespace
