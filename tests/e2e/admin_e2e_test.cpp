// The administration routes from the real binary: accounts, settings, the
// local-file page, the version check and the online upgrade, with their
// texts, codes, user-log entries and saves.
#include <gtest/gtest.h>

#include <optional>

#include "admin_harness.h"

namespace {

using admintest::Answer;
using admintest::Console;
using admintest::json;
using admintest::Quote;
namespace fs = std::filesystem;

class AdminE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    console_.Start([](json&) {});
    ASSERT_TRUE(console_.Running()) << console_.Output();
    ASSERT_TRUE(console_.Login("admin", "admin123")) << console_.Output();
  }
  Answer Post(const std::string& user, const std::string& path, const std::string& form) {
    return console_.As(user, form + " " + Quote(console_.Url(path)));
  }
  static std::string Form(std::initializer_list<std::pair<const char*, std::string>> fields) {
    std::string out;
    for (const auto& [k, v] : fields) out += " --data-urlencode " + Quote(std::string(k) + "=" + v);
    return out;
  }
  json Users() { return console_.Config()["user"]; }
  static std::optional<json> Find(const json& list, const std::string& name) {
    for (const auto& u : list) {
      if (u.value("username", "") == name || u.value("Username", "") == name) return u;
    }
    return std::nullopt;
  }
  Console console_;
};

