// The administration routes from the real binary: accounts, settings, the
// local-file page, the link login, the version check and the online upgrade,
// with their texts, codes, user-log entries and saves.
#include <gtest/gtest.h>

#include <optional>

#include "admin_harness.h"

namespace {

using admintest::Answer;
using admintest::Console;
using admintest::WaitUntil;
using admintest::json;
using admintest::Md5;
using admintest::Quote;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each pair becomes its own curl option, sent in the order given. With name=value,
// --data-urlencode encodes only the part after the first "=", so the value "bob&#+" arrives whole
// instead of being split at "&", while the field names must already be plain. An empty value still
// sends the field, which the "is null" cases rely on. Each piece starts with a space, so the
// result can be joined to other arguments.
std::string Form(std::initializer_list<std::pair<const char*, std::string>> fields) {
  std::string out;
  for (const auto& [k, v] : fields) out += " --data-urlencode " + Quote(std::string(k) + "=" + v);
  return out;
}

// Accepts both spellings of the key, because the config's rows say "username" and the rows of
// /user/api say "Username". The row is returned as a copy, so it must be looked up again after a
// request that changes it. Don't search for an empty name: a missing key reads as "" and would
// match.
std::optional<json> Find(const json& list, const std::string& name) {
  for (const auto& u : list) {
    if (u.value("username", "") == name || u.value("Username", "") == name) return u;
  }
  return std::nullopt;
}

// gtest builds a new fixture object for each test, so each test has a Console of its own and no
// account or setting carries over to the next one.
class AdminE2ETest : public ::testing::Test {
 protected:
  void SetUp() override { StartAs(); }
  // The folder is the installation folder's name, and the upgrade route refuses to work under a
  // name other than "norvane". The login leaves a session for "admin" that the later As, GetAs and
  // Post calls use. A failed ASSERT here leaves only this function, but gtest skips the test body
  // when SetUp has failed fatally.
  void StartAs(const std::string& folder = "norvane") {
    console_.Start({}, folder);
    ASSERT_TRUE(console_.Running()) << console_.Output();
    ASSERT_TRUE(console_.Login("admin", "admin123")) << console_.Output();
  }
  // The form is a piece of curl command line, and its data option is what turns the request into a
  // POST. Routes without fields are therefore called with "-d x=1"; an empty form would go out as
  // a GET.
  Answer Post(const std::string& user, const std::string& path, const std::string& form) {
    return console_.As(user, form + " " + Quote(console_.Url(path)));
  }
  // The query is put into the address as it stands, so the caller must percent-encode the name
  // himself.
  Answer Delete(const std::string& user, const std::string& query) {
    return console_.As(user, "-X DELETE " + Quote(console_.Url("/delete-userinfo?" + query)));
  }
  // These are the stored rows, which carry the password digest; the rows of /user/api must not.
  json Users() { return console_.Config()["user"]; }
  // Goes through the real route with the administrator's session, so the name and password must
  // pass the route's checks. The ASSERT ends only this helper: a test that calls it goes on after
  // a failure.
  void AddUser(const std::string& name, const std::string& password, bool admin = false) {
    Answer a = Post("admin", "/add-userinfo",
                    Form({{"username", name}, {"password", password}, {"isAdmin", admin ? "yes" : "no"}}));
    ASSERT_EQ(a.Json()["errCode"], 0) << a.body;
  }
  Console console_;
};

// The login page comes with status 200, so the status cannot tell a refusal from an answer, and
// the title has to be looked for.
bool IsLoginPage(const Answer& a) {
  return a.status == 200 && !a.IsJson() && a.body.find("<title>登陆") != std::string::npos;
}

// One account lives through the whole test: created, refused as an ordinary user, promoted,
// demoted and deleted, with each block relying on the state the block before it left. The name
// "bob&#+" is chosen so that form encoding, HTML escaping and query encoding each have something
// to get wrong.
TEST_F(AdminE2ETest, AccountsAddUpdateDelete) {
  // Without a session: the JSON routes say so, the others show the login page.
  EXPECT_EQ(console_.Get("/get-currentuser/api").body, R"({"errCode":1,"errMsg":"not login"})");
  // "/user/api" and "/user/" are one route with a free tail: the tail "api" is refused in JSON,
  // the page form with the login page.
  EXPECT_EQ(console_.Get("/user/api").Json()["errMsg"], "not login");
  EXPECT_TRUE(IsLoginPage(console_.Get("/user/")));
  EXPECT_TRUE(IsLoginPage(console_.Get("/get-user")));
  EXPECT_TRUE(IsLoginPage(console_.Curl("-d username=x -d password=y " + Quote(console_.Url("/add-userinfo")))));
  EXPECT_TRUE(IsLoginPage(console_.Curl("-X DELETE " + Quote(console_.Url("/delete-userinfo?name=admin")))));

  struct Case {
    std::string name, password;
    const char* want;
  };
  // "admin" counts as an existing user because the super administrator has a row in the user list
  // too. The three names with "/", "\" and ".." share one text that differs only in the name shown
  // in brackets.
  for (const Case& c : {Case{"", "pw1234", "username is null"}, Case{"bob", "", "password is null"},
                        Case{"nologin", "pw1234", "nologin is reserved username"},
                        Case{"admin", "pw1234", "user already exists"},
                        Case{"a/b", "pw1234", "username(a/b) must not contain \"/\", \"\\\" or \"..\""},
                        Case{"a\\b", "pw1234", "username(a\\b) must not contain \"/\", \"\\\" or \"..\""},
                        Case{"..", "pw1234", "username(..) must not contain \"/\", \"\\\" or \"..\""}}) {
    SCOPED_TRACE(c.name);
    Answer a = Post("admin", "/add-userinfo", Form({{"username", c.name}, {"password", c.password}, {"isAdmin", "no"}}));
    EXPECT_EQ(a.Json()["errCode"], 1);
    EXPECT_EQ(a.Json()["errMsg"], c.want);
    // The entry names the user even when the name is empty: the first case must be logged as "add
    // user() failed(username is null)".
    EXPECT_TRUE(console_.Logged(2, "admin", "add user(" + c.name + ") failed(" + c.want + ")"));
  }
  // Taken after the refusals, so a changed stamp can only come from the accepted request that
  // follows.
  const std::string before = console_.ConfigStamp();
  Answer a = Post("admin", "/add-userinfo", Form({{"username", "bob&#+"}, {"password", "pw1234"}, {"isAdmin", "no"}}));
  EXPECT_EQ(a.body, R"({"errCode":0,"errMsg":"success"})");
  EXPECT_TRUE(console_.Logged(1, "admin", "add user(bob&#+) success"));
  EXPECT_NE(console_.ConfigStamp(), before) << "saved at once";
  std::optional<json> bob = Find(Users(), "bob&#+");
  ASSERT_TRUE(bob);
  // This form sends the password in plain text and the server stores its MD5. The super
  // administrator's form works the other way: it takes the digest.
  EXPECT_EQ((*bob)["password"], Md5("pw1234"));
  EXPECT_EQ((*bob)["IsAdmin"], false);
  EXPECT_EQ((*bob)["loginTime"], 0);
  EXPECT_GT((*bob)["createTime"].get<int64_t>(), 0);

  // The list: own row first, no digests anywhere.
  a = console_.GetAs("admin", "/user/api");
  json list = a.Json();
  // Two rows: the super administrator and bob.
  ASSERT_EQ(list["count"], 2);
  EXPECT_EQ(list["userFlag"], true);
  EXPECT_EQ(list["isAdmin"], true);
  EXPECT_EQ(list["user"][0]["Username"], "admin");
  EXPECT_EQ(list["user"][0]["IsCurrent"], true);
  EXPECT_EQ(list["user"][0]["Role"], "超级管理员");
  EXPECT_EQ(list["user"][1]["Role"], "普通用户");
  EXPECT_EQ(list["user"][1]["IsCurrent"], false);
  // The date takes 10 characters, the space 1 and the time 5, which makes 16. Bob has not logged
  // in yet and his stored loginTime is 0, but the row still carries a time of full length.
  EXPECT_EQ(list["user"][1]["LoginTime"].get<std::string>().size(), 16u) << "YYYY-MM-DD hh:mm";
  // The whole body is searched rather than one field, so a digest under any key would be found.
  EXPECT_EQ(a.body.find(Md5("pw1234")), std::string::npos);
  EXPECT_EQ(a.body.find(Md5("admin123")), std::string::npos);
  a = console_.GetAs("admin", "/user/");
  EXPECT_NE(a.body.find("<title>用户管理</title>"), std::string::npos);
  // Only "&" changes when the name is escaped for HTML; "#" and "+" stay as they are.
  EXPECT_NE(a.body.find("bob&amp;#+"), std::string::npos);
  EXPECT_EQ(a.body.find(Md5("pw1234")), std::string::npos);

  // An ordinary user sees his own row and may change nothing.
  ASSERT_TRUE(console_.Login("bob&#+", "pw1234"));
  list = console_.GetAs("bob&#+", "/user/api").Json();
  ASSERT_EQ(list["count"], 1);
  EXPECT_EQ(list["user"][0]["Username"], "bob&#+");
  EXPECT_EQ(list["user"][0]["IsCurrent"], true);
  json me = console_.GetAs("bob&#+", "/get-currentuser/api").Json();
  EXPECT_EQ(me["username"], "bob&#+");
  EXPECT_EQ(me["isAdmin"], false);
  EXPECT_EQ(me["isSuperAdmin"], false);
  EXPECT_EQ(me["currentVersion"], "v2.2.0-beta1");
  // Empty because bob has not been given a local-file root; once a root is set, this field shows
  // it.
  EXPECT_EQ(me["dir"], "");
  EXPECT_EQ(console_.GetAs("bob&#+", "/get-user").body, R"({"errCode":1,"errMsg":"permission denied"})");
  a = Post("bob&#+", "/add-userinfo", Form({{"username", "eve"}, {"password", "pw1234"}}));
  EXPECT_EQ(a.Json()["errMsg"], "permission denied");
  EXPECT_TRUE(console_.Logged(2, "bob&#+", "add user(eve) failed(permission denied)"));
  // The ordinary user tries to make himself an administrator, with a form that succeeds when the
  // administrator sends it further down.
  a = Post("bob&#+", "/update-userinfo", Form({{"username", "bob&#+"}, {"password", "***"}, {"isAdmin", "yes"}}));
  EXPECT_EQ(a.Json()["errMsg"], "permission denied");
  EXPECT_TRUE(console_.Logged(2, "bob&#+", "update user failed, permission denied"));
  a = Post("bob&#+", "/update-superUser", Form({{"username", "bob&#+"}, {"password", Md5("x")}}));
  EXPECT_EQ(a.Json()["errMsg"], "permission denied");
  EXPECT_TRUE(console_.Logged(2, "bob&#+", "update super user failed, permission denied"));
  a = Delete("bob&#+", "name=admin");
  EXPECT_EQ(a.Json()["errMsg"], "permission denied");
  EXPECT_TRUE(console_.Logged(2, "bob&#+", "delete user failed, permission denied"));
  // The default is true so that a row without the flag fails the check instead of passing for an
  // ordinary account.
  EXPECT_EQ(Find(Users(), "bob&#+")->value("IsAdmin", true), false);

  // "***" keeps the password and still applies the flag.
  a = Post("admin", "/update-userinfo", Form({{"username", "bob&#+"}, {"password", "***"}, {"isAdmin", "yes"}}));
  EXPECT_EQ(a.Json()["errCode"], 0);
  EXPECT_TRUE(console_.Logged(1, "admin", "update user(bob&#+) success"));
  bob = Find(Users(), "bob&#+");
  EXPECT_EQ((*bob)["password"], Md5("pw1234"));
  EXPECT_EQ((*bob)["IsAdmin"], true);
  // Bob still uses the session he opened as an ordinary user, yet he now gets both rows instead of
  // one. The right is read from the account at each request, not fixed at login.
  EXPECT_EQ(console_.GetAs("bob&#+", "/user/api").Json()["count"], 2) << "an administrator now";
  // Nothing changed: success, no save.
  const std::string stamp = console_.ConfigStamp();
  a = Post("admin", "/update-userinfo", Form({{"username", "bob&#+"}, {"password", "***"}, {"isAdmin", "yes"}}));
  EXPECT_EQ(a.Json()["errCode"], 0);
  EXPECT_EQ(console_.ConfigStamp(), stamp);
  // A new password and a lowered flag in one request; the password is plain text again and must
  // end up as its MD5.
  a = Post("admin", "/update-userinfo", Form({{"username", "bob&#+"}, {"password", "newpass1"}, {"isAdmin", "no"}}));
  EXPECT_EQ(a.Json()["errCode"], 0);
  EXPECT_EQ(Find(Users(), "bob&#+")->value("password", ""), Md5("newpass1"));
  EXPECT_TRUE(console_.Login("bob&#+", "newpass1"));

  struct Refusal {
    std::string form;
    const char* msg;
    std::string entry;
  };
  // Without a name the entry drops the brackets, "update user failed(...)", unlike the add route,
  // which logs "add user()". The forms leave out isAdmin, and the name and password checks still
  // give their own texts.
  for (const Refusal& r : {Refusal{Form({{"username", ""}, {"password", "x"}}), "username is null",
                                   "update user failed(username is null)"},
                           Refusal{Form({{"username", "bob&#+"}, {"password", ""}}), "password is null",
                                   "update user(bob&#+) failed(password is null)"},
                           Refusal{Form({{"username", "zed"}, {"password", "x"}}), "not found user",
                                   "update user(zed) failed(not found user)"}}) {
    SCOPED_TRACE(r.msg);
    a = Post("admin", "/update-userinfo", r.form);
    EXPECT_EQ(a.Json()["errCode"], 1);
    EXPECT_EQ(a.Json()["errMsg"], r.msg);
    EXPECT_TRUE(console_.Logged(2, "admin", r.entry));
  }

  // Deleting: by name as a query value; the super administrator never; an
  // empty or unknown name finds nobody.
  a = Delete("admin", "name=admin");
  EXPECT_EQ(a.Json()["errMsg"], "forbid delete super admin user");
  EXPECT_TRUE(console_.Logged(2, "admin", "delete user(admin) failed(forbid delete super admin user)"));
  a = Delete("admin", "name=");
  EXPECT_EQ(a.Json()["errMsg"], "not found user");
  EXPECT_TRUE(console_.Logged(2, "admin", "delete user() failed(not found user)"));
  // %26, %23 and %2B are "&", "#" and "+". Sent raw, "&" would start another query value, "#"
  // would cut the address off and "+" would be read as a space.
  a = Delete("admin", "name=bob%26%23%2B");
  EXPECT_EQ(a.Json()["errCode"], 0) << a.body;
  EXPECT_TRUE(console_.Logged(1, "admin", "delete user(bob&#+) success"));
  EXPECT_FALSE(Find(Users(), "bob&#+"));
  EXPECT_EQ(Users().size(), 1u);

  // The entries are stored with their levels (the action-log page names them).
  a = console_.GetAs("admin", "/log");
  // The levels 1 and 2 that Logged asks for appear on the page as the words INFO and WARN; bob's
  // refusals are the WARN rows.
  EXPECT_NE(a.body.find("<td>admin</td><td>INFO</td>"), std::string::npos);
  EXPECT_NE(a.body.find("<td>bob&amp;#+</td><td>WARN</td>"), std::string::npos);
}

// The loopback user counts as administrator and super administrator, sees
// every row and none as its own; 127.0.0.2 is no loopback client.
TEST(AdminLoopbackTest, LoopbackUserSeesEveryRow) {
  // Not built on the fixture, because the switch loAuthLogin has to be in the config before the
  // console starts and no login is wanted here.
  Console console;
  console.Start([](json& cfg) { cfg["admin"]["loAuthLogin"] = true; });
  ASSERT_TRUE(console.Running()) << console.Output();
  // The last argument makes the request come from 127.0.0.1. No session is involved: the address
  // alone admits the caller, and the action is logged under "nologin".
  Answer a = console.Curl("-d username=carl -d password=pw1234 -d isAdmin=no " + Quote(console.Url("/add-userinfo")),
                          "127.0.0.1");
  EXPECT_EQ(a.body, R"({"errCode":0,"errMsg":"success"})");
  EXPECT_TRUE(console.Logged(1, "nologin", "add user(carl) success"));
  json list = console.Curl(Quote(console.Url("/user/api")), "127.0.0.1").Json();
  // The rows are admin and carl. The loopback user has no row of his own, so no row is marked as
  // current and none is moved to the front.
  ASSERT_EQ(list["count"], 2);
  EXPECT_EQ(list["loginUsername"], "nologin");
  for (const auto& row : list["user"]) EXPECT_EQ(row["IsCurrent"], false) << row.dump();
  EXPECT_EQ(list["user"][0]["Username"], "admin") << "list order";
  json me = console.Curl(Quote(console.Url("/get-currentuser/api")), "127.0.0.1").Json();
  EXPECT_EQ(me["username"], "nologin");
  EXPECT_EQ(me["isAdmin"], true);
  EXPECT_EQ(me["isSuperAdmin"], true);
  EXPECT_EQ(me["dir"], "/");
  // The caller has the right to use this form, so the refusal is about the name alone: "nologin"
  // stands for the loopback user and may not belong to an account.
  a = console.Curl("-d username=nologin -d password=" + Md5("x") + " " + Quote(console.Url("/update-superUser")),
                   "127.0.0.1");
  EXPECT_EQ(a.Json()["errMsg"], "nologin is reserved username");
  // The same address without the loopback source gets no rights, even with loAuthLogin switched
  // on.
  EXPECT_EQ(console.Get("/user/api").Json()["errMsg"], "not login");
}

// The super administrator is stored twice, in the config's "admin" part and as a row of "user",
// and the test checks that each change reaches both. His form takes an MD5 digest, so the "keep
// the password" placeholder is Md5("***") here and not the plain "***" of the account form.
TEST_F(AdminE2ETest, SuperAdministratorForm) {
  // Unchanged name and the placeholder digest: success, nothing saved.
  std::string stamp = console_.ConfigStamp();
  Answer a = Post("admin", "/update-superUser", Form({{"username", "admin"}, {"password", Md5("***")}}));
  EXPECT_EQ(a.body, R"({"errCode":0,"errMsg":"success"})");
  EXPECT_EQ(console_.ConfigStamp(), stamp);
  EXPECT_TRUE(console_.Logged(1, "admin", "update super user(admin) success"));

  // Carl serves twice: his name is the one already taken below, and his row makes the list two
  // long when the super administrator's rights are checked near the end.
  AddUser("carl", "pw1234");
  struct Refusal {
    std::string name, digest;
    const char* msg;
    std::string entry;
  };
  // The root case has a free name and an empty digest, so the digest check is what refuses it. As
  // on the account form, an empty name is logged without brackets.
  for (const Refusal& r :
       {Refusal{"", Md5("x"), "username is null", "update super user failed(username is null)"},
        Refusal{"root", "", "password is null", "update super user(root) failed(password is null)"},
        Refusal{"nologin", Md5("x"), "nologin is reserved username",
                "update super user(nologin) failed(nologin is reserved username)"},
        Refusal{"carl", Md5("x"), "user already exists", "update super user(carl) failed(user already exists)"}}) {
    SCOPED_TRACE(r.msg);
    a = Post("admin", "/update-superUser", Form({{"username", r.name}, {"password", r.digest}}));
    EXPECT_EQ(a.Json()["errCode"], 1);
    EXPECT_EQ(a.Json()["errMsg"], r.msg);
    EXPECT_TRUE(console_.Logged(2, "admin", r.entry));
  }

  // A rename with the placeholder keeps the password; the new name logs in.
  a = Post("admin", "/update-superUser", Form({{"username", "root"}, {"password", Md5("***")}}));
  EXPECT_EQ(a.Json()["errCode"], 0);
  EXPECT_TRUE(console_.Logged(1, "admin", "update super user(root) success"));
  // One copy of the config is used for both places, so the checks compare the same saved state.
  json cfg = console_.Config();
  EXPECT_EQ(cfg["admin"]["username"], "root");
  EXPECT_EQ(cfg["admin"]["password"], Md5("admin123"));
  EXPECT_TRUE(Find(cfg["user"], "root"));
  EXPECT_FALSE(Find(cfg["user"], "admin"));
  // The session is kept under the new name; from here on the requests are sent as "root".
  ASSERT_TRUE(console_.Login("root", "admin123"));
  EXPECT_EQ(console_.GetAs("root", "/get-user").Json()["username"], "root");
  EXPECT_EQ(console_.GetAs("root", "/get-currentuser/api").Json()["isSuperAdmin"], true);
  // The old session's name is nobody's now.
  EXPECT_EQ(console_.GetAs("admin", "/get-user").Json()["errMsg"], "permission denied");

  // A new digest is stored as sent, in both places.
  a = Post("root", "/update-superUser", Form({{"username", "root"}, {"password", Md5("rootpass9")}}));
  EXPECT_EQ(a.Json()["errCode"], 0);
  cfg = console_.Config();
  EXPECT_EQ(cfg["admin"]["password"], Md5("rootpass9"));
  EXPECT_EQ(Find(cfg["user"], "root")->value("password", ""), Md5("rootpass9"));
  // Through the account form the super administrator's digest changes in both places too.
  a = Post("root", "/update-userinfo", Form({{"username", "root"}, {"password", "viaform1"}, {"isAdmin", "yes"}}));
  EXPECT_EQ(a.Json()["errCode"], 0);
  cfg = console_.Config();
  EXPECT_EQ(cfg["admin"]["password"], Md5("viaform1"));
  EXPECT_EQ(Find(cfg["user"], "root")->value("password", ""), Md5("viaform1"));

  // His row without the administrator flag blocks the form until it is back.
  a = Post("root", "/update-userinfo", Form({{"username", "root"}, {"password", "***"}, {"isAdmin", "no"}}));
  EXPECT_EQ(a.Json()["errCode"], 0);
  a = Post("root", "/update-superUser", Form({{"username", "root"}, {"password", Md5("other123")}}));
  EXPECT_EQ(a.Json()["errMsg"], "user list admin info error:root");
  EXPECT_TRUE(console_.Logged(2, "root", "update super user(root) failed(user list admin info error:root)"));
  a = Post("root", "/update-superUser", Form({{"username", "boss"}, {"password", Md5("***")}}));
  EXPECT_EQ(a.Json()["errMsg"], "user list admin info error:root");
  EXPECT_EQ(console_.Config()["admin"]["username"], "root");
  // An ordinary account would see only its own row, so a count of 2 shows that the name in the
  // "admin" part is enough for the administrator's rights.
  EXPECT_EQ(console_.GetAs("root", "/user/api").Json()["count"], 2) << "still an administrator by name";
  // This answer is not checked by itself; the success of the next request shows that the flag is
  // back.
  a = Post("root", "/update-userinfo", Form({{"username", "root"}, {"password", "***"}, {"isAdmin", "yes"}}));
  EXPECT_EQ(Post("root", "/update-superUser", Form({{"username", "root"}, {"password", Md5("other123")}}))
                .Json()["errCode"],
            0);
  EXPECT_TRUE(console_.Login("root", "other123"));
}

// The page shows the port and protocol twice: curWebport and curWebprotocol are what the process
// runs with, webport and isHttps what is stored. They agree at the start and differ after a save.
TEST_F(AdminE2ETest, SettingsFormsCheckStoreAndLog) {
  Answer a = console_.GetAs("admin", "/setting/api");
  json page = a.Json();
  EXPECT_EQ(page["errCode"], 0);
  EXPECT_EQ(page["settingFlag"], true);
  EXPECT_EQ(page["curWebport"], console_.port());
  EXPECT_EQ(page["curWebprotocol"], "http");
  EXPECT_EQ(page["webport"], console_.port());
  EXPECT_EQ(page["isHttps"], false);
  EXPECT_EQ(page["username"], "admin");
  EXPECT_EQ(page["logData"]["level"], "debug");
  EXPECT_EQ(page["ServerConfig"]["validPort"], "1-65535");
  EXPECT_EQ(page["flagVersion"], false);
  EXPECT_TRUE(page.contains("BRServer") && page.contains("p2pServer") && page.contains("tmpStorageTime"));
  EXPECT_EQ(a.body.find(Md5("admin123")), std::string::npos) << "no digest in the reply";
  a = console_.GetAs("admin", "/setting/");
  EXPECT_NE(a.body.find("<title>系统设置</title>"), std::string::npos);

  struct Case {
    const char* path;
    std::string form;
    const char* msg;
    std::string entry;  // the level-2 entry
  };
  // A port that differs from the stored one and is taken.
  const std::string taken = std::to_string(Console::kDownloadPort);
  // Values are compared with their case, so "HTTPS" and "Debug" are refused. The numbers sit at or
  // past the edges: ports 0 and 70000, day 0 and 31 for 1-30, 366 for 1-365. "80," splits into
  // "80" and an empty piece, which leaves both blanks in " is invalid(illegal symbol())". Most
  // entries log the whole answer as "map[errCode:1 errMsg:...]", but a badly formed port list logs
  // only the message.
  const Case cases[] = {
      {"/update-web-protocol", Form({{"protocol", "HTTPS"}, {"webPort", "8866"}}), "protocol(HTTPS) is error",
       "update web protocol failed(map[errCode:1 errMsg:protocol(HTTPS) is error])"},
      {"/update-web-protocol", Form({{"protocol", "http"}, {"webPort", ""}}), "webPort is null",
       "update web protocol failed(map[errCode:1 errMsg:webPort is null])"},
      {"/update-web-protocol", Form({{"protocol", "http"}, {"webPort", "abc"}}), "illegal symbol(abc)",
       "update web protocol failed(map[errCode:1 errMsg:illegal symbol(abc)])"},
      {"/update-web-protocol", Form({{"protocol", "http"}, {"webPort", "0"}}), "invalid(0)",
       "update web protocol failed(map[errCode:1 errMsg:invalid(0)])"},
      {"/update-web-protocol", Form({{"protocol", "http"}, {"webPort", "70000"}}), "invalid(70000)",
       "update web protocol failed(map[errCode:1 errMsg:invalid(70000)])"},
      {"/update-web-protocol", Form({{"protocol", "http"}, {"webPort", taken}}),
       "address already in use(18002)", "update web protocol failed(map[errCode:1 errMsg:address already in use(18002)])"},
      {"/update-logConfig", Form({{"level", "Debug"}, {"day", "3"}, {"userlogday", "30"}}), "level(Debug) is error",
       "update log config failed(map[errCode:1 errMsg:level(Debug) is error])"},
      {"/update-logConfig", Form({{"level", "debug"}, {"day", "x"}, {"userlogday", "30"}}), "day(x) is error",
       "update log config failed(map[errCode:1 errMsg:day(x) is error])"},
      {"/update-logConfig", Form({{"level", "debug"}, {"day", "0"}, {"userlogday", "30"}}), "day(0) is error(1-30)",
       "update log config failed(map[errCode:1 errMsg:day(0) is error(1-30)])"},
      {"/update-logConfig", Form({{"level", "debug"}, {"day", "31"}, {"userlogday", "30"}}), "day(31) is error(1-30)",
       "update log config failed(map[errCode:1 errMsg:day(31) is error(1-30)])"},
      {"/update-logConfig", Form({{"level", "debug"}, {"day", "3"}, {"userlogday", "y"}}), "userLogDay(y) is error",
       "update log config failed(map[errCode:1 errMsg:userLogDay(y) is error])"},
      {"/update-logConfig", Form({{"level", "debug"}, {"day", "3"}, {"userlogday", "366"}}),
       "userLogDay(366) is error(1-365)", "update log config failed(map[errCode:1 errMsg:userLogDay(366) is error(1-365)])"},
      {"/update-portConfig", Form({{"firstAutoPort", "0"}, {"validPort", "1-2"}}), "firstAutoConfigPort(0) is error",
       "update port config failed(map[errCode:1 errMsg:firstAutoConfigPort(0) is error])"},
      {"/update-portConfig", Form({{"firstAutoPort", "9000"}, {"validPort", ""}}), "validPort is null",
       "update port config failed(map[errCode:1 errMsg:validPort is null])"},
      {"/update-portConfig", Form({{"firstAutoPort", "9000"}, {"validPort", "9000-8000"}}), "9000-8000 is invalid",
       "update port config failed(9000-8000 is invalid)"},
      {"/update-portConfig", Form({{"firstAutoPort", "9000"}, {"validPort", "80,"}}),
       " is invalid(illegal symbol())", "update port config failed( is invalid(illegal symbol()))"},
      {"/update-portConfig", Form({{"firstAutoPort", "9000"}, {"validPort", "1-2-3"}}), "1-2-3 is invalid",
       "update port config failed(1-2-3 is invalid)"},
      {"/update-tmpStorage", Form({{"tmpStorage", ""}, {"tmpStorageTime", "60"}}), "tmpStorage is null",
       "update tmpStorage failed(map[errCode:1 errMsg:tmpStorage is null])"},
      {"/update-tmpStorage", Form({{"tmpStorage", "/tmp"}, {"tmpStorageTime", ""}}), "tmpStorageTime is null",
       "update tmpStorage failed(map[errCode:1 errMsg:tmpStorageTime is null])"},
      {"/update-tmpStorage", Form({{"tmpStorage", "/tmp"}, {"tmpStorageTime", "x"}}), "time(x) is error",
       "update tmpStorage failed(map[errCode:1 errMsg:time(x) is error])"},
  };
  // One stamp covers the whole table, because each of its cases must be refused; add an accepted
  // form after the loop, not to the table.
  const std::string stamp = console_.ConfigStamp();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.msg);
    a = Post("admin", c.path, c.form);
    EXPECT_EQ(a.Json()["errCode"], 1) << a.body;
    EXPECT_EQ(a.Json()["errMsg"], c.msg);
    EXPECT_TRUE(console_.Logged(2, "admin", c.entry));
  }
  EXPECT_EQ(console_.ConfigStamp(), stamp) << "no refusal stores anything";

  // The stored port is the running one: only the protocol changes, no port test.
  a = Post("admin", "/update-web-protocol", Form({{"protocol", "https"}, {"webPort", std::to_string(console_.port())}}));
  EXPECT_EQ(a.Json()["errCode"], 0);
  EXPECT_TRUE(console_.Logged(1, "admin", "update web protocol success"));
  // The console itself occupies this port, so a test of whether it is free would have refused the
  // request.
  EXPECT_EQ(console_.Config()["admin"]["webProtocol"], "https");
  // A port different from the stored one is tested for being in use, as the case with the taken
  // port showed, so this one has to be free.
  const int freePort = admintest::FreePort();
  a = Post("admin", "/update-web-protocol", Form({{"protocol", "https"}, {"webPort", std::to_string(freePort)}}));
  EXPECT_EQ(a.Json()["errCode"], 0);
  EXPECT_EQ(console_.Config()["admin"]["webPort"], freePort);
  page = console_.GetAs("admin", "/setting/api").Json();
  EXPECT_EQ(page["curWebport"], console_.port()) << "the running console keeps its port until a restart";
  EXPECT_EQ(page["curWebprotocol"], "http");
  EXPECT_EQ(page["webport"], freePort);
  EXPECT_EQ(page["isHttps"], true);

  // The log level takes effect at once: debug lines stop after "warn".
  a = Post("admin", "/update-logConfig", Form({{"level", "warn"}, {"day", "7"}, {"userlogday", "90"}}));
  EXPECT_EQ(a.Json()["errCode"], 0);
  json log = console_.Config()["log"];
  EXPECT_EQ(log["level"], "warn");
  EXPECT_EQ(log["day"], 7);
  EXPECT_EQ(log["userLogDay"], 90);
  // Only output after this point is searched, because the lines written before it at level debug
  // are legitimate.
  const size_t mark = console_.Output().size();
  // The same form again and the settings page give the console something to write about, so that
  // silence in the output means the new level holds.
  a = Post("admin", "/update-logConfig", Form({{"level", "warn"}, {"day", "7"}, {"userlogday", "90"}}));
  EXPECT_EQ(a.Json()["errCode"], 0);
  console_.GetAs("admin", "/setting/api");
  const std::string after = console_.Output().substr(mark);
  EXPECT_EQ(after.find("[I] "), std::string::npos) << after;
  EXPECT_EQ(after.find("[D] "), std::string::npos) << after;
  a = Post("admin", "/update-logConfig", Form({{"level", "debug"}, {"day", "8"}, {"userlogday", "91"}}));
  EXPECT_EQ(a.Json()["errCode"], 0);
  EXPECT_TRUE(console_.Logged(1, "admin", "update log config success"));

  // The list may mix single ports and ranges and is stored as the text that was sent, while
  // firstAutoPort is stored as a number.
  a = Post("admin", "/update-portConfig", Form({{"firstAutoPort", "8100"}, {"validPort", "80,443,8000-9000"}}));
  EXPECT_EQ(a.Json()["errCode"], 0);
  EXPECT_TRUE(console_.Logged(1, "admin", "update port config success"));
  EXPECT_EQ(console_.Config()["serverConfig"]["validPort"], "80,443,8000-9000");
  EXPECT_EQ(console_.Config()["serverConfig"]["firstAutoPort"], 8100);

  const std::string file = (console_.Files() / "version.txt").string();
  // The path does not name a folder. The answer and the log differ in wording, "folderPath(...)"
  // against "tmpStorage(...)", and this entry has level 3, not the 2 of the other refusals.
  a = Post("admin", "/update-tmpStorage", Form({{"tmpStorage", file}, {"tmpStorageTime", "100"}}));
  EXPECT_EQ(a.Json()["errMsg"], "folderPath(" + file + ") unexist");
  EXPECT_TRUE(console_.Logged(3, "admin", "tmpStorage(" + file + ") unexist"));
  // A negative time passes the number check that refuses "x" and is stored as sent.
  a = Post("admin", "/update-tmpStorage", Form({{"tmpStorage", console_.Files().string()}, {"tmpStorageTime", "-5"}}));
  EXPECT_EQ(a.Json()["errCode"], 0);
  EXPECT_EQ(console_.Config()["admin"]["tmpStorage"], console_.Files().string());
  EXPECT_EQ(console_.Config()["admin"]["tmpStorageTime"], -5);
  // "000" asks for the default in either field: the folder tmpStorage inside the installation
  // folder, written with the "C:" prefix, and a time of 43200 rather than the 0 that the digits
  // would give.
  a = Post("admin", "/update-tmpStorage", Form({{"tmpStorage", "000"}, {"tmpStorageTime", "000"}}));
  EXPECT_EQ(a.Json()["errCode"], 0);
  EXPECT_EQ(console_.Config()["admin"]["tmpStorage"], "C:" + (console_.Svc() / "tmpStorage").string());
  EXPECT_EQ(console_.Config()["admin"]["tmpStorageTime"], 43200);

  // The route needs no fields; "x=1" is there only to make curl send a POST. Closing comes before
  // opening, so the service is on when the test ends.
  a = Post("admin", "/close-fileservice", "-d x=1");
  EXPECT_EQ(a.body, R"({"errCode":0,"errMsg":"success"})");
  EXPECT_TRUE(console_.Logged(1, "admin", "close file service success"));
  a = Post("admin", "/open-fileservice", "-d x=1");
  EXPECT_TRUE(console_.Logged(1, "admin", "open file service success"));
}

