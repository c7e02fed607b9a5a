#include "console/oper/version.h"

#include <sys/utsname.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/http_client.h"
#include "base/json.h"
#include "core/header/config.h"
#include "core/nvlog/nvlog.h"
#include "core/utils/utils.h"

namespace oper {
namespace {

constexpr long kVersionTimeoutMs = 3000;
constexpr int64_t kVersionMaxBody = 1 << 20;  // a version answer is a few bytes

base::Status GetNorvaneVersion(const std::string& ip) {
  std::string name, token;
  {
    std::lock_guard lock(header::gConfigLock);
    name = header::TotalData.LocalServer.Name;
    token = header::TotalData.BasicData.DCToken;
  }
  base::Result<std::string> mac = utils::GetMac();
  struct utsname un {};
  ::uname(&un);
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"name", name},
      {"uid", utils::Md5Hex(mac && !mac->empty() ? *mac : "00:00:00:00:00:00")},
      {"os", "linux"},
      {"platform", un.sysname},
      {"kernelArch", un.machine},
      {"version", header::gVersion},
      {"token", token},
  };
  const std::string url = "http://" + ip + ":" + header::gVersionServerPort + "/api/v1/get-version";
  base::HttpRequest req = base::PostForm(url, fields);
  req.timeout = std::chrono::milliseconds(kVersionTimeoutMs);
  req.max_body = kVersionMaxBody;
  base::HttpResponse res = base::Fetch(req);
  if (!res.ok()) return base::Status::Fail("Post \"" + url + "\": " + res.error.text);
  const std::string& body = res.body;
  base::json j = base::JsonParse(body);
  if (!j.is_object()) return base::Status::Fail("invalid answer: " + body.substr(0, 200));
  const base::json& code = j.contains("errCode") ? j["errCode"] : base::json();
  const bool ok = (code.is_number_integer() && code.get<int64_t>() == 0) || (code.is_string() && code == "0");
  if (!ok) {
    std::string msg = j.contains("errMsg") && j["errMsg"].is_string() ? j["errMsg"].get<std::string>() : "errCode not 0";
    return base::Status::Fail(msg);
  }
  std::string version = j.contains("version") && j["version"].is_string() ? j["version"].get<std::string>() : "";
  {
    std::lock_guard lock(header::gConfigLock);
    header::gNewVersion = version;
  }
  header::gFlagVersion = VersionNewer(version, header::gVersion);
  return {};
}

// Splits "v2.2.0-beta1" into its numbers and its pre-release text.
void SplitVersion(std::string_view v, std::vector<long long>& nums, std::string& pre) {
  if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.remove_prefix(1);
  size_t dash = v.find('-');
  pre = dash == std::string_view::npos ? "" : std::string(v.substr(dash + 1));
  std::string_view core = v.substr(0, dash);
  long long cur = 0;
  bool any = false;
  for (char ch : core) {
    if (ch >= '0' && ch <= '9') {
      cur = cur * 10 + (ch - '0');
      any = true;
    } else if (ch == '.') {
      nums.push_back(cur);
      cur = 0;
      any = false;
    }
  }
  if (any || !nums.empty()) nums.push_back(cur);
}

}  // namespace

bool VersionNewer(std::string_view a, std::string_view b) {
  std::vector<long long> na, nb;
  std::string pa, pb;
  SplitVersion(a, na, pa);
  SplitVersion(b, nb, pb);
  for (size_t i = 0; i < std::max(na.size(), nb.size()); ++i) {
    long long x = i < na.size() ? na[i] : 0;
    long long y = i < nb.size() ? nb[i] : 0;
    if (x != y) return x > y;
  }
  if (pa.empty() != pb.empty()) return pa.empty();
  return pa > pb;
}

base::Status RefreshVersion() {
  base::Result<std::string> ip = utils::GetDnsIP(header::gVersionServerAddr);
  if (!ip) {
    nvlog::Error("GetDnsIP({}) error({})", header::gVersionServerAddr, ip.status().text);
    return ip.status();
  }
  base::Status st = GetNorvaneVersion(*ip);
  if (!st) nvlog::Error("GetNorvaneVersion error({})", st.text);
  return st;
}

}  // namespace oper
