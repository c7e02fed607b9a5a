// P2P slots of the real binary behind real NAT routers: a lab of network
// namespaces made by natlab.sh (two hosts, each behind its own router, and
// a public segment with coturn as the STUN server and a third copy of the
// program as the rendezvous server).
//  - NAT discovery behind each kind of router gives the class the slots
//    register, checked against stun-client's own verdict.
//  - Two nodes behind port-restricted cone routers punch a direct connection
//    ("P2P建立成功") and carry curl and iperf3 both ways through the mappings
//    of one node alone: a listen mapping (role 1) and a connect mapping
//    (role 2), which has the peer listen.
//  - A router gone (as while it reboots) ends the tunnel within seconds on
//    both sides, and both clients, started again, pair again at the same
//    rendezvous server, which has let go of their dead registrations.
//  - Behind a symmetric router the punching calls never meet: 20 attempts,
//    then "P2P建立失败".
// Everything runs in namespaces this test makes and removes; nothing is sent
// anywhere else.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <map>
#include <optional>

#include "e2e_harness.h"

namespace {

using namespace e2e;

// The lab's namespace names go to a private /run/netns, mounted in a mount
// namespace of this process's own, made before main while it has one thread.
const bool kOwnMounts = [] {
  if (unshare(CLONE_NEWNS) != 0) return false;
  return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}();

bool Have(const std::string& tool) { return RunCommand("command -v " + tool + " >/dev/null 2>&1").first == 0; }

// Why the lab cannot be built here, or empty.
std::string LabMissing() {
  if (geteuid() != 0) return "needs root";
  if (!kIsolated || !kOwnMounts) return "needs network and mount namespaces of its own";
  for (const char* t : {"ip", "nft", "conntrack", "turnserver", "stun", "iperf3", "curl", "python3"}) {
    if (!Have(t)) return std::string("needs ") + t;
  }
  return "";
}

std::string Script() { return std::string(std::getenv("NV_SOURCE_DIR")) + "/tests/p2p/natlab.sh"; }

// One lab: made by the constructor, removed by the destructor, also when a
// check failed half-way (the processes left in it go first).
class Lab {
 public:
  Lab() : prefix_("nl" + std::to_string(getpid() % 100000) + "x" + std::to_string(++serial_)) {
    dir_ = fs::temp_directory_path() / ("nv-natlab-" + prefix_);
    fs::create_directories(dir_);
    auto [rc, out] = Run("up");
    up_ = rc == 0;
    log_ += out;
  }
  ~Lab() {
    Run("down");
    std::error_code ec;
    if (std::getenv("NV_KEEP_TEST_DIR") == nullptr) fs::remove_all(dir_, ec);
  }
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  bool up() const { return up_; }
  const std::string& log() const { return log_; }
  fs::path dir() const { return dir_; }
  std::string Ns(const std::string& n) const { return prefix_ + n; }
  // A shell command run inside namespace `n` (s, ra, rb, ha, hb).
  std::string In(const std::string& n, const std::string& cmd) const { return "ip netns exec " + Ns(n) + " " + cmd; }
  // natlab.sh `cmd` for this lab with further arguments.
  std::pair<int, std::string> Run(const std::string& cmd, const std::string& args = "") {
    return RunCommand("NATLAB_OWN_MOUNTS=1 bash " + Quote(Script()) + " " + cmd + " " + prefix_ + " " + args + " 2>&1");
  }
  bool Nat(char side, const std::string& cls) {
    auto [rc, out] = Run("nat", std::string(1, side) + " " + cls);
    log_ += out;
    return rc == 0;
  }
  bool Cut(char side) {
    auto [rc, out] = Run("cut", std::string(1, side));
    log_ += out;
    return rc == 0;
  }
  bool Stun() {
    auto [rc, out] = Run("stun", Quote(dir_.string()));
    log_ += out;
    return rc == 0;
  }

