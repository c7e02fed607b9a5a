// The configuration model: every record of conf/norvane.cfg with its keys and
// defaults, the one process-wide value TotalData and its lock, the load at
// start (InitConfig), the save (SaveConfig), the valid-port table of the local
// tunnel server and the other process-wide values that several subsystems read.
//
// Locking: hold gConfigLock for every access to TotalData, gValidPorts,
// gNextAutoPort and gNewVersion, and release it before any network, disk or
// waiting operation. SaveConfig takes the lock itself, so change the fields
// under the lock, release it, then call SaveConfig:
//
//   { std::lock_guard lock(header::gConfigLock); header::TotalData.ProxyData.Port = port; }
//   header::SaveConfig();
#pragma once

#include <atomic>
#include <bitset>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/json.h"
#include "base/core/status.h"

namespace header {

using base::json;

struct BasicData {
  std::string Username = "admin";
  std::string Password;  // MD5 of the default administrator password, set by InitConfig
  int64_t FailedNum = 0;
  int64_t LockTime = 0;
  int64_t CntLoopFailed = 0;
  int64_t MaxFailedNum = 5;
  int64_t MaxLockTime = 300;
  bool LoAuthLogin = true;
  int64_t WebPort = 8866;
  std::string WebProtocol = "http";
  std::string DCIpAddr;  // gDefaultDCIpAddr
  std::string DCPort;    // gDefaultDCPort
  std::string DCToken;   // gDefaultDCToken
  bool FileSwitch = true;
  std::string OfficeUrl;
  std::string ShareLinkUrl;
  int64_t MaxSearchNum = 100;
  std::string TmpStorage;  // <exe dir>/tmpStorage
  int64_t TmpStorageTime = 0;
};

struct UserInfo {
  std::string Username;
  std::string Password;  // MD5, 32 lower-case hex digits
  int64_t FailedNum = 0;
  int64_t LockTime = 0;
  int64_t CntLoopFailed = 0;
  bool IsSuperAdmin = false;
  bool IsAdmin = false;
  bool Status = false;
  int64_t CreateTime = 0;
  int64_t LoginTime = 0;
  bool WebdavSwitch = false;
  std::string WebdavDir;
  bool ReadOnly = false;
  bool WebdavNoDeleteAtr = false;
  bool LocalFileSwitch = false;
  std::string LocalFileDir;
  bool LocalFileReadOnly = false;
  bool LocalFileNoDeleteAtr = false;
  std::string Ssize;  // key "usage"
};

struct LocalServer {
  std::string Name;   // "N" + Unix time at first start
  std::string IP;     // GetExternalIP() at start
  int64_t Port = 16818;
  std::string Token;  // 8 random characters
  bool Switch = false;
  std::string Global = "off";
  std::string Status;
  int64_t MaxConnectNum = 10;
  std::string Remark;
  std::string SecondToken;
};

struct SelectServer {
  std::string Name;
  std::string IP;
  int64_t Port = 0;
  std::string Token;
  std::string SecondToken;
  bool IsClose = false;
};

struct LogData {
  std::string Output = "log/console.txt";  // key "ouput"
  std::string Level = "info";
  int64_t Day = 3;
  int64_t UserLogDay = 30;
};

struct ProxyData {
  std::string IP = "0.0.0.0";
  int64_t Port = 8880;
  std::string Username = "test";
  std::string Password;  // the default proxy password
  bool Switch = false;
  std::string Status = "not running";
};

struct Socks5Data {
  std::string IP = "0.0.0.0";
  int64_t Port = 8960;
  std::string Username = "test";
  std::string Password;  // the default proxy password
  bool Switch = false;
  std::string Status = "not running";
};

struct MappingData {
  std::string Name;
  std::string Protocol;
  std::string TargetIP;
  int64_t TargetPort = 0;
  int64_t MappingPort = 0;
  bool StartStatus = false;
  std::string Result;
};

struct DavData {
  int64_t Port = 8900;
  bool Flag = true;
  std::string Protocol = "https";
};

struct NodeData {
  std::string Addr;
  std::string Username;
  std::string Password;  // MD5
};

struct BrServerConfig {
  std::string Token;  // gDefaultDCToken
  int64_t Port = 9900;
  bool Status = false;
};

struct P2PMappingPort {
  std::string Name;
  uint16_t ListenPort = 0;
  std::string ConnectIP;
  uint16_t ConnectPort = 0;
  uint8_t Role = 0;
  bool Status = false;
  std::string Result;
};

// A mutex that records can carry: a copy gets a fresh, unlocked mutex.
// Written to the file as {} and ignored when read.
class SlotLock {
 public:
  SlotLock() = default;
  SlotLock(const SlotLock&) {}
  SlotLock& operator=(const SlotLock&) { return *this; }
  void lock() { mu_->lock(); }
  void unlock() { mu_->unlock(); }
  bool try_lock() { return mu_->try_lock(); }

