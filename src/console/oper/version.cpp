/*
 * Asks the version service for the newest release and records the answer for the console.
 * RefreshVersionShared lets concurrent callers share one RefreshVersion, which resolves the
 * server's address and passes it with NodeUid to GetNorvaneVersion. That posts a form describing
 * the host, checks the JSON reply in stages and lets versionProcess decide whether the reported
 * release is newer. The results are two globals guarded by header::gConfigLock, which is taken
 * briefly before and after the request but not held across it.
 */
#include "console/oper/version.h"

#include <sys/utsname.h>

#include <cctype>
#include <charconv>
#include <mutex>
#include <string>
#include <vector>

#include "base/core/json.h"
#include "base/io/async.h"
#include "base/io/file_util.h"
#include "base/outbound/http_client.h"
#include "core/header/config.h"
#include "core/nvlog/nvlog.h"
#include "core/utils/utils.h"

#ifndef NV_VERSION_TOKEN
#define NV_VERSION_TOKEN "qzrwmvtkeh"
#endif

namespace oper {
namespace {

constexpr auto kVersionTimeout = std::chrono::seconds(3);
constexpr int64_t kVersionMaxBody = 1 << 20;  // a version answer is a few bytes
const std::string kVersionToken = NV_VERSION_TOKEN;  // build setting, 10 lower-case letters

std::string ToLower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative char
  // values, which bytes above 127 can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Keeps empty pieces, so n separators give n + 1 pieces and an empty text gives one empty piece.
// The pieces are views into `s`, whose storage must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (size_t pos = 0;;) {
    size_t next = s.find(sep, pos);
    out.push_back(s.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
    if (next == std::string_view::npos) return out;
    pos = next + 1;
  }
}

// The whole part must be digits, with an optional minus: "12" gives 12, while "0-beta2", an empty
// part or a number too large for int64_t gives 0.
int64_t PartNumber(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty() ? v : 0;
}

// Operating system, platform and kernel architecture as the request sends them.
struct HostInfo {
  std::string os = "windows", platform = "amd64", kernelArch = "null";
};

// When uname fails the defaults of HostInfo are sent. A missing os-release file leaves "linux" and
// an empty version, while ID=debian with VERSION_ID="12" gives the platform "debian|12|amd64".
HostInfo ReadHostInfo() {
  HostInfo h;
  struct utsname un {};
  if (::uname(&un) != 0) return h;
  std::string id = "linux", version;
  if (auto release = base::ReadFile("/etc/os-release"); release.ok()) {
    for (std::string_view line : Split(*release, '\n')) {
      auto value = [&](std::string_view key) -> std::string {
        std::string_view v = line.substr(key.size());
        // Values may be quoted in this file; the first and last characters are dropped together.
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
        return std::string(v);
      };
      if (line.starts_with("ID=")) id = value("ID=");
      if (line.starts_with("VERSION_ID=")) version = value("VERSION_ID=");
    }
  }
  h.os = ToLower(un.sysname);
  h.platform = id + "|" + version + "|amd64";
  h.kernelArch = un.machine;
  return h;
}

}  // namespace

const std::string& NodeUid() {
  // The static is initialised once, even with concurrent first calls, so the fallback digest also
  // stays until the process ends if the address could not be read.
  static const std::string uid = [] {
    base::Result<std::string> mac = utils::GetMac();
    if (!mac) nvlog::Error("get mac error:{}", mac.status().text);
    return utils::Md5Hex(mac ? *mac : std::string("00:00:00:00:00:00"));
  }();
  return uid;
}

