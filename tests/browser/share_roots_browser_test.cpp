// Share links and favourites by clicking in headless Chromium, from the real
// binary, for an administrator and an ordinary account: downloads keep their
// names (the list, the phone page, a visitor's folder page), and making,
// listing, opening and downloading links and favourites still work. Driven
// by share_roots_browser.mjs through playwright-core; screenshots go to
// NV_SCREENSHOT_DIR (default: the test's own folder).
#include <gtest/gtest.h>

#include "browser/browser_harness.h"
#include "write_harness.h"

namespace {

using writetest::json;

TEST(ShareRootsBrowser, LinksFavouritesAndDownloadNames) {
  NV_BROWSER_DRIVER(driver);
  // Names a bare Content-Disposition would split, cut or turn into a
  // parameter, and how Chromium saves them: it puts "_" for the '"' that no
  // file system of its platforms takes. ("\" separates a path here, so no
  // such name is reachable.)
  const json names = json::array({json::array({"a,b.txt", "a,b.txt"}), json::array({"a;b.txt", "a;b.txt"}),
                                  json::array({"say \"hi\".txt", "say _hi_.txt"}),
                                  json::array({"résumé 中文.txt", "résumé 中文.txt"}),
                                  json::array({"x; filename*=x.html", "x; filename_=x.html"})});
  writetest::Service svc;
  json accounts = json::array();
  svc.Start([&](json& cfg) {
    cfg["admin"]["loAuthLogin"] = false;  // the visitors have no account
    json users = json::array();
    for (const char* user : {"chief", "alice"}) {
      for (const json& n : names) writetest::WriteText(svc.Native(std::string(user) + "/dl/" + n[0].get<std::string>()), "DL");
      writetest::WriteText(svc.Native(std::string(user) + "/dl/note.txt"), std::string("NOTE ") + user);
      json a = writetest::Account(user, std::string(user) + "pw12", svc.Win(user));
      a["IsAdmin"] = std::string(user) == "chief";
      users.push_back(a);
      accounts.push_back({{"user", user}, {"md5", writetest::Md5Hex(std::string(user) + "pw12")}, {"root", svc.Win(user)}});
    }
    cfg["user"] = users;
  });
  ASSERT_TRUE(svc.Running()) << svc.Output();
  EXPECT_TRUE(driver.Passes("share_roots_browser.mjs",
                            {svc.Url(""), accounts.dump(), names.dump(), driver.Screenshots(svc.Dir())}, svc));
}

}  // namespace
