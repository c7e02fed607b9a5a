// The mapping and relay-server pages in headless Chromium
// (mapping_browser.mjs) against the real binary, which runs the relay
// directory and its own tunnel server: the page starts the local server,
// selects it from the list, adds a mapping that then carries curl traffic,
// stops, restarts and deletes it, and unselects the relay again.
// playwright-core comes from NV_NODE_MODULES, else the checkout's
// node_modules; screenshots go to NV_SCREENSHOT_DIR.
#include <gtest/gtest.h>

#include "browser/browser_harness.h"
#include "console_harness.h"

namespace {

using contest::json;
using namespace std::chrono_literals;

TEST(MappingBrowserTest, RelayAndMappingPages) {
  NV_BROWSER_DRIVER(driver);
  NV_ADMIN_PASSWORD(pw);

  contest::Service svc;
  const int dirPort = contest::FreePort(), ctlPort = contest::FreePort();
  const int webPort = contest::FreePort(), mport = contest::FreePort();
  contest::WriteText(svc.Dir() / "www" / "hello.txt", "hello from the page's mapping\n");
  pid_t web = e2e::Spawn(svc.Dir().string(), (svc.Dir() / "web.log").string(),
                         {"python3", "-m", "http.server", std::to_string(webPort), "--bind", "127.0.0.1",
                          "--directory", (svc.Dir() / "www").string()});
  struct EndWeb {
    pid_t& pid;
    ~EndWeb() { e2e::KillGroup(pid); }
  } endWeb{web};
  svc.StartWith([&](json& cfg) {
    cfg["admin"]["DCIpAddr"] = "127.0.0.1";
    cfg["admin"]["DCPort"] = std::to_string(dirPort);
    cfg["admin"]["DCToken"] = "pageDirTok01";
    cfg["BRServer"] = {{"port", dirPort}, {"status", true}, {"token", "pageDirTok01"}};
    cfg["nvs"] = {{"name", "Npagerelay-long"}, {"ip", "127.0.0.1"}, {"port", ctlPort}, {"token", "pageTok1"},
                  {"switch", false}, {"global", "off"}, {"maxConnectNum", 10}, {"remark", "page relay"},
                  {"secondToken", "sec2pass"}};
  });
  ASSERT_TRUE(svc.Running()) << svc.Output();
  ASSERT_TRUE(contest::WaitUntil([&] { return contest::Reachable(dirPort) && contest::Reachable(webPort); }, 60s));

  EXPECT_TRUE(driver.Passes("mapping_browser.mjs",
                            {svc.Url(""), pw, driver.Screenshots(svc.Dir()), std::to_string(webPort), std::to_string(mport)},
                            svc));
  json cfg = svc.Config();
  EXPECT_EQ(cfg["nvs"]["switch"], false);
  EXPECT_EQ(cfg["target"]["name"], "");
  EXPECT_TRUE(cfg["map"].empty()) << cfg["map"].dump();  // added, then deleted from the page
  EXPECT_FALSE(contest::Reachable(ctlPort));
  EXPECT_FALSE(contest::Reachable(mport));
}

}  // namespace
