#include "filemgr/oper/office.h"

#include <arpa/inet.h>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <sys/stat.h>

#include "base/http_client.h"
#include "filemgr/oper/change.h"
#include "filemgr/oper/upload.h"
#include "platform/drive.h"

#ifndef NV_OFFICE_TRUSTED_NET
#define NV_OFFICE_TRUSTED_NET "172.17.0.0/24"
#endif

namespace oper {
namespace {

std::optional<uint32_t> ParseV4(std::string_view text) {
  std::string s(text);
  in_addr a{};
  if (inet_pton(AF_INET, s.c_str(), &a) == 1) return ntohl(a.s_addr);
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    static constexpr unsigned char kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(a6.s6_addr, kLoop6, 16) == 0) return 0x7f000001u;  // "::1" is 127.0.0.1
    if (std::memcmp(a6.s6_addr, kMapped, 12) != 0) return std::nullopt;
    uint32_t v;
    std::memcpy(&v, a6.s6_addr + 12, 4);
    return ntohl(v);
  }
  return std::nullopt;
}

}  // namespace

std::string_view OfficeTrustedNetwork() { return NV_OFFICE_TRUSTED_NET; }

bool InNetworkBlock(std::string_view peer, std::string_view block) {
  size_t slash = block.find('/');
  if (slash == std::string_view::npos) return false;
  std::optional<uint32_t> net = ParseV4(block.substr(0, slash));
  int bits = -1;
  std::string_view len = block.substr(slash + 1);
  auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
  if (!net || ec != std::errc() || end != len.data() + len.size() || bits < 0 || bits > 32) return false;
  std::optional<uint32_t> addr = ParseV4(peer);
  if (!addr) return false;
  uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (*addr & mask) == (*net & mask);
}

base::Result<std::string> DownloadEditedDocument(const std::string& url, const OfficeDownloadLimits& limits) {
  base::HttpRequest req = base::Get(url);
  req.follow_redirects = true;
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limits.timeout);
  req.max_body = static_cast<int64_t>(limits.maxBytes);
  req.bulk = true;
  base::HttpResponse res = base::Fetch(req);
  if (res.too_large)
    return base::Status::Fail("get " + url + ": document larger than " + std::to_string(limits.maxBytes) + " bytes");
  if (!res.ok()) return base::Status::Fail("get " + url + ": " + res.error.text);
  if (res.status != 200) return base::Status::Fail("get " + url + ": status " + std::to_string(res.status));
  return std::move(res.body);
}

OfficeSave SaveEditedDocument(const nv::platform::RootPath& path, std::string_view bytes, std::string* errorText) {
  auto fail = [errorText](OfficeSave how, std::string text) {
    if (errorText) *errorText = std::move(text);
    return how;
  };
  struct stat st {};
  std::optional<nv::platform::RootPath> folder = path.Parent();
  if (!folder || path.Stat(&st) != 0 || !S_ISREG(st.st_mode))
    return fail(OfficeSave::kNotAFile, path.text() + " is not a file");
  auto writer = UploadWriter::Open(*folder);
  if (!writer.ok()) return fail(OfficeSave::kOpenFailed, writer.status().text);
  base::Status wrote = (*writer)->Write(bytes);
  if (wrote.ok()) wrote = (*writer)->SetMode(st.st_mode & 07777);
  if (wrote.ok()) wrote = (*writer)->Commit(path, Existing::kReplace);
  if (!wrote.ok()) return fail(OfficeSave::kWriteFailed, wrote.text);
  return OfficeSave::kSaved;
}

}  // namespace oper
