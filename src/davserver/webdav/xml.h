// The XML bodies of WebDAV: the readers of the LOCK, PROPFIND and PROPPATCH
// request bodies (expat, namespace-aware, pulled token by token as the body
// arrives; a DOCTYPE is refused, a body above kMaxXMLBody answers 413 and one
// nested deeper than kMaxXMLDepth answers 400) and
// the writers of the lock-discovery answer and of the streamed multi-status
// answer. Readers give a status (0 accepted, else the HTTP status to send)
// and an error.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/json.h"
#include "base/http/request.h"
#include "davserver/webdav/errors.h"
#include "davserver/webdav/lock.h"

namespace webdav {

namespace http = nv::base::http;

// Request bodies above this size answer 413 (1 MiB).
inline constexpr size_t kMaxXMLBody = 1 << 20;
// Elements nested deeper than this answer 400: the bound of every parsed text.
inline constexpr int kMaxXMLDepth = static_cast<int>(nv::base::kJsonMaxDepth);

struct XMLName {
  std::string Space;
  std::string Local;
  bool operator==(const XMLName&) const = default;
  auto operator<=>(const XMLName&) const = default;
};

struct Property {
  webdav::XMLName XMLName;
  std::string Lang;
  std::string InnerXML;
  bool operator==(const Property&) const = default;
};

struct Proppatch {
  bool Remove = false;
  std::vector<Property> Props;
};

struct lockInfo {
  webdav::XMLName XMLName;
  bool Exclusive = false;
  bool Shared = false;
  bool Write = false;
  bool HasOwner = false;
  std::string OwnerInnerXML;  // byte for byte as in the request
  bool empty() const { return XMLName == webdav::XMLName{} && !Exclusive && !Shared && !Write && !HasOwner; }
};

struct propfind {
  webdav::XMLName XMLName;
  bool Allprop = false;
  bool Propname = false;
  bool HasProp = false;
  std::vector<webdav::XMLName> Prop;
  bool HasInclude = false;
  std::vector<webdav::XMLName> Include;
};

// Bytes a reader takes from the body at a time.
inline constexpr size_t kXMLReadPiece = 16 * 1024;

// Reads up to n bytes of the request's body (held, or received into a file
// first): the count, 0 at its end, -1 when it broke off.
long ReadBody(http::Request& r, char* buf, size_t n);

// The readers take the body of `r` at most `piece` bytes at a time.
int readLockInfo(http::Request& r, lockInfo* li, Error* err, size_t piece = kXMLReadPiece);
int readPropfind(http::Request& r, propfind* pf, Error* err, size_t piece = kXMLReadPiece);
int readProppatch(http::Request& r, std::vector<Proppatch>* patches, Error* err, size_t piece = kXMLReadPiece);

// Writes the lock-discovery answer (fields must be set before).
Error writeLockInfo(http::Response& w, std::string_view token, const LockDetails& ld);

struct propstat {
  std::vector<Property> Prop;
  std::string Status;
  std::optional<std::string> Error;  // inner XML of D:error
  std::string ResponseDescription;
};

struct response {
  std::vector<std::string> Href;
  std::vector<propstat> Propstat;
  std::string Status;
  std::optional<std::string> Error;
  std::string ResponseDescription;
};

// One multi-status answer, written response by response; the status 207 and
// the document head go out with the first response, and output is handed to
// the answer's body in pieces of kMultistatusPiece bytes, or of the size
// reserved (up to kMultistatusMaxPiece), so a large listing is never held
// whole here. A piece is handed over as it is, without a copy.
inline constexpr size_t kMultistatusPiece = 1 << 20;
inline constexpr size_t kMultistatusMaxPiece = 64 << 20;

class multistatusWriter {
 public:
  explicit multistatusWriter(http::Response& w) : w_(w) {}
  // Room for about `bytes` of output in one piece (a listing that knows its
  // size).
  void reserve(size_t bytes);
  // Bytes held and not yet handed to the answer's writer.
  size_t size() const { return buf_.size(); }
  Error write(const response& r);
  // The buffer that one <D:response> element is appended to in place;
  // endResponse() keeps it (the status and document head go before the
  // first) and hands a full piece on. What is appended and not wanted is
  // cut off again by the caller before endResponse().
  std::string& openResponse();
  Error endResponse();
  // Ends the document; writes nothing when no response was written.
  Error close();

  std::string responseDescription;

 private:
  Error writeHeader();
  Error flush();
  http::Response& w_;
  bool started_ = false;
  size_t piece_ = kMultistatusPiece;
  std::string buf_;
};

// XML text escaping when any of the five markup characters occurs (the text
// itself otherwise).
std::string escape(std::string_view s);
// Full text escaping: the five markup characters, tab, LF, CR as references,
// invalid characters and bytes as U+FFFD.
std::string EscapeText(std::string_view s);

}  // namespace webdav