 private:
  static inline int serial_ = 0;
  std::string prefix_;
  fs::path dir_;
  bool up_ = false;
  std::string log_;
};

const std::map<std::string, std::string> kPublicAddr = {{"a", "203.0.113.254"}, {"b", "203.0.113.253"}};

// NAT discovery of this program and of stun-client from host a, behind each
// kind of router: the class text the slots register, and stun-client's words
// for the same router.
TEST(NatLabTest, DiscoveryNamesEachRoutersClass) {
  if (auto why = LabMissing(); !why.empty()) GTEST_SKIP() << why;
  const char* probe = std::getenv("NV_STUN_PROBE");
  ASSERT_NE(probe, nullptr);
  Lab lab;
  ASSERT_TRUE(lab.up()) << lab.log();
  ASSERT_TRUE(lab.Stun()) << lab.log();
  struct Case {
    std::string router;   // natlab.sh class
    std::string ours;     // the class text of this program
    std::string stun;     // stun-client's verdict
    std::string external; // the address the STUN server saw
  };
  for (const Case& c : {Case{"prc", "NAT3", "Independent Mapping, Port Dependent Filter", "203.0.113.254"},
                        Case{"sym", "NAT4", "Dependent Mapping", "203.0.113.254"},
                        Case{"full", "NAT1", "Independent Mapping, Independent Filter", "203.0.113.254"},
                        Case{"none", "Not behind a NAT", "Open", "192.0.2.2"}}) {
    SCOPED_TRACE(c.router);
    ASSERT_TRUE(lab.Nat('a', c.router)) << lab.log();
    auto [rc, out] = RunCommand(lab.In("ha", Quote(probe) + " 203.0.113.1:3478 2>&1"));
    ASSERT_EQ(rc, 0) << out;
    std::istringstream words(out);
    std::string cls, external;
    std::getline(words, cls);
    // The class text may hold blanks; the address is the last word.
    external = cls.substr(cls.rfind(' ') + 1);
    cls = cls.substr(0, cls.rfind(' '));
    EXPECT_EQ(cls, c.ours) << out;
    EXPECT_EQ(external.substr(0, external.find(':')), c.external) << out;
    auto [src, sout] = RunCommand(lab.In("ha", "timeout 60 stun 203.0.113.1 -v 2>&1"));
    EXPECT_NE(sout.find("Primary: " + c.stun), std::string::npos) << sout;
  }
}

// One copy of the program in a namespace of the lab, in a PID namespace of
// its own (copies stop each other by name). Its console is on 8866 there.
class LabNode {
 public:
  LabNode(Lab& lab, const std::string& ns, const json& cfg) : lab_(lab), ns_(ns), inst_("nv-natlab") {
    inst_.WriteConfig(cfg);
    pid_ = Spawn(inst_.Svc().string(), inst_.Out().string(),
                 {"ip", "netns", "exec", lab.Ns(ns), "unshare", "--pid", "--fork", "--kill-child", "--mount-proc",
                  inst_.Exe().string()});
  }
  ~LabNode() { KillGroup(pid_); }
  LabNode(const LabNode&) = delete;
  LabNode& operator=(const LabNode&) = delete;

  std::string Get(const std::string& path) const {
    return RunCommand(lab_.In(ns_, "curl -s --max-time 30 " + Quote("http://127.0.0.1:8866" + path))).second;
  }
  std::string SlotPage() const { return Get("/get-p2pList?id=0"); }
  bool Ready() const {
    return WaitUntil([&] { return !SlotPage().empty() || !Alive(); }, std::chrono::seconds(180)) && Alive();
  }
  bool Alive() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  std::string Output() const { return inst_.Output(); }
  const Instance& inst() const { return inst_; }

