// The WebDAV request handler of one account (RFC 4918, classes 1 and 2): it
// cuts its prefix from the request path, dispatches by method, confirms the
// If header or takes temporary locks around every changing method, works on
// the account's file system, answers lock requests from the account's lock
// system and reports live properties in streamed multi-status bodies.
// ServeHTTP is a plain synchronous function; many requests may run in one
// Handler at once (it only reads its fields).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "davserver/webdav/errors.h"
#include "davserver/webdav/file.h"
#include "davserver/webdav/http.h"
#include "davserver/webdav/lock.h"

namespace webdav {

class Handler {
 public:
  std::string Prefix;
  std::shared_ptr<webdav::FileSystem> FileSystem;
  std::shared_ptr<webdav::LockSystem> LockSystem;
  // Called once after every request with the error of its method.
  std::function<void(const Request&, const Error&)> Logger;

  void ServeHTTP(ResponseWriter& w, Request& r);

 private:
  int handleOptions(ResponseWriter& w, Request& r, Error* err);
  int handleGetHeadPost(ResponseWriter& w, Request& r, Error* err);
  int handleDelete(ResponseWriter& w, Request& r, Error* err);
  int handlePut(ResponseWriter& w, Request& r, Error* err);
  int handleMkcol(ResponseWriter& w, Request& r, Error* err);
  int handleCopyMove(ResponseWriter& w, Request& r, Error* err);
  int handleLock(ResponseWriter& w, Request& r, Error* err);
  int handleUnlock(ResponseWriter& w, Request& r, Error* err);
  int handlePropfind(ResponseWriter& w, Request& r, Error* err);
  int handleProppatch(ResponseWriter& w, Request& r, Error* err);

  int stripPrefix(const std::string& p, std::string* out, Error* err) const;
  int confirmLocks(Request& r, const std::string& src, const std::string& dst, Release* release, Error* err);
  int lock(Time now, const std::string& root, std::string* token, Error* err);
  bool entityTagsHold(const std::string& name, const std::vector<Condition>& conditions);
  // The request path without the prefix, its locks confirmed (0 on success).
  int stripAndConfirm(Request& r, std::string* reqPath, Release* release, Error* err);
  // Stat of a request path: 0, else 404 (not found) or 405.
  int statOrFail(const std::string& reqPath, FileInfo* fi, Error* err);
};

// The reason phrase of a status as WebDAV answers carry it.
std::string_view StatusReason(int status);

// Percent-encodes a path for an href: letters, digits and -_.~$&+,/:;=@ stay.
std::string EscapeHrefPath(std::string_view p);

// A parsed URL of a Destination header or an If tag; path decoded.
struct ParsedURL {
  std::string host;
  std::string path;
};
bool ParseURL(std::string_view text, ParsedURL* out);

}  // namespace webdav
