// Account operations, root lists, disk usage and the WebDAV user table,
// driven against the live configuration with a temporary config file and a
// temporary folder mapped as drive D:.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/core/random.h"
#include "console/oper/sys.h"
#include "console/oper/user.h"
#include "core/header/config.h"
#include "core/utils/utils.h"
#include "davserver/dav/davUsers.h"
#include "platform/drive.h"

namespace fs = std::filesystem;

namespace {

// The configuration and the WebDAV table are globals shared by the whole process, so every test
// using this fixture starts from one super administrator, an empty table and a new folder tree. D:
// and E: are mapped to two sibling folders of that tree, and a path on a drive exists only if
// SetUp made it there.
class AdminOperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("nv_admin_" + nv::base::RandomString(10, "abcdefghijklmnopqrstuvwxyz0123456789"));
    fs::create_directories(dir_ / "d");
    // These names serve the root list table: music2/music ends in the same name as music, old(2)
    // has brackets, and "x y" has a blank. The folder new exists on D: only, so E:/new is a
    // missing folder.
    for (const char* sub : {"music", "music2/music", "data", "old(2)", "new", "e/music", "x y"}) {
      fs::create_directories(dir_ / "d" / sub);
    }
    fs::create_directories(dir_ / "e" / "music");
    std::ofstream(dir_ / "d" / "file.txt") << "x";
    nv::platform::MapDrive('D', (dir_ / "d").string());
    nv::platform::MapDrive('E', (dir_ / "e").string());
    // The configuration lock is held to the end of SetUp, and the table lock is taken inside it.
    std::lock_guard lock(header::gConfigLock);
    header::gConfigPath = (dir_ / "norvane.cfg").string();
    header::TotalData = header::TotalAllData{};
    header::TotalData.BasicData.Username = "admin";
    header::TotalData.BasicData.Password = utils::Md5Hex("secret1");
    header::UserInfo admin;
    admin.Username = "admin";
    // The super administrator's digest is kept twice, in BasicData and in his user entry, and the
    // two must start out equal.
    admin.Password = header::TotalData.BasicData.Password;
    admin.IsSuperAdmin = admin.IsAdmin = true;
    header::TotalData.UserInfo = {admin};
    std::unique_lock dl(dav::gDavUsersLock);
    dav::gDavUsers.clear();
    dav::RegisterAccountHook();  // as the program does at start
  }
  void TearDown() override {
    // The drives are mapped to an empty path before the folders they point at are removed.
    nv::platform::MapDrive('D', "");
    nv::platform::MapDrive('E', "");
    fs::remove_all(dir_);
  }
  // Returns a copy made under the lock, so callers can read it freely. It takes gConfigLock
  // itself, which is why tests that lock the configuration do so after their last call here or in
  // a block of their own. An unknown name fails the test but does not stop it, and gives an empty
  // entry.
  static header::UserInfo User(const std::string& name) {
    std::lock_guard lock(header::gConfigLock);
    for (const auto& u : header::TotalData.UserInfo) {
      if (u.Username == name) return u;
    }
    ADD_FAILURE() << "no user " << name;
    return {};
  }
  // Whether the config file was written since the last call.
  bool Saved() {
    // Removing the file is what resets the answer. A call whose result is dropped discards the
    // saves of the preparation, so that the next call speaks only for the step under test.
    bool saved = fs::exists(dir_ / "norvane.cfg");
    fs::remove(dir_ / "norvane.cfg");
    return saved;
  }
  fs::path dir_;
};

