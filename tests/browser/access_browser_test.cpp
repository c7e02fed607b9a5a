// A browser session beside pages of another origin (access_browser.mjs) in
// headless Chromium against the real binary. The console is reached at
// 127.0.0.1 (the loopback login) and at 127.0.0.2 (a real login), which needs
// a network namespace of its own where 127.0.0.2 is a source address.
// playwright-core is looked up in NV_NODE_MODULES, else in the checkout's
// node_modules; screenshots go to NV_SCREENSHOT_DIR (default: the test's
// folder, kept with NV_KEEP_TEST_DIR).
#include <gtest/gtest.h>

#include <iostream>

#include "console_harness.h"

namespace {

namespace fs = std::filesystem;
using contest::json;
using contest::Quote;

const bool kOwnNetwork = contest::EnterOwnNetwork();

TEST(AccessBrowserTest, PagesOfAnotherOriginCannotActThroughTheBrowser) {
  const char* src = std::getenv("NV_SOURCE_DIR");
  const char* password = std::getenv("NV_DEFAULT_ADMIN_PASSWORD");
  ASSERT_TRUE(src && password && *password);
  const char* own = std::getenv("NV_NODE_MODULES");
  const std::string modules = own != nullptr ? own : std::string(src) + "/node_modules";
  if (!fs::exists(modules + "/playwright-core") || !fs::exists("/usr/bin/chromium"))
    GTEST_SKIP() << "playwright-core or chromium is not installed";
  if (!kOwnNetwork) GTEST_SKIP() << "needs a network namespace of its own";
  ASSERT_EQ(std::system("ip route replace local 127.0.0.2 dev lo src 127.0.0.2 table local"), 0);

  contest::Service svc;
  svc.StartWith([](json& cfg) { cfg["admin"]["loAuthLogin"] = true; });
  ASSERT_TRUE(svc.Running()) << svc.Output();

  const char* shot_env = std::getenv("NV_SCREENSHOT_DIR");
  const std::string shots = shot_env ? shot_env : svc.Dir().string();
  fs::create_directories(shots);
  const std::string port = std::to_string(svc.port());
  const std::string cmd = "NODE_PATH=" + Quote(modules) + " node " +
                          Quote(std::string(src) + "/tests/browser/access_browser.mjs") + " " +
                          Quote("http://127.0.0.1:" + port) + " " + Quote("http://127.0.0.2:" + port) + " " +
                          Quote(password) + " " + Quote(shots) + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = pclose(p);
  std::cout << out;
  EXPECT_EQ(rc, 0) << out << "\n" << svc.Output();
  const json cfg = svc.Config();
  std::vector<std::string> names;
  for (const auto& u : cfg["user"]) names.push_back(u["username"].get<std::string>());
  EXPECT_NE(std::find(names.begin(), names.end(), "friend"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "mallory"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "mallory2"), names.end());
  EXPECT_NE(svc.Output().find("refused POST /add-userinfo from another origin(http://127.0.0.2:"), std::string::npos);
}

}  // namespace
