/*
 * Turns received bytes into a request head and a decoded chunked body, and builds the text of a
 * response head, all without I/O. HeadParser::Parse is called again with the whole of the input
 * while it answers 0, and fills its public members once the blank line is there. ChunkedDecoder
 * keeps its place between calls, so its input may be cut at any byte; both Put overloads run the
 * same state machine. Malformed input from either ends in the same 400 failure. On the way out,
 * AppendResponseHead writes the framing headers from its arguments, not from the given fields.
 */
#include "base/http/wire.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/core/text.h"

namespace nv::base::http {

namespace {

// Setting bit 0x20 folds 'A'-'Z' onto 'a'-'z', so one range test serves both cases. strchr also
// finds the string's own terminating NUL, hence the test for c != 0.
bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!IsTokenChar(c)) return false;
  return true;
}

// A request-target: visible characters only (no blanks, no controls).
bool IsTarget(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

Status Bad() { return Status::Fail("http: bad request", 400); }

}  // namespace

// `in` must start with the same bytes on each call until the head is complete, because scanned_ is
// an offset into it. The members are written as parsing goes on, so after a failure they may be
// half filled.
Result<size_t> HeadParser::Parse(std::string_view in) {
  // Empty lines before the request line are skipped (RFC 9112 2.2).
  size_t start = 0;
  while (start + 1 < in.size() && in[start] == '\r' && in[start + 1] == '\n') start += 2;
  size_t from = std::max(scanned_, start);
  size_t end = in.find("\r\n\r\n", from);
  if (end == std::string_view::npos) {
    if (in.size() > limit_) return Status::Fail("http: header too large", 431);
    // The last three bytes may be the beginning of the blank line, so they are searched again.
    // With 50 bytes ending in "\r\n\r", scanned_ becomes 47 and the next search still sees the
    // whole "\r\n\r\n".
    scanned_ = in.size() >= 3 ? in.size() - 3 : 0;
    return size_t{0};
  }
  // Skipped empty lines do not count here: with a limit of 100, start 2 and end 98, the head is
  // exactly 100 bytes and passes.
  if (end + 4 > limit_ + start) return Status::Fail("http: header too large", 431);
  std::string_view head = in.substr(start, end - start + 2);  // each line with its CRLF
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  head.remove_prefix(eol + 2);
  // The version is all that follows the second blank, so a further blank makes it match neither
  // version; two blanks in a row give an empty target. Both are refused.
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return Bad();
  std::string_view m = line.substr(0, sp1), t = line.substr(sp1 + 1, sp2 - sp1 - 1), v = line.substr(sp2 + 1);
  if (!IsToken(m) || !IsTarget(t)) return Bad();
  if (v == "HTTP/1.1")
    version = 11;
  else if (v == "HTTP/1.0")
    version = 10;
  else
    return Bad();
  method = std::string(m);
  target = std::string(t);
  fields.clear();
  // The head was cut so that it ends in CRLF, which means each find succeeds and the loop ends
  // with nothing left over.
  while (!head.empty()) {
    eol = head.find("\r\n");
    line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    // Folded lines (obs-fold) and bare control characters are refused.
    if (line.empty() || line.front() == ' ' || line.front() == '\t') return Bad();
    size_t colon = line.find(':');
    // A blank before the colon fails here too, since a blank is no token character.
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return Bad();
    std::string_view value = TrimBlanks(line.substr(colon + 1));
    for (unsigned char c : value)
      if ((c < 0x20 && c != '\t') || c == 0x7f) return Bad();
    fields.Add(line.substr(0, colon), value);
  }
  // One body length only: both framings, or two lengths that differ, could
  // be read apart by a proxy in front (request smuggling).
  std::string_view cl;
  bool has_cl = false, has_te = false;
  for (const auto& f : fields) {
    if (EqualsNoCase(f.name_string(), "Transfer-Encoding")) has_te = true;
    if (!EqualsNoCase(f.name_string(), "Content-Length")) continue;
    std::string_view val = f.value();
    // Nineteen digits always fit in a uint64_t, so the value cannot overflow one when converted.
    if (val.empty() || val.size() > 19 || val.find_first_not_of("0123456789") != std::string_view::npos) return Bad();
    // Lengths are compared as text: "5" twice is accepted, "5" and "05" are not.
    if (has_cl && val != cl) return Bad();
    cl = val;
    has_cl = true;
  }
  if (has_te) {
    if (has_cl || version < 11) return Bad();
    // Chunked has to be the last coding, as it is what marks the end of the body: "gzip, chunked"
    // passes, "chunked, gzip" does not.
    std::string_view te = fields.Get("Transfer-Encoding");
    size_t comma = te.rfind(',');
    if (!EqualsNoCase(TrimBlanks(comma == std::string_view::npos ? te : te.substr(comma + 1)), "chunked")) return Bad();
  }
  // Counted from the start of `in`, skipped empty lines included, so it is also the offset of the
  // first byte after the head.
  return end + 4;
}

// Capacity at least doubles, which keeps repeated appends cheap: 90 bytes held in 100 with 20 more
// wanted gives max(110, 200) = 200. Growing moves the bytes, so pointers and views taken earlier
// no longer hold.
char* ByteBuffer::Room(size_t n) {
  if (cap_ - size_ < n) {
    size_t cap = std::max(size_ + n, cap_ * 2);
    std::unique_ptr<char[]> grown(new char[cap]);  // not zero-filled
    if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
    data_ = std::move(grown);
    cap_ = cap;
  }
  return data_.get() + size_;
}