TEST_F(AdminE2ETest, SettingsRefuseOtherUsers) {
  AddUser("olga", "pw1234");
  // Olga gets a root first, because the refusal she is to meet on the settings routes is the
  // file-manager page.
  ASSERT_EQ(Post("admin", "/update-localFileUser", Form({{"username", "olga"}, {"rootDir", "/"}})).Json()["errCode"], 0);
  ASSERT_TRUE(console_.Login("olga", "pw1234"));
  EXPECT_EQ(console_.GetAs("olga", "/setting/api").body, R"({"errCode":1,"errMsg":"not admin"})");
  EXPECT_EQ(console_.Get("/setting/api").body, R"({"errCode":1,"errMsg":"not login"})");
  EXPECT_TRUE(IsLoginPage(console_.Get("/setting/")));
  const std::string stamp = console_.ConfigStamp();
  for (const char* path : {"/update-logConfig", "/update-web-protocol", "/update-portConfig", "/update-tmpStorage"}) {
    SCOPED_TRACE(path);
    // One form carries the fields of all four routes with values that each route would accept, so
    // the missing right is the only reason left to refuse. A route ignores the fields that are not
    // its own.
    Answer a = Post("olga", path,
                    Form({{"level", "error"}, {"day", "3"}, {"userlogday", "3"}, {"protocol", "https"},
                          {"webPort", "9999"}, {"firstAutoPort", "9000"}, {"validPort", "9000"},
                          {"tmpStorage", "000"}, {"tmpStorageTime", "000"}}));
    // The refusal has status 200 as well, so the title in the body is what proves it.
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.body.find("<title>文件管理</title>"), std::string::npos) << "the file-manager page: " << a.body.substr(0, 200);
    EXPECT_TRUE(IsLoginPage(console_.Curl("-d level=error " + Quote(console_.Url(path)))));
  }
  EXPECT_EQ(console_.ConfigStamp(), stamp);
  EXPECT_EQ(console_.Config()["log"]["level"], "debug");
  // The file-service pair needs a session only.
  EXPECT_EQ(Post("olga", "/close-fileservice", "-d x=1").Json()["errCode"], 0);
  EXPECT_TRUE(console_.Logged(1, "olga", "close file service success"));
}

