// Favourites and share links from the real binary: the owners' routes and
// their stores, a visitor without an account (curl from 127.0.0.3, which is
// no loopback login) and the one-time import of the older SQLite store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <thread>

#include "write_harness.h"

namespace {

using writetest::Account;
using writetest::json;
using writetest::Reply;
using writetest::Service;
using writetest::Sh;
namespace fs = std::filesystem;

constexpr const char* kVisitorAddr = "127.0.0.3";

using e2e::UrlEncode;

// The first copy of the service is started by svc_, later ones by RestartQuiet in the same folder,
// so that the stores under conf carry over. KillService copes with both kinds, and tests that edit
// a store by hand call it first.
class ShareTest : public ::testing::Test {
 protected:
  // Two accounts, alice and bob, each with a folder of its own as root;
  // `more` edits the configuration further.
  void Start(const std::function<void(json&)>& more = {}) {
    svc_.Start([&](json& cfg) {
      // root_ is set first because Win builds every path from it, including the account roots
      // below. Nothing that uses Win works before Start has run.
      root_ = svc_.Native();
      fs::create_directories(root_ + "/alice/pub/sub/deep");
      fs::create_directories(root_ + "/alice/pub2");
      fs::create_directories(root_ + "/alice/secret");
      fs::create_directories(root_ + "/bob");
      e2e::WriteText(root_ + "/alice/pub/a.txt", "hello visitor");
      e2e::WriteText(root_ + "/alice/pub/sub/b.txt", "below");
      e2e::WriteText(root_ + "/alice/pub2/sibling.txt", "sibling");
      e2e::WriteText(root_ + "/alice/secret/key.txt", "top secret");
      // Both links lead to alice/secret, which is inside alice's own root but outside the shared
      // folder pub. They test the limits of the share, not those of the account.
      fs::create_symlink(root_ + "/alice/secret", root_ + "/alice/pub/out");
      fs::create_symlink(root_ + "/alice/secret/key.txt", root_ + "/alice/pub/key-link.txt");
      cfg["user"] = json::array({Account("alice", "alicepw1", Win("alice")), Account("bob", "bobpw123", Win("bob"))});
      // `more` runs last so that it can override anything set above. Calling an empty
      // std::function would throw, hence the test.
      if (more) more(cfg);
    });
    ASSERT_TRUE(svc_.Running());
    ASSERT_TRUE(Login("alice", "alicepw1"));
    ASSERT_TRUE(Login("bob", "bobpw123"));
  }
  // Stops the copy and starts it again in the same folder.
  void RestartKeepingFiles() {
    RestartQuiet();
    ASSERT_TRUE(Login("alice", "alicepw1"));
    ASSERT_TRUE(Login("bob", "bobpw123"));
  }
  // This restarts without logging in. ImportsTheOlderSqlStoreOnce needs that, as it configures no
  // accounts.
  void RestartQuiet() {
    // KillService waits until the port refuses connections. Without that, the wait below could be
    // satisfied by the old process.
    KillService();
    const pid_t pid = e2e::Spawn(Svc(), Svc() + "/stdout.txt", {Svc() + "/norvane-service"});
    pid_ = pid;
    ASSERT_TRUE(e2e::WaitUntil([&] { return writetest::CanConnect(svc_.port()); }));
  }
  void KillService() {
    // pid_ is known only after a restart. The copy that svc_ started is found by the path of its
    // executable instead.
    if (pid_ > 0) e2e::KillGroup(pid_);
    e2e::KillByExe(Svc() + "/norvane-service");
    e2e::WaitUntil([&] { return !writetest::CanConnect(svc_.port()); });
  }
  void TearDown() override {
    // A restarted copy was spawned outside svc_, so it is stopped here before svc_ cleans up.
    KillService();
    svc_.Stop();
  }
  std::string Svc() const { return svc_.Dir() + "/svc"; }
  std::string Conf(const std::string& name) const { return Svc() + "/conf/" + name; }
  std::string Win(const std::string& rel) const { return "C:" + root_ + "/" + rel; }
  bool Login(const std::string& user, const std::string& pw) const { return svc_.Login(user, pw); }
  Reply As(const std::string& user, const std::string& args) const { return svc_.As(user, args); }
  // `form` is a piece of curl command line, not a request body, so callers quote their values with
  // Sh.
  json Post(const std::string& user, const std::string& route, const std::string& form) const {
    return As(user, form + " " + Sh(svc_.Url(route))).Json();
  }
  // A visitor with a cookie jar of its own.
  Reply Visit(const std::string& pathAndQuery, const std::string& extra = "", const std::string& jar = "v") const {
    // The same file is read with -b and written with -c, so a visitor who has given a link's
    // password keeps that state between calls. A different `jar` is a different visitor.
    const std::string j = svc_.Dir() + "/visitor-" + jar;
    return svc_.Curl("-b " + Sh(j) + " -c " + Sh(j) + " " + extra + " " + Sh(svc_.Url(pathAndQuery)), kVisitorAddr);
  }
  json Links(const std::string& user) const { return As(user, Sh(svc_.Url("/get-shareLink/api"))).Json(); }
  // Returns an empty string when the user has no link to this path. The tests check for a length
  // of 15 to catch that.
  std::string IdOf(const std::string& user, const std::string& path) const {
    const json links = Links(user);
    for (const json& l : links["data"])
      if (l["Path"] == path) return l["NO"];
    return {};
  }
  // Downloads are counted beside the answer: the stored count catches up.
  bool CountBecomes(const std::string& id, int64_t n) const {
    // The store is read from disk again on each try, and the result is false if the count does not
    // arrive in time.
    return e2e::WaitUntil([&] { return StoredLink(id)["Count"] == n; });
  }
  json StoredLink(const std::string& id) const {
    // Parsing without exceptions turns a missing or half-written file into a value that is no
    // array. The caller then gets a null object whose fields equal nothing, and CountBecomes
    // simply tries again.
    const json links = json::parse(e2e::ReadText(Conf("shareLink.data")), nullptr, false);
    if (!links.is_array()) return {};
    for (const json& l : links)
      if (l["NO"] == id) return l;
    return {};
  }
  std::string Share(const std::string& user, const std::string& path) const {
    json r = Post(user, "/add-shareLink", "--data-urlencode path=" + Sh(path));
    // ASSERT cannot be used in a function that returns a value, so a failed add is recorded here
    // and normally shows up again as an empty id.
    EXPECT_EQ(r["errCode"], 0) << r.dump();
    return IdOf(user, path);
  }
  // Every call sends all the settings, so a test that changes only `edit` has to repeat the
  // password. `user` is the session that sends the request and `name` the owner named in the form;
  // they differ where one account reaches for another's link.
  json Update(const std::string& id, const std::string& validTime, const std::string& password,
              const std::string& edit, const std::string& user = "alice", const std::string& name = "alice") const {
    return Post(user, "/update-shareLink",
                "--data-urlencode id=" + Sh(id) + " --data-urlencode name=" + Sh(name) + " --data-urlencode validTime=" +
                    Sh(validTime) + " --data-urlencode password=" + Sh(password) + " --data-urlencode edit=" + Sh(edit));
  }

