// Favourites and share links from the real binary through the owners' and
// the visitor's routes, for the store kind the binary was built with
// (NV_FILE_STORE_MODE): the answers, the lists of an owner and of the
// administrator, and what the kind's storage holds afterwards (the JSON
// files, or the rows of conf/norvane.db read with the sqlite3 command line).
#include <gtest/gtest.h>

#include <cstdlib>

#include "write_harness.h"

namespace {

using writetest::Account;
using writetest::json;
using writetest::Service;
using writetest::Sh;
namespace fs = std::filesystem;

// The kind comes from the environment at run time, not from the binary, so the runner must set it
// to match the build. Unset, it matches neither kind and SetUp stops the test.
std::string BuiltKind() {
  const char* k = std::getenv("NV_FILE_STORE_MODE");
  return k ? k : "";
}

// gtest builds a new fixture for each test, so favourites and links of one test never show up in
// the lists the other compares in full.
class StoreKindE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(BuiltKind() == "json" || BuiltKind() == "sqlite") << "NV_FILE_STORE_MODE=" << BuiltKind();
    svc_.Start([&](json& cfg) {
      fs::create_directories(svc_.Native("alice/pub"));
      fs::create_directories(svc_.Native("bob"));
      // These 13 bytes come back later as the stored Size 13 and as the body a visitor downloads.
      e2e::WriteText(svc_.Native("alice/pub/a.txt"), "hello visitor");
      // The quote, semicolon and space in this name would break an SQL statement or a shell
      // command that took it unquoted.
      e2e::WriteText(svc_.Native("alice/it's; x.txt"), "odd");
      cfg["user"] = json::array({Account("alice", "alicepw1", svc_.Win("alice")), Account("bob", "bobpw123", svc_.Win("bob"))});
    });
    ASSERT_TRUE(svc_.Running()) << svc_.Output();
    ASSERT_TRUE(svc_.Login("alice", "alicepw1"));
    ASSERT_TRUE(svc_.Login("bob", "bobpw123"));
  }
  bool Sql() const { return BuiltKind() == "sqlite"; }
  std::string Conf(const std::string& name) const { return svc_.Dir() + "/svc/conf/" + name; }
  // `user` "" is the loopback administrator.
  json Call(const std::string& user, const std::string& route, const std::string& form = "") const {
    // `form` goes into the curl command line as it is, so callers quote each free value with Sh;
    // only the URL is quoted here.
    const std::string args = form + " " + Sh(svc_.Url(route));
    return (user.empty() ? svc_.Curl(args) : svc_.As(user, args)).Json();
  }
  // The rows of a query of conf/norvane.db, one line each, columns split by "|".
  std::string Rows(const std::string& sql) const {
    // Error text is merged into the output, so a failed query shows its reason. Each row keeps its
    // newline, which expected values must include.
    auto [rc, out] = e2e::RunCommand("sqlite3 " + Sh(Conf("norvane.db")) + " " + Sh(sql) + " 2>&1");
    EXPECT_EQ(rc, 0) << out;
    return out;
  }
  // Keeps the order of the reply, so comparing the result checks the sorting too. Values that are
  // not strings are dumped: a boolean false becomes "false".
  std::vector<std::string> Column(const json& reply, const char* key) const {
    std::vector<std::string> out;
    for (const json& r : reply["data"]) out.push_back(r[key].is_string() ? r[key].get<std::string>() : r[key].dump());
    return out;
  }

  Service svc_;
};

