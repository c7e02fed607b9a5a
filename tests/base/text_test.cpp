/*
 * Pins the exact output of the text helpers: hex, percent and Base64 coding, HTTP dates, local
 * time, path cleaning and system error texts. Most tests walk a table, pass each input to several
 * variants of a helper and name the row through SCOPED_TRACE, so a failure shows which case broke.
 * Hex and Base64 are also encoded and decoded back to back, and the date writer is compared with
 * the C library. The local-time test changes the process's TZ variable, which its fixture puts
 * back.
 */
#include "base/core/text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace nv::base {
namespace {

using namespace std::string_literals;

TEST(TextTest, HexEncodesBothCases) {
  struct Case {
    std::string in;
    const char* lower;
    const char* upper;
  };
  // The s suffix keeps the length of a literal that holds a zero byte; as a plain C string "\x00"
  // would arrive empty and the row would test nothing new.
  for (const Case& c : {Case{"", "", ""}, Case{"\x00"s, "00", "00"}, Case{"\x01\xab\xff"s, "01abff", "01ABFF"},
                        Case{"Az9", "417a39", "417A39"}, Case{"\xc3\xbc", "c3bc", "C3BC"}}) {
    SCOPED_TRACE(c.lower);
    EXPECT_EQ(HexEncode(c.in), c.lower);
    EXPECT_EQ(HexEncode(c.in, HexCase::kUpper), c.upper);
    EXPECT_EQ(HexEncode(reinterpret_cast<const unsigned char*>(c.in.data()), c.in.size()), c.lower);
    std::string appended = "x";
    for (char ch : c.in) AppendHexByte(appended, static_cast<unsigned char>(ch), HexCase::kUpper);
    EXPECT_EQ(appended, "x"s + c.upper);
  }
}

TEST(TextTest, HexDecodes) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  };
  // Empty input decodes to an empty string, which is a success and differs from nullopt. An odd
  // digit count, a "0x" prefix or a leading blank refuses the whole text, while upper and lower
  // case may be mixed, as in "01abFF".
  for (const Case& c : {Case{"", ""s}, Case{"00", "\x00"s}, Case{"01abFF", "\x01\xab\xff"s}, Case{"417a39", "Az9"s},
                        Case{"4", std::nullopt}, Case{"4g", std::nullopt}, Case{"zz", std::nullopt},
                        Case{"0x", std::nullopt}, Case{" 41", std::nullopt}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(HexDecode(c.in), c.want);
  }
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would not
  // end.
  for (int b = 0; b < 256; ++b) {
    std::string one(1, static_cast<char>(b));
    EXPECT_EQ(HexDecode(HexEncode(one)), one);
    EXPECT_EQ(HexDecode(HexEncode(one, HexCase::kUpper)), one);
  }
  EXPECT_EQ(HexDigitValue('0'), 0);
  EXPECT_EQ(HexDigitValue('f'), 15);
  EXPECT_EQ(HexDigitValue('F'), 15);
  EXPECT_EQ(HexDigitValue('g'), -1);
  // Where char is signed this argument is negative, so a table lookup has to convert it to
  // unsigned first; the answer is still -1.
  EXPECT_EQ(HexDigitValue('\xff'), -1);
}

TEST(TextTest, PercentEncodeVariants) {
  struct Case {
    std::string in;
    const char* path;
    const char* query;
    const char* component;
  };
  // The variants differ in two characters. A path keeps "/" and writes a blank as %20, a query
  // writes %2F and "+", a component writes %2F and %20. A literal plus becomes %2B in all three,
  // so in a query it stays distinct from a blank. Letters, digits and "-._~" pass unchanged.
  for (const Case& c : {
           Case{"", "", "", ""},
           Case{"aZ09-._~", "aZ09-._~", "aZ09-._~", "aZ09-._~"},
           Case{"/a b/c", "/a%20b/c", "%2Fa+b%2Fc", "%2Fa%20b%2Fc"},
           Case{"a+b&c=d", "a%2Bb%26c%3Dd", "a%2Bb%26c%3Dd", "a%2Bb%26c%3Dd"},
           Case{"\xc3\xbc\xff", "%C3%BC%FF", "%C3%BC%FF", "%C3%BC%FF"},
           Case{"\x00%"s, "%00%25", "%00%25", "%00%25"},
           Case{"?#:@!*'()", "%3F%23%3A%40%21%2A%27%28%29", "%3F%23%3A%40%21%2A%27%28%29",
                "%3F%23%3A%40%21%2A%27%28%29"},
           Case{"\\\t", "%5C%09", "%5C%09", "%5C%09"},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PercentEncodePath(c.in), c.path);
    EXPECT_EQ(PercentEncodeQuery(c.in), c.query);
    EXPECT_EQ(PercentEncodeComponent(c.in), c.component);
  }
}

