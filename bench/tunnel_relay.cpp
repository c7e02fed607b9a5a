// Runs a tunnel server and one tunnel client session in this process: the
// mapping port given on the command line forwards to the target port through
// the encrypted pipe (gzip off). Prints "ready" once the mapping works, then
// serves until killed. The program log goes nowhere, at the level that the
// environment's NV_LOG_LEVEL names ("info" as the service's own default), so
// the lines a connection logs cost what they cost in the service;
// NV_LOG_CONSOLE=1 writes it to the console instead (for looking into a
// run by hand). Used by bench/tunnel.sh.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "base/io/runtime.h"
#include "core/header/config.h"
#include "core/nvlog/nvlog.h"
#include "core/nvInit/services.h"
#include "tunnel/client/client.h"
#include "tunnel/nvc/process.h"
#include "tunnel/nvs/nvs.h"
#include "tunnel/server/server.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <control port> <mapping port> <target port>\n", argv[0]);
    return 2;
  }
  int ctl = std::atoi(argv[1]), mapping = std::atoi(argv[2]), target = std::atoi(argv[3]);
  {
    std::lock_guard lock(header::gConfigLock);
    header::TotalData.LocalServer.Port = ctl;
    header::TotalData.LocalServer.Switch = true;
    header::TotalData.LocalServer.Token = "bench123";
    header::TotalData.SelectServer.IP = "127.0.0.1";
    header::TotalData.SelectServer.Port = ctl;
    header::TotalData.SelectServer.Token = "bench123";
    header::gValidPorts.set();
  }
  const char* level = std::getenv("NV_LOG_LEVEL");
  nvlog::SetLogLevel(level ? level : "info");
  if (std::getenv("NV_LOG_CONSOLE")) nvlog::SetLogFile("console", "", 0);
  nv::base::StartIoThreads();
  auto tunnelServer = std::make_shared<nvs::NvsService>();
  auto tunnelClient = std::make_shared<client::NvcService>();
  nvInit::RegisterService(tunnelServer);
  nvInit::RegisterService(tunnelClient);
  if (!tunnelServer->Start().ok() || !tunnelClient->Start().ok()) return 1;
  client::InitMappingAddr("bench", "127.0.0.1", target, mapping, true);
  auto rec = client::GetMappingClient("bench");
  nvc::StartControlProcess(rec);
  while (client::GetFailedMsg(*rec).rfind("success", 0) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(10));
}