// Parts compare as numbers, so "v2.10.0" is newer than "v2.9.3" although it sorts lower as text.
bool versionProcess(std::string_view current, std::string_view reported) {
  if (reported.empty() || reported.front() != 'v' || reported == current) return false;
  std::string_view c = current;
  if (size_t beta = c.find("-beta"); beta != std::string_view::npos) {
    c = c.substr(0, beta);
    if (ToLower(reported) == ToLower(c)) return true;  // the release of this beta build
  }
  // substr(1) below throws on an empty text, which `c` is when the current version is empty or
  // starts with "-beta".
  if (c.empty()) return false;
  auto cp = Split(c.substr(1), '.');
  auto rp = Split(reported.substr(1), '.');
  if (cp.size() != 3 || rp.size() != 3) return false;
  for (size_t i = 0; i < 3; ++i) {
    int64_t a = PartNumber(cp[i]), b = PartNumber(rp[i]);
    // The first differing part decides; later parts count only while the earlier ones are equal.
    if (b != a) return b > a;
  }
  return false;
}

base::Status GetNorvaneVersion(const std::string& addr, const std::string& port, const std::string& uid,
                               std::string* errMsg) {
  std::string name;
  {
    // The name is copied in its own scope so that the lock is free again before the request, which
    // can block for seconds.
    std::lock_guard lock(header::gConfigLock);
    name = header::TotalData.LocalServer.Name;
  }
  const HostInfo host = ReadHostInfo();
  const base::HttpFields fields = {
      {"name", name},          {"uid", uid},
      {"os", host.os},         {"platform", host.platform},
      {"kernelArch", host.kernelArch}, {"version", header::gVersion},
      {"token", kVersionToken},
  };
  const std::string url = "http://" + addr + ":" + port + "/api/v1/get-version";
  nvlog::Debug("{}", url);
  base::HttpRequest req = base::PostForm(url, fields);
  req.timeout = kVersionTimeout;
  req.connect_timeout = kVersionTimeout;
  req.max_body = kVersionMaxBody;
  req.reserved = true;  // the version check has its place whoever holds the others
  base::HttpResponse res = base::Fetch(req);
  if (!res.ok()) {
    nvlog::Error("GetNorvaneVersion error({})", res.error.text);
    return res.error;
  }
  base::json j = base::JsonParse(res.body);
  const bool codeOk = j.is_object() && j.contains("errCode") && j["errCode"].is_number();
  if (!codeOk || !j.contains("errMsg") || !j["errMsg"].is_string()) {
    // Only the first 200 bytes are logged, since a wrong answer may be as long as kVersionMaxBody.
    nvlog::Error("json unmarshal error({})", "not a version answer: " + res.body.substr(0, 200));
    return base::Status::Fail("invalid version answer");
  }
  const std::string msg = j["errMsg"].get<std::string>();
  // Set before errCode is examined, so the caller gets the service's text for a refusal too.
  if (errMsg) *errMsg = msg;
  if (static_cast<int64_t>(j["errCode"].get<double>()) != 0) {
    nvlog::Error("start {}", res.body);
    return base::Status::Fail(msg);
  }
  if (!j.contains("version") || !j["version"].is_string()) {
    nvlog::Error("json unmarshal error({})", "version missing: " + res.body.substr(0, 200));
    return base::Status::Fail("invalid version answer");
  }
  const std::string version = j["version"].get<std::string>();
  std::lock_guard lock(header::gConfigLock);  // the flag and the text change together
  header::gNewVersion = version;
  header::gFlagVersion = versionProcess(header::gVersion, version);
  return {};
}

base::Status RefreshVersion() {
  base::Result<std::string> ip = utils::GetDnsIP(header::gVersionServerAddr);
  if (!ip) {
    nvlog::Error("GetDnsIP({}) error({})", header::gVersionServerAddr, ip.status().text);
    return ip.status();
  }
  base::Status st = GetNorvaneVersion(*ip, header::gVersionServerPort, NodeUid());
  if (!st) nvlog::Error("GetNorvaneVersion error({})", st.text);
  return st;
}

nv::base::awaitable<base::Status> RefreshVersionShared() {
  // Created on the first call and never deleted, so it remains valid for a check that outlasts its
  // callers' wait.
  static auto* shared = new nv::base::SharedCall(RefreshVersion, nv::base::ControlPool(), kVersionCacheTime,
                                                 kCheckVersionDeadline, base::Status::Fail("version check timed out"));
  return shared->Get();
}

}  // namespace oper