TEST_F(AdminE2ETest, AccountsAddUpdateDelete) {
  // Without a session: the JSON routes say so, the others show the login page.
  Answer a = console_.Curl(Quote(console_.Url("/get-currentuser/api")));
  EXPECT_EQ(a.Json()["errMsg"], "not login");
  a = console_.Curl(Quote(console_.Url("/user/api")));
  EXPECT_EQ(a.Json()["errMsg"], "not login");
  a = console_.Curl("-d username=x -d password=y " + Quote(console_.Url("/add-userinfo")));
  EXPECT_EQ(a.status, 200);
  EXPECT_FALSE(a.Json().is_object()) << "the login page, not a JSON reply";

  struct Case {
    std::string name, password;
    const char* want;
  };
  for (const Case& c : {Case{"", "pw1234", "username is null"}, Case{"bob", "", "password is null"},
                        Case{"nologin", "pw1234", "nologin is reserved username"},
                        Case{"admin", "pw1234", "user already exists"},
                        Case{"a/b", "pw1234", "username(a/b) must not contain \"/\", \"\\\" or \"..\""}}) {
    SCOPED_TRACE(c.name);
    a = Post("admin", "/add-userinfo", Form({{"username", c.name}, {"password", c.password}, {"isAdmin", "no"}}));
    EXPECT_EQ(a.Json()["errCode"], 1);
    EXPECT_EQ(a.Json()["errMsg"], c.want);
    EXPECT_TRUE(console_.Logged("admin", "add user(" + c.name + ") failed(" + c.want + ")"));
  }
  a = Post("admin", "/add-userinfo", Form({{"username", "bob&#+"}, {"password", "pw1234"}, {"isAdmin", "no"}}));
  EXPECT_EQ(a.body, R"({"errCode":0,"errMsg":"success"})");
  EXPECT_TRUE(console_.Logged("admin", "add user(bob&#+) success"));
  std::optional<json> bob = Find(Users(), "bob&#+");
  ASSERT_TRUE(bob);
  EXPECT_EQ((*bob)["password"], Console::Md5("pw1234"));
  EXPECT_EQ((*bob)["IsAdmin"], false);

  // The list: own row first, no digests anywhere.
  a = console_.As("admin", Quote(console_.Url("/user/api")));
  json list = a.Json();
  ASSERT_EQ(list["count"], 2);
  EXPECT_EQ(list["user"][0]["Username"], "admin");
  EXPECT_EQ(list["user"][0]["IsCurrent"], true);
  EXPECT_EQ(list["user"][0]["Role"], "超级管理员");
  EXPECT_EQ(list["user"][1]["Role"], "普通用户");
  EXPECT_EQ(a.body.find(Console::Md5("pw1234")), std::string::npos);
  EXPECT_EQ(a.body.find(Console::Md5("admin123")), std::string::npos);

  // An ordinary user sees his own row and may change nothing.
  ASSERT_TRUE(console_.Login("bob&#+", "pw1234"));
  list = console_.As("bob&#+", Quote(console_.Url("/user/api"))).Json();
  ASSERT_EQ(list["count"], 1);
  EXPECT_EQ(list["user"][0]["Username"], "bob&#+");
  a = Post("bob&#+", "/add-userinfo", Form({{"username", "eve"}, {"password", "pw1234"}}));
  EXPECT_EQ(a.Json()["errMsg"], "permission denied");
  EXPECT_TRUE(console_.Logged("bob&#+", "add user(eve) failed(permission denied)"));
  a = console_.As("bob&#+", "-X DELETE " + Quote(console_.Url("/delete-userinfo?name=admin")));
  EXPECT_EQ(a.Json()["errMsg"], "permission denied");
  EXPECT_TRUE(console_.Logged("bob&#+", "delete user failed, permission denied"));

  // "***" keeps the password and still applies the flag.
  a = Post("admin", "/update-userinfo", Form({{"username", "bob&#+"}, {"password", "***"}, {"isAdmin", "yes"}}));
  EXPECT_EQ(a.Json()["errCode"], 0);
  EXPECT_TRUE(console_.Logged("admin", "update user(bob&#+) success"));
  bob = Find(Users(), "bob&#+");
  EXPECT_EQ((*bob)["password"], Console::Md5("pw1234"));
  EXPECT_EQ((*bob)["IsAdmin"], true);
  a = Post("admin", "/update-userinfo", Form({{"username", "zed"}, {"password", "x"}}));
  EXPECT_EQ(a.Json()["errMsg"], "not found user");
  EXPECT_TRUE(console_.Logged("admin", "update user(zed) failed(not found user)"));

  // The super administrator: the placeholder digest keeps the password.
  a = Post("admin", "/update-superUser", Form({{"username", "root"}, {"password", Console::Md5("***")}}));
  EXPECT_EQ(a.Json()["errCode"], 0);
  EXPECT_TRUE(console_.Logged("admin", "update super user(root) success"));
  json cfg = console_.Config();
  EXPECT_EQ(cfg["admin"]["username"], "root");
  EXPECT_EQ(cfg["admin"]["password"], Console::Md5("admin123"));
  ASSERT_TRUE(console_.Login("root", "admin123"));
  a = console_.As("root", Quote(console_.Url("/get-user")));
  EXPECT_EQ(a.Json()["username"], "root");

  // Deleting: by name as a query value, the super administrator never.
  a = console_.As("root", "-X DELETE " + Quote(console_.Url("/delete-userinfo?name=root")));
  EXPECT_EQ(a.Json()["errMsg"], "forbid delete super admin user");
  EXPECT_TRUE(console_.Logged("root", "delete user(root) failed(forbid delete super admin user)"));
  a = console_.As("root", "-X DELETE " + Quote(console_.Url("/delete-userinfo?name=bob%26%23%2B")));
  EXPECT_EQ(a.Json()["errCode"], 0) << a.body;
  EXPECT_TRUE(console_.Logged("root", "delete user(bob&#+) success"));
  EXPECT_FALSE(Find(Users(), "bob&#+"));
}

