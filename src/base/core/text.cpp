/*
 * Converts bytes to and from hex, percent coding and Base64, reads and writes HTTP dates, formats
 * local time, tidies paths as text and words errno values. The public percent encoders are one
 * internal loop called with different flags, and the lenient decoder shares its escape reader with
 * the function that computes the decoded size, so the two agree. Hex, Base64 and date readers
 * answer an empty optional for text they refuse, while strict form decoding answers an error with
 * its wording. Trimming and path cleaning return views, which are valid only as long as the
 * caller's text.
 */
#include "base/core/text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace nv::base {
namespace {

constexpr char kLowerDigits[] = "0123456789abcdef";
constexpr char kUpperDigits[] = "0123456789ABCDEF";

const char* Digits(HexCase letters) { return letters == HexCase::kUpper ? kUpperDigits : kLowerDigits; }

// The ranges are spelt out because isalnum would depend on the locale.
bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// A digit's place in the table is its six-bit value: encoding indexes the table and decoding
// searches it. The two forms differ only in places 62 and 63.
const char* Base64Digits(Base64Form form) {
  return form.url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                  : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

enum class Blank { kPercent, kPlus };

std::string PercentEncode(std::string_view s, bool keep_slash, Blank blank) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (IsUnreserved(c) || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else if (c == ' ' && blank == Blank::kPlus) {
      out += '+';
    } else {
      out += '%';
      AppendHexByte(out, c, HexCase::kUpper);
    }
  }
  return out;
}

// The byte of the escape at s[i] ("%XY"), or -1 when s[i] starts none.
int EscapeAt(std::string_view s, size_t i) {
  // Both digits must lie inside the text, so "%4" at the end is no escape. "%41" gives 4 * 16 + 1
  // = 65, and "%00" gives a valid 0, which is why failure is -1.
  if (s[i] != '%' || i + 2 >= s.size()) return -1;
  int hi = HexDigitValue(s[i + 1]), lo = HexDigitValue(s[i + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void AppendHexByte(std::string& out, unsigned char byte, HexCase letters) {
  const char* digits = Digits(letters);
  out += digits[byte >> 4];
  out += digits[byte & 15];
}

std::string HexEncode(const unsigned char* bytes, size_t n, HexCase letters) {
  const char* digits = Digits(letters);
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  return out;
}

std::string HexEncode(std::string_view bytes, HexCase letters) {
  return HexEncode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), letters);
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = HexDigitValue(text[i]), lo = HexDigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::string PercentEncodePath(std::string_view s) { return PercentEncode(s, true, Blank::kPercent); }
std::string PercentEncodeQuery(std::string_view s) { return PercentEncode(s, false, Blank::kPlus); }
std::string PercentEncodeComponent(std::string_view s) { return PercentEncode(s, false, Blank::kPercent); }

std::string PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (int byte = EscapeAt(s, i); byte >= 0) {
      out += static_cast<char>(byte);
      // With the loop's own step this passes all three characters. The decoded byte is not read
      // again, so "%2541" becomes "%41" and not "A".
      i += 2;
      continue;
    }
    // Only a literal "+" gets here; an escaped one ("%2B") was decoded above and stays a plus.
    out += (plus_is_space && s[i] == '+') ? ' ' : s[i];
  }
  return out;
}

// Must step exactly as PercentDecode does. Each escape turns three characters into one, so "a%20b"
// counts 5 - 2 = 3; a "+" keeps its length either way, so no flag is needed.
size_t PercentDecodedSize(std::string_view s) {
  size_t n = s.size();
  for (size_t i = 0; i < s.size(); ++i) {
    if (EscapeAt(s, i) >= 0) {
      n -= 2;
      i += 2;
    }
  }
  return n;
}

Result<std::string> FormDecodeStrict(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // A digit past the end counts as a bad one, so a cut-off escape fails like a wrong one:
      // "ab%4" reports "%4".
      int hi = i + 1 < s.size() ? HexDigitValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexDigitValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
        return Status::Fail("invalid URL escape \"" + std::string(bad) + "\"");
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c == '+' ? ' ' : c;
    }
  }
  return out;
}

namespace {

// Two digits of 0..99 at `at`.
char* PutTwo(char* at, int v) {
  at[0] = static_cast<char>('0' + v / 10);
  at[1] = static_cast<char>('0' + v % 10);
  return at + 2;
}

}  // namespace

