// The local tunnel-server block of the relay-server page: its settings, its
// start and its stop, each reported to the directory.
#include "core/header/config.h"
#include "core/nvlog/nvlog.h"
#include "core/utils/utils.h"
#include "console/controllers/reply.h"
#include "relay/dataServer/dataServer.h"
#include "tunnel/controllers/mapping.h"
#include "tunnel/oper/mapping.h"

namespace controllers {

namespace {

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
  {
    std::lock_guard lock(header::gConfigLock);
    auto& l = header::TotalData.LocalServer;
    const bool changed = port && *port != l.Port;
    l.IP = f.Get("ip");
    l.Token = f.Get("token");
    l.Global = f.Get("global");
    l.Remark = f.Get("remark");
    l.SecondToken = f.Get("secondToken");
    l.MaxConnectNum = maxConnect;
    if (port) l.Port = *port;
    restart = l.Switch && changed;
    nvlog::Debug("update local server ip:{}, port:{}, global:{}, maxConnectNum:{}, remark:{}", l.IP, l.Port, l.Global,
                 l.MaxConnectNum, l.Remark);
  }
  base::Status answer{0, "success"};
  if (restart) answer = oper::NVSRestart();
  if (base::Status st = dataServer::UpdateLocalServer(); !st) return SendJsonReply(res, 1, st.text);
  header::SaveConfig();
  SendJsonReply(res, static_cast<int>(answer.code), answer.text);
}

void NVSStart(http::Request& req, http::Response& res) {
  base::Status st = oper::NVSStart();
  if (st.code != 0) return SendJsonReply(res, static_cast<int>(st.code), st.text);
  const std::string global = req.PostForm("global");
  {
    std::lock_guard lock(header::gConfigLock);
    auto& l = header::TotalData.LocalServer;
    l.Switch = true;
    if (!global.empty() && global != l.Global) l.Global = global;
  }
  header::SaveConfig();
  (void)dataServer::UpdateLocalServer();
  SendJsonReply(res, 0, "success");
}

void NVSStop(http::Request& req, http::Response& res) {
  (void)req;
  base::Status st = oper::NVSStop();
  if (st.code == 0) {
    {
      std::lock_guard lock(header::gConfigLock);
      header::TotalData.LocalServer.Switch = false;
    }
    header::SaveConfig();
    (void)dataServer::UpdateLocalServer();
  }
  SendJsonReply(res, static_cast<int>(st.code), st.text);
}

}  // namespace controllers
