/*
 * Holds the process-wide configuration in TotalData and moves it between memory and a JSON file.
 * One table of keys, Fields, drives both encoding and decoding, so the two cannot drift apart. At
 * start InitConfigAt fills in defaults, decodes the file over them, repairs the result with FixUp
 * and saves it if the text differs; a key missing from the file therefore keeps its default. Later
 * changes are made under gConfigLock, which must be released before SaveConfig, as saving takes it
 * again.
 */
#include "core/header/config.h"
#include "core/header/tmp_storage.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <limits>
#include <type_traits>
#include <utility>

#include "base/core/text.h"
#include "base/io/file_util.h"
#include "base/io/json_store.h"
#include "core/utils/utils.h"
#include "platform/drive.h"

namespace header {

// ---- Process-wide values ---------------------------------------------------
TotalAllData TotalData;
// Guards TotalData once other tasks run. It is not recursive: calling SaveConfig or
// TmpStorageFolder while holding it would deadlock.
std::mutex gConfigLock;
std::string gConfigPath = "conf/norvane.cfg";
// Set when ReadConfig finds no file. The web start searches for a free port only in that case.
std::atomic<bool> gFirstRun{false};
std::string gStartupTime;
std::string gCurWebProtocol = "http";
// The port settled at the web start; it can differ from 8866 and is atomic so that it can be read
// without gConfigLock.
std::atomic<int64_t> gCurWebPort{8866};
int64_t gNextAutoPort = 1;
// A bit a port (8 KiB): the default list marks every port, which as bytes
// would keep 64 KiB written.
std::bitset<65536> gValidPorts;
const std::string gVersion = "v2.2.0-beta1";
std::string gNewVersion;
std::atomic<bool> gFlagVersion{false};
const std::string gLocalDirSep = "|";
const std::string gWebdavDirSep = "|";
// Relative to the working directory, unlike the configuration file, which is looked for beside the
// executable.
const std::string gUpgradeLockPath = "./upgrade.lock";

const std::string gDefaultDCIpAddr = NV_DEFAULT_DC_IP;
// A stored DCIpAddr equal to this one is replaced by gDefaultDCIpAddr at start, see FixUp.
const std::string gOldDCIpAddr = NV_OLD_DC_IP;
const std::string gDefaultDCPort = "9900";
const std::string gDefaultDCToken = NV_DEFAULT_DC_TOKEN;
const std::string gDefaultP2PServerAddr = NV_DEFAULT_P2P_SERVER;
const std::string gVersionServerAddr = NV_VERSION_SERVER;
const std::string gVersionServerPort = "9950";
const std::string gUpgradeHost = NV_UPGRADE_HOST;
const std::string gStunServerAddr = NV_STUN_SERVER;
const std::string gExternalIPUrl = NV_EXTERNAL_IP_URL;
const std::string gExternalIP6Url = NV_EXTERNAL_IP6_URL;
const std::string gDefaultAdminPassword = NV_DEFAULT_ADMIN_PASSWORD;
const std::string gDefaultProxyPassword = NV_DEFAULT_PROXY_PASSWORD;

namespace {

constexpr const char* kConfigFile = "conf/norvane.cfg";
constexpr int kP2PClientSlots = 5;
constexpr int64_t kDefaultTmpStorageTime = 43200;
constexpr int64_t kMinTmpStorageTime = 60;

// The file: saves encode under gConfigLock and write under the store's own
// save lock, so nothing that only reads or changes the configuration waits
// on the disk, and an earlier encoding never replaces a later one. A file
// that could not be read or decoded at start is kept aside by the first save.
base::JsonStore gConfigStore;

void Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// ---- Field tables: the keys of each record, in the file's order. ------------
template <class R, class F>
void Fields(R& v, F&& f) {
  using T = std::remove_const_t<R>;
  if constexpr (std::is_same_v<T, BasicData>) {
    f("username", v.Username); f("password", v.Password); f("failedNum", v.FailedNum);
    f("lockTime", v.LockTime); f("cntLoopFailed", v.CntLoopFailed); f("maxFailedNum", v.MaxFailedNum);
    f("maxLockTime", v.MaxLockTime); f("loAuthLogin", v.LoAuthLogin); f("webPort", v.WebPort);
    f("webProtocol", v.WebProtocol); f("DCIpAddr", v.DCIpAddr); f("DCPort", v.DCPort);
    f("DCToken", v.DCToken); f("FileSwitch", v.FileSwitch); f("OfficeUrl", v.OfficeUrl);
    f("shareLinkUrl", v.ShareLinkUrl); f("maxSearchNum", v.MaxSearchNum); f("tmpStorage", v.TmpStorage);
    f("tmpStorageTime", v.TmpStorageTime);
  } else if constexpr (std::is_same_v<T, UserInfo>) {
    f("username", v.Username); f("password", v.Password); f("failedNum", v.FailedNum);
    f("lockTime", v.LockTime); f("cntLoopFailed", v.CntLoopFailed); f("isSuperAdmin", v.IsSuperAdmin);
    f("IsAdmin", v.IsAdmin); f("status", v.Status); f("createTime", v.CreateTime);
    f("loginTime", v.LoginTime); f("webdavSwitch", v.WebdavSwitch); f("webdavDir", v.WebdavDir);
    f("readOnly", v.ReadOnly); f("webdavNoDeleteAtr", v.WebdavNoDeleteAtr);
    f("localFileSwitch", v.LocalFileSwitch); f("localFileDir", v.LocalFileDir);
    f("localFileReadOnly", v.LocalFileReadOnly); f("localFileNoDeleteAtr", v.LocalFileNoDeleteAtr);
    // Key and member names need not match, as here and with "status" for ClientStatus in
    // P2PClient.
    f("usage", v.Ssize);
  } else if constexpr (std::is_same_v<T, LocalServer>) {
    f("name", v.Name); f("ip", v.IP); f("port", v.Port); f("token", v.Token); f("switch", v.Switch);
    f("global", v.Global); f("status", v.Status); f("maxConnectNum", v.MaxConnectNum);
    f("remark", v.Remark); f("secondToken", v.SecondToken);
  } else if constexpr (std::is_same_v<T, SelectServer>) {
    f("name", v.Name); f("ip", v.IP); f("port", v.Port); f("token", v.Token);
    f("secondToken", v.SecondToken); f("isClose", v.IsClose);
  } else if constexpr (std::is_same_v<T, LogData>) {
    // "ouput" is the key in stored files; under any other spelling their value would be ignored
    // and the default used.
    f("ouput", v.Output); f("level", v.Level); f("day", v.Day); f("userLogDay", v.UserLogDay);
  } else if constexpr (std::is_same_v<T, ProxyData> || std::is_same_v<T, Socks5Data>) {
    f("ip", v.IP); f("port", v.Port); f("username", v.Username); f("password", v.Password);
    f("switch", v.Switch); f("status", v.Status);
  } else if constexpr (std::is_same_v<T, MappingData>) {
    f("name", v.Name); f("protocol", v.Protocol); f("targetIP", v.TargetIP); f("targetPort", v.TargetPort);
    f("mappingPort", v.MappingPort); f("startStatus", v.StartStatus); f("result", v.Result);
  } else if constexpr (std::is_same_v<T, DavData>) {
    f("port", v.Port); f("flag", v.Flag); f("protocol", v.Protocol);
  } else if constexpr (std::is_same_v<T, NodeData>) {
    f("addr", v.Addr); f("username", v.Username); f("password", v.Password);
  } else if constexpr (std::is_same_v<T, BrServerConfig>) {
    f("token", v.Token); f("port", v.Port); f("status", v.Status);
  } else if constexpr (std::is_same_v<T, P2PMappingPort>) {
    f("name", v.Name); f("listenPort", v.ListenPort); f("connectIP", v.ConnectIP);
    f("connectPort", v.ConnectPort); f("role", v.Role); f("status", v.Status); f("result", v.Result);
  } else if constexpr (std::is_same_v<T, P2PClient>) {
    f("serverAddr", v.ServerAddr); f("token", v.Token); f("defaultToken", v.DefaultToken);
    f("status", v.ClientStatus); f("result", v.Result); f("listenConnLock", v.ListenConnLock);
    f("P2PMappingPort", v.P2PMappingPort);
  } else if constexpr (std::is_same_v<T, P2PServer>) {
    f("serverListenPort", v.ServerListenPort); f("serverStatus", v.ServerStatus);
  } else if constexpr (std::is_same_v<T, ServerConfig>) {
    f("maxconnect", v.MaxConnect); f("firstAutoPort", v.FirstAutoPort); f("validPort", v.ValidPort);
  } else {
    // A record type without a branch of its own stops the build here instead of being written as
    // an empty object.
    static_assert(std::is_same_v<T, TotalAllData>);
    f("admin", v.BasicData); f("nvs", v.LocalServer); f("target", v.SelectServer); f("log", v.LogData);
    f("proxy", v.ProxyData); f("socks5", v.Socks5Data); f("map", v.MappingData); f("user", v.UserInfo);
    f("dav", v.DavData); f("nodeData", v.NodeData); f("BRServer", v.BRServer); f("p2pClient", v.P2PClient);
    f("p2pServer", v.P2PServer); f("serverConfig", v.ServerConfig);
  }
}

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// Records recurse: to_json calls EncodeRecord, which calls Encode for each member. Lists become
// arrays in their present order.
template <class T>
json Encode(const T& v) {
  if constexpr (std::is_same_v<T, SlotLock>) {
    // A SlotLock has no state worth storing. Its key is kept with an empty object, and the decoder
    // skips it.
    return json::object();
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_integral_v<T>) {
    return json(v);
  } else if constexpr (IsVector<T>::value) {
    json a = json::array();
    for (const auto& e : v) a.push_back(Encode(e));
    return a;
  } else {
    json j;
    to_json(j, v);
    return j;
  }
}

template <class T>
void EncodeRecord(json& j, const T& v) {
  // Starts from an empty object, so nothing that j held before is left in the result.
  j = json::object();
  Fields(v, [&j](const char* key, const auto& m) { j[key] = Encode(m); });
}

// Form values are texts; "on" is what a checked box sends.
std::optional<bool> FormBool(const std::string& s) {
  for (const char* t : {"on", "1", "t", "true"})
    if (strcasecmp(s.c_str(), t) == 0) return true;
  for (const char* f : {"off", "0", "f", "false"})
    if (strcasecmp(s.c_str(), f) == 0) return false;
  // Kept apart from false, so that a text such as "yes" is reported as an error and does not
  // switch something off.
  return std::nullopt;
}

// Copies JSON values into a record that already holds values. A wrong type clears ok but does not
// stop the walk: that field keeps its value and the rest are still taken. Null leaves single
// values and records as they are. With form set, booleans and integers may also come as texts,
// where an empty text means no change.
struct Decoder {
  bool form = false;
  bool ok = true;