 private:
  std::unique_ptr<std::mutex> mu_ = std::make_unique<std::mutex>();
};

struct P2PClient {
  std::string ServerAddr;
  std::string Token;
  std::string DefaultToken;
  bool ClientStatus = false;  // key "status"
  std::string Result;
  SlotLock ListenConnLock;    // guards the slot's listeners
  std::vector<header::P2PMappingPort> P2PMappingPort;
};

struct P2PServer {
  uint16_t ServerListenPort = 6999;
  bool ServerStatus = false;
};

struct ServerConfig {
  int64_t MaxConnect = 999;
  int64_t FirstAutoPort = 10001;
  std::string ValidPort = "1-65535";
};

struct TotalAllData {
  header::BasicData BasicData;
  header::LocalServer LocalServer;
  header::SelectServer SelectServer;
  header::LogData LogData;
  header::ProxyData ProxyData;
  header::Socks5Data Socks5Data;
  std::vector<header::MappingData> MappingData;
  std::vector<header::UserInfo> UserInfo;
  header::DavData DavData;
  std::vector<header::NodeData> NodeData;
  BrServerConfig BRServer;
  std::vector<header::P2PClient> P2PClient;
  header::P2PServer P2PServer;
  header::ServerConfig ServerConfig;
};

// ---- Encoding and decoding -------------------------------------------------
// to_json writes the keys in the file's order. Decoding matches keys without
// regard to letter case (an exact match first), ignores unknown keys, lets null
// keep a text, number or boolean and empty a list, and lets a list replace the
// default list. A value of the wrong type (a text for a number, a number out
// of the field's range, a fraction for an integer) leaves its field as it was
// while the other fields are still taken; FromJson then answers false.
//
// With `form` set (binding a posted form whose values are all texts), a text
// is also accepted for a number (decimal) and for a boolean ("on", "true",
// "1", "t", "false", "0", "f", ... without regard to case).
// Every record of the file, for the declarations here and the definitions.
#define NV_HEADER_RECORDS(X)                                                                        \
  X(BasicData) X(UserInfo) X(LocalServer) X(SelectServer) X(LogData) X(ProxyData) X(Socks5Data)    \
  X(MappingData) X(DavData) X(NodeData) X(BrServerConfig) X(P2PMappingPort) X(P2PClient)           \
  X(P2PServer) X(ServerConfig) X(TotalAllData)
#define NV_HEADER_DECLARE(T)             \
  void to_json(json& j, const T& v);     \
  void from_json(const json& j, T& v);   \
  bool FromJson(const json& j, T& v, bool form = false);
NV_HEADER_RECORDS(NV_HEADER_DECLARE)
#undef NV_HEADER_DECLARE
// from_json is FromJson without the answer (it never throws).

// The configuration file's text: indented JSON, top-level keys after four
// blanks, "  }" last, no final line end.
std::string EncodeConfig(const TotalAllData& data);

// ---- Process-wide values ---------------------------------------------------
extern TotalAllData TotalData;  // guarded by gConfigLock
extern std::mutex gConfigLock;

extern std::string gConfigPath;  // "<exe dir>/conf/norvane.cfg", set by InitConfig
extern std::atomic<bool> gFirstRun;  // the file could not be opened at start
extern std::string gStartupTime;     // "2006-01-02 15:04:05", set by InitConfig
extern std::string gCurWebProtocol;  // BasicData.WebProtocol at start; not changed later
extern std::atomic<int64_t> gCurWebPort;  // set by the console server
extern int64_t gNextAutoPort;        // guarded by gConfigLock
extern std::bitset<65536> gValidPorts;  // a set bit marks a port that may be mapped; guarded by gConfigLock
extern const std::string gVersion;   // "v2.2.0-beta1"
extern std::string gNewVersion;      // guarded by gConfigLock
extern std::atomic<bool> gFlagVersion;
extern const std::string gLocalDirSep;   // "|"
extern const std::string gWebdavDirSep;  // "|"
extern const std::string gUpgradeLockPath;  // "./upgrade.lock"

// Endpoints of outside services and built-in secrets: build settings.
extern const std::string gDefaultDCIpAddr;
extern const std::string gOldDCIpAddr;  // the directory of an earlier release, replaced at load
extern const std::string gDefaultDCPort;  // "9900"
extern const std::string gDefaultDCToken;
extern const std::string gDefaultP2PServerAddr;  // host:6999
extern const std::string gVersionServerAddr;
extern const std::string gVersionServerPort;  // "9950"
extern const std::string gUpgradeHost;
extern const std::string gStunServerAddr;     // host:port
extern const std::string gExternalIPUrl;      // answers the external IPv4 address as text
extern const std::string gExternalIP6Url;     // the same for IPv6
extern const std::string gDefaultAdminPassword;  // the text; the file stores only its MD5
extern const std::string gDefaultProxyPassword;

// Sets every field to its default (the user list to its one entry). Asks the
// outside address service for LocalServer.IP (at most 3 seconds). Takes no lock.
void SetDefaults(TotalAllData& data, const std::string& exeDir);

// The load at start, before any other task runs: defaults, conf/norvane.cfg
// (created from the defaults when missing), fix-ups, write-back (left out when
// the file exists but cannot be read or decoded), the valid-port table.
void InitConfig();
// The same with `exeDir` in place of the executable's directory (tests).
void InitConfigAt(const std::string& exeDir);

// Reads and decodes the file onto TotalData; false when reading or decoding
// failed. Used by InitConfig (and tests).
bool ReadConfig();

// The fix-ups of the load, in order. Takes no lock.
void FixUp(TotalAllData& data, const std::string& exeDir);

// Writes the whole of TotalData to gConfigPath (atomically, mode 0600; the
// folder is created when missing). Takes gConfigLock itself, but only to
// encode: the write and its fsync run under a save lock of their own, so a
// reader of the configuration never waits on the disk. Saves are ordered by
// the moment they encoded: an earlier encoding never replaces a later one on
// disk. The save of the start-up leaves a file that already holds the same
// bytes untouched.
// Failures are printed on standard output ("OpenFile <path> err",
// "write <path> err"); SaveConfig drops them, SaveConfigStatus answers them
// (the system's error text) so a caller can roll its change back.
void SaveConfig();
base::Status SaveConfigStatus();

// Saves the configuration after a change made under gConfigLock. When the
// file cannot be written (a full disk), `undo` puts the change back under the
// lock, so that the running configuration stays what the file holds, and the
// answer is the refusal {1, "save config failed(<the write's text>)"}. Work
// that follows the change outside the configuration (a service's table, a
// restart) runs only after a successful save. Call without the lock.
template <class Undo>
base::Status SaveConfigOrUndo(Undo&& undo) {
  base::Status st = SaveConfigStatus();
  if (st) return st;
  {
    std::lock_guard lock(gConfigLock);
    undo();
  }
  return base::Status::Fail("save config failed(" + st.text + ")");
}

// Rebuilds gValidPorts from a valid-port list ("80,100-102"). Call with
// gConfigLock held (InitConfig runs alone).
void ParseMappingPort(std::string_view list);

}  // namespace header
