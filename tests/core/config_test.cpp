/*
 * Checks how the configuration is loaded, repaired and saved, working in a folder made for the
 * running test. The fixture's Start puts a given text in conf/norvane.cfg, or leaves the disk as
 * it is, and then runs InitConfigAt; the tests compare the stored file with the global TotalData
 * that the load filled. A test can start several times, and what carries over does so through the
 * file. TotalData and gValidPorts are used under gConfigLock, which the tests take after Start has
 * returned and release before they save. The last two suites call ParseMappingPort and FromJson
 * directly, without a file.
 */
#include "core/header/config.h"
#include "core/header/tmp_storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <atomic>
#include <set>
#include <thread>
#include <vector>
#include <sstream>

#include "base/io/file_util.h"
#include "core/utils/utils.h"
#include "log_capture.h"

namespace header {
namespace {

namespace fs = std::filesystem;

// An unreadable file gives "<missing>" rather than an empty text, so a failed comparison shows
// whether the file was absent or merely empty.
std::string Slurp(const std::string& path) {
  auto r = base::ReadFile(path);
  return r.ok() ? *r : std::string("<missing>");
}

class ConfigTest : public ::testing::Test {
 protected:
  // The process id and the test name keep test processes that run at the same time out of each
  // other's folder. Remains of an earlier run under the same name are removed first, since a
  // leftover norvane.cfg would turn a first start into a later one.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("nv_cfg_" + std::to_string(getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "conf");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string CfgPath() const { return (dir_ / "conf" / "norvane.cfg").string(); }

  // One start: the stored file (none when nullopt), then the load.
  void Start(const std::optional<std::string>& file) {
    // With nullopt nothing is deleted: a file left by an earlier Start in the same test stays and
    // is loaded again. Tests of a second start rely on this.
    if (file) {
      // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
      // file before InitConfigAt reads it.
      std::ofstream(CfgPath(), std::ios::binary) << *file;
    }
    InitConfigAt(dir_.string());
  }
  std::string Stored() const { return Slurp(CfgPath()); }