  void Take(const json& v, std::string& out) {
    if (v.is_null()) return;
    if (v.is_string()) {
      out = v.get<std::string>();
    } else {
      ok = false;
    }
  }
  void Take(const json& v, bool& out) {
    if (v.is_null()) return;
    if (v.is_boolean()) {
      out = v.get<bool>();
    } else if (form && v.is_string()) {
      const std::string& s = v.get_ref<const std::string&>();
      if (s.empty()) return;
      if (auto b = FormBool(s)) {
        out = *b;
      } else {
        ok = false;
      }
    } else {
      ok = false;
    }
  }
  template <class I>
    requires std::is_integral_v<I>
  void Take(const json& v, I& out) {
    if (v.is_null()) return;
    if (form && v.is_string()) {
      const std::string& s = v.get_ref<const std::string&>();
      if (s.empty()) return;
      json n = base::JsonParse(s);
      // JSON allows blanks around a number, so " 12" could parse; the character check refuses it.
      // A fraction such as "1.5" fails the integer test.
      if (!n.is_number_integer() || s.find_first_not_of("+-0123456789") != std::string::npos) {
        ok = false;
        return;
      }
      // Back through this method with a real number, so form texts get the same range check as
      // file values.
      Take(n, out);
      return;
    }
    // Tested first because is_number_integer is true for unsigned values as well; read as int64_t,
    // a number above its maximum would turn negative.
    if (v.is_number_unsigned()) {
      auto n = v.get<uint64_t>();
      // A value that does not fit is refused, not cut down: 70000 for a 16-bit field leaves the
      // field unchanged and clears ok.
      if (n <= static_cast<uint64_t>(std::numeric_limits<I>::max())) {
        out = static_cast<I>(n);
      } else {
        ok = false;
      }
    } else if (v.is_number_integer()) {
      auto n = v.get<int64_t>();
      // For an unsigned field the minimum is 0, so -1 fails the first half. In the second half n <
      // 0 comes first, because the cast would turn a negative number into a huge one.
      if (n >= static_cast<int64_t>(std::numeric_limits<I>::min()) &&
          (n < 0 || static_cast<uint64_t>(n) <= static_cast<uint64_t>(std::numeric_limits<I>::max()))) {
        out = static_cast<I>(n);
      } else {
        ok = false;
      }
    } else {
      ok = false;  // texts, fractions, booleans
    }
  }
  void Take(const json&, SlotLock&) {}
  template <class T>
  void Take(const json& v, std::vector<T>& out) {
    if (v.is_null()) {
      // Unlike single values, a list is emptied by null.
      out.clear();
      return;
    }
    if (!v.is_array()) {
      ok = false;
      return;
    }
    // The list is replaced, not extended: the one default user and a file with two users give two
    // entries. Items start from their type's own defaults, not from the old entry at the same
    // position. An item with an error is still added, with ok cleared.
    std::vector<T> fresh;
    fresh.reserve(v.size());
    for (const json& e : v) {
      T item{};
      Take(e, item);
      fresh.push_back(std::move(item));
    }
    out = std::move(fresh);
  }
  // Takes the records. Texts and SlotLock are classes too, but their plain overloads are
  // preferred, and lists go to the more specialised template above.
  template <class T>
    requires std::is_class_v<T>
  void Take(const json& v, T& out) {
    if (v.is_null()) return;
    if (!v.is_object()) {
      ok = false;
      return;
    }
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& key = it.key();
      bool done = false;
      // Fields cannot be left early, so done turns the remaining calls into no-ops after a match.
      // Take is chosen by the member's type.
      Fields(out, [&](const char* name, auto& m) {
        if (!done && key == name) {
          Take(it.value(), m);
          done = true;
        }
      });
      if (done) continue;
      // Second pass, ignoring case, only for keys without an exact match: "WEBPORT" still sets
      // webPort. Keys unknown to both passes are ignored without an error. If two spellings of one
      // key are present, the one visited last wins.
      Fields(out, [&](const char* name, auto& m) {
        if (!done && strcasecmp(key.c_str(), name) == 0) {
          Take(it.value(), m);
          done = true;
        }
      });
    }
  }
};

template <class T>
bool DecodeRecord(const json& j, T& v, bool form) {
  Decoder d{form};
  d.Take(j, v);
  // On false, v is not rolled back and keeps the fields that did decode.
  return d.ok;
}

// Mirrors the name and password of the basic data into a user entry; the other members keep the
// defaults of UserInfo.
UserInfo SuperAdminEntry(const BasicData& b) {
  UserInfo u;
  u.Username = b.Username;
  u.Password = b.Password;
  u.IsSuperAdmin = true;
  u.IsAdmin = true;
  return u;
}

}  // namespace

