// The file-service switches from the real binary over curl: the file service
// and the loopback login switched off and on, and the office address with
// its test (a server that answers, one that refuses, one that never
// answers): each answer, the configuration before and after, whether the
// file was written again, and the user-action log line.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "console_harness.h"
#include "write_docserver.h"

namespace {

using contest::json;
using contest::Quote;
using contest::Reply;
using contest::Service;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char kSuccess[] = R"({"errCode":0,"errMsg":"success"})";

// A refusal of an address the test could reach: the client's own text, or
// the handler's when a busy machine ran out of the second first.
bool Refused(const json& j, const std::string& text) {
  if (j["errCode"] != 1 || !j["errMsg"].is_string()) return false;
  const std::string msg = j["errMsg"];
  return msg.find(text) != std::string::npos || msg.find("no answer within 1000 ms") != std::string::npos;
}

// The configuration file's identity: every save renames a new file into place.
ino_t Inode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

class FileServiceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_.StartWith([&](json& cfg) {
      cfg["user"] = json::array({contest::Account("nora", "nora12345", false, "C:" + svc_.Dir().string())});
    });
    ASSERT_TRUE(svc_.Running()) << svc_.Output();
    ASSERT_EQ(svc_.Login("admin", contest::AdminPassword()).Json()["errCode"], 0);
    ASSERT_EQ(svc_.Login("nora", "nora12345").Json()["errCode"], 0);
  }
  Reply Post(const std::string& user, const std::string& route, const std::string& form = "-X POST") {
    return user.empty() ? svc_.Curl(form + " " + Quote(svc_.Url(route))) : svc_.As(user, route, form);
  }
  Reply SetOffice(const std::string& url) {
    return Post("admin", "/update-fileSetting", "--data-urlencode " + Quote("officeUrl=" + url));
  }
  json Admin() { return svc_.Config()["admin"]; }
  int Entries(const std::string& text) {
    return contest::CountOf(svc_.Output(), "username:admin, content:" + text);
  }
  // Who a request from 127.0.0.1 without a cookie is.
  json Loopback() { return svc_.Curl(Quote(svc_.Url("/get-sysInfo")), "127.0.0.1").Json()["username"]; }

  Service svc_;
};

TEST_F(FileServiceE2E, SwitchesChangeSaveAndLog) {
  writetest::DocServer docs({});  // answers 404 to every path
  const std::string office = docs.Url("/web-apps/api.js");
  struct Case {
    std::string route, form, key;
    json before, after;
    std::string entry;
  };
  const Case cases[] = {
      {"/stop-fileService", "-X POST", "FileSwitch", true, false, "stop file service success"},
      {"/stop-fileService", "-X POST", "FileSwitch", false, false, "stop file service success"},
      {"/start-fileService", "-X POST", "FileSwitch", false, true, "start file service success"},
      {"/start-fileService", "-X POST", "FileSwitch", true, true, "start file service success"},
      {"/start-loAuthLogin", "-X POST", "loAuthLogin", false, true, "start lo(127.0.0.1) auth login success"},
      {"/stop-loAuthLogin", "-X POST", "loAuthLogin", true, false, "stop lo(127.0.0.1) auth login success"},
      {"/stop-loAuthLogin", "-X POST", "loAuthLogin", false, false, "stop lo(127.0.0.1) auth login success"},
      {"/update-fileSetting", "--data-urlencode " + Quote("officeUrl=" + office), "OfficeUrl", "", office,
       "update file setting officeUrl success"},
      {"/update-fileSetting", "--data-urlencode " + Quote("officeUrl=" + office), "OfficeUrl", office, office,
       "update file setting officeUrl success"},
      {"/update-fileSetting", "-d officeUrl=", "OfficeUrl", office, "", "update file setting officeUrl success"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route + " " + c.form);
    EXPECT_EQ(Admin()[c.key], c.before);
    const ino_t file = Inode(svc_.ConfigPath());
    const int entries = Entries(c.entry);
    EXPECT_EQ(Post("admin", c.route, c.form).body, kSuccess);
    EXPECT_EQ(Admin()[c.key], c.after);
    // Saved exactly when the value changed.
    EXPECT_EQ(Inode(svc_.ConfigPath()) != file, c.before != c.after);
    EXPECT_TRUE(e2e::WaitUntil([&] { return Entries(c.entry) == entries + 1; }, 30s)) << c.entry;
  }
  // The switches act on the next request.
  EXPECT_EQ(svc_.As("nora", "/file-management/api").Json()["errCode"], 0);
  ASSERT_EQ(Post("admin", "/stop-fileService").body, kSuccess);
  EXPECT_EQ(svc_.As("nora", "/file-management/api").Json()["errCode"], 1001);
  ASSERT_EQ(Post("admin", "/start-fileService").body, kSuccess);
  EXPECT_EQ(Loopback(), nullptr);
  ASSERT_EQ(Post("admin", "/start-loAuthLogin").body, kSuccess);
  EXPECT_EQ(Loopback(), "nologin");
  // A real login keeps its session when the loopback login goes off.
  ASSERT_EQ(Post("admin", "/stop-loAuthLogin").body, kSuccess);
  EXPECT_EQ(Loopback(), nullptr);
  EXPECT_EQ(svc_.As("admin", "/get-sysInfo").Json()["username"], "admin");
}

