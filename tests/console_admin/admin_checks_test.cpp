// The settings forms' checks, the link-login token and the version order.
#include <gtest/gtest.h>

#include "console/controllers/localFile.h"
#include "console/controllers/setting.h"
#include "console/oper/version.h"

namespace {

using controllers::parseMappingPort;

// The list is cut at commas and the first bad element is quoted in the refusal: "80,x,9-1" names x
// and not 9-1. A single port that fails carries a reason in brackets, while a bad range only says
// it is invalid, even when one end is merely too large, as in "1-70000". A dash makes a range, so
// "-5" and "100-" are refused as ranges with an end missing.
TEST(SettingChecksTest, PortLists) {
  struct Case {
    const char* list;
    const char* want;  // "" = accepted
  };
  // An empty element is quoted as nothing, so its text starts with a space. Blanks are not
  // trimmed: "80, 90" fails on " 90". A range may have equal ends ("5-5") but may not run
  // backwards.
  for (const Case& c : {Case{"1-65535", ""}, Case{"80,443,8000-9000", ""}, Case{"80", ""}, Case{"5-5", ""},
                        Case{"9000-8000", "9000-8000 is invalid"}, Case{"80,", " is invalid(illegal symbol())"},
                        Case{",80", " is invalid(illegal symbol())"}, Case{"80,,81", " is invalid(illegal symbol())"},
                        Case{"1-2-3", "1-2-3 is invalid"}, Case{"x", "x is invalid(illegal symbol(x))"},
                        Case{"0", "0 is invalid(invalid(0))"}, Case{"70000", "70000 is invalid(invalid(70000))"},
                        Case{"80, 90", " 90 is invalid(illegal symbol( 90))"}, Case{"1-70000", "1-70000 is invalid"},
                        Case{"-5", "-5 is invalid"}, Case{"100-", "100- is invalid"},
                        Case{"80,x,9-1", "x is invalid(illegal symbol(x))"}}) {
    SCOPED_TRACE(c.list);
    base::Status st = parseMappingPort(c.list);
    // The first character of want picks the code: an empty text means success with code 0 and no
    // message.
    EXPECT_EQ(st.code, *c.want ? 1 : 0);
    EXPECT_EQ(st.text, c.want);
  }
}

// The protocol must match in lower case. Each row has just one bad field, so the table does not
// settle which field is checked first.
TEST(SettingChecksTest, WebProtocolForm) {
  struct Case {
    const char* protocol;
    const char* port;
    const char* want;
  };
  for (const Case& c : {Case{"HTTPS", "8866", "protocol(HTTPS) is error"}, Case{"", "8866", "protocol() is error"},
                        Case{"http", "", "webPort is null"}, Case{"https", "abc", "illegal symbol(abc)"},
                        Case{"http", "0", "invalid(0)"}, Case{"http", "70000", "invalid(70000)"}}) {
    SCOPED_TRACE(std::string(c.protocol) + " " + c.port);
    base::Result<int64_t> r = controllers::CheckWebProtocolForm(c.protocol, c.port);
    EXPECT_EQ(r.status().code, 1);
    EXPECT_EQ(r.status().text, c.want);
  }
  // On success the port comes back as a number, so the caller need not parse the text again.
  base::Result<int64_t> ok = controllers::CheckWebProtocolForm("https", "9443");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 9443);
}

// A text that is not a whole number gets the bare "is error", and a number outside the limits gets
// the limits as well: "3d" against "31" for day. A twenty-digit number does not fit in 64 bits and
// counts as not a number. The rows with day 30 reach the userLogDay check, which shows that 30 is
// still allowed.
TEST(SettingChecksTest, LogConfigForm) {
  struct Case {
    const char* level;
    const char* day;
    const char* userlogday;
    const char* want;
  };
  for (const Case& c : {Case{"Info", "3", "30", "level(Info) is error"}, Case{"trace", "3", "30", "level(trace) is error"},
                        Case{"info", "", "30", "day() is error"}, Case{"info", "3d", "30", "day(3d) is error"},
                        Case{"info", "0", "30", "day(0) is error(1-30)"}, Case{"info", "31", "30", "day(31) is error(1-30)"},
                        Case{"info", "30", "x", "userLogDay(x) is error"},
                        Case{"info", "30", "366", "userLogDay(366) is error(1-365)"},
                        Case{"info", "30", "0", "userLogDay(0) is error(1-365)"},
                        Case{"info", " 3", "30", "day( 3) is error"},
                        Case{"info", "99999999999999999999", "30", "day(99999999999999999999) is error"}}) {
    SCOPED_TRACE(std::string(c.level) + "/" + c.day + "/" + c.userlogday);
    auto r = controllers::CheckLogConfigForm(c.level, c.day, c.userlogday);
    EXPECT_EQ(r.status().code, 1);
    EXPECT_EQ(r.status().text, c.want);
  }
  // A leading plus is accepted although a leading blank is not, and 365 is the highest userLogDay.
  auto ok = controllers::CheckLogConfigForm("debug", "+1", "365");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->level, "debug");
  EXPECT_EQ(ok->day, 1);
  EXPECT_EQ(ok->userLogDay, 365);
}

