// The tunnel server's mapping ports: one NVServer per port opened for a
// logged-in tunnel client, the registry of them by port text, the pool of
// work connections waiting for an outside user, and the pairing of each user
// connection with one work connection through the pipe. The control service
// (nvs) creates and closes them.
//
// Pairing: a user connection takes a pooled work connection at once, or
// waits in the port's line of users, as data (no task of its own), having
// asked the client for one. The pair is made on the thread where its second
// half arrives: a work connection that finds a user waiting takes the user's
// socket into its own thread's reactor and starts the pipe there, so the
// user's thread is not woken for it. One timer per port closes users that
// waited the work-connection wait in vain.
//
// Threads: a mapping port has one listener per network thread, each with
// its accept task, the user connections it accepts starting on that
// thread's context (the first on the executor of the control connection
// that owns the server); a pipe runs on the thread of the half that came
// last. Every method may be called from any thread.
// Every task of a mapping runs in the task group of the tunnel server service
// (nvs) that created it, so the service's Stop ends them all.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/io/admission.h"
#include "base/io/async.h"
#include "base/io/asio.hpp"
#include "base/core/status.h"
#include "base/io/task_group.h"
#include "core/utils/utils.h"
#include "tunnel/conn/conn.h"

namespace server {

inline constexpr size_t kWorkPoolSize = 100;     // work connections waiting for a user, per port
inline constexpr size_t kRequestQueueSize = 1024;  // work-connection requests not yet sent to the client
// User connections of one mapping port that wait for their work connection;
// each has asked the client for one, so a flood of users must not become a
// flood of requests. Past it a new user connection is closed at once.
inline constexpr size_t kMaxUnpairedUsers = 128;

// A logged-in work connection and its place in the control port's admission,
// held for as long as the connection lives.
struct WorkConn {
  conn::ConnPtr conn;
  std::shared_ptr<nv::base::Admission::Ticket> ticket;
};

inline constexpr int64_t kStatusNew = 0;
inline constexpr int64_t kStatusWorking = 1;
inline constexpr int64_t kStatusClosed = 2;

// What a working control connection offers its mapping: one request for a
// work connection, sent (or queued behind what its writer is sending) from
// the caller's thread. False once the connection's writer has ended.
class WorkConnRequester {
 public:
  virtual ~WorkConnRequester() = default;
  virtual bool RequestWorkConn() = 0;
};

class NVServer : public std::enable_shared_from_this<NVServer> {
 public:
  NVServer(std::string name, std::string type, std::string bindAddr, int64_t port,
           std::shared_ptr<nv::base::TaskGroup> tasks);

  utils::BaseConf BaseConf;  // Name = the port's decimal text; flags copied from the control login
  std::string BindAddr;
  int64_t ListenPort = 0;

