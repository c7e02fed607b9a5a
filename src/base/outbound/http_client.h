// The one outbound HTTP client of the process (libcurl): the external-address
// lookup, the version check, the upgrade download, the office bridge's
// download, the directory client, the sync engines' WebDAV and peer clients.
// Requests go through libcurl, except a plain GET or form POST over http://,
// which Boost.Beast speaks (base/outbound/http_beast.h), the same on the
// wire and in what it answers, so that a process that only makes those never
// loads libcurl. Each thread that calls out keeps its connections for its
// next requests (libcurl's handle of the thread, Beast's kept connections): a
// chain of calls to one peer from one thread pays one connection.
// Every request has a total time-out and an answer-size limit. Only http and
// https are spoken, also after a redirect; system proxy settings are ignored.
//
// Outbound calls have two budgets of their own, so that a slow peer never
// holds a thread that serves others: control calls (directory, version,
// STUN, the console's calls to outside services) run on the control
// executor, at most kControlCalls at once; bulk transfers (sync uploads,
// downloads to files) at most kBulkTransfers at once. A long upload never
// takes a control call's place, and a silent directory never delays a
// transfer. Later calls of a class wait for a place of that class, shared
// fairly between accounts (base/outbound/outbound_places.h): one account
// holds at most kAccountShare places of a class, and the last
// kReservedPlaces are kept for the administrator's upgrade and version
// check. A call is made for the requester of the thread's RequesterScope
// (the process itself when none), and ends, waiting or under way, once that
// requester has gone.
//
// Fetch blocks: call it on an outbound executor (RunOutbound, or a thread of
// the caller's own, as the sync workers have), never on a network thread, a
// handler thread or the blocking pool. A coroutine awaits FetchAsync, which
// takes a place and an outbound thread and resumes it on its own strand. A
// console handler that calls out is registered with http::OnOutbound, which
// runs it on the outbound executor once a place is had for its requester,
// never on the handler pool. A call made for a client names the client: the
// process's own calls (no requester) may take every place but the reserved.
//
//   // In a coroutine, for the account (or, before a login, the address) the
//   // call is made for; the request and the requester are named first (g++ 12).
//   base::HttpRequest req = base::PostForm(url, {{"name", n}});
//   base::Requester who{account};
//   base::HttpResponse res = co_await base::FetchAsync(std::move(req), std::move(who));
//   if (!res.ok()) ...res.error.text...; if (res.status != 200) ...
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core/status.h"
#include "base/io/asio.hpp"
#include "base/io/runtime.h"
#include "base/outbound/outbound_places.h"

namespace nv::base {

inline constexpr int kControlCalls = 16;   // control calls in progress at once
inline constexpr int kBulkTransfers = 16;  // bulk transfers in progress at once
inline constexpr int kReservedPlaces = 2;  // of each, kept for reserved calls (the administrator's upgrade, version check)
inline constexpr int kAccountShare = 4;    // places of a class that one account holds at once
inline constexpr int kAccountWaiting = 16; // calls of one account waiting for a place; more are refused at once

using HttpFields = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";  // any method name ("GET", "POST", "PUT", "PROPFIND", ...)
  std::string url;
  HttpFields headers;          // sent as given, after the body's Content-Type
  std::string content_type;    // of `body` or `upload_file`; none when empty
  std::string body;            // sent as it is (POST forms and JSON go here)
  std::string upload_file;     // when set, the body is this file, streamed from disk
  std::string download_file;   // when set, the answer body goes to this file (see Fetch)
  std::string username;        // Basic authentication when not empty
  std::string password;
  // With a user name: answer the scheme the server names in its 401 (Basic or
  // Digest) instead of sending Basic at once.
  bool any_auth = false;
  bool verify_peer = true;     // false: the server's certificate is not checked
  // When not empty, the body is multipart/form-data made of these parts, in
  // order; a part with `file` set streams that file from disk.
  struct MimePart {
    std::string name;
    std::string value;      // a text field's value
    std::string file;       // the file whose bytes form the part
    std::string file_name;  // the part's filename="..." (with `file`)
  };
  std::vector<MimePart> mime;
  std::chrono::milliseconds timeout = std::chrono::seconds(60);          // the whole transfer
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  // A transfer slower than low_speed_bytes per second for low_speed_time ends
  // (0: no such rule). Long downloads use it beside a long total time-out.
  int64_t low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  int64_t max_body = int64_t{64} << 20;  // answer bytes kept in memory or written to the file
  bool follow_redirects = false;         // at most 10 when on
  // A bulk transfer (a file up or down, a sync step): counted against the
  // bulk budget instead of the control calls'.
  bool bulk = false;
  // May take the places kept for the administrator's upgrade download and
  // version check, whatever the thread's requester.
  bool reserved = false;
};