  Service svc_;
  std::string root_;
  // Stays -1 until RestartQuiet has spawned a copy.
  pid_t pid_ = -1;
};

TEST_F(ShareTest, OwnerRoutesAndStores) {
  Start();
  const std::string pub = Win("alice/pub"), file = Win("alice/pub/a.txt");
  const std::string id = Share("alice", pub);
  ASSERT_EQ(id.size(), 15u);
  // The whole object is compared, so an additional field in the reply would fail too.
  EXPECT_EQ(Post("alice", "/add-shareLink", "--data-urlencode path=" + Sh(pub)), json::parse(R"({"errCode":1004,"errMsg":"exist"})"));
  // Another account's folder is outside bob's root.
  EXPECT_EQ(Post("bob", "/add-shareLink", "--data-urlencode path=" + Sh(pub))["errCode"], 1002);
  EXPECT_EQ(Post("alice", "/add-shareLink", "--data-urlencode path=" + Sh(Win("alice/none")))["errMsg"],
            Win("alice/none") + " unexist");
  const std::string fid = Share("alice", file);

  json rows = Links("alice")["data"];
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["NO"], fid);  // newest first
  EXPECT_EQ(rows[1]["Size"], "NA");
  // A new link has no time limit and no named target, which the list shows as "long-term" and
  // "anyone". The store keeps 0 and an empty string for them, as checked further down.
  EXPECT_EQ(rows[1]["DeadTime"], "长期");
  EXPECT_EQ(rows[1]["TargetName"], "任何人");
  // "hello visitor" is 13 bytes long. The list formats the size, while the store keeps the bare
  // number.
  EXPECT_EQ(rows[0]["Size"], "13B");
  EXPECT_EQ(rows[0]["IsTxt"], true);
  EXPECT_TRUE(Links("bob")["data"].empty());