// The settings page's link-login address logs a fresh browser in; another
// administrator's address carries the super administrator's token and works
// only while the two digests are equal.
TEST_F(AdminE2ETest, LinkLoginAddress) {
  const std::string url = console_.GetAs("admin", "/setting/api").Json()["autoUrl"];
  ASSERT_TRUE(url.starts_with("/file-management?user=admin&token=")) << url;
  // The 6 skips the length of "token=".
  const std::string token = url.substr(url.find("token=") + 6);
  EXPECT_EQ(token.size(), 32u);
  EXPECT_NE(token, Md5("admin123")) << "the token is not the digest itself";
  // The token is as long as a digest, 32 characters, and carries the digest's first eight
  // characters at positions 8 to 15. It is thus tied to the password, and a new password gives
  // another address.
  EXPECT_EQ(std::string(token).substr(8, 8), Md5("admin123").substr(0, 8));
  EXPECT_EQ(console_.GetAs("admin", "/setting/").body.find(Md5("admin123")), std::string::npos);

  // The first call follows the redirects and writes the cookies to the jar, the second asks with
  // that jar who is logged in. Each attempt needs a jar of its own, or a session from an earlier
  // link would pass for a success.
  auto linkLogin = [&](const std::string& jar, const std::string& address) {
    console_.Curl("-L -c " + Quote(jar) + " " + Quote(console_.Url(address)));
    return console_.Curl("-b " + Quote(jar) + " " + Quote(console_.Url("/get-currentuser/api"))).Json();
  };
  json me = linkLogin(console_.Jar("link1"), url);
  EXPECT_EQ(me["errCode"], 0);
  EXPECT_EQ(me["username"], "admin");
  EXPECT_TRUE(console_.Logged(1, "admin", "admin login success"));
  // The digest itself or a changed token does not log in.
  me = linkLogin(console_.Jar("link2"), "/file-management?user=admin&token=" + Md5("admin123"));
  EXPECT_EQ(me["errMsg"], "not login");
  // A wrong token counts as a wrong password: after one bad link the entry says that 4 tries are
  // left.
  EXPECT_TRUE(console_.Logged(1, "admin", "admin login failed(password error (4 times left))"));

  // Adam has the super administrator's password and anna another one. The digests are plain MD5,
  // so equal passwords give equal digests and the super administrator's token fits adam's account
  // too.
  AddUser("adam", "admin123", true);
  AddUser("anna", "other123", true);
  for (const auto& [user, works] : {std::pair<std::string, bool>{"adam", true}, {"anna", false}}) {
    SCOPED_TRACE(user);
    ASSERT_TRUE(console_.Login(user, user == "adam" ? "admin123" : "other123"));
    const std::string theirs = console_.GetAs(user, "/setting/api").Json()["autoUrl"];
    EXPECT_EQ(theirs, "/file-management?user=" + user + "&token=" + token);
    me = linkLogin(console_.Jar("link-" + user), theirs);
    // A refused link answers without a username, which the default turns into the empty string
    // expected for anna.
    EXPECT_EQ(me.value("username", ""), works ? user : "");
  }
}