TEST(TextTest, PercentDecodeIsLenient) {
  struct Case {
    std::string in;
    std::string path;  // plus_is_space false
    std::string form;  // plus_is_space true
  };
  // A percent sign without two hex digits after it stays as text, and scanning goes on at the next
  // character. In "%%41" the first sign is followed by "%4", so it is kept, and the following %41
  // becomes "A", giving "%A".
  for (const Case& c : {
           Case{"", "", ""},
           Case{"a+b%20c", "a+b c", "a b c"},
           Case{"%41%4a%4A", "AJJ", "AJJ"},
           Case{"%00", "\x00"s, "\x00"s},
           Case{"%C3%BC", "\xc3\xbc", "\xc3\xbc"},
           Case{"\xc3\xbc+", "\xc3\xbc+", "\xc3\xbc "},
           Case{"%zz%4", "%zz%4", "%zz%4"},
           Case{"%", "%", "%"},
           Case{"100%", "100%", "100%"},
           Case{"%%41", "%A", "%A"},
           Case{"%2B", "+", "+"},
           Case{"%x1+%1x", "%x1+%1x", "%x1 %1x"},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PercentDecode(c.in, false), c.path);
    EXPECT_EQ(PercentDecode(c.in, true), c.form);
    // One size serves both modes, since turning a plus into a blank swaps one byte for one byte:
    // "a+b%20c" has 7 bytes and decodes to 5 either way.
    EXPECT_EQ(PercentDecodedSize(c.in), c.path.size());
  }
}

TEST(TextTest, FormDecodeStrictRefusesBrokenEscapes) {
  struct Case {
    std::string in;
    bool ok;
    std::string want;  // the value, or the error text
  };
  // The error quotes at most three characters, starting at the percent sign that failed: "%4g1"
  // reports "%4g", and "ab%4" reports just "%4". In "%41%" the first escape is valid, so the
  // message names the lone sign at the end.
  for (const Case& c : {
           Case{"", true, ""},
           Case{"a%2Fb+c", true, "a/b c"},
           Case{"%00%41", true, "\x00"s "A"},
           Case{"\xc3\xbc", true, "\xc3\xbc"},
           Case{"%zz", false, "invalid URL escape \"%zz\""},
           Case{"ab%4", false, "invalid URL escape \"%4\""},
           Case{"ab%", false, "invalid URL escape \"%\""},
           Case{"%4g1", false, "invalid URL escape \"%4g\""},
           Case{"%41%", false, "invalid URL escape \"%\""},
       }) {
    SCOPED_TRACE(c.in);
    Result<std::string> r = FormDecodeStrict(c.in);
    // This has to be an ASSERT: if the outcome is not the expected one, the branch below would
    // read a value or a status that the result does not hold.
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_EQ(r.status().code, 1);
      EXPECT_EQ(r.status().text, c.want);
    }
  }
}

