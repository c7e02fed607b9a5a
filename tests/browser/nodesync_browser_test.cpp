// The older node engine's status page in headless Chromium
// (nodesync_browser.mjs) against two copies of the real binary: one pair
// carries a small tree to the other copy's peer file API, a second pair is
// registered switched off. Screenshots at desktop and phone width go to
// NV_SCREENSHOT_DIR (default: the test's folder).
#include <gtest/gtest.h>

#include "browser/browser_harness.h"
#include "sync_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace synctest;

TEST(NodeSyncBrowserTest, StatusPageShowsCountsAndState) {
  NV_BROWSER_DRIVER(driver);
  Node peer("nv-nodesync-bpeer"), node("nv-nodesync-bnode");
  peer.StartNode();
  ASSERT_EQ(peer.Post("/update-syncToken", "-d password=peerpass1")["errCode"], 0);
  node.StartNode();
  const fs::path local = node.Dir() / "src", remote = peer.Dir() / "dst", idle = node.Dir() / "idle";
  WriteNestedFiles(local);
  fs::create_directories(remote);
  fs::create_directories(idle);
  const std::string pair = "--data-urlencode " + Quote("addrB=" + peer.Base()) + " -d usernameB=" +
                           Md5("peerpass1") + " -d period=30";
  ASSERT_EQ(node.Post("/add-node", pair + " -d switch=on --data-urlencode " + Quote("pathA=" + Win(local)) +
                                       " --data-urlencode " + Quote("pathB=" + Win(remote)))["errCode"],
            0);
  ASSERT_EQ(node.Post("/add-node", pair + " --data-urlencode " + Quote("pathA=" + Win(idle)) +
                                       " --data-urlencode " + Quote("pathB=" + Win(remote)))["errCode"],
            0);
  ASSERT_TRUE(e2e::WaitUntil([&] {
    return node.Admin("/get-node?path=" + Win(local)).Json()["result"].value("Status", "") == "wait";
  }, 120s)) << node.Output();
  EXPECT_EQ(e2e::ReadText(remote / "d/e/c.txt"), "ccc");

  EXPECT_TRUE(driver.Passes("nodesync_browser.mjs",
                            {node.Base(), driver.Screenshots(node.Dir()), Win(local), Win(idle), peer.Base() + "@" + Win(remote)},
                            node));
}

}  // namespace
