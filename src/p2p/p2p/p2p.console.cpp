// The slots' operations that the console calls: the slot page's view, the
// switch, settings and mappings of each slot. They store the configuration
// before they start or stop anything.
#include "p2p/p2p/clients.h"

#include <algorithm>
#include <optional>
#include <thread>

namespace p2p {

namespace {

base::Status Save() { return header::SaveConfigStatus(); }

}  // namespace

SlotInfo GetSlotInfo(int slot) {
  auto h = SlotHandler(slot);
  if (!h) return {};
  std::lock_guard lock(h->info_mu);
  return h->info;
}

namespace {

// One client slot as the console's switch routine sees it. It runs while its
// switch is on: its loop reads the switch, so the switch is stored before
// the start. Stop closes the current cycle's rendezvous connection; the
// loop, which then finds the switch off, ends by itself.
class SlotSwitch final : public nvInit::Service {
 public:
  explicit SlotSwitch(int slot) : slot_(slot), name_("p2pClient" + std::to_string(slot)) {}
  std::string_view Name() const override { return name_; }
  base::Status Start() override {
    Clients().StartLoop(slot_);
    return base::Status::Ok();
  }
  void Stop() override {
    if (auto h = SlotHandler(slot_)) {
      RunOnStrand(h, [h] {
        if (h->ServerConn) {
          error_code ignored;
          h->ServerConn->close(ignored);
        }
      });
    }
  }
  bool Running() const override { return SwitchOf(slot_); }

  static bool SwitchOf(int slot) {
    std::lock_guard lock(header::gConfigLock);
    return header::TotalData.P2PClient[slot].ClientStatus;
  }
  static void SetSwitch(int slot, bool on) {
    std::lock_guard lock(header::gConfigLock);
    header::TotalData.P2PClient[slot].ClientStatus = on;
  }

 private:
  const int slot_;
  const std::string name_;
};

static_assert(kSlots == 5);
SlotSwitch& SlotSwitchOf(int slot) {
  static auto* slots = new std::array<SlotSwitch, kSlots>{SlotSwitch(0), SlotSwitch(1), SlotSwitch(2), SlotSwitch(3),
                                                           SlotSwitch(4)};
  return (*slots)[slot];
}

// The steps of a start of the slot; `refusal` is the answer while it runs.
nvInit::SwitchSteps SlotStartSteps(int slot, std::string refusal) {
  nvInit::SwitchSteps steps;
  steps.validate = [slot, refusal = std::move(refusal)]() -> std::optional<base::Status> {
    if (SlotSwitch::SwitchOf(slot)) return base::Status::Fail(refusal);
    return std::nullopt;
  };
  steps.stop = false;  // it does not run
  steps.apply = [slot]() -> std::optional<base::Status> {
    SlotSwitch::SetSwitch(slot, true);
    return std::nullopt;
  };
  steps.undo = [slot] { SlotSwitch::SetSwitch(slot, false); };
  steps.store = [] { return true; };  // the switch went in with the settings
  return steps;
}

}  // namespace

base::Status StartP2PClient(int slot) {
  return nvInit::SwitchService(SlotSwitchOf(slot), SlotStartSteps(slot, "already running"));
}

base::Status StopP2PClient(int slot) {
  nvInit::SwitchSteps steps;
  // The switch goes off before the rendezvous connection closes: the loop,
  // woken by the close, must find it off, or it would register again.
  steps.stop = false;
  steps.apply = [slot]() -> std::optional<base::Status> {
    SlotSwitch::SetSwitch(slot, false);
    SlotSwitchOf(slot).Stop();
    return std::nullopt;
  };
  steps.start = false;
  steps.store = [] { return true; };  // saved, as the switch is off now
  return nvInit::SwitchService(SlotSwitchOf(slot), steps);
}

base::Status UpdateP2PClient(const std::string& server_addr, const std::string& token, int slot) {
  const bool defaults = server_addr == "000" && token == "000";
  nvInit::SwitchSteps steps = SlotStartSteps(slot, "please stop service");
  steps.apply = [slot, defaults, server_addr, token]() -> std::optional<base::Status> {
    std::lock_guard lock(header::gConfigLock);
    auto& c = header::TotalData.P2PClient[slot];
    if (defaults) {
      c.Token = c.DefaultToken;
      c.ServerAddr = header::gDefaultP2PServerAddr;
    } else {
      c.ServerAddr = server_addr;
      c.Token = token;
      c.ClientStatus = true;  // new settings start the slot
    }
    return std::nullopt;
  };
  // Back to the defaults the slot stays stopped, and the answer is the save's.
  steps.start = !defaults;
  steps.save = !defaults;
  base::Status st = nvInit::SwitchService(SlotSwitchOf(slot), steps);
  return defaults && st.ok() ? Save() : st;
}

base::Status AddP2PMapping(int slot, const header::P2PMappingPort& m) {
  {
    // The checks and the append in one section: two adds of one name
    // cannot both pass.
    std::lock_guard lock(header::gConfigLock);
    auto& list = header::TotalData.P2PClient[slot].P2PMappingPort;
    for (const auto& x : list) {
      if (x.Name == m.Name) {
        nvlog::Error("name already exist");
        return base::Status::Fail("name already exist");
      }
      if (x.Role == m.Role && x.ListenPort == m.ListenPort && x.ConnectPort == m.ConnectPort &&
          x.ConnectIP == m.ConnectIP) {
        if (m.Role == 1) {
          nvlog::Error("nmapping ipaddr already exist");
        } else {
          nvlog::Error("mapping ipaddr already exist");
        }
        return base::Status::Fail("mapping ipaddr already exist");
      }
    }
    list.push_back(m);
  }
  return header::SaveConfigOrUndo([&] {
    auto& list = header::TotalData.P2PClient[slot].P2PMappingPort;
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& x) { return x.Name == m.Name; });
    if (it != list.end()) list.erase(it);
  });
}