std::string Base64Encode(std::string_view bytes, Base64Form form) {
  const char* digits = Base64Digits(form);
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The uint8_t casts keep a byte from 0x80 up from being sign-extended over its neighbours.
    // "Man" is 0x4D616E and gives "TWFu".
    const uint32_t n = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
    out += digits[n >> 18];
    out += digits[(n >> 12) & 63];
    out += digits[(n >> 6) & 63];
    out += digits[n & 63];
  }
  // One byte left gives two digits and two left give three, with the missing low bits zero. "A"
  // (0x41) gives 16 and 16, so "QQ", then "==" when padded.
  if (const size_t rest = bytes.size() - i; rest > 0) {
    uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) n |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += digits[n >> 18];
    out += digits[(n >> 12) & 63];
    if (rest == 2) out += digits[(n >> 6) & 63];
    if (form.pad) out.append(3 - rest, '=');
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text, Base64Form form) {
  if (form.pad) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  }
  const char* digits = Base64Digits(form);
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    // The length of 64 leaves out the table's closing zero byte, which a zero byte in the text
    // would otherwise match.
    const void* at = std::memchr(digits, c, 64);
    if (!at) return std::nullopt;
    // acc is not cleared; bits already written drop off the top, and the mask below hides the
    // rest. For "QU", 16 * 64 + 20 = 1044 with 12 bits, and 1044 >> 4 = 65 gives "A", leaving 4
    // bits pending.
    acc = (acc << 6) | uint32_t(static_cast<const char*>(at) - digits);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

std::string FormatHttpDate(int64_t unix_seconds) {
  // Years 0 to 9999 are counted here (civil date from the day number,
  // proleptic Gregorian, as gmtime counts): a listing writes one date per
  // entry, and the C library's formatter was most of that entry's cost.
  constexpr int64_t kFirst = -62167219200;  // 0000-01-01T00:00:00
  constexpr int64_t kLast = 253402300799;   // 9999-12-31T23:59:59
  // The hand-written path below has room for exactly four year digits, so other years go through
  // the C library.
  if (unix_seconds < kFirst || unix_seconds > kLast) {
    time_t t = static_cast<time_t>(unix_seconds);
    struct tm tm {};
    gmtime_r(&t, &tm);
    char buf[40];
    int n = snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // snprintf answers the length it wanted, or a negative number on error, so it is held to what
    // buf can contain.
    return std::string(buf, static_cast<size_t>(std::clamp(n, 0, static_cast<int>(sizeof buf) - 1)));
  }
  int64_t days = unix_seconds / 86400, secs = unix_seconds % 86400;
  // Division rounds towards zero, so moments before 1970 need a step back: -1 gives day 0 and
  // second -1, corrected to day -1 and second 86399.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // 11 is 7 + 4: 4 is Thursday, and the 7 keeps the sum positive for negative days. Day -1 gives
  // 10 % 7 = 3, a Wednesday.
  const int wday = static_cast<int>(((days % 7) + 11) % 7);  // day 0 was a Thursday
  // Days since 0000-03-01, in eras of 400 years (146,097 days).
  const int64_t z = days + 719468;
  // Rounds down for negative z, which occurs for January and February of year 0. Years are counted
  // from March so that a leap day falls at the end of one.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes leap days out so that dividing by 365 gives the year of the era, 0 to 399. On the era's
  // last day, 146096 - 100 + 4 - 1 = 145999, which gives 399; without the last term it would give
  // 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // From March on, months repeat in groups of five with 153 days. For 1970-01-01 doy is 306, so mp
  // is 1532 / 153 = 10, which is January, and mday is 306 - 306 + 1 = 1.
  const int64_t mp = (5 * doy + 2) / 153;
  const int mday = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int mon = static_cast<int>(mp < 10 ? mp + 2 : mp - 10);  // 0 = January
  // January and February close a year that began in March, so they belong to the next calendar
  // year: 369 + 4 * 400 + 1 = 1970.
  const int year = static_cast<int>(yoe + era * 400 + (mon < 2 ? 1 : 0));
  // Exactly the length of the date, with no closing zero; every field has a fixed width, so a
  // change of layout must change this size too.
  char buf[29];
  char* at = buf;
  std::memcpy(at, kDays[wday], 3);
  at += 3;
  *at++ = ',';
  *at++ = ' ';
  at = PutTwo(at, mday);
  *at++ = ' ';
  std::memcpy(at, kMonths[mon], 3);
  at += 3;
  *at++ = ' ';
  at = PutTwo(PutTwo(at, year / 100), year % 100);
  *at++ = ' ';
  at = PutTwo(at, static_cast<int>(secs / 3600));
  *at++ = ':';
  at = PutTwo(at, static_cast<int>(secs / 60 % 60));
  *at++ = ':';
  at = PutTwo(at, static_cast<int>(secs % 60));
  std::memcpy(at, " GMT", 4);
  return std::string(buf, sizeof buf);
}

