// The rendezvous server: two P2P client slots that register with the same
// token learn each other's public address and NAT class here. One
// registration per connection (a JSON object of texts, one read of at most
// 1024 bytes); the first client of a token waits, the second is paired with
// it (both get a pair answer, the newcomer first), a third gets
// {"address":"failed"}. A pooled client stays in its pool while its
// connection is open.
//
// Bounds: a registration must arrive within kRegisterTimeout; a client left
// alone in its pool for kUnpairedTimeout is closed; a client whose
// connection stops answering TCP keep-alive leaves its pool (a restarted
// pair is not refused by its own dead registrations); at most kMaxPools tokens
// and kMaxPending connections still registering; connections that are
// answered but not pooled are closed once their client has read the answer.
// The listener is admitted as every other of the process (base/io/admission.h):
// per-address and total bounds and the descriptor budget; a connection that
// is still registering or waits alone in its pool may give way to a new one.
// Start and Stop may be called from any thread but a network thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/io/admission.h"
#include "base/io/asio.hpp"
#include "base/io/task_group.h"

namespace p2p {

struct RendezvousTimings {
  std::chrono::steady_clock::duration register_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration unpaired_timeout = std::chrono::minutes(10);
  std::chrono::steady_clock::duration answered_linger = std::chrono::seconds(30);
  // First keep-alive probe of a quiet client connection; a client that stops
  // answering is dropped about twice this long after its last word.
  std::chrono::steady_clock::duration keep_alive = std::chrono::seconds(5);
};
inline constexpr size_t kMaxPools = 4096;
inline constexpr int kMaxPending = 1024;

struct PoolClient {
  std::string Address;  // the remote address as the server sees it ("ip:port", "[ip6]:port")
  std::string IPv6;
  std::string NATType;
};
struct PoolView {
  std::string Token;
  std::vector<PoolClient> Client;
};

class RendezvousServer {
 public:
  RendezvousServer() = default;
  ~RendezvousServer();
  RendezvousServer(const RendezvousServer&) = delete;
  RendezvousServer& operator=(const RendezvousServer&) = delete;

  void SetTimings(RendezvousTimings t) { timings_ = t; }
  // Listens on every address (IPv6 and IPv4) at `port` (0: any, see port()).
  // A running server is stopped first. False when the bind fails.
  bool Start(uint16_t port);
  // Closes the listener and every connection, waits for the tasks.
  void Stop();
  bool Running() const { return running_.load(); }
  uint16_t port() const { return port_.load(); }
  // The pools in token order, for the node page.
  std::vector<PoolView> Pools() const;

 private:
  struct Member;
  struct Pool {
    std::vector<std::shared_ptr<Member>> clients;
  };
  // `tasks` is the run's own group: it outlives every task of the run, while
  // the member moves out at Stop.
  asio::awaitable<void> AcceptLoop(std::shared_ptr<nv::base::tcp::acceptor> acceptor,
                                   std::shared_ptr<nv::base::Admission> admission, nv::base::TaskGroup* tasks);
  asio::awaitable<void> Session(nv::base::tcp::socket socket, nv::base::Admission::TicketPtr ticket,
                                nv::base::TaskGroup* tasks);
  void ExchangeAddress(const std::string& token, const std::shared_ptr<Member>& newcomer);  // under pool_lock_
  void Remove(const std::string& token, const std::shared_ptr<Member>& m);

  RendezvousTimings timings_;
  mutable std::mutex pool_lock_;
  std::map<std::string, Pool> pools_;  // guarded by pool_lock_
  std::shared_ptr<nv::base::tcp::acceptor> acceptor_;  // guarded by start_mu_
  std::mutex start_mu_;
  std::unique_ptr<nv::base::TaskGroup> tasks_;  // guarded by start_mu_
  std::atomic<bool> running_{false};
  std::atomic<uint16_t> port_{0};
  std::atomic<int> pending_{0};
};

// The admission of a P2P listener (`name` goes into its notices): the
// bounds every listener of the process has by the build's settings, its
// notices in the program log.
std::shared_ptr<nv::base::Admission> ListenerAdmission(std::string name);

// The process-wide server of the console and the service start, owned by
// the service object "p2pServer".
RendezvousServer& ServerHandler();
// Starts it on `port`: false (and the server switch off in memory) when the
// listen fails.
bool StartP2PServer(uint16_t port);
// Stops it; true when the configured port is then free.
bool StopP2PServer();

}  // namespace p2p