TEST_F(StoreKindE2E, FavouritesAnswerAndAreStoredAsTheKindSays) {
  const std::string a = svc_.Win("alice/pub/a.txt"), pub = svc_.Win("alice/pub"), odd = svc_.Win("alice/it's; x.txt");
  for (const std::string& p : {a, pub, odd}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(Call("alice", "/add-collect", "--data-urlencode path=" + Sh(p)), json::parse(R"({"errCode":0,"errMsg":"success"})"));
  }
  // A repeated path is refused with the same message in both kinds but a different code, and adds
  // no entry to the lists below.
  EXPECT_EQ(Call("alice", "/add-collect", "--data-urlencode path=" + Sh(a)),
            json({{"errCode", Sql() ? 1 : 1004}, {"errMsg", "exist"}}));
  // Pins the oldest entry, so the effect is visible: newest first alone would give odd, pub, a,
  // and the pin makes it a, odd, pub. The table kind also answers 0, though its IsTop stays false.
  EXPECT_EQ(Call("alice", "/update-collect", "--data-urlencode path=" + Sh(a) + " -d name=alice -d top=on")["errCode"], 0);
  using V = std::vector<std::string>;
  // The table has no pinned flag and lists in row order; the file lists the
  // pinned first, then newest first.
  EXPECT_EQ(Column(Call("alice", "/get-collect/api"), "Path"), (Sql() ? V{a, pub, odd} : V{a, odd, pub}));
  EXPECT_EQ(Column(Call("alice", "/get-collect/api"), "IsTop"), (Sql() ? V{"false", "false", "false"} : V{"true", "false", "false"}));
  // bob's own favourite; the administrator sees everyone's, bob only his.
  const std::string bobs = svc_.Win("bob");
  EXPECT_EQ(Call("bob", "/add-collect", "--data-urlencode path=" + Sh(bobs))["errCode"], 0);
  EXPECT_EQ(Column(Call("bob", "/get-collect/api"), "Path"), V{bobs});
  // In the file kind alice's pinned entry stays ahead of bob's newer one, so pins count across
  // owners in this list.
  EXPECT_EQ(Column(Call("", "/get-collect/api"), "Path"), (Sql() ? V{a, pub, odd, bobs} : V{a, bobs, odd, pub}));
  // This path was never added; the table and the file kind word the refusal differently.
  EXPECT_EQ(Call("alice", "/delete-collect", "--data-urlencode path=" + Sh(svc_.Win("x")) + " -d name=alice")["errMsg"],
            Sql() ? "unexist" : "alice not found " + svc_.Win("x"));
  EXPECT_EQ(Call("alice", "/delete-collect", "--data-urlencode path=" + Sh(pub) + " -d name=alice")["errCode"], 0);

  if (Sql()) {
    EXPECT_EQ(Rows("select Path, Name, Size, IsDir from collectLists2 order by ID"),
              a + "|alice|13|0\n" + odd + "|alice|3|0\n" + bobs + "|bob|0|1\n");
    EXPECT_FALSE(fs::exists(Conf("collect.data")));
  } else {
    // The file itself is newest first: bobs, odd, a. The pinned entry is still last here, so its
    // place at the top of the list comes from the IsTop flag, not from the stored order.
    const json stored = json::parse(e2e::ReadText(Conf("collect.data")));
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0]["Path"], bobs);
    EXPECT_EQ(stored[2]["Path"], a);
    EXPECT_EQ(stored[2]["IsTop"], true);
    EXPECT_EQ(stored[2]["Size"], 13);
    EXPECT_FALSE(fs::exists(Conf("norvane.db")));
  }
}