TEST_F(AdminE2ETest, LocalFileRootsAndUsage) {
  // "a/x" and "b/x" are different folders with the same last name, needed for the case where two
  // roots would look alike.
  for (const char* sub : {"media", "docs", "a/x", "b/x"}) fs::create_directories(console_.Files() / sub);
  AddUser("carol", "pw1234");
  const std::string files = "C:" + console_.Files().string();
  std::string back = files + "/media";
  // Builds the same root with backslashes. With the extra one at the end, the server has to turn
  // them into "/" and drop the last, so that ".../media" is stored.
  for (char& c : back) c = c == '/' ? '\\' : c;
  Answer a = Post("admin", "/update-localFileUser",
                  Form({{"username", "carol"}, {"rootDir", back + "\\"}, {"readOnly", "no"}, {"noDeleteStr", "YES"}}));
  EXPECT_EQ(a.Json()["errCode"], 0) << a.body;
  EXPECT_TRUE(console_.Logged(1, "admin", "update user(carol) local file success"));
  std::optional<json> carol = Find(Users(), "carol");
  ASSERT_TRUE(carol);
  EXPECT_EQ((*carol)["localFileDir"], files + "/media");
  EXPECT_EQ((*carol)["localFileSwitch"], true);
  EXPECT_EQ((*carol)["localFileReadOnly"], false);
  EXPECT_EQ((*carol)["localFileNoDeleteAtr"], false) << "only the exact lower-case yes sets a right";
  ASSERT_TRUE(console_.Login("carol", "pw1234"));
  // Carol's page data shows the root in its stored form, not as it was typed.
  EXPECT_EQ(console_.GetAs("carol", "/get-currentuser/api").Json()["dir"], files + "/media");

  // Sending the stored root again with changed rights changes only the rights.
  a = Post("admin", "/update-localFileUser",
           Form({{"username", "carol"}, {"rootDir", files + "/media"}, {"readOnly", "yes"}, {"noDeleteStr", "yes"}}));
  EXPECT_EQ(a.Json()["errCode"], 0);
  carol = Find(Users(), "carol");
  EXPECT_EQ((*carol)["localFileReadOnly"], true);
  EXPECT_EQ((*carol)["localFileNoDeleteAtr"], true);
  std::string stamp = console_.ConfigStamp();
  a = Post("admin", "/update-localFileUser",
           Form({{"username", "carol"}, {"rootDir", files + "/media"}, {"readOnly", "yes"}, {"noDeleteStr", "yes"}}));
  EXPECT_EQ(a.Json()["errCode"], 0);
  EXPECT_EQ(console_.ConfigStamp(), stamp) << "nothing changed, nothing saved";

  // Roots joined by "|": tidied, checked per element, stored joined.
  struct Case {
    std::string root;
    int code;
    std::string want;  // stored root or refusal
  };
  // One bad element refuses the whole list, even next to a good one. The clash of "a/x" and "b/x"
  // names the later root first. "//" and "|" have nothing left after tidying, while "/" alone is
  // accepted as a root. It comes last because the check after the loop expects carol's root to be
  // "/".
  const Case cases[] = {
      {files + "/media\\|" + files + "/docs/", 0, files + "/media|" + files + "/docs"},
      {files + "/a/x|" + files + "/b/x", 1, files + "/b/x and " + files + "/a/x have the same name"},
      {files + "/media|" + files + "/nothing", 1, files + "/nothing not dir"},
      {files + "/nothing", 1, files + "/nothing not dir"},
      {"//", 1, "no LocalFileDir"},
      {"|", 1, "no LocalFileDir"},
      {"/", 0, "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    a = Post("admin", "/update-localFileUser",
             Form({{"username", "carol"}, {"rootDir", c.root}, {"readOnly", "no"}, {"noDeleteStr", "no"}}));
    EXPECT_EQ(a.Json()["errCode"], c.code) << a.body;
    // The code decides what "want" means: with 0 it is the stored root, otherwise the refusal
    // text, which must also appear in the log.
    if (c.code == 0) {
      EXPECT_EQ(Find(Users(), "carol")->value("localFileDir", ""), c.want);
    } else {
      EXPECT_EQ(a.Json()["errMsg"], c.want);
      EXPECT_TRUE(console_.Logged(2, "admin", "update user(carol) local file failed(" + c.want + ")"));
    }
  }
  EXPECT_EQ(console_.GetAs("carol", "/get-currentuser/api").Json()["dir"], "/");

  struct Refusal {
    const char* path;
    std::string form;
    const char* msg;
    std::string entry;
  };
  // An empty field is refused before any account is looked up, and its entry names no user; an
  // unknown user is named in brackets.
  for (const Refusal& r :
       {Refusal{"/update-localFileUser", Form({{"username", ""}, {"rootDir", "/"}}), "localUserName is null",
                "update user local file failed, localUserName is null"},
        Refusal{"/update-localFileUser", Form({{"username", "carol"}, {"rootDir", ""}}), "rootDir is null",
                "update user local file failed, rootDir is null"},
        Refusal{"/update-localFileUser", Form({{"username", "nobody"}, {"rootDir", "/"}}), "not found user",
                "update user(nobody) local file failed(not found user)"},
        Refusal{"/stop-localFileUser", Form({{"username", ""}}), "localUserName is null",
                "update user local file failed, localUserName is null"},
        Refusal{"/stop-localFileUser", Form({{"username", "nobody"}}), "not found user",
                "stop user(nobody) local file failed(not found user)"}}) {
    SCOPED_TRACE(r.msg);
    a = Post("admin", r.path, r.form);
    EXPECT_EQ(a.Json()["errCode"], 1);
    EXPECT_EQ(a.Json()["errMsg"], r.msg);
    EXPECT_TRUE(console_.Logged(2, "admin", r.entry));
  }
  // Other users: the JSON refusal on the account routes, the file-manager page on the switches.
  a = Post("carol", "/update-localFileUser", Form({{"username", "carol"}, {"rootDir", "/"}}));
  EXPECT_EQ(a.body, R"({"errCode":1,"errMsg":"permission denied"})");
  EXPECT_TRUE(console_.Logged(2, "carol", "update user local file failed, permission denied"));
  a = Post("carol", "/stop-localFileUser", Form({{"username", "carol"}}));
  EXPECT_EQ(a.Json()["errMsg"], "permission denied");
  EXPECT_TRUE(console_.Logged(2, "carol", "stop user local file failed, permission denied"));
  stamp = console_.ConfigStamp();
  a = Post("carol", "/stop-localFile", "-d x=1");
  EXPECT_FALSE(a.IsJson());
  EXPECT_EQ(console_.ConfigStamp(), stamp);
  EXPECT_FALSE(console_.GetAs("carol", "/localFile").body.find("<title>文件设置</title>") != std::string::npos);
  EXPECT_TRUE(IsLoginPage(console_.Get("/localFile")));
  EXPECT_TRUE(IsLoginPage(console_.Curl("-d username=carol " + Quote(console_.Url("/update-localFileUser")))));

  // The page: usage texts, no digests.
  a = Post("admin", "/update-localFileUser", Form({{"username", "carol"}, {"rootDir", files + "/media"}}));
  ASSERT_EQ(a.Json()["errCode"], 0);
  a = console_.GetAs("admin", "/localFile?path=x%20y");
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("<title>文件设置</title>"), std::string::npos);
  EXPECT_NE(a.body.find("free:"), std::string::npos) << "carol's usage";
  EXPECT_NE(a.body.find("path is NULL"), std::string::npos) << "admin has no root";
  EXPECT_EQ(a.body.find(Md5("pw1234")), std::string::npos);
  EXPECT_EQ(a.body.find(Md5("admin123")), std::string::npos);

  // The service switch: saved only on a change, logged every time.
  ASSERT_EQ(console_.Config()["admin"]["FileSwitch"], true);
  stamp = console_.ConfigStamp();
  a = Post("admin", "/start-localFile", "-d x=1");
  EXPECT_EQ(a.body, R"({"errCode":0,"errMsg":"success"})");
  EXPECT_TRUE(console_.Logged(1, "admin", "start local file success"));
  EXPECT_EQ(console_.ConfigStamp(), stamp);
  a = Post("admin", "/stop-localFile", "-d x=1");
  EXPECT_TRUE(console_.Logged(1, "admin", "stop local file success"));
  EXPECT_EQ(console_.Config()["admin"]["FileSwitch"], false);
  // Switched on again so that the deletion below does not run with the whole service off.
  Post("admin", "/start-localFile", "-d x=1");

  // Deleting waits for the access to be switched off.
  a = Delete("admin", "name=carol");
  EXPECT_EQ(a.Json()["errMsg"], "delete user failed, please stop user(carol) localFile function");
  // This clears only the account's own switch. The deletion looks at that switch and not at the
  // stored root, so it succeeds afterwards although the root is still there.
  EXPECT_EQ(Post("admin", "/stop-localFileUser", Form({{"username", "carol"}})).Json()["errCode"], 0);
  EXPECT_TRUE(console_.Logged(1, "admin", "stop user(carol) local file success"));
  carol = Find(Users(), "carol");
  EXPECT_EQ((*carol)["localFileSwitch"], false);
  EXPECT_EQ((*carol)["localFileDir"], files + "/media") << "the root stays for the next switch-on";
  EXPECT_EQ(Delete("admin", "name=carol").Json()["errCode"], 0);
}

