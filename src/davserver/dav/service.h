// The WebDAV service: one HTTP or HTTPS server on a port of its own whose
// every request passes the gate (Basic authentication against the account
// table, the folder page for GET, the read-only and no-delete rights, the
// write-path test of multi-root accounts) before the account's own WebDAV
// handler serves it. Starts and stops may come from any thread except a
// network thread; they run one at a time, and a stop returns only once the
// account table of its run has been emptied, so a start right after it
// fills a table that nothing empties behind it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/core/status.h"
#include "base/http/request.h"
#include "base/http/server.h"
#include "core/nvInit/services.h"

namespace dav {

namespace http = nv::base::http;

// The WebDAV port in the configuration and how it is settled: outside
// 1-65535 it becomes 8900 ("davPort <n> Invalid， set 8900 "); a taken port
// moves up by one until a free one is found ("Try davPort <n>" for each;
// past 65535 the process exits with status 1); a changed port is saved.
nvInit::PortRule WebdavPortRule();
// How the start-up starts the service: with the WebDAV switch on, its port
// settled, in the background.
nvInit::BootRule WebdavBootRule();
// Nothing while running. Else the port settled as WebdavPortRule says, then
// StartDavService with it and the configured protocol.
void StartWebdav();
// Fills the account table and serves on 0.0.0.0:port, over TLS with
// conf/cert.pem and conf/key.pem beside the executable when `protocol` is
// exactly "https", else plain HTTP. A failure to listen empties the table
// again and leaves the service stopped; its text is the answer.
base::Status StartDavService(int64_t port, const std::string& protocol);
// Graceful stop (open connections get up to 3 s); nothing when stopped.
void StopWebdav();
bool DavRunning();
// The port of the current run (0 when stopped).
uint16_t DavPort();

// The gate: every request of the WebDAV port.
void ProcessDavHandler(http::Request& req, http::Response& res);
// Before a request's body is read: kRefused when ProcessDavHandler will
// refuse its credentials (none, locked out, unknown account, wrong
// password), so that no body is read for it; else kKnown. It counts no
// failure: the handler does that when it answers.
http::Sender DavBodySender(http::Request& req);
// Whether a writing method may touch `path` under `root` (the served form):
// always for one folder; for a multi-root form only below a top-level entry.
bool IsPathContainWebdav(std::string_view path, std::string_view root);

// The service object, named "webdav". The first call also has the console's
// account operations keep the account table in step (RegisterAccountHook).
std::shared_ptr<nvInit::Service> WebdavService();

}  // namespace dav
