// The service core seen from outside: a copy of the real norvane-service in a
// folder of its own, its files, its program log and its processes. The test
// runs in a PID namespace of its own (when it may make one), so that a copy
// running elsewhere on the machine does not meet the single-instance test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/io/file_util.h"
#include "e2e_harness.h"
#include "base/core/json.h"
#include "platform/process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Slurp(const fs::path& p) {
  auto r = nv::base::ReadFile(p.string());
  return r.ok() ? *r : "";
}

using e2e::CountOf;

using e2e::WaitUntil;

uint16_t FreePort() { return static_cast<uint16_t>(e2e::FreePort()); }

bool Alive(pid_t pid) {
  for (const auto& p : nv::platform::ListProcesses())
    if (p.pid == pid) return true;
  return false;
}

class CoreE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("NV_BINARY");
    ASSERT_NE(bin, nullptr);
    // A folder no other run on the machine can have (process ids repeat
    // across PID namespaces).
    std::string tmpl = (fs::temp_directory_path() / "nv_core_e2e_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    exe_ = dir_ / "norvane-service";
    fs::copy_file(bin, exe_);  // a copy: /proc/self/exe resolves links
  }
  void TearDown() override {
    for (pid_t pid : started_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    // A restarted copy is ours too (orphans come back to this process): end
    // and reap it, so no copy of this test meets the next one's start.
    for (pid_t pid : Copies()) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    WaitUntil([&] { return Copies().empty(); });
    fs::remove_all(dir_);
  }

  // A configuration whose services use free ports of this test.
  void WriteOwnPorts(const std::string& extraAdmin = "") {
    fs::create_directories(dir_ / "conf");
    std::ofstream(dir_ / "conf" / "norvane.cfg")
        << "{\"admin\": {\"webPort\": " << FreePort() << extraAdmin << "}, \"nvs\": {\"port\": " << FreePort()
        << "}, \"dav\": {\"port\": " << FreePort() << "}, \"BRServer\": {\"port\": " << FreePort()
        << "}, \"p2pServer\": {\"serverListenPort\": " << FreePort() << "}}";
  }

  pid_t Start() {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string out = (dir_ / "stdout.txt").string();
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    std::string path = exe_.string();
    char* argv[] = {path.data(), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    started_.push_back(pid);
    return pid;
  }
  void Stop(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    std::erase(started_, pid);
  }
  std::string Log() const { return Slurp(dir_ / "log" / "console.txt"); }
  std::string Cfg() const { return Slurp(dir_ / "conf" / "norvane.cfg"); }
  // Start-up has reached the user-action log (the last step that exists for every build).
  bool Ready(int starts = 1) const { return CountOf(Log(), "[I] load logData") >= starts; }

  // Live norvane-service processes started from this test's copy.
  std::vector<pid_t> Copies() const {
    std::vector<pid_t> out;
    for (const auto& p : nv::platform::ListProcesses()) {
      if (p.name != "norvane-service") continue;
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(p.pid) + "/exe", ec) == exe_) out.push_back(p.pid);
    }
    return out;
  }

  fs::path dir_;
  fs::path exe_;
  std::vector<pid_t> started_;
};

TEST_F(CoreE2E, FirstStartWritesTheConfigurationAndASecondStartKeepsIt) {
  pid_t pid = Start();
  ASSERT_TRUE(WaitUntil([&] { return Ready(); })) << Log() << Slurp(dir_ / "stdout.txt");
  const std::string first = Cfg();
  size_t pos = 0;
  for (const char* key : {"admin", "nvs", "target", "log", "proxy", "socks5", "map", "user", "dav", "nodeData",
                          "BRServer", "p2pClient", "p2pServer", "serverConfig"}) {
    SCOPED_TRACE(key);
    size_t at = first.find("\n    \"" + std::string(key) + "\": ");
    ASSERT_NE(at, std::string::npos) << first;
    EXPECT_GT(at, pos);
    pos = at;
  }
  EXPECT_TRUE(first.starts_with("{\n    \"admin\": {\n      \"username\": \"admin\",\n"));
  EXPECT_TRUE(first.ends_with("\n    }\n  }"));
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "conf" / "norvane.cfg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto j = nv::base::JsonParse(first);
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j["p2pClient"].size(), 5u);
  EXPECT_EQ(j["admin"]["tmpStorage"], "C:" + (dir_ / "tmpStorage").string());
  EXPECT_NE(Log().find("[main:main.main("), std::string::npos);
  EXPECT_NE(Log().find("[I] main begin, version=v2.2.0-beta1\n"), std::string::npos);
  Stop(pid);

  pid = Start();
  ASSERT_TRUE(WaitUntil([&] { return Ready(2); })) << Log();
  EXPECT_EQ(Cfg(), first);
  Stop(pid);
}