TEST_F(AdminE2ETest, VersionCheckAndPageFlags) {
  Answer a = console_.Get("/get-version");
  // The version routes give errCode as text, "0" and "1", where most others give a number;
  // comparing with the number 0 would fail.
  EXPECT_EQ(a.body, R"({"currentVersion":"v2.2.0-beta1","errCode":"0","errMsg":"success","newVersion":""})");
  a = console_.Get("/check-version");
  EXPECT_EQ(a.body, R"({"errCode":"1","errMsg":"no version"})") << "the fixture has no version yet";
  EXPECT_EQ(console_.Get("/get-version").Json()["newVersion"], "");

  // The same version: reported, not newer. An outcome is reused for a
  // moment, so a changed answer shows once that has passed.
  admintest::WriteText(console_.Files() / "version.txt", "v2.2.0-beta1");
  // The lambda stores each answer in "a", so a timeout prints the last body received.
  EXPECT_TRUE(WaitUntil([&] {
    return (a = console_.Get("/check-version")).body == R"({"errCode":"0","errMsg":"success"})";
  }, 30s)) << a.body;
  EXPECT_EQ(console_.Get("/get-version").Json()["newVersion"], "v2.2.0-beta1");
  EXPECT_EQ(console_.GetAs("admin", "/user/api").Json()["flagVersion"], false);
  EXPECT_FALSE(console_.About("admin").newer);

  admintest::WriteText(console_.Files() / "version.txt", "v9.9.9");
  // The "0" alone proves nothing, since the reused outcome of the check before has it too. Only
  // newVersion shows that the service was really asked again.
  EXPECT_TRUE(WaitUntil([&] {
    return console_.Get("/check-version").Json()["errCode"] == "0" &&
           console_.Get("/get-version").Json()["newVersion"] == "v9.9.9";
  }, 30s));
  // The fixture writes down the requests it gets; the check must tell the service which version is
  // running.
  EXPECT_NE(admintest::ReadText(console_.Files() / "version-requests.txt").find("version=v2.2.0-beta1"),
            std::string::npos);
  EXPECT_EQ(console_.GetAs("admin", "/user/api").Json()["flagVersion"], true);
  EXPECT_EQ(console_.GetAs("admin", "/setting/api").Json()["flagVersion"], true);
  EXPECT_EQ(console_.GetAs("admin", "/get-currentuser/api").Json()["newVersion"], "v9.9.9");
  admintest::AboutState about = console_.About("admin");
  EXPECT_TRUE(about.newer);
  EXPECT_TRUE(about.link);
  EXPECT_EQ(about.msg, "在线更新");
  // Without a session the page asks for a login instead of the link.
  const std::string anon = console_.Get("/about").body;
  EXPECT_NE(anon.find("请先登陆后更新"), std::string::npos);
  EXPECT_EQ(anon.find("id=\"upgrade\""), std::string::npos);

  // An unreachable version service: the error's text, the values stay.
  admintest::WriteText(console_.Files() / "version.txt", "v10.0.0");
  console_.KillFixture();
  // The last good outcome may be reused for a moment, so the error is waited for.
  EXPECT_TRUE(WaitUntil([&] { return (a = console_.Get("/check-version")).Json()["errCode"] == "1"; }, 30s));
  EXPECT_FALSE(a.Json()["errMsg"].get<std::string>().empty());
  EXPECT_EQ(console_.Get("/get-version").Json()["newVersion"], "v9.9.9");
  EXPECT_EQ(console_.GetAs("admin", "/user/api").Json()["flagVersion"], true);
}

