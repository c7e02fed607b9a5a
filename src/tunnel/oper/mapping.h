// The operations behind the mapping console and the directory client: list,
// add, update and delete port mappings, start and stop one mapping or all of
// them, the periodic re-check, and the start and stop of the node's own
// tunnel server. They keep the configuration list "map" and the mapping
// registry (client.h) in step and save the configuration after each change.
// A change whose file cannot be written is put back and answered
// {1, "save config failed(...)"}; a deletion or a stop is stored before the
// mapping's session ends, a start before it begins.
//
// Every operation answers {code, text}: 0 for success (a 0 may still say that
// nothing was done: "not choose server"), 1 for a refusal. They block for at
// most a pause of about a second: call them from the handler pool or the
// blocking pool, never from a network thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/core/status.h"
#include "core/header/config.h"

namespace oper {

// A relay server selected through the directory holds. Set and cleared by the
// directory client; while clear every start answers {0, "not choose server"}.
extern std::atomic<bool> gServerChosen;

// How a start or a stop treats the status text, the start flag and
// "startStatus" (see the .cpp for the table).
inline constexpr const char* kModeInit = "init";
inline constexpr const char* kModeSingle = "single";
inline constexpr const char* kModeUpdate = "update";
inline constexpr const char* kModeAll = "all";

// The pause between the stop and the start of an update, and after the start
// of the local tunnel server's listener (1 s; tests shorten it).
void SetOperPause(std::chrono::milliseconds pause);
void OperPause();  // sleeps that pause

struct MappingList {
  std::vector<header::MappingData> data;  // one row per registered mapping, "result" its status text
  std::string serverIP;                   // SelectServer "ip"
};
MappingList GetMapping();

// {0, "add <name> success!"} or the registration's refusal (nothing changes).
// Adding does not start the mapping.
base::Status AddMappingItem(const std::string& name, const std::string& protocol, const std::string& targetIP,
                            int64_t targetPort, int64_t mappingPort, bool startFlag, const std::string& result);
// {1, "name unexist"}; a changed target or mapping port deletes and adds the
// mapping anew (a refused add answers its refusal, the mapping stays deleted)
// and starts it in mode "single"; otherwise the mapping is restarted in mode
// "update". {0, "success"}.
base::Status UpdateMapping(const std::string& name, const std::string& protocol, const std::string& targetIP,
                           int64_t targetPort, int64_t mappingPort, bool startFlag, const std::string& result);
// {0, "delete name:<n> success!"}, {1, "name:<n> unexist!"}.
base::Status DeleteMapping(const std::string& name);
base::Status DelMappingItem(const std::string& name);

// {0, "not choose server"} while no relay server is chosen; {1, "not found
// name"}; in mode "init" with the start flag off {1, "StartStatus is off"}.
// An "init" start of a mapping whose session still runs starts no second one.
base::Status StartMappingService(const std::string& name, const std::string& mode);
// {1, "not found name"}, else {0, "success"}.
base::Status StopMappingService(const std::string& name, const std::string& mode);
base::Status StartAllMapping();
base::Status InitAllMapping();
base::Status StopAllMapping();
// While a relay server is chosen: an "init" start of every mapping whose start
// flag is on and whose status text is exactly "not connect".
void PeroidCheckAllMapping();

// The node's own tunnel server (its control listener on LocalServer "port").
base::Status NVSStart();
base::Status NVSStop();
base::Status NVSRestart();

// Who hears of the local tunnel server's settings and switch: the directory
// client sets its report once at start (before the console serves);
// ReportLocalServer calls it after every change the console stores and
// answers what it answered, {0, ""} while nothing is set. Any thread.
using LocalServerReport = std::function<base::Status()>;
void SetLocalServerReport(LocalServerReport report);
base::Status ReportLocalServer();

}  // namespace oper
