// The outbound client's path for the plainest requests, on Boost.Beast: a
// GET or a form POST over http:// with nothing that needs libcurl (no TLS,
// no authentication, no redirects, no files). The calls an idle process
// makes on its own (the external-address lookup, the relay directory, the
// version check) and a sync pass's stats and listings are such requests;
// speaking them with Beast, which the process holds anyway, keeps libcurl and
// its thirty-odd libraries (TLS, Kerberos, LDAP: over a megabyte of relocated
// pages) out of a process that never needs more. What goes on the wire, what
// comes back and the failure texts are those of the libcurl path
// (base/outbound/http_client.h), which serves every other request. Only the client
// includes this header.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/outbound/http_client.h"

namespace nv::base {

// The parts of an http:// URL the plain path needs.
struct PlainUrl {
  std::string host;    // as written, without the brackets of an IPv6 literal
  uint16_t port = 80;
  std::string authority;  // the Host header's value
  std::string target;     // the path and query, "/" when the URL has none
};

// The URL's parts when the plain path sends `req` exactly as libcurl would,
// else nullopt (libcurl then serves it): http:// (lower case) with a host of
// lower-case letters, digits, '.' and '-', or an IPv4 or bracketed IPv6
// literal; no user name, no port 80 written out (libcurl leaves it out of the
// Host header), a path and query of URL characters without "." or ".."
// segments (libcurl removes those); GET, or POST with a body under 1 MiB
// (larger ones make libcurl ask for 100-continue); no extra headers, no
// authentication, files, parts, redirects or speed limit.
std::optional<PlainUrl> PlainRequestUrl(const HttpRequest& req);

// Runs `req` to `url` as Fetch does with libcurl: the same time-outs, answer
// bound and error texts ("Failed to connect to <host> port <port> after <n>
// ms: Couldn't connect to server", "Operation timed out after <n>
// milliseconds with <k> bytes received", "Empty reply from server", ...).
// Gives up within about a second once `stopped` answers true, with
// libcurl's "Callback aborted". Like libcurl's handle of a thread, a
// connection that Beast's parser finds fit to carry another request stays
// open for the thread's next request to the same server (up to five, none
// idle past 118 s), and a request that a kept connection fails before any
// answer goes again on a new one. Blocks: call it where Fetch may be called.
HttpResponse FetchPlain(const HttpRequest& req, const PlainUrl& url, const std::function<bool()>& stopped);

// "answer larger than <max_body> bytes": a body past its bound, either path.
std::string AnswerTooLargeText(int64_t max_body);

}  // namespace nv::base
