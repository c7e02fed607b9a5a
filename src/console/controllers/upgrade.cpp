/*
 * Answers the version requests and starts the upgrade work, either as one background job or as
 * separate download and unpack requests. The three handlers that touch the archive claim
 * gUpgradeBusy through BusyGuard and refuse at once when it is taken. UpgradeNorvaneFile hands its
 * claim to the job it posts and answers before the job is done, so progress is then visible
 * through the upgrade status text. The other two work inside the request and answer with the
 * outcome.
 */
#include "console/controllers/upgrade.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "base/outbound/http_client.h"
#include "console/controllers/admin_common.h"
#include "console/oper/version.h"
#include "console/upgrade_settings.h"
#include "core/header/config.h"
#include "core/nvlog/nvlog.h"
#include "core/utils/utils.h"

namespace controllers {

namespace {

// One download, unpacking or upgrade at a time: they write the same files.
std::atomic<bool> gUpgradeBusy{false};

// The exchange sets the flag and tells in one step whether it was free, so two simultaneous
// requests cannot both own it. A guard that does not own the claim must leave the flag alone, or a
// refused request would free the running job's claim.
class BusyGuard {
 public:
  BusyGuard() : owned_(!gUpgradeBusy.exchange(true)) {}
  ~BusyGuard() {
    if (owned_) gUpgradeBusy = false;
  }
  bool owned() const { return owned_; }
  // Hands the claim over to a job that releases it itself.
  void Release() { owned_ = false; }

 private:
  bool owned_;
};

constexpr const char* kDefaultDownloadPort = "8080";
constexpr const char* kLinuxArchiveUrlPath = "/download/norvane-linux-v1.6.3.tar.gz";
constexpr const char* kBusyText = "upgrade is running";

// "host" or "host:port" of a download-server setting.
std::pair<std::string, std::string> HostPort(std::string_view hp) {
  // "host:9000" gives port 9000 and "host" gives 8080. What follows the last colon counts as a
  // port only when it is all digits.
  size_t colon = hp.rfind(':');
  if (colon != std::string_view::npos && colon + 1 < hp.size() &&
      hp.substr(colon + 1).find_first_not_of("0123456789") == std::string_view::npos) {
    return {std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1))};
  }
  return {std::string(hp), kDefaultDownloadPort};
}

void TextReply(http::Response& res, const base::Status& st) {
  // errCode goes out as the text "0" or "1", whatever code the status carries.
  JsonReply(res, base::json{{"errCode", st ? "0" : "1"}, {"errMsg", st ? std::string("success") : st.text}});
}

}  // namespace

namespace {
nv::base::awaitable<void> AnswerCheckVersion(http::Response& res) {
  base::Status st = co_await oper::RefreshVersionShared();
  // An empty status counts as idle in AboutUpgradeState, so the link is offered again after a
  // successful check. A failed check leaves the status as it was.
  if (st) SetUpgradeMsg("");
  TextReply(res, st);
}
}  // namespace

void CheckVersion(http::Request& req, http::Response& res) {
  // res is passed as a parameter, so the coroutine keeps the reference itself and does not depend
  // on the lambda's capture.
  req.Defer([&res] { return AnswerCheckVersion(res); });
}

void GetVersion(http::Request& req, http::Response& res) {
  (void)req;
  std::string newVersion;
  {
    std::lock_guard lock(header::gConfigLock);
    newVersion = header::gNewVersion;
  }
  JsonReply(res, base::json{{"currentVersion", header::gVersion},
                        {"newVersion", newVersion},
                        {"errCode", "0"},
                        {"errMsg", "success"}});
}

void UpgradeNorvaneFile(http::Request&, http::Response& res) {
  BusyGuard busy;
  if (!busy.owned()) return ReplyStatus(res, base::Status::Fail(kBusyText));
  auto [host, port] = HostPort(header::gUpgradeHost);
  std::string addr;
  base::Result<std::string> ip = utils::GetDnsIP(host);
  if (ip) {
    addr = *ip + ":" + port;
  } else {
    // The built-in address stands in only when the name lookup fails; a later download error does
    // not lead back to it.
    nvlog::Error("GetDnsIP({}) error({})", host, ip.status().text);
    auto [bhost, bport] = HostPort(kUpgradeBuiltinAddr);
    addr = bhost + ":" + bport;
  }
  const std::string exe = utils::GetExePath();
  // Unpacking goes to the parent folder, so the upgrade depends on the name of the installation
  // folder.
  if (!exe.ends_with("norvane")) {
    nvlog::Error("The directory is modified. The default is norvane");
    return ReplyStatus(res, base::Status::Fail("The directory is modified. The default is norvane"));
  }
  std::string newVersion;
  {
    std::lock_guard lock(header::gConfigLock);
    newVersion = header::gNewVersion;
  }
  // The Linux build takes the tar.gz release; the zip release is the Windows one.
  std::string url = "http://" + addr + "/download/norvane-linux-" + newVersion + ".tar.gz";
  // The status is the upgrade's before the answer goes out: the about page
  // reloads on the answer and follows the upgrade only while it shows one.
  SetUpgradeMsg("正在下载...");
  // Without this the guard would clear the flag when the handler returns, while the job is still
  // running.
  busy.Release();
  auto job = [url] {
    // Clears the flag when the job ends, also if UpgradeFile leaves by an exception.
    struct Done {
      ~Done() { gUpgradeBusy = false; }
    } done;
    UpgradeFile(url, kLinuxArchivePath);
  };
  asio::post(nv::base::BulkPool(), std::move(job));
  ReplyStatus(res, base::Status::Ok());
}

void GetNorvaneFile(http::Request&, http::Response& res) {
  BusyGuard busy;
  if (!busy.owned()) return TextReply(res, base::Status::Fail(kBusyText));
  auto [bhost, bport] = HostPort(kUpgradeBuiltinAddr);
  const std::string url = "http://" + bhost + ":" + bport + kLinuxArchiveUrlPath;
  base::Status st = downloadFile(url, kLinuxArchivePath);
  if (st) {
    long sigStatus = 0;
    const std::string sigPath = std::string(kLinuxArchivePath) + ".sig";
    // downloadFile succeeds on an HTTP error status too, so the body of a 404 answer must not stay
    // behind as a signature. A missing signature does not change this answer; UnZipNorvaneFile
    // refuses the archive later.
    if (!downloadFile(url + ".sig", sigPath, &sigStatus) || sigStatus != 200) std::remove(sigPath.c_str());
  }
  TextReply(res, st);
}

void UnZipNorvaneFile(http::Request&, http::Response& res) {
  BusyGuard busy;
  if (!busy.owned()) return TextReply(res, base::Status::Fail(kBusyText));
  const std::string archive = kLinuxArchivePath;
  const std::string sigPath = archive + ".sig";
  // Nothing is unpacked before the signature holds. A refused archive is deleted with its
  // signature, so a new download is needed before the next try.
  base::Status st = VerifyArchiveSignature(archive, sigPath, UpgradePublicKey());
  if (!st) {
    std::remove(archive.c_str());
    std::remove(sigPath.c_str());
    return TextReply(res, st);
  }
  // The whole archive is walked before tar writes anything, so one entry outside the target or one
  // link stops the unpacking at the start.
  st = CheckArchiveEntries(archive, kUpgradeTarget).status();
  if (st) st = DeCompress(archive, kUpgradeTarget);
  TextReply(res, st);
}

}  // namespace controllers