std::string TmpStorageDefault(const std::string& exeDir) {
  if (exeDir.empty()) return "./tmpStorage";
  const std::string native = exeDir + "/tmpStorage";
  // Stored in the platform's drive form when the path has one, else as the native path.
  // TmpStorageNative is the way back.
  std::optional<std::string> win = nv::platform::FromNative(native);
  return win ? *win : native;
}

std::string TmpStorageNative(const std::string& stored) {
  if (!nv::platform::HasDrive(stored)) return stored;
  // A drive path without a native counterpart gives an empty text, which TmpStorageFolder passes
  // on as "no folder".
  return nv::platform::ToNative(stored).value_or("");
}

std::string TmpStorageFolder() {
  std::string dir;
  {
    std::lock_guard lock(gConfigLock);
    dir = TmpStorageNative(TotalData.BasicData.TmpStorage);
  }
  std::error_code ec;
  // Done after the lock is released, so a slow disk does not hold up users of the configuration. A
  // folder that already exists is no error; a failed creation returns an empty text.
  if (!dir.empty()) std::filesystem::create_directories(dir, ec);
  return ec ? "" : dir;
}

// Defines three functions for each type in NV_HEADER_RECORDS. from_json drops the decoder's
// verdict, so callers that need to know about bad values use FromJson.
#define NV_HEADER_DEFINE(T)                                                                  \
  void to_json(json& j, const T& v) { EncodeRecord(j, v); }                                 \
  void from_json(const json& j, T& v) { DecodeRecord(j, v, false); }                        \
  bool FromJson(const json& j, T& v, bool form) { return DecodeRecord(j, v, form); }
