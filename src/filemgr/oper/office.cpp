/*
 * Tests whether an office URL answers, matches a peer address against an IPv4 block, and brings an
 * edited document back to disk. The URL test parses the text first, then runs a fetch on an io
 * context while the caller waits a bounded time; a shared counter limits how many such fetches run
 * at once. Download and save are separate steps: the first returns the whole body in memory, the
 * second writes those bytes through an UploadWriter over an existing regular file.
 */
#include "filemgr/oper/office.h"

#include <arpa/inet.h>
#include <atomic>
#include <charconv>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/io/runtime.h"
#include "base/outbound/curl_lib.h"
#include "base/outbound/http_client.h"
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

// Address tests still running, given up by their callers included: a
// client that never answers keeps one for at most its own time-out.
std::atomic<int> gOfficeChecks{0};
constexpr int kMaxOfficeChecks = 4;
// How long past its limit a caller still waits for the client's own answer
// (its text names the failure better than a bare time-out).
constexpr std::chrono::milliseconds kCheckMargin{250};

asio::awaitable<base::HttpResponse> OfficeCheckFetch(base::HttpRequest req, base::Requester who) {
  // Gives the slot back when the coroutine ends, by result or by exception, even if the caller
  // stopped waiting long before.
  struct Done {
    ~Done() { gOfficeChecks.fetch_sub(1); }
  } done;
  co_return co_await base::FetchAsync(std::move(req), std::move(who));
}

base::Status ParseRequestUrl(const std::string& url) {
  auto fail = [&url](std::string_view why) { return base::Status::Fail(fmt::format("parse \"{}\": {}", url, why)); };
  if (url.empty()) return fail("empty URL");
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return fail("invalid character in URL");
  if (url.front() == '/') return base::Status::Ok();  // a request line's absolute path
  std::string unloaded;
  const base::CurlLib* lib = base::Curl(&unloaded);
  if (lib == nullptr) return fail(unloaded);
  // The deleter is the library's own cleanup function, reached through the loaded table, so the
  // handle is freed on each return below.
  std::unique_ptr<CURLU, decltype(lib->url_cleanup)> u(lib->url(), lib->url_cleanup);
  if (!u) return fail("out of memory");
  CURLUcode rc = lib->url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return fail(lib->url_strerror(rc));
  return base::Status::Ok();
}

}  // namespace

base::Status CheckOfficeUrl(const std::string& url, std::chrono::milliseconds limit) {
  if (base::Status st = ParseRequestUrl(url); !st) return st;
  // fetch_add returns the count before this call: with 4 tests running the fifth reads 4, takes
  // its increment back and fails at once instead of queueing.
  if (gOfficeChecks.fetch_add(1) >= kMaxOfficeChecks) {
    gOfficeChecks.fetch_sub(1);
    return base::Status::Fail("Get " + url + ": too many address tests at once, try again later");
  }
  base::HttpRequest req = base::Get(url);
  req.follow_redirects = true;
  req.timeout = limit;
  req.connect_timeout = limit;
  req.max_body = 0;  // the first byte of a body ends the transfer: the header is the answer
  // The test counts against the caller's account; its own wait may outlast
  // the caller, so it takes no look at the caller's connection.
  base::Requester who;
  if (const base::RequesterScope* scope = base::RequesterScope::Current()) who.account = scope->who().account;
  std::future<base::HttpResponse> answer;
  try {
    // Once spawned, the coroutine owns the slot and no path below may release it. The wait that
    // follows blocks this thread, so a call from the io thread chosen here would hold up its own
    // answer.
    answer = asio::co_spawn(base::NextIoContext(), OfficeCheckFetch(std::move(req), std::move(who)), asio::use_future);
  } catch (...) {
    // The coroutine never started, so its Done cannot release the slot.
    gOfficeChecks.fetch_sub(1);
    throw;
  }
  // With a limit of 5000 ms the wait lasts up to 5250 ms. Leaving early drops only the future; the
  // fetch runs on and keeps its slot until it ends.
  if (answer.wait_for(limit + kCheckMargin) != std::future_status::ready)
    return base::Status::Fail(fmt::format("Get {}: no answer within {} ms", url, limit.count()));
  base::HttpResponse res;
  try {
    res = answer.get();
  } catch (...) {
    return base::Status::Fail("Get " + url + ": " + base::CurrentExceptionText());
  }
  // With max_body at 0, a server that sends any body ends in too_large, which here counts as an
  // answer; a status of 0 means no header came.
  if (res.status != 0 && (res.ok() || res.too_large)) return base::Status::Ok();
  return base::Status::Fail("Get " + url + ": " + (res.ok() ? std::string("no answer") : res.error.text));
}

std::string_view OfficeTrustedNetwork() { return NV_OFFICE_TRUSTED_NET; }

bool InNetworkBlock(std::string_view peer, std::string_view block) {
  size_t slash = block.find('/');
  if (slash == std::string_view::npos) return false;
  std::optional<uint32_t> net = ParseV4(block.substr(0, slash));
  int bits = -1;
  std::string_view len = block.substr(slash + 1);
  auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
  // The whole length text must be a number from 0 to 32: "24x" stops before the end, and an empty
  // text gives an error from from_chars.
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
  // Only a plain 200 will do: a 206, for example, may carry just part of the document, which must
  // not replace the whole file.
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
  // The writer is opened in the document's own folder, and the document is replaced only at
  // Commit.
  auto writer = UploadWriter::Open(*folder);
  if (!writer.ok()) return fail(OfficeSave::kOpenFailed, writer.status().text);
  base::Status wrote = (*writer)->Write(bytes);
  // Each step runs only if the one before succeeded. The old file's permission bits are set before
  // the commit; the mask drops the file type, so 0100640 becomes 0640.
  if (wrote.ok()) wrote = (*writer)->SetMode(st.st_mode & 07777);
  if (wrote.ok()) wrote = (*writer)->Commit(path, Existing::kReplace);
  if (!wrote.ok()) return fail(OfficeSave::kWriteFailed, wrote.text);
  return OfficeSave::kSaved;
}

}  // namespace oper