std::optional<int64_t> ParseHttpDate(std::string_view text) {
  std::string s(TrimBlanks(text));
  for (const char* fmt : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %d %H:%M:%S %Y"}) {
    // Fresh for each form, since a failed strptime may already have filled some fields.
    struct tm tm = {};
    const char* end = strptime(s.c_str(), fmt, &tm);
    // Text left over after the form refuses it. timegm ignores the weekday, so a wrong day name
    // does not fail. Two-digit years from 69 to 99 are read as 19xx, the others as 20xx.
    if (end && *end == '\0') return static_cast<int64_t>(timegm(&tm));
  }
  return std::nullopt;
}

std::optional<int64_t> ParseHttpDateLead(std::string_view text) {
  std::string s(text);
  struct tm tm {};
  if (strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S", &tm) == nullptr) return std::nullopt;
  return static_cast<int64_t>(timegm(&tm));
}

std::tm LocalTm(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::string LocalTimeText(int64_t unix_seconds, const char* format) {
  const std::tm tm = LocalTm(unix_seconds);
  char buf[128];
  // On overflow strftime answers 0 and leaves buf unspecified, so the length comes from n and not
  // from a closing zero.
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::vector<std::string_view> CleanPathParts(std::string_view path, PathCleaning how) {
  std::vector<std::string_view> parts;
  const std::string_view separators = how.backslash ? "/\\" : "/";
  while (true) {
    const size_t cut = path.find_first_of(separators);
    // Without a further separator cut is npos, and the part is the whole rest; the loop ends only
    // after that part is handled.
    const std::string_view part = path.substr(0, cut);
    if (part == "..") {
      const bool driveHead =
          how.keep_drive_head && parts.size() == 1 && parts[0].size() == 2 && parts[0][1] == ':';
      // A kept ".." is not removed by the next one, so with keep_top_dotdot "../../a" stays three
      // parts. After a kept drive head the ".." itself is dropped: "C:/../x" gives "C:" and "x".
      if (!parts.empty() && parts.back() != ".." && !driveHead) {
        parts.pop_back();
      } else if (how.keep_top_dotdot && !driveHead) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (cut == std::string_view::npos) break;
    path.remove_prefix(cut + 1);
  }
  return parts;
}

std::string_view TrimTrailingSlashes(std::string_view path, SlashTrim keep) {
  const size_t least = keep == SlashTrim::kAll ? 0 : 1;
  while (path.size() > least && path.back() == '/') {
    if (keep == SlashTrim::kKeepDrive && path.size() == 3 && path[1] == ':') break;
    path.remove_suffix(1);
  }
  return path;
}

std::string FoldSlashes(std::string_view path, SlashFolding how) {
  // Both slash tests read through this, so with backslash set a mixed "\/" counts as a repeat too.
  const auto at = [&](size_t i) { return how.backslash && path[i] == '\\' ? '/' : path[i]; };
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    const char c = at(i);
    if (c == '/') {
      if (how.pairs) {
        // Skips the second of a pair, so the next turn starts a new pair: "////" gives "//".
        if (i + 1 < path.size() && at(i + 1) == '/') ++i;
      } else if (!out.empty() && out.back() == '/') {
        continue;
      }
    }
    out += c;
  }
  return out;
}

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r answers its own text or one written into buf.
  return ::strerror_r(err, buf, sizeof buf);
}

// Takes err as a value because building the text may allocate and so change errno.
std::string PathErrorText(std::string_view op, std::string_view path, int err) {
  std::string out(op);
  out += ' ';
  out += path;
  out += ": ";
  out += ErrnoText(err);
  return out;
}

}  // namespace nv::base
