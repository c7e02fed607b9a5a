// The tunnel client's mappings: one NVClient record per configured port
// mapping, the registry of them by name, the start-up load from the
// configuration list "map", and the work connections that join a local
// target to the relay server through the pipe.
//
// Threads: the registry and every mutable field of a record (ConnServer,
// FailedMsg, ServerStatus, StartStatus, SecondMappingport) are guarded by
// gMappingClientsLock; no I/O, wait or save runs while it is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/core/status.h"
#include "base/io/asio.hpp"
#include "base/io/task_group.h"
#include "core/nvInit/services.h"
#include "core/utils/utils.h"
#include "tunnel/conn/conn.h"

namespace client {

// Work connections (each with its target connection) that one mapping
// keeps open at once, being set up or piping. A relay that asks for more is
// not followed: each costs two descriptors for as long as the pipe lives.
inline constexpr size_t kMaxWorkConns = 512;

struct NVClient {
  utils::BaseConf BaseConf;        // Name, "tcp", configured mapping port, encryption on, gzip off
  conn::ConnPtr ConnServer;        // the control session's current connection, or null
  std::string FailedMsg = "not connect";
  std::string LocalIP;
  int64_t LocalPort = 0;
  bool ServerStatus = true;        // keep running: a dropped session reconnects while set
  bool StartStatus = false;
  int64_t SecondMappingport = 0;   // the effective mapping port
  // Each start and each stop of the mapping opens a new session number; a
  // session goes on only while its number is current, so a stop followed by
  // a quick start never leaves two sessions reconnecting side by side.
  uint64_t Session = 0;
  bool SessionRunning = false;     // the current session has not ended yet
  // The mapping's work connections now (StartTunnel counts them), shared by
  // copies of the record.
  std::shared_ptr<std::atomic<size_t>> WorkConns = std::make_shared<std::atomic<size_t>>(0);

  // Connects to the local target; `on_wait` as in nv::base::DialOptions.
  nv::base::awaitable<nv::base::Result<conn::ConnPtr>> GetLocalConn(std::function<void()> on_wait = {});
  // Opens and logs in one work connection to the relay server.
  nv::base::awaitable<nv::base::Result<conn::ConnPtr>> GetServerConn(std::string addr, int64_t port);
  // The two halves of GetServerConn: the dial, and the login on a dialled
  // connection (closed when the login cannot be written). The login line
  // may be made before the dial (WorkLoginLine), so that it follows the
  // connect at once.
  nv::base::awaitable<nv::base::Result<conn::ConnPtr>> DialServer(std::string addr, int64_t port);
  struct WorkLogin {
    std::string line;  // its newline included
    int64_t timestamp = 0;
  };
  nv::base::awaitable<nv::base::Status> LoginWorkConn(const conn::ConnPtr& c);
  nv::base::awaitable<nv::base::Status> LoginWorkConn(const conn::ConnPtr& c, WorkLogin login);
  WorkLogin WorkLoginLine();
  // One work connection: local target, relay server, then the pipe, run by
  // the calling coroutine (a task of `tasks`, whose stop closes both
  // connections) until it ends. Sets the status text. Both
  // connections are dialled through base::Dial: the target never mistakes a
  // relayed user for one sitting at this machine. The relay and the target
  // are dialled from the calling strand, the relay beside the target while
  // the target's connect has to wait (so the two overlap), else right after
  // it, and not at all when the target failed at once; the login goes out
  // only once the target has answered, so a target that is down never gives
  // the relay a work connection, at most one that closes before its first
  // line. Past kMaxWorkConns of the mapping it fails at once, dialling
  // nothing.
  nv::base::awaitable<nv::base::Status> StartTunnel(std::string addr, int64_t port,
                                                    std::shared_ptr<nv::base::TaskGroup> tasks);
};

using NVClientPtr = std::shared_ptr<NVClient>;

extern std::mutex gMappingClientsLock;
extern std::map<std::string, NVClientPtr> gMappingClients;  // guarded by gMappingClientsLock

// Registers one mapping: {0, "add <name> success!"}; refusals {1, "name: <n> invalid!"},
// {1, "port: <p> invalid!"}, {1, "mappingPort: <p> invalid!"}, {1, "ip: <ip> invalid!"},
// {1, "add <name> exist!"}.
nv::base::Status InitMappingAddr(const std::string& name, const std::string& targetIP, int64_t targetPort,
                                 int64_t mappingPort, bool startFlag);
// Builds the registry from the configuration list; refused entries are
// removed from the list, each removal saved at once. Starts nothing.
void LoadConf();

NVClientPtr GetMappingClient(const std::string& name);
void SetFailedMsg(NVClient& c, std::string text);
std::string GetFailedMsg(const NVClient& c);

// The tunnel client as a service, registered as "nvc": the owner of every
// control session, work connection and pipe. Start binds nothing (sessions
// are started one by one by the mapping operations); Stop clears every
// keep-running flag, closes every session and pipe and waits for them. The
// mapping registry stays.
class NvcService : public nvInit::Service {
 public:
  std::string_view Name() const override { return "nvc"; }
  nv::base::Status Start() override;
  void Stop() override;
  bool Running() const override;
  std::string StatusText() const override;

  // The task group of the running service, or null when stopped.
  std::shared_ptr<nv::base::TaskGroup> Tasks() const;

 private:
  std::mutex start_mu_;  // one Start or Stop at a time
  mutable std::mutex mu_;
  std::shared_ptr<nv::base::TaskGroup> tasks_;  // guarded by mu_
};

// The task group of the registered, running "nvc" service, or null.
std::shared_ptr<nv::base::TaskGroup> RunningTasks();

}  // namespace client
