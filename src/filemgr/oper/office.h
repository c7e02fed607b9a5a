// The online-office bridge's own work: which callers the bridge trusts by
// their network, the download of an edited document from the document
// server, and storing it over the file it was opened from.
#pragma once

#include "platform/root.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/core/status.h"

namespace oper {

// The document server's network, an IPv4 block "a.b.c.d/n" (a build setting:
// the block of the container network the document server runs in).
std::string_view OfficeTrustedNetwork();

// True when the peer address (text, IPv4 or IPv6; an IPv4-mapped IPv6
// address counts by its IPv4 form) lies in `block` ("a.b.c.d/n"). A block
// that does not parse trusts no one.
bool InNetworkBlock(std::string_view peer, std::string_view block);
inline bool IsOfficeTrusted(std::string_view peer) { return InNetworkBlock(peer, OfficeTrustedNetwork()); }

// Bounds of the download of an edited document: a document server that never
// answers must not hold the request for ever, and the document is held whole
// in memory before it is written.
struct OfficeDownloadLimits {
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
  uint64_t maxBytes = 512ull << 20;  // 512 MiB
};

// GETs `url` (http or https only, no headers or credentials of its own).
// Fails with a readable text on a transport error, the time-out, a status
// other than 200, or a body above the cap. Blocks: run it on a pool.
base::Result<std::string> DownloadEditedDocument(const std::string& url, const OfficeDownloadLimits& limits = {});

// The test of a new address of the document server's editor script, before
// the settings take it: the text must parse as an absolute URL or as an
// absolute path as a request line carries it, else {1, `parse "<text>":
// <the parser's text>`}; then a GET to it must bring the header of an
// answer, redirects followed, within `limit` (any status counts, the body is
// not read), else {1, the client's text}. Comes back within `limit` and a
// small margin however busy the outbound client is; a test given up that way
// still holds one of four places until its transfer ends, and with all four
// held the answer is {1, "Get <url>: too many address tests at once, ..."}.
// Blocks: run it on a pool.
base::Status CheckOfficeUrl(const std::string& url, std::chrono::milliseconds limit);

// Stores `bytes` as the file `path`, which must be an existing regular file;
// a save never creates a file. The new content replaces the old one in a
// single rename from a temporary file in the same folder, keeping the file's
// permission bits, so a failed write leaves the old document whole.
enum class OfficeSave { kSaved, kNotAFile, kOpenFailed, kWriteFailed };
OfficeSave SaveEditedDocument(const nv::platform::RootPath& path, std::string_view bytes, std::string* errorText);

}  // namespace oper
