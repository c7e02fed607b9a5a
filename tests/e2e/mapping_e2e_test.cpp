// Port mapping through a relay, end to end: three copies of the real binary,
// each in a PID namespace of its own (the single-instance test would stop
// the others): D runs the relay directory, R the tunnel server registered
// there as a relay, N registers as a node, selects R again by its saved name
// and publishes a local web server, an iperf3 server and its own console
// through R. A loopback stand-in of the version service answers all three.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "e2e_harness.h"
#include "stream_then_ping.h"

namespace {

using e2e::WaitUntil;
using e2e::FreePort;
using e2e::json;
using e2e::Reachable;
using namespace std::chrono_literals;

constexpr const char* kDirToken = "e2edirtok123";
constexpr const char* kRelayToken = "rtok1234";

// One copy of the binary started through `unshare --pid --fork --mount-proc`.
class Node {
 public:
  explicit Node(const std::string& name) : inst_("nv-map-" + name) {}
  ~Node() { Kill(); }
  void Start(const json& cfg) {
    inst_.WriteConfig(cfg);
    web_ = cfg["admin"]["webPort"].get<int>();
    pid_ = e2e::Spawn(inst_.Svc().string(), inst_.Out().string(),
                      {"unshare", "--pid", "--fork", "--mount-proc", inst_.Exe().string()});
    ASSERT_TRUE(WaitUntil([&] { return Reachable(web_); })) << inst_.Output();
  }
  void Kill() {
    e2e::KillGroup(pid_);
    inst_.Stop();
  }
  std::string Output() const { return inst_.Output(); }
  e2e::Reply Get(const std::string& path, int port = 0) const {
    return e2e::Curl(inst_.Dir().string(),
                     "--max-time 20 'http://127.0.0.1:" + std::to_string(port ? port : web_) + path + "'");
  }
  int web() const { return web_; }
  std::string Dir() const { return inst_.Dir().string(); }

 private:
  e2e::Instance inst_;
  pid_t pid_ = -1;
  int web_ = 0;
};

json Config(int dirPort) {
  json cfg = e2e::BaseConfig(FreePort());
  cfg["admin"]["DCIpAddr"] = "127.0.0.1";
  cfg["admin"]["DCPort"] = std::to_string(dirPort);
  cfg["admin"]["DCToken"] = kDirToken;
  return cfg;
}

// Starts the directory `d` on dirPort and the relay `r` (control port
// relayCtl, registered with it) and waits until both listen. Gives the
// relay's configuration, for a test that starts it again.
json StartDirectoryAndRelay(Node& d, Node& r, int dirPort, int relayCtl) {
  json dc = Config(dirPort);
  dc["BRServer"] = {{"port", dirPort}, {"status", true}, {"token", kDirToken}};
  d.Start(dc);
  EXPECT_TRUE(WaitUntil([&] { return Reachable(dirPort); })) << d.Output();
  json rc = Config(dirPort);
  rc["nvs"] = {{"name", "Rrelay"}, {"ip", "127.0.0.1"}, {"port", relayCtl}, {"token", kRelayToken},
               {"switch", true}, {"global", "on"}, {"maxConnectNum", 10}};
  r.Start(rc);
  EXPECT_TRUE(WaitUntil([&] { return Reachable(relayCtl); })) << r.Output();
  return rc;
}

// A helper process (web server, iperf3) that serves once its port answers.
struct Helper {
  pid_t pid = -1;
  ~Helper() { e2e::KillGroup(pid); }
};

int Count(const std::string& text, const std::string& needle) { return e2e::CountOf(text, needle); }

TEST(MappingE2eTest, NodePublishesThroughTheSelectedRelay) {
  // A folder no other run can share: tests in PID namespaces of their own
  // all have the same process number, and a name made from it let a second
  // run's clean-up remove this run's web root (its server then answered 404).
  std::string work = (std::filesystem::temp_directory_path() / "nv-map-work-XXXXXX").string();
  ASSERT_NE(mkdtemp(work.data()), nullptr);
  std::filesystem::create_directories(work + "/www");
  struct RemoveWork {  // also when an assertion ends the test early
    std::string dir;
    ~RemoveWork() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } removeWork{work};
  e2e::WriteText(work + "/www/hello.txt", "hello through the relay\n");
  e2e::WriteText(work + "/version.py",
                 "import http.server\n"
                 "class H(http.server.BaseHTTPRequestHandler):\n"
                 "    def do_POST(self):\n"
                 "        self.rfile.read(int(self.headers.get('Content-Length', 0)))\n"
                 "        b = b'{\"errCode\":0,\"errMsg\":\"success\",\"version\":\"v2.2.1\"}'\n"
                 "        self.send_response(200); self.send_header('Content-Length', str(len(b)))\n"
                 "        self.end_headers(); self.wfile.write(b)\n"
                 "    def log_message(self, *a): pass\n"
                 "http.server.HTTPServer(('127.0.0.1', 9950), H).serve_forever()\n");
  Helper version, web, perf;
  version.pid = e2e::Spawn(work, work + "/version.log", {"python3", work + "/version.py"});
  const int webPort = FreePort(), perfPort = FreePort();
  web.pid = e2e::Spawn(work, work + "/web.log",
                       {"python3", "-m", "http.server", std::to_string(webPort), "--bind", "127.0.0.1", "--directory",
                        work + "/www"});
  perf.pid = e2e::Spawn(work, work + "/iperf.log", {"iperf3", "-s", "-p", std::to_string(perfPort)});
  ASSERT_TRUE(WaitUntil([&] { return Reachable(9950) && Reachable(webPort) && Reachable(perfPort); }));

  const int dirPort = FreePort(), relayCtl = FreePort();
  Node d("dir"), r("relay"), n("node");
  const json rc = StartDirectoryAndRelay(d, r, dirPort, relayCtl);
  ASSERT_FALSE(HasFailure());

  const int mWeb = FreePort(), mPerf = FreePort(), mConsole = FreePort();
  json nc = Config(dirPort);
  nc["admin"]["loAuthLogin"] = true;  // a user at this machine is logged in; a relayed one must not be
  nc["nvs"] = {{"name", "Nnode1"}, {"ip", "127.0.0.1"}, {"port", FreePort()}, {"switch", false}};
  nc["target"] = {{"name", "Rrelay"}};  // the saved choice, selected again after registration
  auto mapping = [](const std::string& name, int target, int port) {
    return json{{"name", name},     {"protocol", "tcp"},       {"targetIP", "127.0.0.1"}, {"targetPort", target},
                {"mappingPort", port}, {"startStatus", true}, {"result", ""}};
  };
  nc["map"] = json::array({mapping("web", webPort, mWeb), mapping("perf", perfPort, mPerf),
                           mapping("console", nc["admin"]["webPort"].get<int>(), mConsole)});
  n.Start(nc);

  // N registered, listed R, selected it and saved its address: the mappings run.
  ASSERT_TRUE(WaitUntil([&] { return Reachable(mWeb) && Reachable(mPerf) && Reachable(mConsole); }, 90s))
      << n.Output() << r.Output();
  e2e::Reply page = n.Get("/hello.txt", mWeb);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "hello through the relay\n");

