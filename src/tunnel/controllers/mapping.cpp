/*
 * Turns the requests of the mapping page into calls on the oper layer and its status into a JSON
 * reply. The handlers that change something share one path: the session for the user's name, the
 * submitted values, the checks, the oper call, a line in the user-action log and the answer. That
 * log gets level 0 for the listing, 1 for a success and 2 for a refusal or failure. The selected
 * relay lives in header::TotalData, which is read here under header::gConfigLock, and the lock is
 * let go before the next oper call.
 */
#include "tunnel/controllers/mapping.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "console/controllers/admin_common.h"
#include "console/controllers/reply.h"
#include "console/controllers/session.h"
#include "core/header/config.h"
#include "core/userLog/log.h"
#include "tunnel/oper/mapping.h"

namespace controllers {

namespace {

constexpr size_t kShownNameBytes = 11;  // the relay's name on the page: its base name

// Strict decimal reading: the whole text must be the number, so "80" gives 80 while "80x", " 80"
// and "+80" give nullopt, as does a value beyond int64_t. An empty text counts as 0 and not as an
// error. No port range is checked here, so "-1" passes as -1.
std::optional<int64_t> ParseInt(const std::string& s) {
  if (s.empty()) return 0;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The submitted record; `ok` false when a number did not read.
struct MappingForm {
  header::MappingData m;
  bool ok = true;
};

MappingForm ReadMappingForm(http::Request& req) {
  const auto& f = req.PostForm();
  MappingForm out;
  out.m.Name = f.Get("name");
  out.m.Protocol = f.Get("protocol");
  out.m.TargetIP = f.Get("targetIP");
  auto tp = ParseInt(f.Get("targetPort"));
  auto mp = ParseInt(f.Get("mappingPort"));
  // A number that did read is stored even when the other did not, because MappingPost writes the
  // partly filled record to its log. The one that failed keeps the default of MappingData.
  out.ok = tp && mp;
  if (tp) out.m.TargetPort = *tp;
  if (mp) out.m.MappingPort = *mp;
  const std::string start = f.Get("startStatus");
  // Exact, case-sensitive spellings; "on" is what a browser sends for a ticked checkbox without a
  // value. Anything else means false.
  out.m.StartStatus = start == "true" || start == "on" || start == "1";
  out.m.Result = f.Get("result");
  return out;
}

// The record as the user-action log writes it: its values inside braces.
std::string Text(const header::MappingData& m) {
  // Values are joined by single spaces without field names, so their order is the only key to the
  // log line. An empty Result leaves a space before the closing brace.
  return "{" + m.Name + " " + m.Protocol + " " + m.TargetIP + " " + std::to_string(m.TargetPort) + " " +
         std::to_string(m.MappingPort) + " " + (m.StartStatus ? "true" : "false") + " " + m.Result + "}";
}

// Passes the oper code and text on unchanged, where 0 means success.
void Answer(http::Response& res, const base::Status& st) { SendJsonReply(res, static_cast<int>(st.code), st.text); }

}  // namespace

void MappingGet(http::Request& req, http::Response& res) {
  const bool api = IsApi(req);
  Session s = GetSession(req);
  oper::MappingList list = oper::GetMapping();
  // The order is by bytes, so capitals come before small letters.
  std::sort(list.data.begin(), list.data.end(),
            [](const header::MappingData& a, const header::MappingData& b) { return a.Name < b.Name; });
  const bool chosen = oper::gServerChosen.load();
  std::string ipAddr;
  if (chosen) {
    // Held just long enough to build the text: t refers into the shared configuration and must not
    // be used after this block.
    std::lock_guard lock(header::gConfigLock);
    const auto& t = header::TotalData.SelectServer;
    // A name shorter than the limit stays whole; "relay-east-001" is shown as "relay-east-"
    // followed by the IP in parentheses.
    ipAddr = t.Name.substr(0, kShownNameBytes) + "(" + t.IP + ")";
  }
  // An empty list goes out as null, not as [], so a reader of "data" has to accept both null and
  // an array.
  json rows = list.data.empty() ? json(nullptr) : json(list.data);
  json data{{"isLogin", true},
            {"isAdmin", true},
            {"loginUsername", s.username},
            {"isMobile", MobileAgent(req)},
            {"data", rows},
            {"ipAddr", ipAddr},
            {"flagChooseServer", chosen},
            {"mappingFlag", true},
            {"flagVersion", header::gFlagVersion.load()},
            {"errCode", 0},
            {"errMsg", "success"}};
  userLog::SendUserLog(0, s.username, "get mapping list");
  if (api) return JsonReply(res, data);
  RenderPage(req, res, "mapping.html", data);
}

void MappingPost(http::Request& req, http::Response& res) {
  Session s = GetSession(req);
  MappingForm f = ReadMappingForm(req);
  if (!f.ok) {
    userLog::SendUserLog(2, s.username, "add mapping(" + Text(f.m) + ") failed(parse data error)");
    return SendJsonReply(res, 1, "parse data error");
  }
  // Set after reading the form, so whatever startStatus was posted, the stored record and the log
  // text both say true.
  f.m.StartStatus = true;
  const auto& m = f.m;
  base::Status st = oper::AddMappingItem(m.Name, m.Protocol, m.TargetIP, m.TargetPort, m.MappingPort, true, m.Result);
  // Only a mapping that was added is started. The reply and the log line report the add; the
  // status of the start is not part of them.
  if (st.code == 0) {
    (void)oper::StartMappingService(m.Name, oper::kModeSingle);
    userLog::SendUserLog(1, s.username, "add mapping(" + Text(m) + ") success");
  } else {
    userLog::SendUserLog(2, s.username, "add mapping(" + Text(m) + ") failed(" + st.text + ")");
  }
  Answer(res, st);
}

void MappingUpdate(http::Request& req, http::Response& res) {
  Session s = GetSession(req);
  MappingForm f = ReadMappingForm(req);
  // Unlike the add, this log line leaves out the record that failed to read.
  if (!f.ok) {
    userLog::SendUserLog(2, s.username, "update mapping failed, parse data error");
    return SendJsonReply(res, 1, "parse data error");
  }
  f.m.StartStatus = true;
  const auto& m = f.m;
  base::Status st = oper::UpdateMapping(m.Name, m.Protocol, m.TargetIP, m.TargetPort, m.MappingPort, true, m.Result);
  if (st.code == 0) {
    userLog::SendUserLog(1, s.username, "update mapping(" + Text(m) + ") success");
  } else {
    userLog::SendUserLog(2, s.username, "update mapping(" + Text(m) + ") failed(" + st.text + ")");
  }
  Answer(res, st);
}

void MappingDelete(http::Request& req, http::Response& res) {
  Session s = GetSession(req);
  const std::string name = req.Query("name");
  // Refused before the oper layer is called, so DeleteMapping gets a non-empty name from here.
  if (name.empty()) {
    userLog::SendUserLog(2, s.username, "name is null");
    return SendJsonReply(res, 1, "name is null");
  }
  base::Status st = oper::DeleteMapping(name);
  if (st.code == 0) {
    userLog::SendUserLog(1, s.username, "delete mapping(" + name + ") success");
  } else {
    userLog::SendUserLog(2, s.username, "delete mapping(" + name + ") failed(" + st.text + ")");
  }
  Answer(res, st);
}

void MappingRestartPost(http::Request& req, http::Response& res) {
  Session s = GetSession(req);
  const std::string name = req.PostForm("name");
  const bool all = req.PostForm("flag") == "on";
  // Logs and answers a refusal in one step. The reply code is 1 whatever code the oper status had;
  // only its text is passed on.
  auto refuse = [&](const std::string& text) {
    userLog::SendUserLog(2, s.username, "restart mapping(" + name + ") failed(" + text + ")");
    SendJsonReply(res, 1, text);
  };
  // True when both or neither were given. With name "web" and no flag it compares false with true
  // and goes on; with "web" and "on" it compares false with false and refuses; with neither it
  // compares true with true and refuses.
  if (name.empty() == !all) return refuse("name and all choose one setting error");
  bool noServer;
  {
    // The scope ends the lock before the stop, the pause and the start below, so the configuration
    // is not held through them.
    std::lock_guard lock(header::gConfigLock);
    noServer = header::TotalData.SelectServer.IP.empty();
  }
  if (noServer) return refuse("not select server");
  if (all) {
    (void)oper::StopAllMapping();
    oper::OperPause();
    base::Status st = oper::StartAllMapping();
    userLog::SendUserLog(1, s.username, "restart all mapping success");
    return Answer(res, st);
  }
  // A restart stops with kModeUpdate, while a plain stop in MappingStopPost uses kModeSingle. If
  // the stop fails, the mapping is not started again.
  base::Status stop = oper::StopMappingService(name, oper::kModeUpdate);
  if (stop.code != 0) return refuse(stop.text);
  oper::OperPause();
  base::Status st = oper::StartMappingService(name, oper::kModeSingle);
  if (st.code != 0) return refuse(st.text);
  userLog::SendUserLog(1, s.username, "restart mapping(" + name + ") success");
  Answer(res, st);
}

void MappingStopPost(http::Request& req, http::Response& res) {
  Session s = GetSession(req);
  const std::string name = req.PostForm("name");
  const bool all = req.PostForm("flag") == "on";
  // The same either-or test as in MappingRestartPost. A stop does not ask for a selected server.
  if (name.empty() == !all) {
    userLog::SendUserLog(2, s.username, "stop mapping(" + name + ") failed(name and all choose one setting error)");
    return SendJsonReply(res, 1, "name and all choose one setting error");
  }
  if (all) {
    (void)oper::StopAllMapping();
    userLog::SendUserLog(1, s.username, "stop all mapping success");
    return SendJsonReply(res, 0, "success");
  }
  base::Status st = oper::StopMappingService(name, oper::kModeSingle);
  if (st.code == 0) {
    userLog::SendUserLog(1, s.username, "stop mapping(" + name + ") success");
  } else {
    userLog::SendUserLog(2, s.username, "stop mapping(" + name + ") failed(" + st.text + ")");
  }
  Answer(res, st);
}

}  // namespace controllers