  int64_t Status() const;
  // Keeps the control connection and listens on BindAddr:port; the first
  // accept task and the waiting users' timer run on `ex` (the control
  // connection's executor). A listen
  // failure is answered with the system's text and leaves the server new
  // (status 0).
  nv::base::Status StartMapService(conn::ConnPtr ctl, int64_t port, const asio::any_io_executor& ex);
  // A work connection whose login passed pairs with the user that waited
  // longest, or joins the pool when no user waits; a closing server or a
  // full pool closes it instead (the offer never waits). A pair made here
  // is answered as its pipe, not started yet: the caller, the work
  // connection's own task, runs it on this thread (no task to start for
  // it). Nothing is answered when no pair was made.
  std::optional<nv::base::awaitable<void>> RegisterFirstConnect(WorkConn work);
  // Waits for one work-connection request; true when the server was closed.
  nv::base::awaitable<bool> WaitThirdpartyConn();
  // The working control connection's writer, which getWorkConn asks first;
  // requests wait in the request queue only while there is none (or it has
  // ended). Null forgets it.
  void SetRequester(std::shared_ptr<WorkConnRequester> r);
  // Closes the port, the pool (and the connections in it), the request queue
  // and the control connection; running pipes go on. Any number of times.
  void Close();
  // Blocks until the ports closed by Close are free again (see Listener::AwaitClose).
  void AwaitClosed();
  // Work connections waiting in the pool now.
  size_t PooledWorkConns() const;
  // User connections waiting for a work connection now.
  size_t UnpairedUsers() const { return unpaired_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  // A user connection in the line for a work connection.
  struct WaitingUser {
    conn::ConnPtr user;
    nv::base::Admission::TicketPtr ticket;
    Clock::time_point due;  // closed then, unpaired
  };

  // These hold `self` so that a replaced registry entry lives on until they end.
  // `reports`: this loop logs the port's close (one of the port's listeners does).
  nv::base::awaitable<void> AcceptLoop(std::shared_ptr<NVServer> self, conn::ListenerPtr l, bool reports);
  // A new user connection (counted unpaired): the pool first (a pooled
  // connection that its client has closed since is dropped); when empty, the
  // user joins the line and one request goes to the client (straight
  // through the control connection's writer, else through the request
  // queue), from this thread. Nothing is asked for ahead of a user: the
  // client opens a connection to its target for every work connection, and
  // a target must never see connections that no user made.
  void OfferUser(const std::shared_ptr<NVServer>& self, conn::ConnPtr user, nv::base::Admission::TicketPtr ticket);
  // Starts the pipe of a pair on `ex` (the thread of its half that came
  // last); the user's ticket is busy already. Closes both when the service
  // is stopping.
  void StartPipe(const std::shared_ptr<NVServer>& self, const asio::any_io_executor& ex, conn::ConnPtr user,
                 nv::base::Admission::TicketPtr ticket, WorkConn work);
  nv::base::awaitable<void> Pipe(std::shared_ptr<NVServer> self, conn::ConnPtr user,
                                 nv::base::Admission::TicketPtr ticket, WorkConn work);
  // Closes the users whose wait has passed, then sleeps until the next one's
  // due (or a whole wait when none waits), until the port closes.
  nv::base::awaitable<void> ExpireLoop(std::shared_ptr<NVServer> self);
  // Takes every waiting user out of the line (with mutex_ held).
  std::vector<WaitingUser> TakeWaitingLocked();
  // Closes users taken out of the line, unpaired.
  void CloseUnpaired(std::vector<WaitingUser> users);
  // Counts one more user waiting for its pair; false at kMaxUnpairedUsers.
  bool ClaimUnpaired();

  const std::shared_ptr<nv::base::TaskGroup> tasks_;
  mutable std::mutex mutex_;
  int64_t status_ = kStatusNew;          // guarded by mutex_
  int64_t noticeWorkConnClose_ = 0;      // guarded by mutex_
  conn::ConnPtr CtlConn_;                // guarded by mutex_
  std::shared_ptr<WorkConnRequester> requester_;  // guarded by mutex_
  std::vector<conn::ListenerPtr> listeners_;  // guarded by mutex_
  // The port's user connections, admitted as every listener's are.
  std::shared_ptr<nv::base::Admission> admission_;  // set before the accept tasks start
  std::atomic<size_t> unpaired_{0};
  nv::base::AsyncQueue<int64_t> ctlMsgChan_{kRequestQueueSize};
  std::deque<WorkConn> pool_;          // guarded by mutex_: at most kWorkPoolSize, the oldest first
  std::deque<WaitingUser> waiting_;    // guarded by mutex_: the longest waiting first
  // The waiting users' timer, on the first listener's executor, and when it
  // is due to look at the line next (an earlier newcomer wakes it).
  std::unique_ptr<asio::steady_timer> expiry_;  // set before the tasks start
  Clock::time_point expiry_at_ = Clock::time_point::max();  // guarded by mutex_
};

using NVServerPtr = std::shared_ptr<NVServer>;

// Registers a new server under `name`, replacing any earlier one; its tasks
// run in `tasks`.
void NewMappingServer(const std::string& name, const std::string& type, const std::string& bindAddr, int64_t port,
                      std::shared_ptr<nv::base::TaskGroup> tasks);
// The server registered under `name`, or null.
NVServerPtr GetMappingServer(const std::string& name);
// Every registered server (for an orderly stop).
std::vector<NVServerPtr> AllMappingServers();
// Closes every registered server and forgets them all (the service's stop);
// answers them.
std::vector<NVServerPtr> CloseAllMappingServers();
// Drops the entry under `name`, if any. Nothing in the service removes
// entries; tests use it to lose one between the login check and the answer.
void ForgetMappingServer(const std::string& name);

// Tests only: when set, runs with the port just before a mapping port
// listens; a failure it answers stands in for the system's listen error.
void SetListenHookForTest(std::function<nv::base::Status(int64_t port)> hook);

// Start-up: moves the control port up while it is taken, printing
// "Try server Port <n>"; past 65535 the process ends with exit code 1. Only the
// live configuration changes.
void LoadConf();

}  // namespace server