TEST_F(AdminOperTest, RootListNormalisationTable) {
  struct Case {
    const char* in;
    bool webdav;
    int code;
    const char* want;  // the stored root, or the refusal text
  };
  // A bare letter gains its colon inside a list, but "D" alone is refused for WebDAV. Names in
  // angle brackets are taken for WebDAV lists only: a single root or a local list treats them as
  // part of the path, which then is no folder. Two roots clash when their last folder names match,
  // even if one has a label, and the refusal names the later root first. For WebDAV, old(2) in a
  // list is stored with "<#>" added; the local list leaves it alone. Bars with nothing between
  // them count as no root.
  const Case cases[] = {
      {"D:/music", true, 0, "D:/music"},
      {"/", true, 0, "/"},
      {"D", true, 1, "D not dir"},
      {"D|E:/music", true, 0, "D:|E:/music"},
      {"D:|E:", true, 0, "D:|E:"},
      {"D:/music<Songs>|E:/music", true, 1, "E:/music and D:/music<Songs> have the same name"},
      {"D:/music<Songs>|D:/data<Data>", true, 0, "D:/music<Songs>|D:/data<Data>"},
      {"D:/old(2)|E:/new", true, 1, "E:/new not dir"},
      {"D:/old(2)|D:/new", true, 0, "D:/old(2)<#>|D:/new"},
      {"D:/data/|E:", true, 0, "D:/data|E:"},
      {"|", true, 1, "no WebdavDir"},
      {"||", false, 1, "no LocalFileDir"},
      {"D:/music<Songs>", true, 1, "D:/music<Songs> not dir"},
      {"D:/missing|E:", true, 1, "D:/missing not dir"},
      {"D:/file.txt|E:", true, 1, "D:/file.txt not dir"},
      {"Q:|E:", true, 1, "Q: not dir"},
      {"D<Disk>|E:/music", true, 0, "D:<Disk>|E:/music"},
      {"D:/|E:/", true, 1, "E: and D: have the same name"},
      {"D:/music|D:/music2/music", false, 1, "D:/music2/music and D:/music have the same name"},
      {"D:/x y|E:/music", false, 0, "D:/x y|E:/music"},
      {"D|E:/music/", false, 0, "D:|E:/music"},
      {"D:/music<Songs>|E:", false, 1, "D:/music<Songs> not dir"},
      {"D:/old(2)|E:", false, 0, "D:/old(2)|E:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in) + (c.webdav ? " webdav" : " local"));
    base::Result<std::string> r = c.webdav ? oper::NormalizeWebdavRoot(c.in) : oper::NormalizeLocalRoot(c.in);
    EXPECT_EQ(r.status().code, c.code);
    // One column serves both outcomes: the stored root on success, the refusal text otherwise.
    EXPECT_EQ(r ? *r : r.status().text, c.want);
  }
}

TEST_F(AdminOperTest, FormatFileSize) {
  struct Case {
    uint64_t n;
    const char* want;
  };
  // The unit is chosen before rounding: 1048575 is below 1024 * 1024, so it stays in KB, and
  // 1023.999 then rounds to 1024.00KB.
  for (const Case& c : {Case{0, "0.00B"}, Case{1023, "1023.00B"}, Case{1024, "1.00KB"}, Case{1536, "1.50KB"},
                        Case{1048575, "1024.00KB"}, Case{1048576, "1.00MB"}, Case{1ull << 30, "1.00GB"},
                        Case{(1ull << 40) * 3, "3.00TB"}, Case{1ull << 50, "1.00EB"},
                        Case{~0ull, "16384.00EB"}}) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(oper::formatFileSize(c.n), c.want);
  }
}

TEST_F(AdminOperTest, UsageTexts) {
  EXPECT_EQ(oper::GetDirSize(""), "path is NULL");
  EXPECT_EQ(oper::GetDirSize("/"), "NA");
  EXPECT_EQ(oper::GetDirSize("Q:/nothing"), "NA");
  EXPECT_EQ(oper::GetDirSize("D:/missing"), "NA");
  std::string usage = oper::GetDirSize("D:/music");
  // Free and total space depend on the machine, so only the frame of the text is checked.
  EXPECT_TRUE(usage.starts_with("free:")) << usage;
  EXPECT_NE(usage.find("(total:"), std::string::npos) << usage;
  EXPECT_TRUE(usage.ends_with(")")) << usage;

  ASSERT_TRUE(oper::AddCommonUser("bob", "pw1234", false));
  // E:/music2 does not exist, so the list is refused with code 1 and bob has no local root until
  // the next call.
  ASSERT_TRUE(oper::UpdateLocalUser("bob", "D:/music|E:/music2", false, false).code == 1);
  ASSERT_TRUE(oper::UpdateLocalUser("bob", "D:/music", false, false));
  ASSERT_TRUE(oper::UpdateWebdavUser("bob", "D:/data|E:", false, false));
  // The lists passed in are temporaries, so the entry is returned by value. A missing user gives
  // an empty Ssize, which matches none of the expected texts.
  auto find = [](const std::vector<header::UserInfo>& l, const std::string& n) {
    for (const auto& u : l) {
      if (u.Username == n) return u;
    }
    return header::UserInfo{};
  };
  // bob has two WebDAV roots and one local root. The list of roots gives "NA", the single folder
  // gives a usage, and "all" shows a usage too. The administrator has no local root, hence "path
  // is NULL".
  EXPECT_EQ(find(oper::UserInfo("webdavFile"), "bob").Ssize, "NA");
  EXPECT_TRUE(find(oper::UserInfo("localFile"), "bob").Ssize.starts_with("free:"));
  EXPECT_TRUE(find(oper::UserInfo("all"), "bob").Ssize.starts_with("free:"));
  EXPECT_EQ(find(oper::UserInfo("localFile"), "admin").Ssize, "path is NULL");
  EXPECT_EQ(User("bob").Ssize, "");  // the live entry keeps its stored text
  base::json list = oper::UserInfoJson("localFile");
  ASSERT_EQ(list.size(), 2u);
  for (const auto& j : list) EXPECT_FALSE(j.contains("password")) << j.dump();
}