  struct Case {
    const char* validTime;
    const char* edit;
    int code;
    const char* msg;
  };
  // 3600 and 10 are the highest values accepted, 3601 and 11 the first ones refused, and a leading
  // plus sign is allowed. The order matters: the accepted case "+5" with edit 1 comes last, and
  // the checks after the loop read its values from the store.
  for (const Case& c : {Case{"3600", "10", 0, "success"}, Case{"3601", "0", 1, "有效期不是数字(0-3600)"},
                        Case{"-1", "0", 1, "有效期不是数字(0-3600)"}, Case{"abc", "0", 1, "有效期不是数字(0-3600)"},
                        Case{"0", "11", 1, "edit error"}, Case{"+5", "1", 0, "success"}}) {
    SCOPED_TRACE(std::string(c.validTime) + "/" + c.edit);
    json r = Update(id, c.validTime, "", c.edit);
    EXPECT_EQ(r["errCode"], c.code);
    EXPECT_EQ(r["errMsg"], c.msg);
  }
  EXPECT_EQ(StoredLink(id)["ExpireTime"], 5);
  EXPECT_EQ(StoredLink(id)["Edit"], 1);
  // A password alone keeps the validity's start.
  const int64_t start = StoredLink(id)["UpdateTime"];
  EXPECT_EQ(Update(id, "5", "pw1234", "1")["errCode"], 0);
  EXPECT_EQ(StoredLink(id)["UpdateTime"], start);
  // Another account, with its own name or the owner's.
  EXPECT_EQ(Update(id, "0", "", "0", "bob", "bob")["errMsg"], "update link failed");
  EXPECT_EQ(Update(id, "0", "", "0", "bob", "alice")["errMsg"], "权限不足");
  EXPECT_EQ(Update("short", "0", "", "0")["errMsg"], "id error");
  EXPECT_EQ(Post("bob", "/delete-shareLink", "-d id=" + id + " -d name=alice")["errCode"], 1007);
  EXPECT_EQ(Post("bob", "/delete-shareLink", "-d id=" + id + " -d name=bob")["errMsg"], "delete link failed");

  // The file: key order, compact, 0600.
  const std::string text = e2e::ReadText(Conf("shareLink.data"));
  // rfind with position 0 tests for a prefix. The file link comes first because the store, like
  // the list, has the newest entry in front.
  EXPECT_EQ(text.rfind("[{\"NO\":\"" + fid + "\",\"Name\":\"alice\",\"Path\":", 0), 0u) << text;
  EXPECT_NE(text.find("\"Password\":\"\",\"Size\":13,\"ExpireTime\":0,\"UpdateTime\":"), std::string::npos) << text;
  EXPECT_NE(text.find(",\"Edit\":0,\"Count\":0,\"IsDir\":false,\"TargetName\":\"\"}"), std::string::npos) << text;
  struct stat st {};
  ASSERT_EQ(stat(Conf("shareLink.data").c_str(), &st), 0);
  // The link passwords are kept in this file as text, so nobody but its owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Favourites: newest first, pinned first, one per owner and path.
  const std::string a = Win("alice/pub/a.txt"), b = Win("alice/pub/sub"), c = Win("alice/pub2/sibling.txt");
  for (const std::string& p : {a, b, c})
    EXPECT_EQ(Post("alice", "/add-collect", "--data-urlencode path=" + Sh(p))["errCode"], 0);
  EXPECT_EQ(Post("alice", "/add-collect", "--data-urlencode path=" + Sh(a)), json::parse(R"({"errCode":1004,"errMsg":"exist"})"));
  auto order = [&](const std::string& user) {
    std::vector<std::string> out;
    const json list = As(user, Sh(svc_.Url("/get-collect/api"))).Json();
    for (const json& r : list["data"]) out.push_back(r["Path"]);
    return out;
  };
  // They were added as a, b, c, so c comes first. Pinning a moves it to the front and leaves c and
  // b in their order.
  EXPECT_EQ(order("alice"), (std::vector<std::string>{c, b, a}));
  EXPECT_EQ(Post("alice", "/update-collect", "--data-urlencode path=" + Sh(a) + " -d name=alice -d top=on")["errCode"], 0);
  EXPECT_EQ(order("alice"), (std::vector<std::string>{a, c, b}));
  EXPECT_EQ(Post("bob", "/delete-collect", "--data-urlencode path=" + Sh(a) + " -d name=alice")["errCode"], 1007);
  EXPECT_EQ(Post("alice", "/delete-collect", "--data-urlencode path=" + Sh(Win("x")) + " -d name=alice")["errMsg"],
            "alice not found " + Win("x"));
  json rowsC = As("alice", Sh(svc_.Url("/get-collect/api"))).Json()["data"];
  EXPECT_EQ(rowsC[0]["IsTop"], true);
  // Index 2 is b, the folder sub, and folders have no size.
  EXPECT_EQ(rowsC[2]["Size"], "NA");
  EXPECT_EQ(e2e::ReadText(Conf("collect.data")).rfind("[{\"Path\":", 0), 0u);

  // Both lists survive a restart.
  fs::remove_all(root_ + "/alice/pub/sub");
  RestartKeepingFiles();
  EXPECT_EQ(order("alice"), (std::vector<std::string>{a, c, b}));
  EXPECT_EQ(As("alice", Sh(svc_.Url("/get-collect/api"))).Json()["data"][2]["Size"], "DELETE");
  EXPECT_EQ(Links("alice")["data"].size(), 2u);
  EXPECT_EQ(Post("alice", "/delete-shareLink", "-d id=" + fid + " -d name=alice")["errCode"], 0);
  EXPECT_EQ(Links("alice")["data"].size(), 1u);