TEST_F(CoreE2E, UndecodableConfigurationStaysUntouched) {
  fs::create_directories(dir_ / "conf");
  const std::string bad = "{\"admin\": {\"webPort\": \"8866\"}}";
  std::ofstream(dir_ / "conf" / "norvane.cfg") << bad;
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Ready(); })) << Log();
  EXPECT_EQ(Cfg(), bad);
  EXPECT_NE(Slurp(dir_ / "stdout.txt").find("parse json error(" + bad + ")"), std::string::npos);
}

TEST_F(CoreE2E, SecondCopyLogsTwoLinesAndExitsWhileTheFirstRuns) {
  WriteOwnPorts();
  pid_t first = Start();
  ASSERT_TRUE(WaitUntil([&] { return Ready(); })) << Log();
  pid_t second = Start();
  int status = -1;
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return waitpid(second, &status, WNOHANG) == second; }));
  std::erase(started_, second);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2900ms);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string log = Log();
  EXPECT_EQ(CountOf(log, "[I] main begin, version=v2.2.0-beta1"), 2);
  EXPECT_EQ(CountOf(log, "[E] program is running, wait 3s\n"), 1);
  EXPECT_EQ(CountOf(log, "[E] program is running, exiting...\n"), 1);
  EXPECT_LT(log.find("program is running, wait 3s"), log.find("program is running, exiting..."));
  EXPECT_TRUE(Alive(first));
}

TEST_F(CoreE2E, StartClearsUpgradeLeftOversAndImportsTheOldUserLog) {
  WriteOwnPorts();
  fs::create_directories(dir_ / "log");
  std::ofstream(dir_ / "upgrade.lock") << "";
  std::ofstream(dir_ / "norvane-service.exe.nv") << "old";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "log" / "log.db").c_str(), &db), SQLITE_OK);
  const long now = static_cast<long>(std::time(nullptr));
  const std::string sql =
      "CREATE TABLE userlog (ID INTEGER PRIMARY KEY AUTOINCREMENT, Level INTEGER NOT NULL, Time INTEGER NOT NULL, "
      "Username TEXT NOT NULL, Content TEXT NOT NULL);"
      "INSERT INTO userlog (Level, Time, Username, Content) VALUES (1, " + std::to_string(now - 60) +
      ", 'admin', 'admin login success');"
      "INSERT INTO userlog (Level, Time, Username, Content) VALUES (2, " + std::to_string(now - 30) +
      ", 'bob', 'login failed(<x>)');";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  Start();
  ASSERT_TRUE(WaitUntil([&] { return Ready(); })) << Log();
  EXPECT_FALSE(fs::exists(dir_ / "upgrade.lock"));
  EXPECT_FALSE(fs::exists(dir_ / "norvane-service.exe.nv"));
  EXPECT_NE(Log().find("[I] clear tmp file(./upgrade.lock) success"), std::string::npos);
  EXPECT_NE(Log().find("[I] clear tmp file(norvane-service.exe.nv) success"), std::string::npos);
  // The import is saved by the user-action log's own thread, after readiness.
  const std::string imported =
      "[{\"Level\":1,\"Time\":" + std::to_string(now - 60) +
      ",\"Username\":\"admin\",\"Content\":\"admin login success\"},{\"Level\":2,\"Time\":" +
      std::to_string(now - 30) + ",\"Username\":\"bob\",\"Content\":\"login failed(\\u003cx\\u003e)\"}]";
  EXPECT_TRUE(WaitUntil([&] { return Slurp(dir_ / "conf" / "userlog.data") == imported; }))
      << Slurp(dir_ / "conf" / "userlog.data");
}