TEST_F(AdminE2ETest, SettingsFormsCheckStoreAndLog) {
  Answer a = console_.As("admin", Quote(console_.Url("/setting/api")));
  json page = a.Json();
  EXPECT_EQ(page["curWebport"], console_.port());
  EXPECT_EQ(page["logData"]["level"], "debug");
  EXPECT_EQ(page["ServerConfig"]["validPort"], "1-65535");
  EXPECT_TRUE(page["autoUrl"].get<std::string>().starts_with("/file-management?user=admin&token="));
  EXPECT_EQ(page["autoUrl"].get<std::string>().find(Console::Md5("admin123")), std::string::npos)
      << "the token is not the digest itself";

  struct Case {
    const char* path;
    std::string form;
    const char* msg;
    const char* entry;
  };
  const std::string own = std::to_string(console_.port() == 8866 ? 8867 : console_.port());
  const Case cases[] = {
      {"/update-web-protocol", Form({{"protocol", "HTTPS"}, {"webPort", "8866"}}), "protocol(HTTPS) is error",
       "update web protocol failed(map[errCode:1 errMsg:protocol(HTTPS) is error])"},
      {"/update-web-protocol", Form({{"protocol", "http"}, {"webPort", "abc"}}), "illegal symbol(abc)",
       "update web protocol failed(map[errCode:1 errMsg:illegal symbol(abc)])"},
      {"/update-logConfig", Form({{"level", "debug"}, {"day", "31"}, {"userlogday", "30"}}), "day(31) is error(1-30)",
       "update log config failed(map[errCode:1 errMsg:day(31) is error(1-30)])"},
      {"/update-logConfig", Form({{"level", "debug"}, {"day", "3"}, {"userlogday", "366"}}),
       "userLogDay(366) is error(1-365)", "update log config failed(map[errCode:1 errMsg:userLogDay(366) is error(1-365)])"},
      {"/update-portConfig", Form({{"firstAutoPort", "0"}, {"validPort", "1-2"}}), "firstAutoConfigPort(0) is error",
       "update port config failed(map[errCode:1 errMsg:firstAutoConfigPort(0) is error])"},
      {"/update-portConfig", Form({{"firstAutoPort", "9000"}, {"validPort", "9000-8000"}}), "9000-8000 is invalid",
       "update port config failed(9000-8000 is invalid)"},
      {"/update-tmpStorage", Form({{"tmpStorage", "/tmp"}, {"tmpStorageTime", "x"}}), "time(x) is error",
       "update tmpStorage failed(map[errCode:1 errMsg:time(x) is error])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg);
    a = Post("admin", c.path, c.form);
    EXPECT_EQ(a.Json()["errCode"], 1) << a.body;
    EXPECT_EQ(a.Json()["errMsg"], c.msg);
    EXPECT_TRUE(console_.Logged("admin", c.entry));
  }
  // The console's own port is taken.
  a = Post("admin", "/update-web-protocol",
           Form({{"protocol", "https"}, {"webPort", std::to_string(console_.port())}}));
  EXPECT_EQ(a.Json()["errCode"], 0) << "the stored port is the running one: only the protocol changes";
  EXPECT_EQ(console_.Config()["admin"]["webProtocol"], "https");

  // Accepted changes are stored and saved.
  a = Post("admin", "/update-logConfig", Form({{"level", "info"}, {"day", "7"}, {"userlogday", "90"}}));
  EXPECT_EQ(a.Json()["errCode"], 0);
  EXPECT_TRUE(console_.Logged("admin", "update log config success"));
  json log = console_.Config()["log"];
  EXPECT_EQ(log["level"], "info");
  EXPECT_EQ(log["day"], 7);
  EXPECT_EQ(log["userLogDay"], 90);
  a = Post("admin", "/update-portConfig", Form({{"firstAutoPort", "8100"}, {"validPort", "80,443,8000-9000"}}));
  EXPECT_EQ(a.Json()["errCode"], 0);
  EXPECT_EQ(console_.Config()["serverConfig"]["validPort"], "80,443,8000-9000");
  EXPECT_EQ(console_.Config()["serverConfig"]["firstAutoPort"], 8100);
  const std::string file = (console_.Files() / "version.txt").string();
  a = Post("admin", "/update-tmpStorage", Form({{"tmpStorage", file}, {"tmpStorageTime", "100"}}));
  EXPECT_EQ(a.Json()["errMsg"], "folderPath(" + file + ") unexist");
  EXPECT_TRUE(console_.Logged("admin", "tmpStorage(" + file + ") unexist"));
  a = Post("admin", "/update-tmpStorage", Form({{"tmpStorage", console_.Files().string()}, {"tmpStorageTime", "-5"}}));
  EXPECT_EQ(a.Json()["errCode"], 0);
  EXPECT_EQ(console_.Config()["admin"]["tmpStorageTime"], -5);
  a = Post("admin", "/update-tmpStorage", Form({{"tmpStorage", "000"}, {"tmpStorageTime", "000"}}));
  EXPECT_EQ(console_.Config()["admin"]["tmpStorage"], (console_.Svc() / "tmpStorage").string());
  EXPECT_EQ(console_.Config()["admin"]["tmpStorageTime"], 43200);
}

TEST_F(AdminE2ETest, LocalFileRootsAndUsage) {
  fs::create_directories(console_.Files() / "media");
  ASSERT_EQ(Post("admin", "/add-userinfo", Form({{"username", "carol"}, {"password", "pw1234"}})).Json()["errCode"], 0);
  const std::string win = "C:" + (console_.Files() / "media").string();
  std::string back = win;
  for (char& c : back) c = c == '/' ? '\\' : c;
  Answer a = Post("admin", "/update-localFileUser",
                  Form({{"username", "carol"}, {"rootDir", back + "\\"}, {"readOnly", "no"}, {"noDeleteStr", "YES"}}));
  EXPECT_EQ(a.Json()["errCode"], 0) << a.body;
  EXPECT_TRUE(console_.Logged("admin", "update user(carol) local file success"));
  std::optional<json> carol = Find(Users(), "carol");
  ASSERT_TRUE(carol);
  EXPECT_EQ((*carol)["localFileDir"], win);
  EXPECT_EQ((*carol)["localFileSwitch"], true);
  EXPECT_EQ((*carol)["localFileNoDeleteAtr"], false) << "only the exact lower-case yes sets a right";

  a = Post("admin", "/update-localFileUser", Form({{"username", "carol"}, {"rootDir", "//"}}));
  EXPECT_EQ(a.Json()["errMsg"], "no LocalFileDir");
  a = Post("admin", "/update-localFileUser", Form({{"username", "nobody"}, {"rootDir", "/"}}));
  EXPECT_EQ(a.Json()["errMsg"], "not found user");
  EXPECT_TRUE(console_.Logged("admin", "update user(nobody) local file failed(not found user)"));
  a = Post("admin", "/stop-localFileUser", Form({{"username", ""}}));
  EXPECT_EQ(a.Json()["errMsg"], "localUserName is null");
  EXPECT_TRUE(console_.Logged("admin", "update user local file failed, localUserName is null"));

  a = console_.As("admin", Quote(console_.Url("/localFile")));
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("文件设置"), std::string::npos);
  EXPECT_NE(a.body.find("free:"), std::string::npos) << "carol's usage";
  EXPECT_EQ(a.body.find(Console::Md5("pw1234")), std::string::npos);

  a = console_.As("admin", "-X DELETE " + Quote(console_.Url("/delete-userinfo?name=carol")));
  EXPECT_EQ(a.Json()["errMsg"], "delete user failed, please stop user(carol) localFile function");
  EXPECT_EQ(Post("admin", "/stop-localFileUser", Form({{"username", "carol"}})).Json()["errCode"], 0);
  EXPECT_TRUE(console_.Logged("admin", "stop user(carol) local file success"));
  a = Post("admin", "/start-localFile", "-d x=1");
  EXPECT_EQ(a.Json()["errCode"], 0);
  EXPECT_TRUE(console_.Logged("admin", "start local file success"));
}