// The upgrade fetches the version that the last check found, so SetUp makes v9.9.9 known before a
// test starts a run. It is the first check of this console, so there is no earlier outcome to be
// reused and one request is enough.
class AdminUpgradeTest : public AdminE2ETest {
 protected:
  void SetUp() override {
    AdminE2ETest::SetUp();
    admintest::WriteText(console_.Files() / "version.txt", "v9.9.9");
    ASSERT_EQ(console_.Get("/check-version").Json()["errCode"], "0");
  }
  Answer Upgrade(const std::string& user = "admin") { return console_.GetAs(user, "/upgrade-norvaneFile"); }
  // Starts a run once the previous one has let go (its final text comes a
  // moment before it does).
  Answer UpgradeWhenFree() {
    // The attempt that is not answered with "upgrade is running" has itself started the run, so a
    // caller must not call Upgrade again after it. When the wait runs out, the last refusal is
    // returned and the caller's check of errCode fails.
    Answer a;
    WaitUntil([&] {
      a = Upgrade();
      return a.Json().value("errMsg", "") != "upgrade is running";
    });
    return a;
  }
  // Waits until the about page shows a final text and answers it.
  std::string FinalText() {
    // A final text contains either "失败" (failed) or "重启软件" (restart the software); the progress
    // texts "正在下载..." and "正在解压..." contain neither. After 90 seconds the last text seen is
    // returned, so the caller's comparison reports it.
    std::string msg;
    WaitUntil([&] {
      msg = console_.About("admin").msg;
      return msg.find("失败") != std::string::npos || msg.find("重启软件") != std::string::npos;
    }, 90s);
    return msg;
  }
  // While such a file exists the step is held back, and removing it lets the run go on.
  fs::path Hold(const std::string& name) { return console_.Files() / (name + ".hold"); }
  // The name contains the version written in SetUp; the two must change together, or the run asks
  // for a file that is not there.
  static constexpr const char* kRelease = "norvane-linux-v9.9.9.tar.gz";
};