TEST_F(StoreKindE2E, ShareLinksAnswerAndAreStoredAsTheKindSays) {
  const std::string pub = svc_.Win("alice/pub"), a = svc_.Win("alice/pub/a.txt");
  for (const std::string& p : {pub, a}) EXPECT_EQ(Call("alice", "/add-shareLink", "--data-urlencode path=" + Sh(p))["errCode"], 0);
  // Unlike for favourites, both kinds give the same code for a duplicate link.
  EXPECT_EQ(Call("alice", "/add-shareLink", "--data-urlencode path=" + Sh(a)), json::parse(R"({"errCode":1004,"errMsg":"exist"})"));
  EXPECT_EQ(Call("bob", "/add-shareLink", "--data-urlencode path=" + Sh(svc_.Win("bob")))["errCode"], 0);
  using V = std::vector<std::string>;
  const json own = Call("alice", "/get-shareLink/api");
  EXPECT_EQ(Column(own, "Path"), (Sql() ? V{pub, a} : V{a, pub}));
  EXPECT_EQ(Column(Call("", "/get-shareLink/api"), "Path"),
            (Sql() ? V{pub, a, svc_.Win("bob")} : V{svc_.Win("bob"), a, pub}));
  std::string fid;
  for (const json& l : own["data"])
    if (l["Path"] == a) fid = l["NO"];
  // Stops here if the link was not listed, since every request below needs its id.
  ASSERT_EQ(fid.size(), 15u);

  // The attributes; another owner's name changes nothing in either kind.
  auto update = [&](const std::string& user, const std::string& name, const std::string& days, const std::string& pw,
                    const std::string& edit) {
    return Call(user, "/update-shareLink",
                "-d id=" + fid + " --data-urlencode name=" + Sh(name) + " -d validTime=" + days +
                    " --data-urlencode password=" + Sh(pw) + " -d edit=" + edit);
  };
  // The password carries a quote and a semicolon to test escaping; 7 and 2 are looked for in the
  // storage at the end.
  EXPECT_EQ(update("alice", "alice", "7", "pw'; x", "2")["errCode"], 0);
  // The values differ from alice's, so a refused update that was applied anyway would show in the
  // stored row.
  EXPECT_EQ(update("bob", "bob", "0", "", "0"), json::parse(R"({"errCode":1,"errMsg":"update link failed"})"));
  // Even the administrator is refused, because the name sent is not the link owner's.
  EXPECT_EQ(update("", "bob", "0", "", "0"), json::parse(R"({"errCode":1,"errMsg":"update link failed"})"));
  EXPECT_EQ(Call("", "/delete-shareLink", "-d id=" + fid + " -d name=bob"),
            json::parse(R"({"errCode":1,"errMsg":"delete link failed"})"));

  // Two counted downloads by a visitor (with the link's password).
  const std::string jar = svc_.Dir() + "/visitor";
  // One cookie jar is both read and written, so what the password request sets is sent with the
  // downloads.
  auto visit = [&](const std::string& rest) {
    return svc_.Curl("-b " + Sh(jar) + " -c " + Sh(jar) + " " + rest, "127.0.0.3");
  };
  EXPECT_EQ(visit("-d shareID=" + fid + " --data-urlencode " + Sh("password=pw'; x") + " " + Sh(svc_.Url("/auth-shareLink"))).Json()["errCode"], 0);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(visit(Sh(svc_.Url("/download-shareFile?id=" + fid))).body, "hello visitor");
  // Adds a newline in the file kind to match the sqlite3 output, so one expected value serves
  // both.
  auto count = [&] {
    if (Sql()) return Rows("select Count from linkLists2 where NO = '" + fid + "'");
    const json stored = json::parse(e2e::ReadText(Conf("shareLink.data")), nullptr, false);
    for (const json& l : stored)
      if (l["NO"] == fid) return l["Count"].dump() + "\n";
    return std::string();
  };
  // Polls, so the stored count may lag behind the finished downloads.
  EXPECT_TRUE(e2e::WaitUntil([&] { return count() == "2\n"; })) << count();

  if (Sql()) {
    // The tables were made at start: the columns of older tables are there
    // already, which the opening notes as a warning.
    const std::string out = svc_.Output();
    EXPECT_NE(out.find("init shareLinkSql table success"), std::string::npos) << out;
    EXPECT_NE(out.find("update table(duplicate column name: Edit)"), std::string::npos) << out;
    // ifnull tells NULL from empty text: the empty field between 0 and 2 means TargetName holds an
    // empty string.
    EXPECT_EQ(Rows("select Name, Path, Password, Size, ExpireTime, Count, IsDir, ifnull(TargetName, 'NULL'), Edit "
                   "from linkLists2 where NO = '" + fid + "'"),
              "alice|" + a + "|pw'; x|13|7|2|0||2\n");
    EXPECT_FALSE(fs::exists(Conf("shareLink.data")));
  } else {
    const json stored = json::parse(e2e::ReadText(Conf("shareLink.data")));
    ASSERT_EQ(stored.size(), 3u);
    // Newest first puts bob's link at 0, this one at 1 and pub at 2.
    EXPECT_EQ(stored[1]["NO"], fid);
    EXPECT_EQ(stored[1]["Password"], "pw'; x");
    EXPECT_EQ(stored[1]["ExpireTime"], 7);
    EXPECT_EQ(stored[1]["Edit"], 2);
    EXPECT_FALSE(fs::exists(Conf("norvane.db")));
  }
  // The owner deletes; the visitor finds nothing.
  EXPECT_EQ(Call("alice", "/delete-shareLink", "-d id=" + fid + " -d name=alice")["errCode"], 0);
  // The jar already passed the password step, so the refusal comes from the deletion.
  EXPECT_EQ(visit(Sh(svc_.Url("/download-shareFile?id=" + fid))).Json()["errMsg"], "id unexist");
  EXPECT_EQ(Column(Call("alice", "/get-shareLink/api"), "Path"), V{pub});
}

}  // namespace