NV_HEADER_RECORDS(NV_HEADER_DEFINE)
#undef NV_HEADER_DEFINE

std::string EncodeConfig(const TotalAllData& data) {
  json j;
  to_json(j, data);
  // The start compares this text with the file byte by byte, so a change of indent makes an
  // existing file be rewritten once.
  return base::JsonDumpIndent(j, "  ", "  ");
}

void SetDefaults(TotalAllData& data, const std::string& exeDir) {
  // Clears the whole record first, lists included, so no earlier value survives.
  data = TotalAllData{};
  BasicData& b = data.BasicData;
  b.Password = utils::Md5Hex(gDefaultAdminPassword);
  b.DCIpAddr = gDefaultDCIpAddr;
  b.DCPort = gDefaultDCPort;
  b.DCToken = gDefaultDCToken;
  b.TmpStorage = TmpStorageDefault(exeDir);
  // Gives a first run its administrator. A "user" list in the file replaces this entry.
  data.UserInfo.push_back(SuperAdminEntry(b));
  data.LocalServer.Name = 'N';  // appended to, not "N" + ...: GCC 12 at -O3 takes the insert for an overlap
  data.LocalServer.Name += std::to_string(std::time(nullptr));
  // This and the random token are produced on each start, even when the file then overwrites them.
  data.LocalServer.IP = utils::GetExternalIP();
  data.LocalServer.Token = utils::GetRandomString(8);
  data.ProxyData.Password = gDefaultProxyPassword;
  data.Socks5Data.Password = gDefaultProxyPassword;
  data.BRServer.Token = gDefaultDCToken;
}