  // iperf3 through the relay: data flows both ways. The mapped port answers
  // as soon as R listens on it; a run that starts while N's side of the
  // session is still being set up, or that R or N drops on a loaded machine,
  // ends with a report that has no received sum: such a run is tried again.
  std::string perfOut;
  auto received = [&] {
    perfOut = e2e::RunCommand("timeout 60 iperf3 -c 127.0.0.1 -p " + std::to_string(mPerf) + " -t 2 -J 2>&1").second;
    const json report = json::parse(perfOut, nullptr, false);
    const json::json_pointer bytes("/end/sum_received/bytes");
    return report.is_object() && report.contains(bytes) && report[bytes].is_number() && report[bytes].get<double>() > 0;
  };
  EXPECT_TRUE(WaitUntil(received, 120s)) << perfOut;

  // N's own console through the relay: the work connection comes from this
  // machine, but N dialled it for someone else, so it is no loopback login.
  e2e::Reply relayed = n.Get("/get-currentuser/api", mConsole);
  EXPECT_EQ(relayed.status, 200) << relayed.body;
  EXPECT_EQ(relayed.body.find("nologin"), std::string::npos) << relayed.body;
  EXPECT_NE(relayed.body.find("not login"), std::string::npos) << relayed.body;
  e2e::Reply direct = n.Get("/get-currentuser/api");
  EXPECT_NE(direct.body.find("\"username\":\"nologin\""), std::string::npos) << direct.body;

  // The version stand-in named a newer release: the pages carry the mark.
  ASSERT_TRUE(WaitUntil([&] {
    json s = n.Get("/setting/api").Json();
    return s.is_object() && s.value("flagVersion", false);
  }));