 private:
  Lab& lab_;
  std::string ns_;
  Instance inst_;
  pid_t pid_ = -1;
};

// Every port fixed below 10000, out of the slots' punching range 10000-50000;
// each copy has its namespace to itself.
json LabConfig(bool rendezvous, const json& mappings) {
  json cfg = BaseConfig(8866);
  cfg["admin"]["loAuthLogin"] = true;  // the console is driven from 127.0.0.1 of its namespace
  cfg["log"]["level"] = "info";        // no line per frame while iperf3 runs
  cfg["nvs"]["port"] = 9001;
  cfg["proxy"]["port"] = 9002;
  cfg["socks5"]["port"] = 9003;
  cfg["dav"]["port"] = 9004;
  cfg["BRServer"]["port"] = 9005;
  cfg["p2pServer"] = {{"serverListenPort", 6999}, {"serverStatus", rendezvous}};
  json slot0 = {{"serverAddr", "203.0.113.1:6999"}, {"token", "labToken12345"}, {"defaultToken", "defaultTok12345"},
                {"status", !rendezvous}, {"result", ""}, {"P2PMappingPort", mappings}};
  json slots = json::array({slot0});
  for (int i = 1; i < 5; ++i) slots.push_back({{"serverAddr", "203.0.113.1:6999"}, {"token", "t"}, {"status", false}});
  cfg["p2pClient"] = slots;
  return cfg;
}

json Mapping(const std::string& name, int lport, int cport, int role) {
  return {{"name", name}, {"listenPort", lport}, {"connectIP", "127.0.0.1"}, {"connectPort", cport},
          {"role", role}, {"status", true}, {"result", ""}};
}

// A server in a namespace of the lab that prints "ready" once it answers.
bool StartServer(Fixture& f, Lab& lab, const std::string& ns, const std::string& name, const std::string& serve,
                 int port) {
  const std::string script = serve + " & while ! (echo > /dev/tcp/127.0.0.1/" + std::to_string(port) +
                             ") 2>/dev/null; do sleep 0.1; done; echo ready; wait";
  return f.Start(lab.dir().string(), (lab.dir() / (ns + "-" + name + ".log")).string(),
                 {"ip", "netns", "exec", lab.Ns(ns), "bash", "-c", script});
}

bool Established(const LabNode& n) { return n.SlotPage().find("P2P建立成功") != std::string::npos; }

constexpr int kHttp = 8001, kIperf = 5201;
// Listen ports of the mappings: a's listeners reach b's servers and back.
constexpr int kHttpAtoB = 7001, kIperfAtoB = 7002, kHttpBtoA = 7003, kIperfBtoA = 7004;

TEST(NatLabTest, PortRestrictedConesPunchAndCarryCurlAndIperfBothWays) {
  if (auto why = LabMissing(); !why.empty()) GTEST_SKIP() << why;
  Lab lab;
  ASSERT_TRUE(lab.up()) << lab.log();
  ASSERT_TRUE(lab.Nat('a', "prc") && lab.Nat('b', "prc")) << lab.log();
  WriteText(lab.dir() / "a" / "index.html", "served by A");
  WriteText(lab.dir() / "b" / "index.html", "served by B");
  Fixture http_a, http_b, iperf_a, iperf_b;
  auto http = [&](const std::string& side) {
    return "cd " + Quote((lab.dir() / side).string()) + " && python3 -m http.server --bind 127.0.0.1 " +
           std::to_string(kHttp);
  };
  ASSERT_TRUE(StartServer(http_a, lab, "ha", "http", http("a"), kHttp));
  ASSERT_TRUE(StartServer(http_b, lab, "hb", "http", http("b"), kHttp));
  auto iperf = [&](const std::string& ns) {
    return "iperf3 -s -B 127.0.0.1 -p " + std::to_string(kIperf) + " --forceflush --logfile " +
           Quote((lab.dir() / (ns + "-iperf3.log")).string());
  };
  ASSERT_TRUE(StartServer(iperf_a, lab, "ha", "iperf", iperf("ha"), kIperf));
  ASSERT_TRUE(StartServer(iperf_b, lab, "hb", "iperf", iperf("hb"), kIperf));

  LabNode rdv(lab, "s", LabConfig(true, json::array()));
  ASSERT_TRUE(rdv.Ready()) << rdv.Output();
  // Every forward is named on a alone: its listen mappings (role 1) listen
  // at a and b dials their targets; its connect mappings (role 2) have b
  // listen and a dials. b has no mapping at all.
  LabNode a(lab, "ha",
            LabConfig(false, json::array({Mapping("httpB", kHttpAtoB, kHttp, 1), Mapping("iperfB", kIperfAtoB, kIperf, 1),
                                          Mapping("httpA", kHttpBtoA, kHttp, 2),
                                          Mapping("iperfA", kIperfBtoA, kIperf, 2)})));
  LabNode b(lab, "hb", LabConfig(false, json::array()));
  ASSERT_TRUE(a.Ready()) << a.Output();
  ASSERT_TRUE(b.Ready()) << b.Output();
  ASSERT_TRUE(WaitUntil([&] { return Established(a) && Established(b); }, std::chrono::seconds(180)))
      << a.Output() << "\n---- b\n" << b.Output() << "\n---- rendezvous\n" << rdv.Output();
  // The tunnel runs between the two routers' public addresses, each side's
  // registered port kept by its router.
  const std::string page_a = a.SlotPage(), page_b = b.SlotPage();
  EXPECT_NE(page_a.find(kPublicAddr.at("b") + ":"), std::string::npos) << page_a;
  EXPECT_NE(page_b.find(kPublicAddr.at("a") + ":"), std::string::npos) << page_b;
  EXPECT_NE(a.Output().find("tunnel establish success"), std::string::npos);

  auto get = [&](const std::string& ns, int port) {
    return RunCommand(lab.In(ns, "curl -s --max-time 30 http://127.0.0.1:" + std::to_string(port) + "/index.html"))
        .second;
  };
  EXPECT_TRUE(WaitUntil([&] { return get("ha", kHttpAtoB) == "served by B"; })) << a.Output();
  EXPECT_TRUE(WaitUntil([&] { return get("hb", kHttpBtoA) == "served by A"; })) << b.Output();

  // iperf3 from each side through the forwards, the data both ways (-R).
  // A run starts only while the far server listens (it opens its listener
  // anew after every test), and a run that stalls ends with its own output.
  struct Run {
    std::string ns;   // the client's side
    std::string far;  // the server's side
    int port;
    bool reverse;
  };
  for (const Run& r : {Run{"ha", "hb", kIperfAtoB, false}, Run{"ha", "hb", kIperfAtoB, true},
                       Run{"hb", "ha", kIperfBtoA, false}, Run{"hb", "ha", kIperfBtoA, true}}) {
    SCOPED_TRACE(r.ns + (r.reverse ? " -R" : ""));
    const fs::path server_log = lab.dir() / (r.far + "-iperf3.log");
    ASSERT_TRUE(WaitUntil([&] { return IperfServerListening(server_log); })) << ReadText(server_log);
    auto [rc, out] = RunCommand(lab.In(r.ns, IperfClient(r.port, r.reverse)));
    std::string why;
    const double bytes = IperfReceivedBytes(out, why);
    ASSERT_GE(bytes, 0) << why << " (exit " << rc << ")\n" << out << "\n---- server\n" << ReadText(server_log);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_GT(bytes, 1e6) << out;
  }
}

// The tunnel's status follows what its routers do to it, and dead
// registrations do not keep a pair apart:
//  - a's router forgets its connections (its conntrack table flushed): the
//    mapping of the tunnel comes back with a's next keep-alive probe, so a
//    request from b's side through the tunnel is answered and the tunnel
//    stays "P2P建立成功";
//  - a's router goes away (its table emptied, nothing forwarded, as while it
//    reboots): both ends are left without a word, TCP keep-alive ends the
//    tunnel on both sides within seconds and the status leaves "P2P建立成功";
//  - both clients stop while their routers are gone, so that the rendezvous
//    server never hears of it; it lets go of the dead registrations, and
//    both started again pair again.
TEST(NatLabTest, TunnelFollowsItsRoutersAndRestartedClientsPairAgain) {
  if (auto why = LabMissing(); !why.empty()) GTEST_SKIP() << why;
  Lab lab;
  ASSERT_TRUE(lab.up()) << lab.log();
  ASSERT_TRUE(lab.Nat('a', "prc") && lab.Nat('b', "prc")) << lab.log();
  WriteText(lab.dir() / "a" / "index.html", "served by A");
  Fixture http_a;
  ASSERT_TRUE(StartServer(http_a, lab, "ha", "http",
                          "cd " + Quote((lab.dir() / "a").string()) + " && python3 -m http.server --bind 127.0.0.1 " +
                              std::to_string(kHttp),
                          kHttp));
  LabNode rdv(lab, "s", LabConfig(true, json::array()));
  ASSERT_TRUE(rdv.Ready()) << rdv.Output();
  std::optional<LabNode> a, b;
  auto start_both = [&] {
    // b listens for a's web server, as a's connect mapping asks.
    a.emplace(lab, "ha", LabConfig(false, json::array({Mapping("httpA", kHttpBtoA, kHttp, 2)})));
    b.emplace(lab, "hb", LabConfig(false, json::array()));
    ASSERT_TRUE(a->Ready()) << a->Output();
    ASSERT_TRUE(b->Ready()) << b->Output();
    ASSERT_TRUE(WaitUntil([&] { return Established(*a) && Established(*b); }, std::chrono::seconds(180)))
        << a->Output() << "\n---- b\n" << b->Output() << "\n---- rendezvous\n" << rdv.Output();
  };
  start_both();
  if (HasFatalFailure()) return;
  auto get_from_b = [&] {
    return RunCommand(lab.In("hb", "curl -s --max-time 30 http://127.0.0.1:" + std::to_string(kHttpBtoA) +
                                       "/index.html"))
        .second;
  };
  ASSERT_TRUE(WaitUntil([&] { return get_from_b() == "served by A"; })) << a->Output() << "\n---- b\n" << b->Output();

  ASSERT_TRUE(lab.Nat('a', "prc")) << lab.log();  // the rules again, the conntrack table emptied
  EXPECT_EQ(get_from_b(), "served by A") << "no answer through the tunnel after a's router forgot it\n" << a->Output();
  EXPECT_TRUE(Established(*a) && Established(*b)) << a->SlotPage() << "\n---- b\n" << b->SlotPage();

  ASSERT_TRUE(lab.Cut('a')) << lab.log();
  const auto cut = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return !Established(*a) && !Established(*b); }, std::chrono::seconds(120)))
      << a->Output() << "\n---- b\n" << b->Output();
  const auto seen = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - cut);
  // Keep-alive gives up about 11 s after the last answer; far below the
  // hours of the system's default.
  EXPECT_LE(seen.count(), 40) << "the tunnel's end was seen only after " << seen.count() << " s";
  EXPECT_TRUE(a->inst().WaitLogged("decrypt read error", std::chrono::seconds(30))) << a->Output();
  EXPECT_TRUE(b->inst().WaitLogged("decrypt read error", std::chrono::seconds(30))) << b->Output();

  // Both clients stop while neither router passes anything.
  ASSERT_TRUE(lab.Cut('b')) << lab.log();
  a.reset();
  b.reset();
  ASSERT_TRUE(lab.Nat('a', "prc") && lab.Nat('b', "prc")) << lab.log();
  auto pooled = [&] { return CountOf(rdv.Get("/get-p2pNode/"), "<tr><td>***</td>"); };
  EXPECT_TRUE(WaitUntil([&] { return pooled() == 0; }, std::chrono::seconds(120)))
      << "the rendezvous server still holds " << pooled() << " dead registrations\n" << rdv.Output();

  start_both();
}

