// The console's operations on the two proxies: change the "proxy" and
// "socks5" records of the live configuration, stop and start the servers,
// and save on success. Each answers {code, message}; a save that fails puts
// the record back, brings the server back to what the file says and answers
// {1, "save config failed(...)"}. The operations of one proxy run one at a
// time. Any thread except a network thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/core/status.h"

namespace oper {

// A non-empty address or a port other than 0 that differs from the stored
// one replaces it and restarts a running server; the pair replaces the
// stored one (an empty pair removes the credentials); the switch goes on.
// {1, "port is occupied"} when a new port is held elsewhere, {1, "not running"}
// when the server does not listen afterwards, {0, "success"}.
base::Status ProxyUpdate(const std::string& ip, const std::string& username, const std::string& password,
                         int64_t port);
// {0, "already running"}, {1, "port is occupied"}, {1, "not running"} or {0, "success"}.
base::Status ProxyStart();
// {1, "failed"} when the server still listens, else switch off and {0, "success"}.
base::Status ProxyStop();

// Stores what Socks5Update is given as ProxyUpdate does, always restarts
// the server and switches it on when it listens again.
base::Status Socks5Update(const std::string& ip, const std::string& username, const std::string& password,
                          int64_t port);
base::Status Socks5Stop();

}  // namespace oper