void FixUp(TotalAllData& data, const std::string& exeDir) {
  BasicData& b = data.BasicData;
  // Counts of failed logins and lock times do not carry over a restart.
  b.FailedNum = b.LockTime = b.CntLoopFailed = 0;
  bool found = false;
  for (UserInfo& u : data.UserInfo) {
    u.FailedNum = u.LockTime = u.CntLoopFailed = 0;
    // The user named in the basic data gets both administrator flags back, whatever the file says.
    // Without such a user, one is added below.
    if (u.Username == b.Username) {
      u.IsSuperAdmin = u.IsAdmin = true;
      found = true;
    }
  }
  if (!found) data.UserInfo.push_back(SuperAdminEntry(b));
  std::string& out = data.LogData.Output;
  // "app.log" becomes "log/app.log"; "console" and names already under log/ stay as they are.
  if (!out.starts_with("log/") && out != "console") out = "log/" + out;
  if (data.LogData.Day < 1) data.LogData.Day = 1;
  if (b.DCIpAddr == gOldDCIpAddr) b.DCIpAddr = gDefaultDCIpAddr;
  // Tops the list up to five: two stored clients stay untouched and three are added, each with its
  // own random token. A longer list is not cut.
  while (data.P2PClient.size() < kP2PClientSlots) {
    P2PClient c;
    c.ServerAddr = gDefaultP2PServerAddr;
    c.Token = c.DefaultToken = utils::GetRandomString(15);
    data.P2PClient.push_back(std::move(c));
  }
  // Files written before the default took the system's path form hold it
  // as a native path: the same folder, stored in that form from now on.
  if (b.TmpStorage.empty() || (!exeDir.empty() && b.TmpStorage == exeDir + "/tmpStorage"))
    b.TmpStorage = TmpStorageDefault(exeDir);
  // Too small a value goes to the default, not to the minimum: 59 becomes 43200, while 60 is kept.
  if (b.TmpStorageTime < kMinTmpStorageTime) b.TmpStorageTime = kDefaultTmpStorageTime;
}

// False means that a file exists but could not be read or decoded, and the caller then has it kept
// aside. A missing or an empty file counts as success and leaves the defaults in place.
bool ReadConfig() {
  const std::string path = gConfigPath;
  if (utils::IsObjectAttribute(path) < 0) {
    gFirstRun = true;
    SaveConfig();
    return true;
  }
  gConfigStore.SetPath(path);
  base::JsonStore::Loaded got = gConfigStore.Read();
  const bool readOk = got.found == base::JsonStore::Found::kRead;
  if (!readOk || got.text.empty()) {
    Print("read " + path + " err\n");
    return readOk;
  }
  base::Result<json> j = base::JsonStore::Parse(got.text);
  // Decoding works directly on TotalData, so after a failure it holds a mix of defaults and the
  // values that did fit.
  if (!j.ok() || !DecodeRecord(*j, TotalData, false)) {
    Print("parse json error(" + got.text + ")");
    return false;
  }
  return true;
}

