// The directory-service row of the settings page in headless Chromium
// (relay_browser.mjs) against the real binary. playwright-core is looked up in
// NV_NODE_MODULES, else in the checkout's node_modules; screenshots go to
// NV_SCREENSHOT_DIR (default: the test's folder, kept with NV_KEEP_TEST_DIR).
#include <gtest/gtest.h>

#include <iostream>

#include "console_harness.h"

namespace {

namespace fs = std::filesystem;
using contest::json;
using contest::Quote;

const bool kOwnNetwork = contest::EnterOwnNetwork();

TEST(RelayBrowserTest, DirectoryServiceRow) {
  const char* src = std::getenv("NV_SOURCE_DIR");
  const char* password = std::getenv("NV_DEFAULT_ADMIN_PASSWORD");
  ASSERT_TRUE(src && password && *password);
  const char* own = std::getenv("NV_NODE_MODULES");
  const std::string modules = own != nullptr ? own : std::string(src) + "/node_modules";
  if (!fs::exists(modules + "/playwright-core") || !fs::exists("/usr/bin/chromium"))
    GTEST_SKIP() << "playwright-core or chromium is not installed";
  std::cout << (kOwnNetwork ? "in a network namespace of its own\n" : "on the machine's network\n");

  contest::Service svc;
  const int dirPort = contest::FreePort();
  svc.StartDefault();
  ASSERT_TRUE(svc.Running()) << svc.Output();

  const char* shot_env = std::getenv("NV_SCREENSHOT_DIR");
  const std::string shots = shot_env ? shot_env : svc.Dir().string();
  fs::create_directories(shots);
  const std::string cmd = "NODE_PATH=" + Quote(modules) + " node " +
                          Quote(std::string(src) + "/tests/browser/relay_browser.mjs") + " " +
                          Quote("http://127.0.0.1:" + std::to_string(svc.port())) + " " + Quote(password) + " " +
                          std::to_string(dirPort) + " " + Quote(shots) + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = pclose(p);
  std::cout << out;
  EXPECT_EQ(rc, 0) << out << "\n" << svc.Output();
  json br = svc.Config()["BRServer"];
  EXPECT_EQ(br["port"], dirPort);
  EXPECT_EQ(br["token"], "browserTok01");
  EXPECT_EQ(br["status"], false);
}

}  // namespace