base::Status StartP2PMapping(const std::string& name, uint16_t listen_port, const std::string& connect_ip,
                             uint16_t connect_port, int slot, uint8_t role) {
  auto h = SlotHandler(slot);
  if (!h) {
    nvlog::Error("gClientHandler is nil");
    return base::Status::Fail("gClientHandler is nil");
  }
  header::P2PMappingPort m;
  m.Name = name;
  m.ListenPort = listen_port;
  m.ConnectIP = connect_ip;
  m.ConnectPort = connect_port;
  m.Role = role == 2 ? 2 : 1;
  asio::post(h->strand, [h, m] { h->StartMapping(m); });
  return base::Status::Ok();
}

namespace {

// Sets the switch of every mapping of the slots marked in `which`; the
// switches they had, slot by slot, for an undo.
std::vector<std::vector<bool>> SetMappingSwitches(bool on, const std::array<bool, kSlots>& which) {
  std::vector<std::vector<bool>> was(kSlots);
  std::lock_guard lock(header::gConfigLock);
  for (int slot = 0; slot < kSlots; ++slot) {
    for (auto& m : header::TotalData.P2PClient[slot].P2PMappingPort) {
      was[slot].push_back(which[slot] ? std::exchange(m.Status, on) : m.Status);
    }
  }
  return was;
}
std::vector<std::vector<bool>> SetAllMappingSwitches(bool on) {
  std::array<bool, kSlots> all;
  all.fill(true);
  return SetMappingSwitches(on, all);
}

// Stores the switches just set; when the file cannot be written they go
// back to `was` and the failure is the answer.
base::Status SaveMappingSwitches(const std::vector<std::vector<bool>>& was) {
  return header::SaveConfigOrUndo([&] {
    for (int slot = 0; slot < kSlots; ++slot) {
      auto& list = header::TotalData.P2PClient[slot].P2PMappingPort;
      for (size_t i = 0; i < list.size() && i < was[slot].size(); ++i) list[i].Status = was[slot][i];
    }
  });
}

}  // namespace

base::Status RestartAllP2PMapping() {
  // The slots in use: switched on, with a handler. A slot nobody uses has
  // nothing to restart and is left as it is.
  std::array<bool, kSlots> used{};
  for (int slot = 0; slot < kSlots; ++slot) used[slot] = SlotSwitch::SwitchOf(slot) && SlotHandler(slot) != nullptr;
  // The switches are stored before anything starts.
  if (base::Status st = SaveMappingSwitches(SetMappingSwitches(true, used)); !st) return st;
  base::Status answer = base::Status::Ok();
  for (int slot = 0; slot < kSlots; ++slot) {
    if (!used[slot]) continue;
    auto h = SlotHandler(slot);
    if (!h) {  // its cycle ended since: its mappings start with the next tunnel
      nvlog::Error("gClientHandler is nil");
      answer = base::Status::Fail("gClientHandler is nil");
      continue;
    }
    std::vector<header::P2PMappingPort> mappings;
    {
      std::lock_guard lock(header::gConfigLock);
      for (auto& m : header::TotalData.P2PClient[slot].P2PMappingPort) {
        m.Result = "not connect";
        mappings.push_back(m);
      }
    }
    // Each mapping keeps its role: a listener here for a listen mapping, a
    // listen request to the peer for a connect mapping.
    RunOnStrand(h, [h, mappings] {
      for (auto& m : mappings) {
        h->CloseListener(m.Name);
        h->StartMapping(m);
      }
    });
  }
  return answer;
}

