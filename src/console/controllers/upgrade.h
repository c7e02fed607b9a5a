// The version display and check, and the online upgrade: the release archive
// of the newest version is downloaded from the download server together with
// its detached signature, verified against the build's public key before
// anything is unpacked, unpacked over the installation's parent folder with
// the replaced files kept as ".nv" backups, and the marker upgrade.lock is
// left; the user then restarts. Only administrators may download, unpack or
// start an upgrade, and only one such job runs at a time.
//
// The operations below block (network, disk, child process): the ones that
// download run on the bulk executor (base::BulkPool()), never on the network
// threads, the handler pool or the blocking pool. check-version answers from
// a coroutine (oper::RefreshVersionShared).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core/status.h"
#include "base/http/fwd.h"

namespace controllers {

// ---- Upgrade status ---------------------------------------------------------
// The status text that the about page shows ("" at start, "正在下载...",
// "正在解压...", then a final text with "失败" or "请重启软件"). Read and
// replaced whole under a lock of its own.
std::string GetUpgradeMsg();
void SetUpgradeMsg(std::string msg);
// The about page's step: an empty or idle status becomes the idle text
// "在线更新" and the link may be offered (true); any other status stays.
// Returns the status text and whether the link is offered.
std::pair<std::string, bool> AboutUpgradeState();

// ---- Operations ------------------------------------------------------------
// An HTTP GET of `url` (redirects followed, at most 10 seconds to connect,
// aborted after 60 seconds without data) into `path`, created or truncated
// with permission 0666 (through a temporary file renamed into place once the
// transfer completed). The answer's status is stored in *status when given;
// it does not make the download fail. A failed or broken-off request touches
// no file.
base::Status downloadFile(const std::string& url, const std::string& path, long* status = nullptr);

// Verifies the detached signature in `sigPath` of the file `archivePath` with
// the PEM public key `publicKeyPem` (Ed25519, or RSA with SHA-256). Fails with
// "signature missing" (no or empty signature file), "bad public key" or
// "signature verification failed".
base::Status VerifyArchiveSignature(const std::string& archivePath, const std::string& sigPath,
                                    std::string_view publicKeyPem);
// The public key that release archives are signed with (a build setting).
std::string_view UpgradePublicKey();

// Unpacks a zip archive over `target`: entries whose path leaves the target
// (".." steps that climb out, absolute names) stop the unpacking with an
// error, as do link entries; paths containing "cert.pem" or "key.pem" are
// skipped; an existing file is first moved aside to its path + ".nv" (not for
// "favicon.png"); files keep the entry's permission bits.
base::Status Unzip(const std::string& archive, const std::string& target);

// Reads every entry name of a tar or zip archive (any compression) and fails
// when one would land outside `target` (absolute, or ".." climbing out) or is
// a link; on success answers the regular-file entries' target paths.
base::Result<std::vector<std::string>> CheckArchiveEntries(const std::string& archive, const std::string& target);

// Runs the system tar with the arguments "--no-same-owner", "-xf", archive,
// "-C", target (and `excludes` as "--exclude=<pattern>" with wildcards in
// front of them), without a shell; a failure logs "<error>, <tar's error
// output>" and answers the error ("exit status N").
base::Status DeCompress(const std::string& archive, const std::string& target,
                        const std::vector<std::string>& excludes = {});

// The body of the upgrade job: download, size floor, signature, unpacking,
// marker. Reports through the status text and the program log only.
void UpgradeFile(const std::string& url, const std::string& archivePath);

// Where the upgrade writes (relative to the working directory).
inline constexpr const char* kUpgradeTarget = "../";
inline constexpr const char* kLinuxArchivePath = "./norvane-linux-tmp.tar.gz";
inline constexpr const char* kWindowsArchivePath = "./norvane-windows-tmp.zip";
// Smallest download taken for a release archive (1 MiB).
inline constexpr long long kMinArchiveBytes = 1048576;

// ---- Handlers ----------------------------------------------------------------
void CheckVersion(nv::base::http::Request& req, nv::base::http::Response& res);
void GetVersion(nv::base::http::Request& req, nv::base::http::Response& res);
void UpgradeNorvaneFile(nv::base::http::Request& req, nv::base::http::Response& res);
void GetNorvaneFile(nv::base::http::Request& req, nv::base::http::Response& res);
void UnZipNorvaneFile(nv::base::http::Request& req, nv::base::http::Response& res);

}  // namespace controllers