// A signed release under "norvane/" of more than 1 MiB, served by the fixture.
void MakeRelease(const Console& c, const std::string& name, bool sign) {
  const fs::path stage = c.Dir() / "stage";
  fs::create_directories(stage / "norvane" / "static");
  admintest::WriteText(stage / "norvane" / "release.txt", "new release");
  std::string filler(1300 << 10, '\0');
  uint64_t x = 88172645463325252ull;
  for (char& ch : filler) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    ch = static_cast<char>(x);
  }
  admintest::WriteText(stage / "norvane" / "static" / "filler.bin", filler);
  const std::string out = (c.Files() / name).string();
  ASSERT_EQ(std::system(("tar -czf " + Quote(out) + " -C " + Quote(stage.string()) + " norvane").c_str()), 0);
  if (sign) {
    const char* key = std::getenv("NV_UPGRADE_SIGNING_KEY");
    ASSERT_TRUE(key && *key);
    ASSERT_EQ(std::system(("openssl pkeyutl -sign -rawin -inkey " + Quote(key) + " -in " + Quote(out) + " -out " +
                           Quote(out + ".sig"))
                              .c_str()),
              0);
  }
}

TEST_F(AdminE2ETest, VersionCheckAndUpgrade) {
  Answer a = console_.Curl(Quote(console_.Url("/get-version")));
  EXPECT_EQ(a.Json()["newVersion"], "");
  EXPECT_EQ(a.Json()["errCode"], "0");
  a = console_.Curl(Quote(console_.Url("/check-version")));
  EXPECT_EQ(a.Json()["errCode"], "1") << "the fixture has no version yet";
  EXPECT_EQ(a.Json()["errMsg"], "no version");
  admintest::WriteText(console_.Files() / "version.txt", "v9.9.9");
  a = console_.Curl(Quote(console_.Url("/check-version")));
  EXPECT_EQ(a.body, R"({"errCode":"0","errMsg":"success"})");
  EXPECT_EQ(console_.Curl(Quote(console_.Url("/get-version"))).Json()["newVersion"], "v9.9.9");
  EXPECT_NE(admintest::ReadText(console_.Files() / "version-requests.txt").find("version=v2.2.0-beta1"),
            std::string::npos);

  a = console_.Curl(Quote(console_.Url("/upgrade-norvaneFile")));
  EXPECT_EQ(a.body, R"({"errCode":1,"errMsg":"未登录"})");
  ASSERT_EQ(Post("admin", "/add-userinfo", Form({{"username", "dave"}, {"password", "pw1234"}})).Json()["errCode"], 0);
  ASSERT_TRUE(console_.Login("dave", "pw1234"));
  a = console_.As("dave", Quote(console_.Url("/upgrade-norvaneFile")));
  EXPECT_EQ(a.Json()["errMsg"], "permission denied");

  admintest::WriteText(console_.Svc() / "release.txt", "old release");
  MakeRelease(console_, "norvane-linux-v9.9.9.tar.gz", true);
  a = console_.As("admin", Quote(console_.Url("/upgrade-norvaneFile")));
  EXPECT_EQ(a.body, R"({"errCode":0,"errMsg":"success"})");
  for (int i = 0; i < 200 && !fs::exists(console_.Svc() / "upgrade.lock"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(admintest::ReadText(console_.Svc() / "release.txt"), "new release");
  EXPECT_EQ(admintest::ReadText(console_.Svc() / "release.txt.nv"), "old release");
  EXPECT_TRUE(fs::exists(console_.Svc() / "upgrade.lock"));
  EXPECT_FALSE(fs::exists(console_.Svc() / "norvane-linux-tmp.tar.gz"));

  // A check empties the status; an unsigned release then fails and is removed.
  EXPECT_EQ(console_.Curl(Quote(console_.Url("/check-version"))).Json()["errCode"], "0");
  fs::remove(console_.Files() / "norvane-linux-v9.9.9.tar.gz.sig");
  a = console_.As("admin", Quote(console_.Url("/upgrade-norvaneFile")));
  EXPECT_EQ(a.Json()["errCode"], 0);
  fs::remove(console_.Svc() / "upgrade.lock");
  for (int i = 0; i < 100 && console_.Output().find("uncompress failed:signature missing") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(console_.Output().find("uncompress failed:signature missing"), std::string::npos);
  EXPECT_FALSE(fs::exists(console_.Svc() / "upgrade.lock"));
  EXPECT_FALSE(fs::exists(console_.Svc() / "norvane-linux-tmp.tar.gz"));
}

}  // namespace