TEST_F(CoreE2E, CleanerEmptiesTheTemporaryStorageButKeepsItsFolder) {
  const fs::path tmp = dir_ / "tmpStorage";
  fs::create_directories(tmp / "archive");
  std::ofstream(tmp / "archive" / "old.zip") << "x";
  std::ofstream(tmp / "young.zip") << "x";
  utimbuf t{};
  t.actime = t.modtime = std::time(nullptr) - 3600;
  utime((tmp / "archive" / "old.zip").c_str(), &t);
  utime(tmp.c_str(), &t);
  WriteOwnPorts(", \"tmpStorageTime\": 600");
  Start();
  ASSERT_TRUE(WaitUntil([&] { return !fs::exists(tmp / "archive" / "old.zip"); })) << Log();
  EXPECT_TRUE(fs::exists(tmp / "young.zip"));
  EXPECT_TRUE(fs::is_directory(tmp / "archive"));  // its last entry just went
  EXPECT_TRUE(fs::is_directory(tmp));
}

// The restart: a process named norvane-service (the helper) starts the copy
// anew and ends a second later, holding a listener that must not pass over.
// Whether the new copy still sees the old one depends on which of the two the
// machine runs first: when it does, it waits once and goes on; either way one
// copy runs, starts once and never gives up.
TEST_F(CoreE2E, RestartLeavesOneLiveCopyThatOwnsNoInheritedSocket) {
  WriteOwnPorts();
  const char* helper = std::getenv("NV_RESTART_HELPER");
  ASSERT_NE(helper, nullptr);
  const uint16_t held = FreePort();
  std::string h = helper, e = exe_.string(), port = std::to_string(held);
  char* argv[] = {h.data(), e.data(), port.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
  pid_t old = 0;
  ASSERT_EQ(posix_spawn(&old, h.c_str(), &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  int status = -1;
  ASSERT_EQ(waitpid(old, &status, 0), old);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // Past the single-instance test: the copy stays whatever it saw there.
  ASSERT_TRUE(WaitUntil([&] { return Ready(); })) << Log();
  const std::string log = Log();
  EXPECT_EQ(CountOf(log, "[I] main begin, version="), 1) << log;
  EXPECT_LE(CountOf(log, "[E] program is running, wait 3s"), 1) << log;
  EXPECT_EQ(CountOf(log, "program is running, exiting..."), 0) << log;
  if (log.find("program is running, wait 3s") != std::string::npos) {
    EXPECT_LT(log.find("program is running, wait 3s"), log.find("[I] load logData")) << log;
  }
  const std::vector<pid_t> copies = Copies();
  ASSERT_EQ(copies.size(), 1u);
  // It runs with no signal blocked, though the old one asked from a thread
  // that blocked all (its start may block them for a moment while it
  // makes its threads: wait for the state, do not sample it).
  const std::string procStatus = "/proc/" + std::to_string(copies[0]) + "/status";
  EXPECT_TRUE(WaitUntil([&] { return Slurp(procStatus).find("SigBlk:\t0000000000000000\n") != std::string::npos; }))
      << Slurp(procStatus);
  // The old process's listener went with it.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(held);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  close(fd);
  EXPECT_TRUE(Alive(copies[0]));
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (!std::getenv("NV_CORE_E2E_PIDNS") && geteuid() == 0 && access("/usr/bin/unshare", X_OK) == 0) {
    setenv("NV_CORE_E2E_PIDNS", "1", 1);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<char*> args = {const_cast<char*>("/usr/bin/unshare"), const_cast<char*>("--pid"),
                               const_cast<char*>("--fork"), const_cast<char*>("--kill-child"),
                               const_cast<char*>("--mount-proc"), self.data()};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(args[0], args.data());
    // No namespace: run here, among whatever else runs.
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
