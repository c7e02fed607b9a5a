/*
 * Posts a token and a path to a peer node and turns its JSON reply into a value or an error text.
 * PostRoute sends the form calls; UploadFile builds its own multipart request. Replies are tested
 * in a fixed order: transport, JSON text, errCode. Stat and ReadDir pass these tests in ReadReply
 * and then read the "data" member, while RemoveAll and MkdirAll pass them in Change and need no
 * data. Nothing is kept between calls, so the token travels with each request.
 */
#include "sync/gohttp/httpOper.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "base/core/json.h"
#include "base/core/text.h"
#include "base/outbound/http_client.h"
#include "core/nvlog/nvlog.h"

namespace gohttp {
namespace {

using namespace std::chrono_literals;
using nv::base::json;

// Holds for listings too, which also go through PostRoute: up to 64 MiB must then arrive within
// the 60 seconds.
constexpr auto kFormTimeout = 60s;
constexpr auto kUploadTimeout = 24h;     // one file; a stalled one ends by the speed rule
constexpr auto kMinSpeedTime = 120s;     // under 1 byte/s this long ends an upload
// What an answer of the peer may be, by what it answers: a folder listing
// (an entry a file, about five values each: 200,000 entries) or one small
// record (a file's stat, a change, a token test). Parsing a listing costs at
// most about 64 MiB beside its text, a record next to nothing.
constexpr nv::base::JsonLimits kListingLimits{nv::base::kJsonMaxDepth, size_t{64} << 20, size_t{1} << 20};
constexpr nv::base::JsonLimits kRecordLimits{nv::base::kJsonMaxDepth, size_t{64} << 10, 4096};

// The byte limit caps the reply's body, and the caller gives the parser its limits separately; a
// route with larger replies has to raise both, as ReadDir does with kListingLimits. With
// `withPath` false the form has no path field at all, not an empty one.
base::HttpResponse PostRoute(const Client& c, std::string_view route, const std::string& path, bool withPath,
                             const nv::base::JsonLimits& limits = kRecordLimits) {
  base::HttpFields fields;
  if (withPath) fields.emplace_back("path", path);
  fields.emplace_back("token", c.Token);
  base::HttpRequest r = base::PostForm(c.Addr + "/" + std::string(route), fields);
  r.timeout = kFormTimeout;
  r.max_body = static_cast<int64_t>(limits.bytes);
  r.bulk = true;  // sync steps count against the transfers' budget, never the control calls'
  return base::Fetch(r);
}

// errCode as an integer; false when it is missing or not a number.
bool ErrCode(const json& j, int64_t& code) {
  // The order counts: reading a missing key of a const json object is undefined, so the type and
  // the key are tested first. `code` keeps its old value on false.
  if (!j.is_object() || !j.contains("errCode") || !j["errCode"].is_number()) return false;
  code = j["errCode"].is_number_integer() ? j["errCode"].get<int64_t>() : static_cast<int64_t>(j["errCode"].get<double>());
  return true;
}

std::string ErrMsg(const json& j) {
  if (!j.contains("errMsg")) return "";
  return j["errMsg"].is_string() ? j["errMsg"].get<std::string>() : j["errMsg"].dump();
}

// A missing or wrongly typed member keeps its default (a size of 1.5 leaves Size 0); only a value
// that is no object fails. A reply without "data" arrives as null, so Stat fails on it, while
// ReadDir returns an empty list before it gets here.
base::Result<FileStatStruct> ReadStat(const json& j) {
  if (!j.is_object()) return base::Status::Fail("not an object");
  FileStatStruct s;
  if (j.contains("name") && j["name"].is_string()) s.Name = j["name"].get<std::string>();
  if (j.contains("size") && j["size"].is_number_integer()) s.Size = j["size"].get<int64_t>();
  if (j.contains("modTime") && j["modTime"].is_number_integer()) s.ModTime = j["modTime"].get<int64_t>();
  if (j.contains("isDir") && j["isDir"].is_boolean()) s.IsDir = j["isDir"].get<bool>();
  return s;
}

// The transport steps shared by Stat and ReadDir: the parsed reply or the error.
base::Result<json> ReadReply(const base::HttpResponse& res, std::string_view what,
                             const nv::base::JsonLimits& limits) {
  // Both failures have ok() false, and the status tells them apart: 0 means no HTTP answer came,
  // another value that reading the answer failed.
  if (!res.ok() && res.status == 0) {
    nvlog::Error("{} error({})", what, res.error.text);
    return base::Status::Fail(std::string(what) + " error(" + res.error.text + ")");
  }
  if (!res.ok()) {
    nvlog::Error("read {} error({})", what, res.error.text);
    return base::Status::Fail("read " + std::string(what) + " error(" + res.error.text + ")");
  }
  base::Result<json> j = nv::base::JsonParseBounded(res.body, limits);
  int64_t code = 0;
  if (!j.ok() || !ErrCode(*j, code)) {
    const std::string why = j.ok() ? "no errCode" : j.status().text;
    nvlog::Error("{} json parse error({})", what, why);
    return base::Status::Fail("json parse error:" + why);
  }
  if (code != 0) return base::Status::Fail("path unexist (" + ErrMsg(*j) + ") \n");
  return j;
}

// The reply's "data" member, read in place (a listing is never copied);
// null when absent.
const json& Data(const json& reply) {
  // Static, because the function returns a reference that must outlive the call. The other result
  // points into `reply`, so callers keep the reply alive while they read it.
  static const json kNull;
  auto it = reply.find("data");
  return it == reply.end() ? kNull : *it;
}

// `route` selects the peer's operation and `word` only shapes the texts, so a refused "remove-all"
// reads "remove failed (...)". Success is errCode 0; a "data" member is ignored.
base::Status Change(const Client& c, std::string_view route, std::string_view word, std::string_view path) {
  base::HttpResponse res = PostRoute(c, route, std::string(path), true);
  if (!res.ok() && res.status == 0) {
    nvlog::Error("{} error({})", word, res.error.text);
    return base::Status::Fail(std::string(word) + " error(" + res.error.text + ")");
  }
  if (!res.ok()) {
    nvlog::Error("read {} error({})", word, res.error.text);
    return base::Status::Fail("read " + std::string(word) + " error(" + res.error.text + ")");
  }
  json j = nv::base::JsonParse(res.body, kRecordLimits);
  int64_t code = 0;
  if (j.is_discarded() || !j.is_object()) return base::Status::Fail("json parse error:invalid json");
  if (!ErrCode(j, code)) return base::Status::Fail("json parse error:no errCode");
  if (code != 0) return base::Status::Fail(std::string(word) + " failed (" + ErrMsg(j) + ")");
  return {};
}

}  // namespace

std::pair<std::shared_ptr<Client>, std::string> NewClient(std::string addr, std::string path, std::string token) {
  // PostRoute needs a Client, so it is built before the token is tested; on a failed test null is
  // returned and this one is dropped.
  auto c = std::make_shared<Client>(std::move(addr), std::move(path), std::move(token));
  base::HttpResponse res = PostRoute(*c, "check-file-token", "", false);
  if (!res.ok() && res.status == 0) {
    nvlog::Error("check token at {} failed({})", c->Addr, res.error.text);
    return {nullptr, "post failed"};
  }
  if (!res.ok()) {
    nvlog::Error("read token answer of {} failed({})", c->Addr, res.error.text);
    return {nullptr, "read failed"};
  }
  json j = nv::base::JsonParse(res.body, kRecordLimits);
  int64_t code = 0;
  if (j.is_discarded() || !j.is_object()) {
    nvlog::Error("parse token answer of {} failed", c->Addr);
    return {nullptr, "parse failed"};
  }
  // ErrCode may fail without setting `code`, hence the two tests. A reply with errCode 1 and
  // errMsg "bad" gives "failed (bad)", one without errMsg "failed ()".
  if (!ErrCode(j, code) || code != 0) return {nullptr, "failed (" + ErrMsg(j) + ")"};
  return {c, "success"};
}

base::Result<FileStatStruct> Client::Stat(std::string_view remotePath) const {
  auto j = ReadReply(PostRoute(*this, "file-stat", std::string(remotePath), true), "Stat", kRecordLimits);
  if (!j.ok()) return j.status();
  auto s = ReadStat(Data(*j));
  if (!s.ok()) return base::Status::Fail("json parse error:" + s.status().text);
  return s;
}

base::Result<std::vector<FileStatStruct>> Client::ReadDir(std::string_view remotePath) const {
  auto j = ReadReply(PostRoute(*this, "read-dir", std::string(remotePath), true, kListingLimits), "ReadDir",
                    kListingLimits);
  if (!j.ok()) return j.status();
  std::vector<FileStatStruct> out;
  const json& data = Data(*j);
  if (data.is_null()) return out;
  if (!data.is_array()) return base::Status::Fail("json parse error:data is not a list");
  for (const auto& e : data) {
    auto s = ReadStat(e);
    // One unreadable entry fails the whole listing, so the caller gets the full list or an error,
    // never a part in which other files would look absent.
    if (!s.ok()) return base::Status::Fail("json parse error:" + s.status().text);
    out.push_back(std::move(*s));
  }
  return out;
}

base::Status Client::RemoveAll(std::string_view remotePath) const { return Change(*this, "remove-all", "remove", remotePath); }

base::Status Client::MkdirAll(std::string_view remotePath) const { return Change(*this, "mkdir-all", "mkdir", remotePath); }

base::Status Client::UploadFile(std::string_view remotePath, const std::string& localPath) const {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file passes the tests below and is sent
  // with its target's modification time.
  if (::stat(localPath.c_str(), &st) != 0) {
    std::string text = nv::base::PathErrorText("stat", localPath, errno);
    nvlog::Error("upload {}: {}", localPath, text);
    return base::Status::Fail(text);
  }
  if (S_ISDIR(st.st_mode)) return base::Status::Fail("is dir");
  // Keeps out fifos and devices, whose reading could block or never end.
  if (!S_ISREG(st.st_mode)) return base::Status::Fail("not a regular file");
  base::HttpRequest r;
  r.method = "POST";
  r.url = Addr + "/upload-http-file";
  // The fields go before the file, so that the peer knows the target (and
  // the token) when the bytes arrive and writes them only once.
  r.mime = {{"path", std::string(remotePath), "", ""},
            {"token", Token, "", ""},
            {"modTime", std::to_string(static_cast<int64_t>(st.st_mtime)), "", ""},
            {"upload", "", localPath, std::filesystem::path(localPath).filename().string()}};
  r.timeout = kUploadTimeout;
  r.low_speed_bytes = 1;
  r.low_speed_time = kMinSpeedTime;
  r.max_body = static_cast<int64_t>(kRecordLimits.bytes);
  r.bulk = true;
  base::HttpResponse res = base::Fetch(r);
  if (!res.ok()) {
    nvlog::Error("upload {} to {} failed({})", localPath, Addr, res.error.text);
    return res.error;
  }
  json j = nv::base::JsonParse(res.body, kRecordLimits);
  int64_t code = 0;
  // An HTTP status other than 200 fails even when the body says errCode 0. A 200 whose body has no
  // errCode fails as "upload answer 200".
  if (res.status != 200 || j.is_discarded() || !ErrCode(j, code)) {
    return base::Status::Fail("upload answer " + std::to_string(res.status));
  }
  if (code != 0) return base::Status::Fail("upload failed (" + ErrMsg(j) + ")");
  return {};
}

}  // namespace gohttp