  // The base address: scheme and host only, cleared by an empty value, a
  // text that does not parse keeps the old one; administrators only.
  EXPECT_EQ(svc_.Curl("-d shareLinkUrl=" + Sh("https://files.example:8443/x?y") + " " + Sh(svc_.Url("/update-shareLinkUrl"))).Json()["errCode"], 0);
  EXPECT_EQ(Links("alice")["shareLinkUrl"], "https://files.example:8443");
  EXPECT_EQ(svc_.Curl("-d shareLinkUrl=" + Sh("no scheme") + " " + Sh(svc_.Url("/update-shareLinkUrl"))).Json()["errCode"], 1);
  EXPECT_EQ(Links("alice")["shareLinkUrl"], "https://files.example:8443");
  // alice is logged in but no administrator, so she does not even get the JSON reply.
  EXPECT_FALSE(As("alice", "-d shareLinkUrl= " + Sh(svc_.Url("/update-shareLinkUrl"))).IsJson());
  EXPECT_EQ(svc_.Curl("-d shareLinkUrl= " + Sh(svc_.Url("/update-shareLinkUrl"))).Json()["errCode"], 0);
  // With the stored address cleared, scheme, host and port are taken from the Referer. Without
  // that header the list returns an empty address, as the next check shows.
  EXPECT_EQ(As("alice", "-H " + Sh("Referer: http://10.1.2.3:9000/get-shareLink") + " " + Sh(svc_.Url("/get-shareLink/api"))).Json()["shareLinkUrl"],
            "http://10.1.2.3:9000");
  EXPECT_EQ(Links("alice")["shareLinkUrl"], "");
}

TEST_F(ShareTest, VisitorBrowsesDownloadsAndStaysInside) {
  Start();
  const std::string pub = Win("alice/pub");
  const std::string id = Share("alice", pub);
  ASSERT_EQ(id.size(), 15u);

  Reply page = Visit("/share-fileManagement/pub?shareID=" + id);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("a.txt"), std::string::npos);
  // a.txt and sub; the two links that lead out of the folder are not listed.
  EXPECT_NE(page.body.find("[2个对象]"), std::string::npos) << page.body;
  EXPECT_EQ(page.body.find("key-link"), std::string::npos);
  // The button for a new folder is missing because the link is read-only. PasswordsExpiryAndWrites
  // finds it once the link is editable.
  EXPECT_EQ(page.body.find("新建目录"), std::string::npos);
  // The bare path is redirected to the wildcard form with its query.
  Reply bare = Visit("/share-fileManagement?shareID=" + id);
  EXPECT_EQ(bare.status, 301);
  Reply sub = Visit("/share-fileManagement/sub?shareID=" + id + "&path=" + UrlEncode(pub + "/sub"));
  EXPECT_NE(sub.body.find("b.txt"), std::string::npos);
  // The path shown to a visitor begins at the shared folder: pub and sub are links, and the parent
  // folder alice does not appear.
  EXPECT_NE(sub.body.find(">pub</a>"), std::string::npos) << sub.body;
  EXPECT_NE(sub.body.find(">sub</a>"), std::string::npos);
  EXPECT_EQ(sub.body.find(">alice</a>"), std::string::npos);

  // The message names the shared folder, not the path that was asked for, so it is the same for
  // every case below.
  const std::string refused = "访问权限不足(" + pub + ")";
  // pub + "2" is a sibling that a plain prefix comparison would let through. UrlEncode encodes the
  // "%2F" again, so the service receives it as text and has to treat it as a separator. The last
  // path is allowed to alice herself but not to her visitor.
  for (const std::string& out :
       {pub + "/..", pub + "/../secret/key.txt", pub + "/sub/../../secret", pub + "2", pub + "2/sibling.txt",
        pub + "%2F..%2Fsecret%2Fkey.txt", Win("alice/secret/key.txt")}) {
    SCOPED_TRACE(out);
    json r = Visit("/share-fileManagement/x?shareID=" + id + "&action=download&path=" + UrlEncode(out)).Json();
    EXPECT_EQ(r["errCode"], 1);
    EXPECT_EQ(r["errMsg"], refused);
  }
  // Links inside the folder that lead out of it open nothing.
  for (const std::string& link : {pub + "/out", pub + "/out/key.txt", pub + "/key-link.txt"}) {
    SCOPED_TRACE(link);
    Reply r = Visit("/share-fileManagement/x?shareID=" + id + "&action=download&path=" + UrlEncode(link));
    EXPECT_EQ(r.body.find("top secret"), std::string::npos);
    Reply open = Visit("/share-fileManagement/x?shareID=" + id + "&path=" + UrlEncode(link));
    EXPECT_EQ(open.body.find("top secret"), std::string::npos);
    // Opening may be refused with a status other than 200 or with a JSON error; a plain 200 page
    // would mean that the link was followed.
    EXPECT_TRUE(open.status != 200 || (open.IsJson() && open.Json()["errCode"] != 0)) << open.body;
  }
  EXPECT_EQ(StoredLink(id)["Count"], 0);
  // Failed attempts through links count as the route counts them; start afresh.
  const int64_t before = StoredLink(id)["Count"];

  // Downloads are counted, opening is not; ranges resume.
  const std::string a = "/share-fileManagement/a.txt?shareID=" + id + "&path=" + UrlEncode(pub + "/a.txt");
  Reply open = Visit(a);
  EXPECT_EQ(open.body, "hello visitor");
  Reply whole = Visit(a + "&action=download");
  EXPECT_EQ(whole.body, "hello visitor");
  EXPECT_NE(whole.Header("Content-Disposition").find("a.txt"), std::string::npos);
  // "hello " takes bytes 0 to 5, so a range from 6 returns "visitor".
  Reply part = Visit(a + "&action=download", "-H 'Range: bytes=6-'");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "visitor");
  // The whole download and the resumed one add one each, while the opening before them adds
  // nothing.
  EXPECT_TRUE(CountBecomes(id, before + 2)) << StoredLink(id).dump();
  // Concurrent downloads lose no count.
  std::vector<std::thread> threads;
  // Each thread has its own cookie jar so that the curl processes do not write to the same file,
  // and i is copied because the loop goes on changing it. Eight more downloads raise the count
  // from 2 to 10 above `before`.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { Visit(a + "&action=download", "", "t" + std::to_string(i)); });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(CountBecomes(id, before + 10)) << StoredLink(id).dump();

  EXPECT_EQ(Visit("/share-fileManagement/x?shareID=" + id + "&path=" + UrlEncode(pub + "/gone")).Json(),
            json({{"errCode", 2}, {"errMsg", pub + "/gone unexist"}}));
  // Ids of 14 and 16 characters are refused for their length. A deleted id of the right length
  // gets "id unexist" instead, as at the end of this test.
  EXPECT_EQ(Visit("/share-fileManagement/x?shareID=" + id.substr(1)).Json()["errMsg"], "id error");
  EXPECT_EQ(Visit("/share-fileManagement/x?shareID=" + id + "x").Json()["errMsg"], "id error");
  EXPECT_EQ(Visit("/download-shareFile?id=" + id).Json()["errMsg"], "not file:" + pub);
  EXPECT_TRUE(svc_.Logged("shareUser", "download(id:" + id + ", path:" + pub + "/a.txt) file success"));

  // A file link: only the file itself.
  const std::string fid = Share("alice", Win("alice/pub/a.txt"));
  // Both routes return the file, but only the download is counted, so the stored count is 1.
  EXPECT_EQ(Visit("/download-shareFile?id=" + fid).body, "hello visitor");
  EXPECT_EQ(Visit("/online-shareFile?id=" + fid).body, "hello visitor");
  EXPECT_TRUE(CountBecomes(fid, 1)) << StoredLink(fid).dump();
  // sub/b.txt lies in the folder pub but is not the shared file. That pub has a link of its own
  // does not widen this one.
  EXPECT_EQ(Visit("/share-fileManagement/a.txt?shareID=" + fid + "&path=" + UrlEncode(pub + "/sub/b.txt")).Json()["errCode"], 1);

  // A deleted link is gone for visitors.
  EXPECT_EQ(Post("alice", "/delete-shareLink", "-d id=" + fid + " -d name=alice")["errCode"], 0);
  EXPECT_EQ(Visit("/download-shareFile?id=" + fid).Json()["errMsg"], "id unexist");
}

