/*
 * Builds the console's routes once, puts a request frame around them and serves the result over
 * http or https. StartWebServer drives the start: it builds the router, settles the port, stores
 * it in the shared configuration and then calls ConsoleService::Start, which reads the port back
 * from there. A request passes the frame with its cross-origin guard before the router picks a
 * handler. Static files come from the disk or the compiled-in store, chosen when the router is
 * built. In ConsoleService, start_mu_ keeps starts and stops apart, while mu_ guards the fields
 * and is not held while a server stops.
 */
#include "console/web/web.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <utility>
#include <vector>


#include "base/core/text.h"
#include "base/http/file_serve.h"
#include "base/http/middleware.h"
#include "base/io/runtime.h"
#include "console/controllers/access.h"
#include "console/controllers/console.h"
#include "console/controllers/reply.h"
#include "console/web/origin.h"
#include "console/web/templates.h"
#include "core/header/config.h"
#include "core/logs/logs.h"
#include "core/nvInit/nvInit.h"
#include "core/nvlog/nvlog.h"
#include "core/userLog/log.h"
#include "core/utils/utils.h"
#include "frontend/asset/asset.h"

namespace web {

namespace {

constexpr int64_t kDefaultPort = 8866;

void NoRouteReply(http::Request&, http::Response& res) {
  // What a failed file answer may have set goes; the cross-origin headers,
  // set before any route ran, stay.
  std::vector<std::pair<std::string, std::string>> cors;
  for (const auto& f : res.header()) {
    std::string_view name(f.name_string().data(), f.name_string().size());
    // 15 is the length of "Access-Control-". Name and value are copied into strings because the
    // header they point into is cleared below.
    if (http::EqualsNoCase(name.substr(0, std::min<size_t>(name.size(), 15)), "Access-Control-"))
      cors.emplace_back(std::string(name), std::string(f.value()));
  }
  res.header() = {};
  for (const auto& [name, value] : cors) res.AddHeader(name, value);
  controllers::SendJsonReply(res, 404, "404, page not exists!");
  // Set after the reply, so the HTTP status is 404 whatever SendJsonReply left there.
  res.SetStatus(404);
}

std::string BaseDir() {
  std::string exe = utils::GetExePath();
  // Callers append paths such as "/static/views"; an empty base would turn these into paths from
  // the file system's root, so "." keeps them relative to the working directory.
  return exe.empty() ? "." : exe;
}

// A page of another origin may not change anything, whatever session its
// browser holds; true when the request was refused (answered).
bool RefuseOtherOrigin(http::Request& req, http::Response& res) {
  // The origin is looked at only for methods that change state; a plain read from another page
  // goes on to the router.
  if (!ChangesState(req.method()) || !FromOtherOrigin(req)) return false;
  controllers::RefuseCrossOrigin(req, res);
  return true;
}

std::string DirListing(const std::vector<std::pair<std::string, bool>>& children) {
  std::string out = "<pre>\n";
  for (const auto& [name, dir] : children) {
    // A folder's link ends in a slash, so opening it needs no redirect from ServeStore. The same
    // name is then encoded in two ways, for the link and for the text: "a<b" is shown as "a&lt;b".
    std::string shown = name + (dir ? "/" : "");
    std::string href = nv::base::PercentEncodePath(shown);
    std::string text;
    for (char c : shown) {
      if (c == '<') text += "&lt;";
      else if (c == '>') text += "&gt;";
      else if (c == '&') text += "&amp;";
      else if (c == '"') text += "&#34;";
      else text += c;
    }
    out += "<a href=\"" + href + "\">" + text + "</a>\n";
  }
  return out + "</pre>\n";
}

// Serves /static and /favicon from the compiled-in store.
void ServeStore(http::Request& req, http::Response& res) {
  std::string path = req.Param("filepath");
  auto view = asset::OpenView(path);
  if (!view.ok()) return NoRouteReply(req, res);
  if (view->is_dir) {
    // The links of a listing are relative. Without the closing slash a browser would resolve
    // "a.css" on /static/css to /static/a.css instead of /static/css/a.css.
    if (!req.path().empty() && req.path().back() != '/')
      return res.Redirect(301, nv::base::PercentEncodePath(req.path()) + "/");
    return res.Send(200, DirListing(view->children), "text/html; charset=utf-8");
  }
  // The hold on the content moves into the call, so view->held must not be used afterwards.
  http::ServeShared(req, res, path, view->mod_time, std::move(view->held), {}, view->memory_fd);
}

// Serves /static from <base>/static on the disk, files only.
void ServeDisk(const std::string& root, http::Request& req, http::Response& res) {
  std::string path = req.Param("filepath");
  std::vector<std::string> parts = nv::base::http::CleanPathSegments(path);
  std::string native = root;
  for (const auto& p : parts) native += "/" + p;
  if (!http::ServeFile(req, res, native).ok()) NoRouteReply(req, res);
}

void SaveConfigNow() { header::SaveConfig(); }

// A line on standard output, in order with the program log's console lines.
void PrintLine(std::string text) {
  text += '\n';
  logs::WriteStdout(std::move(text));
}

using nvInit::EndProcess;

}  // namespace

http::Handler ConsoleHandler(const http::Router& router) {
  http::FrameOptions frame;
  frame.tag = "WEB";
  frame.cors = http::FrameOptions::Cors::kAnyOrigin;
  frame.guard = RefuseOtherOrigin;
  frame.answer_status_errors = true;
  // Queued: a stalled reader of stdout never holds the request.
  frame.write = [](std::string_view line) { logs::WriteStdout(line); };
  // The handler keeps a reference, so the router must outlive it. ConsoleService meets this by not
  // replacing router_ once it is set.
  return http::Frame(std::move(frame), [&router](http::Request& req, http::Response& res) { router.Dispatch(req, res); });
}

nv::base::Status BuildRouter(http::Router& router, RouteTable routes) {
  controllers::InitSessionStore();
  router.Get("/favicon/*filepath", ServeStore);
  router.Head("/favicon/*filepath", ServeStore);
  // Answered by a second dispatch under the rewritten path, which the wildcard route above takes;
  // that path differs from this one, so it does not loop.
  router.Get("/favicon.ico", [&router](http::Request& req, http::Response& res) {
    req.set_path("/favicon/favicon.ico");
    router.Dispatch(req, res);
  });
  std::string base = BaseDir();
  // Tested once, at the build: a folder added later counts from the next process start. With the
  // override present its templates must load too; a failure there ends the build and does not fall
  // back to the store.
  if (utils::IsObjectAttribute(base + "/static/images") == 0) {
    auto set = LoadTemplateDir(base + "/static/views");
    if (!set.ok()) return set.status();
    SetTemplates(std::move(*set));
    auto disk = [root = base + "/static"](http::Request& req, http::Response& res) { ServeDisk(root, req, res); };
    router.Get("/static/*filepath", disk);
    router.Head("/static/*filepath", disk);
  } else {
    if (auto st = UseStoreTemplates(); !st.ok()) return st;
    router.Get("/static/*filepath", ServeStore);
    router.Head("/static/*filepath", ServeStore);
    // The compiled-in store is memory only: no trip to the handler pool.
    for (const char* m : {"GET", "HEAD"}) {
      router.SetQuick(m, "/static/*filepath");
      router.SetQuick(m, "/favicon/*filepath");
    }
    // GET alone, because no HEAD route is registered for this path.
    router.SetQuick("GET", "/favicon.ico");
  }
  routes(router);
  router.NoRoute(NoRouteReply);
  return nv::base::Status::Ok();
}

nv::base::Status ConsoleService::BuildOnce() {
  std::lock_guard lock(mu_);
  if (!router_) {
    // Set before the build runs, so a failed build is not tried again: later calls return the same
    // stored error. Other callers wait on mu_ until the build is over.
    router_ = std::make_unique<http::Router>();
    built_ = BuildRouter(*router_, routes_);
  }
  return built_;
}

nv::base::Status ConsoleService::Start() {
  std::lock_guard serial(start_mu_);
  if (auto st = BuildOnce(); !st.ok()) return st;
  if (Running()) {
    std::unique_ptr<http::Server> old;
    {
      // The old server is taken out under mu_ but stopped without it. StopBlocking waits for
      // handlers, and one that calls port() or Running() would otherwise wait for mu_ forever.
      // start_mu_ ensures that server_ is still set after the Running check. If a later step
      // fails, the console stays stopped.
      std::lock_guard lock(mu_);
      old = std::move(server_);
    }
    old->StopBlocking();
  }
  int64_t port;
  std::string protocol;
  {
    std::lock_guard lock(header::gConfigLock);
    port = header::TotalData.BasicData.WebPort;
    protocol = header::TotalData.BasicData.WebProtocol;
  }
  // Checked before the cast to 16 bits, where 65536 would become 0.
  if (port < 1 || port > 65535) return nv::base::Status::Fail("web port " + std::to_string(port) + " invalid");
  http::ServerOptions opt;
  opt.port = static_cast<uint16_t>(port);
  // Any value other than "https" is served as plain http.
  const bool https = protocol == "https";
  if (https) {
    std::string base = BaseDir();
    auto tls = http::MakeServerTlsContext(base + "/conf/cert.pem", base + "/conf/key.pem");
    if (!tls.ok()) return tls.status();
    opt.tls = *tls;
  }
  const http::Router* router;
  {
    std::lock_guard lock(mu_);
    // The plain pointer stays valid after the unlock, since router_ is set once and kept as long
    // as the service.
    router = router_.get();
  }
  opt.quick = [router](const http::Request& req) { return router->IsQuick(req.method(), req.path()); };
  // The console's listener keeps the descriptors held back for it, and a
  // body is read only once its sender's session allows it.
  opt.console = true;
  opt.sender = [router](http::Request& req) { return controllers::BodySender(*router, req); };
  nv::base::Status st;
  std::unique_ptr<http::Server> server;
  // Each address gets a new Server. When both fail, as with a taken port, st holds the error of
  // the IPv4 attempt.
  for (const char* any : {"::", "0.0.0.0"}) {
    opt.address = any;
    server = std::make_unique<http::Server>(nv::base::IoContext(), ConsoleHandler(*router));
    st = server->Start(opt);
    if (st.ok()) break;
  }
  if (!st.ok()) return st;
  std::lock_guard lock(mu_);
  // Published only after a successful start, together with the protocol, so Running and StatusText
  // do not see a half-started server.
  server_ = std::move(server);
  protocol_ = https ? "https" : "http";
  return st;
}

void ConsoleService::Stop() {
  std::lock_guard serial(start_mu_);
  std::unique_ptr<http::Server> server;
  {
    std::lock_guard lock(mu_);
    // Running turns false here, before the connections are closed; the blocking stop again happens
    // outside mu_.
    server = std::move(server_);
  }
  if (server) server->StopBlocking();
}

bool ConsoleService::Running() const {
  std::lock_guard lock(mu_);
  return server_ != nullptr;
}

uint16_t ConsoleService::port() const {
  std::lock_guard lock(mu_);
  return server_ ? server_->port() : 0;
}

std::string ConsoleService::StatusText() const {
  std::lock_guard lock(mu_);
  if (!server_) return {};
  return protocol_ + " :" + std::to_string(server_->port());
}

void StartWebServer(ConsoleService& console) {
  if (auto st = console.BuildOnce(); !st.ok()) {
    std::fprintf(stderr, "%s\n", st.text.c_str());
    EndProcess(1);
  }
  int64_t port;
  std::string protocol;
  {
    std::lock_guard lock(header::gConfigLock);
    port = header::TotalData.BasicData.WebPort;
    protocol = header::TotalData.BasicData.WebProtocol;
  }
  // Changes the value in memory only. SaveConfigNow has to follow once the lock is released,
  // because saving takes the same non-recursive mutex.
  auto store_port = [](int64_t p) {
    std::lock_guard lock(header::gConfigLock);
    header::TotalData.BasicData.WebPort = p;
  };
  bool changed = false;
  // A stored 0 or 70000 becomes 8866, and changed makes sure that the correction reaches the file.
  if (port < 1 || port > 65535) {
    nvlog::Error("WebPort {} Invalid， set {} ", port, kDefaultPort);
    port = kDefaultPort;
    changed = true;
  }
  nvInit::PortSearch search;
  search.on_try = [](int64_t p) {
    PrintLine(fmt::format("Try webPort {}", p));
    nvlog::Warn("Try webPort {}", p);
  };
  search.on_exhausted = [&store_port] {
    store_port(kDefaultPort);
    SaveConfigNow();
  };
  // Only a first run looks for another port: a configured one that is taken
  // ends the process.
  if (!header::gFirstRun && utils::PortUse(port)) {
    std::string text = fmt::format("web http port({}) address already in use", port);
    PrintLine(text);
    userLog::SendUserLog(3, "null", text);
    // The port may be the corrected 8866 instead of the stored value, so it is written before the
    // process ends.
    store_port(port);
    SaveConfigNow();
    EndProcess(1);
  }
  bool moved = false;
  port = nvInit::SettlePort(port, search, &moved);
  changed = changed || moved;
  header::gCurWebPort = port;
  // Must come before console.Start, which takes the port from TotalData and not from this
  // variable.
  if (changed) {
    store_port(port);
    SaveConfigNow();
  }

  std::string address = ":" + std::to_string(port);
  nvlog::Info("start web {}", address);
  nv::base::Status st = console.Start();
  if (!st.ok()) {
    if (protocol == "https")
      userLog::SendUserLog(3, "null", "web https server listen({}) failed({})", address, st.text);
    else
      userLog::SendUserLog(3, "null", "web http server listen({}) failed({})", address, st.text);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EndProcess(0);
  }
}

}  // namespace web
