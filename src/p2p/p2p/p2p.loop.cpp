// The slot loop: register at the rendezvous server, wait for the peer's
// address, punch a direct TCP connection to it, start the tunnel and the
// slot's mappings, and start over when the tunnel breaks.
#include "p2p/p2p/clients.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/core/json.h"
#include "base/io/async.h"
#include "base/io/runtime.h"
#include "core/utils/utils.h"

namespace p2p {

namespace {

// A dial that failed because its local port is taken.
bool LocalPortTaken(const std::string& text) {
  const auto ends = [&text](const std::string& what) {
    return text.size() >= what.size() && text.compare(text.size() - what.size(), what.size(), what) == 0;
  };
  // Dial answers with a text, not a code, so the ends of the text are compared with the system's
  // own messages. Two errors count: the port is in use, or the system cannot assign it, as Linux
  // answers when a connection with the same two endpoints exists.
  return ends(error_code(asio::error::address_in_use).message()) ||
         ends(error_code(EADDRNOTAVAIL, boost::system::system_category()).message());
}

// Waits up to `seconds` seconds, one at a time, while the slot stays on.
asio::awaitable<void> WaitWhileOn(int slot, int seconds) {
  for (int i = 0; i < seconds && SlotOn(slot); ++i) co_await nv::base::SleepFor(1s);
}

// The loop ends with a tunnel in P2PConn, from a dial made here or from a call the IPv6 listener
// took, and the rest is the same for both. The coroutine then stays until the tunnel breaks or the
// slot goes off; its return is what lets the slot loop tear the cycle down.
asio::awaitable<void> ConnectPeerNode(std::shared_ptr<Handler> h, std::string address) {
  const int slot = h->slot;
  nvlog::Debug("++++++++++++++++++++1:{}", address);
  int attempts = 0, waits = 0;
  while (!h->TunnelStatus) {
    // A doubled bracket makes this side hold back so that the peer can call first. The waits are
    // not counted as attempts; after the last one a bracket is cut, "[[host]:4000" becomes
    // "[host]:4000", and the same round goes on to dial.
    if (address.rfind("[[", 0) == 0) {
      if (waits < kIpv6Waits) {
        ++waits;
        co_await nv::base::SleepFor(100ms);
        continue;
      }
      address.erase(0, 1);
    }
    if (attempts >= kPunchAttempts) {
      nvlog::Warn("P2P establish failed");
      SetSlotResult(slot, "P2P建立失败");
      co_return;
    }
    nvlog::Debug("++++++++++++++++++++2:{}:{}", h->RemoteIP, h->RemotePort.load());
    const auto started = Clock::now();
    std::string host;
    uint16_t port = 0;
    // For "[host]:4000" the closing bracket is at 5, so the host is the 4 characters from 1, and
    // the rest ":4000" splits into an empty host and port 4000. Without a closing bracket the port
    // is 0.
    if (address[0] == '[') {
      auto close = address.find(']');
      host = address.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      auto hp = GetIpPortFromAddr(close == std::string::npos ? "" : address.substr(close + 1));
      port = hp.port;
    } else {
      auto hp = GetIpPortFromAddr(address);
      host = hp.host;
      port = hp.port;
    }
    nv::base::DialOptions opt;
    opt.timeout = kDialTimeout;
    // An IPv4 dial must leave from the port the rendezvous connection uses, since that is the port
    // the peer is told to call. An IPv6 dial has no such tie and passes 0.
    opt.local_port = address[0] == '[' ? 0 : h->LocalPort;
    opt.reuse_local = true;
    opt.keep_alive = true;
    auto r = co_await nv::base::Dial(h->strand, host, port, opt);
    // Checked before the dial's own result: a dial that succeeded too would otherwise replace the
    // tunnel already in P2PConn.
    if (h->TunnelStatus) break;  // the IPv6 listener took a call meanwhile
    if (r.ok()) {
      h->P2PConn = std::make_shared<tcp::socket>(std::move(r->socket));
      h->p2p_guard = std::move(r->guard);
      h->TunnelStatus = true;
      if (h->Ipv6TunnelConn) {
        error_code ignored;
        h->Ipv6TunnelConn->close(ignored);
        h->Ipv6TunnelConn.reset();
      }
      break;
    }
    ++attempts;
    nvlog::Warn("{}:request failed, targetAddr {}, err:{}", attempts, address, r.status().text);
    SetSlotResult(slot, fmt::format("第{}次请求失败, 目标地址：{}, 错误信息:{}", attempts, address, r.status().text));
    if (!SlotOn(slot)) co_return;
    auto spent = Clock::now() - started;
    // Attempts start at least kAttemptPace apart: a dial refused at once sleeps the rest, one that
    // took longer is followed directly.
    if (spent < kAttemptPace) co_await nv::base::SleepFor(kAttemptPace - spent);
  }
  error_code ec;
  // The options and both endpoints are handled before StartTunnel, which gives the socket over to
  // tio; after that this strand must not touch it.
  h->P2PConn->set_option(tcp::no_delay(true), ec);
  nv::base::KeepAlive(*h->P2PConn, kKeepAliveIdle);  // a peer gone without a word ends the tunnel
  if (auto l = h->P2PConn->local_endpoint(ec); !ec) h->tunnel_local = EndpointText(l);
  if (auto r = h->P2PConn->remote_endpoint(ec); !ec) h->tunnel_remote = EndpointText(r);
  nvlog::Info("P2P({}-{}) tunnel establish success", h->tunnel_local, h->tunnel_remote);
  SetSlotResult(slot, "P2P建立成功");
  h->CurrentStatus = "success";
  h->StartTunnel();
  co_await nv::base::SleepFor(kMappingsDelay);
  std::vector<header::P2PMappingPort> mappings;
  {
    // The mappings are copied so that StartMapping runs without gConfigLock, which the result
    // helpers take themselves.
    std::lock_guard lock(header::gConfigLock);
    for (auto& m : header::TotalData.P2PClient[slot].P2PMappingPort) {
      if (!m.Status) continue;
      if (m.Role == 1) m.Result = "try connect peer";
      mappings.push_back(m);
    }
  }
  // The tunnel may have broken during the delay above; the loop below then returns in its first
  // round.
  if (h->TunnelStatus) {
    for (auto& m : mappings) h->StartMapping(m);
  }
  for (;;) {
    if (!SlotOn(slot)) {
      h->CloseTunnel();
      co_return;
    }
    if (!h->TunnelStatus) co_return;
    co_await nv::base::SleepFor(1s);
  }
}

asio::awaitable<void> WaitServerNotify(std::shared_ptr<Handler> h) {
  const int slot = h->slot;
  SetSlotResult(slot, "等待对端P2P节点");
  std::string buf(1024, '\0');
  error_code ec;
  size_t n = 0;
  {
    // On expiry the deadline closes the connection, which ends the read with an error. Switching
    // the slot off closes it as well, so both leave through the same branch.
    nv::base::Deadline d(h->strand, kAnswerTimeout, nv::base::CloseOnExpiry(h->ServerConn));
    n = co_await h->ServerConn->async_read_some(asio::buffer(buf), asio::redirect_error(nv::base::use_awaitable, ec));
  }
  if (ec) {
    nvlog::Error("get peer client failed:{}", ec.message());
    SetSlotResult(slot, "获取对端失败:" + ec.message());
    co_return;
  }
  std::map<std::string, std::string> answer;
  auto j = nv::base::JsonParse(std::string_view(buf.data(), n));
  bool ok = !j.is_discarded() && j.is_object();
  if (ok) {
    for (auto& [k, v] : j.items()) {
      if (!v.is_string()) {
        ok = false;
        break;
      }
      answer[k] = v.get<std::string>();
    }
  }
  if (!ok) {
    nvlog::Error("get peer client info failed:{}", "not a JSON object of texts");
    SetSlotResult(slot, "获取对端信息失败:not a JSON object of texts");
    co_return;
  }
  // A missing key gives an empty text here, which the length check below refuses.
  const std::string address = answer["address"];
  if (address == "failed") {
    nvlog::Error("more than 2 clients");
    SetSlotResult(slot, "已有两个P2P客户端连接");
    co_await WaitWhileOn(slot, kFullPoolSeconds);
    co_return;
  }
  SetSlotResult(slot, "获取对端地址:" + address);
  nvlog::Info("get peer ipaddr:{}", address);
  h->RemoteAddr = address;
  // An IPv6 address skips this block, so RemoteIP stays unset and GetRawTCPSocket is not started.
  // A lone "[" does enter it and is refused for its length, so ConnectPeerNode can rely on a first
  // character.
  if (address.size() < 2 || address[0] != '[') {
    auto hp = GetIpPortFromAddr(address);
    if (address.size() < 2 || !hp.ok) {
      nvlog::Error("parse peer ipaddr:{} error", address);
      SetSlotResult(slot, "获取对端地址失败:" + address);
      co_return;
    }
    h->RemoteIP = hp.host;
    h->RemotePort = hp.port;
    h->tasks.Spawn(h->strand, h->GetRawTCPSocket());
  }
  h->RemoteNATType = answer["natType"];
  h->Publish();
  co_await ConnectPeerNode(h, address);
}

// Each round is one full cycle with its own Handler, and each continue leads back to the switch
// check, the one way out of the loop.
asio::awaitable<void> RunningP2PClient(int slot, asio::any_io_executor strand) {
  for (;;) {
    if (!SlotOn(slot)) {
      SetSlotResult(slot, "服务停止");
      break;
    }
    nvlog::Info("======================begin================");
    std::string server_addr, token;
    {
      // Address and token are read in one section, as UpdateP2PClient writes them, so a cycle
      // never mixes old and new settings.
      std::lock_guard lock(header::gConfigLock);
      server_addr = header::TotalData.P2PClient[slot].ServerAddr;
      token = header::TotalData.P2PClient[slot].Token;
    }
    auto hp = GetIpPortFromAddr(server_addr);
    nv::base::DialOptions opt;
    opt.timeout = kDialTimeout;
    opt.reuse_local = true;
    opt.keep_alive = true;
    uint16_t drawn = 0;
    // Starting as a failure sends an address that does not parse down the same path as a failed
    // dial: report, wait, try again.
    nv::base::Result<nv::base::DialedSocket> r = nv::base::Status::Fail("bad address " + server_addr);
    if (hp.ok) {
      auto draw = [] { return static_cast<uint16_t>(RandPort(10000, 50000)); };
      r = co_await DialFromDrawnPort(hp.host, hp.port, opt, std::move(draw), &drawn);
    }
    if (!r.ok()) {
      nvlog::Error("get server failed({})", r.status().text);
      SetSlotResult(slot, "获取服务端失败:" + r.status().text);
      co_await WaitWhileOn(slot, kServerRetrySeconds);
      continue;
    }
    auto server = std::make_shared<tcp::socket>(std::move(r->socket));
    // A server that vanished ends the wait for a peer; the probes also keep
    // the router's mapping of this connection alive.
    nv::base::KeepAlive(*server, kKeepAliveIdle);
    error_code ec;
    const auto local = server->local_endpoint(ec);
    const std::string local_text = EndpointText(local);
    auto lp = GetIpPortFromAddr(local_text);
    // The later punch leaves from LocalPort, so a connection on another port is of no use. An
    // endpoint that could not be read has port 0 and gets the port message; an IPv6 one does not
    // parse, as the split is at the first colon.
    if (ec || !lp.ok || lp.port != drawn) {
      if (!lp.ok) {
        nvlog::Error("parse addr:{} error", local_text);
        SetSlotResult(slot, "解析地址错误:" + local_text);
      } else {
        nvlog::Error("port {}<--->{} error", drawn, lp.port);
        SetSlotResult(slot, fmt::format("端口错误：{}<--->{}", drawn, lp.port));
      }
      server->close(ec);
      co_await nv::base::SleepFor(kBadAddressWait);
      continue;
    }
    SetSlotResult(slot, "获取本地NAT类型");
    std::string nat = co_await CachedNatType();

    auto h = std::make_shared<Handler>(strand, slot);
    // The fields are filled before SetSlot, which makes the handler reachable from other threads.
    h->ServerConn = server;
    h->server_guard = std::move(r->guard);
    h->LocalIP = lp.host;
    h->LocalPort = lp.port;
    h->LocalNATType = nat;
    h->Publish();
    Clients().SetSlot(slot, h);
    // A stop that came before the handler was in place found nothing to
    // close: the switch tells.
    if (!SlotOn(slot)) {
      h->TearDown();
      co_await h->tasks.StopAndWait();
      Clients().ClearSlot(slot, h);
      continue;
    }
    nlohmann::json reg;  // sorted keys, as the peers write them
    reg["token"] = token;
    reg["ip"] = h->LocalIP;
    reg["natType"] = nat;
    std::string ipv6 = co_await GetNetworkIpv6();
    if (!ipv6.empty()) {
      nvlog::Info("get ipv6:{}", ipv6);
      // The address is offered only with a listener behind it; port 0 means none could be opened,
      // and the registration goes out without "ipv6".
      if (const uint16_t port = h->OpenIpv6Listener(); port != 0) {
        reg["ipv6"] = fmt::format("[{}]:{}", ipv6, port);
        h->tasks.Spawn(strand, h->ListenIPv6());
      }
    }
    const std::string text = reg.dump();
    {
      nv::base::Deadline d(strand, kWriteTimeout, nv::base::CloseOnExpiry(server));
      co_await asio::async_write(*server, asio::buffer(text), asio::redirect_error(nv::base::use_awaitable, ec));
    }
    // A failed write does not end the cycle here: the read in WaitServerNotify on the same
    // connection fails in turn, or runs into its deadline, and sets the slot's result.
    if (ec) nvlog::Error("send notity failed:{}", ec.message());
    nvlog::Info("======================WaitServerNotify================");
    co_await WaitServerNotify(h);
    nvlog::Info("======================restart================");
    // The old cycle's tasks must have ended before the next round builds a new handler on the same
    // strand.
    h->TearDown();
    co_await h->tasks.StopAndWait();
    Clients().ClearSlot(slot, h);
  }
}

asio::awaitable<void> SlotTask(int slot, asio::any_io_executor strand) {
  std::atomic<int>& loops = Clients().LoopsOf(slot);
  while (loops.load() > 0) co_await nv::base::SleepFor(100ms);
  ++loops;
  // The destructor gives the count back however the coroutine ends, by return, exception or
  // destruction; a count left behind would keep later loops of this slot waiting for good.
  struct Done {
    std::atomic<int>& loops;
    ~Done() { --loops; }
  } done{loops};
  co_await RunningP2PClient(slot, strand);
}

}  // namespace

asio::awaitable<nv::base::Result<nv::base::DialedSocket>> DialFromDrawnPort(std::string host, uint16_t port,
                                                                           nv::base::DialOptions opt,
                                                                           std::function<uint16_t()> draw,
                                                                           uint16_t* drawn) {
  auto ex = co_await asio::this_coro::executor;
  nv::base::Result<nv::base::DialedSocket> r = nv::base::Status::Fail("no local port drawn");
  for (int n = 0; n < kPortDraws; ++n) {
    *drawn = draw();
    // A port in use is skipped, except on the last draw, which is dialled anyway so that the
    // answer is a real dial's. With three draws, say, rounds 0 and 1 may skip and round 2 always
    // dials.
    if (utils::PortUse(*drawn) && n + 1 < kPortDraws) continue;
    opt.local_port = *drawn;
    r = co_await nv::base::Dial(ex, host, port, opt);
    // Another port helps only when the local one was the trouble; any other failure goes back at
    // once. On return `drawn` holds the port of the last dial.
    if (r.ok() || !LocalPortTaken(r.status().text)) break;
  }
  co_return r;
}

void Handler::StartTunnel() {
  auto conn = P2PConn;
  // From here on the socket belongs to tio.
  tunnel_started = true;
  tunnel_open = true;
  Publish();
  // The handler owns `tasks`, so a shared pointer kept in this callback would keep the handler
  // alive through itself; the weak one is locked only when the stop comes.
  tunnel_closer = tasks.OnStop(tio, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->CloseTunnelOnTio();
  });
  // The first frame: this node speaks window frames (p2p.h).
  Send(WindowFrame(0, kWindowHello, static_cast<uint32_t>(kDownWindowBytes)));
  // The hello was sent before the writer starts, so it is ahead of any mapping's frames. Writer
  // and Pump use the socket on tio; the other two work on the cycle's tables and so run on the
  // slot's strand.
  tasks.Spawn(tio, Writer(conn));
  tasks.Spawn(tio, Pump(conn));
  tasks.Spawn(strand, readTunnelData());
  tasks.Spawn(strand, Sweep());
}

void P2PServiceImpl::StartLoop(int slot) {
  // Stop swaps the group under the same lock, so a loop started meanwhile lands either in the
  // group being stopped or in the fresh one.
  std::lock_guard lock(loops_mu_);
  auto strand = asio::make_strand(nv::base::NextIoContext());
  // One loop per slot: a start while the previous loop has not yet seen the
  // switch go off waits for that loop to end first.
  loops_->Spawn(strand, SlotTask(slot, strand));
}

}  // namespace p2p