TEST(SettingChecksTest, TmpStorageForm) {
  EXPECT_EQ(controllers::CheckTmpStorageForm("", "60").status().text, "tmpStorage is null");
  EXPECT_EQ(controllers::CheckTmpStorageForm("/tmp", "").status().text, "tmpStorageTime is null");
  // Only whole numbers pass, so a fraction is refused as text.
  EXPECT_EQ(controllers::CheckTmpStorageForm("/tmp", "1.5").status().text, "time(1.5) is error");
  auto neg = controllers::CheckTmpStorageForm("/tmp", "-5");
  ASSERT_TRUE(neg) << "no range is enforced here";
  EXPECT_EQ(*neg, -5);
}

// The message is put in without quotes or escaping, and the code is the 1 that Status::Fail sets.
TEST(SettingChecksTest, ReplyMapText) {
  EXPECT_EQ(controllers::ReplyMapText(base::Status::Fail("webPort is null")), "map[errCode:1 errMsg:webPort is null]");
}

// The digest mixes upper and lower case so that a conversion that loses case would fail the round
// trip. The token keeps the 32 characters, and a text of another length, here five, passes through
// both ways unchanged.
TEST(SettingChecksTest, LinkTokenRoundTrip) {
  const std::string digest = "0123456789abcdef0123456789ABCDEF";
  std::string token = controllers::DigestToLinkToken(digest);
  EXPECT_NE(token, digest);
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(controllers::LinkTokenToDigest(token), digest);
  EXPECT_EQ(controllers::DigestToLinkToken("short"), "short");
  EXPECT_EQ(controllers::LinkTokenToDigest("short"), "short");
}

// The local-file form's root text before it is checked.
TEST(SettingChecksTest, LocalRootTidying) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Backslashes become slashes, and each pair of slashes becomes one in a single pass, so both
  // three and four slashes leave two. The trailing slash goes only at the end of the whole text:
  // the first root in "D:\a\|E:\b\" keeps its own. A lone "/" stays as it is, while "\", "//" and
  // "///" end up empty.
  for (const Case& c : {Case{"/", "/"}, Case{"D:\\", "D:"}, Case{"D:\\data\\", "D:/data"},
                        Case{"D:/media/", "D:/media"}, Case{"D://a//b", "D:/a/b"}, Case{"D:///a", "D://a"},
                        Case{"D:////a", "D://a"}, Case{"//", ""}, Case{"///", ""}, Case{"\\", ""},
                        Case{"D:\\a\\|E:\\b\\", "D:/a/|E:/b"}, Case{"D:/a|E:", "D:/a|E:"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(controllers::TidyRootText(c.in), c.want);
  }
}

TEST(VersionOrderTest, NewerVersions) {
  struct Case {
    const char* current;
    const char* reported;
    bool newer;
  };
  // Parts compare as numbers, so 10 is above 9. A release counts as newer than a beta with the
  // same numbers, but a reported version with a suffix is not offered, even with higher numbers.
  // Texts of another form (capital V, two parts, empty, a BETA1 suffix in capitals) give false.
  for (const Case& c : {Case{"v2.2.0-beta1", "v2.2.0", true}, Case{"v2.2.0-beta1", "v2.2.1", true},
                        Case{"v2.2.0-beta1", "v2.3.0", true}, Case{"v2.2.0-beta1", "v2.2.0-beta2", false},
                        Case{"v2.2.0-beta1", "v2.2.1-beta1", false}, Case{"v2.2.0-beta1", "v2.1.9", false},
                        Case{"v2.2.0-beta1", "V2.2.0", false}, Case{"v2.2.0-beta1", "v3.0", false},
                        Case{"v2.2.0", "v2.2.0-beta1", false}, Case{"v2.2.0-beta1", "v2.2.0-beta1", false},
                        Case{"v2.2.0-beta1", "", false}, Case{"v2.9.0", "v2.10.0", true},
                        Case{"v2.2.0-BETA1", "v2.2.0", false}}) {
    SCOPED_TRACE(std::string(c.current) + " -> " + c.reported);
    EXPECT_EQ(oper::versionProcess(c.current, c.reported), c.newer);
  }
}

}  // namespace