TEST_F(ShareTest, PasswordsExpiryAndWrites) {
  // The time is taken before the service starts. The link dated from it further down has thus
  // expired for certain, however long the steps in between take.
  const int64_t now = static_cast<int64_t>(time(nullptr));
  Start();
  const std::string pub = Win("alice/pub");
  const std::string id = Share("alice", pub);
  ASSERT_EQ(Update(id, "0", "letmein1", "0")["errCode"], 0);

  Reply ask = Visit("/share-fileManagement/pub?shareID=" + id);
  EXPECT_NE(ask.body.find("请输入分享链接密码"), std::string::npos);
  EXPECT_EQ(ask.body.find("a.txt"), std::string::npos);
  // The default jar "v" is used, so a successful call also lets the later visits in this test
  // through.
  auto auth = [&](const std::string& pw) {
    return Visit("/auth-shareLink", "--data-urlencode shareID=" + id + " --data-urlencode password=" + Sh(pw)).Json();
  };
  // A try within a second of a wrong one is refused, whatever its password;
  // the right password after the wait passes. On a busy machine the second
  // try may come later than that: then it is judged like any other.
  const auto wrongSent = std::chrono::steady_clock::now();
  EXPECT_EQ(auth("wrong-pw")["errMsg"], "认证失败");
  const std::string soon = auth("letmein1")["errMsg"];
  // The clock starts before the first request is sent, so the gap seen by the service is shorter
  // than the one measured here. Below 900 ms the refusal is certain, with a margin to the full
  // second.
  if (std::chrono::steady_clock::now() - wrongSent < std::chrono::milliseconds(900))
    EXPECT_EQ(soon, "尝试过于频繁，请稍后再试");
  else
    EXPECT_TRUE(soon == "尝试过于频繁，请稍后再试" || soon == "认证成功") << soon;
  json ok;
  // Early tries may still be refused for coming too soon, so the right password is repeated until
  // it is accepted.
  ASSERT_TRUE(e2e::WaitUntil([&] { ok = auth("letmein1"); return ok["errCode"] == 0; }, std::chrono::seconds(20)));
  EXPECT_EQ(ok["errMsg"], "认证成功");
  // A huge password is refused before it is hashed or logged.
  e2e::WriteText(svc_.Dir() + "/long-pw", std::string(1 << 20, 'p'));
  EXPECT_EQ(Visit("/auth-shareLink", "--data-urlencode shareID=" + id + " --data-urlencode password@" +
                                         Sh(svc_.Dir() + "/long-pw"))
                .Json()["errMsg"],
            "shareID or password too long");
  // Searching for only 1024 of the letters also finds a password that was logged in part.
  EXPECT_EQ(svc_.Output().find(std::string(1024, 'p')), std::string::npos);
  // The visitor's cookie may prove that the password was given but must not contain it.
  EXPECT_EQ(e2e::ReadText(svc_.Dir() + "/visitor-v").find("letmein1"), std::string::npos);
  EXPECT_EQ(svc_.Output().find("letmein1"), std::string::npos);
  EXPECT_NE(Visit("/share-fileManagement/pub?shareID=" + id).body.find("a.txt"), std::string::npos);
  // Another visitor still has to give it.
  EXPECT_NE(Visit("/share-fileManagement/pub?shareID=" + id, "", "other").body.find("请输入分享链接密码"), std::string::npos);

  // Read-only: no writes.
  const std::string up = "/upload-file?id=" + id;
  e2e::WriteText(svc_.Dir() + "/up.txt", "uploaded by visitor");
  // Both kinds of answer are turned into the same JSON form, so the checks below can read errCode
  // and errMsg whether or not the upload was stored.
  auto upload = [&](const std::string& folder) {
    // A stored upload answers 201 with a text, a refusal the JSON reply.
    Reply r = Visit(up, "-F path=" + Sh(folder) + " -F file=@" + Sh(svc_.Dir() + "/up.txt"));
    if (r.status == 201) return json{{"errCode", 0}, {"errMsg", r.body}};
    EXPECT_TRUE(r.IsJson()) << r.status << " " << r.body;
    return r.IsJson() ? r.Json() : json::object();
  };
  EXPECT_EQ(upload(pub)["errMsg"], "权限不足，权限为只读");
  EXPECT_FALSE(fs::exists(root_ + "/alice/pub/up.txt"));
  // Editable: upload and create inside, nothing outside.
  ASSERT_EQ(Update(id, "0", "letmein1", "1")["errCode"], 0);
  EXPECT_EQ(upload(pub)["errCode"], 0);
  EXPECT_EQ(e2e::ReadText(root_ + "/alice/pub/up.txt"), "uploaded by visitor");
  EXPECT_NE(Visit("/share-fileManagement/pub?shareID=" + id).body.find("新建目录"), std::string::npos);
  // The doubled slash must count as one separator.
  EXPECT_EQ(Visit("/create-folder?id=" + id, "--data-urlencode path=" + Sh(pub + "//made")).Json()["errCode"], 0);
  EXPECT_TRUE(fs::is_directory(root_ + "/alice/pub/made"));
  // From pub, "/../secret" is alice's own folder beside the share, and "pub2" only begins like it.
  // Being editable must not open either.
  EXPECT_NE(upload(pub + "/../secret")["errCode"], 0);
  EXPECT_NE(Visit("/create-folder?id=" + id, "--data-urlencode path=" + Sh(pub + "2/made")).Json()["errCode"], 0);
  EXPECT_FALSE(fs::exists(root_ + "/alice/secret/up.txt"));
  EXPECT_FALSE(fs::exists(root_ + "/alice/pub2/made"));
  // The visitor without the password may not write either.
  EXPECT_NE(Visit(up, "-F path=" + Sh(pub) + " -F file=@" + Sh(svc_.Dir() + "/up.txt"), "other").body.find("请输入分享链接密码"),
            std::string::npos);

  // A changed password asks again; so does a restart.
  ASSERT_EQ(Update(id, "0", "changed1", "1")["errCode"], 0);
  EXPECT_NE(Visit("/share-fileManagement/pub?shareID=" + id).body.find("请输入分享链接密码"), std::string::npos);
  // The login goes through WaitUntil again, as a single try could still be refused for coming too
  // soon.
  ASSERT_TRUE(e2e::WaitUntil([&] { return auth("changed1")["errCode"] == 0; }, std::chrono::seconds(20)));
  EXPECT_NE(Visit("/share-fileManagement/pub?shareID=" + id).body.find("a.txt"), std::string::npos);
  RestartKeepingFiles();
  EXPECT_NE(Visit("/share-fileManagement/pub?shareID=" + id).body.find("请输入分享链接密码"), std::string::npos);

  // Expiry: a link whose day ended a second ago, and one in its last hour.
  KillService();
  json links = json::parse(e2e::ReadText(Conf("shareLink.data")));
  // ExpireTime counts days of 86400 seconds from UpdateTime. With 1 day, a start at now - 86401
  // ended one second before `now`, while the second link's start at now - 82800 leaves 3600
  // seconds.
  links[0]["ExpireTime"] = 1;
  // Without a password the visitor reaches the expiry message directly instead of the password
  // page.
  links[0]["Password"] = "";
  links[0]["UpdateTime"] = now - 86400 - 1;
  json alive = links[0];
  // A made-up id needs 15 characters to pass the length check.
  alive["NO"] = "abcdefghijklmno";
  alive["Path"] = Win("alice/pub/sub");
  alive["UpdateTime"] = now - 86400 + 3600;
  // Appending keeps the expired link at index 0, where the last check of this test looks for it.
  links.push_back(alive);
  e2e::WriteText(Conf("shareLink.data"), links.dump());
  RestartKeepingFiles();
  EXPECT_NE(Visit("/share-fileManagement/pub?shareID=" + id).body.find("分享链接已经到期，请联系管理员！"), std::string::npos);
  EXPECT_EQ(Visit("/auth-shareLink", "-d shareID=" + id + " -d password=x").Json()["errMsg"], "分享链接已经到期，请联系管理员");
  EXPECT_NE(Visit("/share-fileManagement/sub?shareID=abcdefghijklmno").body.find("b.txt"), std::string::npos);
  EXPECT_EQ(Links("alice")["data"][0]["DeadTime"], "已过期");
}

