// The WebDAV request handler of one account (RFC 4918, classes 1 and 2): it
// cuts its prefix from the request path, dispatches by method, confirms the
// If header or takes temporary locks around every changing method, works on
// the account's file system, answers lock requests from the account's lock
// system and reports live properties in streamed multi-status bodies.
// ServeHTTP is a plain synchronous function on the HTTP layer's handler
// thread and never waits on the client: a PUT body too large to be held
// streams into its file as it arrives, another one is first received into a
// temporary file. Many requests may run in one Handler at once (it only
// reads its fields).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/http/request.h"
#include "davserver/webdav/errors.h"
#include "davserver/webdav/file.h"
#include "davserver/webdav/lock.h"

namespace webdav {

namespace http = nv::base::http;

class Handler {
 public:
  std::string Prefix;
  std::shared_ptr<webdav::FileSystem> FileSystem;
  std::shared_ptr<webdav::LockSystem> LockSystem;
  // Called once after every request with the error of its method.
  std::function<void(const http::Request&, const Error&)> Logger;

  // Answers `r` on `w`; the caller keeps the handler until the answer is
  // done (a body received first or streamed included).
  void ServeHTTP(http::Request& r, http::Response& w);
  // The same for a handler the request holds a share of until it is
  // answered (a handler that may be replaced while a large body arrives).
  static void Serve(std::shared_ptr<Handler> handler, http::Request& r, http::Response& w);

 private:
  void serve(http::Request& r, http::Response& w, std::shared_ptr<const void> keep);
  void dispatch(http::Request& r, http::Response& w, std::shared_ptr<const void> keep);
  int handleOptions(http::Response& w, http::Request& r, Error* err);
  int handleGetHeadPost(http::Response& w, http::Request& r, Error* err);
  int handleDelete(http::Response& w, http::Request& r, Error* err);
  int handlePut(http::Response& w, http::Request& r, std::shared_ptr<const void> keep, Error* err);
  int handleMkcol(http::Response& w, http::Request& r, Error* err);
  int handleCopyMove(http::Response& w, http::Request& r, Error* err);
  int handleLock(http::Response& w, http::Request& r, Error* err);
  int handleUnlock(http::Response& w, http::Request& r, Error* err);
  int handlePropfind(http::Response& w, http::Request& r, Error* err);
  int handleProppatch(http::Response& w, http::Request& r, Error* err);

  int stripPrefix(const std::string& p, std::string* out, Error* err) const;
  int confirmLocks(http::Request& r, const std::string& src, const std::string& dst, Release* release, Error* err);
  int lock(Time now, const std::string& root, std::string* token, Error* err);
  bool entityTagsHold(const std::string& name, const std::vector<Condition>& conditions);
  // The request path without the prefix, its locks confirmed (0 on success).
  int stripAndConfirm(http::Request& r, std::string* reqPath, Release* release, Error* err);
  // Stat of a request path: 0, else 404 (not found) or 405.
  int statOrFail(const std::string& reqPath, FileInfo* fi, Error* err);
};

// The reason phrase of a status as WebDAV answers carry it ("" for a code
// without a standard phrase).
std::string_view StatusReason(int status);

// Percent-encodes a path for an href: letters, digits and -_.~$&+,/:;=@ stay.
std::string EscapeHrefPath(std::string_view p);
// The same appended to *out.
void AppendHrefPath(std::string_view p, std::string* out);

// A parsed URL of a Destination header or an If tag; path decoded.
struct ParsedURL {
  std::string host;
  std::string path;
};
bool ParseURL(std::string_view text, ParsedURL* out);

}  // namespace webdav
