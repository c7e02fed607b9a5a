#include "base/http/middleware.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/core/text.h"
#include "base/io/runtime.h"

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

bool IsAscii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// `text` padded with blanks to `width` characters, in front (right-aligned)
// or behind.
void AppendPadded(std::string& out, std::string_view text, size_t width, bool right) {
  const size_t pad = text.size() < width ? width - text.size() : 0;
  if (right) out.append(pad, ' ');
  out.append(text);
  if (!right) out.append(pad, ' ');
}

// The peer's address as text; each thread keeps the last one it wrote (a
// kept-alive connection's requests, one client's connections).
std::string_view PeerText(const asio::ip::address& a) {
  thread_local asio::ip::address last;
  thread_local std::string text;
  if (text.empty() || a != last) {
    text = a.to_string();
    last = a;
  }
  return text;
}

}  // namespace

void AppendAccessLine(std::string& out, std::string_view tag, std::string_view stamp, int status, double ms,
                      std::string_view client, std::string_view method, std::string_view target) {
  if (!IsAscii(client) || !IsAscii(method)) {
    // Widths of other text count characters as the formatter sees them.
    fmt::format_to(std::back_inserter(out), "[{}] {} | {:3d} | {:>10.3f}ms | {:>15} | {:<7} \"{}\"\n", tag, stamp,
                   status, ms, client, method, target);
    return;
  }
  // By hand, the same bytes as the format above: a console answering small
  // files spent more on formatting the line than on routing the request.
  char num[400];  // the longest fixed text of a double with 3 decimals
  out += '[';
  out += tag;
  out += "] ";
  out += stamp;
  out += " | ";
  AppendPadded(out, std::string_view(num, std::to_chars(num, num + sizeof num, status).ptr - num), 3, true);
  out += " | ";
  auto fixed = std::to_chars(num, num + sizeof num, ms, std::chars_format::fixed, 3);
  AppendPadded(out, std::string_view(num, fixed.ptr - num), 10, true);
  out += "ms | ";
  AppendPadded(out, client, 15, true);
  out += " | ";
  AppendPadded(out, method, 7, false);
  out += " \"";
  out += target;
  out += "\"\n";
}

namespace {
void AppendLine(std::string& out, std::string_view tag, const Request& req, const Response& res,
                std::string_view client, std::string_view target) {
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
  AppendAccessLine(out, tag, stamp, res.status(), ms, client, req.method(), target);
}
}  // namespace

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
    // Formatted in a buffer of the thread's own, which the write copies.
    thread_local std::string line;
    line.clear();
    const std::string client = o->client ? o->client(req) : std::string();
    const std::string target = o->target ? o->target(req.target()) : std::string();
    AppendLine(line, o->tag, req, res, o->client ? std::string_view(client) : PeerText(req.peer().address()),
                     o->target ? std::string_view(target) : req.target());
    o->write(line);
  };
}

}  // namespace nv::base::http
