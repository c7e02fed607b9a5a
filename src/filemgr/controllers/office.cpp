/*
 * Hands a stored document to an office server and writes the edited version back. Both handlers
 * take the query path through Admit first; it sends the refusal itself, so an empty result only
 * means return. ImportFileGet then opens the resolved path and serves the descriptor. SaveFile
 * decodes the JSON callback into an OnlineOffice, and only a record with status 2 goes on to fetch
 * the new content from the record's URL and hand it to SaveEditedDocument.
 */
#include "filemgr/controllers/office.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "base/core/json.h"
#include "base/http/file_serve.h"
#include "console/controllers/session.h"
#include "core/nvlog/nvlog.h"
#include "filemgr/controllers/fileUpload.h"
#include "filemgr/oper/change.h"
#include "filemgr/oper/download.h"
#include "filemgr/oper/filePermission.h"
#include "filemgr/oper/office.h"
#include "platform/root.h"

namespace controllers {
namespace {

constexpr size_t kMaxCallbackBytes = 1 << 20;  // a save callback is a small JSON record

// The code travels in the body while HTTP stays at 200 unless the caller says otherwise: a refusal
// is HTTP 200 with {"error":401}, and an undecodable callback is HTTP 400 with {"error":1}.
void ReplyError(http::Response& res, int error, int status = 200) {
  base::json j = base::json::object();
  j["error"] = error;
  res.Send(status, base::JsonDump(j), "application/json; charset=utf-8");
}

// The peer address as the log lines show it: "::1" and IPv4-mapped
// addresses in their IPv4 form.
std::string ClientAddress(const http::Request& req) {
  asio::ip::address a = req.peer().address();
  if (a.is_v6() && a.to_v6().is_loopback()) return "127.0.0.1";
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

// Admits the caller for `path` and resolves it: the trusted network against
// the whole machine, a session user against the account's root and within
// its rights. Writes the 401 answer when refused.
std::optional<nv::platform::RootPath> Admit(http::Request& req, http::Response& res, const std::string& path,
                                            bool write) {
  const std::string client = ClientAddress(req);
  if (oper::IsOfficeTrusted(client)) {
    std::optional<nv::platform::RootPath> at = nv::platform::Root("/").Resolve(path);
    // A trusted peer whose path does not resolve is refused below; its session is not tried as a
    // second chance.
    if (at) return at;
  } else {
    Session s = GetSession(req);
    // The tests run left to right: the username is used only once isLogin holds, and the
    // permission lookup is made only for a write, so a read-only account can still import.
    if (s.isLogin && oper::GetFileSwitchStatus(s.username) && (!write || oper::CheckUserFilePermission(s.username, "none"))) {
      std::optional<nv::platform::RootPath> at = nv::platform::Root(s.root).Resolve(path);
      if (at) return at;
    }
  }
  // Reached by a missing session, a switched-off account, a missing right and an unresolvable path
  // alike, so the caller cannot tell them apart.
  nvlog::Error("file permission denied:{}", client);
  ReplyError(res, 401);
  return std::nullopt;
}

struct Action {
  int Type = 0;
  std::string Userid;
};

struct OnlineOffice {
  std::string Key;
  int Status = 0;
  std::string Url;
  std::vector<std::string> Users;
  std::vector<Action> Actions;
};

// Called by the JSON library through get<Action>(). An absent or null key keeps the member's
// default, while a value of the wrong type throws and ends in SaveFile's catch.
void from_json(const base::json& j, Action& v) {
  if (auto it = j.find("type"); it != j.end() && !it->is_null()) v.Type = it->get<int>();
  if (auto it = j.find("userid"); it != j.end() && !it->is_null()) v.Userid = it->get<std::string>();
}

void from_json(const base::json& j, OnlineOffice& v) {
  // Without this test a body such as [] or 5 would yield no keys, pass as a record with status 0
  // and be answered as nothing to do.
  if (!j.is_object()) throw std::runtime_error("json: cannot unmarshal into OnlineOffice");
  if (auto it = j.find("key"); it != j.end() && !it->is_null()) v.Key = it->get<std::string>();
  if (auto it = j.find("status"); it != j.end() && !it->is_null()) v.Status = it->get<int>();
  if (auto it = j.find("url"); it != j.end() && !it->is_null()) v.Url = it->get<std::string>();
  if (auto it = j.find("users"); it != j.end() && !it->is_null()) v.Users = it->get<std::vector<std::string>>();
  if (auto it = j.find("actions"); it != j.end() && !it->is_null()) v.Actions = it->get<std::vector<Action>>();
}

// One log line per callback, for example {Key:k1 Status:2 Url:u Users:[a b] Actions:[{1 a}]}. The
// doubled braces in the format strings print as single ones.
std::string DescribeRecord(const OnlineOffice& v) {
  std::string users;
  for (const std::string& u : v.Users) users += (users.empty() ? "" : " ") + u;
  std::string actions;
  for (const Action& a : v.Actions) {
    if (!actions.empty()) actions += ' ';
    actions += fmt::format("{{{} {}}}", a.Type, a.Userid);
  }
  return fmt::format("{{Key:{} Status:{} Url:{} Users:[{}] Actions:[{}]}}", v.Key, v.Status, v.Url, users, actions);
}

}  // namespace

void ImportFileGet(http::Request& req, http::Response& res) {
  const std::string path = req.Query("path");
  std::optional<nv::platform::RootPath> at = Admit(req, res, path, false);
  if (!at) return;
  nvlog::Debug("import file path:{}", path);
  nv::platform::Fd fd;
  struct stat st {};
  if (at->OpenRegular(&fd, &st) != 0) {
    nvlog::Error("import file({}) not exist, client:{}", path, ClientAddress(req));
    return ReplyError(res, 404);
  }
  base::Status served = oper::ServeOpenFile(req, res, fd.get(), at->Name());
  if (!served.ok()) {
    nvlog::Error("open file({}) err:{}", path, served.text);
    ReplyError(res, 404);
  }
}

void SaveFile(http::Request& req, http::Response& res) {
  const std::string path = req.Query("path");
  std::optional<nv::platform::RootPath> at = Admit(req, res, path, true);
  if (!at) return;
  base::Result<std::string_view> raw = req.Body(kMaxCallbackBytes);
  OnlineOffice record;
  try {
    // A body that could not be read is thrown too, so read, parse and type errors share one log
    // line and one 400 answer.
    if (!raw.ok()) throw std::runtime_error(raw.status().text);
    base::json j = base::JsonParse(*raw);
    if (j.is_discarded()) throw std::runtime_error("invalid character in JSON body");
    record = j.get<OnlineOffice>();
  } catch (const std::exception& e) {
    nvlog::Error("save file decode err:{}", e.what());
    return ReplyError(res, 1, 400);
  }
  nvlog::Debug("save file data:{}", DescribeRecord(record));
  if (record.Status != 2) return ReplyError(res, 0);
  base::Result<std::string> doc = oper::DownloadEditedDocument(record.Url);
  if (!doc.ok()) {
    nvlog::Error("save file download err:{}", doc.status().text);
    return ReplyError(res, 0);
  }
  std::string err;
  // There is no default branch: each case sends the answer and returns, so a new OfficeSave value
  // needs its own case or the request would end without a reply.
  switch (oper::SaveEditedDocument(*at, *doc, &err)) {
    case oper::OfficeSave::kSaved:
      return ReplyError(res, 0);
    case oper::OfficeSave::kNotAFile:
      nvlog::Error("save file({}) err:{}", path, err);
      return ReplyError(res, 0);
    case oper::OfficeSave::kOpenFailed:
      nvlog::Error("save file({}) open err:{}", path, err);
      return ReplyError(res, 0);
    case oper::OfficeSave::kWriteFailed:
      nvlog::Error("save file({}) write err:{}", path, err);
      return ReplyError(res, 1);
  }
}

}  // namespace controllers
