// The two services of P2P tunnels: the client slots ("p2p") and the
// rendezvous server ("p2pServer"), their start, and the helpers the slots'
// sources share. The slots' loop, tunnel, NAT look-up and console operations
// are the p2p.*.cpp beside this file (one base name, which the program-log
// tag shows).
#include "p2p/p2p/p2p.h"

#include <fmt/format.h>

#include "core/utils/utils.h"
#include "p2p/p2p/clients.h"
#include "p2p/p2p/server.h"

namespace p2p {

void SetSlotResult(int slot, std::string text) {
  std::lock_guard lock(header::gConfigLock);
  header::TotalData.P2PClient[slot].Result = std::move(text);
}

const std::shared_ptr<P2PServiceImpl>& ClientsInstance() {
  static auto* service = new std::shared_ptr<P2PServiceImpl>(std::make_shared<P2PServiceImpl>());
  return *service;
}
P2PServiceImpl& Clients() { return *ClientsInstance(); }

bool SlotOn(int slot) {
  if (Clients().Stopping()) return false;
  std::lock_guard lock(header::gConfigLock);
  return header::TotalData.P2PClient[slot].ClientStatus;
}

void SetMappingResult(int slot, const std::string& name, const std::string& text) {
  std::lock_guard lock(header::gConfigLock);
  for (auto& m : header::TotalData.P2PClient[slot].P2PMappingPort) {
    if (m.Name == name) {
      m.Result = text;
      return;
    }
  }
}

std::string EndpointText(const tcp::endpoint& ep) {
  auto a = nv::base::NormaliseEndpoint(ep).address();
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

std::shared_ptr<Handler> SlotHandler(int slot) { return Clients().Slot(slot); }

namespace {

// The client slots' part of the service start: result texts and the loops of
// the slots that are on.
void InitP2PClients() {
  for (int slot = 0; slot < kSlots; ++slot) Clients().SetSlot(slot, nullptr);
  for (int slot = 0; slot < kSlots; ++slot) {
    bool on;
    {
      std::lock_guard lock(header::gConfigLock);
      auto& c = header::TotalData.P2PClient[slot];
      for (auto& m : c.P2PMappingPort) m.Result = "not connect";
      c.Result = "not connect";
      on = c.ClientStatus;
      if (!on) c.Result = "服务停止";
    }
    if (on) Clients().StartLoop(slot);
  }
}

}  // namespace

void InitP2PService() {
  (void)P2PServerService()->Start();
  (void)P2PService()->Start();
}

base::Status P2PServiceImpl::Start() {
  if (started_) Stop();
  stopping_ = false;
  InitP2PClients();
  started_ = true;
  return base::Status::Ok();
}

void P2PServiceImpl::Stop() {
  stopping_ = true;
  std::unique_ptr<nv::base::TaskGroup> loops;
  {
    std::lock_guard lock(loops_mu_);
    loops = std::exchange(loops_, std::make_unique<nv::base::TaskGroup>());
  }
  std::array<std::shared_ptr<Handler>, kSlots> hs;
  {
    std::lock_guard lock(handlers_mu_);
    hs = handlers_;
  }
  for (auto& h : hs) {
    if (h) RunOnStrand(h, [h] { h->TearDown(); h->tasks.Stop(); });
  }
  loops->StopAndWaitBlocking();
  started_ = false;
}

namespace {

// The rendezvous server's service owns the server; it lives as long as the
// process, as the client slots' service does.
class P2PServerServiceImpl : public nvInit::Service {
 public:
  std::string_view Name() const override { return "p2pServer"; }
  // Switch off: nothing listens. A port that cannot be listened on turns the
  // switch off in memory (StartP2PServer) and is answered as the console's
  // start-p2pServer answers it.
  base::Status Start() override {
    server_.Stop();
    bool on;
    uint16_t port;
    {
      std::lock_guard lock(header::gConfigLock);
      on = header::TotalData.P2PServer.ServerStatus;
      port = header::TotalData.P2PServer.ServerListenPort;
    }
    if (!on || StartP2PServer(port)) return base::Status::Ok();
    if (utils::PortUse(port)) return base::Status::Fail("address already in use(" + std::to_string(port) + ")");
    return base::Status::Fail("listen failed");
  }
  void Stop() override { server_.Stop(); }
  bool Running() const override { return server_.Running(); }
  std::string StatusText() const override {
    if (!Running()) return {};
    return "port " + std::to_string(server_.port()) + ", " + std::to_string(server_.Pools().size()) + " pools";
  }
  RendezvousServer& server() { return server_; }

 private:
  RendezvousServer server_;
};

const std::shared_ptr<P2PServerServiceImpl>& ServerInstance() {
  static auto* service = new std::shared_ptr<P2PServerServiceImpl>(std::make_shared<P2PServerServiceImpl>());
  return *service;
}

}  // namespace

RendezvousServer& ServerHandler() { return ServerInstance()->server(); }

std::shared_ptr<nvInit::Service> P2PService() { return ClientsInstance(); }

std::shared_ptr<nvInit::Service> P2PServerService() { return ServerInstance(); }

}  // namespace p2p

