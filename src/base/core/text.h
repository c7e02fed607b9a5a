// The small text codings the whole system shares: hex digits, percent
// coding of paths, queries and forms, Base64, HTTP dates, local time and the
// text of an errno. Each coding exists once, here; a caller that needs a
// variant names it (an explicit function or parameter), so every output byte
// stays what that caller has always written. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/status.h"

namespace nv::base {

// ---- Case ----

// `s` with the ASCII letters in lower case; every other byte as it is.
std::string AsciiLower(std::string_view s);

// ---- Hex ----

enum class HexCase { kLower, kUpper };

// Two digits per byte, "0123456789abcdef" (or the upper-case table).
std::string HexEncode(std::string_view bytes, HexCase letters = HexCase::kLower);
std::string HexEncode(const unsigned char* bytes, size_t n, HexCase letters = HexCase::kLower);
// Appends the two digits of one byte.
void AppendHexByte(std::string& out, unsigned char byte, HexCase letters = HexCase::kLower);
// 0..15 for "0-9", "a-f", "A-F"; -1 for anything else.
int HexDigitValue(char c);
// The bytes of a text of hex digit pairs (either case); nullopt for an odd
// length or a character that is no hex digit.
std::optional<std::string> HexDecode(std::string_view text);

// ---- Percent encoding ----
// Letters, digits and "-._~" (RFC 3986's unreserved characters) always stay;
// every other byte, non-ASCII ones included, becomes "%XY" with upper-case
// digits. The variants differ only in "/" and the blank:
//
//                          "/"    " "
//   PercentEncodePath      kept   %20    a URL path ("/a b/c" -> "/a%20b/c")
//   PercentEncodeQuery     %2F    "+"    a query or form value
//   PercentEncodeComponent %2F    %20    a strict component (RFC 3986)
std::string PercentEncodePath(std::string_view s);
std::string PercentEncodeQuery(std::string_view s);
std::string PercentEncodeComponent(std::string_view s);

// ---- Percent decoding ----

// Lenient: "%XY" with two hex digits becomes its byte; a "%" not followed by
// two hex digits stays as it is. With `plus_is_space` (form and query text)
// "+" becomes a blank; in a path it stays "+".
std::string PercentDecode(std::string_view s, bool plus_is_space);
// The length PercentDecode(s, ...) answers, without decoding.
size_t PercentDecodedSize(std::string_view s);
// Strict form decoding: "%XY" becomes its byte and "+" a blank; a "%" not
// followed by two hex digits fails with code 1 and the text
// `invalid URL escape "%zz"` (the "%" and up to two characters after it).
Result<std::string> FormDecodeStrict(std::string_view s);

// ---- Base64 (RFC 4648) ----

// Which of the two Base64 forms a text takes.
struct Base64Form {
  bool url = false;  // the URL-safe alphabet, "-" and "_" in place of "+" and "/"
  bool pad = true;   // "=" fill the last group to four characters
};
// `bytes` in Base64 (three bytes to four characters).
std::string Base64Encode(std::string_view bytes, Base64Form form = {});
// The bytes of a Base64 text; nullopt for a character outside the form's
// alphabet (a blank, a line break, the other alphabet's two). Padded, every
// "=" at the end of the text is dropped first and one elsewhere fails;
// unpadded, any "=" fails. Bits of an unfinished last group are dropped, so
// a text cut short gives the whole bytes its characters hold ("QUJ" gives
// "AB", "Q" gives "").
std::optional<std::string> Base64Decode(std::string_view text, Base64Form form = {});

// ---- HTTP dates (always GMT) ----

// The IMF-fixdate, "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHttpDate(int64_t unix_seconds);
// Any of the three forms an HTTP/1.1 recipient accepts, the whole text
// (blanks and tabs around it trimmed): IMF-fixdate, the obsolete RFC 850
// form "Monday, 02-Jan-06 15:04:05 GMT" and asctime "Mon Jan  2 15:04:05 2006".
// Day and month names may also be spelt out in full, as strptime reads them.
std::optional<int64_t> ParseHttpDate(std::string_view text);
// The leading "Mon, 02 Jan 2006 15:04:05" of a text, whatever follows it
// (the zone is not read and taken as GMT): what WebDAV servers write in
// getlastmodified, read as leniently as clients always have.
std::optional<int64_t> ParseHttpDateLead(std::string_view text);

// ---- Local time ----

// The broken-down local time of a moment (localtime_r; all zero fields when
// the moment cannot be represented).
std::tm LocalTm(int64_t unix_seconds);
// The local time of a moment in a strftime format ("%Y-%m-%d %H:%M:%S");
// an answer longer than 127 bytes is empty. Note that "%Y" does not pad years
// below 1000 to four digits.
std::string LocalTimeText(int64_t unix_seconds, const char* format);
// The system's usual local time, "2006-01-02 15:04:05".
inline constexpr char kDateTimeFormat[] = "%Y-%m-%d %H:%M:%S";

// ---- Path cleaning ----

// How a lexical clean treats what the path text alone cannot settle.
struct PathCleaning {
  bool backslash = false;        // "\" separates parts as "/" does
  bool keep_top_dotdot = false;  // a ".." with nothing before it to remove stays (relative paths)
  bool keep_drive_head = false;  // a first part "X:" (any byte, then a colon) is never removed by ".."
};

// The parts of a path cleaned as text: empty parts (runs of "/") and "."
// go, ".." removes the part before it; a ".." with nothing, or only "..",
// before it goes, or stays with keep_top_dotdot. Whether the path was rooted
// and how the parts are joined again is the caller's: the drive layer
// (platform/drive.h, platform/root.h) and the URL paths of the HTTP layer
// build their forms on this one walk. The views point into `path`.
std::vector<std::string_view> CleanPathParts(std::string_view path, PathCleaning how = {});

// `s` without the spaces and tabs around it (a header value's optional
// whitespace); a view into `s`.
std::string_view TrimBlanks(std::string_view s);

// What TrimTrailingSlashes leaves of a path that is only its root.
enum class SlashTrim {
  kAll,        // every trailing "/" goes: "/" and "//" give ""
  kKeepRoot,   // a path of only slashes keeps one: "/" and "//" give "/"
  kKeepDrive,  // as kKeepRoot, and a drive root "X:/" (any byte, then ":") keeps its "/"
};
// `path` without its trailing "/" ("a//" gives "a", "C:/" gives "C:" unless
// kKeepDrive); a view into `path`.
std::string_view TrimTrailingSlashes(std::string_view path, SlashTrim keep = SlashTrim::kAll);

// How FoldSlashes writes repeated "/".
struct SlashFolding {
  bool backslash = false;  // a "\" is read as "/" and written as one
  bool pairs = false;      // one pass that writes each "//" as "/", so "///" gives "//"; else every run becomes one "/"
};
// `path` with its repeated "/" folded; nothing else changes (no trailing
// "/" removed, no "." or ".." read).
std::string FoldSlashes(std::string_view path, SlashFolding how = {});

// ---- Errors ----

// The system's text of an errno value, as strerror words it ("No such file or
// directory"); thread-safe (strerror_r).
std::string ErrnoText(int err);
// "<op> <path>: <errno text>", the text of a failed file operation
// ("open /a/b: Permission denied"); an empty path still keeps its blank
// ("write : No space left on device").
std::string PathErrorText(std::string_view op, std::string_view path, int err);

}  // namespace nv::base
