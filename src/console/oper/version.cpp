#include "console/oper/version.h"

#include <curl/curl.h>
#include <sys/utsname.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/header/config.h"
#include "core/nvlog/nvlog.h"
#include "core/utils/utils.h"

namespace oper {
namespace {

constexpr long kVersionTimeoutMs = 3000;

size_t AppendBody(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  if (body->size() > (1 << 20)) return 0;  // a version answer is a few bytes
  body->append(data, size * n);
  return size * n;
}

std::string Escape(CURL* c, const std::string& s) {
  std::unique_ptr<char, decltype(&curl_free)> e(curl_easy_escape(c, s.c_str(), static_cast<int>(s.size())), curl_free);
  return e ? std::string(e.get()) : std::string();
}

base::Status GetNorvaneVersion(const std::string& ip) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return base::Status::Fail("curl init failed");
  CURL* c = curl.get();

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
  std::string form;
  for (const auto& [k, v] : fields) {
    if (!form.empty()) form += '&';
    form += k + "=" + Escape(c, v);
  }
  const std::string url = "http://" + ip + ":" + header::gVersionServerPort + "/api/v1/get-version";
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, form.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kVersionTimeoutMs);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    return base::Status::Fail("Post \"" + url + "\": " + (errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  }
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
