// The P2P pages in headless Chromium (p2p_browser.mjs) against the real
// binary: slot 1 runs against the node's own rendezvous server (so it waits
// for a peer and the node page lists it), slot 2 is stopped. Screenshots go
// to NV_SCREENSHOT_DIR (default: the test's folder).
#include <gtest/gtest.h>

#include <iostream>

#include "console_harness.h"

namespace {

namespace fs = std::filesystem;
using contest::Quote;
using json = contest::json;
using namespace std::chrono_literals;

const bool kOwnNetwork = contest::EnterOwnNetwork();

TEST(P2PBrowserTest, SlotAndNodePages) {
  const char* src = std::getenv("NV_SOURCE_DIR");
  const char* pw = std::getenv("NV_DEFAULT_ADMIN_PASSWORD");
  ASSERT_TRUE(src && pw);
  const char* own = std::getenv("NV_NODE_MODULES");
  const std::string modules = own != nullptr ? own : std::string(src) + "/node_modules";
  if (!fs::exists(modules + "/playwright-core")) GTEST_SKIP() << "playwright-core is not installed";

  contest::Service svc;
  const int rdv = contest::FreePort(), lport = 20000 + contest::FreePort() % 20000;
  svc.StartWith([&](json& cfg) {
    cfg["p2pServer"] = {{"serverListenPort", rdv}, {"serverStatus", true}};
    json slots = json::array();
    slots.push_back({{"serverAddr", "127.0.0.1:" + std::to_string(rdv)}, {"token", "pageToken123"}, {"status", true},
                     {"P2PMappingPort", json::array({{{"name", "first"}, {"listenPort", 18080}, {"connectIP", "127.0.0.1"},
                                                      {"connectPort", 80}, {"role", 1}, {"status", true}}})}});
    for (int i = 1; i < 5; ++i) slots.push_back({{"serverAddr", "127.0.0.1:6999"}, {"token", "t"}, {"status", false}});
    cfg["p2pClient"] = slots;
  });
  ASSERT_TRUE(contest::WaitUntil([&] { return contest::Reachable(rdv); }, 60s)) << svc.Output();
  ASSERT_TRUE(contest::WaitUntil([&] { return svc.Output().find("WaitServerNotify") != std::string::npos; }, 60s))
      << svc.Output();

  const char* shotEnv = std::getenv("NV_SCREENSHOT_DIR");
  const std::string shots = shotEnv ? shotEnv : svc.Dir().string();
  fs::create_directories(shots);
  const std::string cmd = "NODE_PATH=" + Quote(modules) + " node " +
                          Quote(std::string(src) + "/tests/browser/p2p_browser.mjs") + " " +
                          Quote("http://127.0.0.1:" + std::to_string(svc.port())) + " " + Quote(pw) + " " +
                          Quote(shots) + " " + std::to_string(lport) + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << out << "\n" << svc.Output();
  std::cout << out;
  // The mappings saved from the page are in the file, on slot 2, switched on.
  json saved = svc.Config()["p2pClient"][1]["P2PMappingPort"];
  ASSERT_EQ(saved.size(), 3u) << saved.dump();
  EXPECT_EQ(saved[0]["role"], 1);
  EXPECT_EQ(saved[0]["status"], true);
  EXPECT_EQ(saved[0]["result"], "gClientHandler is nil");
}

}  // namespace
