// Service start-up, the temporary-storage cleaner, the removal of what an
// online upgrade left behind, and the restart of the process.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/core/status.h"
#include "core/nvInit/services.h"

namespace nvInit {

// Registers every service of the process (the console excepted, which main
// registers first), in the start-up order; starts none. Defined with the
// executable, which names every subsystem.
void RegisterServices();
// RegisterServices, then StartServices: every service started once by its
// boot rule, in that order. Called once by main.
void StartService();

// Makes SIGTERM and SIGINT stop the process in order (WaitForStopSignal); a
// second one ends it at once (status 128 + the signal). A handler, not the
// default action: a process that is PID 1 of its namespace ignores signals
// it has no handler for. Called once by main, before any thread starts.
void InstallStopSignals();
// Waits for the first stop signal, then stops the console and then every
// other registered service (last registered first), saves the user-action entries not saved yet,
// drains the program log and ends the process with status 0. A stop that
// takes longer than kStopLimit ends it with status 1, naming the service
// that still stops.
[[noreturn]] void WaitForStopSignal();

// The cleaner's loop, the body of the "cleaner" service: a pass at once, then
// one every 60 seconds until `tasks` stops, with the folder and age read anew
// from the configuration; each pass also removes what interrupted uploads
// and settings saves left (ClearAbandonedTemporaries).
base::awaitable<void> cleartmpStorage(TaskService::TasksPtr tasks);
// One pass of the cleaner over `dir` at Unix time `now`: removes the files and
// the empty folders whose modification time lies `maxAge` or more seconds
// back; never `dir` itself. An age below 60 counts as 43200.
void ClearTmpStorageOnce(const std::string& dir, int64_t maxAge, int64_t now);

// What the name of an upload's temporary file (in the target's own folder)
// begins with: hidden (a leading "."), so no listing shows an upload in
// progress, and the same in every version, since the list of uploads in
// progress names its entries after these files and the cleaner removes what
// an earlier run left by it.
inline constexpr std::string_view kUploadTempPrefix = ".nvupload-";

// The folder of the temporary storage `tmpStorage` that lists the uploads in
// progress (one locked file per upload naming its hidden ".nvupload-" file).
std::string UploadListFolder(const std::string& tmpStorage);
// Removes what interrupted writes left: the ".nvupload-" file of every listed
// upload that no live upload holds (with its entry), and the temporary files
// of an interrupted save in `confDir` (base::IsTempName; when `atStart` those made
// before this process started, else those older than 60 seconds, so a save
// in progress keeps its copy).
void ClearAbandonedTemporaries(const std::string& tmpStorage, const std::string& confDir, bool atStart,
                               int64_t now);

// Removes the marker and the ".nv" copies that an online upgrade leaves,
// relative to the working directory; logs each one found.
void ClearUpgradeCacheFile();
// Removes one file or empty folder when it exists and logs the outcome.
void deleteTmpFile(const std::string& path);

// Ends the process with `code` from any thread. The other threads still run,
// so static destructors must not: the user-action entries not saved yet are
// saved and the program log's queue and the outputs flushed first.
[[noreturn]] void EndProcess(int code);

// Starts a new copy of the program and ends this one 1 second later (exit
// status 0). Returns only on failure: code 1 with "get exec path failed(...)"
// or "start process failed(...)", also written to the user-action log.
base::Status RestartWindowsProcess();
// The same with an explicit executable; `exitAfter` false leaves this process
// running (tests).
base::Status RestartProcess(const std::string& exePath, bool exitAfter);

}  // namespace nvInit