// max_out bounds the total size of `out`, not what one call adds. The answer is less than
// in.size() when `out` is full or the body is done; unless it is done, the caller passes the
// unused bytes again once there is room.
template <class Out>
Result<size_t> ChunkedDecoder::Decode(std::string_view in, Out& out, size_t max_out) {
  size_t i = 0;
  while (i < in.size() && state_ != kDone) {
    char c = in[i];
    switch (state_) {
      case kSize: {
        int d = HexDigitValue(c);
        if (d >= 0) {
          // Fifteen hex digits are 60 bits, so left_ cannot overflow; leading zeros count as
          // digits. "1A" takes left_ from 0 to 1 to 26. left_ needs no reset between chunks, as
          // the data state is left only when it reaches 0.
          if (++digits_ > 15) return Bad();
          left_ = left_ * 16 + static_cast<uint64_t>(d);
          ++i;
          break;
        }
        if (digits_ == 0) return Bad();
        if (c == '\r') {
          state_ = kSizeLf;
        } else if (c == ';' || c == ' ' || c == '\t') {
          state_ = kExt;
        } else {
          return Bad();
        }
        ++i;
        break;
      }
      case kExt:
        // Extensions are skipped unread; only their length is bounded.
        if (++line_ > 4096) return Bad();
        if (c == '\r') state_ = kSizeLf;
        ++i;
        break;
      case kSizeLf:
        if (c != '\n') return Bad();
        ++i;
        line_ = 0;
        digits_ = 0;
        state_ = left_ == 0 ? kTrailer : kData;
        break;
      case kData: {
        // Only this state looks at max_out, so a body that fills `out` exactly can still have its
        // closing CRLF, last chunk and trailers read.
        if (out.size() >= max_out) return i;
        // None of the three is 0 here, so each pass makes progress.
        size_t take = static_cast<size_t>(std::min<uint64_t>({left_, in.size() - i, max_out - out.size()}));
        out.append(in.data() + i, take);
        i += take;
        left_ -= take;
        if (left_ == 0) state_ = kDataCr;
        break;
      }
      case kDataCr:
        if (c != '\r') return Bad();
        ++i;
        state_ = kDataLf;
        break;
      case kDataLf:
        if (c != '\n') return Bad();
        ++i;
        state_ = kSize;
        break;
      case kTrailer:  // the start of a trailer line, or the final CRLF
        if (c == '\r') {
          state_ = kTrailerLf;
        } else {
          state_ = kTrailerLine;
          // The byte just seen already belongs to the line. Trailer lines are passed over, and
          // none of their content reaches `out`.
          line_ = 1;
        }
        ++i;
        break;
      case kTrailerLf:
        if (c != '\n') return Bad();
        ++i;
        state_ = kDone;
        break;
      case kTrailerLine:
        if (++line_ > 8192) return Bad();
        if (c == '\n') state_ = kTrailer;
        ++i;
        break;
      // The loop condition stops before this case. Bytes after the final CRLF stay unused, for
      // whatever follows on the connection.
      case kDone:
        break;
    }
  }
  return i;
}

Result<size_t> ChunkedDecoder::Put(std::string_view in, std::string& out, size_t max_out) {
  return Decode(in, out, max_out);
}

Result<size_t> ChunkedDecoder::Put(std::string_view in, ByteBuffer& out, size_t max_out) {
  return Decode(in, out, max_out);
}

// The views point at string literals, so they stay valid after the call.
std::string_view StandardReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 507: return "Insufficient Storage";
    default: return {};
  }
}

std::string_view ReasonPhrase(int status) {
  std::string_view phrase = StandardReasonPhrase(status);
  return phrase.empty() ? "<unknown-status>" : phrase;
}

// Appends without clearing `out`, so what it already holds stays in front. With has_length false,
// no header here tells how the body ends.
void AppendResponseHead(std::string& out, int status, unsigned version, const Fields& fields, bool has_length,
                        uint64_t length, bool keep_alive) {
  char num[24];
  out += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  // to_chars writes no terminating NUL, so the length comes from the end pointer it returns. The
  // longest uint64_t has 20 digits, which fits in num.
  out.append(num, static_cast<size_t>(std::to_chars(num, num + sizeof num, status).ptr - num));
  out += ' ';
  out += ReasonPhrase(status);
  out += "\r\n";
  for (const auto& f : fields) {
    // These three are dropped from the caller's fields so that they cannot repeat or contradict
    // the lines written below.
    if (EqualsNoCase(f.name_string(), "Content-Length") || EqualsNoCase(f.name_string(), "Connection") ||
        EqualsNoCase(f.name_string(), "Transfer-Encoding"))
      continue;
    out += f.name_string();
    out += ": ";
    out += f.value();
    out += "\r\n";
  }
  if (has_length) {
    out += "Content-Length: ";
    out.append(num, static_cast<size_t>(std::to_chars(num, num + sizeof num, length).ptr - num));
    out += "\r\n";
  }
  // Connection is written only where it departs from the version's default: HTTP/1.1 stays open
  // unless told otherwise, HTTP/1.0 closes.
  if (!keep_alive && version >= 11) out += "Connection: close\r\n";
  if (keep_alive && version < 11) out += "Connection: keep-alive\r\n";
  out += "\r\n";
}

std::string ResponseHead(int status, unsigned version, const Fields& fields, bool has_length, uint64_t length,
                         bool keep_alive) {
  std::string out;
  // Room for a typical head up front spares regrowth; a longer one still grows the string.
  out.reserve(256);
  AppendResponseHead(out, status, version, fields, has_length, length, keep_alive);
  return out;
}

}  // namespace nv::base::http
