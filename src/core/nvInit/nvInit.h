// Service start-up, the temporary-storage cleaner, the removal of what an
// online upgrade left behind, and the restart of the process.
#pragma once

#include <cstdint>
#include <string>

#include "base/status.h"

namespace nvInit {

// Starts every service once, in the start-up order (defined with the
// executable, which names every subsystem). Called once by main.
void StartService();

// Starts the cleaner as a task on the io_context: a pass at once, then one
// every 60 seconds, with the folder and age read anew from the configuration;
// each pass also removes what interrupted uploads and settings saves left
// (ClearAbandonedTemporaries).
void StartTmpStorageCleaner();
// One pass of the cleaner over `dir` at Unix time `now`: removes the files and
// the empty folders whose modification time lies `maxAge` or more seconds
// back; never `dir` itself. An age below 60 counts as 43200.
void ClearTmpStorageOnce(const std::string& dir, int64_t maxAge, int64_t now);

// The folder of the temporary storage `tmpStorage` that lists the uploads in
// progress (one locked file per upload naming its hidden ".nvupload-" file).
std::string UploadListFolder(const std::string& tmpStorage);
// Removes what interrupted writes left: the ".nvupload-" file of every listed
// upload that no live upload holds (with its entry), and the "*.tmp-XXXXXX"
// copies of an interrupted save in `confDir` (when `atStart` those made
// before this process started, else those older than 60 seconds, so a save
// in progress keeps its copy).
void ClearAbandonedTemporaries(const std::string& tmpStorage, const std::string& confDir, bool atStart,
                               int64_t now);

// Removes the marker and the ".nv" copies that an online upgrade leaves,
// relative to the working directory; logs each one found.
void ClearUpgradeCacheFile();
// Removes one file or empty folder when it exists and logs the outcome.
void deleteTmpFile(const std::string& path);

// Starts a new copy of the program and ends this one 1 second later (exit
// status 0). Returns only on failure: code 1 with "get exec path failed(...)"
// or "start process failed(...)", also written to the user-action log.
base::Status RestartWindowsProcess();
// The same with an explicit executable; `exitAfter` false leaves this process
// running (tests).
base::Status RestartProcess(const std::string& exePath, bool exitAfter);

}  // namespace nvInit
