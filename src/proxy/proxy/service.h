// The two proxies as services of this process: their starts from the live
// configuration (status texts in its "proxy" and "socks5" records), their
// stops, and the service objects that the program registers under "proxy"
// and "socks5". Nothing here saves the configuration; the console's
// operations do. Every function may be called from any thread except a
// network thread (starts and stops wait for tasks).
#pragma once

#include <memory>
#include <string>

#include "base/core/status.h"
#include "core/nvInit/services.h"
#include "proxy/proxy/proxy.h"
#include "proxy/proxy/socks5.h"

namespace proxy {

// The HTTP proxy. Switch off: status "not running", nothing listens. Else the
// credentials pair is renewed (also for a server that keeps running), and a
// server that is not running starts on the configured address and port:
// "running" on success, "listen failed" when the bind fails, "connect failed"
// for a port outside 1-65535.
base::Status StartNVMap();
// Binds the HTTP proxy on ip:port unless it already listens.
base::Status StartHttpsService(const std::string& ip, int64_t port);
// Stops accepting; tunnels and requests in progress run on until a side closes.
void StopHttpsService();
bool HttpsProxyRunning();

// The SOCKS5 proxy at start-up: status "not running", and with the switch on a
// start as UpdateAndStartSocks5Service.
base::Status MainStartSocks5Service();
// A new run on the configured address and port with the configured pair:
// "running", or "start failed" when the bind fails.
base::Status UpdateAndStartSocks5Service();
// Stops accepting (relays in progress run on): 0 and status "not running"
// when the listener is closed, 1 otherwise.
int StopSocks5Server();
bool Socks5Running();

// The servers themselves (tests reach their ports through them).
HttpProxyServer& HttpsServer();
Socks5Server& Socks5ServerInstance();

// The service objects, named "proxy" and "socks5".
std::shared_ptr<nvInit::Service> HttpProxyService();
std::shared_ptr<nvInit::Service> Socks5Service();

}  // namespace proxy