TEST_F(AdminOperTest, AddUserChecks) {
  struct Case {
    const char* name;
    const char* password;
    const char* want;
  };
  // Each row breaks one rule, and the name rule is tried with both slashes and with "..", since it
  // covers all three.
  for (const Case& c : {Case{"nologin", "x", "nologin is reserved username"}, Case{"", "x", "no username"},
                        Case{"carl", "", "no Password"}, Case{"admin", "x", "user already exists"},
                        Case{"a/b", "x", "username(a/b) must not contain \"/\", \"\\\" or \"..\""},
                        Case{"a\\b", "x", "username(a\\b) must not contain \"/\", \"\\\" or \"..\""},
                        Case{"..", "x", "username(..) must not contain \"/\", \"\\\" or \"..\""}}) {
    SCOPED_TRACE(c.name);
    base::Status st = oper::AddCommonUser(c.name, c.password, false);
    EXPECT_EQ(st.code, 1);
    EXPECT_EQ(st.text, c.want);
  }
  // None of the refusals above may have written the configuration.
  EXPECT_FALSE(Saved());
  // Characters with a meaning in URLs are allowed in a name and must be stored unchanged.
  ASSERT_TRUE(oper::AddCommonUser("carl&#+", "pw1234", true));
  EXPECT_TRUE(Saved());
  header::UserInfo u = User("carl&#+");
  // The plain password is stored as its MD5 digest. The administrator flag does not make a super
  // administrator, and both access switches start off, so an account has to be given its roots
  // separately.
  EXPECT_EQ(u.Password, utils::Md5Hex("pw1234"));
  EXPECT_TRUE(u.IsAdmin);
  EXPECT_FALSE(u.IsSuperAdmin);
  EXPECT_GT(u.CreateTime, 0);
  EXPECT_EQ(u.LoginTime, 0);
  EXPECT_FALSE(u.WebdavSwitch || u.LocalFileSwitch || u.Status);
}

TEST_F(AdminOperTest, UpdateUserKeepsPasswordOnPlaceholder) {
  ASSERT_TRUE(oper::AddCommonUser("bob", "pw1234", false));
  // Drops the save made by adding bob.
  Saved();
  EXPECT_EQ(oper::UpdateCommonUser("nobody", "x", false).text, "not found user");
  EXPECT_EQ(oper::UpdateCommonUser("bob", "", false).text, "no Password");
  // Three stars stand for "keep the password". With the same administrator flag nothing differs,
  // so the call succeeds without a save; the next one changes the flag alone and has to save, with
  // the old digest still in place.
  ASSERT_TRUE(oper::UpdateCommonUser("bob", "***", false));
  EXPECT_FALSE(Saved()) << "nothing changed";
  ASSERT_TRUE(oper::UpdateCommonUser("bob", "***", true));
  EXPECT_TRUE(Saved());
  EXPECT_EQ(User("bob").Password, utils::Md5Hex("pw1234"));
  EXPECT_TRUE(User("bob").IsAdmin);
  // The super administrator's password changes in both places.
  ASSERT_TRUE(oper::UpdateCommonUser("admin", "newpass", true));
  EXPECT_EQ(User("admin").Password, utils::Md5Hex("newpass"));
  // Locked only now, after the last call of User, which takes the same lock.
  std::lock_guard lock(header::gConfigLock);
  EXPECT_EQ(header::TotalData.BasicData.Password, utils::Md5Hex("newpass"));
}

