// The five P2P client slots: the slot loop (register at the rendezvous
// server, punch a direct TCP connection to the peer from the registered
// port, forward the slot's mappings over it as frames, start over when it
// breaks), and the operations the console and the service start call.
//
// Execution: everything of one slot's cycle (the loop, the frame handler,
// listeners, forwarded connections) runs on the slot's own strand, so the
// cycle's tables need no lock; the console reaches them by posting onto that
// strand. The established tunnel's socket is read and written on a strand of
// its own, so that tunnel I/O and forwarded connections' I/O overlap: its
// reads reach the frame handler and the frames reach its writer through two
// small locked queues. The mapping lists and result texts live in the live
// configuration under gConfigLock.
//
// The slot's token is the trust boundary: a peer that holds it may ask for
// a listener on any port of this node (a listen request) and have any
// target that this node can reach dialled (listen data), so one node's
// mapping is enough for a forward either way. What a peer can hold is
// bounded: kMaxPeerListeners listeners, kMaxConnsPerSlot connections each
// way, and what they queue: kSlotDownBytes towards the local sockets and
// kSlotUpBytes towards the tunnel per slot, released with the tunnel. Everything the slot dials goes through base::Dial
// and is an own dial.
//
// Flow control: one tunnel carries many connections, so a reader that stops
// reading must not hold up the others (a control connection's short
// message behind a stalled data connection's bytes). Each node opens the
// tunnel with a window hello (frame type 7, frames.h) and credits every
// connection's delivered bytes back in window frames; a node that got the
// peer's hello sends no connection more than the peer's window (kDownWindowBytes)
// ahead of those credits. A peer without window frames skips them as an
// unknown type and gets what the frames alone offer: its data is queued up
// to the spill bounds, past which the tunnel waits.
//
// A tunnel or rendezvous connection whose other end is gone without a word
// (a router rebooted, a NAT that forgot the connection) is noticed by TCP
// keep-alive within about 2 * kKeepAliveIdle: the tunnel then breaks, the
// slot's status leaves "P2P建立成功" and the loop registers anew.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/core/status.h"
#include "core/header/config.h"
#include "core/nvInit/services.h"

namespace p2p {

inline constexpr int kSlots = 5;
inline constexpr size_t kMaxConnsPerSlot = 1024;  // live forwarded connections each way
inline constexpr int kWindowFrames = 128;         // frames (640 KiB) of one connection queued towards the tunnel
inline constexpr size_t kDownWindowBytes = 1024 * 1024;  // bytes of one connection queued towards its socket
inline constexpr size_t kTunnelSpillBytes = 16 * 1024 * 1024;  // all connections' bytes beyond their windows
inline constexpr size_t kSlotDownBytes = 32 * 1024 * 1024;     // all connections' bytes queued towards their sockets
inline constexpr size_t kSlotUpBytes = 16 * 1024 * 1024;       // all connections' bytes queued towards the tunnel
// A forwarded connection that moved nothing either way this long is closed
// (2 hours); one that moves data in one direction only lives on.
inline constexpr std::chrono::seconds kIdleTimeout{2 * 60 * 60};
inline constexpr size_t kMaxPeerListeners = 64;  // listeners the peer's requests hold open on one slot
inline constexpr std::chrono::seconds kKeepAliveIdle{5};  // tunnel and rendezvous connection: first probe when quiet

// What the slot page shows of a slot's current cycle.
struct SlotInfo {
  bool has_handler = false;
  std::string LocalIP;
  uint16_t LocalPort = 0;
  std::string LocalNATType;
  bool tunnel = false;
  std::string local_connect_addr;  // the tunnel's local address
  std::string peer_addr;           // the tunnel's remote address
  std::string RemoteNATType;
  std::string CurrentStatus;
};
SlotInfo GetSlotInfo(int slot);

// The service start: the rendezvous server when switched on (P2PServerService),
// then the client slots' result texts and the loops of the slots that are on
// (P2PService). Once, after the configuration is loaded.
void InitP2PService();

// The changes below store the configuration before they start or stop
// anything; a change whose file cannot be written is undone and answered
// {1, "save config failed(...)"}.
base::Status StartP2PClient(int slot);  // "already running"
base::Status StopP2PClient(int slot);
base::Status UpdateP2PClient(const std::string& server_addr, const std::string& token, int slot);  // "please stop service"
// Adds the mapping `m` (Role 1 listens here, 2 asks the peer to listen) to
// the slot and stores the configuration, in one lock section with the checks:
// {1, "name already exist"} when the slot has a mapping of that name,
// {1, "mapping ipaddr already exist"} when one of the same role has the same
// ports and address; a failed save takes the mapping out again. Nothing is
// started. Any thread but a network one (the save writes the file).
base::Status AddP2PMapping(int slot, const header::P2PMappingPort& m);
base::Status StartP2PMapping(const std::string& name, uint16_t listen_port, const std::string& connect_ip,
                             uint16_t connect_port, int slot, uint8_t role = 1);  // "gClientHandler is nil"
base::Status RestartAllP2PMapping();
base::Status StopP2PMapping(const std::string& name, int slot);  // "not found"
base::Status StopAllP2PMapping();
base::Status DeleteP2PMapping(const std::string& name, int slot);  // "not found"
// Closes the mapping's listener; the configuration is left as it is.
void CloseP2PListener(const std::string& name, int slot);
base::Status ConnectLocalPort(const std::string& name, uint16_t listen_port, const std::string& connect_ip,
                              uint16_t connect_port, int slot);  // "gClientHandler is nil"

// The service object "p2p", the five client slots: Start sets the result
// texts and starts the loops of the slots that are on; Stop ends every loop.
std::shared_ptr<nvInit::Service> P2PService();
// The service object "p2pServer", the rendezvous server: Start listens on
// ServerListenPort when ServerStatus is on; a port in use is answered
// "address already in use(<port>)", another listen failure "listen failed",
// and the service then stays stopped with the switch off in memory.
std::shared_ptr<nvInit::Service> P2PServerService();

}  // namespace p2p