TEST_F(AdminUpgradeTest, AboutPageFollowsASignedUpgrade) {
  EXPECT_EQ(console_.Get("/upgrade-norvaneFile").body, R"({"errCode":1,"errMsg":"未登录"})");
  AddUser("dave", "pw1234");
  ASSERT_TRUE(console_.Login("dave", "pw1234"));
  EXPECT_EQ(Upgrade("dave").body, R"({"errCode":1,"errMsg":"permission denied"})");

  // Three old files for three rules: ReadMe.txt is replaced and kept as ReadMe.txt.nv, the own
  // conf/cert.pem is not touched, and favicon.png is replaced without a backup. The archive also
  // brings a file in a new folder.
  admintest::WriteText(console_.Svc() / "ReadMe.txt", "old readme");
  admintest::WriteText(console_.Svc() / "conf" / "cert.pem", "own cert");
  admintest::WriteText(console_.Svc() / "favicon.png", "old icon");
  console_.Release(kRelease, {"norvane/ReadMe.txt=new readme", "norvane/conf/cert.pem=foreign cert",
                              "norvane/favicon.png=new icon", "norvane/added/new.txt=added"});

  admintest::AboutState about = console_.About("admin");
  EXPECT_EQ(about.msg, "在线更新");
  EXPECT_TRUE(about.link);
  // Both holds are set before the start; otherwise the run could pass a stage before the test has
  // looked at the page.
  admintest::WriteText(Hold(kRelease), "");
  admintest::WriteText(console_.Files() / "tar.hold", "");
  // The answer comes while the download is still held back, so the run works in the background and
  // its outcome can only be read from the about page.
  EXPECT_EQ(Upgrade().body, R"({"errCode":0,"errMsg":"success"})");
  // Shown from the answer on: the page that reloads on it follows the upgrade.
  about = console_.About("admin");
  EXPECT_EQ(about.msg, "正在下载...");
  EXPECT_FALSE(about.link) << "no second start offered while one runs";
  EXPECT_EQ(Upgrade().body, R"({"errCode":1,"errMsg":"upgrade is running"})");
  // The older fetch route is locked out by the same run, although it was not what started it.
  EXPECT_EQ(console_.GetAs("admin", "/get-norvaneFile").Json()["errMsg"], "upgrade is running");

  // The holds are lifted in the order of the stages, download and then tar, so each progress text
  // can be seen. The marker must not exist while the archive is still being unpacked.
  fs::remove(Hold(kRelease));
  EXPECT_TRUE(WaitUntil([&] { return console_.About("admin").msg == "正在解压..."; }));
  EXPECT_FALSE(fs::exists(console_.Svc() / "upgrade.lock"));
  fs::remove(console_.Files() / "tar.hold");
  EXPECT_EQ(FinalText(), "请重启软件");
  EXPECT_FALSE(console_.About("admin").link);

  EXPECT_EQ(admintest::ReadText(console_.Svc() / "ReadMe.txt"), "new readme");
  EXPECT_EQ(admintest::ReadText(console_.Svc() / "ReadMe.txt.nv"), "old readme");
  EXPECT_EQ(admintest::ReadText(console_.Svc() / "added" / "new.txt"), "added");
  EXPECT_EQ(admintest::ReadText(console_.Svc() / "favicon.png"), "new icon");
  EXPECT_FALSE(fs::exists(console_.Svc() / "favicon.png.nv"));
  EXPECT_EQ(admintest::ReadText(console_.Svc() / "conf" / "cert.pem"), "own cert");
  // The marker and the backup stay until the restart; the archive and its signature are already
  // gone.
  EXPECT_TRUE(fs::exists(console_.Svc() / "upgrade.lock"));
  EXPECT_FALSE(fs::exists(console_.Svc() / "norvane-linux-tmp.tar.gz"));
  EXPECT_FALSE(fs::exists(console_.Svc() / "norvane-linux-tmp.tar.gz.sig"));
  // The log is written from a thread of its own: its lines may follow a moment later.
  for (const char* line : {"downloading...", "uncompress...", "update success"}) {
    EXPECT_TRUE(e2e::WaitUntil([&] { return console_.Output().find(line) != std::string::npos; }, 30s)) << line;
  }
  EXPECT_NE(admintest::ReadText(console_.Files() / "download-requests.txt").find("/download/" + std::string(kRelease)),
            std::string::npos);

  // A check empties the final text: the link is offered again.
  EXPECT_EQ(console_.Get("/check-version").Json()["errCode"], "0");
  about = console_.About("admin");
  EXPECT_EQ(about.msg, "在线更新");
  EXPECT_TRUE(about.link);

  // The restart: the new copy clears the marker and the known backups; sessions end.
  Answer a = console_.Get("/restart-proccess");
  EXPECT_EQ(a.body, R"({"errCode":1,"errMsg":"not login"})");
  // The answer is not looked at, because the process ends with this request. The marker's removal
  // shows that the new copy has started, and the next wait that it also serves.
  console_.GetAs("admin", "/restart-proccess");
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(console_.Svc() / "upgrade.lock"); }, 90s)) << console_.Output();
  EXPECT_TRUE(WaitUntil([&] { return console_.Get("/get-version").IsJson(); }, 90s));
  EXPECT_FALSE(fs::exists(console_.Svc() / "ReadMe.txt.nv"));
  // The request still sends the old cookie, but the sessions ended with the old process.
  EXPECT_EQ(console_.GetAs("admin", "/get-currentuser/api").Json()["errMsg"], "not login");
  EXPECT_TRUE(console_.Login("admin", "admin123"));
  EXPECT_EQ(console_.About("admin").msg, "在线更新");
}