TEST(TextTest, HttpDatesFormatAndParse) {
  struct Case {
    int64_t t;
    const char* text;
  };
  // The rows sit where calendar code tends to slip: 2000 is a leap year although it is a century,
  // 2147483647 and 2147483648 straddle the largest signed 32-bit second, and 2100 lies well past
  // it.
  for (const Case& c : {Case{0, "Thu, 01 Jan 1970 00:00:00 GMT"}, Case{1136214245, "Mon, 02 Jan 2006 15:04:05 GMT"},
                        Case{951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
                        Case{2147483647, "Tue, 19 Jan 2038 03:14:07 GMT"},
                        Case{2147483648, "Tue, 19 Jan 2038 03:14:08 GMT"},
                        Case{4102444800, "Fri, 01 Jan 2100 00:00:00 GMT"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatHttpDate(c.t), c.text);
    EXPECT_EQ(ParseHttpDate(c.text), c.t);
    EXPECT_EQ(ParseHttpDateLead(c.text), c.t);
  }
}

// The date writer counts the calendar itself: against the C library's
// gmtime and the formatter it replaced, on every day from 1900 to 2200 and
// every 97th day of years 0 to 9999 (each at three times of day), and the
// edges of the range it counts.
TEST(TextTest, HttpDatesAgreeWithGmtime) {
  // The names are spelled out here because strftime would take them from the current locale, while
  // an HTTP date is always in English.
  static const char* const kDay[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMon[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The reference answer: gmtime_r splits the seconds into a local struct, and the year is printed
  // from tm_year, which counts from 1900.
  auto libc = [](int64_t s) {
    time_t t = static_cast<time_t>(s);
    struct tm tm {};
    gmtime_r(&t, &tm);
    char buf[64];
    snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDay[tm.tm_wday], tm.tm_mday, kMon[tm.tm_mon],
             tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return std::string(buf);
  };
  const int64_t first = -62167219200, last = 253402300799;  // 0000-01-01, 9999-12-31T23:59:59
  const int64_t from1900 = -2208988800, to2200 = 7258118400;
  // Counting mismatches keeps a broken formatter from flooding the log. The limit is tested
  // between days, so a day already begun still checks its three times and up to seven failures can
  // appear.
  int wrong = 0;
  for (int64_t day = first; day <= last && wrong < 5;) {
    // The start is a midnight and every step is a whole number of days, so these are 00:00:00,
    // 07:00:06 (25206 seconds) and 23:59:59 of the same day.
    for (int64_t s : {day, day + 3599 * 7 + 13, day + 86399}) {
      if (std::string got = FormatHttpDate(s); got != libc(s)) {
        ADD_FAILURE() << s << ": " << got << " != " << libc(s);
        ++wrong;
      }
    }
    // The upper bound is exclusive, being the first second of 2200. A stride of 97 days is 13
    // weeks and 6 days, so the weekday moves back by one at each long step and all seven names get
    // their turn.
    day += day >= from1900 && day < to2200 ? 86400 : 97 * 86400;
  }
  // The first and fourth values fall just outside years 0 to 9999, and the output must match the C
  // library there too. 951868799 is the last second of 29 February 2000, and the final value is
  // the last second of 29 February in year 0.
  for (int64_t s : {first - 1, first, last, last + 1, int64_t{-1}, int64_t{951868799}, int64_t{-62162035201}}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(FormatHttpDate(s), libc(s));
  }
}

TEST(TextTest, HttpDateParseForms) {
  struct Case {
    const char* text;
    std::optional<int64_t> whole;  // ParseHttpDate
    std::optional<int64_t> lead;   // ParseHttpDateLead
  };
  const int64_t t = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  // ParseHttpDate has to match the whole text apart from blanks around it, and it also takes the
  // dashed form, where 94 means 1994, and the asctime form. ParseHttpDateLead takes only the comma
  // form with spaces, must start at the first character and ignores whatever follows the seconds,
  // so a missing or different zone does not matter to it.
  for (const Case& c : {
           Case{"Sun, 06 Nov 1994 08:49:37 GMT", t, t},
           Case{"  Sun, 06 Nov 1994 08:49:37 GMT\t", t, std::nullopt},  // the lead is not trimmed
           Case{"Sunday, 06-Nov-94 08:49:37 GMT", t, std::nullopt},
           Case{"Sun Nov  6 08:49:37 1994", t, std::nullopt},
           Case{"Sunday, 06 November 1994 08:49:37 GMT", t, t},
           Case{"Sun, 06 Nov 1994 08:49:37 +0000", std::nullopt, t},
           Case{"Sun, 06 Nov 1994 08:49:37", std::nullopt, t},
           Case{"Sun, 06 Nov 1994 08:49:37 GMT junk", std::nullopt, t},
           Case{"Sun, 06 Nov 1994", std::nullopt, std::nullopt},
           Case{"", std::nullopt, std::nullopt},
           Case{"yesterday", std::nullopt, std::nullopt},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseHttpDate(c.text), c.whole);
    EXPECT_EQ(ParseHttpDateLead(c.text), c.lead);
  }
}

// Local time in a fixed zone: TZ is set for this test and restored after.
class LocalTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid once the environment changes.
    if (const char* tz = std::getenv("TZ")) old_ = tz;
    ::setenv("TZ", "UTC-8", 1);  // eight hours east of Greenwich, no summer time
    ::tzset();
  }
  // A variable that was absent is removed again rather than set to empty, and tzset makes the C
  // library drop the test zone for the tests that follow in this process.
  void TearDown() override {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // Holds nullopt when TZ was not set at all, which is not the same as set but empty.
  std::optional<std::string> old_;
};

TEST_F(LocalTimeTest, FormatsInTheLocalZone) {
  struct Case {
    int64_t t;
    const char* format;
    const char* want;
  };
  // Each expected text is the UTC time plus eight hours: 15:04:05 becomes 23:04:05, and -1, one
  // second before the epoch, becomes 07:59:59 on 1 January 1970.
  for (const Case& c : {
           Case{0, "%Y-%m-%d %H:%M:%S", "1970-01-01 08:00:00"},
           Case{1136214245, "%Y/%m/%d - %H:%M:%S", "2006/01/02 - 23:04:05"},
           Case{2147483647, "%Y-%m-%d %H:%M:%S", "2038-01-19 11:14:07"},
           Case{4102444800, "%Y-%m-%d", "2100-01-01"},
           Case{-1, "%Y-%m-%d %H:%M:%S", "1970-01-01 07:59:59"},
           Case{0, "", ""},
       }) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(LocalTimeText(c.t, c.format), c.want);
  }
  // The fields keep the C library's counting: 106 is 2006 less 1900, January is month 0, and
  // tm_gmtoff is in seconds east of UTC.
  std::tm tm = LocalTm(1136214245);
  EXPECT_EQ(tm.tm_year, 106);
  EXPECT_EQ(tm.tm_mon, 0);
  EXPECT_EQ(tm.tm_mday, 2);
  EXPECT_EQ(tm.tm_hour, 23);
  EXPECT_EQ(tm.tm_gmtoff, 8 * 3600);
  // An answer that does not fit is empty, never cut.
  EXPECT_EQ(LocalTimeText(0, std::string(200, 'x').c_str()), "");
}

TEST(TextTest, CleanPathParts) {
  struct Case {
    const char* in;
    PathCleaning how;
    const char* want;  // the parts joined by "|"
  };
  // With the defaults a backslash is an ordinary character and a ".." with nothing left to remove
  // vanishes. keep_top_dotdot keeps such a "..", and keep_drive_head stops ".." from removing a
  // drive at the front.
  const PathCleaning url{}, win{.backslash = true}, rel{.backslash = true, .keep_top_dotdot = true},
      drive{.backslash = true, .keep_drive_head = true};
  // With rel, "../a/../../b" keeps the first "..", adds "a", removes it at the next "..", keeps
  // the third because only a ".." is left before it, and adds "b". A drive head is one character
  // and a colon as the first part left after "." is dropped, so "./C:/.." keeps "C:" but "a/C:/.."
  // loses it. Percent escapes are not decoded, so "%2e%2e" is a plain name.
  for (const Case& c : {
           Case{"", url, ""},
           Case{"/", url, ""},
           Case{"//a///b/", url, "a|b"},
           Case{"/a/./b/../c", url, "a|c"},
           Case{"/../../a", url, "a"},
           Case{"a\\b/x/..", url, "a\\b"},
           Case{"a\\b/x/..", win, "a|b"},
           Case{"../a/../../b", win, "b"},
           Case{"../a/../../b", rel, "..|..|b"},
           Case{"a/../..", rel, ".."},
           Case{"C:/x/../..", win, ""},
           Case{"C:/x/../..", drive, "C:"},
           Case{"C:\\..\\y", drive, "C:|y"},
           Case{"1:/..", drive, "1:"},
           Case{"./C:/..", drive, "C:"},
           Case{"C:x/..", drive, ""},
           Case{"a/C:/..", drive, "a"},
           Case{"...", url, "..."},
           Case{"\xc3\xbc/%2e%2e", url, "\xc3\xbc|%2e%2e"},
       }) {
    SCOPED_TRACE(c.in);
    std::string joined;
    for (std::string_view part : CleanPathParts(c.in, c.how)) {
      if (!joined.empty()) joined += '|';
      joined += part;
    }
    EXPECT_EQ(joined, c.want);
  }
}

TEST(TextTest, TrimTrailingSlashes) {
  struct Case {
    const char* in;
    const char* all;    // SlashTrim::kAll
    const char* root;   // SlashTrim::kKeepRoot
    const char* drive;  // SlashTrim::kKeepDrive
  };
  for (const Case& c : {
           Case{"", "", "", ""},
           Case{"/", "", "/", "/"},
           Case{"//", "", "/", "/"},
           Case{"///", "", "/", "/"},
           Case{"a", "a", "a", "a"},
           Case{"a/", "a", "a", "a"},
           Case{"a//", "a", "a", "a"},
           Case{"/a/b/", "/a/b", "/a/b", "/a/b"},
           Case{"C:", "C:", "C:", "C:"},
           Case{"C:/", "C:", "C:", "C:/"},
           Case{"C:///", "C:", "C:", "C:/"},
           Case{"1:/", "1:", "1:", "1:/"},
           Case{":/", ":", ":", ":"},
           Case{"a:b/", "a:b", "a:b", "a:b"},
           Case{"C:/a/", "C:/a", "C:/a", "C:/a"},
           Case{"a\\", "a\\", "a\\", "a\\"},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimTrailingSlashes(c.in), c.all);
    EXPECT_EQ(TrimTrailingSlashes(c.in, SlashTrim::kKeepRoot), c.root);
    EXPECT_EQ(TrimTrailingSlashes(c.in, SlashTrim::kKeepDrive), c.drive);
  }
  // A view into the text itself.
  const std::string path = "/a/";
  // Equal pointers show that nothing is copied, so the caller must keep the text alive for as long
  // as the result is used.
  EXPECT_EQ(TrimTrailingSlashes(path).data(), path.data());
}

TEST(TextTest, FoldSlashes) {
  struct Case {
    const char* in;
    const char* runs;        // {}
    const char* runs_back;   // {.backslash = true}
    const char* pairs;       // {.pairs = true}
    const char* pairs_back;  // {.backslash = true, .pairs = true}
  };
  // By default a whole run shrinks to one slash. With pairs each two separators become one and an
  // odd one stays, so "///" gives "//" and "a//b" gives "a/b". With backslash both characters
  // count as separators and come out as "/", even a single one: "a/\\b" in its unescaped form has
  // three in a row and folds by pairs to "a//b".
  for (const Case& c : {
           Case{"", "", "", "", ""},
           Case{"/", "/", "/", "/", "/"},
           Case{"//", "/", "/", "/", "/"},
           Case{"///", "/", "/", "//", "//"},
           Case{"////", "/", "/", "//", "//"},
           Case{"a//b", "a/b", "a/b", "a/b", "a/b"},
           Case{"/a///b//", "/a/b/", "/a/b/", "/a//b/", "/a//b/"},
           Case{"a\\\\b", "a\\\\b", "a/b", "a\\\\b", "a/b"},
           Case{"a\\/b", "a\\/b", "a/b", "a\\/b", "a/b"},
           Case{"a/\\\\b", "a/\\\\b", "a/b", "a/\\\\b", "a//b"},
           Case{"\\\\\\", "\\\\\\", "/", "\\\\\\", "//"},
           Case{"C:\\x\\\\y\\", "C:\\x\\\\y\\", "C:/x/y/", "C:\\x\\\\y\\", "C:/x/y/"},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(FoldSlashes(c.in), c.runs);
    EXPECT_EQ(FoldSlashes(c.in, {.backslash = true}), c.runs_back);
    EXPECT_EQ(FoldSlashes(c.in, {.pairs = true}), c.pairs);
    EXPECT_EQ(FoldSlashes(c.in, {.backslash = true, .pairs = true}), c.pairs_back);
  }
}

TEST(TextTest, ErrnoTextIsTheSystemsText) {
  // Zero and an unknown number belong here too: both must give the C library's own wording, not an
  // empty text.
  for (int err : {ENOENT, EACCES, EINVAL, 0, 9999}) {
    SCOPED_TRACE(err);
    EXPECT_EQ(ErrnoText(err), std::strerror(err));
  }
  EXPECT_EQ(ErrnoText(ENOENT), "No such file or directory");
}

TEST(TextTest, PathErrorTextNamesTheOperationAndPath) {
  // The path goes in as it stands, without quotes, even when it contains a blank. An operation on
  // two paths passes both in one argument.
  EXPECT_EQ(PathErrorText("open", "/a b/c", ENOENT), "open /a b/c: No such file or directory");
  EXPECT_EQ(PathErrorText("rename", "D:/x D:/y", EACCES), "rename D:/x D:/y: Permission denied");
  // A write without a path keeps the blank before the colon.
  EXPECT_EQ(PathErrorText("write", "", ENOSPC), "write : No space left on device");
}

TEST(TextTest, Base64EncodesBothForms) {
  struct Case {
    std::string bytes, padded, url;
  };
  // The lengths cover each remainder modulo 3: one byte left over gives "==", two give "=", none
  // gives no padding. The bytes fb ff encode to values 62, 63 and 60, and the first two are
  // exactly the characters in which the alphabets differ, "+/" against "-_".
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
      {std::string("\0\0\0\xff", 4), "AAAA/w==", "AAAA_w"},
      {"alice:s3cret", "YWxpY2U6czNjcmV0", "YWxpY2U6czNjcmV0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(HexEncode(c.bytes));
    EXPECT_EQ(Base64Encode(c.bytes), c.padded);
    EXPECT_EQ(Base64Encode(c.bytes, {.url = true, .pad = false}), c.url);
    EXPECT_EQ(Base64Decode(c.padded), c.bytes);
    EXPECT_EQ(Base64Decode(c.url, {.url = true, .pad = false}), c.bytes);
  }
  // Every length and every byte value comes back.
  std::string bytes;
  // Because 37 is odd, the first 256 steps produce every byte value once, and the string grows
  // through lengths 1 to 300.
  for (int i = 0; i < 300; ++i) {
    bytes += static_cast<char>(i * 37 + 11);
    for (Base64Form form : {Base64Form{}, Base64Form{.url = true, .pad = false}, Base64Form{.url = true}}) {
      ASSERT_EQ(Base64Decode(Base64Encode(bytes, form), form), bytes) << i;
    }
  }
}

// What the WebDAV gate (standard, padded) and the session cookie (URL-safe,
// unpadded) read from texts a client may send.
TEST(TextTest, Base64DecodeMalformedTexts) {
  // The empty optional stands for a refused text. It is not the same as an empty string, which "="
  // in the padded form and "d" in both forms decode to.
  const std::optional<std::string> bad;
  struct Case {
    std::string text;
    std::optional<std::string> padded, url;
  };
  // Each character carries six bits and only whole bytes come out: "dTpwZ" has 30 bits, so three
  // bytes and six bits dropped, "dTp" has 18 and gives two bytes, and "d" gives none. "Zg" and
  // "Zh" differ only in the dropped bits, so both decode to "f" and different texts can mean the
  // same bytes.
  const Case cases[] = {
      {"dTpw", "u:p", "u:p"},
      // Padding: dropped however much there is, refused by the unpadded form.
      {"dTpwZg==", "u:pf", bad},
      {"dTpwZg=", "u:pf", bad},
      {"dTpwZg====", "u:pf", bad},
      {"=", "", bad},
      {"dTpwZg", "u:pf", "u:pf"},
      // An "=" before the end, blanks, line breaks and the other alphabet.
      {"Zg==Zg==", bad, bad},
      {"dTpw Zg==", bad, bad},
      {" dTpw", bad, bad},
      {"dTpw\r\n", bad, bad},
      {std::string("dT\0w", 4), bad, bad},
      {"+/8=", "\xfb\xff", bad},
      {"-_8", bad, "\xfb\xff"},
      {"dTp\xc3\xa9", bad, bad},
      // Cut short: the whole bytes of the characters there.
      {"dTpwZ", "u:p", "u:p"},
      {"dTp", "u:", "u:"},
      {"d", "", ""},
      // Bits past the last whole byte are not checked.
      {"Zh==", "f", bad},
      {"Zh", "f", "f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Base64Decode(c.text), c.padded);
    EXPECT_EQ(Base64Decode(c.text, {.url = true, .pad = false}), c.url);
  }
}

}  // namespace
}  // namespace nv::base