TEST_F(AdminOperTest, SuperAdminRenameAndPassword) {
  ASSERT_TRUE(oper::AddCommonUser("bob", "pw1234", false));
  Saved();
  // This call takes a digest where UpdateCommonUser takes the plain password, so the placeholder
  // is passed as a digest too.
  EXPECT_EQ(oper::UpdateSuperAdminUser("nologin", oper::PlaceholderDigest()).text, "nologin is reserved username");
  EXPECT_EQ(oper::UpdateSuperAdminUser("bob", oper::PlaceholderDigest()).text, "user already exists");
  // His own name is not a duplicate, and with the placeholder nothing changes, so there is no
  // save.
  ASSERT_TRUE(oper::UpdateSuperAdminUser("admin", oper::PlaceholderDigest()));
  EXPECT_FALSE(Saved());

  // WebDAV on for the super administrator: a rename moves the table entry.
  ASSERT_TRUE(oper::UpdateWebdavUser("admin", "D:/music", true, false));
  ASSERT_TRUE(dav::FindDavUser("admin"));
  const std::string digest = utils::Md5Hex("other99");
  // Name and password change in one call. Both must reach the user entry, BasicData and the WebDAV
  // table, while the root and the read-only right move over to the new name.
  ASSERT_TRUE(oper::UpdateSuperAdminUser("root", digest));
  EXPECT_TRUE(Saved());
  EXPECT_FALSE(dav::FindDavUser("admin"));
  std::optional<dav::DavUser> d = dav::FindDavUser("root");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->password, digest);
  EXPECT_EQ(d->rootDir, "D:/music");
  EXPECT_TRUE(d->readOnly);
  EXPECT_EQ(User("root").Password, digest);
  {
    // The block lets go of the lock before the account calls and User below.
    std::lock_guard lock(header::gConfigLock);
    EXPECT_EQ(header::TotalData.BasicData.Username, "root");
    EXPECT_EQ(header::TotalData.BasicData.Password, digest);
  }
  // His entry without the administrator flag blocks both changes.
  ASSERT_TRUE(oper::UpdateCommonUser("root", "***", false));
  Saved();
  // Both refusals name the present account, root, even when the new name is boss. The checks after
  // them show that neither the file nor the digest was touched.
  EXPECT_EQ(oper::UpdateSuperAdminUser("root", utils::Md5Hex("third33")).text, "user list admin info error:root");
  EXPECT_EQ(oper::UpdateSuperAdminUser("boss", digest).text, "user list admin info error:root");
  EXPECT_FALSE(Saved());
  EXPECT_EQ(User("root").Password, digest);
}

TEST_F(AdminOperTest, DeleteRefusals) {
  ASSERT_TRUE(oper::AddCommonUser("bob", "pw1234", false));
  ASSERT_TRUE(oper::UpdateWebdavUser("bob", "D:/music", false, false));
  ASSERT_TRUE(oper::UpdateLocalUser("bob", "D:/music", false, false));
  EXPECT_EQ(oper::DeleteCommonUser("").text, "not found user");
  EXPECT_EQ(oper::DeleteCommonUser("admin").text, "forbid delete super admin user");
  // bob has both functions on. The WebDAV one is reported first, and only after it is stopped does
  // the local one show up, so a deletion needs both stops.
  EXPECT_EQ(oper::DeleteCommonUser("bob").text, "delete user failed, please stop user(bob) webdav function");
  ASSERT_TRUE(oper::StopWebdavUser("bob"));
  // The stop takes the entry out of the table at once, without a restart.
  EXPECT_FALSE(dav::FindDavUser("bob"));
  EXPECT_EQ(oper::DeleteCommonUser("bob").text, "delete user failed, please stop user(bob) localFile function");
  ASSERT_TRUE(oper::StopLocalUser("bob"));
  EXPECT_EQ(User("bob").LocalFileDir, "D:/music") << "a stop keeps the root";
  Saved();
  ASSERT_TRUE(oper::DeleteCommonUser("bob"));
  EXPECT_TRUE(Saved());
  std::lock_guard lock(header::gConfigLock);
  // Only the super administrator is left.
  EXPECT_EQ(header::TotalData.UserInfo.size(), 1u);
}