TEST_F(FileServiceE2E, OnlyAdministratorsSwitch) {
  for (const char* route : {"/start-loAuthLogin", "/stop-fileService", "/update-fileSetting"}) {
    SCOPED_TRACE(route);
    Reply other = Post("nora", route, "-d officeUrl=");
    EXPECT_NE(other.body.find("<title>文件管理</title>"), std::string::npos) << other.body.substr(0, 300);
    Reply none = Post("", route, "-d officeUrl=");
    EXPECT_NE(none.body.find("<title>登陆</title>"), std::string::npos) << none.body.substr(0, 300);
  }
  EXPECT_EQ(Admin()["loAuthLogin"], false);
  EXPECT_EQ(Admin()["FileSwitch"], true);
}

TEST_F(FileServiceE2E, OfficeAddressIsTestedFirst) {
  // A server that answers 404, a port that refuses, and one that takes the
  // connection and never answers.
  writetest::DocServer docs({});
  const int refusing = contest::FreePort();
  const int silent = contest::FreePort();
  contest::PortBlocker blocker(silent);
  ASSERT_TRUE(blocker.ok());
  const std::string kept = docs.Url("/office.js");
  ASSERT_EQ(SetOffice(kept).body, kSuccess);
  // Its entry reaches the program log a moment after the answer.
  ASSERT_TRUE(e2e::WaitUntil([&] { return Entries("update file setting officeUrl success") > 0; }, 30s));
  const int entries = Entries("update file setting officeUrl success");
  struct Case {
    std::string url;
    std::string error;  // a part of errMsg
    bool network;       // a refusal after a connection try
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(refusing) + "/", "Couldn't connect", true},
      {"http://127.0.0.1:" + std::to_string(silent) + "/", "timed out", true},
      {"ftp://" + docs.Url("/").substr(7), "ftp", false},
      {"/office.js", "Get /office.js: ", false},  // a path alone parses, but has no scheme to GET
      {"http://[::1", "parse \"http://[::1\": ", false},
      {"http://127.0.0.1:99999/", "parse \"", false},
      {"not a url", "parse \"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto start = std::chrono::steady_clock::now();
    json j = SetOffice(c.url).Json();
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.network) {
      EXPECT_TRUE(Refused(j, c.error)) << j.dump();
    } else {
      EXPECT_EQ(j["errCode"], 1) << j.dump();
      EXPECT_NE(j["errMsg"].get<std::string>().find(c.error), std::string::npos) << j.dump();
    }
    // The test has a deadline of a second: far below this bound even on a
    // busy machine, far below the client's default minute.
    EXPECT_LT(took, 15s);
    EXPECT_EQ(Admin()["OfficeUrl"], kept);
  }
  EXPECT_FALSE(svc_.LoggedNow("admin", "update file setting officeUrl failed"));
  EXPECT_EQ(Entries("update file setting officeUrl success"), entries);
  EXPECT_EQ(docs.requests(), 1);  // only the address that was kept was asked for
}

}  // namespace