struct HttpResponse {
  // ok() when the transfer completed, whatever the status; otherwise the
  // library's text ("Operation timed out after ...", "Couldn't connect ...",
  // "open <file>: <reason>", "answer larger than <n> bytes").
  Status error;
  long status = 0;     // the HTTP status; 0 when no answer came
  std::string body;    // what arrived (also when the transfer broke off); empty with download_file
  HttpFields headers;  // of the last answer, names as sent
  int64_t bytes = 0;   // answer body bytes received
  bool too_large = false;  // the answer passed max_body
  bool ok() const { return error.ok(); }
  // The first header of that name (case-insensitive), "" when none.
  std::string_view Header(std::string_view name) const;
};

// Runs one request to its end. With download_file the body goes to a
// temporary file in the same folder that replaces the file only when the
// transfer completed (any status): a broken transfer leaves an earlier file
// as it was. It first takes a place of its class for the thread's requester
// (unless the thread holds one, see RequesterScope), waiting at most the
// request's time-out; not had, the answer fails with the budget's text
// (kTooManyCalls, kNoPlaceInTime, kRequesterGone). A requester that goes
// while the transfer runs ends it within about a second (kRequesterGone).
HttpResponse Fetch(const HttpRequest& request);
// Fetch through libcurl whatever the request (tests compare it with the
// path that Fetch takes for plain requests).
HttpResponse FetchThroughCurl(const HttpRequest& req);
// Ends every transfer in flight within about a second and refuses every
// later one with "transfers stopped": the process is stopping. Any thread.
void StopAllTransfers();
// Fetch on the outbound executor of the request's class (ControlPool or
// BulkPool) for `who`; the place is awaited before a thread is taken.
// Resumes on the caller's executor (its strand).
awaitable<HttpResponse> FetchAsync(HttpRequest request, Requester who);
// The same for the process's own call.
awaitable<HttpResponse> FetchAsync(HttpRequest request);

// The budgets of the two classes.
PlaceBudget& ControlPlaces();
PlaceBudget& BulkPlaces();
inline PlaceBudget& PlacesOf(bool bulk) { return bulk ? BulkPlaces() : ControlPlaces(); }

// While it lives, the calls made on this thread are for `who`; with `held`,
// the thread holds that place of the class `bulk` names already (taken for
// the whole job, as a handler on an outbound executor has), and calls of
// that class take none of their own. Scopes nest; the innermost counts.
class RequesterScope {
 public:
  explicit RequesterScope(const Requester& who, const PlaceBudget::Place* held = nullptr, bool bulk = false);
  ~RequesterScope();
  RequesterScope(const RequesterScope&) = delete;
  RequesterScope& operator=(const RequesterScope&) = delete;

  // The thread's innermost scope, nullptr when none.
  static const RequesterScope* Current();
  const Requester& who() const { return who_; }
  // Whether the thread holds a place of that class.
  bool Holds(bool bulk) const { return held_ != nullptr && bulk_ == bulk; }

 private:
  const Requester& who_;
  const PlaceBudget::Place* held_;
  bool bulk_;
  const RequesterScope* outer_;
};

// Runs fn() on the outbound executor of the class `bulk` names, once a place
// of that class is had for `who`, inside a RequesterScope that holds it;
// resumes on the caller's executor. Not had (see PlaceBudget::Take, the
// wait bounded by `wait`): fn does not run and the result is that Status.
// fn returns void here; name a lambda before passing it (g++ 12).
awaitable<Status> RunWithPlace(bool bulk, Requester who, std::chrono::steady_clock::duration wait,
                               std::function<void()> fn);

// The outbound executors: threads that only wait on outside peers, one per
// place of their budget. Plain synchronous code that calls out (a chain of
// directory calls, a DNS look-up, a download) runs here, handed over from a
// coroutine with RunOutbound / RunBulk; nothing else may block them.
ThreadPool& ControlPool();
ThreadPool& BulkPool();

// Runs fn() on the control executor and resumes the coroutine on its own
// executor with the result. Name a lambda before passing it (g++ 12).
template <class F>
auto RunOutbound(F fn) {
  return RunOn(ControlPool(), std::move(fn));
}
template <class F>
auto RunBulk(F fn) {
  return RunOn(BulkPool(), std::move(fn));
}

// "k=v&k2=v2" with every key and value percent-encoded.
std::string FormEncode(const HttpFields& fields);

HttpRequest Get(std::string url);
// POST of an application/x-www-form-urlencoded form.
HttpRequest PostForm(std::string url, const HttpFields& fields);
// POST of a JSON text (application/json).
HttpRequest PostJson(std::string url, std::string json);

}  // namespace nv::base