TEST_F(ShareTest, AWrongPasswordThroughTheProxyHoldsUpNoOtherVisitor) {
  const int proxy = e2e::FreePort();
  Start([&](json& cfg) {
    cfg["proxy"] = {{"ip", "127.0.0.1"}, {"port", proxy}, {"username", ""}, {"password", ""}, {"switch", true}};
  });
  // Start waits for the service itself, but the proxy listens on a port of its own and may come up
  // later.
  ASSERT_TRUE(e2e::WaitUntil([&] { return writetest::CanConnect(proxy); }));
  const std::string id = Share("alice", Win("alice/pub"));
  ASSERT_EQ(Update(id, "0", "letmein1", "0")["errCode"], 0);
  // Every visitor of the proxy reaches the console from the proxy's address.
  auto viaProxy = [&](const std::string& jar, const std::string& pw) {
    return Visit("/auth-shareLink", "-x " + Sh("http://127.0.0.1:" + std::to_string(proxy)) +
                                        " --data-urlencode shareID=" + id + " --data-urlencode password=" + Sh(pw),
                 jar)
        .Json();
  };
  EXPECT_EQ(viaProxy("guesser", "wrong-pw")["errMsg"], "认证失败");
  // The right password follows the wrong one with no wait and must pass at once. A delay tied to
  // the address alone would refuse it.
  EXPECT_EQ(viaProxy("owner", "letmein1")["errMsg"], "认证成功");
}