  // Root handed to InitConfigAt; conf, log and the default tmpStorage folder are expected below
  // it.
  fs::path dir_;
};

TEST_F(ConfigTest, FirstStartWritesEveryDefaultInTheFileLayout) {
  Start(std::nullopt);
  EXPECT_TRUE(gFirstRun);
  const std::string text = Stored();

  // Held to the end of the test, because d refers to the live global and is not a copy.
  std::lock_guard lock(gConfigLock);
  const TotalAllData& d = TotalData;
  // The random and time-dependent defaults, then the rest byte for byte.
  EXPECT_EQ(d.LocalServer.Name.size(), 11u);
  // Eleven characters in total: the letter N followed by ten digits.
  EXPECT_TRUE(d.LocalServer.Name.starts_with("N") && coretest::AllOf(d.LocalServer.Name.substr(1), coretest::kDigits));
  EXPECT_EQ(d.LocalServer.Token.size(), 8u);
  EXPECT_TRUE(coretest::AllOf(d.LocalServer.Token, coretest::kAlnum));
  EXPECT_EQ(d.LocalServer.IP, "127.0.0.1");  // the address service is not reachable
  // An ASSERT, because the loop below indexes slots 0 to 4 and must not run on a shorter list.
  ASSERT_EQ(d.P2PClient.size(), 5u);
  std::string golden = Slurp(std::string(NV_TEST_DATA) + "/default_config.golden");
  // Replaces every occurrence of the mark, searching from the start each time. A value that
  // contained its own mark would make the loop endless; the values used here do not.
  auto put = [&golden](const std::string& mark, const std::string& value) {
    for (size_t p; (p = golden.find(mark)) != std::string::npos;) golden.replace(p, mark.size(), value);
  };
  put("@NAME@", d.LocalServer.Name);
  put("@TOKEN@", d.LocalServer.Token);
  put("@TMP@", "C:" + (dir_ / "tmpStorage").string());  // the system's path form
  // Collects the tokens so that the set's size shows they differ: two equal ones would leave fewer
  // than five entries.
  std::set<std::string> tokens;
  for (size_t i = 0; i < 5; ++i) {
    const P2PClient& c = d.P2PClient[i];
    EXPECT_EQ(c.ServerAddr, gDefaultP2PServerAddr);
    EXPECT_EQ(c.Token, c.DefaultToken);
    EXPECT_EQ(c.Token.size(), 15u);
    EXPECT_TRUE(coretest::AllOf(c.Token, coretest::kAlnum));
    tokens.insert(c.Token);
    put("@P2P" + std::to_string(i + 1) + "@", c.Token);
  }
  EXPECT_EQ(tokens.size(), 5u);
  EXPECT_EQ(text, golden);
  // The stored password is the MD5 hex digest of the default one, not its plain text.
  EXPECT_EQ(d.BasicData.Password, utils::Md5Hex(gDefaultAdminPassword));
  EXPECT_EQ(d.BasicData.TmpStorageTime, 43200);

  struct stat st {};
  ASSERT_EQ(stat(CfgPath().c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::is_directory(dir_ / "log"));
  EXPECT_EQ(gStartupTime.size(), 19u);
  EXPECT_EQ(gCurWebProtocol, "http");
  EXPECT_EQ(gNextAutoPort, 10001);
}

TEST_F(ConfigTest, SecondStartLeavesTheFileAsItWas) {
  Start(std::nullopt);
  const std::string first = Stored();
  // The name and the tokens are random on a first start, so equal text shows that this start took
  // them from the file instead of drawing new ones.
  Start(std::nullopt);
  EXPECT_FALSE(gFirstRun);
  EXPECT_EQ(Stored(), first);
}

TEST_F(ConfigTest, StartLeavesAnUnchangedFileUntouchedAndRewritesAChangedOne) {
  Start(std::nullopt);
  struct stat before {};
  ASSERT_EQ(stat(CfgPath().c_str(), &before), 0);
  Start(std::nullopt);  // same bytes: the same file, not a renamed copy
  struct stat after {};
  ASSERT_EQ(stat(CfgPath().c_str(), &after), 0);
  // The inode tells a file left alone from one replaced by an identical copy, which a comparison
  // of the text could not do.
  EXPECT_EQ(after.st_ino, before.st_ino);
  // A save asked for later always writes; a change reaches the file.
  {
    std::lock_guard lock(gConfigLock);
    TotalData.BasicData.OfficeUrl = "http://office.example/api.js";
  }
  // Called after the block above has released gConfigLock, as the other saves in these tests are.
  ASSERT_TRUE(SaveConfigStatus().ok());
  ASSERT_EQ(stat(CfgPath().c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_NE(Stored().find("http://office.example/api.js"), std::string::npos);
}

TEST_F(ConfigTest, ConcurrentSavesLeaveTheLastChangeOnDiskAndFailuresAreAnswered) {
  Start(std::nullopt);
  // Many savers, each changing a field under the lock and then saving: the
  // file ends with the last change whatever order the writes ran in.
  std::vector<std::thread> savers;
  // Raised inside the lock, so the numbers follow the order of the changes. Eight threads with 20
  // rounds each make 160 the last value assigned.
  std::atomic<int> counter{0};
  for (int t = 0; t < 8; ++t) {
    savers.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        {
          std::lock_guard lock(gConfigLock);
          TotalData.BasicData.ShareLinkUrl = "http://s/" + std::to_string(++counter);
        }
        // Runs outside the lock, so other threads may change the field between this thread's
        // change and its save. An older snapshot must not overwrite a newer one on disk.
        EXPECT_TRUE(SaveConfigStatus().ok());
      }
    });
  }
  for (auto& t : savers) t.join();
  // The closing quote belongs to the search, so only the complete value matches.
  EXPECT_NE(Stored().find("\"http://s/160\""), std::string::npos);

  // A folder in place of the file: the save answers the failure.
  fs::remove(CfgPath());
  fs::create_directories(CfgPath());
  {
    std::lock_guard lock(gConfigLock);
    TotalData.BasicData.ShareLinkUrl = "http://s/after";
  }
  ::testing::internal::CaptureStdout();
  // Standard output is captured around the call and thrown away; only the returned status matters
  // here.
  base::Status st = SaveConfigStatus();
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(st.ok());
  fs::remove_all(CfgPath());
}

TEST_F(ConfigTest, MissingConfFolderIsCreated) {
  // Undoes what SetUp prepared, so that the start itself has to create the folder before it can
  // store the file.
  fs::remove_all(dir_ / "conf");
  Start(std::nullopt);
  EXPECT_TRUE(gFirstRun);
  EXPECT_NE(Stored().find("\"serverConfig\""), std::string::npos);
}

TEST_F(ConfigTest, EmptyObjectGetsEveryKeyWithoutFirstRun) {
  // An existing file without a single key is not a first run; gFirstRun depends on the file being
  // absent.
  Start("{}");
  EXPECT_FALSE(gFirstRun);
  const std::string text = Stored();
  size_t pos = 0;
  for (const char* key : {"admin", "nvs", "target", "log", "proxy", "socks5", "map", "user", "dav", "nodeData",
                          "BRServer", "p2pClient", "p2pServer", "serverConfig"}) {
    SCOPED_TRACE(key);
    // The line feed and exactly four spaces before the quote match top-level keys only; a nested
    // key of the same name is indented further. Comparing with pos then also proves the order of
    // the sections.
    size_t at = text.find("\n    \"" + std::string(key) + "\": ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(at, pos);
    pos = at;
  }
  std::lock_guard lock(gConfigLock);
  EXPECT_EQ(TotalData.P2PClient.size(), 5u);
  EXPECT_EQ(TotalData.UserInfo.size(), 1u);
}

TEST_F(ConfigTest, EmptyFileIsFilledWithDefaults) {
  // An empty file is not handled like broken JSON: it is filled in and written back, whereas the
  // undecodable texts in the next test stay on disk.
  Start("");
  EXPECT_FALSE(gFirstRun);
  EXPECT_NE(Stored().find("\"p2pClient\""), std::string::npos);
}

TEST_F(ConfigTest, UndecodableFileStaysAndTheProcessRunsOnDefaults) {
  struct Case {
    const char* name;
    std::string text;
  };
  // The first text breaks off after webPort 9000, yet the port remains 8866, so nothing is taken
  // from JSON that does not parse. The others parse but hold a value of the wrong kind or range,
  // such as 70000 for a port that ends at 65535.
  for (const Case& c : {Case{"not json", "{\"admin\": {\"webPort\": 9000"},
                        Case{"text for a number", R"({"admin": {"webPort": "9000", "maxSearchNum": 7}})"},
                        Case{"number out of range", R"({"p2pServer": {"serverListenPort": 70000}, "dav": {"port": 1}})"},
                        Case{"fraction", R"({"admin": {"webPort": 1.5}})"},
                        Case{"list for an object", R"({"admin": []})"}}) {
    SCOPED_TRACE(c.name);
    Start(c.text);
    EXPECT_EQ(Stored(), c.text);
    std::lock_guard lock(gConfigLock);
    EXPECT_EQ(TotalData.BasicData.WebPort, 8866);
    EXPECT_EQ(TotalData.P2PClient.size(), 5u);  // fix-ups still apply
  }
  // The fields that were right are still taken.
  std::lock_guard lock(gConfigLock);
  // The last case supplied no usable admin object, so this is the default. The 7 from the second
  // case is gone, which shows that a start resets TotalData before it decodes.
  EXPECT_EQ(TotalData.BasicData.MaxSearchNum, 100);
}

TEST_F(ConfigTest, RightFieldsBesideAWrongOneAreTaken) {
  // The wrong webPort comes first, so 7 and 1234 can only arrive if decoding goes on after the
  // error, both within the same object and in later ones.
  Start(R"({"admin": {"webPort": "x", "maxSearchNum": 7}, "dav": {"port": 1234}})");
  std::lock_guard lock(gConfigLock);
  EXPECT_EQ(TotalData.BasicData.WebPort, 8866);
  EXPECT_EQ(TotalData.BasicData.MaxSearchNum, 7);
  EXPECT_EQ(TotalData.DavData.Port, 1234);
}

TEST_F(ConfigTest, FirstSaveAfterAnUndecodableStartKeepsTheOldFileAside) {
  const std::string bad = "not json at all";
  Start(bad);
  // The start alone leaves the bad text in place. This save moves it out of the way to
  // norvane.cfg.bad and puts the current settings under the usual name.
  SaveConfig();
  EXPECT_EQ(Slurp(CfgPath() + ".bad"), bad);
  EXPECT_NE(Stored().find("\"admin\""), std::string::npos);
}

TEST_F(ConfigTest, DecodingRules) {
  Start(R"({
    "ADMIN": {"WEBPORT": 9001, "webport": 9002, "username": null, "OfficeUrl": "a<b>&c"},
    "user": [{"username": "bob"}],
    "map": null,
    "unknown": {"x": 1},
    "p2pClient": [{"serverAddr": "s", "listenConnLock": {"state": 3}, "P2PMappingPort": [{"listenPort": 65535, "role": 255}]}],
    "serverConfig": {"validPort": "80,100-102"}
  })");
  std::lock_guard lock(gConfigLock);
  const TotalAllData& d = TotalData;
  EXPECT_EQ(d.BasicData.WebPort, 9002);          // case-insensitive, the later key wins
  EXPECT_EQ(d.BasicData.Username, "admin");      // null keeps the text
  EXPECT_EQ(d.BasicData.OfficeUrl, "a<b>&c");
  ASSERT_EQ(d.UserInfo.size(), 2u);              // the list replaced the default; admin appended
  EXPECT_EQ(d.UserInfo[0].Username, "bob");
  EXPECT_FALSE(d.UserInfo[0].IsAdmin);
  EXPECT_EQ(d.UserInfo[1].Username, "admin");
  EXPECT_TRUE(d.UserInfo[1].IsSuperAdmin);
  EXPECT_TRUE(d.MappingData.empty());
  // The file holds one slot, and the start adds four more to reach five.
  ASSERT_EQ(d.P2PClient.size(), 5u);
  EXPECT_EQ(d.P2PClient[0].ServerAddr, "s");
  EXPECT_EQ(d.P2PClient[0].Token, "");           // a slot from the file keeps its own values
  ASSERT_EQ(d.P2PClient[0].P2PMappingPort.size(), 1u);
  EXPECT_EQ(d.P2PClient[0].P2PMappingPort[0].ListenPort, 65535);
  EXPECT_EQ(d.P2PClient[0].P2PMappingPort[0].Role, 255);
  // The start also parses validPort into gValidPorts: 80 and 100 to 102 are marked, 81 is not.
  EXPECT_TRUE(gValidPorts[80]);
  EXPECT_FALSE(gValidPorts[81]);
  const std::string text = EncodeConfig(d);
  EXPECT_NE(text.find(R"("OfficeUrl": "a\u003cb\u003e\u0026c")"), std::string::npos);
  EXPECT_NE(text.find(R"("listenConnLock": {})"), std::string::npos);
  EXPECT_NE(text.find(R"("map": [])"), std::string::npos);
}

TEST_F(ConfigTest, FixUps) {
  struct Case {
    const char* name;
    std::string log;
    std::string want_output;
    int64_t want_day;
  };
  // The key is spelled "ouput" in the stored file, and a corrected spelling here would no longer
  // reach the field. Days below 1 become 1, so 0 and -3 both give 1, while a missing day gives the
  // default 3. Only the exact word console is exempt from the log/ prefix, hence "consoleX"
  // becomes "log/consoleX".
  for (const Case& c : {Case{"console stays", R"({"ouput": "console", "day": 0})", "console", 1},
                        Case{"log path stays", R"({"ouput": "log/x.txt", "day": -3})", "log/x.txt", 1},
                        Case{"bare name", R"({"ouput": "x.txt", "day": 5})", "log/x.txt", 5},
                        Case{"empty", R"({"ouput": ""})", "log/", 3},
                        Case{"console prefix", R"({"ouput": "consoleX"})", "log/consoleX", 3}}) {
    SCOPED_TRACE(c.name);
    Start(R"({"log": )" + c.log + "}");
    std::lock_guard lock(gConfigLock);
    EXPECT_EQ(TotalData.LogData.Output, c.want_output);
    EXPECT_EQ(TotalData.LogData.Day, c.want_day);
  }
  struct Tmp {
    int64_t age;
    int64_t want;
  };
  // The smallest age accepted is 60: 59 and -1 fall back to the default 43200, while 60 and 100000
  // stay as given.
  for (const Tmp& t : {Tmp{59, 43200}, Tmp{60, 60}, Tmp{-1, 43200}, Tmp{100000, 100000}}) {
    SCOPED_TRACE(t.age);
    Start(R"({"admin": {"tmpStorage": "", "tmpStorageTime": )" + std::to_string(t.age) + "}}");
    std::lock_guard lock(gConfigLock);
    EXPECT_EQ(TotalData.BasicData.TmpStorageTime, t.want);
    EXPECT_EQ(TotalData.BasicData.TmpStorage, "C:" + (dir_ / "tmpStorage").string());
  }
  // The default folder in its native form (files of older builds) is stored
  // in the system's path form; any other folder stays as written.
  const std::string native = (dir_ / "tmpStorage").string();
  for (const auto& [stored, want] : std::vector<std::pair<std::string, std::string>>{
           {native, "C:" + native}, {"/srv/tmp", "/srv/tmp"}, {"C:/srv/tmp", "C:/srv/tmp"}}) {
    SCOPED_TRACE(stored);
    Start(R"({"admin": {"tmpStorage": ")" + stored + R"("}})");
    std::lock_guard lock(gConfigLock);
    EXPECT_EQ(TotalData.BasicData.TmpStorage, want);
  }
  // The way back from the stored form: the mapped drive is stripped, a path without a drive passes
  // unchanged, and a drive with no mapping gives an empty text.
  EXPECT_EQ(TmpStorageNative("C:" + native), native);
  EXPECT_EQ(TmpStorageNative("/srv/tmp"), "/srv/tmp");
  EXPECT_EQ(TmpStorageNative("Q:/unmapped"), "");
}

TEST_F(ConfigTest, FixUpsOfAccountsSlotsAndDirectory) {
  // The administrator's name is root, which two entries of the user list share; the entry x has
  // admin rights only. Seven empty slots exceed the usual five.
  Start(R"({"admin": {"username": "root", "password": "p", "failedNum": 4, "DCIpAddr": ")" + gOldDCIpAddr + R"("},
    "user": [{"username": "root", "failedNum": 3, "lockTime": 99, "cntLoopFailed": 2},
             {"username": "x", "IsAdmin": true, "isSuperAdmin": false},
             {"username": "root"}],
    "p2pClient": [{}, {}, {}, {}, {}, {}, {}]})");
  {
    std::lock_guard lock(gConfigLock);
    const TotalAllData& d = TotalData;
    EXPECT_EQ(d.BasicData.FailedNum, 0);
    EXPECT_EQ(d.BasicData.DCIpAddr, gDefaultDCIpAddr);
    ASSERT_EQ(d.UserInfo.size(), 3u);  // both "root" entries marked, nothing appended
    for (size_t i : {0u, 2u}) {
      EXPECT_TRUE(d.UserInfo[i].IsSuperAdmin);
      EXPECT_TRUE(d.UserInfo[i].IsAdmin);
    }
    // Without the reset the sum would be 3 + 99 + 2 = 104.
    EXPECT_EQ(d.UserInfo[0].FailedNum + d.UserInfo[0].LockTime + d.UserInfo[0].CntLoopFailed, 0);
    EXPECT_TRUE(d.UserInfo[1].IsAdmin);
    EXPECT_FALSE(d.UserInfo[1].IsSuperAdmin);
    // Slots are added up to five but never removed, so seven from the file remain seven.
    EXPECT_EQ(d.P2PClient.size(), 7u);
  }
  Start(R"({"p2pClient": [{"token": "keep"}, {}]})");
  std::lock_guard lock(gConfigLock);
  ASSERT_EQ(TotalData.P2PClient.size(), 5u);
  EXPECT_EQ(TotalData.P2PClient[0].Token, "keep");
  // Slot 4 was added by the start and so has a random token, unlike slots 0 and 1, which keep what
  // the file says.
  EXPECT_EQ(TotalData.P2PClient[4].Token.size(), 15u);
}

TEST_F(ConfigTest, MarkupSurvivesARoundTrip) {
  Start(R"({"nvs": {"remark": "<script>&amp;"}})");
  EXPECT_NE(Stored().find(R"("remark": "\u003cscript\u003e\u0026amp;")"), std::string::npos);
  // Reads back the escaped text that the first start stored; the remark must come out as the
  // original characters.
  Start(std::nullopt);
  std::lock_guard lock(gConfigLock);
  EXPECT_EQ(TotalData.LocalServer.Remark, "<script>&amp;");
}

TEST(ParseMappingPortTest, MarksOnlyWellFormedItems) {
  std::lock_guard lock(gConfigLock);
  // Refused are " 200" for its leading space, "abc", the reversed range 5-3, the triple 1-2-3, and
  // 0 and 70000 as outside 1 to 65535. A plus sign is accepted, so "+90" marks 90. One bad item
  // does not spoil the others.
  ParseMappingPort("80,100-102, 200,abc,5-3,1-2-3,0,70000,+90");
  std::vector<int> marked;
  for (int p = 0; p < 65536; ++p)
    if (gValidPorts[p]) marked.push_back(p);
  EXPECT_EQ(marked, (std::vector<int>{80, 90, 100, 101, 102}));
  // A new call replaces the earlier marks. The full range sets 65535 bits, with port 0 left clear,
  // and an empty text clears them all.
  ParseMappingPort("1-65535");
  EXPECT_FALSE(gValidPorts[0]);
  EXPECT_EQ(gValidPorts.count(), 65535u);
  EXPECT_TRUE(gValidPorts[65535]);
  ParseMappingPort("");
  EXPECT_TRUE(gValidPorts.none());
}

TEST(FormBindingTest, TextsBindOntoNumbersAndSwitches) {
  // Form values arrive as texts. With the third argument true, "8081" becomes a number and "on"
  // becomes true, and the empty status does not make the binding fail.
  json form = {{"ip", "1.2.3.4"}, {"port", "8081"}, {"switch", "on"}, {"status", ""}};
  ProxyData p;
  EXPECT_TRUE(FromJson(form, p, true));
  EXPECT_EQ(p.IP, "1.2.3.4");
  EXPECT_EQ(p.Port, 8081);
  EXPECT_TRUE(p.Switch);
  // The whole text must be a number: "80x" is refused instead of read as 80, and the field keeps
  // 8081.
  EXPECT_FALSE(FromJson(json{{"port", "80x"}}, p, true));
  EXPECT_EQ(p.Port, 8081);
  EXPECT_FALSE(FromJson(json{{"port", "8082"}}, p, false));  // a text is not a number in the file
}

}  // namespace
}  // namespace header
