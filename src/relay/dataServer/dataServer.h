// The directory client: the node's side of the relay directory. It registers
// the node's own tunnel server (LocalServer) at the directory the
// configuration names (admin DCIpAddr, DCPort, DCToken), keeps that
// registration and the node's choice of relay server alive with heartbeats,
// selects the saved relay server again after every registration (which
// starts the mappings), re-checks the mappings every 10 minutes and asks the
// version service for newer releases.
//
// Every call to the directory is one HTTP exchange of at most 3 seconds (it
// blocks the calling thread: call the functions below on the control
// executor, base::RunOutbound or a route marked for it, never on a network
// thread, the handler pool or the blocking pool). While the
// client is closed (SelectServer "isClose") every call fails with "Server
// service has been shut down" before anything is sent. Values in the request
// addresses are percent-encoded.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "base/core/json.h"
#include "base/core/status.h"
#include "core/nvInit/services.h"

namespace dataServer {

// Run-time values, never saved.
extern std::atomic<bool> gDCRegistered;   // the last registration attempt succeeded
extern std::atomic<bool> gDCHeartbeatOk;  // the last heartbeat succeeded
std::string NodeUid();                    // gNodeUid, 32 hex digits once InitDataCenter ran
std::string DCKey();                      // gDCKey: the key of the last successful registration
void ClearDCKey();                        // the directory settings changed
std::string DCTips();                     // gDCTips: the directory's tips text

// The waits of the four tasks; tests shorten them before InitDataCenter.
struct Intervals {
  std::chrono::milliseconds RegisterWhileHeartbeatOk{90000};  // registration: nothing to do while heartbeats succeed
  std::chrono::milliseconds RegisterRetry{10000};             // registration: after a failure
  std::chrono::milliseconds RegisterAgain{60000};             // registration: after a success
  std::chrono::milliseconds ReselectPause{1000};              // registration: before the re-selection
  std::chrono::milliseconds HeartbeatUnregistered{1000};      // heartbeat: polling for a registration
  std::chrono::milliseconds HeartbeatRetry{90000};            // heartbeat: after a failure
  std::chrono::milliseconds HeartbeatAgain{30000};            // heartbeat: after a success
  std::chrono::milliseconds VersionRetry{600000};             // version check: after a failure
  std::chrono::milliseconds VersionAgain{3600000};            // version check: after a success
  std::chrono::milliseconds MappingCheck{600000};             // mapping re-check period
};
Intervals GetIntervals();
void SetIntervals(const Intervals& i);

// One registration (create-client-service) under `name`. On success DCKey()
// holds the returned key. On failure: the error, and the directory's errMsg
// as the failure text ("" for a transport or decoding failure).
std::pair<base::Status, std::string> PostConnectDataServer(const std::string& name);
// Reports the current LocalServer record under DCKey() (update-client-service).
base::Status UpdateLocalServer();
// One heartbeat (pn, sn, ks); an answer with errCode 100 clears gServerChosen.
base::Status GetFromHB(const std::string& pn, const std::string& sn);

// What a list answer may be: 32 MiB of text, 524,288 values (an entry of
// every registered relay has about sixteen), so that parsing one costs
// at most about 64 MiB beside its text however it is made.
inline constexpr base::JsonLimits kServerListLimits{base::kJsonMaxDepth, size_t{32} << 20, size_t{1} << 19};

// The list answer text for `scope` ("all" lists every entry); registers first
// when no key is held. A transport failure is "get server data failed".
// Other answers of the directory are bounded to 64 KiB.
base::Result<std::string> GetServerList(const std::string& scope);
base::Result<std::string> GetServerInfo(const std::string& pn, const std::string& scope);
// Selects the listed relay server named `name` (the first entry of that
// name), fills SelectServer (IP "127.0.0.1" for the node's own server), saves
// and starts the mappings. "not found name" when it is not listed; a refused
// select call clears gServerChosen and keeps the saved record. The
// registration's re-selection passes `onlyIfStill`: the record is filled
// only while it still names that server, so a choice given up or changed
// meanwhile stays as the user left it ("selection changed").
base::Status SelectServer(const std::string& name, bool onlyIfStill = false);
base::Status PostSelectServer(const std::string& pn, const std::string& sn);
// Empties the selected relay server's record in the live configuration and
// clears gServerChosen, both under gConfigLock; the caller saves.
void ForgetSelectedServer();
// Gives the selected relay server up: "not choose server" when none is saved
// (nothing is sent); on success the record is emptied and saved. Running
// mappings are not stopped here.
base::Status UnSelectServer();
base::Status PostUnSelectServer(const std::string& pn, const std::string& sn);

// Computes the node identity and starts the client's four services:
// "dcRegister", "dcHeartbeat", "versionCheck", "mappingCheck" (registering
// those not registered yet), as the start-up does with the rules
// RegisterDataCenter gives them (tests); returns at once.
void InitDataCenter();
// Registers the four services, none started, and sets UpdateLocalServer as
// the tunnel server's report (oper::SetLocalServerReport). Their rules start
// them at start-up, the node identity computed first.
void RegisterDataCenter();

// A service that runs one endless task of the directory client on the
// shared runtime: Start spawns it afresh, Stop ends its waits and waits for
// it (at most one directory call of 3 seconds). Any thread.
class LoopService : public nvInit::TaskService {
 public:
  enum class Kind { kRegister, kHeartbeat, kVersion, kMappingCheck };
  explicit LoopService(Kind kind);
};

}  // namespace dataServer