TEST_F(AdminUpgradeTest, FailuresEndWithTheirTexts) {
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string want;       // the final text, or its start
    bool archiveStays;      // the downloaded file is left behind
  };
  const fs::path archive = console_.Svc() / "norvane-linux-tmp.tar.gz";
  // The process id keeps the name apart from files of other test processes running at the same
  // time.
  const std::string escape = "nvadmin-escape-" + std::to_string(getpid()) + ".txt";
  // Each case starts from what the one before it left. Only the start of the text is compared,
  // because some texts end in a system error. The marker case must stay last: its run unpacks
  // files and leaves a folder named upgrade.lock behind.
  const Case cases[] = {
      {"no release on the server", [&] { fs::remove(console_.Files() / kRelease); }, "下载失败,文件不存在", true},
      {"a release just under the floor",
       [&] {
         // 1048575 is one byte less than 1048576 (1024 times 1024). A file this small is reported
         // like a missing one, and the download stays on disk.
         admintest::WriteText(console_.Files() / kRelease, std::string(1048575, 'x'));
       },
       "下载失败,文件不存在", true},
      {"the server does not answer",
       [&] {
         console_.Release(kRelease, {"norvane/ReadMe.txt=x"});
         // While this file exists the download server does not answer; the next case has to remove
         // it before it can fetch anything.
         admintest::WriteText(console_.Files() / "download.down", "");
       },
       "下载失败:Get \"http://127.0.0.1:18002/download/norvane-linux-v9.9.9.tar.gz\": ", false},
      {"no signature",
       [&] {
         fs::remove(console_.Files() / "download.down");
         console_.Release(kRelease, {"norvane/ReadMe.txt=x"}, false);
       },
       "解压失败:signature missing", false},
      {"a signature of another file",
       [&] {
         console_.Release(kRelease, {"norvane/ReadMe.txt=x"}, false);
         admintest::WriteText(console_.Files() / "other", "other");
         // The signature is genuine but made over the content of "other", so it exists and still
         // does not fit the archive. That tells a failed verification from a missing signature.
         Console::Sign((console_.Files() / "other").string(), (console_.Files() / kRelease).string() + ".sig");
       },
       "解压失败:signature verification failed", false},
      {"an entry that climbs out",
       [&] { console_.Release(kRelease, {"norvane/ReadMe.txt=x", "../" + escape + "=out"}); },
       "解压失败:illegal file path: ../" + escape, false},
      {"the marker cannot be made",
       [&] {
         console_.Release(kRelease, {"norvane/ReadMe.txt=marker run"});
         // A folder with the marker's name keeps the file from being created, after the archive
         // has been unpacked.
         fs::create_directories(console_.Svc() / "upgrade.lock");
       },
       "创建uprade.lock失败:", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Two of the cases leave the archive behind; it is removed here so that the check below speaks
    // only of this run.
    fs::remove(archive);
    c.prepare();
    ASSERT_EQ(UpgradeWhenFree().Json()["errCode"], 0);
    const std::string text = FinalText();
    EXPECT_TRUE(text.starts_with(c.want)) << text;
    EXPECT_FALSE(console_.About("admin").link);
    EXPECT_EQ(fs::exists(archive), c.archiveStays);
    EXPECT_FALSE(fs::exists(archive.string() + ".sig"));
    EXPECT_FALSE(fs::exists(console_.Dir().parent_path() / escape));
    // The next run may start at once.
    EXPECT_EQ(console_.Get("/check-version").Json()["errCode"], "0");
  }
  for (const char* line : {"[E] ", "download failed, file unexist", "download failed:Get ",
                           "uncompress failed:signature missing", "create upgrade.lock file failed:"}) {
    EXPECT_TRUE(e2e::WaitUntil([&] { return console_.Output().find(line) != std::string::npos; }, 30s)) << line;
  }
  EXPECT_EQ(admintest::ReadText(console_.Svc() / "ReadMe.txt"), "marker run") << "the last run unpacked";
  // A backup is made when an existing file is replaced. The last run was the first to write
  // ReadMe.txt, so a backup would mean that a refused run had already put one there.
  EXPECT_FALSE(fs::exists(console_.Svc() / "ReadMe.txt.nv")) << "refused runs wrote nothing";
}

TEST_F(AdminUpgradeTest, LinuxArchiveRoutes) {
  for (const char* path : {"/get-norvaneFile", "/unzip-norvaneFile"}) {
    SCOPED_TRACE(path);
    // These two routes give errCode as text, while /upgrade-norvaneFile answers the same refusal
    // with a number.
    EXPECT_EQ(console_.Get(path).body, R"({"errCode":"1","errMsg":"未登录"})");
  }
  // These routes ask for this fixed release and not for the v9.9.9 that the check in SetUp found.
  const std::string name = "norvane-linux-v1.6.3.tar.gz";
  const fs::path archive = console_.Svc() / "norvane-linux-tmp.tar.gz";
  // Unsigned: fetched, then refused and removed before tar runs.
  console_.Release(name, {"norvane/linux.txt=linux"}, false, 0);
  // Fetching succeeds without a signature; only the unzip route checks it, and it removes the
  // archive when it refuses.
  EXPECT_EQ(console_.GetAs("admin", "/get-norvaneFile").body, R"({"errCode":"0","errMsg":"success"})");
  EXPECT_TRUE(fs::exists(archive));
  EXPECT_EQ(console_.GetAs("admin", "/unzip-norvaneFile").body, R"({"errCode":"1","errMsg":"signature missing"})");
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_FALSE(fs::exists(console_.Svc() / "linux.txt"));

  console_.Release(name, {"norvane/linux.txt=linux"}, true, 0);
  EXPECT_EQ(console_.GetAs("admin", "/get-norvaneFile").Json()["errCode"], "0");
  EXPECT_EQ(console_.GetAs("admin", "/unzip-norvaneFile").body, R"({"errCode":"0","errMsg":"success"})");
  EXPECT_EQ(admintest::ReadText(console_.Svc() / "linux.txt"), "linux");

  // A signed archive that tar cannot read: tar's failure is the answer.
  admintest::WriteText(console_.Files() / name, "not an archive");
  // The signature is made over the broken bytes, so the check passes and the failure can only come
  // from tar. Its message is tar's own, so only the code is compared.
  Console::Sign((console_.Files() / name).string(), (console_.Files() / name).string() + ".sig");
  EXPECT_EQ(console_.GetAs("admin", "/get-norvaneFile").Json()["errCode"], "0");
  Answer a = console_.GetAs("admin", "/unzip-norvaneFile");
  EXPECT_EQ(a.Json()["errCode"], "1");
}

// The upgrade insists on the installation folder's name.
TEST(AdminFolderTest, UpgradeRefusedOutsideTheNorvaneFolder) {
  // The fixture would start the console in a folder named "norvane", so this test starts its own
  // under another name.
  Console console;
  console.Start({}, "nvother");
  ASSERT_TRUE(console.Login("admin", "admin123")) << console.Output();
  admintest::WriteText(console.Files() / "version.txt", "v9.9.9");
  // A newer version is known and a release is ready, which leaves the folder's name as the only
  // reason to refuse.
  ASSERT_EQ(console.Get("/check-version").Json()["errCode"], "0");
  console.Release("norvane-linux-v9.9.9.tar.gz", {"norvane/ReadMe.txt=x"});
  Answer a = console.GetAs("admin", "/upgrade-norvaneFile");
  EXPECT_EQ(a.body, R"({"errCode":1,"errMsg":"The directory is modified. The default is norvane"})");
  EXPECT_TRUE(e2e::WaitUntil(
      [&] { return console.Output().find("[E] The directory is modified. The default is norvane") != std::string::npos; }));
  // A download would run in the background after the answer, so the test gives it a moment to
  // leave a trace before it checks that there is none.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(console.Files() / "download-requests.txt")) << "nothing was fetched";
  // The refusal comes before a run starts, so the page still offers the upgrade.
  EXPECT_EQ(console.About("admin").msg, "在线更新");
}

}  // namespace

int main(int argc, char** argv) {
  // This comes before the first test, so that it is in place when the tests start their consoles
  // and servers. The expected texts contain a fixed port, 18002.
  admintest::IsolateNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
