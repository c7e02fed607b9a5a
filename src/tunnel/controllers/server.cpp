// The local tunnel-server block of the relay-server page: its settings, its
// start and its stop, each reported to the directory (through the report
// the directory client sets: oper::ReportLocalServer).
#include <utility>

#include "core/header/config.h"
#include "core/nvlog/nvlog.h"
#include "core/utils/utils.h"
#include "console/controllers/reply.h"
#include "tunnel/controllers/mapping.h"
#include "tunnel/oper/mapping.h"

namespace controllers {

namespace {

// Gives 0 for whatever is not wholly a number: std::stoll throws on text without digits or out of
// range, and "12a" uses 2 of 3 characters. The caller's range starts at 1, so this 0 is refused
// there just like a typed "0".
int64_t ReadNumber(const std::string& s) {
  try {
    size_t used = 0;
    int64_t v = std::stoll(s, &used, 10);
    return used == s.size() ? v : 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace

void UpdateLocalServer(http::Request& req, http::Response& res) {
  const auto& f = req.PostForm();
  // Stays empty when the form has no port, and then the stored port is kept. All checks come
  // before the lock, so a refused form changes nothing.
  std::optional<int64_t> port;
  if (f.Has("port")) {
    utils::PortCheck pc = utils::CheckPortInvaildString(f.Get("port"));
    if (pc.code != 0) return SendJsonReply(res, 1, pc.msg);
    port = pc.port;
  }
  int64_t maxConnect = 0;
  if (f.Has("maxConnectNum")) {
    maxConnect = ReadNumber(f.Get("maxConnectNum"));
    if (maxConnect < 1 || maxConnect > 999) return SendJsonReply(res, 1, "maxConnectNum is error(1-999)");
  }
  bool restart = false;
  header::LocalServer old;
  {
    std::lock_guard lock(header::gConfigLock);
    auto& l = header::TotalData.LocalServer;
    // The whole block is copied before the first assignment, for the undo of a failed save.
    old = l;
    // Must be computed before l.Port is overwritten below. With 7000 stored, a posted 7000 gives
    // false and 7001 gives true.
    const bool changed = port && *port != l.Port;
    l.IP = f.Get("ip");
    l.Token = f.Get("token");
    l.Global = f.Get("global");
    l.Remark = f.Get("remark");
    l.SecondToken = f.Get("secondToken");
    l.MaxConnectNum = maxConnect;
    if (port) l.Port = *port;
    // The restart itself waits until the lock is released and the save has succeeded.
    restart = l.Switch && changed;
    nvlog::Debug("update local server ip:{}, port:{}, global:{}, maxConnectNum:{}, remark:{}", l.IP, l.Port, l.Global,
                 l.MaxConnectNum, l.Remark);
  }
  // Stored before the server moves and the directory hears of it.
  if (base::Status st = header::SaveConfigOrUndo([&] { header::TotalData.LocalServer = old; }); !st) {
    return SendJsonReply(res, 1, st.text);
  }
  base::Status answer{0, "success"};
  // The result is held back rather than returned, so the directory gets its report even after a
  // failed restart. If the report fails too, its text is the one answered.
  if (restart) answer = oper::NVSRestart();
  if (base::Status st = oper::ReportLocalServer(); !st) return SendJsonReply(res, 1, st.text);
  SendJsonReply(res, static_cast<int>(answer.code), answer.text);
}

void NVSStart(http::Request& req, http::Response& res) {
  // The server starts first; when that fails, the stored switch stays as it was.
  base::Status st = oper::NVSStart();
  if (st.code != 0) return SendJsonReply(res, static_cast<int>(st.code), st.text);
  const std::string global = req.PostForm("global");
  header::LocalServer old;
  bool changed;
  {
    std::lock_guard lock(header::gConfigLock);
    auto& l = header::TotalData.LocalServer;
    old = l;
    l.Switch = true;
    // An empty or absent value keeps the stored one.
    if (!global.empty() && global != l.Global) l.Global = global;
    // Starting with nothing new to store skips the save.
    changed = l.Switch != old.Switch || l.Global != old.Global;
  }
  if (changed) {
    // A running server whose switch is stored keeps running; what this
    // request changed goes back.
    st = header::SaveConfigOrUndo([&] {
      // Just the two fields set here are put back, not the whole block, so other settings stored
      // in the meantime are not overwritten by the old copy.
      header::TotalData.LocalServer.Switch = old.Switch;
      header::TotalData.LocalServer.Global = old.Global;
    });
    if (!st) return SendJsonReply(res, 1, st.text);
  }
  (void)oper::ReportLocalServer();
  SendJsonReply(res, 0, "success");
}

void NVSStop(http::Request& req, http::Response& res) {
  (void)req;
  base::Status st = oper::NVSStop();  // stores the switch when it stops the server
  if (st.code == 0) {
    bool wasOn;
    {
      std::lock_guard lock(header::gConfigLock);
      // Reads and clears the switch in one step under the lock. It is already false when NVSStop
      // stored it, and then no second save is made.
      wasOn = std::exchange(header::TotalData.LocalServer.Switch, false);
    }
    if (wasOn) st = header::SaveConfigOrUndo([] { header::TotalData.LocalServer.Switch = true; });
    if (st.code == 0) (void)oper::ReportLocalServer();
  }
  // Carries the failure of the stop or, after a good stop, that of the save.
  SendJsonReply(res, static_cast<int>(st.code), st.text);
}

}  // namespace controllers