TEST_F(ShareTest, ImportsTheOlderSqlStoreOnce) {
  // The older database exists in two layouts: "new" has the columns TargetName and Edit, "old"
  // lacks them. Each is imported into a fresh service and must give the same JSON apart from these
  // two values.
  struct Layout {
    const char* name;
    const char* linkTable;
    const char* linkRow;
  };
  for (const Layout& l :
       {Layout{"new", "CREATE TABLE linkLists2(NO text primary key, Name text not null, Path text not null, Password text, "
                      "Size integer not null, ExpireTime integer not null, UpdateTime integer not null, Count integer not null, "
                      "IsDir Boolean not null, TargetName text null, Edit integer not null);",
               "INSERT INTO linkLists2 VALUES('AAAAAAAAAAAAAAA','alice','C:/d/x','pw',5,2,1700000000,3,1,'bob',1);"
               "INSERT INTO linkLists2 VALUES('BBBBBBBBBBBBBBB','bob','C:/d/<y>','',6,0,1700000001,0,0,NULL,0);"},
        Layout{"old", "CREATE TABLE linkLists2(NO text primary key, Name text not null, Path text not null, Password text, "
                      "Size integer not null, ExpireTime integer not null, UpdateTime integer not null, Count integer not null, "
                      "IsDir Boolean not null);",
               "INSERT INTO linkLists2 VALUES('AAAAAAAAAAAAAAA','alice','C:/d/x','pw',5,2,1700000000,3,1);"
               "INSERT INTO linkLists2 VALUES('BBBBBBBBBBBBBBB','bob','C:/d/<y>','',6,0,1700000001,0,0);"}}) {
    SCOPED_TRACE(l.name);
    // The table of favourites is the same in both layouts and has no column for pinning, so
    // imported entries get IsTop false.
    const std::string sql = std::string(l.linkTable) + l.linkRow +
                            "CREATE TABLE collectLists2(ID integer primary key, Path text not null, Name text not null, "
                            "Size integer not null, UpdateTime integer not null, IsDir Boolean not null);"
                            "INSERT INTO collectLists2(Path,Name,Size,UpdateTime,IsDir) VALUES('C:/d/one','alice',1,1700000005,0);"
                            "INSERT INTO collectLists2(Path,Name,Size,UpdateTime,IsDir) VALUES('C:/d/two','bob',0,1700000006,1);";
    // The database has to be there before the service first starts, so it is created inside the
    // configuration callback.
    svc_.Start([&](json&) {
      ASSERT_EQ(writetest::RunCommand("sqlite3 " + Sh(Conf("norvane.db")) + " " + Sh(sql)).first, 0);
    });
    ASSERT_TRUE(svc_.Running());
    ASSERT_TRUE(e2e::WaitUntil([&] { return fs::exists(Conf("shareLink.data")) && fs::exists(Conf("collect.data")); }));
    // Only the first link differs between the layouts. The second has Edit 0 and a NULL target in
    // the new one, which gives the same result as the missing columns of the old one.
    const std::string edit = std::string(l.name) == "new" ? "1" : "0";
    const std::string target = std::string(l.name) == "new" ? "bob" : "";
    EXPECT_EQ(e2e::ReadText(Conf("shareLink.data")),
              "[{\"NO\":\"AAAAAAAAAAAAAAA\",\"Name\":\"alice\",\"Path\":\"C:/d/x\",\"Password\":\"pw\",\"Size\":5,"
              "\"ExpireTime\":2,\"UpdateTime\":1700000000,\"Edit\":" + edit + ",\"Count\":3,\"IsDir\":true,\"TargetName\":\"" +
                  target + "\"},"
              "{\"NO\":\"BBBBBBBBBBBBBBB\",\"Name\":\"bob\",\"Path\":\"C:/d/\\u003cy\\u003e\",\"Password\":\"\",\"Size\":6,"
              "\"ExpireTime\":0,\"UpdateTime\":1700000001,\"Edit\":0,\"Count\":0,\"IsDir\":false,\"TargetName\":\"\"}]");
    EXPECT_EQ(e2e::ReadText(Conf("collect.data")),
              "[{\"Path\":\"C:/d/one\",\"Name\":\"alice\",\"Size\":1,\"UpdateTime\":1700000005,\"IsDir\":false,\"IsTop\":false},"
              "{\"Path\":\"C:/d/two\",\"Name\":\"bob\",\"Size\":0,\"UpdateTime\":1700000006,\"IsDir\":true,\"IsTop\":false}]");
    // The next start reads the files and leaves the database alone.
    ASSERT_EQ(writetest::RunCommand("sqlite3 " + Sh(Conf("norvane.db")) + " " + Sh("DELETE FROM linkLists2;")).first, 0);
    RestartQuiet();
    EXPECT_NE(e2e::ReadText(Conf("shareLink.data")).find("AAAAAAAAAAAAAAA"), std::string::npos);
    EXPECT_NE(e2e::ReadText(Conf("collect.data")).find("C:/d/one"), std::string::npos);
    // The restarted copy has to go before svc_ can start the next layout, or the last case below,
    // from scratch.
    KillService();
    svc_.Stop();
  }
  // A database without the tables: both files hold null.
  svc_.Start([&](json&) {
    ASSERT_EQ(writetest::RunCommand("sqlite3 " + Sh(Conf("norvane.db")) + " 'CREATE TABLE other(x);'").first, 0);
  });
  ASSERT_TRUE(svc_.Running());
  ASSERT_TRUE(e2e::WaitUntil([&] { return fs::exists(Conf("collect.data")); }));
  // Finding no tables is not an error: the service still runs and writes the JSON value null, not
  // an empty array.
  EXPECT_EQ(e2e::ReadText(Conf("shareLink.data")), "null");
  EXPECT_EQ(e2e::ReadText(Conf("collect.data")), "null");
}

TEST_F(ShareTest, BrokenStoreIsKeptAside) {
  Start();
  const std::string id = Share("alice", Win("alice/pub"));
  KillService();
  // The text ends in the middle of a string, like a file whose writing was interrupted. The
  // service is stopped first so that it cannot save over it.
  e2e::WriteText(Conf("shareLink.data"), "[{\"NO\":\"cut off");
  RestartKeepingFiles();
  // The service must still start and accept logins with such a store, only with an empty list.
  EXPECT_TRUE(Links("alice")["data"].empty());
  EXPECT_EQ(e2e::ReadText(Conf("shareLink.data.bad")), "[{\"NO\":\"cut off");
  EXPECT_TRUE(e2e::WaitUntil([&] { return svc_.Output().find("parse json error(") != std::string::npos; }));
  // Sharing again writes a new store, and the copy set aside must keep its text through that.
  Share("alice", Win("alice/pub"));
  EXPECT_EQ(e2e::ReadText(Conf("shareLink.data.bad")), "[{\"NO\":\"cut off");
}

}  // namespace