TEST_F(AdminOperTest, WebdavAccessFollowsTheTable) {
  ASSERT_TRUE(oper::AddCommonUser("bob", "pw1234", false));
  EXPECT_EQ(oper::UpdateWebdavUser("", "D:", false, false).text, "no username");
  EXPECT_EQ(oper::UpdateWebdavUser("bob", "", false, false).text, "no WebdavDir");
  EXPECT_EQ(oper::UpdateWebdavUser("zed", "D:", false, false).text, "not found user");
  // The three refusals above leave no entry behind.
  EXPECT_FALSE(dav::FindDavUser("bob"));
  ASSERT_TRUE(oper::UpdateWebdavUser("bob", "D:/music<Songs>|E:", false, true));
  std::optional<dav::DavUser> d = dav::FindDavUser("bob");
  ASSERT_TRUE(d);
  // The table holds a rewritten root: a list gets a slash in front, labels in round brackets and a
  // bar at the end, so "D:/music<Songs>|E:" becomes "/D:/music(Songs)|E:|". A single folder stays
  // as it is stored.
  EXPECT_EQ(d->rootDir, "/D:/music(Songs)|E:|");
  EXPECT_TRUE(d->noDelete);
  // Kept to tell a handler that was reused from one that was built anew.
  const uint64_t gen = d->handlerGeneration;
  Saved();
  // The same root again with the same rights changes nothing.
  ASSERT_TRUE(oper::UpdateWebdavUser("bob", "D:/music<Songs>|E:", false, true));
  EXPECT_FALSE(Saved());
  // New rights only: no new handler.
  ASSERT_TRUE(oper::UpdateWebdavUser("bob", "D:/music<Songs>|E:", true, true));
  EXPECT_TRUE(Saved());
  // FindDavUser returns a copy, so the entry has to be fetched again after each change. The rights
  // sit in the entry beside the handler, which is why changing them leaves the generation alone.
  d = dav::FindDavUser("bob");
  EXPECT_TRUE(d->readOnly);
  EXPECT_EQ(d->handlerGeneration, gen);
  // The handler (and its locks) stays with a rights change, and a request
  // holding it keeps it when a root change brings a new one.
  const std::shared_ptr<webdav::Handler> held = d->fsUser;
  // Checked with a fatal assertion because the lines below go through these pointers.
  ASSERT_TRUE(held && held->FileSystem && held->LockSystem);
  EXPECT_EQ(held->FileSystem->GetRootDir(), "/D:/music(Songs)|E:|");
  ASSERT_TRUE(oper::UpdateWebdavUser("bob", "/", true, true));
  d = dav::FindDavUser("bob");
  ASSERT_TRUE(d->fsUser);
  // The new root brings a new handler with a file system and a lock system of its own, so locks
  // held in the old one are not carried over. The held pointer still answers with the old root.
  EXPECT_NE(d->fsUser, held);
  EXPECT_NE(d->fsUser->LockSystem, held->LockSystem);
  EXPECT_EQ(d->fsUser->FileSystem->GetRootDir(), d->rootDir);
  EXPECT_EQ(held->FileSystem->GetRootDir(), "/D:/music(Songs)|E:|");
  // The root "/" is spelled out as all 26 drive letters, mapped or not, here without the leading
  // slash and the closing bar.
  EXPECT_EQ(d->rootDir, "A:|B:|C:|D:|E:|F:|G:|H:|I:|J:|K:|L:|M:|N:|O:|P:|Q:|R:|S:|T:|U:|V:|W:|X:|Y:|Z:");
  EXPECT_GT(d->handlerGeneration, gen);
  // A password change reaches the table.
  ASSERT_TRUE(oper::UpdateCommonUser("bob", "changed1", false));
  // The administrator flag and the root are unchanged, so this shows that a new password alone
  // updates the entry.
  EXPECT_EQ(dav::FindDavUser("bob")->password, utils::Md5Hex("changed1"));
  // Stopping twice still answers success and saves.
  ASSERT_TRUE(oper::StopWebdavUser("bob"));
  Saved();
  ASSERT_TRUE(oper::StopWebdavUser("bob"));
  // Unlike an update that changes nothing, a repeated stop writes the file.
  EXPECT_TRUE(Saved());
  EXPECT_EQ(oper::StopWebdavUser("zed").text, "not found user");
}

TEST(DavTableTest, AddSkipsSwitchedOffAndDuplicates) {
  {
    // This test has no fixture, so it empties the shared table itself. The block releases the lock
    // before the table functions are called.
    std::unique_lock dl(dav::gDavUsersLock);
    dav::gDavUsers.clear();
  }
  header::UserInfo u;
  u.Username = "amy";
  // No drives are mapped for this test and the folders are not needed: the table takes the root
  // without looking for them.
  u.WebdavDir = "D:/a|E:/b";
  dav::AddCommonUserDav(u);
  EXPECT_FALSE(dav::FindDavUser("amy"));
  // An update can add a user who is missing from the table, so the switch has to be checked there
  // as well as in the add.
  dav::UpdateCommonUserDav(u);
  EXPECT_FALSE(dav::FindDavUser("amy")) << "switched off: not added by an update either";
  u.WebdavSwitch = true;
  u.Password = "p1";
  dav::AddCommonUserDav(u);
  u.Password = "p2";
  dav::AddCommonUserDav(u);
  // A second add under the same name is ignored and the first entry stays, so a changed password
  // has to go through the update.
  EXPECT_EQ(dav::FindDavUser("amy")->password, "p1");
  dav::DeleteCommonUserDav("amy");
  // Deleting a name that is no longer in the table does nothing.
  dav::DeleteCommonUserDav("amy");
  EXPECT_FALSE(dav::FindDavUser("amy"));
}

}  // namespace