  // The mapping page's data: sorted rows with the registry's status texts.
  json list = n.Get("/mapping/api").Json();
  ASSERT_TRUE(list.is_object()) << n.Get("/mapping/api").body;
  EXPECT_EQ(list["flagChooseServer"], true);
  EXPECT_EQ(list["ipAddr"], "Rrelay(127.0.0.1)");
  ASSERT_EQ(list["data"].size(), 3u);
  const std::vector<std::pair<std::string, int>> rows = {{"console", mConsole}, {"perf", mPerf}, {"web", mWeb}};
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].first);
    EXPECT_EQ(list["data"][i]["name"], rows[i].first);
    EXPECT_EQ(list["data"][i]["result"], "success(mappingport:" + std::to_string(rows[i].second) + ")");
  }

  // The console's mapping actions, answered as JSON.
  const std::string url = "'http://127.0.0.1:" + std::to_string(n.web());
  auto call = [&](const std::string& args) { return e2e::Curl(n.Dir(), "--max-time 30 " + args).Json(); };
  struct Case {
    std::string what, args;
    int code;
    std::string msg;
  };
  const int mAdded = FreePort();
  for (const Case& c : {
           Case{"both name and all", "-d name=web -d flag=on " + url + "/restart-mapping'", 1,
                "name and all choose one setting error"},
           Case{"neither", "-d x=1 " + url + "/stop-mapping'", 1, "name and all choose one setting error"},
           Case{"unknown name", "-d name=nobody " + url + "/stop-mapping'", 1, "not found name"},
           Case{"delete without a name", "-X DELETE " + url + "/mapping'", 1, "name is null"},
           Case{"a port that is no number", "-d name=x -d targetIP=127.0.0.1 -d targetPort=8o " + url + "/mapping'", 1,
                "parse data error"},
           Case{"maxConnectNum 0", "-d maxConnectNum=0 " + url + "/update-local-server'", 1,
                "maxConnectNum is error(1-999)"},
           Case{"port 70000", "-d port=70000 " + url + "/update-local-server'", 1, "invalid(70000)"},
           Case{"add", "-d name=web2 -d targetIP=127.0.0.1 -d targetPort=" + std::to_string(webPort) +
                           " -d mappingPort=" + std::to_string(mAdded) + " " + url + "/mapping'",
                0, "add web2 success!"},
       }) {
    SCOPED_TRACE(c.what);
    json a = call(c.args);
    EXPECT_EQ(a["errCode"], c.code) << a.dump();
    EXPECT_EQ(a["errMsg"], c.msg) << a.dump();
  }
  // The added mapping started at once and carries traffic.
  EXPECT_TRUE(WaitUntil([&] { return n.Get("/hello.txt", mAdded).body == "hello through the relay\n"; }))
      << n.Output();
  EXPECT_EQ(call("-d name=web2 " + url + "/stop-mapping'")["errMsg"], "success");
  EXPECT_TRUE(WaitUntil([&] { return !Reachable(mAdded); }));
  EXPECT_EQ(call("-X DELETE " + url + "/mapping?name=web2'")["errMsg"], "delete name:web2 success!");

  // The relay dies: the sessions notice and reconnect on growing waits.
  r.Kill();
  ASSERT_TRUE(WaitUntil([&] { return n.Output().find("Name[web], nvs close this control conn!") != std::string::npos; }));
  const std::string reconnect = "Name[web], reconnect to server(127.0.0.1:" + std::to_string(relayCtl) + ")";
  std::vector<std::chrono::steady_clock::time_point> seen;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const int c = Count(n.Output(), reconnect);
        while (static_cast<int>(seen.size()) < c) seen.push_back(std::chrono::steady_clock::now());
        return c >= 4;
      },
      60s))
      << n.Output();
  // Attempts 2 -> 3 -> 4 are 2 s and then 4 s apart (the first comes at once).
  using std::chrono::milliseconds;
  EXPECT_GE(std::chrono::duration_cast<milliseconds>(seen[2] - seen[1]).count(), 1500);
  EXPECT_GE(std::chrono::duration_cast<milliseconds>(seen[3] - seen[2]).count(), 3500);
  EXPECT_FALSE(Reachable(mWeb));
  const json afterKill = n.Get("/mapping/api").Json();
  for (const auto& row : afterKill["data"]) {
    const std::string result = row["result"].get<std::string>();
    EXPECT_TRUE(result == "not connect" || result.rfind("connect server failed", 0) == 0) << result;
  }

  // The relay comes back: the mappings return without anyone's action.
  r.Start(rc);
  ASSERT_TRUE(WaitUntil([&] { return n.Get("/hello.txt", mWeb).body == "hello through the relay\n"; }, 120s))
      << n.Output();
}

// The same short messages as through a P2P tunnel: after a long stream on
// their own connection, and beside a stream whose reader has stopped.
TEST(MappingE2eTest, ShortMessagesGetThroughBesideLongAndStalledStreams) {
  e2e::StreamTarget target;
  const int dirPort = FreePort(), relayCtl = FreePort(), mapped = FreePort();
  Node d("sdir"), r("srelay"), n("snode");
  StartDirectoryAndRelay(d, r, dirPort, relayCtl);
  ASSERT_FALSE(HasFailure());
  json nc = Config(dirPort);
  nc["nvs"] = {{"name", "Nnode1"}, {"ip", "127.0.0.1"}, {"port", FreePort()}, {"switch", false}};
  nc["target"] = {{"name", "Rrelay"}};
  nc["map"] = json::array({json{{"name", "stream"}, {"protocol", "tcp"}, {"targetIP", "127.0.0.1"},
                                {"targetPort", target.port()}, {"mappingPort", mapped}, {"startStatus", true},
                                {"result", ""}}});
  n.Start(nc);
  ASSERT_TRUE(WaitUntil([&] { return Reachable(mapped); }, 90s)) << n.Output() << r.Output();
  e2e::StreamThenPing(static_cast<uint16_t>(mapped), target, 3);
}

}  // namespace