TEST(NatLabTest, SymmetricRouterDefeatsThePunching) {
  if (auto why = LabMissing(); !why.empty()) GTEST_SKIP() << why;
  Lab lab;
  ASSERT_TRUE(lab.up()) << lab.log();
  // a behind a symmetric router: its calls leave from ports the peer was never told.
  ASSERT_TRUE(lab.Nat('a', "sym") && lab.Nat('b', "prc")) << lab.log();
  LabNode rdv(lab, "s", LabConfig(true, json::array()));
  ASSERT_TRUE(rdv.Ready()) << rdv.Output();
  LabNode a(lab, "ha", LabConfig(false, json::array()));
  LabNode b(lab, "hb", LabConfig(false, json::array()));
  ASSERT_TRUE(a.Ready()) << a.Output();
  ASSERT_TRUE(b.Ready()) << b.Output();
  // Twenty attempts of up to 2 s each on both sides, then the failure; the
  // text stands only until the next cycle starts, the log keeps it.
  for (const LabNode* n : {&a, &b}) {
    EXPECT_TRUE(n->inst().WaitLogged("P2P establish failed", std::chrono::seconds(300))) << n->Output();
    const std::string out = n->Output();
    EXPECT_NE(out.find("20:request failed, targetAddr"), std::string::npos) << out;
    EXPECT_EQ(out.find("21:request failed"), std::string::npos);
    EXPECT_EQ(out.find("tunnel establish success"), std::string::npos) << out;
  }
}

}  // namespace
