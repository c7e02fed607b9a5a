#include "base/http/middleware.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/runtime.h"
#include "base/text.h"

namespace nv::base::http {

namespace {

// Cross-origin answers; true when the request was a preflight (answered).
bool Cors(FrameOptions::Cors mode, Request& req, Response& res) {
  const std::string_view origin = req.Header("Origin");
  if (origin.empty()) return false;
  if (mode == FrameOptions::Cors::kAnyOrigin) {
    const std::string host(req.Header("Host"));
    if (origin == "http://" + host || origin == "https://" + host) return false;
    res.SetHeader("Access-Control-Allow-Origin", "*");
  } else {
    res.SetHeader("Access-Control-Allow-Origin", origin);
  }
  res.SetHeader("Access-Control-Allow-Credentials", "true");
  if (req.method() == "OPTIONS") {
    res.SetHeader("Access-Control-Allow-Methods", "PUT,PATCH,POST,GET,DELETE");
    res.SetHeader("Access-Control-Allow-Headers", "Origin,Authorization,Content-Type");
    res.SetHeader("Access-Control-Max-Age", "86400");
    res.Send(204, {});
    return true;
  }
  res.SetHeader("Access-Control-Expose-Headers", "Content-Type");
  return false;
}

}  // namespace

std::string AccessLine(std::string_view tag, const Request& req, const Response& res, std::string_view client,
                       std::string_view target) {
  auto took = std::chrono::steady_clock::now() - req.start_time();
  double ms = std::chrono::duration<double, std::milli>(took).count();
  // The stamp changes once a second: each thread formats it once a second,
  // not under the time-zone lock for every request.
  thread_local time_t last = -1;
  thread_local std::string stamp;
  if (time_t now = time(nullptr); now != last) {
    stamp = nv::base::LocalTimeText(now, "%Y/%m/%d - %H:%M:%S");
    last = now;
  }
  return fmt::format("[{}] {} | {:3d} | {:>10.3f}ms | {:>15} | {:<7} \"{}\"\n", tag, stamp, res.status(), ms, client,
                     req.method(), target);
}

Handler Frame(FrameOptions opt, Handler inner) {
  auto o = std::make_shared<const FrameOptions>(std::move(opt));
  return [o, inner = std::move(inner)](Request& req, Response& res) {
    auto recover = [&res] {
      std::fprintf(stderr, "[Recovery] panic recovered: %s\n", CurrentExceptionText().c_str());
      // Answers are sent after the handler returns, so one is never half out.
      res.header() = {};
      res.Send(500, {});
      res.CloseAfter();
    };
    try {
      if (!Cors(o->cors, req, res) && !(o->guard && o->guard(req, res))) inner(req, res);
    } catch (const StatusError& e) {
      if (!o->answer_status_errors) {
        recover();
      } else {
        // A refused request (a form past its limits).
        res.header() = {};
        res.Send(e.status, e.text, "text/plain; charset=utf-8");
      }
    } catch (...) {
      recover();
    }
    const std::string client = o->client ? o->client(req) : req.peer().address().to_string();
    const std::string target = o->target ? o->target(req.target()) : std::string(req.target());
    o->write(AccessLine(o->tag, req, res, client, target));
  };
}

}  // namespace nv::base::http