namespace {
void CloseListenerOf(int slot, const std::string& name) {
  if (auto h = SlotHandler(slot)) RunOnStrand(h, [h, name] { h->CloseListener(name); });
}
}  // namespace

void CloseP2PListener(const std::string& name, int slot) { CloseListenerOf(slot, name); }

base::Status StopP2PMapping(const std::string& name, int slot) {
  bool was;
  {
    std::lock_guard lock(header::gConfigLock);
    auto& list = header::TotalData.P2PClient[slot].P2PMappingPort;
    auto it = std::find_if(list.begin(), list.end(), [&](auto& m) { return m.Name == name; });
    if (it == list.end()) return base::Status::Fail("not found");
    was = std::exchange(it->Status, false);
  }
  // Stored before the listener closes.
  base::Status st = header::SaveConfigOrUndo([&] {
    for (auto& m : header::TotalData.P2PClient[slot].P2PMappingPort)
      if (m.Name == name) m.Status = was;
  });
  if (!st) return st;
  CloseListenerOf(slot, name);
  std::this_thread::sleep_for(2s);  // the closed listener's task writes its last result first
  SetMappingResult(slot, name, "not connect");
  Save();  // the status text; the switch is stored above
  return base::Status::Ok();
}

base::Status StopAllP2PMapping() {
  // The switches are stored before any listener closes.
  if (base::Status st = SaveMappingSwitches(SetAllMappingSwitches(false)); !st) return st;
  for (int slot = 0; slot < kSlots; ++slot) {
    std::vector<std::string> names;
    {
      std::lock_guard lock(header::gConfigLock);
      for (auto& m : header::TotalData.P2PClient[slot].P2PMappingPort) names.push_back(m.Name);
    }
    for (auto& n : names) CloseListenerOf(slot, n);
  }
  std::this_thread::sleep_for(2s);
  {
    std::lock_guard lock(header::gConfigLock);
    for (auto& c : header::TotalData.P2PClient)
      for (auto& m : c.P2PMappingPort) m.Result = "not connect";
  }
  Save();  // the status texts; the switches are stored above
  return base::Status::Ok();
}

base::Status DeleteP2PMapping(const std::string& name, int slot) {
  header::P2PMappingPort removed;
  size_t index;
  {
    std::lock_guard lock(header::gConfigLock);
    auto& list = header::TotalData.P2PClient[slot].P2PMappingPort;
    auto it = std::find_if(list.begin(), list.end(), [&](auto& m) { return m.Name == name; });
    if (it == list.end()) return base::Status::Fail("not found");
    index = static_cast<size_t>(it - list.begin());
    removed = std::move(*it);
    list.erase(it);
  }
  // Stored before the listener closes: a mapping whose removal cannot be
  // stored keeps serving.
  base::Status st = header::SaveConfigOrUndo([&] {
    auto& list = header::TotalData.P2PClient[slot].P2PMappingPort;
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(std::min(index, list.size())), std::move(removed));
  });
  if (!st) return st;
  CloseListenerOf(slot, name);
  return base::Status::Ok();
}

base::Status ConnectLocalPort(const std::string& name, uint16_t listen_port, const std::string& connect_ip,
                              uint16_t connect_port, int slot) {
  auto h = SlotHandler(slot);
  if (!h || !GetSlotInfo(slot).tunnel) {
    nvlog::Error("gClientHandler is nil");
    return base::Status::Fail("gClientHandler is nil");
  }
  (void)name;  // the name is not sent
  auto frame = ListenRequestFrame(listen_port, static_cast<uint32_t>(StringIpToInt(connect_ip)), connect_port);
  asio::post(h->strand, [h, frame] {
    if (h->tunnel_open) h->Send(frame);
  });
  return base::Status::Ok();
}

}  // namespace p2p