void InitConfig() { InitConfigAt(utils::GetExePath()); }

void InitConfigAt(const std::string& exeDir) {
  // Runs before any other task exists.
  gStartupTime = base::LocalTimeText(std::time(nullptr), base::kDateTimeFormat);
  gFirstRun = false;
  gConfigPath = exeDir.empty() ? kConfigFile : exeDir + "/" + kConfigFile;
  gConfigStore.Reset(gConfigPath);
  // Has to be on before ReadConfig, since HoldsText below compares against the remembered text.
  gConfigStore.RememberText(true);
  SetDefaults(TotalData, exeDir);
  const std::string logDir = exeDir.empty() ? "./log" : exeDir + "/log";
  if (utils::IsObjectAttribute(logDir) < 0) mkdir(logDir.c_str(), 0777);
  const bool readOk = ReadConfig();
  FixUp(TotalData, exeDir);
  gCurWebProtocol = TotalData.BasicData.WebProtocol;
  // Nothing is saved on this path, so the unreadable file stays where it is until the first change
  // made later.
  if (!readOk) gConfigStore.KeepAsideAtNextSave();
  if (readOk) {
    // A file that already holds exactly these bytes is left as it is.
    std::string text;
    {
      std::lock_guard lock(gConfigLock);
      text = EncodeConfig(TotalData);
    }
    if (!gConfigStore.HoldsText(text)) SaveConfig();
  }
  // The file's text is of no use past the start.
  gConfigStore.RememberText(false);
  // Taken only now, because SaveConfig above locks the same mutex. ParseMappingPort takes no lock
  // of its own.
  std::lock_guard lock(gConfigLock);
  ParseMappingPort(TotalData.ServerConfig.ValidPort);
  gNextAutoPort = TotalData.ServerConfig.FirstAutoPort;
}

void SaveConfig() { (void)SaveConfigStatus(); }

base::Status SaveConfigStatus() {
  std::string path;
  uint64_t generation;
  {
    std::lock_guard lock(gConfigLock);
    // Drawn under the same lock as the changes themselves, so the number covers what was set
    // before this call. The store needs it to put concurrent saves in order.
    generation = gConfigStore.Changed();
    path = gConfigPath;
  }
  // The folder may be missing on a first start in an empty folder; without it
  // no change made from the console would ever be stored.
  if (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
    const std::string dir = path.substr(0, slash);
    // Creates one level only, open to the owner alone. A failure is not checked here.
    if (utils::IsObjectAttribute(dir) < 0) mkdir(dir.c_str(), 0700);
  }
  gConfigStore.SetPath(path);
  base::Status st = gConfigStore.Save(generation, gConfigLock, [] { return EncodeConfig(TotalData); });
  if (!st.ok()) {
    // The store's message tells a failed creation from a failed write by its first word.
    Print(st.text.starts_with("create ") ? "OpenFile " + path + " err\n" : "write " + path + " err\n");
  }
  return st;
}

void ParseMappingPort(std::string_view list) {
  // The list replaces the former set. "80,100-102" marks 80, 100, 101 and 102; an item that cannot
  // be read is skipped and the others still count.
  gValidPorts.reset();
  auto perPort = [](std::string_view item) {
    if (item.find('-') == std::string_view::npos) {
      utils::PortCheck p = utils::CheckPortInvaildString(item);
      // The index is not checked by bitset, so this relies on code 0 meaning a port of at most
      // 65535.
      if (p.code == 0) gValidPorts[static_cast<size_t>(p.port)] = true;
      return;
    }
    size_t dash = item.find('-');
    std::string_view a = item.substr(0, dash), b = item.substr(dash + 1);
    // More than one dash, as in "1-2-3", drops the whole item.
    if (b.find('-') != std::string_view::npos) return;
    utils::PortCheck pa = utils::CheckPortInvaildString(a);
    utils::PortCheck pb = utils::CheckPortInvaildString(b);
    if (pa.code != 0 || pb.code != 0) return;
    // A reversed range such as "200-100" marks nothing. The wide counter matters: a 16-bit one
    // would wrap after 65535 and the loop would not end.
    for (int64_t p = pa.port; p <= pb.port; ++p) gValidPorts[static_cast<size_t>(p)] = true;
  };
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    // The last item has no comma behind it and runs to the end of the list.
    perPort(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
}

}  // namespace header
