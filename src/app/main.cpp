// The program's entry: load the configuration, open the program log, make
// sure no other copy runs, start the console and every service, then wait
// for SIGTERM or SIGINT, which stops them all in order.
#include <malloc.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/io/admission.h"
#include "base/io/heap_return.h"
#include "base/io/runtime.h"
#include "app/router.h"
#include "console/web/web.h"
#include "core/header/config.h"
#include "core/nvInit/nvInit.h"
#include "core/nvInit/services.h"
#include "core/nvlog/nvlog.h"
#include "core/nvservice/nvservice.h"
#include "tunnel/client/client.h"
#include "tunnel/server/server.h"

namespace {

constexpr auto kSecondCopyWait = std::chrono::seconds(3);

void OpenProgramLog() {
  std::string output, level;
  int64_t days;
  {
    std::lock_guard lock(header::gConfigLock);
    output = header::TotalData.LogData.Output;
    level = header::TotalData.LogData.Level;
    days = header::TotalData.LogData.Day;
  }
  nvlog::InitLog(output == "console" ? "console" : "file", output, level, days);
}

// A copy that is restarting ends within a second, so one second look suffices.
bool AnotherCopyRuns() {
  if (!nvservice::IsExeRuning(nvservice::kExeName)) return false;
  nvlog::Error("program is running, wait 3s");
  std::this_thread::sleep_for(kSecondCopyWait);
  if (!nvservice::IsExeRuning(nvservice::kExeName)) return false;
  nvlog::Error("program is running, exiting...");
  return true;
}

}  // namespace

int main() {
  // glibc trims the heap top after every large free; archives of many small
  // files then fault it in again for every entry.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // Setting the trim threshold also freezes the mmap threshold at 128 KiB:
  // name it, so 256 KiB body pieces and 1 MiB file buffers come from the
  // heap instead of an mmap/munmap pair each.
  mallopt(M_MMAP_THRESHOLD, 16 << 20);
  // A few shared arenas. A large reply is built on one of the many handler
  // threads and freed on a network thread: with an arena per thread every
  // handler thread faulted in its own megabytes for its first listings (a
  // 10,000-entry PROPFIND: 1,650 page faults and 3 times the time per
  // request until each thread had one). One arena for all keeps the heap
  // flattest under a steady load, but its lock halves the console's JSON
  // answers (get-currentuser/api 0.55 against 1.22 of nginx's rate); what
  // four keep free the periodic trim below hands back.
  constexpr int kArenas = 4;
  mallopt(M_ARENA_MAX, kArenas);
  signal(SIGPIPE, SIG_IGN);
  // Every connection takes a descriptor: the soft limit goes up to the hard
  // one, and admission shares it out (with a reserve for the console).
  base::RaiseDescriptorLimit();
  nvInit::InstallStopSignals();
  base::SetUnexpectedHandler([](std::string_view what) { nvlog::Error("unexpected failure: {}", what); });
  try {
    header::InitConfig();
    client::LoadConf();  // the tunnel client's mapping list
    server::LoadConf();  // the tunnel server claims its control port
    OpenProgramLog();
    nvlog::Info("main begin, version={}", header::gVersion);
    if (AnotherCopyRuns()) return 0;

    base::StartIoThreads();
    auto console = std::make_shared<web::ConsoleService>(routers::InitRouter);
    nvInit::RegisterService(console);
    web::StartWebServer(*console);  // binds at once; serves on the io threads
    nvInit::StartService();
    // Start-up's scratch memory (every page template parsed once to check it,
    // configuration text, library set-up) is free now but stays written in
    // the heaps, as the trim threshold above keeps glibc from returning it:
    // hand those pages back once, so the idle process keeps only what it uses.
    malloc_trim(0);
    // And from then on, whatever a burst of load left free in the arenas.
    base::StartHeapReturn();

    nvInit::WaitForStopSignal();
  } catch (...) {
    nvlog::Error("-----------{}---------------", header::gVersion);
    nvlog::Error("恢复运行：{}", nvlog::FailureText(std::current_exception()));
    nvlog::Error("堆栈信息：{}", nvlog::StackText());
    nvlog::Error("--------------------------");
  }
  nvlog::Flush();
  return 0;
}
