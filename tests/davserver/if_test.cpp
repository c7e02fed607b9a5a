/*
 * Runs parseIfHeader over a table of header texts and compares both its verdict and the lists it
 * hands back. A row holds the header, whether it parses, and the wanted lists in order, with a
 * resource tag first and then conditions of negation, token and entity tag. Refused rows want an
 * empty vector, so a failed parse must hand back nothing.
 */
#include "davserver/webdav/if.h"

#include <gtest/gtest.h>

namespace webdav {
namespace {

TEST(IfHeaderTest, ParsesListsAndConditions) {
  struct Case {
    const char* header;
    bool ok;
    std::vector<ifList> want;
  };
  const Case cases[] = {
      {"(<urn:a>)", true, {{"", {{false, "urn:a", ""}}}}},
      {"(Not <urn:a> [\"etag\"])", true, {{"", {{true, "urn:a", ""}, {false, "", "\"etag\""}}}}},
      {"(W/[\"x\"])", true, {{"", {{false, "W/", ""}, {false, "", "\"x\""}}}}},
      {"([W/\"x\"])", true, {{"", {{false, "", "W/\"x\""}}}}},
      {"<http://h/a> (<t1>) (<t2>)", true, {{"http://h/a", {{false, "t1", ""}}}, {"http://h/a", {{false, "t2", ""}}}}},
      {"<a>(<t1>)<b>(<t2>)", true, {{"a", {{false, "t1", ""}}}, {"b", {{false, "t2", ""}}}}},
      {"(not)", true, {{"", {{false, "not", ""}}}}},
      {"(<a>)(<b>)", true, {{"", {{false, "a", ""}}}, {"", {{false, "b", ""}}}}},
      {" \t\r\n( \t<a>\t) \n", true, {{"", {{false, "a", ""}}}}},
      {"(a\xC2\xA0" "b)", true, {{"", {{false, "a\xC2\xA0" "b", ""}}}}},
      {"\xC2\xA0(<a>)\xE3\x80\x80", true, {{"", {{false, "a", ""}}}}},
      {"(Not Not)", false, {}},
      {"", false, {}},
      {"<a>", false, {}},
      {"<a><b>(<t>)", false, {}},
      {"(<t>)<a>(<u>)", false, {}},
      {"<a>(<t>)<b>", false, {}},
      {"()", false, {}},
      {"(<a>", false, {}},
      {"(<a)", false, {}},
      {"([\"x\")", false, {}},
      {"(<a>) junk", false, {}},
      {"(<a>) <b>", false, {}},
      {"word (<a>)", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    std::vector<ifList> got;
    EXPECT_EQ(parseIfHeader(c.header, &got), c.ok);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace webdav
