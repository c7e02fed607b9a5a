// The P2P pages in headless Chromium (p2p_browser.mjs) against the real
// binary: slot 1 runs against the node's own rendezvous server (so it waits
// for a peer and the node page lists it), slot 2 is stopped. Then a peer
// written here pairs with slot 1, and p2p_paired_browser.mjs restarts all
// mappings and stops the paired slot from the page. Screenshots go to
// NV_SCREENSHOT_DIR (default: the test's folder).
#include <sys/socket.h>

#include <thread>

#include <gtest/gtest.h>

#include "browser/browser_harness.h"
#include "console_harness.h"
#include "p2p_fake_peer.h"

namespace {

namespace fs = std::filesystem;
using json = contest::json;
using namespace std::chrono_literals;

TEST(P2PBrowserTest, SlotAndNodePages) {
  NV_BROWSER_DRIVER(driver);
  NV_ADMIN_PASSWORD(pw);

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

  EXPECT_TRUE(driver.Passes("p2p_browser.mjs", {svc.Url(""), pw, driver.Screenshots(svc.Dir()), std::to_string(lport)},
                            svc));
  // The mappings saved from the page are in the file, on slot 2, switched on.
  json saved = svc.Config()["p2pClient"][1]["P2PMappingPort"];
  ASSERT_EQ(saved.size(), 3u) << saved.dump();
  EXPECT_EQ(saved[0]["role"], 1);
  EXPECT_EQ(saved[0]["status"], true);
  EXPECT_EQ(saved[0]["result"], "gClientHandler is nil");

  // A peer pairs with slot 1 and reads whatever the node sends it.
  p2ptest::FakePeer peer;
  ASSERT_TRUE(peer.Join(rdv, "pageToken123", [] { return true; })) << svc.Output();  // it waits, as seen above
  std::thread drain([fd = peer.tunnel.fd()] {
    char buf[65536];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });
  struct Join {
    std::thread& t;
    int fd;
    ~Join() {
      ::shutdown(fd, SHUT_RDWR);
      t.join();
    }
  } join{drain, peer.tunnel.fd()};
  ASSERT_TRUE(contest::WaitUntil([&] { return svc.Output().find("tunnel establish success") != std::string::npos; }, 60s))
      << svc.Output();
  EXPECT_TRUE(driver.Passes("p2p_paired_browser.mjs", {svc.Url(""), pw, driver.Screenshots(svc.Dir())}, svc));
  EXPECT_EQ(svc.Config()["p2pClient"][0]["status"], false);
}

}  // namespace
